// OrphanQueue: events whose publisher has gone, kept for the next relay; the
// never-filled ReplayRing; and the purges that drop events or stream keys
// from the server's lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "media/frame_class.h"
#include "server/release_set.h"
#include "server/stream_key.h"
#include "session/conn_event.h"

namespace kavrel::server {

// A connection's event queue, and a batch or group of events: appended at
// the back and taken whole, so a vector serves.
using EventList = std::vector<session::ConnEvent>;

// Count limit of one event queue (a connection's or the orphans').
inline constexpr size_t kMaxQueuedEvents = 1024;
// Default byte budget of one event queue (the server's event_budget).
inline constexpr uint64_t kDefaultEventBudget = 8'388'608;

class OrphanQueue {
 public:
  explicit OrphanQueue(uint64_t event_budget = kDefaultEventBudget) : budget_(event_budget) {}

  // Takes the event. One larger than the whole budget is dropped and the
  // queue left alone; otherwise the oldest events are pushed out until the
  // count and byte limits leave room for it, and no more.
  void push(session::ConnEvent &&event);

  // The whole content, oldest first; the queue is empty afterwards.
  std::deque<session::ConnEvent> take_all();

  void clear();
  bool empty() const { return events_.empty(); }
  size_t size() const { return events_.size(); }
  // Sum of ConnEvent::size() over the queued events.
  uint64_t bytes() const { return bytes_; }
  uint64_t budget() const { return budget_; }
  const std::deque<session::ConnEvent> &events() const { return events_; }

 private:
  uint64_t budget_;
  // Kept beside the queue: an event's size cannot change while queued.
  uint64_t bytes_ = 0;
  std::deque<session::ConnEvent> events_;
};

// Relayed events with their drop classes, bounded by a count and a byte
// total. The server has room for one but never creates it, so nothing is
// ever put into it.
struct ReplayRing {
  struct Entry {
    session::ConnEvent event;
    media::DropClass drop_class = media::DropClass::Never;
  };
  size_t max_events = 0;
  uint64_t max_bytes = 0;
  std::deque<Entry> entries;
};

// The purges: one walk each; the elements that stay keep their order.

// Drops every event of (app, stream).
void drop_events_of_stream(EventList &events, std::string_view app, std::string_view stream);
void drop_events_of_stream(session::EventQueue &events, std::string_view app,
                           std::string_view stream);

// Drops every event of app whose stream name is either name.
void drop_events_of_route(EventList &events, std::string_view app, std::string_view name,
                          std::string_view other_name);
void drop_events_of_route(session::EventQueue &events, std::string_view app, std::string_view name,
                          std::string_view other_name);

// Drops every key equal to key, which must not refer into keys (the walk
// moves the elements it keeps).
void remove_stream_key(std::vector<StreamKey> &keys, StreamKeyView key);

// The same with a key handed over, which is freed afterwards.
void remove_stream_key_owned(std::vector<StreamKey> &keys, StreamKey key);

// True when the event's (app, stream, conn_id) is not in the set.
bool event_key_not_in_set(const session::ConnEvent &event, const ReleaseSet &set);

// Drops every event whose (app, stream, conn_id) is in the set. The service
// pass has no connection to which this applies, so nothing calls it.
void retain_events_not_in_set(EventList &events, const ReleaseSet &set);

}  // namespace kavrel::server
