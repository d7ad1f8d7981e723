// The relay list of a pass: grouping by stream, one event per stream per
// turn from the rotating start, orphans in front, and events moved, never
// copied.
#include "server/interleave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/media_events.h"

namespace kavrel::server {
namespace {

// Event "A2": stream A, second event of its stream; the payload is the label,
// so that moved-from or copied events would show.
session::ConnEvent ev(int64_t conn, const std::string &label, const std::string &app = "live") {
  // The first character alone names the stream, so "A2" and "Ao" both belong to A. The rest of the
  // label only tells events of one stream apart.
  const std::string stream = label.substr(0, 1);
  return test::event(conn, stream, media::kKindData, test::bytes_of(label), 0, app);
}

EventList list_of(int64_t conn, const std::vector<std::string> &labels) {
  EventList out;
  for (const std::string &l : labels) out.push_back(ev(conn, l));
  return out;
}

std::vector<std::string> labels(const EventList &events) {
  std::vector<std::string> out;
  // Reads the label back from the payload, so an event whose payload had been moved away would
  // show up as an empty label.
  for (const auto &e : events) out.emplace_back(e.payload.begin(), e.payload.end());
  return out;
}

using Labels = std::vector<std::string>;

// Streams form groups in the order they are first met. Each turn takes one event from every group
// that still has one, beginning at the start modulo the number of groups.
TEST(InterleaveTest, OneEventPerStreamPerTurnFromTheStart) {
  struct Row {
    const char *name;
    std::vector<Labels> batches;
    uint64_t start;
    Labels expected;
  };
  // Groups of uneven length: A has three events, B one, C two. From start 1 the turns are B1 C1
  // A1, then C2 A2 with B used up, then A3.
  const Labels abc = {"A1", "B1", "C1", "A2", "C2", "A3"};
  // UINT64_MAX is divisible by 3, so the largest start has to give the same list as start 0. An
  // index added to the start before reducing it would wrap around.
  const std::vector<Row> rows = {
      {"one batch, start 1", {abc}, 1, {"B1", "C1", "A1", "C2", "A2", "A3"}},
      {"three batches, start 1",
       {{"A1", "B1"}, {"C1", "A2"}, {"C2", "A3"}},
       1,
       {"B1", "C1", "A1", "C2", "A2", "A3"}},
      {"start 4 is start 1", {abc}, 4, {"B1", "C1", "A1", "C2", "A2", "A3"}},
      {"runs of one stream", {{"A1", "B1", "B2"}, {"B3", "A2"}}, 0, {"A1", "B1", "A2", "B2", "B3"}},
      {"start 0", {abc}, 0, {"A1", "B1", "C1", "A2", "C2", "A3"}},
      {"start 2", {abc}, 2, {"C1", "A1", "B1", "C2", "A2", "A3"}},
      {"largest start", {abc}, UINT64_MAX, {"A1", "B1", "C1", "A2", "C2", "A3"}},
      {"one stream, start 0", {{"A1", "A2"}, {"A3"}}, 0, {"A1", "A2", "A3"}},
      {"one stream, start 1", {{"A1", "A2"}, {"A3"}}, 1, {"A1", "A2", "A3"}},
      {"one stream, start 7", {{"A1", "A2"}, {"A3"}}, 7, {"A1", "A2", "A3"}},
      {"no batches", {}, 3, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<EventList> batches;
    int64_t conn = 1;
    // Each batch gets its own connection id. A stream spread over several batches must still end
    // up in one group, whichever connection its events came from.
    for (const Labels &b : row.batches) batches.push_back(list_of(conn++, b));
    EXPECT_EQ(labels(interleave_events(std::move(batches), row.start)), row.expected);
  }
}

TEST(InterleaveTest, GroupsByAppAndStreamInFirstMetOrder) {
  EventList events;
  events.push_back(ev(1, "B1"));
  events.push_back(ev(1, "A1"));
  events.push_back(ev(2, "B2", "other"));
  events.push_back(ev(2, "B3"));
  events.push_back(ev(2, "A2"));
  StreamGroups table;
  // The table keeps pointers into events, so the list has to be complete before this loop. A later
  // push_back could reallocate and leave them dangling.
  for (session::ConnEvent &e : events) group_event_by_stream(table, e);
  EXPECT_EQ(table.group_count(), 3u);
  EXPECT_EQ(table.event_count(), 5u);
  // Each call walks the same filled table again, so asking for one order must not use up the
  // events for the next.
  auto order = [&](uint64_t start) {
    Labels out;
    for (const session::ConnEvent *e : table.turn_order(start)) {
      out.emplace_back(e->payload.begin(), e->payload.end());
    }
    return out;
  };
  // Groups: live/B, live/A, other/B.
  EXPECT_EQ(order(0), (Labels{"B1", "A1", "B2", "B3", "A2"}));
  // Start 2 opens with other/B, which has one event: B2 B1 A1, then B3 A2. Were the app not part
  // of the key, B2 would sit in the same group as B1 and B3.
  EXPECT_EQ(order(2), (Labels{"B2", "B1", "A1", "B3", "A2"}));
  // The table only refers to the events.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].payload.size(), 2u);
  // With no groups there is nothing to take the start modulo, so the empty table needs its own way
  // out before any division.
  EXPECT_TRUE(StreamGroups().turn_order(4).empty());
}

TEST(RelayListTest, OpeningStreamRotatesAcrossPasses) {
  OrphanQueue orphans;
  // Owned by the caller and passed by reference; it carries the turn from one pass to the next.
  uint64_t rotation = 0;
  EventList x, y;
  EventList *queues[] = {&x, &y};
  // Two queues hold events, so the passes start at 0, 1 and 2 mod 2 = 0: X opens, then Y, then X
  // again.
  const std::vector<Labels> expected = {{"X1", "Y1", "X2"}, {"Y1", "X1", "X2"}, {"X1", "Y1", "X2"}};
  for (size_t pass = 0; pass < expected.size(); ++pass) {
    SCOPED_TRACE(pass);
    x = list_of(1, {"X1", "X2"});
    y = list_of(2, {"Y1"});
    EXPECT_EQ(labels(build_relay_list(queues, rotation, orphans)), expected[pass]);
    EXPECT_EQ(rotation, pass + 1);
    EXPECT_TRUE(x.empty());
    EXPECT_TRUE(y.empty());
  }
  // The queues keep their storage for the next pass's events.
  EXPECT_GE(x.capacity(), 2u);
}

// The caller reduces the rotation modulo the non-empty queues, the
// interleaving the start modulo the streams.
TEST(RelayListTest, StartFromTheRotation) {
  struct Row {
    const char *name;
    std::vector<Labels> queues;
    uint64_t rotation;
    Labels expected;
    uint64_t rotation_after;
  };
  // In the second row two queues hold events, so 1 mod 2 = 1 starts at C. In the third, 2 mod 2 =
  // 0 starts at A; taken modulo its three streams, 2 would have started at C.
  const std::vector<Row> rows = {
      {"nothing queued leaves the rotation alone", {{}, {}}, 5, {}, 5},
      {"an empty queue yields no batch", {{"A1"}, {}, {"C1"}}, 1, {"C1", "A1"}, 2},
      {"two batches of three streams, rotation 2 starts at stream 0",
       {{"A1", "B1"}, {"C1"}},
       2,
       {"A1", "B1", "C1"},
       3},
      {"two batches of one stream are one group", {{"A1", "A2"}, {"A3"}}, 1, {"A1", "A2", "A3"}, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<EventList> queues;
    for (size_t i = 0; i < row.queues.size(); ++i) {
      queues.push_back(list_of(static_cast<int64_t>(i + 1), row.queues[i]));
    }
    std::vector<EventList *> pointers;
    // Pointers are taken only once queues has its final size, since growing the vector could move
    // the lists.
    for (EventList &q : queues) pointers.push_back(&q);
    OrphanQueue orphans;
    uint64_t rotation = row.rotation;
    EXPECT_EQ(labels(build_relay_list(pointers, rotation, orphans)), row.expected);
    EXPECT_EQ(rotation, row.rotation_after);
    for (const EventList &q : queues) EXPECT_TRUE(q.empty());
  }
}

TEST(RelayListTest, OrphanStreamsComeFirstWithTheirOrphansAhead) {
  struct Row {
    const char *name;
    Labels orphans;
    Labels expected;
  };
  // New events: connection 1 queues Y1 Y2, connection 2 X1 X2; rotation 0.
  const std::vector<Row> rows = {
      {"no orphans", {}, {"Y1", "X1", "Y2", "X2"}},
      {"an orphan of X", {"Xo"}, {"Xo", "Y1", "X1", "Y2", "X2"}},
      {"orphans of Z and X", {"Zo", "Xo", "Zp"}, {"Zo", "Xo", "Y1", "Zp", "X1", "Y2", "X2"}},
  };
  // For the orphans Zo Xo Zp the groups are Z, X, Y, and X holds Xo X1 X2. The turns are Zo Xo Y1,
  // then Zp X1 Y2, then X2.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    OrphanQueue orphans;
    // Orphans come from connection 9, which queues nothing new; they join the new events of their
    // stream all the same.
    for (const std::string &l : row.orphans) orphans.push(ev(9, l));
    EventList c1 = list_of(1, {"Y1", "Y2"});
    EventList c2 = list_of(2, {"X1", "X2"});
    EventList *queues[] = {&c1, &c2};
    uint64_t rotation = 0;
    EXPECT_EQ(labels(build_relay_list(queues, rotation, orphans)), row.expected);
    EXPECT_TRUE(orphans.empty());
    // The orphans add nothing to the rotation: one pass with new events moves it on by one.
    EXPECT_EQ(rotation, 1u);
  }
}

TEST(RelayListTest, OrphansAloneAreRelayed) {
  OrphanQueue orphans;
  orphans.push(ev(9, "A1"));
  orphans.push(ev(9, "B1"));
  orphans.push(ev(9, "A2"));
  uint64_t rotation = 3;
  EventList none;
  EventList *queues[] = {&none};
  // Two streams and rotation 3 would give 3 mod 2 = 1 and open with B1. The list opens with A1, so
  // without new events the rotation is not applied, and it is not advanced either.
  EXPECT_EQ(labels(build_relay_list(queues, rotation, orphans)), (Labels{"A1", "B1", "A2"}));
  EXPECT_EQ(rotation, 3u);
}

// Every event comes out once, with the very payload storage it went in with.
TEST(RelayListTest, EventsAreMovedNotCopied) {
  EventList a = list_of(1, {"A1", "B1", "A2"});
  EventList b = list_of(2, {"C1", "B2"});
  OrphanQueue orphans;
  orphans.push(ev(9, "C0"));
  std::vector<const uint8_t *> storage;
  for (const EventList *q : {&a, &b}) {
    // Moving a vector hands over its heap buffer, so the address stays the same, while a copy
    // would have to allocate another. The addresses must be noted before the lists are drained.
    for (const auto &e : *q) storage.push_back(e.payload.data());
  }
  storage.push_back(orphans.events().front().payload.data());

  EventList *queues[] = {&a, &b};
  uint64_t rotation = 0;
  const EventList relay = build_relay_list(queues, rotation, orphans);
  ASSERT_EQ(relay.size(), storage.size());
  std::vector<const uint8_t *> out;
  for (const auto &e : relay) out.push_back(e.payload.data());
  // Interleaving changes the order, so both lists are sorted before the comparison. An event lost
  // or relayed twice would still make them differ.
  std::sort(storage.begin(), storage.end());
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, storage);
}

}  // namespace
}  // namespace kavrel::server
