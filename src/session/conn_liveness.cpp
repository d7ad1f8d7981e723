// Conn liveness: the keepalive with its PingRequests, the setup timeout and
// the expiry of pending authorizations, all on the connection's clock.
#include <chrono>

#include "message/control.h"
#include "session/conn.h"

namespace kavrel::session {

namespace {

using std::chrono::seconds;

constexpr int64_t kSendStallSeconds = 10;
constexpr int64_t kPingSpacingSeconds = 5;
constexpr int64_t kRecentSeconds = 10;
constexpr int64_t kPingAnswerSeconds = 10;
constexpr size_t kMaxOutstandingPings = 3;
constexpr int64_t kSetupSeconds = 10;
constexpr int64_t kPublisherMediaSeconds = 2;

// Whole seconds from then to now; 0 when then lies ahead.
int64_t whole_seconds(TimePoint then, TimePoint now) {
  if (then >= now) return 0;
  return std::chrono::duration_cast<seconds>(now - then).count();
}

bool recent(const std::optional<TimePoint> &mark, TimePoint now) {
  return mark && whole_seconds(*mark, now) < kRecentSeconds;
}

}  // namespace

void Conn::drop_stale_pings(std::unordered_map<uint32_t, TimePoint> &pings, TimePoint now) {
  std::erase_if(pings, [now](const auto &entry) {
    return whole_seconds(entry.second, now) >= kPingAnswerSeconds;
  });
}

Result Conn::queue_ping() {
  const uint32_t value = next_ping_value++;
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(6);
  KAVREL_TRY(message::control::write_ping_request(body, value));
  KAVREL_TRY(write_control(message::control::type_id(message::control::MessageType::UserControl),
                           body.unread_span()));
  queued_ping = QueuedPing{clock().now(), queued_bytes(), value};
  return Result::Ok;
}

Result Conn::keepalive() {
  if (state < ConnState::AppConnected) return Result::Ok;
  const TimePoint now = clock().now();
  if (stall_since && whole_seconds(*stall_since, now) >= kSendStallSeconds) {
    return Result::Protocol;
  }
  if (last_ping_sent && whole_seconds(*last_ping_sent, now) < kPingSpacingSeconds) {
    return Result::Ok;
  }
  const bool sending = recent(tx_progress_mark, now);
  const bool receiving = recent(rx_mark, now);
  if (receiving) {
    // The peer's own data shows it alive, so it is not pinged: a publisher
    // that reads little (ffmpeg) may close with the ping still unread, and
    // its kernel then resets the connection and discards the end of the
    // stream it had not yet sent. One that talks but hears little has its
    // unanswered pings forgotten rather than held against it once it falls
    // silent.
    if (!sending) drop_stale_pings(pings_outstanding, now);
    return Result::Ok;
  }
  if (queued_ping) {
    if (sending || whole_seconds(queued_ping->queued_at, now) < kPingAnswerSeconds) {
      return Result::Ok;
    }
    return Result::Protocol;
  }
  if (sending) {
    if (!pings_outstanding.empty()) return Result::Ok;
    return queue_ping();
  }
  for (const auto &[value, sent] : pings_outstanding) {
    if (whole_seconds(sent, now) >= kPingAnswerSeconds) {
      drop_stale_pings(pings_outstanding, now);
      return Result::Protocol;
    }
  }
  if (pings_outstanding.size() > kMaxOutstandingPings) return Result::Protocol;
  return queue_ping();
}

bool Conn::setup_timed_out() const {
  if (pending_publish_auth || pending_play_auth) return false;
  const int64_t s = whole_seconds(activity_mark, clock().now());
  if (slot && !claimed_route && !slot->publishing) {
    if (s < kSetupSeconds) return false;
    if (!slot->playing || slot->paused) return true;
    // A player that has been sent nothing of its stream yet.
    return bytes_sent == 0;
  }
  if (!slot && !claimed_route) return s >= kSetupSeconds;
  if (media_bytes > media_bytes_at_publish) return false;
  return s >= kPublisherMediaSeconds;
}

bool Conn::expire_pending_auth(Duration timeout) {
  const TimePoint now = clock().now();
  bool expired = false;
  if (pending_publish_auth && now - pending_publish_auth->requested_at >= timeout) {
    publish_auth_blocked = true;
    (void)resolve_publish_auth(pending_publish_auth->ticket, false);
    expired = true;
  }
  if (pending_play_auth && now - pending_play_auth->requested_at >= timeout) {
    play_auth_blocked = true;
    (void)resolve_play_auth(pending_play_auth->ticket, false);
    expired = true;
  }
  return expired;
}

}  // namespace kavrel::session
