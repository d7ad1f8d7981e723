// Stream grouping and the per-turn interleaving of the relay list.
#include "server/interleave.h"

#include <deque>
#include <utility>

#include "check.h"

namespace kavrel::server {

namespace {

// Moves the events, in the given order, into one list.
EventList move_in_order(const std::vector<session::ConnEvent *> &order) {
  EventList out;
  out.reserve(order.size());
  for (session::ConnEvent *e : order) out.push_back(std::move(*e));
  return out;
}

}  // namespace

void group_event_by_stream(StreamGroups &table, session::ConnEvent &event) {
  const StreamKeyView key = event.key_view();
  uint32_t group;
  // Events queued under one route share their key, so a run mostly costs a
  // pointer comparison.
  if (!table.events_.empty() &&
      (table.events_.back()->key == event.key || table.events_.back()->key_view() == key)) {
    // A connection mostly queues one stream: the run needs no lookup.
    group = table.group_of_.back();
  } else {
    auto [it, inserted] = table.index_.try_emplace(key, table.group_count_);
    if (inserted) ++table.group_count_;
    group = it->second;
  }
  table.events_.push_back(&event);
  table.group_of_.push_back(group);
}

std::vector<session::ConnEvent *> StreamGroups::turn_order(uint64_t start) const {
  std::vector<session::ConnEvent *> out;
  if (group_count_ == 0) return out;
  const size_t f = group_count_;

  // The events laid out group after group, each group in its own order.
  std::vector<size_t> begin(f + 1, 0);
  for (uint32_t g : group_of_) ++begin[g + 1];
  for (size_t g = 0; g < f; ++g) begin[g + 1] += begin[g];
  std::vector<size_t> fill(begin.begin(), begin.end() - 1);
  std::vector<session::ConnEvent *> grouped(events_.size());
  for (size_t i = 0; i < events_.size(); ++i) grouped[fill[group_of_[i]]++] = events_[i];

  // A group that runs out leaves the rotation, so a turn costs only the
  // groups still in it.
  out.reserve(events_.size());
  const size_t s = static_cast<size_t>(start % f);
  std::vector<size_t> active(f);
  for (size_t i = 0; i < f; ++i) active[i] = (s + i) % f;
  for (size_t turn = 0; !active.empty(); ++turn) {
    size_t kept = 0;
    for (size_t g : active) {
      out.push_back(grouped[begin[g] + turn]);
      if (begin[g] + turn + 1 < begin[g + 1]) active[kept++] = g;
    }
    active.resize(kept);
  }
  KAVREL_CHECK(out.size() == events_.size());
  return out;
}

EventList interleave_events(std::vector<EventList> &&batches, uint64_t start) {
  StreamGroups table;
  size_t total = 0;
  for (const EventList &batch : batches) total += batch.size();
  table.reserve(total);
  for (EventList &batch : batches) {
    for (session::ConnEvent &event : batch) group_event_by_stream(table, event);
  }
  EventList out = move_in_order(table.turn_order(start));
  batches.clear();
  return out;
}

namespace {

// build_relay_list on the events of each queue in place; the caller empties
// the queues afterwards.
EventList relay_list_of(std::span<const std::span<session::ConnEvent>> queues, uint64_t &rotation,
                        OrphanQueue &orphans) {
  // The queues serve as the batches in place: the order is worked out on
  // pointers, so nothing needs to be moved out before the relay list.
  size_t batches = 0;
  size_t total = 0;
  for (std::span<session::ConnEvent> queue : queues) {
    if (queue.empty()) continue;
    ++batches;
    total += queue.size();
  }
  uint64_t start = 0;
  if (batches > 0) {
    start = rotation % batches;
    ++rotation;
  }
  StreamGroups first;
  first.reserve(total);
  for (std::span<session::ConnEvent> queue : queues) {
    for (session::ConnEvent &event : queue) group_event_by_stream(first, event);
  }

  EventList out;
  if (orphans.empty()) {
    // Regrouping the first list and interleaving it from 0 would give it
    // back unchanged, so that work is skipped.
    out = move_in_order(first.turn_order(start));
  } else {
    std::deque<session::ConnEvent> orphaned = orphans.take_all();
    StreamGroups combined;
    combined.reserve(orphaned.size() + total);
    for (session::ConnEvent &event : orphaned) group_event_by_stream(combined, event);
    for (session::ConnEvent *event : first.turn_order(start)) {
      group_event_by_stream(combined, *event);
    }
    out = move_in_order(combined.turn_order(0));
  }
  return out;
}

}  // namespace

EventList build_relay_list(std::span<session::EventQueue *const> queues, uint64_t &rotation,
                           OrphanQueue &orphans) {
  std::vector<std::span<session::ConnEvent>> events;
  events.reserve(queues.size());
  for (session::EventQueue *queue : queues) events.push_back(queue->for_moving());
  EventList out = relay_list_of(events, rotation, orphans);
  for (session::EventQueue *queue : queues) queue->clear();
  return out;
}

EventList build_relay_list(std::span<EventList *const> queues, uint64_t &rotation,
                           OrphanQueue &orphans) {
  std::vector<std::span<session::ConnEvent>> events;
  events.reserve(queues.size());
  for (EventList *queue : queues) events.push_back(*queue);
  EventList out = relay_list_of(events, rotation, orphans);
  for (EventList *queue : queues) queue->clear();
  return out;
}

}  // namespace kavrel::server
