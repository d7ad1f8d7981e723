// The relay over loopback: one publisher to plain players (direct gathered
// writes) and an RTMPS player (through its send buffer) at chunk sizes 128
// and 4096, every player's raw bytes read back by the independent chunk
// parser and compared with what the publisher sent; which messages each
// kind of player is sent; and a player whose socket fails mid-relay.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"
#include "support/log_capture.h"

namespace kavrel::server {
namespace {

using namespace test::relay_names;

// A payload of exactly n bytes that starts like a frame of its kind, with
// bytes that differ from message to message.
Bytes filler(Bytes head, size_t n, uint8_t seed) {
  head.reserve(n);
  for (size_t i = head.size(); i < n; ++i) head.push_back(static_cast<uint8_t>(seed + i * 7));
  return head;
}

// A stream as an encoder sends it, then a run of frames whose timestamps
// cross 0xFFFFFF (the extended-timestamp form), with sizes around both
// chunk sizes, ModEx-wrapped and multitrack frames among them.
std::vector<Frame> live_stream() {
  std::vector<Frame> out = {
      {kData, 0, test::metadata(60)},
      {kVideo, 0, test::avc_sequence_header(30)},
      {kAudio, 0, test::aac_sequence_header(4)},
      {kVideo, 0xFFFF00, filler(test::hex("17 01 000000"), 20000, 1)},
  };
  uint32_t ts = 0xFFFF00;
  const size_t sizes[] = {5, 127, 128, 129, 300, 4095, 4096, 4097, 9000};
  for (uint8_t i = 0; i < 60; ++i) {
    ts += i % 3 == 0 ? 0 : 23;
    if (i == 20) ts = 0xFFFFFF;  // exactly the marker value
    const size_t size = sizes[i % 9];
    switch (i % 5) {
      case 0:
        out.push_back({kAudio, ts, filler(test::hex("AF 01"), size, i)});
        break;
      case 1:
        out.push_back({kVideo, ts, filler(test::hex("27 01 000000"), size + 5, i)});
        break;
      case 2:
        out.push_back({kVideo, ts, test::with_modex(filler(test::hex("27 01 000000"), size, i))});
        break;
      case 3:
        out.push_back({kVideo, ts, test::multitrack_video_keyframe(1), true});
        break;
      default:
        out.push_back({kAudio, ts, test::with_modex(filler(test::hex("AF 01"), size + 2, i))});
        break;
    }
  }
  out.push_back({kData, ts, test::metadata(200, 'y')});
  out.push_back({kAudio, ts + 5, test::multitrack_audio_start({1, 2}), true});
  return out;
}

class FanOut : public ::testing::TestWithParam<int32_t> {};

TEST_P(FanOut, EveryPlayerGetsExactlyThePublishedMessagesInOrder) {
  const int32_t chunk_size = GetParam();
  RelayHarness h(chunk_size);
  std::vector<std::unique_ptr<RtmpPeer>> players;
  for (int i = 0; i < 8; ++i) players.push_back(h.player("cam"));
  players.push_back(h.player("cam", {}, true));
  ASSERT_TRUE(h.conn(8).transport.is_tls());
  auto publisher = h.publisher("cam");

  const std::vector<Frame> stream = live_stream();
  test::publish(*publisher, stream);
  std::vector<RtmpPeer *> all;
  for (auto &p : players) all.push_back(p.get());
  ASSERT_TRUE(test::read_media(all, stream.size()));

  // What the publisher's bytes carry, read by the same independent parser.
  const std::vector<Media> published = test::media_in(publisher->sent_bytes(), 1);
  ASSERT_EQ(published.size(), stream.size());
  for (size_t i = 0; i < stream.size(); ++i) {
    EXPECT_EQ(published[i], stream[i].media()) << i;
  }
  for (size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE("player " + std::to_string(i));
    test::ChunkParser parser;
    ASSERT_TRUE(parser.feed(players[i]->received_bytes())) << parser.error();
    EXPECT_EQ(parser.chunk_size(), static_cast<uint32_t>(chunk_size));
    EXPECT_EQ(test::media_in(players[i]->received_bytes(), 1), published);
  }
  EXPECT_EQ(h.conn(9).events.size(), 0u);
  EXPECT_EQ(h.server->conns().size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, FanOut, ::testing::Values(128, 4096));

TEST(RelayTest, EachKindOfPlayerIsSentItsMessages) {
  RelayHarness h;
  struct Row {
    const char *name;
    PeerOptions options;
    bool audio;
    bool video;
    bool multitrack;
  };
  const Row rows[] = {
      {"no Enhanced RTMP", {}, true, true, true},
      {"capsEx with the multitrack bit", {.caps = test::caps_ex(0x02)}, true, true, true},
      {"capsEx without the multitrack bit", {.caps = test::caps_ex(0x04)}, true, true, false},
      {"receiveVideo false", {.receive_video = false}, true, false, true},
      {"receiveAudio false", {.receive_audio = false}, false, true, true},
  };
  std::vector<std::unique_ptr<RtmpPeer>> players;
  for (const Row &row : rows) players.push_back(h.player("cam", row.options));
  auto publisher = h.publisher("cam");
  const std::vector<Frame> stream = live_stream();
  test::publish(*publisher, stream);
  // A last message that every kind takes: anything sent to a player that
  // should not have been shows up ahead of it in the comparison.
  const Bytes last = test::metadata(30, 'z');
  ASSERT_EQ(publisher->send_media(kData, 0x1000100, last), Result::Ok);

  for (size_t i = 0; i < players.size(); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.name);
    std::vector<Media> expected = test::media_for(stream, row.audio, row.video, row.multitrack);
    expected.push_back({18, 0x1000100, last});
    ASSERT_TRUE(test::read_media({players[i].get()}, expected.size()));
    EXPECT_EQ(test::media_in(players[i]->received_bytes(), 1), expected);
  }
}

TEST(RelayTest, APlayerWhoseSocketFailsIsClosedAndTheOthersGoOn) {
  test::LogCapture logs;
  RelayHarness h;
  auto failing = h.player("cam");
  auto other = h.player("cam");
  auto publisher = h.publisher("cam");
  const Bytes frame = test::avc_keyframe(500);
  ASSERT_EQ(publisher->send_media(kVideo, 10, frame), Result::Ok);
  ASSERT_TRUE(test::read_media({failing.get(), other.get()}, 1));

  // The server's own end of the failing player stops taking writes.
  ASSERT_EQ(::shutdown(h.conn(0).fd, SHUT_WR), 0);
  const std::string peer = h.conn(0).peer;
  ASSERT_EQ(publisher->send_media(kVideo, 50, frame), Result::Ok);
  ASSERT_TRUE(test::read_media({other.get()}, 2));
  for (int i = 0; i < 100 && h.server->conns().size() == 3; ++i) h.poll();
  ASSERT_EQ(h.server->conns().size(), 2u);
  EXPECT_EQ(logs.matching("RTMP conn 1 [" + peer +
                          "]: closed in state Playing after 0 ms: "
                          "relay send failed (peer gone)")
                .size(),
            1u);
  EXPECT_EQ(test::media_in(other->received_bytes(), 1),
            (std::vector<Media>{{9, 10, frame}, {9, 50, frame}}));
}

}  // namespace
}  // namespace kavrel::server
