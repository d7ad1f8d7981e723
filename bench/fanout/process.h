// A program the fan-out benchmark starts (ffmpeg, a server under test), its
// output kept in a log file, its CPU time read from /proc; and the CPU time
// of the benchmark's own threads.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kavrel::fanout {

// Owns one child process; ending the owner kills a child still running.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Starts argv[0] (a path, or a name looked up on PATH) with standard input
  // on /dev/null and standard output and error appended to log_path. false
  // with a reason when it cannot start.
  bool start(const std::vector<std::string> &argv, const std::string &log_path, std::string &error);
  pid_t pid() const { return pid_; }

  // Whether it is still running (reaps it once it has ended).
  bool running();
  // Waits at most timeout_ms for it to end by itself; true when it has.
  bool wait(int timeout_ms);
  // Sends sig and waits at most timeout_ms; kills it after that.
  void stop(int sig, int timeout_ms);
  // "exit N" or "signal N" once it has ended, else empty.
  const std::string &status() const { return status_; }
  bool exited_cleanly() const { return status_ == "exit 0"; }

  // User plus system CPU time of the process and of its children that are
  // running now (nginx's worker under its master), in seconds; 0 once it
  // has ended.
  double cpu_seconds() const;
  // User plus system CPU time of the process itself over its whole life,
  // from the kernel's accounting when it was reaped; 0 before.
  double cpu_seconds_at_exit() const { return cpu_at_exit_; }

 private:
  void reaped(int wait_status, const struct rusage &usage);

  pid_t pid_ = -1;
  std::string status_;
  double cpu_at_exit_ = 0;
};

// CPU time of a running thread of this process so far, seconds; 0 when it
// cannot be read.
double thread_cpu_seconds_of(pthread_t thread);

}  // namespace kavrel::fanout
