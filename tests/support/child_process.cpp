// Child processes with pipes for tests.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Runs a program beside a test and talks to it through two pipes. The constructor maps the child's
// pipe ends onto its standard descriptors and spawns it; write_input() and read_output() then move
// bytes, and stop() signals the child and collects its status. reaped_ records that collection,
// after which neither stop() nor the destructor signals the process id, since the system may have
// given it to another process.
extern char **environ;

namespace kavrel::test {

namespace {

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the original pipe descriptors out of spawned programs; the copies that
  // dup2 makes in the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &stderr_path) {
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  // These are the child's ends, held here just until the constructor returns. A write end left
  // open in the parent would keep read_output() from seeing the end of the pipe.
  transport::UniqueFd in_read(in[0]), out_write(out[1]);
  stdin_.reset(in[1]);
  stdout_.reset(out[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (stderr_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::abort();
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) (void)stop(SIGKILL, 10000);
}

bool ChildProcess::write_input(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(stdin_.get(), bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> ChildProcess::read_output(size_t n, int timeout_ms) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is fixed before the loop, so interrupted or partial reads do not extend the
    // total wait.
    if (left.count() <= 0) break;
    pollfd entry = {stdout_.get(), POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    uint8_t buf[4096];
    // Asking for no more than is still wanted leaves later bytes in the pipe for the next call.
    ssize_t got = ::read(stdout_.get(), buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

int ChildProcess::stop(int sig, int timeout_ms) {
  if (reaped_) return -1;
  ::kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also removes the zombie.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM, signal 15, gives 143.
  return 128 + WTERMSIG(status);
}

}  // namespace kavrel::test
