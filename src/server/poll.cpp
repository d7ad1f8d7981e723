// One poll call: the service passes around the TLS handshakes in flight and
// the accept loop, then the caller's sleep.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "server/server.h"

namespace kavrel::server {

namespace {

// One accept4 on a non-blocking listener; -1 when none is waiting or it
// failed.
int32_t accept_one(int32_t listen_fd, sockaddr_storage &address) {
  for (;;) {
    socklen_t length = sizeof address;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Result Server::poll(int32_t timeout_ms) {
  if (!listening_) return Result::Invalid;
  const TimePoint now = clock_.now();
  const Duration since_last = last_poll_ ? now - *last_poll_ : Duration::zero();
  last_poll_ = now;
  read_allowance_ = allowance_for(kReadBytesPerPass, since_last);
  more_input_calls_ = static_cast<uint32_t>(allowance_for(kMoreInputCalls, since_last));
  delivery_allowance_ = allowance_for(settings_.delivery_budget, since_last);
  uint64_t deliveries = 0;
  service_pass(nullptr, deliveries);
  int64_t first_new_id = next_conn_id_;

  advance_pending_handshakes();
  accept_connections();

  // A connection admitted now gets its first reads in this call, so a
  // client whose C0 and C1 are already waiting has its answer at once.
  std::vector<int64_t> new_ids;
  for (const auto &conn : conns_) {
    if (conn->id >= first_new_id) new_ids.push_back(conn->id);
  }
  if (!new_ids.empty()) service_pass(&new_ids, deliveries);

  if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return Result::Ok;
}

void Server::advance_pending_handshakes() {
  std::vector<PendingHandshake> in_flight = std::exchange(pending_handshakes_, {});
  TimePoint now = clock_.now();
  int32_t limit = config_.max_connections;
  for (PendingHandshake &pending : in_flight) {
    if (now >= pending.deadline) continue;  // dropped, which closes the socket
    if (limit > 0 && pending_handshakes_.size() + conns_.size() >= static_cast<size_t>(limit)) {
      // Held back under the limit; its deadline still runs.
      pending_handshakes_.push_back(std::move(pending));
      continue;
    }
    transport::TlsAcceptResult step = transport::continue_tls_accept(std::move(pending.handshake));
    switch (step.status) {
      case transport::TlsAcceptResult::Status::Done:
        admit_connection(std::move(step.transport), std::move(pending.peer));
        break;
      case transport::TlsAcceptResult::Status::Failed:
        break;
      case transport::TlsAcceptResult::Status::InProgress:
        if (clock_.now() >= pending.deadline) break;
        pending.handshake = std::move(step.handshake);
        pending_handshakes_.push_back(std::move(pending));
        break;
    }
  }
}

void Server::accept_connections() {
  refusals_.flush(clock_.now());
  if (listeners_.empty()) {
    accept_cursor_ = 0;
    return;
  }
  size_t n = listeners_.size();
  accept_cursor_ %= n;
  size_t accepted = 0;
  for (;;) {
    // Every listener gets one attempt per sweep; the one that just gave a
    // socket comes last in the next, so busy listeners take turns.
    bool took_any = false;
    size_t start = accept_cursor_;
    for (size_t k = 0; k < n; ++k) {
      if (at_connection_limit() || accepted >= kMaxAcceptsPerPoll) return;
      size_t index = (start + k) % n;
      sockaddr_storage address = {};
      int32_t fd = accept_one(listeners_[index].fd.get(), address);
      if (fd < 0) continue;
      took_any = true;
      accept_cursor_ = (index + 1) % n;
      ++accepted;
      int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      take_accepted(listeners_[index], fd, socket_address_text(address));
    }
    if (!took_any) return;
  }
}

void Server::take_accepted(const Listener &listener, int32_t fd, std::string peer) {
  if (!listener.tls_context.valid()) {
    int on = 1;
    (void)::ioctl(fd, FIONBIO, &on);
    admit_connection(transport::Transport::create_plain(fd), std::move(peer));
    return;
  }
  transport::TlsAcceptResult started = transport::accept_tls(listener.tls_context, fd);
  switch (started.status) {
    case transport::TlsAcceptResult::Status::Done:
      admit_connection(std::move(started.transport), std::move(peer));
      return;
    case transport::TlsAcceptResult::Status::Failed:
      return;  // the socket is closed
    case transport::TlsAcceptResult::Status::InProgress:
      break;
  }
  PendingHandshake pending;
  pending.ip_key = peer_ip_key(peer);
  pending.peer = std::move(peer);
  pending.handshake = std::move(started.handshake);
  pending.deadline = clock_.now() + kTlsHandshakeTimeout;

  int32_t per_ip =
      config_.max_pending_tls_per_ip > 0 ? config_.max_pending_tls_per_ip : kDefaultPerIpLimit;
  auto same_ip =
      std::count_if(pending_handshakes_.begin(), pending_handshakes_.end(),
                    [&](const PendingHandshake &p) { return p.ip_key == pending.ip_key; });
  if (same_ip >= per_ip) {
    log_refusal(Refusal::PerAddressTlsLimit, pending.peer, per_ip);
    return;
  }
  if (at_connection_limit()) {
    log_refusal(Refusal::ConnectionLimit, pending.peer, config_.max_connections);
    return;
  }
  if (config_.max_connections < 0 && pending_handshakes_.size() >= kMaxPendingWithoutLimit) {
    log_refusal(Refusal::TlsInFlightLimit, pending.peer,
                static_cast<int64_t>(kMaxPendingWithoutLimit));
    return;
  }
  pending_handshakes_.push_back(std::move(pending));
}

}  // namespace kavrel::server
