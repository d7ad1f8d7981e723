// The relay's limits: the congestion rules at their boundaries, which frames
// end a player's congestion, a player that stops reading (dropped on the
// manual clock's timeout, or at 32 MiB) while the others lose nothing, and
// the per-call delivery budget, lowered, keeping the order of held-back
// events, also once their publisher has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/relay.h"
#include "server/relay_fixture.h"
#include "support/conn_harness.h"
#include "support/log_capture.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using media::DropClass;
using namespace test::relay_names;

constexpr uint64_t kMiB = 1024 * 1024;

// Reads every good player until it has every frame sent so far.
void catch_up(const std::vector<RtmpPeer *> &good, size_t frames) {
  ASSERT_TRUE(test::read_media(good, frames));
}

TEST(CongestionVerdictTest, Boundaries) {
  using V = CongestionVerdict;
  struct Row {
    const char *name;
    // Congested since now - age with that recorded backlog, or not at all.
    std::optional<Duration> congested_for;
    uint64_t recorded;
    DropClass cls;
    uint64_t backlog;
    V verdict;
    // Afterwards.
    bool congested;
    uint64_t recorded_after;
    bool restarted;  // congested_since is now
  };
  const Row rows[] = {
      {"at the threshold", {}, 0, DropClass::Droppable, 4 * kMiB, V::Deliver, false, 0, false},
      {"one past the threshold",
       {},
       0,
       DropClass::Droppable,
       4 * kMiB + 1,
       V::Skip,
       true,
       4 * kMiB + 1,
       true},
      {"a keyframe past the threshold",
       {},
       0,
       DropClass::Keyframe,
       4 * kMiB + 1,
       V::Skip,
       true,
       4 * kMiB + 1,
       true},
      {"never-class past the threshold",
       {},
       0,
       DropClass::Never,
       20 * kMiB,
       V::Deliver,
       false,
       0,
       false},
      {"never-class just under the limit",
       {},
       0,
       DropClass::Never,
       32 * kMiB - 1,
       V::Deliver,
       false,
       0,
       false},
      {"never-class at the limit", {}, 0, DropClass::Never, 32 * kMiB, V::Drop, false, 0, false},
      {"congested at the limit", 1s, 40 * kMiB, DropClass::Droppable, 32 * kMiB, V::Drop, true,
       40 * kMiB, false},
      {"keyframe at the recovery level", 1s, 5 * kMiB, DropClass::Keyframe, 2 * kMiB, V::Deliver,
       false, 5 * kMiB, false},
      {"keyframe just above it: falling, restart", 1s, 5 * kMiB, DropClass::Keyframe, 2 * kMiB + 1,
       V::Skip, true, 2 * kMiB + 1, true},
      {"droppable at the recovery level: falling, restart", 1s, 5 * kMiB, DropClass::Droppable,
       2 * kMiB, V::Skip, true, 2 * kMiB, true},
      {"droppable at 0: restart", 1s, 5 * kMiB, DropClass::Droppable, 0, V::Skip, true, 0, true},
      {"keyframe at 0 ends it", 1s, 5 * kMiB, DropClass::Keyframe, 0, V::Deliver, false, 5 * kMiB,
       false},
      {"never-class while congested", 20s, 5 * kMiB, DropClass::Never, 6 * kMiB, V::Deliver, true,
       5 * kMiB, false},
      {"not falling, just short of the timeout", 15s - 1ms, 5 * kMiB, DropClass::Droppable,
       5 * kMiB, V::Skip, true, 5 * kMiB, false},
      {"not falling at the timeout", 15s, 5 * kMiB, DropClass::Droppable, 5 * kMiB, V::Drop, true,
       5 * kMiB, false},
      {"growing past the timeout", 16s, 5 * kMiB, DropClass::Keyframe, 7 * kMiB, V::Drop, true,
       5 * kMiB, false},
      {"falling after the timeout: restart", 16s, 5 * kMiB, DropClass::Droppable, 5 * kMiB - 1,
       V::Skip, true, 5 * kMiB - 1, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::ConnHarness h(false);
    h.clock.advance(100s);
    const TimePoint now = h.clock.now();
    session::Conn &c = *h.conn;
    if (row.congested_for) {
      c.congested_since = now - *row.congested_for;
      c.congestion_backlog = row.recorded;
    }
    EXPECT_EQ(congestion_verdict(c, row.cls, row.backlog, now), row.verdict);
    EXPECT_EQ(c.congested_since.has_value(), row.congested);
    if (c.congested_since) {
      EXPECT_EQ(c.congestion_backlog, row.recorded_after);
      EXPECT_EQ(*c.congested_since == now, row.restarted);
    }
  }
}

// Players made congested by hand (their send buffers are empty): which of
// them the next frame releases, by its class and theirs.
TEST(RelayTest, WhichFramesEndAPlayersCongestion) {
  RelayHarness h;
  struct Kind {
    const char *name;
    const char *stream;
    PeerOptions options;
  };
  const Kind kinds[] = {
      {"single-track stream", "single", {}},
      {"single-track stream, receiveVideo false", "single", {.receive_video = false}},
      {"multitrack stream", "multi", {}},
      {"multitrack stream, capsEx without multitrack", "multi", {.caps = test::caps_ex(0x04)}},
      {"stream without video yet", "audio", {}},
  };
  std::vector<std::unique_ptr<RtmpPeer>> players;
  for (const Kind &k : kinds) players.push_back(h.player(k.stream, k.options));
  auto single = h.publisher("single");
  auto multi = h.publisher("multi");
  auto audio_only = h.publisher("audio");
  // The video track mode of the first two streams becomes known (the
  // multitrack header reaches only the player that may have it).
  ASSERT_EQ(single->send_media(kVideo, 0, test::avc_sequence_header()), Result::Ok);
  ASSERT_EQ(multi->send_media(kVideo, 0, test::multitrack_video_start({1, 2})), Result::Ok);
  ASSERT_TRUE(test::read_media({players[0].get(), players[2].get()}, 1));

  struct Frame {
    const char *name;
    uint32_t kind;
    Bytes payload;
    bool never;  // delivered to every player, congested or not
    // Per player kind above: its congestion ended (and it was sent the
    // frame); otherwise the frame was skipped, unless it is not a player of
    // the frame at all.
    std::vector<bool> released;
  };
  const Frame frames[] = {
      {"ordinary audio", kAudio, test::aac_frame(), false, {false, true, false, true, true}},
      {"ordinary video",
       kVideo,
       test::avc_inter_frame(),
       false,
       {false, false, false, false, false}},
      {"audio sequence header",
       kAudio,
       test::aac_sequence_header(),
       true,
       {false, false, false, false, false}},
      {"video keyframe", kVideo, test::avc_keyframe(), false, {true, false, true, true, true}},
  };
  for (const Frame &f : frames) {
    SCOPED_TRACE(f.name);
    for (size_t i = 0; i < players.size(); ++i) {
      session::Conn &c = h.conn(i);
      c.congested_since = h.clock.now();
      c.congestion_backlog = 5 * kMiB;
      c.dropped_frames = 0;
    }
    std::vector<size_t> before;
    for (auto &p : players) before.push_back(test::media_count(*p));
    size_t conn = 5;
    for (RtmpPeer *publisher : {single.get(), multi.get(), audio_only.get()}) {
      const size_t sent = publisher->sent_bytes().size();
      ASSERT_EQ(publisher->send_media(f.kind, 100, f.payload), Result::Ok);
      ASSERT_TRUE(test::bytes_waiting(h.conn(conn++).fd, publisher->sent_bytes().size() - sent));
    }
    for (int i = 0; i < 5; ++i) h.poll();
    for (size_t i = 0; i < players.size(); ++i) {
      SCOPED_TRACE(kinds[i].name);
      const session::Conn &c = h.conn(i);
      const bool wants = f.kind == kVideo ? kinds[i].options.receive_video : true;
      const bool sent = wants && (f.never || f.released[i]);
      EXPECT_EQ(!c.congested_since.has_value(), f.released[i]);
      EXPECT_EQ(c.dropped_frames, wants && !sent ? 1u : 0u);
      if (sent) {
        ASSERT_TRUE(test::read_media({players[i].get()}, before[i] + 1));
        EXPECT_EQ(players[i]->received().back().payload, f.payload);
      }
    }
  }
}

class StalledPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      good_owned_.push_back(h_.player("cam"));
      good_.push_back(good_owned_.back().get());
    }
    // It reads nothing after the play start, through a small window.
    stalled_ = h_.player("cam", {.receive_buffer = 4096});
    stalled_id_ = h_.conn(3).id;
    publisher_ = h_.publisher("cam");
    send(kVideo, test::avc_sequence_header());
    send(kVideo, test::avc_keyframe(1000));
  }

  void send(uint32_t kind, const Bytes &payload) {
    ASSERT_EQ(publisher_->send_media(kind, ts_, payload), Result::Ok);
    ts_ += 40;
    ++sent_;
  }

  const session::Conn *stalled_conn() const { return h_.server->find_conn(stalled_id_); }

  // Sends 64 KiB inter frames, the good players keeping up, until the
  // stalled player's backlog has made it congested and frames are skipped.
  void congest() {
    for (int i = 0; i < 400; ++i) {
      send(kVideo, Bytes(64 * 1024, static_cast<uint8_t>(i)));
      catch_up(good_, sent_);
      if (stalled_conn()->dropped_frames > 0) return;
    }
    FAIL() << "never congested";
  }

  void expect_good_players_have_everything() {
    const std::vector<Media> published = test::media_in(publisher_->sent_bytes(), 1);
    ASSERT_EQ(published.size(), sent_);
    for (RtmpPeer *p : good_) EXPECT_EQ(test::media_in(p->received_bytes(), 1), published);
  }

  std::vector<test::LogLine> drop_lines() const {
    return logs_.matching("RTMP conn " + std::to_string(stalled_id_) + " [" + peer_ +
                          "]: closed in state Playing after");
  }

  test::LogCapture logs_;
  RelayHarness h_;
  std::vector<std::unique_ptr<RtmpPeer>> good_owned_;
  std::vector<RtmpPeer *> good_;
  std::unique_ptr<RtmpPeer> stalled_;
  std::unique_ptr<RtmpPeer> publisher_;
  int64_t stalled_id_ = 0;
  std::string peer_;
  uint32_t ts_ = 0;
  size_t sent_ = 0;
};

