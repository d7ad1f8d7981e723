// The relay list of one service pass: the events of every publishing
// connection (and those left by departed ones) grouped by stream and taken
// one per stream per turn, the opening stream rotating from pass to pass.
// Events are moved throughout, never copied.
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

// Events grouped by stream; groups keep the order in which their key was
// first met, and each group the order of its events. Lives for one call.
class StreamGroups {
 public:
  // Number of groups.
  size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  // The groups in order of first appearance; the table is empty afterwards.
  std::vector<EventList> take_groups();

 private:
  friend void group_event_by_stream(StreamGroups &table, session::ConnEvent &&event);

  std::unordered_map<StreamKey, size_t, StreamKeyHash, StreamKeyEqual> index_;
  // The order list: one group per key, in first-met order.
  std::vector<EventList> groups_;
};

// Appends the event to its stream's group, opening the group (at the end of
// the order) when the stream is new. Only a new key's texts are copied.
void group_event_by_stream(StreamGroups &table, session::ConnEvent &&event);

// Groups the events of the batches by stream, in batch order and then queue
// order, and takes one event per stream per turn, each turn starting at
// group start % (number of groups).
EventList interleave_events(std::vector<EventList> &&batches, uint64_t start);

// One batch per non-empty queue, in the given order; every queue is left
// empty.
std::vector<EventList> take_conn_events(std::span<EventList *const> queues);

// The whole relay list of a pass, from batches already taken: interleaved
// from the rotating start (rotation rises by one when there is a batch), the
// orphans' events (all taken out) in front, regrouped and interleaved again.
EventList build_relay_list(std::vector<EventList> &&batches, uint64_t &rotation,
                           OrphanQueue &orphans);

// The same, taking the batches from the connections' queues (in connection
// order) first.
EventList build_relay_list(std::span<EventList *const> queues, uint64_t &rotation,
                           OrphanQueue &orphans);

}  // namespace kavrel::server
