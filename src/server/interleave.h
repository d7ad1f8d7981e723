// The relay list of one service pass: the events of every publishing
// connection (and those left by departed ones) grouped by stream and taken
// one per stream per turn, the opening stream rotating from pass to pass.
// The order is worked out on pointers; each event is then moved once, from
// where it was queued into the relay list, and never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/orphan_queue.h"
#include "server/stream_key.h"
#include "session/conn_event.h"

namespace kavrel::server {

// Events grouped by stream: groups are numbered in the order in which their
// key was first met, and keep the order in which their events were added.
// The table refers to the events and their key texts, so they must stay in
// place (unmoved, alive) while it is used; it lives for one call.
class StreamGroups {
 public:
  size_t group_count() const { return group_count_; }
  size_t event_count() const { return events_.size(); }
  void reserve(size_t events) {
    events_.reserve(events);
    group_of_.reserve(events);
  }

  // The events in turn order: each turn takes the next event of every group
  // that has one, visiting groups start % group_count(), ..., wrapping round.
  std::vector<session::ConnEvent *> turn_order(uint64_t start) const;

 private:
  friend void group_event_by_stream(StreamGroups &table, session::ConnEvent &event);

  std::unordered_map<StreamKeyView, uint32_t, StreamKeyHash, StreamKeyEqual> index_;
  std::vector<session::ConnEvent *> events_;
  std::vector<uint32_t> group_of_;  // per event
  uint32_t group_count_ = 0;
};

// Adds the event to its stream's group, opening a new group (last in order)
// when the stream has not been met. A run of events of one stream costs one
// key lookup.
void group_event_by_stream(StreamGroups &table, session::ConnEvent &event);

// Groups the events of the batches by stream, in batch order and then queue
// order, and takes one event per stream per turn, each turn starting at
// group start % (number of groups).
EventList interleave_events(std::vector<EventList> &&batches, uint64_t start);

// The whole relay list of a pass from the connections' event queues, in
// connection order: interleaved from the rotating start (rotation % the
// number of non-empty queues; rotation then rises by one, unless every queue
// is empty), the orphans' events (all taken out) put in front, regrouped and
// interleaved again from 0. The queues are left empty with their storage
// kept for the next pass.
EventList build_relay_list(std::span<session::EventQueue *const> queues, uint64_t &rotation,
                           OrphanQueue &orphans);
EventList build_relay_list(std::span<EventList *const> queues, uint64_t &rotation,
                           OrphanQueue &orphans);

}  // namespace kavrel::server