TEST_F(StalledPlayer, IsDroppedWhenItsBacklogStopsFallingForFifteenSeconds) {
  peer_ = h_.conn(3).peer;
  congest();
  ASSERT_GT(stalled_conn()->queued_bytes(), 4 * kMiB);
  const uint64_t dropped = stalled_conn()->dropped_frames;

  // Some seconds on, short of the send-stall limit too: skipped, still there.
  h_.clock.advance(9s);
  send(kVideo, test::avc_inter_frame());
  catch_up(good_, sent_);
  ASSERT_NE(stalled_conn(), nullptr);
  EXPECT_GT(stalled_conn()->dropped_frames, dropped);

  // Polled only once the next frame is there, so that the relay meets it
  // before the liveness check meets the stalled socket; the good players
  // talk, so their own liveness holds across the jump.
  const TimePoint timeout = *stalled_conn()->congested_since + 15s;
  ASSERT_GT(timeout, h_.clock.now());
  h_.clock.advance(timeout - h_.clock.now());
  for (RtmpPeer *p : good_) p->set_pump(nullptr);
  publisher_->set_pump(nullptr);
  for (RtmpPeer *p : good_) ASSERT_EQ(p->send_set_buffer_length(1, 1000), Result::Ok);
  const size_t before = publisher_->sent_bytes().size();
  send(kVideo, test::avc_inter_frame());
  ASSERT_TRUE(test::bytes_waiting(h_.conn(4).fd, publisher_->sent_bytes().size() - before));
  h_.poll();
  EXPECT_EQ(stalled_conn(), nullptr);
  const auto lines = drop_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, net::LogLevel::WARN);
  EXPECT_NE(lines[0].message.find(": player dropped: send queue congested past the timeout"),
            std::string::npos)
      << lines[0].message;

  for (RtmpPeer *p : good_) p->set_pump([this] { h_.poll(); });
  publisher_->set_pump([this] { h_.poll(); });
  send(kVideo, test::avc_keyframe(2000));
  catch_up(good_, sent_);
  expect_good_players_have_everything();
  EXPECT_EQ(h_.server->conns().size(), 4u);
}

