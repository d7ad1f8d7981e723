// The connection's use of its hooks: publish and play authorization with
// pending requests and decided tickets, and the shared-object policy. With
// every slot empty, as through the C interface, publish and play are allowed
// and shared objects are dropped.
#include <algorithm>

#include "session/conn.h"

namespace kavrel::session {

namespace {

// One kind's slots and bookkeeping, so publish and play share the rules.
struct AuthKind {
  const std::function<bool(int64_t, std::string_view, std::string_view)> &sync;
  const std::function<AuthAnswer(int64_t, std::string_view, std::string_view)> &async;
  std::optional<PendingAuth> &pending;
  bool blocked;
  std::vector<uint64_t> &decided;
  bool other_hooks;
};

Conn::AuthDecision decide(const AuthKind &kind, int64_t id, const std::string &app,
                          const std::string &name, TimePoint now) {
  if (kind.pending || kind.blocked) return Conn::AuthDecision::Refuse;
  if (kind.async) {
    AuthAnswer answer = kind.async(id, app, name);
    if (answer.decision == 0) return Conn::AuthDecision::Allow;
    if (answer.decision == 1) return Conn::AuthDecision::Refuse;
    if (std::find(kind.decided.begin(), kind.decided.end(), answer.ticket) != kind.decided.end()) {
      return Conn::AuthDecision::Refuse;
    }
    kind.pending = PendingAuth{name, now, answer.ticket};
    return Conn::AuthDecision::Pending;
  }
  if (kind.sync) {
    return kind.sync(id, app, name) ? Conn::AuthDecision::Allow : Conn::AuthDecision::Refuse;
  }
  // A server that installed other hooks but no authorization means to decide
  // itself; it gets no open door by default.
  return kind.other_hooks ? Conn::AuthDecision::Refuse : Conn::AuthDecision::Allow;
}

}  // namespace

bool Conn::has_hooks_besides_publish_auth() const {
  return hooks.play_auth || hooks.play_auth_async || hooks.codec_admission || hooks.frame ||
         hooks.shared_object_filter || hooks.shared_object_handler || hooks.release_stream;
}

bool Conn::has_hooks_besides_play_auth() const {
  return hooks.publish_auth || hooks.publish_auth_async || hooks.codec_admission || hooks.frame ||
         hooks.shared_object_filter || hooks.shared_object_handler || hooks.release_stream;
}

Conn::AuthDecision Conn::authorize_publish(const std::string &name) {
  AuthKind kind{hooks.publish_auth,   hooks.publish_auth_async, pending_publish_auth,
                publish_auth_blocked, decided_publish_tickets,  has_hooks_besides_publish_auth()};
  return decide(kind, id, app, name, clock().now());
}

Conn::AuthDecision Conn::authorize_play(const std::string &name) {
  AuthKind kind{hooks.play_auth,   hooks.play_auth_async, pending_play_auth,
                play_auth_blocked, decided_play_tickets,  has_hooks_besides_play_auth()};
  return decide(kind, id, app, name, clock().now());
}

void Conn::remember_ticket(std::vector<uint64_t> &tickets, uint64_t ticket) {
  if (std::find(tickets.begin(), tickets.end(), ticket) != tickets.end()) return;
  if (tickets.size() >= kMaxDecidedTickets) tickets.erase(tickets.begin());
  tickets.push_back(ticket);
}

void Conn::cancel_pending_auth() {
  if (pending_publish_auth) {
    remember_ticket(decided_publish_tickets, pending_publish_auth->ticket);
    pending_publish_auth.reset();
  }
  if (pending_play_auth) {
    remember_ticket(decided_play_tickets, pending_play_auth->ticket);
    pending_play_auth.reset();
  }
}

Result Conn::resolve_publish_auth(uint64_t ticket, bool allow) {
  if (!pending_publish_auth || pending_publish_auth->ticket != ticket) return Result::Ok;
  PendingAuth request = std::move(*pending_publish_auth);
  pending_publish_auth.reset();
  remember_ticket(decided_publish_tickets, request.ticket);
  if (!allow) return refuse_publish("Publish not authorized");
  // The publish-start bookkeeping runs again unless this very publish is
  // already going on.
  if (!(slot && slot->publishing && last_publish_name == request.stream)) {
    last_publish_name.reset();
  }
  return start_publish(request.stream);
}

Result Conn::resolve_play_auth(uint64_t ticket, bool allow) {
  if (!pending_play_auth || pending_play_auth->ticket != ticket) return Result::Ok;
  PendingAuth request = std::move(*pending_play_auth);
  pending_play_auth.reset();
  remember_ticket(decided_play_tickets, request.ticket);
  if (!allow) return refuse_play("Play not authorized");
  return start_play(request.stream);
}

void Conn::offer_shared_object(const message::SharedObjectMessage &message) {
  if (!hooks.shared_object_handler) return;
  bool wanted;
  if (hooks.shared_object_filter) {
    wanted = hooks.shared_object_filter(id, &message);
  } else {
    wanted =
        !(hooks.publish_auth || hooks.play_auth || hooks.publish_auth_async ||
          hooks.play_auth_async || hooks.codec_admission || hooks.frame || hooks.release_stream);
  }
  if (wanted) hooks.shared_object_handler(id, &message);
}

}  // namespace kavrel::session
