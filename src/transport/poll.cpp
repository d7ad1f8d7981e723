// One-socket wait.
#include "transport/poll.h"

#include <poll.h>

#include <cerrno>

namespace kavrel::transport {

namespace {

PollOutcome poll_events(int32_t fd, short events, int32_t timeout_ms) {
  pollfd entry = {};
  entry.fd = fd;
  entry.events = events;
  int rc = ::poll(&entry, 1, timeout_ms);
  if (rc > 0) return PollOutcome::Ready;
  if (rc == 0) return PollOutcome::TimedOut;
  return errno == EINTR ? PollOutcome::Interrupted : PollOutcome::Failed;
}

}  // namespace

PollOutcome poll_fd(int32_t fd, bool want_write, int32_t timeout_ms) {
  return poll_events(fd, want_write ? POLLOUT : POLLIN, timeout_ms);
}

PollOutcome poll_fd_input(int32_t fd, bool also_write, int32_t timeout_ms) {
  return poll_events(fd, static_cast<short>(also_write ? POLLIN | POLLOUT : POLLIN), timeout_ms);
}

}  // namespace kavrel::transport
