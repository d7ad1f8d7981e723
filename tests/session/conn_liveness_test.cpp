// Conn liveness on the manual clock: when PingRequests go out (never while
// the peer's own bytes are recent), when a silent, stalled or unanswering
// peer is dropped, when one that answers or keeps traffic flowing stays, and
// the setup timeout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"
#include "support/session_harness.h"

namespace kavrel::session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::Amf;
using test::ChunkParser;
using test::ParsedMessage;
using test::SessionHarness;

// A connection on a socket whose peer end the test reads as a client would.
struct Live {
  Live() : h(nullptr, 7, true) {}

  // The PingRequest values among what reached the peer since last asked.
  std::vector<uint32_t> pings() {
    EXPECT_TRUE(parser.feed(h.drain_peer())) << parser.error();
    std::vector<uint32_t> values;
    for (const ParsedMessage &m : parser.take_messages()) {
      if (m.type_id == 4 && m.payload.size() == 6 && m.payload[1] == 6) {
        values.push_back((uint32_t{m.payload[2]} << 24) | (uint32_t{m.payload[3]} << 16) |
                         (uint32_t{m.payload[4]} << 8) | m.payload[5]);
      }
    }
    return values;
  }
  // The service pass's last step for this connection.
  Result pass() {
    Result rc = h.conn->keepalive();
    if (rc == Result::Ok) {
      EXPECT_EQ(h.conn->flush(), Result::Ok);
    }
    return rc;
  }
  void answer(uint32_t value) {
    Bytes body = {0,
                  7,
                  static_cast<uint8_t>(value >> 24),
                  static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value)};
    ASSERT_EQ(h.send(4, 0, 0, body), Result::Ok);
  }

  SessionHarness h;
  ChunkParser parser;
};

TEST(KeepaliveTest, NothingBeforeConnect) {
  Live live;
  for (int i = 0; i < 5; ++i) {
    live.h.clock.advance(30s);
    live.h.conn->stall_since = live.h.clock.now() - 60s;
    EXPECT_EQ(live.pass(), Result::Ok);
  }
  EXPECT_TRUE(live.pings().empty());
  EXPECT_FALSE(live.h.conn->queued_ping);
}

TEST(KeepaliveTest, FirstPingWhenThePeersOwnBytesAreTenSecondsOld) {
  Live live;
  ASSERT_EQ(live.h.connect(), Result::Ok);
  EXPECT_FALSE(live.h.conn->tx_progress_mark);  // the reply is under 4096 bytes
  const TimePoint talked = *live.h.conn->rx_mark;
  EXPECT_EQ(live.pass(), Result::Ok);
  live.h.clock.set(talked + 10s - 1ms);
  EXPECT_EQ(live.pass(), Result::Ok);
  EXPECT_TRUE(live.pings().empty());  // its connect still shows it alive
  EXPECT_FALSE(live.h.conn->queued_ping);
  live.h.clock.set(talked + 10s);
  EXPECT_EQ(live.pass(), Result::Ok);
  EXPECT_EQ(live.pings(), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(live.h.conn->queued_ping);
  EXPECT_EQ(live.h.conn->pings_outstanding.count(1), 1u);
  EXPECT_EQ(live.h.conn->last_ping_sent, live.h.clock.now());
  EXPECT_EQ(live.h.conn->next_ping_value, 2u);
}

TEST(KeepaliveTest, ASilentPeerIsDroppedTenSecondsAfterItsUnansweredPing) {
  Live live;
  ASSERT_EQ(live.h.connect(), Result::Ok);
  live.h.clock.advance(10s);
  ASSERT_EQ(live.pass(), Result::Ok);
  ASSERT_EQ(live.pings(), (std::vector<uint32_t>{1}));
  for (int s = 1; s < 10; ++s) {
    SCOPED_TRACE(s);
    live.h.clock.advance(1s);
    EXPECT_EQ(live.pass(), Result::Ok);
  }
  // Quiet, it is pinged again five seconds after the first.
  EXPECT_EQ(live.pings(), (std::vector<uint32_t>{2}));
  live.h.clock.advance(999ms);
  EXPECT_EQ(live.pass(), Result::Ok);
  live.h.clock.advance(1ms);
  EXPECT_EQ(live.h.conn->keepalive(), Result::Protocol);
  EXPECT_EQ(live.h.conn->pings_outstanding.count(1), 0u);  // the stale one is dropped
}

// Its answers are its own bytes, so each ping follows ten seconds after the
// last answer.
TEST(KeepaliveTest, APeerThatAnswersIsPingedTenSecondsAfterEachAnswerAndStays) {
  Live live;
  ASSERT_EQ(live.h.connect(), Result::Ok);
  std::vector<uint32_t> sent;
  for (int s = 0; s <= 120; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(live.pass(), Result::Ok);
    for (uint32_t v : live.pings()) {
      sent.push_back(v);
      live.answer(v);
    }
    EXPECT_TRUE(live.h.conn->pings_outstanding.empty());
    live.h.clock.advance(1s);
  }
  ASSERT_EQ(sent.size(), 12u);  // at 10, 20, ..., 120 s
  for (uint32_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], i + 1);
}