TEST_F(StalledPlayer, IsDroppedAtThirtyTwoMebibytesOfFramesThatMustGo) {
  peer_ = h_.conn(3).peer;
  congest();
  // Metadata is never skipped, so the stalled player's backlog keeps growing.
  const Bytes meta = test::metadata(60000);
  for (int i = 0; i < 1000 && stalled_conn() != nullptr; ++i) {
    send(kData, meta);
    catch_up(good_, sent_);
  }
  ASSERT_EQ(stalled_conn(), nullptr);
  const auto lines = drop_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, net::LogLevel::WARN);
  EXPECT_NE(lines[0].message.find(": player dropped: send queue congested past the timeout"),
            std::string::npos)
      << lines[0].message;
  expect_good_players_have_everything();
}

// Polls once, then reads whatever the players have.
void poll_and_read(RelayHarness &h, const std::vector<RtmpPeer *> &players) {
  h.poll();
  for (RtmpPeer *p : players) {
    test::PeerMessage m;
    while (p->read_message(m, 0) == Result::Ok) {
    }
  }
}

// Players, then a publisher, of "cam" on a server whose delivery budget is
// 2, below the players of one event: each call still relays its first
// event. The test polls the server itself from then on.
struct BudgetSetup {
  explicit BudgetSetup(int n) {
    for (int i = 0; i < n; ++i) {
      owned.push_back(h.player("cam"));
      players.push_back(owned.back().get());
    }
    publisher = h.publisher("cam");
    for (RtmpPeer *p : players) p->set_pump(nullptr);
    publisher->set_pump(nullptr);
  }

