// One-socket wait.
#include "transport/poll.h"

#include <poll.h>

#include <cerrno>

namespace kavrel::transport {

// Turns one poll call into an outcome; error and hang-up conditions, which poll reports unasked,
// also give Ready, leaving the next socket call to reveal them.
PollOutcome poll_fd(int32_t fd, bool want_write, int32_t timeout_ms) {
  pollfd entry = {};
  entry.fd = fd;
  entry.events = want_write ? POLLOUT : POLLIN;
  int rc = ::poll(&entry, 1, timeout_ms);
  if (rc > 0) return PollOutcome::Ready;
  if (rc == 0) return PollOutcome::TimedOut;
  return errno == EINTR ? PollOutcome::Interrupted : PollOutcome::Failed;
}

}  // namespace kavrel::transport