TEST(KeepaliveTest, APlayerThatKeepsReceivingStaysWithoutAnswering) {
  Live live;
  live.h.playing("x");
  ASSERT_EQ(live.pass(), Result::Ok);
  EXPECT_TRUE(live.pings().empty());  // its play is recent
  for (int s = 0; s < 120; ++s) {
    live.h.clock.advance(1s);
    // At least 4096 bytes leave every second.
    ASSERT_EQ(live.h.conn->tx.append(Bytes(4096, 0)), Result::Ok);
    ASSERT_EQ(live.h.conn->flush(), Result::Ok);
    live.h.drain_peer();
    ASSERT_EQ(live.h.conn->keepalive(), Result::Ok) << s;
  }
  // One ping, sent once its play was ten seconds old, is outstanding from
  // then on, so no other follows.
  EXPECT_EQ(live.h.conn->pings_outstanding.size(), 1u);
  EXPECT_EQ(live.h.conn->next_ping_value, 2u);
}

// A publisher that closes with a ping unread gets its connection reset by
// its own kernel, which throws away the end of its stream: while its media
// arrives it is not pinged at all.
TEST(KeepaliveTest, APublisherThatKeepsSendingIsNotPingedUntilItFallsSilent) {
  Live live;
  live.h.publishing("x");
  // Quiet after its publish: pinged, and it never answers.
  live.h.clock.advance(10s);
  ASSERT_EQ(live.pass(), Result::Ok);
  ASSERT_EQ(live.pings(), (std::vector<uint32_t>{1}));
  // A minute of media, a message every second, nothing read.
  for (uint32_t s = 1; s <= 60; ++s) {
    SCOPED_TRACE(s);
    live.h.clock.advance(1s);
    ASSERT_EQ(live.h.send(8, 1, s * 1000, test::hex("AF 01 21 10 04 60")), Result::Ok);
    ASSERT_EQ(live.pass(), Result::Ok);
  }
  EXPECT_TRUE(live.pings().empty());
  // The unanswered ping is forgotten, not held against it.
  EXPECT_TRUE(live.h.conn->pings_outstanding.empty());
  EXPECT_EQ(live.h.conn->next_ping_value, 2u);

  // Silent from now on: pinged once its last media is ten seconds old, again
  // five seconds later, and dropped ten seconds after the first.
  const TimePoint last = live.h.clock.now();
  std::vector<std::pair<int64_t, uint32_t>> pinged;
  Result rc = Result::Ok;
  int64_t s = 0;
  while (rc == Result::Ok && s < 60) {
    live.h.clock.set(last + std::chrono::seconds(++s));
    rc = live.pass();
    for (uint32_t v : live.pings()) pinged.emplace_back(s, v);
  }
  EXPECT_EQ(rc, Result::Protocol);
  EXPECT_EQ(s, 20);
  EXPECT_EQ(pinged, (std::vector<std::pair<int64_t, uint32_t>>{{10, 2}, {15, 3}}));
}

TEST(KeepaliveTest, SendStallOfTenSeconds) {
  Live live;
  ASSERT_EQ(live.h.connect(), Result::Ok);
  live.h.conn->stall_since = live.h.clock.now();
  live.h.clock.advance(9999ms);
  EXPECT_EQ(live.h.conn->keepalive(), Result::Ok);
  live.h.clock.advance(1ms);
  EXPECT_EQ(live.h.conn->keepalive(), Result::Protocol);
}

// A player that stops reading is dropped once its send buffer has not
// drained for ten seconds, whether it falls silent or keeps talking.
TEST(KeepaliveTest, APlayerThatStopsReadingIsDroppedAfterATenSecondStall) {
  const Bytes set_buffer_length = test::hex("0003 00000001 00000BB8");
  for (bool talks : {false, true}) {
    SCOPED_TRACE(talks ? "keeps talking" : "silent");
    Live live;
    live.h.playing("x");
    // More than the socket takes; the peer reads nothing of it.
    ASSERT_EQ(live.h.conn->tx.append(Bytes(8 << 20, 0)), Result::Ok);
    ASSERT_EQ(live.h.conn->flush(), Result::Ok);
    ASSERT_TRUE(live.h.conn->stall_since);
    const TimePoint stalled = *live.h.conn->stall_since;
    for (int s = 1; s <= 10; ++s) {
      SCOPED_TRACE(s);
      live.h.clock.set(stalled + std::chrono::seconds(s));
      if (talks) {
        ASSERT_EQ(live.h.send(4, 0, 0, set_buffer_length), Result::Ok);
      }
      EXPECT_EQ(live.pass(), s < 10 ? Result::Ok : Result::Protocol);
    }
  }
}

