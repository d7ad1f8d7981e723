// The connection's side of the publish routes: claiming and freeing its
// route in the shared registry, and the lists of ended and released routes
// that the server's stream release bookkeeping reads.
#include <algorithm>
#include <utility>

#include "server/orphan_queue.h"
#include "session/conn.h"

namespace kavrel::session {

namespace {

server::StreamKey key_of(std::string_view app, std::string_view name) {
  return server::StreamKey{std::string(app), std::string(name)};
}

}  // namespace

Conn::RouteClaim Conn::claim_route(std::string_view name) {
  if (routes && !routes->claim(id, app, name)) return RouteClaim::HeldElsewhere;
  std::optional<std::string> old = std::exchange(claimed_route, std::nullopt);
  if (!old || *old == name) {
    claimed_route = std::string(name);
    return RouteClaim::Claimed;
  }
  if (routes) routes->release(id, app, *old);
  if (!old->empty()) {
    if (ended_routes.size() >= kMaxRouteEntries) {
      if (routes) {
        routes->release(id, app, name);
        (void)routes->claim(id, app, *old);
      }
      claimed_route = std::move(old);
      return RouteClaim::EndedRoutesFull;
    }
    // Straight onto the list: the old route has not been released before.
    ended_routes.push_back(key_of(app, *old));
    route_end_serial = events_queued;
  }
  claimed_route = std::string(name);
  return RouteClaim::Claimed;
}

void Conn::stop_publishing() {
  std::optional<std::string> former = std::exchange(claimed_route, std::nullopt);
  if (former && routes) routes->release(id, app, *former);
  if (slot && slot->publishing) {
    if (former && !former->empty()) note_route_ended(app, *former);
    if (!slot->name.empty() && (!former || slot->name != *former)) {
      note_route_ended(app, slot->name);
    }
    reset_stream_description();
    return;
  }
  if (former && !former->empty()) note_route_ended(app, *former);
}

void Conn::on_route_lost() {
  std::optional<std::string> former = std::exchange(claimed_route, std::nullopt);
  if (!former) return;
  stream_active = false;
  const std::string slot_name = slot ? slot->name : std::string();
  server::drop_events_of_route(events, app, *former, slot_name);
  if (!former->empty()) note_route_ended(app, *former);
  if (!slot_name.empty() && slot_name != *former) note_route_ended(app, slot_name);
}

void Conn::note_route_ended(std::string_view route_app, std::string_view name) {
  route_end_serial = events_queued;
  if (ended_routes.size() >= kMaxRouteEntries) {
    server::StreamKey oldest = std::move(ended_routes.front());
    ended_routes.erase(ended_routes.begin());
    remember_released_route(oldest.app, oldest.stream);
  }
  ended_routes.push_back(key_of(route_app, name));
}

void Conn::remember_released_route(std::string_view route_app, std::string_view name) {
  server::StreamKey key = key_of(route_app, name);
  released_routes.erase(std::remove(released_routes.begin(), released_routes.end(), key),
                        released_routes.end());
  if (released_routes.size() >= kMaxRouteEntries) {
    server::StreamKey oldest = std::move(released_routes.front());
    released_routes.pop_front();
    server::drop_events_of_stream(events, oldest.app, oldest.stream);
  }
  released_routes.push_back(std::move(key));
}

bool Conn::republished_since_route_end(server::StreamKeyView key) const {
  // Every route end comes before a claim and ends the route being published,
  // so what was queued since it belongs to the route claimed then.
  return events_queued > route_end_serial && key.app == app && key.stream == route_name();
}

std::string_view Conn::route_name() const {
  if (!route_override.empty()) return route_override;
  return slot ? std::string_view(slot->name) : std::string_view();
}

}  // namespace kavrel::session
