// Waiting on one socket with poll.
#pragma once

#include <cstdint>

namespace kavrel::transport {

enum class PollOutcome : uint8_t {
  Ready = 0,        // poll reported the descriptor (which events is not examined)
  TimedOut = 1,     // the time passed without an event
  Interrupted = 2,  // EINTR
  Failed = 3,       // any other poll error
};

// Waits until fd is writable (want_write) or readable, at most timeout_ms
// milliseconds (negative: no limit).
PollOutcome poll_fd(int32_t fd, bool want_write, int32_t timeout_ms);
// The same for readability, and writability too when also_write.
PollOutcome poll_fd_input(int32_t fd, bool also_write, int32_t timeout_ms);

}  // namespace kavrel::transport
