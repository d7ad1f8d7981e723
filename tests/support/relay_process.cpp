// The kavrel-relay example program beside a test.
#include "support/relay_process.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sockets.h"

namespace kavrel::test {

using namespace std::chrono_literals;

std::string relay_program() { return std::string(KAVREL_BINARY_DIR) + "/examples/kavrel-relay"; }

bool has_tool(const char *tool, const char *version_flag) {
  return run_process({tool, version_flag}).exit_code == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool RelayProcess::start(std::vector<std::string> options, std::vector<std::string> environment) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    std::vector<std::string> argv;
    if (!environment.empty()) {
      argv.push_back("env");
      argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.push_back(relay_program());
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1:" + std::to_string(port_));
    child_ = std::make_unique<Process>();
    std::string error;
    if (!child_->start(argv, {.output_file = err_path_}, error)) return false;
    if (wait_for("kavrel-relay: listening on")) return true;
    child_->stop(SIGKILL, 5000);  // the port was taken meanwhile
  }
  return false;
}

// Each round reads the whole error file again and looks for text before "cannot", so a wanted line
// wins over an error beside it. "cannot" ends the wait early; otherwise the default 2000 rounds of
// 5 ms give up after about 10 seconds.
bool RelayProcess::wait_for(const std::string &text, int rounds) const {
  for (int i = 0; i < rounds; ++i) {
    std::string err = stderr_text();
    if (err.find(text) != std::string::npos) return true;
    if (err.find("cannot") != std::string::npos) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string RelayProcess::url(const std::string &path) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace kavrel::test
