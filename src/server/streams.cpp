// The server's stream bookkeeping around the relay: the pass's relay list,
// departed publishers' events and cached streams.
#include "server/server.h"

namespace kavrel::server {

std::vector<session::ConnEvent> Server::take_relay_list() {
  std::vector<EventList *> queues;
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
