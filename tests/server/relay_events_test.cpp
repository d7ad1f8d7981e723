// Server::relay_events and Server::collect_stream_releases on connections
// admitted over Unix socketpairs, the relay list handed in directly: when an
// event may update the stream cache, the shared encodings at two chunk sizes,
// a gathered write of more slices than one system call takes, a player with
// unsent bytes, the failure of an event that cannot be encoded, what a
// collection of released routes reports and forgets, and a stop and a
// publish of the same name between two collections.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/server.h"
#include "support/chunk_parser.h"
#include "support/log_capture.h"
#include "support/stream_slot.h"

namespace kavrel::server {
namespace {

using session::Conn;
using session::ConnEvent;
using test::Bytes;
using test::event;

constexpr uint32_t kAudio = media::kKindAudio;
constexpr uint32_t kVideo = media::kKindVideo;

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config = {};
    config.max_conns_per_ip = 64;
    ASSERT_EQ(Server::create(config, clock_, server_), Result::Ok);
  }

  // A connection whose other end the test holds.
  Conn &add() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_->admit_connection(transport::Transport::create_plain(sv[0]),
                              "192.0.2.1:" + std::to_string(peers_.size() + 1));
    peers_.emplace_back(sv[1]);
    Conn &c = *server_->conns().back();
    c.app = "live";
    c.state = session::ConnState::StreamCreated;
    return c;
  }

  Conn &player(const std::string &stream, uint32_t chunk_size = 128) {
    Conn &c = add();
    c.slot = test::playing_slot(stream);
    c.stream_active = true;
    c.state = session::ConnState::Playing;
    c.chunk_size = chunk_size;
    return c;
  }

  void relay(std::vector<ConnEvent> list, const ReleaseSet &releases = {}) {
    uint64_t deliveries = 0;
    server_->relay_events(std::move(list), releases, removal_, deliveries);
  }

  // Everything the n-th connection's peer end can read now.
  Bytes drain(size_t n) {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      const ssize_t got = ::recv(peers_.at(n).get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) return out;
      out.insert(out.end(), buf, buf + got);
    }
  }

  const InitCacheEntry *cached(const std::string &stream) const {
    return server_->init_cache().find({"live", stream});
  }

  ManualClock clock_;
  std::unique_ptr<Server> server_;
  std::vector<transport::UniqueFd> peers_;
  std::vector<size_t> removal_;
};

TEST_F(Relay, AnEventUpdatesTheCacheUnlessItsRouteWasReleasedOrItsPublisherIsGone) {
  Conn &a = add();
  Conn &b = add();
  a.released_routes.push_back({"live", "ringed"});
  ReleaseSet releases;
  releases.insert({"live", "released"}, a.id);
  releases.insert({"live", "other"}, b.id);
  const Bytes header = test::avc_sequence_header();
  struct Row {
    const char *stream;
    int64_t publisher;
    bool cached;
  };
  const Row rows[] = {
      {"plain", a.id, true},   {"released", a.id, false},
      {"other", a.id, true},  // released by another publisher
      {"ringed", a.id, false}, {"orphan", 99, false},
  };
  std::vector<ConnEvent> list;
  for (const Row &row : rows) list.push_back(event(row.publisher, row.stream, kVideo, header));
  relay(std::move(list), releases);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.stream);
    EXPECT_EQ(cached(row.stream) != nullptr, row.cached);
  }
  EXPECT_TRUE(removal_.empty());
}

