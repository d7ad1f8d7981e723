// nginx-rtmp beside a test.
#include "support/nginx_process.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/relay_process.h"
#include "support/sockets.h"

namespace kavrel::test {

// Runs nginx with its RTMP module as a child process, with its files in a temporary directory.
// Starting picks a port, writes a configuration for it, launches nginx and waits until it accepts
// connections; the URL and the logs then follow from that port and directory.
bool has_nginx_rtmp() {
  return ::access(kNginxProgram, X_OK) == 0 && ::access(kNginxRtmpModule, R_OK) == 0;
}

bool NginxProcess::start() {
  const std::string prefix = dir_.path();
  // The port was free only when asked for and may be taken before nginx binds it, so each attempt
  // picks a new one and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    // One process in the foreground, every file inside the prefix; as root
    // it stays root, since without a master nothing switches users.
    dir_.write("nginx.conf", fmt::format(R"(daemon off;
master_process off;
user root;
pid {0}/nginx.pid;
error_log {0}/error.log info;
load_module {1};
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{2};
    max_message 4M;
    application live {{ live on; }}
  }}
}}
)",
                                         prefix, kNginxRtmpModule, port_));
    child_ = std::make_unique<Process>();
    std::string error;
    // -e sends messages to the prefix even before nginx has read the configuration's error_log
    // line.
    if (!child_->start({kNginxProgram, "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e",
                        prefix + "/error.log"},
                       {.output_file = prefix + "/stderr.log"}, error)) {
      return false;
    }
    if (wait_accepting(*child_, port_, 5000)) return true;
    // Ends this attempt's process before the next one reuses its directory.
    child_->stop(SIGKILL, 5000);
  }
  return false;
}

std::string NginxProcess::url(const std::string &path) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string NginxProcess::error_log() const {
  return read_file(dir_.path() + "/error.log") + read_file(dir_.path() + "/stderr.log");
}

}  // namespace kavrel::test
