// nginx with its RTMP module running beside a test: a configuration
// written into a temporary directory, one process in the foreground, a
// live application on a free loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/tls_certs.h"

namespace kavrel::test {

inline constexpr char kNginxProgram[] = "/usr/sbin/nginx";
inline constexpr char kNginxRtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// True when nginx and its RTMP module are installed.
bool has_nginx_rtmp();

class NginxProcess {
 public:
  // Starts nginx with an rtmp server block (application "live", messages
  // up to 4 MiB) on a free loopback port; false when it never listened.
  bool start();
  uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;
  std::string error_log() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> child_;
};

}  // namespace kavrel::test