// A publisher that stops and publishes the same name again between two
// collections, as when both come in one read: its events queued after the
// new publish update the cache, those queued before the stop do not, and
// the stream is not left released.
TEST_F(Relay, EventsQueuedAfterARepublishUpdateTheCacheThoseBeforeTheStopDoNot) {
  Conn &a = add();
  session::StreamSlot slot;
  slot.name = "cam";
  slot.stream_id = 1;
  slot.publishing = true;
  a.slot = slot;
  a.stream_active = true;
  ASSERT_EQ(a.claim_route("cam"), Conn::RouteClaim::Claimed);
  auto queue = [&a](uint32_t kind, const Bytes &body) {
    ASSERT_EQ(a.queue_event(kind, 0, body, body), Result::Ok);
  };
  // One service pass: the collection, then the relay of what was queued.
  auto pass = [&] {
    const ReleaseSet releases = server_->collect_stream_releases();
    std::vector<ConnEvent> list = a.events.take();
    relay(std::move(list), releases);
  };
  const Bytes new_header = test::avc_sequence_header(26, 2);
  const Bytes new_keyframe = test::avc_keyframe(120);
  queue(kVideo, test::avc_sequence_header(20, 1));
  queue(kAudio, test::aac_sequence_header());
  queue(kVideo, test::avc_keyframe(100));
  pass();
  ASSERT_NE(cached("cam"), nullptr);

  queue(media::kKindData, test::metadata());
  a.stop_publishing();  // closeStream
  a.slot->publishing = false;
  ASSERT_EQ(a.claim_route("cam"), Conn::RouteClaim::Claimed);  // publish
  a.slot->publishing = true;
  queue(kVideo, new_header);
  queue(kVideo, new_keyframe);
  pass();
  pass();
  const InitCacheEntry *e = cached("cam");
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->video_header.has_value());
  EXPECT_TRUE(*e->video_header == new_header);
  ASSERT_TRUE(e->keyframe.has_value());
  EXPECT_TRUE(*e->keyframe == new_keyframe);
  // The old audio header went with the release; the metadata queued before
  // the stop was never cached.
  EXPECT_FALSE(e->audio_header.has_value());
  EXPECT_FALSE(e->metadata.has_value());
  EXPECT_TRUE(a.released_routes.empty());

  // A stop alone releases the stream; what was queued before it stays out.
  queue(media::kKindData, test::metadata());
  a.stop_publishing();
  a.slot->publishing = false;
  pass();
  EXPECT_EQ(cached("cam"), nullptr);
  EXPECT_EQ(a.released_routes, (std::deque<StreamKey>{{"live", "cam"}}));
}

TEST_F(Relay, PlayersOfTwoChunkSizesGetTheirOwnChunks) {
  const Conn &publisher = add();
  const uint32_t sizes[] = {128, 4096, 128, 200};
  for (uint32_t size : sizes) player("cam", size);
  // Past 0xFFFFFF too, so continuation chunks carry extended timestamps.
  std::vector<ConnEvent> list;
  std::vector<std::pair<uint32_t, Bytes>> sent;
  for (uint32_t i = 0; i < 6; ++i) {
    Bytes frame = test::avc_keyframe(1000 + 3000 * i);
    const uint32_t ts = 0xFFFFF0 + 8 * i;
    sent.emplace_back(ts, frame);
    list.push_back(event(publisher.id, "cam", kVideo, std::move(frame), ts));
  }
  relay(std::move(list));
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE("chunk size " + std::to_string(sizes[n]));
    test::ChunkParser parser(sizes[n]);
    ASSERT_TRUE(parser.feed(drain(n + 1))) << parser.error();
    ASSERT_EQ(parser.messages().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(parser.messages()[i].timestamp, sent[i].first);
      EXPECT_EQ(parser.messages()[i].payload, sent[i].second);
    }
    EXPECT_TRUE(parser.at_message_boundary());
  }
}

TEST_F(Relay, OneGatheredWriteCarriesMoreMessagesThanOneSystemCallTakes) {
  const Conn &publisher = add();
  Conn &p = player("cam");
  std::vector<ConnEvent> list;
  for (uint32_t i = 0; i < 300; ++i) {
    list.push_back(event(publisher.id, "cam", kAudio, test::aac_frame(), i));
  }
  relay(std::move(list));
  EXPECT_TRUE(p.tx.drained());
  EXPECT_EQ(p.relay_backlog, 0u);
  test::ChunkParser parser;
  ASSERT_TRUE(parser.feed(drain(1))) << parser.error();
  ASSERT_EQ(parser.messages().size(), 300u);
  for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(parser.messages()[i].timestamp, i);
}

// Bytes still in a player's send buffer go out first: the relay appends
// behind them instead of writing to the socket past them.
TEST_F(Relay, APlayerWithUnsentBytesTakesItsSendBuffer) {
  const Conn &publisher = add();
  Conn &p = player("cam");
  const Bytes queued = test::aac_sequence_header();
  ASSERT_EQ(p.send_media(kAudio, 1, queued), Result::Ok);
  const Bytes frame = test::aac_frame();
  std::vector<ConnEvent> list;
  list.push_back(event(publisher.id, "cam", kAudio, frame, 2));
  relay(std::move(list));
  EXPECT_TRUE(drain(1).empty());
  ASSERT_EQ(p.flush(), Result::Ok);
  test::ChunkParser parser;
  ASSERT_TRUE(parser.feed(drain(1))) << parser.error();
  ASSERT_EQ(parser.messages().size(), 2u);
  EXPECT_EQ(parser.messages()[0].payload, queued);
  EXPECT_EQ(parser.messages()[1].payload, frame);
  EXPECT_EQ(parser.messages()[1].timestamp, 2u);
}

