// OrphanQueue limits (count, byte budget, pushing out only what is needed),
// the list purges, and the release set they and the relay consult.
#include "server/orphan_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/media_events.h"
#include "server/release_set.h"

namespace kavrel::server {
namespace {

// A data event of exactly size bytes (app "live" and stream "s" count 5),
// told apart by its timestamp.
session::ConnEvent sized(uint64_t size, uint32_t id) {
  // The subtraction is unsigned, so size must be at least 5; a smaller value would wrap round and
  // ask for an enormous body.
  return test::event(1, "s", media::kKindData, test::Bytes(size - 5, 0x00), id);
}

std::vector<uint32_t> ids_of(const std::deque<session::ConnEvent> &events) {
  std::vector<uint32_t> ids;
  for (const auto &e : events) ids.push_back(e.timestamp);
  return ids;
}

// The same reading of ids for the list type that the purge functions work on. Comparing ids in
// order checks both which events survived and that they kept their sequence.
std::vector<uint32_t> ids_of(const EventList &events) {
  std::vector<uint32_t> ids;
  for (const auto &e : events) ids.push_back(e.timestamp);
  return ids;
}

// Each row fills a queue, pushes one more event with id 100 and compares the ids left.
TEST(OrphanQueueTest, ByteBudget) {
  constexpr uint64_t kBudget = 8'388'608;
  // The rows spell out sizes against this literal, so a different default budget stops the build
  // here instead of failing rows in puzzling ways.
  static_assert(kDefaultEventBudget == kBudget);
  struct Row {
    const char *name;
    std::vector<uint64_t> queued;  // ids 1, 2, ...
    uint64_t pushed;               // id 100
    std::vector<uint32_t> expected;
  };
  // In the last two rows the queued sizes add up to exactly 8,388,608. Pushing 3,000,000 needs
  // only id 1 gone, since 5,388,608 + 3,000,000 is the budget again. With 3,000,001 that sum is
  // one byte over, so id 2 goes too. The second row shows that an event too big for an empty queue
  // is refused before anything is pushed out for it.
  const std::vector<Row> rows = {
      {"an event of exactly the budget empties the queue", {100, 200}, kBudget, {100}},
      {"one byte more is dropped and the queue stays", {100, 200}, kBudget + 1, {1, 2}},
      {"an event that fits is appended", {1'000'000}, kBudget - 1'000'000, {1, 100}},
      {"the oldest goes, and no more", {3'000'000, 3'000'000, 2'388'608}, 3'000'000, {2, 3, 100}},
      {"one byte more takes the next oldest too",
       {3'000'000, 3'000'000, 2'388'608},
       3'000'001,
       {3, 100}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    OrphanQueue q;
    uint32_t id = 1;
    for (uint64_t size : row.queued) q.push(sized(size, id++));
    // Nothing may be pushed out during the fill, even when it reaches the budget exactly;
    // otherwise the expected ids would mean something else.
    ASSERT_EQ(q.size(), row.queued.size());
    q.push(sized(row.pushed, 100));
    EXPECT_EQ(ids_of(q.events()), row.expected);
    // Summed afresh from the events, so a running total that missed an eviction or a refused push
    // shows up.
    uint64_t bytes = 0;
    for (const auto &e : q.events()) bytes += e.size();
    EXPECT_EQ(q.bytes(), bytes);
    EXPECT_LE(q.bytes(), kBudget);
  }
}

TEST(OrphanQueueTest, The1025thEventPushesOutTheOldest) {
  OrphanQueue q;
  // 1024 events of 10 bytes come to 10,240, far below the byte budget, so only the count limit can
  // act here.
  for (uint32_t i = 1; i <= 1024; ++i) q.push(sized(10, i));
  ASSERT_EQ(q.size(), kMaxQueuedEvents);
  q.push(sized(10, 1025));
  EXPECT_EQ(q.size(), kMaxQueuedEvents);
  EXPECT_EQ(q.events().front().timestamp, 2u);
  EXPECT_EQ(q.events().back().timestamp, 1025u);
  EXPECT_EQ(q.bytes(), 1024u * 10u);
}

// An event holds its body as received and not the stripped one, so a ModEx
// prefix adds nothing beyond its own bytes.
TEST(OrphanQueueTest, SizeCountsTheBodyAndTheKeyTexts) {
  // The keyframe has 14 bytes and the ModEx form 17; with "live" and "abc" the event counts 24. A
  // budget of 24 takes it and one of 23 refuses it.
  const test::Bytes body = test::with_modex(test::ext_avc_keyframe());
  session::ConnEvent e = test::event(1, "abc", media::kKindVideo, body, 7);
  ASSERT_EQ(e.size(), body.size() + 4u + 3u);
  OrphanQueue fits(body.size() + 7);
  // Pushes a copy, because the same event is needed again for the smaller queue.
  fits.push(session::ConnEvent(e));
  EXPECT_EQ(fits.size(), 1u);
  OrphanQueue too_small(body.size() + 6);
  too_small.push(std::move(e));
  EXPECT_TRUE(too_small.empty());
}

TEST(OrphanQueueTest, TakeAllEmptiesTheQueueOldestFirst) {
  OrphanQueue q;
  for (uint32_t i = 1; i <= 3; ++i) q.push(sized(50, i));
  const auto taken = q.take_all();
  EXPECT_EQ(ids_of(taken), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  // The budget counts from zero again.
  q.push(sized(kDefaultEventBudget, 9));
  EXPECT_EQ(q.size(), 1u);
}

// Ids 1 and 4 are live/a; the others are near misses that a loose comparison would catch: another
// app (3), a longer name with the same start (5) and another letter case (6).
EventList sample_events() {
  EventList events;
  events.push_back(test::event(1, "a", media::kKindData, {}, 1));
  events.push_back(test::event(1, "b", media::kKindData, {}, 2));
  events.push_back(test::event(1, "a", media::kKindData, {}, 3, "other"));
  events.push_back(test::event(1, "a", media::kKindData, {}, 4));
  events.push_back(test::event(1, "ab", media::kKindData, {}, 5));
  events.push_back(test::event(1, "A", media::kKindData, {}, 6));
  return events;
}

TEST(EventPurgeTest, DropEventsOfStreamAndRoute) {
  struct Row {
    const char *name;
    std::string app, first, second;
    bool route;
    std::vector<uint32_t> expected;
  };
  // A route covers two names within one app, so "a" and "b" take ids 1, 2 and 4 but leave 3, which
  // is in "other". An empty second name must match nothing extra.
  const std::vector<Row> rows = {
      {"stream", "live", "a", "", false, {2, 3, 5, 6}},
      {"stream of another app", "other", "a", "", false, {1, 2, 4, 5, 6}},
      {"stream that is not there", "live", "x", "", false, {1, 2, 3, 4, 5, 6}},
      {"route with two names", "live", "a", "b", true, {3, 5, 6}},
      {"route with two equal names", "live", "a", "a", true, {2, 3, 5, 6}},
      {"route with an empty second name", "live", "ab", "", true, {1, 2, 3, 4, 6}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EventList events = sample_events();
    if (row.route) {
      drop_events_of_route(events, row.app, row.first, row.second);
    } else {
      drop_events_of_stream(events, row.app, row.first);
    }
    EXPECT_EQ(ids_of(events), row.expected);
  }
  // Both purges must also accept an empty list.
  EventList none;
  drop_events_of_stream(none, "live", "a");
  drop_events_of_route(none, "live", "a", "b");
  EXPECT_TRUE(none.empty());
}

TEST(EventPurgeTest, RemoveStreamKeyKeepsTheOrderOfTheRest) {
  // live/a appears twice, apart from each other, so removing only the first match would fail.
  const std::vector<StreamKey> start = {
      {"live", "a"}, {"live", "b"}, {"other", "a"}, {"live", "a"}, {"live", "c"}};
  const std::vector<StreamKey> expected = {{"live", "b"}, {"other", "a"}, {"live", "c"}};

  std::vector<StreamKey> keys = start;
  const StreamKey key{"live", "a"};
  remove_stream_key(keys, key);
  EXPECT_EQ(keys, expected);
  // The caller's key must still be intact after the removal.
  EXPECT_EQ(key.stream, "a");

  keys = start;
  remove_stream_key_owned(keys, StreamKey{"live", "a"});
  EXPECT_EQ(keys, expected);

  keys = start;
  remove_stream_key(keys, StreamKeyView("live", "x"));
  EXPECT_EQ(keys, start);

  std::vector<StreamKey> none;
  remove_stream_key(none, key);
  EXPECT_TRUE(none.empty());
}

// A pair is a stream key together with a publisher's connection id, so the same stream under ids 1
// and 2 makes two entries, and insert returns false only for a repeat of both.
TEST(ReleaseSetTest, PairsMatchOnAppNameAndPublisher) {
  ReleaseSet set;
  EXPECT_TRUE(set.insert(StreamKeyView("live", "a"), 1));
  EXPECT_FALSE(set.insert(StreamKeyView("live", "a"), 1));
  EXPECT_TRUE(set.insert(StreamKeyView("live", "a"), 2));
  EXPECT_TRUE(set.contains(StreamKeyView("live", "a"), 1));
  EXPECT_FALSE(set.contains(StreamKeyView("live", "a"), 3));
  EXPECT_FALSE(set.contains(StreamKeyView("live", "b"), 1));
  EXPECT_FALSE(set.contains(StreamKeyView("other", "a"), 1));

  ReleaseSet more;
  more.insert(StreamKeyView("live", "b"), 1);
  more.insert(StreamKeyView("live", "a"), 1);
  // live/a with id 1 is in both sets and counts once: two entries plus one new one give three.
  set.merge(more);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(StreamKeyView("live", "b"), 1));

  // Every sample event comes from connection 1, so live/a takes ids 1 and 4 and live/b takes 2,
  // while the entry for publisher 2 matches none.
  EventList events = sample_events();
  retain_events_not_in_set(events, set);
  EXPECT_EQ(ids_of(events), (std::vector<uint32_t>{3, 5, 6}));
}

}  // namespace
}  // namespace kavrel::server
