// Child processes of the tests and the benchmarks.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sockets.h"

// Starts child programs with posix_spawnp, moves bytes through their pipes, and polls /proc and
// wait4 for their CPU time and their end. A successful start sets pid_, and from then on an empty
// status_ means the child has not been reaped. running() and the last step of stop() are where
// reaping happens; both fill status_, after which the pid is no longer signalled, waited for or
// looked up. wait(), stop() and wait_accepting() are built on running(), so calling them may also
// reap the child.
extern char **environ;

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReapStep = std::chrono::milliseconds(5);
constexpr auto kAcceptStep = std::chrono::milliseconds(10);

// The time left to a deadline in ms for poll; -1 (no limit) without one.
int ms_left(bool bounded, Clock::time_point deadline) {
  // Poll takes a negative timeout as no limit, so a deadline already past is clamped to 0 rather
  // than passed on as, say, -3.
  if (!bounded) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// On-CPU time of one process in seconds: the sum of its threads' run times
// from /proc/<pid>/task/*/schedstat (nanoseconds), or, where the kernel
// keeps no schedstat, utime + stime from /proc/<pid>/stat (clock ticks). 0
// when it cannot be read.
double cpu_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  unsigned long long ns = 0;
  bool found = false;
  // With ec given, a task directory that cannot be opened yields an empty loop instead of an
  // exception, and the stat fallback is tried.
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0;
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
  // The last parenthesis is searched for because the name may itself contain one: in "42 (a) b) S
  // 1" the fields resume at S, which is field 3, hence the loop's start at 3.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  // With 100 ticks per second, 250 ticks give 2.5 s.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child = 0;
  while (in >> child) out.push_back(child);
  return out;
}

// Close-on-exec keeps these descriptors out of every spawned program; the dup2 file actions in
// start() make copies without the flag. If a child inherited the write end of its own input,
// close_input() would not bring it end of file.
bool make_pipe(transport::UniqueFd &read_end, transport::UniqueFd &write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0 && status_.empty()) (void)stop(SIGKILL, 0);
}

bool Process::start(const std::vector<std::string> &argv, const ProcessIo &io, std::string &error) {
  // pid_ is set only after a successful spawn, so this refuses a second child even when the first
  // has ended.
  if (pid_ > 0 || argv.empty()) {
    error = "a process starts once, from a program name";
    return false;
  }
  // The child's ends of the pipes; the parent's stay in input_ and output_.
  transport::UniqueFd child_input, child_output;
  if ((io.input_pipe && !make_pipe(child_input, input_)) ||
      (io.output_file.empty() && !make_pipe(output_, child_output))) {
    error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  constexpr int kFileFlags = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (io.input_pipe) {
    posix_spawn_file_actions_adddup2(&actions, child_input.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (io.output_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, io.output_file.c_str(), kFileFlags,
                                     0644);
  }
  if (io.error_file.empty()) {
    // File actions run in the order added, so standard output is already in place here and
    // standard error follows it to the file or the pipe.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, io.error_file.c_str(), kFileFlags,
                                     0644);
  }
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    input_.reset();
    output_.reset();
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  return true;
}

bool Process::write_input(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop resumes at sent; a full pipe blocks
    // until the child reads.
    const ssize_t n = ::write(input_.get(), bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> Process::read_output(size_t n, int timeout_ms) {
  std::vector<uint8_t> out;
  const bool bounded = timeout_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  while (out.size() < n) {
    const int left = ms_left(bounded, deadline);
    // No time left ends the read before polling, so a timeout of 0 returns nothing.
    if (left == 0) break;
    pollfd entry = {output_.get(), POLLIN, 0};
    const int rc = ::poll(&entry, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    uint8_t buf[4096];
    // Never asks for more than is still missing, so later output stays in the pipe for the next
    // call.
    const ssize_t got = ::read(output_.get(), buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void Process::reaped(int wait_status, const struct rusage &usage) {
  // Seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6
  // = 2.3.
  cpu_at_exit_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(wait_status)) {
    exit_code_ = WEXITSTATUS(wait_status);
    status_ = "exit " + std::to_string(exit_code_);
  } else if (WIFSIGNALED(wait_status)) {
    // The shell's convention: SIGKILL, signal 9, gives 137.
    exit_code_ = 128 + WTERMSIG(wait_status);
    status_ = "signal " + std::to_string(WTERMSIG(wait_status));
  } else {
    status_ = "ended";
  }
}

bool Process::running() {
  if (pid_ <= 0 || !status_.empty()) return false;
  int wait_status = 0;
  struct rusage usage = {};
  pid_t r;
  do {
    // WNOHANG returns 0 while the child still runs, and its pid once it has been reaped by this
    // call.
    r = wait4(pid_, &wait_status, WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == pid_) {
    reaped(wait_status, usage);
  } else {
    // The child cannot be waited for; a non-empty status_ stops further attempts, and exit_code_
    // stays -1.
    status_ = "lost";
  }
  return false;
}

bool Process::wait(int timeout_ms) {
  const bool bounded = timeout_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  // The state is checked before the deadline, so a timeout of 0 still makes one check.
  while (running()) {
    if (bounded && Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapStep);
  }
  return true;
}

int Process::stop(int sig, int timeout_ms) {
  // A child not yet reaped keeps its pid, so after this check the signal cannot reach an unrelated
  // process that took over the number.
  if (!running()) return exit_code_;
  if (sig != 0) ::kill(pid_, sig);
  if (wait(timeout_ms)) return exit_code_;
  ::kill(pid_, SIGKILL);
  int wait_status = 0;
  struct rusage usage = {};
  pid_t r;
  do {
    // Blocking is fine here because SIGKILL cannot be caught or ignored.
    r = wait4(pid_, &wait_status, 0, &usage);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped(wait_status, usage);
  } else {
    status_ = "lost";
  }
  // Marks the forced kill for the caller, although exit_code() then holds 137 if SIGKILL ended the
  // child.
  return -1;
}

double Process::cpu_seconds() const {
  if (pid_ <= 0 || !status_.empty()) return 0;
  double seconds = cpu_of(pid_);
  // Goes one level down only; grandchildren are not counted.
  for (pid_t child : children_of(pid_)) seconds += cpu_of(child);
  return seconds;
}

std::vector<pid_t> Process::children() const {
  if (pid_ <= 0 || !status_.empty()) return {};
  return children_of(pid_);
}

bool wait_accepting(Process &process, uint16_t port, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (!process.running()) return false;
    // The probe is a real connection, dropped at once, so the program sees one client come and go
    // before the caller's own.
    if (connect_to("127.0.0.1", port).valid()) return true;
    std::this_thread::sleep_for(kAcceptStep);
  }
  return false;
}

double thread_cpu_seconds_of(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ProcessResult run_process(const std::vector<std::string> &argv) {
  ProcessResult result;
  Process process;
  // When the start fails, output carries the reason, with exited false and exit_code -1.
  if (!process.start(argv, {}, result.output)) return result;
  // Output is drained to its end before waiting; a child blocked on a full pipe would otherwise
  // never exit.
  const std::vector<uint8_t> output = process.read_output(SIZE_MAX, -1);
  result.output.assign(output.begin(), output.end());
  process.wait(-1);
  result.exited = process.status().rfind("exit ", 0) == 0;
  result.exit_code = result.exited ? process.exit_code() : -1;
  return result;
}

}  // namespace kavrel::test
