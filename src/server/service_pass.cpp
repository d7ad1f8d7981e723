// The service pass: one sweep over the connections, from authorization
// expiry and socket reads through init frames and the relay to the final
// flush and the removal of failed connections with their close lines.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/server.h"

namespace kavrel::server {

namespace {

using net::LogLevel;
using session::Conn;

// strerror_r comes in a GNU and an XSI flavour; either way this gives the
// text.
[[maybe_unused]] const char *error_text(int rc, const char *buf) {
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *error_text(const char *text, const char *) { return text; }

std::string os_error_text(int err) {
  char buf[256] = {};
  return fmt::format("{} (os error {})", error_text(strerror_r(err, buf, sizeof buf), buf), err);
}

bool in_ids(const std::vector<int64_t> *ids, int64_t id) {
  return ids == nullptr || std::binary_search(ids->begin(), ids->end(), id);
}

// Schedules a deferred init-frame send, at most once per second per player.
void pace_init_frames(Conn &conn, TimePoint now) {
  if (!conn.init_deferred) return;
  if (conn.init_pending) {
    conn.init_deferred = false;
  } else if (!conn.last_init_sent || now - *conn.last_init_sent >= kInitFramePacing) {
    conn.last_init_sent = now;
    conn.init_pending = true;
    conn.init_deferred = false;
  }
}

}  // namespace

void Server::watch_input(const Conn &conn) {
  // TLS may hold decrypted bytes the socket no longer shows, so only plain
  // sockets are left out of the pass's reads when they are quiet.
  if (!conn.transport.is_plain() || conn.fd < 0) return;
  if (!readiness_.valid()) {
    readiness_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!readiness_.valid()) return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = static_cast<uint64_t>(conn.id);
  if (epoll_ctl(readiness_.get(), EPOLL_CTL_ADD, conn.fd, &event) != 0) {
    // Unwatched, it is read every pass like a TLS connection.
    unwatched_.push_back(conn.id);
  }
}

void Server::gather_ready_input() {
  ready_ids_.clear();
  if (!readiness_.valid() || conns_.empty()) return;
  // Each watched socket is reported once at most, so this is room for all.
  ready_events_.resize(conns_.size());
  int n;
  do {
    n = epoll_wait(readiness_.get(), ready_events_.data(), static_cast<int>(ready_events_.size()),
                   0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Without an answer every socket is read.
    ready_ids_.push_back(-1);
    return;
  }
  for (int k = 0; k < n; ++k) ready_ids_.push_back(static_cast<int64_t>(ready_events_[k].data.u64));
  std::sort(ready_ids_.begin(), ready_ids_.end());
}

bool Server::may_have_input(const Conn &conn) const {
  if (!conn.transport.is_plain() || conn.fd < 0 || !readiness_.valid()) return true;
  if (!ready_ids_.empty() && ready_ids_.front() == -1) return true;
  if (std::find(unwatched_.begin(), unwatched_.end(), conn.id) != unwatched_.end()) return true;
  return std::binary_search(ready_ids_.begin(), ready_ids_.end(), conn.id);
}

bool Server::read_input(Conn &conn, uint32_t &more_calls) {
  uint64_t total = 0;
  for (;;) {
    if (conn.transport.is_gone()) return true;
    // Input that waits leaves the rest in the socket, and so does a pass's
    // worth of input that processing has not caught up with: rx stays small
    // and TCP slows the sender.
    if (conn.input_hold != session::InputHold::None) return false;
    if (conn.more_input && conn.rx.unread() >= kReadBytesPerPass) {
      // Processing catches up first, within the pass's calls: the allowance,
      // not one call's message budget, is what bounds a publisher of small
      // messages.
      if (more_calls == 0) {
        // What the peer sent waits here; it is not silent.
        conn.rx_mark = clock_.now();
        return false;
      }
      --more_calls;
      if (conn.on_receive({}) != Result::Ok) return true;
      continue;
    }
    transport::IoWant want = transport::IoWant::None;
    errno = 0;
    int64_t n = conn.transport.recv(read_buffer_.data(), read_buffer_.size(), want);
    if (n > 0) {
      if (conn.on_receive({read_buffer_.data(), static_cast<size_t>(n)}) != Result::Ok) return true;
      total += static_cast<uint64_t>(n);
      if (total >= read_allowance_) return false;
      continue;
    }
    if (n == 0) {
      // Messages still in rx go first (a fast publisher's last ones); the end
      // of the stream is met again once they are processed.
      if (conn.more_input) return false;
      conn.record_close_reason(
          conn.state < session::ConnState::StreamCreated ? LogLevel::INFO : LogLevel::DEBUG,
          "peer closed the connection");
      return true;
    }
    if (want != transport::IoWant::None) return false;
    // A TLS failure need not leave an errno of its own.
    int err = errno != 0 ? errno : EIO;
    conn.record_close_reason(LogLevel::INFO,
                             fmt::format("socket receive error: {}", os_error_text(err)));
    // A reset peer's messages that arrived first are processed before it
    // goes, as at the end of a stream; the socket reports the end next time.
    return !conn.more_input;
  }
}

void Server::service_pass(const std::vector<int64_t> *only_ids, uint64_t &deliveries) {
  std::vector<size_t> removal;

  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn &conn = *conns_[i];
    bool expired = conn.expire_pending_auth(kAuthTimeout);
    (void)conn.flush();
    if (expired) {
      conn.record_close_reason(LogLevel::WARN, "publish/play authorization timed out");
      conn.close_transport();
      removal.push_back(i);
    }
  }

  (void)collect_stream_releases();

  bool ended_routes_seen = false;
  gather_ready_input();
  TimePoint now = clock_.now();
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn &conn = *conns_[i];
    bool marked = false;
    uint32_t more_calls = more_input_calls_;
    if (conn.setup_timed_out()) {
      conn.record_close_reason(
          LogLevel::WARN,
          "session setup timeout: no publish/play started, or a publisher sent no media in time");
      conn.close_transport();
      marked = true;
    } else if (conn.transport.is_gone()) {
      conn.record_close_reason(LogLevel::INFO, "transport already closed");
      marked = true;
    } else if (in_ids(only_ids, conn.id)) {
      // Backpressure: while the relay is behind on this connection's events,
      // or its peer on reading its replies, its bytes stay in rx and in the
      // socket, and TCP slows the sender down.
      conn.input_hold = session::InputHold::None;
      if (const session::InputHold why = conn.input_waits(); why != session::InputHold::None) {
        if (conn.input_buffered() || may_have_input(conn)) conn.hold_input(why);
      } else if (may_have_input(conn)) {
        marked = read_input(conn, more_calls);
      }
    }
    // Input the message budget (or a wait that is over) left gets a few more
    // turns.
    for (; !marked && conn.more_input && more_calls > 0 &&
           conn.input_waits() == session::InputHold::None;
         --more_calls) {
      if (conn.on_receive({}) != Result::Ok) marked = true;
    }
    if (note_input_held(i, removal)) marked = true;
    pace_init_frames(conn, now);
    if (!conn.ended_routes.empty()) ended_routes_seen = true;
    // With routes ended in this pass the stream cache is not final yet; such
    // players get their init frames after the releases below.
    if (!marked && !ended_routes_seen && conn.init_pending) {
      bool failed = send_init_frames(conn);
      if (!failed && !conn.init_pending && conn.flush() != Result::Ok) failed = true;
      if (failed) {
        conn.record_close_reason(LogLevel::INFO, "sending init frames to player failed");
        marked = true;
      }
    }
    if (marked) {
      removal.push_back(i);
      auto locked = routes_->lock();
      RouteRegistry::drop_owner_entries(locked.map(), conn.id);
    }
  }

