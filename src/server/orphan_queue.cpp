// OrphanQueue limits and the list purges.
#include "server/orphan_queue.h"

#include <utility>

namespace kavrel::server {

void OrphanQueue::push(session::ConnEvent &&event) {
  const uint64_t size = event.size();
  // This also ensures that the loop below can end with room: an emptied queue has the whole budget
  // free.
  if (size > budget_) return;
  // bytes_ <= budget_ holds after every push, so budget_ - bytes_ cannot wrap.
  while (!events_.empty() && (events_.size() >= kMaxQueuedEvents || size > budget_ - bytes_)) {
    // Read before pop_front destroys the event. With a budget of 100 and 90 bytes queued, a push
    // of 30 drops an oldest event of 15, finds 25 free, and drops one more.
    const uint64_t oldest = events_.front().size();
    bytes_ = oldest > bytes_ ? 0 : bytes_ - oldest;
    events_.pop_front();
  }
  bytes_ += size;
  events_.push_back(std::move(event));
}

std::deque<session::ConnEvent> OrphanQueue::take_all() {
  std::deque<session::ConnEvent> out;
  // The swap leaves events_ empty for certain, which a move would not promise; bytes_ must be
  // reset with it.
  out.swap(events_);
  bytes_ = 0;
  return out;
}

void OrphanQueue::clear() {
  events_.clear();
  bytes_ = 0;
}

namespace {

// The lambda copies the views, not their texts, so app and stream must outlive the walk and must
// not point into events being removed.
auto of_stream(std::string_view app, std::string_view stream) {
  return [=](const session::ConnEvent &e) { return e.app() == app && e.stream() == stream; };
}

auto of_route(std::string_view app, std::string_view name, std::string_view other_name) {
  return [=](const session::ConnEvent &e) {
    return e.app() == app && (e.stream() == name || e.stream() == other_name);
  };
}

}  // namespace

void drop_events_of_stream(EventList &events, std::string_view app, std::string_view stream) {
  std::erase_if(events, of_stream(app, stream));
}

void drop_events_of_stream(session::EventQueue &events, std::string_view app,
                           std::string_view stream) {
  events.remove_if(of_stream(app, stream));
}

void drop_events_of_route(EventList &events, std::string_view app, std::string_view name,
                          std::string_view other_name) {
  std::erase_if(events, of_route(app, name, other_name));
}

void drop_events_of_route(session::EventQueue &events, std::string_view app, std::string_view name,
                          std::string_view other_name) {
  events.remove_if(of_route(app, name, other_name));
}

void remove_stream_key(std::vector<StreamKey> &keys, StreamKeyView key) {
  std::erase_if(keys, [&](const StreamKey &k) { return StreamKeyView(k) == key; });
}

// Taken by value, so a caller may pass a copy of an element of keys without the walk disturbing
// it.
void remove_stream_key_owned(std::vector<StreamKey> &keys, StreamKey key) {
  remove_stream_key(keys, key);
}

bool event_key_not_in_set(const session::ConnEvent &event, const ReleaseSet &set) {
  // The connection id is part of the match, so events of the same stream from another connection
  // are kept.
  return !set.contains(event.key_view(), event.conn_id);
}

void retain_events_not_in_set(EventList &events, const ReleaseSet &set) {
  // With an empty set nothing can match, so the walk is skipped.
  if (set.empty()) return;
  std::erase_if(events, [&](const session::ConnEvent &e) { return !event_key_not_in_set(e, set); });
}

}  // namespace kavrel::server
