// Programs run beside a test or a benchmark (ffmpeg, openssl, nginx,
// kavrel-relay): started from an argv with their standard streams on
// /dev/null, files or pipes, waited for with a timeout, stopped, and their
// CPU time read from /proc; and the CPU time of a thread of this process.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/unique_fd.h"

namespace kavrel::test {

// Where a child's standard streams go; files are created or truncated.
struct ProcessIo {
  // Standard input on a pipe (write_input), else /dev/null.
  bool input_pipe = false;
  // Standard output to this file, else on a pipe (read_output).
  std::string output_file = {};
  // Standard error to this file, else with standard output.
  std::string error_file = {};
};

// Owns one child process; ending the owner kills (SIGKILL) and reaps a
// child still running.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Starts argv[0] (a path, or a name looked up on PATH); once per Process.
  // false with the reason in error when it cannot start.
  bool start(const std::vector<std::string> &argv, const ProcessIo &io, std::string &error);
  pid_t pid() const { return pid_; }

  bool write_input(std::span<const uint8_t> bytes);
  void close_input() { input_.reset(); }
  // Output bytes until n came, the pipe ended or timeout_ms passed (no
  // limit when negative).
  std::vector<uint8_t> read_output(size_t n, int timeout_ms);

  // Whether it is still running (reaps it once it has ended).
  bool running();
  // Waits at most timeout_ms (no limit when negative) for it to end by
  // itself; true when it has.
  bool wait(int timeout_ms);
  // Sends sig (nothing for 0), then waits at most timeout_ms for it to end.
  // Its exit_code(), or -1 when it did not end in time (it is killed then).
  int stop(int sig, int timeout_ms);

  // Once it has ended: the exit code, or 128 + the signal that ended it;
  // -1 before.
  int exit_code() const { return exit_code_; }
  // Once it has ended: "exit N" or "signal N", else empty.
  const std::string &status() const { return status_; }
  bool exited_cleanly() const { return status_ == "exit 0"; }

  // User plus system CPU time of the process and of its children that are
  // running now (nginx's worker under its master), in seconds; 0 once it
  // has ended.
  double cpu_seconds() const;
  // Its children running now (nginx's worker under its master).
  std::vector<pid_t> children() const;
  // User plus system CPU time of the process itself over its whole life,
  // from the kernel's accounting when it was reaped; 0 before.
  double cpu_seconds_at_exit() const { return cpu_at_exit_; }

 private:
  void reaped(int wait_status, const struct rusage &usage);

  pid_t pid_ = -1;
  transport::UniqueFd input_;
  transport::UniqueFd output_;
  std::string status_;
  int exit_code_ = -1;
  double cpu_at_exit_ = 0;
};

// Waits at most timeout_ms until process accepts TCP connections on
// 127.0.0.1:port; false when it ends or the time passes first.
bool wait_accepting(Process &process, uint16_t port, int timeout_ms);

// CPU time of a running thread of this process so far, seconds; 0 when it
// cannot be read.
double thread_cpu_seconds_of(pthread_t thread);

struct ProcessResult {
  bool exited = false;  // false: ended by a signal, or never started
  int exit_code = -1;
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] found on PATH with standard input from /dev/null and waits
// for it to end.
ProcessResult run_process(const std::vector<std::string> &argv);

}  // namespace kavrel::test
