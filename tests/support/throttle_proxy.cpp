// The rate-limiting loopback proxy.
#include "support/throttle_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// A small receive buffer on the client's side, so that what the link has
// not taken waits in the client rather than in the proxy.
constexpr int kClientReceiveBuffer = 32 * 1024;
constexpr size_t kPiece = 16 * 1024;
constexpr int kStepMs = 5;
// The client is read once the allowance holds this much (or what is left
// before a stall), so that a slow link does not mean tiny reads.
constexpr double kReadAtLeast = 4096;

// What a non-blocking read of one side gave.
enum class Read { Data, Nothing, End, Reset };

Read read_some(int fd, uint8_t *into, size_t most, size_t &got) {
  got = 0;
  const ssize_t n = ::recv(fd, into, most, MSG_DONTWAIT);
  if (n > 0) {
    got = static_cast<size_t>(n);
    return Read::Data;
  }
  if (n == 0) return Read::End;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::Nothing : Read::Reset;
}

// Sends what held has to fd as far as fd takes it now; false when fd has
// failed.
bool send_held(int fd, std::vector<uint8_t> &held) {
  if (held.empty()) return true;
  const ssize_t n = ::send(fd, held.data(), held.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) held.erase(held.begin(), held.begin() + n);
  return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

ThrottleProxy::ThrottleProxy(uint16_t upstream_port, uint64_t bytes_per_second,
                             uint64_t stall_after)
    : listener_(listen_loopback()),
      upstream_port_(upstream_port),
      rate_(bytes_per_second),
      stall_after_(stall_after) {
  // Accepted sockets inherit it.
  ::setsockopt(listener_.fd.get(), SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer,
               sizeof kClientReceiveBuffer);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleProxy::~ThrottleProxy() {
  stop_ = true;
  acceptor_.join();
  for (std::thread &t : workers_) t.join();
}

void ThrottleProxy::accept_loop() {
  while (!stop_) {
    UniqueFd client = accept_within(listener_.fd.get(), 50);
    if (!client.valid()) continue;
    workers_.emplace_back([this, fd = std::move(client)]() mutable { relay(std::move(fd)); });
  }
}

void ThrottleProxy::relay(UniqueFd client) {
  UniqueFd server = connect_to("127.0.0.1", upstream_port_);
  if (!server.valid()) return;
  std::vector<uint8_t> up;    // from the client, not yet written to the server
  std::vector<uint8_t> down;  // from the server, not yet written to the client
  bool client_ended = false;
  bool server_ended = false;
  uint64_t passed = 0;
  double allowance = 0;
  Clock::time_point last = Clock::now();
  uint8_t piece[kPiece];

  // Hands one side's end on: a FIN as a half-close, a reset as a reset.
  auto end_of = [](Read how, UniqueFd &other) {
    if (how == Read::Reset) {
      reset_and_close(other);
    } else {
      ::shutdown(other.get(), SHUT_WR);
    }
  };

  while (!stop_ && client.valid() && server.valid() && !(client_ended && server_ended)) {
    const Clock::time_point now = Clock::now();
    allowance = std::min<double>(
        allowance + static_cast<double>(rate_) * std::chrono::duration<double>(now - last).count(),
        static_cast<double>(rate_) / 10 + kPiece);
    last = now;
    const bool stalled = stall_after_ != 0 && passed >= stall_after_;

    // Client to server, within the allowance.
    size_t most = std::min<size_t>(kPiece, static_cast<size_t>(allowance));
    if (stall_after_ != 0 && !stalled) most = std::min<size_t>(most, stall_after_ - passed);
    const bool may_read =
        !client_ended && !stalled && up.empty() &&
        (allowance >= kReadAtLeast || (stall_after_ != 0 && most == stall_after_ - passed));
    if (may_read && most > 0) {
      size_t got = 0;
      const Read r = read_some(client.get(), piece, most, got);
      if (r == Read::Data) {
        up.assign(piece, piece + got);
        allowance -= static_cast<double>(got);
        passed += got;
        forwarded_ += got;
      } else if (r != Read::Nothing) {
        client_ended = true;
        end_of(r, server);
        if (r == Read::Reset) break;
      }
    }
    if (!send_held(server.get(), up)) {
      reset_and_close(client);
      break;
    }

    // Server to client, unlimited.
    if (!server_ended && down.empty()) {
      size_t got = 0;
      const Read r = read_some(server.get(), piece, kPiece, got);
      if (r == Read::Data) {
        down.assign(piece, piece + got);
      } else if (r != Read::Nothing) {
        server_ended = true;
        end_of(r, client);
        if (r == Read::Reset) break;
      }
    }
    if (!send_held(client.get(), down)) {
      reset_and_close(server);
      break;
    }

    pollfd entries[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    if (!up.empty()) entries[1].events |= POLLOUT;
    if (!down.empty()) entries[0].events |= POLLOUT;
    // The client is read again once the allowance has grown back.
    if (!may_read) entries[0].events &= ~POLLIN;
    if (server_ended || !down.empty()) entries[1].events &= ~POLLIN;
    ::poll(entries, 2, kStepMs);
  }
}

}  // namespace kavrel::test
