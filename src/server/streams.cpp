// The server's stream bookkeeping around the relay: released routes, the
// pass's relay list, departed publishers' events and cached streams.
#include <algorithm>

#include "server/init_frames.h"
#include "server/server.h"

namespace kavrel::server {

session::Conn *Server::find_conn(int64_t id) const {
  // Ids rise with admission and conns keeps admission order.
  auto it = std::lower_bound(conns_.begin(), conns_.end(), id,
                             [](const auto &conn, int64_t wanted) { return conn->id < wanted; });
  return it != conns_.end() && (*it)->id == id ? it->get() : nullptr;
}

ReleaseSet Server::collect_stream_releases() {
  ReleaseSet releases;
  std::vector<StreamKey> &pairs = release_pairs_;
  for (auto &conn : conns_) {
    if (conn->ended_routes.empty() && conn->released_routes.empty()) continue;
    // Newly ended pairs first, so they enter the ring ahead of the pairs it
    // already holds, which keep their order.
    pairs.clear();
    for (StreamKey &key : conn->ended_routes) pairs.push_back(std::move(key));
    conn->ended_routes.clear();
    pairs.insert(pairs.end(), conn->released_routes.begin(), conn->released_routes.end());
    for (const StreamKey &key : pairs) {
      releases.insert(key, conn->id);
      // Published to again since it ended (a stop and a publish of the same
      // name in one read): what was cached before still goes, and the release
      // set holds back the events queued before the end, but the route is
      // not a released one any more.
      if (conn->republished_since_route_end(key)) {
        std::erase(conn->released_routes, key);
      } else {
        conn->remember_released_route(key.app, key.stream);
      }
      release_cached_stream(conn->id, key);
    }
  }
  return releases;
}

void Server::release_cached_stream(int64_t publisher, const StreamKey &key) {
  PublisherStreams::List *list = publisher_streams_.find(publisher);
  if (list == nullptr) return;
  const size_t before = list->size();
  remove_stream_key(*list, key);
  if (list->size() == before) return;
  if (list->empty()) publisher_streams_.drop_empty();
  if (!publisher_streams_.listed_anywhere(key)) init_cache_.erase(key);
}

bool Server::send_init_frames(session::Conn &conn) {
  return server::send_init_frames(conn, init_cache_);
}

std::vector<session::ConnEvent> Server::take_relay_list() {
  std::vector<session::EventQueue *> queues;
  queues.reserve(conns_.size());
  for (auto &conn : conns_) queues.push_back(&conn->events);
  return build_relay_list(queues, interleave_rotation_, orphans_);
}

void Server::push_orphans(std::vector<session::ConnEvent> events) {
  for (session::ConnEvent &event : events) orphans_.push(std::move(event));
}

void Server::forget_publisher(int64_t id) {
  PublisherStreams::List *list = publisher_streams_.find(id);
  if (list == nullptr) return;
  std::vector<StreamKey> keys = std::move(*list);
  list->clear();
  publisher_streams_.drop_empty();
  // A stream another publisher also cached stays.
  for (const StreamKey &key : keys) {
    if (!publisher_streams_.listed_anywhere(key)) init_cache_.erase(key);
  }
}

// Streams owned by something other than a connection never exist in this
// server (ids are positive), so there is nothing left to release once every
// connection's routes are gone.
void Server::release_all_streams() {}

void Server::clear_stream_caches() {
  orphans_.clear();
  publisher_streams_.clear();
  init_cache_.clear();
}

}  // namespace kavrel::server