TEST_F(Relay, AnEventThatCannotBeEncodedClosesItsPlayers) {
  test::LogCapture logs;
  const Conn &publisher = add();
  Conn &p = player("cam");
  Conn &q = player("cam");
  std::vector<ConnEvent> list;
  list.push_back(event(publisher.id, "cam", 7, test::aac_frame()));
  list.push_back(event(publisher.id, "cam", kAudio, test::aac_frame(), 5));
  relay(std::move(list));
  EXPECT_EQ(removal_, (std::vector<size_t>{1, 2}));
  for (const Conn *c : {&p, &q}) {
    EXPECT_TRUE(c->transport.is_gone());
    EXPECT_FALSE(c->stream_active);
    ASSERT_TRUE(c->close_reason.text.has_value());
    EXPECT_EQ(*c->close_reason.text, "relay delivery failed (peer gone)");
    EXPECT_EQ(c->close_reason.level, net::LogLevel::INFO);
  }
  EXPECT_TRUE(drain(1).empty());
}

TEST_F(Relay, CollectingReleasesReportsForgetsAndRemembers) {
  Conn &a = add();
  Conn &b = add();
  const Bytes header = test::avc_sequence_header();
  std::vector<ConnEvent> list;
  list.push_back(event(a.id, "alone", kVideo, header));
  list.push_back(event(a.id, "shared", kVideo, header));
  list.push_back(event(b.id, "shared", kVideo, header));
  relay(std::move(list));
  ASSERT_NE(cached("alone"), nullptr);
  ASSERT_NE(cached("shared"), nullptr);

  a.ended_routes = {{"live", "alone"}, {"live", "shared"}};
  a.released_routes = {{"live", "old"}};
  const ReleaseSet first = server_->collect_stream_releases();
  EXPECT_EQ(first.size(), 3u);
  for (const char *stream : {"alone", "shared", "old"}) {
    EXPECT_TRUE(first.contains({"live", stream}, a.id)) << stream;
    EXPECT_FALSE(first.contains({"live", stream}, b.id)) << stream;
  }
  EXPECT_TRUE(a.ended_routes.empty());
  EXPECT_EQ(a.released_routes,
            (std::deque<StreamKey>{{"live", "alone"}, {"live", "shared"}, {"live", "old"}}));
  // Only what no other publisher cached goes.
  EXPECT_EQ(cached("alone"), nullptr);
  EXPECT_NE(cached("shared"), nullptr);
  EXPECT_EQ(server_->publisher_streams().find(a.id), nullptr);
  ASSERT_NE(server_->publisher_streams().find(b.id), nullptr);

  // The ring's pairs are reported by every collection, in their order.
  const ReleaseSet again = server_->collect_stream_releases();
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(a.released_routes.size(), 3u);
  EXPECT_EQ(a.released_routes.front(), (StreamKey{"live", "alone"}));
  EXPECT_TRUE(server_->collect_stream_releases().contains({"live", "old"}, a.id));
  EXPECT_NE(cached("shared"), nullptr);
  EXPECT_TRUE(b.released_routes.empty());
}

TEST_F(Relay, AFullRingKeepsTheLastSixtyFourPairsHandedToIt) {
  Conn &a = add();
  for (int i = 0; i < 64; ++i) a.released_routes.push_back({"live", fmt::format("r{}", i)});
  for (int i = 0; i < 3; ++i) a.ended_routes.push_back({"live", fmt::format("e{}", i)});
  a.events.push_back(event(a.id, "e1", kAudio, test::aac_frame()));
  a.events.push_back(event(a.id, "x", kAudio, test::aac_frame()));
  a.events.push_back(event(a.id, "r5", kAudio, test::aac_frame()));
  const ReleaseSet set = server_->collect_stream_releases();
  EXPECT_EQ(set.size(), 67u);
  ASSERT_EQ(a.released_routes.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(a.released_routes[static_cast<size_t>(i)].stream, fmt::format("r{}", i));
  }
  // Every pair pushed out on the way, re-entered ones too, took its events.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].stream(), "x");
}

}  // namespace
}  // namespace kavrel::server