  ReleaseSet releases = collect_stream_releases();

  std::vector<size_t> lost;
  {
    auto locked = routes_->lock();
    for (size_t i = 0; i < conns_.size(); ++i) {
      const Conn &conn = *conns_[i];
      if (!conn.claimed_route) continue;
      if (std::find(removal.begin(), removal.end(), i) != removal.end()) continue;
      if (locked.owner_of(conn.app, *conn.claimed_route) != conn.id) lost.push_back(i);
    }
  }
  for (size_t i : lost) conns_[i]->on_route_lost();

  releases.merge(collect_stream_releases());

  std::vector<session::ConnEvent> relay_list = take_relay_list();

  for (size_t i = 0; i < conns_.size(); ++i) {
    // A failure has closed the transport; the liveness step below records why.
    if (send_init_frames(*conns_[i])) removal.push_back(i);
  }

  relay_events(std::move(relay_list), releases, removal, deliveries);

  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn &conn = *conns_[i];
    if (conn.transport.is_gone()) {
      conn.record_close_reason(LogLevel::INFO, "transport already closed");
      removal.push_back(i);
    } else if (conn.keepalive() != Result::Ok) {
      // Not flushed: a peer that stopped answering gets nothing more.
      conn.record_close_reason(LogLevel::INFO,
                               "ping timeout (no ping response and no data from peer for 10 s)");
      removal.push_back(i);
    } else if (conn.flush() != Result::Ok) {
      conn.record_close_reason(LogLevel::INFO, "send failed (peer gone)");
      removal.push_back(i);
    }
  }

  remove_connections(removal);
}

void Server::remove_connections(std::vector<size_t> &removal) {
  std::sort(removal.begin(), removal.end());
  removal.erase(std::unique(removal.begin(), removal.end()), removal.end());
  // From the highest position down, so the positions still to go stay valid.
  for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
    Conn &conn = *conns_[*it];
    push_orphans(conn.events.take());
    routes_->remove_owner(conn.id);
    forget_publisher(conn.id);
    conn.log_close();
    forget_peer(conn);
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

}  // namespace kavrel::server