TEST(KeepaliveTest, APingStuckInTheSendBufferWithoutTraffic) {
  SessionHarness h;  // no socket: nothing ever leaves
  ASSERT_EQ(h.connect(), Result::Ok);
  h.clock.advance(10s);  // its connect no longer shows it alive
  ASSERT_EQ(h.conn->keepalive(), Result::Ok);
  ASSERT_TRUE(h.conn->queued_ping);
  h.clock.advance(10s);
  EXPECT_EQ(h.conn->keepalive(), Result::Protocol);
  // With traffic it is waited for.
  h.conn->rx_mark = h.clock.now();
  h.conn->tx_progress_mark = h.clock.now();
  EXPECT_EQ(h.conn->keepalive(), Result::Ok);
}

TEST(KeepaliveTest, MoreThanThreeOutstandingWithoutTraffic) {
  for (size_t outstanding : {3u, 4u}) {
    SCOPED_TRACE(outstanding);
    SessionHarness h;
    ASSERT_EQ(h.connect(), Result::Ok);
    h.replies();
    h.clock.advance(30s);
    for (uint32_t v = 1; v <= outstanding; ++v) {
      h.conn->pings_outstanding[v] = h.clock.now() - 6s;
    }
    h.conn->last_ping_sent = h.clock.now() - 6s;
    EXPECT_EQ(h.conn->keepalive(), outstanding == 3 ? Result::Ok : Result::Protocol);
  }
}

TEST(KeepaliveTest, PingValuesWrapAndARefusedPingQueuesNothing) {
  SessionHarness h;
  ASSERT_EQ(h.connect(), Result::Ok);
  h.replies();
  h.clock.advance(10s);
  h.conn->next_ping_value = 0xFFFFFFFFu;
  ASSERT_EQ(h.conn->keepalive(), Result::Ok);
  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, test::hex("0006 FFFFFFFF"));
  EXPECT_EQ(h.conn->next_ping_value, 0u);

  h.conn->queued_ping.reset();
  h.conn->tx = test::near_full_buffer(5);
  EXPECT_EQ(h.conn->keepalive(), Result::Invalid);
  EXPECT_FALSE(h.conn->queued_ping);
}

TEST(KeepaliveTest, DropStalePings) {
  ManualClock clock;
  TimePoint now = clock.now() + 100s;
  std::unordered_map<uint32_t, TimePoint> pings = {
      {1, now - 10s}, {2, now - 9999ms}, {3, now - 11s}, {4, now + 1s}};
  Conn::drop_stale_pings(pings, now);
  EXPECT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings.count(2), 1u);
  EXPECT_EQ(pings.count(4), 1u);
}

TEST(SetupTimeoutTest, Table) {
  enum class Shape { NoStream, Created, Playing, PausedPlayer, Publishing };
  struct Row {
    const char *name;
    Shape shape;
    uint64_t bytes_sent;
    uint64_t media;  // media_bytes above media_bytes_at_publish
    Duration elapsed;
    bool timed_out;
  };
  const Row rows[] = {
      {"no stream, 9.999 s", Shape::NoStream, 0, 0, 9999ms, false},
      {"no stream, 10 s", Shape::NoStream, 0, 0, 10s, true},
      {"stream created, never used", Shape::Created, 0, 0, 10s, true},
      {"stream created, 9 s", Shape::Created, 0, 0, 9s, false},
      {"player sent nothing yet", Shape::Playing, 0, 0, 10s, true},
      {"player that has had bytes", Shape::Playing, 1, 0, 60s, false},
      {"paused player", Shape::PausedPlayer, 1, 0, 10s, true},
      {"publisher without media, 1.999 s", Shape::Publishing, 0, 0, 1999ms, false},
      {"publisher without media, 2 s", Shape::Publishing, 0, 0, 2s, true},
      {"publisher with media", Shape::Publishing, 0, 1, 60s, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    if (row.shape != Shape::NoStream) h.set_up_stream();
    if (row.shape == Shape::Playing || row.shape == Shape::PausedPlayer) {
      ASSERT_EQ(h.command("play", 0, Amf().str("x"), 1), Result::Ok);
    }
    if (row.shape == Shape::PausedPlayer) {
      h.conn->bytes_sent = row.bytes_sent;
      ASSERT_EQ(h.command("pause", 0, Amf().boolean(true), 1), Result::Ok);
    }
    if (row.shape == Shape::Publishing) {
      ASSERT_EQ(h.command("publish", 0, Amf().str("x"), 1), Result::Ok);
    }
    TimePoint start = h.conn->activity_mark;
    h.conn->bytes_sent = row.bytes_sent;
    h.conn->media_bytes = h.conn->media_bytes_at_publish + row.media;
    h.clock.set(start + row.elapsed);
    EXPECT_EQ(h.conn->setup_timed_out(), row.timed_out);
  }
}

}  // namespace
}  // namespace kavrel::session
