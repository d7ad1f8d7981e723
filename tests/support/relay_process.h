// The kavrel-relay example program running beside a test on a free loopback
// port, with its standard error in a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tls_certs.h"

namespace kavrel::test {

// Path of the built example program.
std::string relay_program();

// True when the tool answers its version flag (ffmpeg, ffprobe, timeout).
bool has_tool(const char *tool, const char *version_flag);

std::string read_file(const std::string &path);

class RelayProcess {
 public:
  // Starts the relay with options on a free loopback port, with the
  // environment's NAME=value entries added; false when it never listened.
  bool start(std::vector<std::string> options = {}, std::vector<std::string> environment = {});
  // Waits (bounded) until standard error shows text.
  bool wait_for(const std::string &text, int rounds = 2000) const;
  std::string stderr_text() const { return read_file(err_path_); }
  uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;
  Process &child() { return *child_; }

 private:
  TempDir dir_;
  std::string err_path_ = dir_.path() + "/relay.err";
  uint16_t port_ = 0;
  std::unique_ptr<Process> child_;
};

}  // namespace kavrel::test