  RelayHarness h{4096, {.delivery_budget = 2}};
  std::vector<std::unique_ptr<RtmpPeer>> owned;
  std::vector<RtmpPeer *> players;
  std::unique_ptr<RtmpPeer> publisher;
};

TEST(RelayBudgetTest, ALoweredBudgetHoldsEventsBackInOrder) {
  BudgetSetup setup(3);
  RelayHarness &h = setup.h;
  const std::vector<RtmpPeer *> &players = setup.players;
  RtmpPeer *publisher = setup.publisher.get();
  session::Conn &publisher_conn = h.conn(3);

  std::vector<Media> expected;
  auto send_frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const uint32_t ts = static_cast<uint32_t>(expected.size()) * 10;
      // The players joined before the stream began: a keyframe opens it.
      const Bytes frame = expected.empty() ? test::avc_keyframe() : test::avc_inter_frame();
      ASSERT_EQ(publisher->send_media(kVideo, ts, frame), Result::Ok);
      expected.push_back({9, ts, frame});
    }
  };
  size_t sent = publisher->sent_bytes().size();
  auto arrived = [&] {
    const size_t now_sent = publisher->sent_bytes().size();
    const bool all = test::bytes_waiting(publisher_conn.fd, now_sent - sent);
    sent = now_sent;
    return all;
  };
  // One event per call, each to all three players.
  auto delivered_one_more = [&](size_t delivered) {
    for (RtmpPeer *p : players) EXPECT_EQ(test::media_count(*p), delivered);
  };
  send_frames(30);
  ASSERT_TRUE(arrived());
  poll_and_read(h, players);
  EXPECT_EQ(publisher_conn.events.size(), 29u);
  delivered_one_more(1);
  poll_and_read(h, players);
  EXPECT_EQ(publisher_conn.events.size(), 28u);
  delivered_one_more(2);
  // New events queue up behind the held-back ones.
  send_frames(10);
  ASSERT_TRUE(arrived());
  poll_and_read(h, players);
  EXPECT_EQ(publisher_conn.events.size(), 37u);
  delivered_one_more(3);
  for (size_t k = 4; k <= 40; ++k) {
    poll_and_read(h, players);
    delivered_one_more(k);
  }
  EXPECT_TRUE(publisher_conn.events.empty());
  for (RtmpPeer *p : players) {
    ASSERT_TRUE(test::read_media({p}, expected.size(), 2000));
    EXPECT_EQ(test::media_in(p->received_bytes(), 1), expected);
  }
}

TEST(RelayBudgetTest, HeldBackEventsOfADepartedPublisherStillGoOutInOrder) {
  BudgetSetup setup(2);
  RelayHarness &h = setup.h;
  const std::vector<RtmpPeer *> &players = setup.players;
  RtmpPeer *publisher = setup.publisher.get();

  std::vector<Media> expected;
  const size_t before = publisher->sent_bytes().size();
  for (uint32_t i = 0; i < 12; ++i) {
    const Bytes frame = test::aac_frame();
    ASSERT_EQ(publisher->send_media(kAudio, i, frame), Result::Ok);
    expected.push_back({8, i, frame});
  }
  const int fd = h.conn(2).fd;
  ASSERT_TRUE(test::bytes_waiting(fd, publisher->sent_bytes().size() - before));
  poll_and_read(h, players);
  poll_and_read(h, players);
  ASSERT_EQ(h.conn(2).events.size(), 10u);
  publisher->close();
  // The pass that finds it closed relays one more and orphans the rest.
  ASSERT_TRUE(test::readable(fd));
  poll_and_read(h, players);
  ASSERT_EQ(h.server->conns().size(), 2u);
  EXPECT_EQ(h.server->orphans().size(), 9u);
  for (int i = 0; i < 100 && !h.server->orphans().empty(); ++i) poll_and_read(h, players);
  EXPECT_TRUE(h.server->orphans().empty());
  for (RtmpPeer *p : players) {
    ASSERT_TRUE(test::read_media({p}, expected.size(), 2000));
    EXPECT_EQ(test::media_in(p->received_bytes(), 1), expected);
  }
}

}  // namespace
}  // namespace kavrel::server
