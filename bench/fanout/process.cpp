// Child processes of the fan-out benchmark.
#include "fanout/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts a child with posix_spawnp and follows it by polling wait4 without blocking. An empty
// status_ with a positive pid_ means the child has not been reaped; running() is where it gets
// reaped, and wait, stop and the destructor all go through it. Once status_ is set the pid may
// belong to another process, so signals and /proc reads depend on that check. CPU time comes from
// /proc during the run and from wait4's usage at the end.
extern char **environ;

namespace kavrel::fanout {

namespace {

constexpr auto kReapStep = std::chrono::milliseconds(10);

// On-CPU time of one process in seconds: the sum of its threads' run times
// from /proc/<pid>/task/*/schedstat (nanoseconds), or, where the kernel
// keeps no schedstat, utime + stime from /proc/<pid>/stat (clock ticks). 0
// when it cannot be read.
double cpu_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  unsigned long long ns = 0;
  bool found = false;
  // With an error code, opening the directory of a process that is gone gives an empty loop
  // instead of an exception.
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0;
    // The first number is the time spent running. A thread that ended since the listing has no
    // readable file and is passed over.
    if (in >> run) {
      ns += run;
      found = true;
    }
  }
  if (found) return static_cast<double>(ns) / 1e9;
  // The command name in parentheses may hold blanks, so fields are counted
  // from its closing parenthesis: utime and stime are fields 14 and 15.
  std::ifstream in(dir + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The last parenthesis is taken because the command name may contain one itself.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // The first field after the name is number 3. With 250 ticks of utime, 50 of stime and 100 ticks
  // per second, the result is 3 seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> children_of(pid_t pid) {
  // The kernel lists children by the thread that created them; this is the main thread's list, as
  // its id equals the pid.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child = 0;
  while (in >> child) out.push_back(child);
  return out;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0 && status_.empty()) stop(SIGKILL, 1000);
}

bool Process::start(const std::vector<std::string> &argv, const std::string &log_path,
                    std::string &error) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so standard output is already the log when standard error
  // is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // Returns the error number itself, which is why rc and not errno goes to strerror.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  status_.clear();
  cpu_at_exit_ = 0;
  return true;
}

void Process::reaped(int wait_status, const struct rusage &usage) {
  cpu_at_exit_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(wait_status)) {
    status_ = "exit " + std::to_string(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    status_ = "signal " + std::to_string(WTERMSIG(wait_status));
  } else {
    status_ = "ended";
  }
}

bool Process::running() {
  if (pid_ <= 0 || !status_.empty()) return false;
  int wait_status = 0;
  struct rusage usage = {};
  const pid_t r = wait4(pid_, &wait_status, WNOHANG, &usage);
  if (r == 0) return true;
  if (r == pid_) {
    reaped(wait_status, usage);
  } else {
    // wait4 failed, so how the child ended is unknown; a non-empty status still stops further
    // waits and signals.
    status_ = "lost";
  }
  return false;
}

bool Process::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // running() comes before the deadline check, so even a timeout of 0 reaps a child that has
  // already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapStep);
  }
  return true;
}

void Process::stop(int sig, int timeout_ms) {
  if (!running()) return;
  kill(pid_, sig);
  if (wait(timeout_ms)) return;
  // The second wait is needed after SIGKILL too, as it reaps the child and fills in status_.
  kill(pid_, SIGKILL);
  wait(5000);
}

double Process::cpu_seconds() const {
  if (pid_ <= 0 || !status_.empty()) return 0;
  double seconds = cpu_of(pid_);
  // Only direct children are added, and one that has ended drops out of the sum, so the value can
  // fall between two calls.
  for (pid_t child : children_of(pid_)) seconds += cpu_of(child);
  return seconds;
}

double thread_cpu_seconds_of(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kavrel::fanout
