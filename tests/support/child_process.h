// A tool or example program running beside a test, with its standard input
// and output on pipes, ended by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/unique_fd.h"

namespace kavrel::test {

class ChildProcess {
 public:
  // Starts argv[0] (found on PATH) with standard input and output on pipes;
  // standard error goes to the file stderr_path when given, else with
  // standard output. Aborts when it cannot start.
  explicit ChildProcess(const std::vector<std::string> &argv, const std::string &stderr_path = {});
  // Kills the child (SIGKILL) unless it was waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  bool write_input(std::span<const uint8_t> bytes);
  void close_input() { stdin_.reset(); }
  // Output bytes until n came, the pipe ended or timeout_ms passed.
  std::vector<uint8_t> read_output(size_t n, int timeout_ms);
  // Sends sig, then waits at most timeout_ms for the child to end. The
  // exit code, 128 + signal for a signal, or -1 when it did not end (it is
  // killed then).
  int stop(int sig, int timeout_ms);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  transport::UniqueFd stdin_;
  transport::UniqueFd stdout_;
};

}  // namespace kavrel::test
