// Stream grouping and the per-turn interleaving of the relay list.
#include "server/interleave.h"

#include <utility>

namespace kavrel::server {

namespace {

size_t count_events(const std::vector<EventList> &lists) {
  size_t total = 0;
  for (const EventList &l : lists) total += l.size();
  return total;
}

// One event of each group per turn, groups visited from start; a group that
// runs out leaves the rotation, so each turn costs only the groups still in it.
EventList take_turns(std::vector<EventList> &&groups, uint64_t start) {
  EventList out;
  if (groups.empty()) return out;
  out.reserve(count_events(groups));
  const size_t f = groups.size();
  const size_t s = static_cast<size_t>(start % f);
  std::vector<size_t> active(f);
  for (size_t i = 0; i < f; ++i) active[i] = (s + i) % f;
  for (size_t turn = 0; !active.empty(); ++turn) {
    size_t kept = 0;
    for (size_t g : active) {
      EventList &group = groups[g];
      out.push_back(std::move(group[turn]));
      if (turn + 1 < group.size()) active[kept++] = g;
    }
    active.resize(kept);
  }
  return out;
}

}  // namespace

std::vector<EventList> StreamGroups::take_groups() {
  index_.clear();
  return std::exchange(groups_, {});
}

void group_event_by_stream(StreamGroups &table, session::ConnEvent &&event) {
  auto it = table.index_.find(StreamKeyView(event.app, event.stream));
  size_t group;
  if (it != table.index_.end()) {
    group = it->second;
  } else {
    group = table.groups_.size();
    table.index_.emplace(StreamKey{event.app, event.stream}, group);
    table.groups_.emplace_back();
  }
  table.groups_[group].push_back(std::move(event));
}

EventList interleave_events(std::vector<EventList> &&batches, uint64_t start) {
  if (batches.empty()) return {};
  StreamGroups table;
  for (EventList &batch : batches) {
    for (session::ConnEvent &event : batch) group_event_by_stream(table, std::move(event));
  }
  batches.clear();
  return take_turns(table.take_groups(), start);
}

std::vector<EventList> take_conn_events(std::span<EventList *const> queues) {
  std::vector<EventList> batches;
  for (EventList *queue : queues) {
    if (queue->empty()) continue;
    batches.push_back(std::move(*queue));
    queue->clear();
  }
  return batches;
}

EventList build_relay_list(std::vector<EventList> &&batches, uint64_t &rotation,
                           OrphanQueue &orphans) {
  uint64_t start = 0;
  if (!batches.empty()) {
    start = rotation % batches.size();
    ++rotation;
  }
  EventList first = interleave_events(std::move(batches), start);
  // Without orphans, regrouping the first list and interleaving it from 0
  // gives the first list back unchanged, so that work is skipped.
  if (orphans.empty()) return first;

  StreamGroups table;
  for (session::ConnEvent &event : orphans.take_all())
    group_event_by_stream(table, std::move(event));
  for (session::ConnEvent &event : first) group_event_by_stream(table, std::move(event));
  // Each group is one stream, so interleaving them as batches from 0 is a
  // plain turn-taking over them.
  return take_turns(table.take_groups(), 0);
}

EventList build_relay_list(std::span<EventList *const> queues, uint64_t &rotation,
                           OrphanQueue &orphans) {
  return build_relay_list(take_conn_events(queues), rotation, orphans);
}

}  // namespace kavrel::server
