// The end of a published stream: what is queued is written out while the
// connection is served, then the end goes out and the server's end is
// awaited, so that closing loses nothing.
#include <algorithm>
#include <array>

#include "client/client.h"
#include "transport/poll.h"

namespace kavrel::client {

namespace {

using transport::IoWant;

// Received bytes after the end are of no use any more; they are read only
// so that none waits unread when the socket closes (which would reset the
// connection and throw away what the kernel has not delivered yet).
constexpr size_t kSinkBytes = 16'384;

// One wait for the socket before deadline (none: no limit): Timeout once it
// has passed, Io when the poll fails. poll takes the milliseconds to wait.
template <typename Poll>
Result wait_socket(std::optional<TimePoint> deadline, const Clock &clock, Poll poll) {
  const int32_t wait_ms = deadline ? millis_left(*deadline, clock) : -1;
  if (wait_ms == 0) return Result::Timeout;
  return poll(wait_ms) == transport::PollOutcome::Failed ? Result::Io : Result::Ok;
}

}  // namespace

Result Client::finish(int32_t timeout_ms, uint64_t &unsent) {
  unsent = 0;
  if (state != ClientState::Publishing) return Result::Protocol;
  // Closed after a failure that left the stream unreadable: what is still
  // queued can no longer leave.
  if (transport.is_gone()) {
    unsent = tx.unread();
    return Result::Invalid;
  }
  std::optional<TimePoint> deadline;
  if (timeout_ms >= 0) deadline = clock_->now() + std::chrono::milliseconds(timeout_ms);
  Result rc = end_sent ? Result::Ok : finish_writing(deadline);
  if (rc == Result::Ok) rc = await_server_end(deadline);
  if (rc == Result::Ok) return rc;
  uint64_t in_kernel = transport.unacknowledged();
  // Once the end is out, the kernel counts its FIN as one byte more.
  if (end_sent && in_kernel > 0) --in_kernel;
  // The part of a TLS record the kernel took while the rest waits is
  // counted by the kernel and, as clear text, still queued here.
  const uint64_t total = tx.unread() + in_kernel;
  unsent = total - std::min(transport.partly_sent(), total);
  return rc;
}

Result Client::finish_writing(std::optional<TimePoint> deadline) {
  for (;;) {
    FlushOutcome flushed = flush_nonblocking();
    KAVREL_TRY(flushed.result);
    if (!flushed.remaining) break;
    // Served as a poll serves it: pings answered, acknowledgements queued.
    KAVREL_TRY(receive_step(0));
    flushed = flush_nonblocking();
    KAVREL_TRY(flushed.result);
    if (!flushed.remaining) break;
    // Input wakes the wait too, so that pings are answered while the
    // socket is full; a TLS write that must read waits for input alone.
    const bool also_write = flushed.want != IoWant::Readable;
    KAVREL_TRY(wait_socket(deadline, *clock_, [&](int32_t wait_ms) {
      return transport::poll_fd_input(fd, also_write, wait_ms);
    }));
  }
  for (;;) {
    IoWant want = IoWant::None;
    const int done = transport.shutdown_write(want);
    if (done < 0) return Result::Io;
    if (done > 0) break;
    KAVREL_TRY(wait_socket(deadline, *clock_, [&](int32_t wait_ms) {
      return transport::poll_fd(fd, want == IoWant::Writable, wait_ms);
    }));
  }
  end_sent = true;
  return Result::Ok;
}

Result Client::await_server_end(std::optional<TimePoint> deadline) {
  std::array<uint8_t, kSinkBytes> sink;
  for (;;) {
    IoWant want = IoWant::None;
    const int64_t n = transport.recv(sink.data(), sink.size(), want);
    // The server reads up to the end of the stream before it ends its own
    // side: then it has read everything.
    if (n == 0) return Result::Ok;
    if (n < 0 && want == IoWant::None) return Result::Io;
    if (n > 0) {
      if (deadline && clock_->now() >= *deadline) return Result::Timeout;
      continue;
    }
    KAVREL_TRY(wait_socket(deadline, *clock_, [&](int32_t wait_ms) {
      return transport::poll_fd(fd, want == IoWant::Writable, wait_ms);
    }));
  }
}

}  // namespace kavrel::client
