// Players that join a running stream over loopback: what each kind of player
// receives first from the stream cache, in which order and with which
// timestamps (each video header followed by its track's colour
// description), the live frames behind it, and init frames at most once per
// second on the manual clock.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using namespace test::relay_names;

// A single-track video stream with per-track audio, already running: its
// first keyframe was replaced by a later one, its metadata by newer.
const std::vector<Frame> kMixedHistory = {
    {kData, 0, test::metadata(40, 'a')},
    {kVideo, 0, test::avc_sequence_header(22)},
    {kAudio, 0, test::multitrack_audio_start({2}), true},
    {kAudio, 0, test::multitrack_audio_start({1}), true},
    {kVideo, 40, test::avc_keyframe(300)},
    {kVideo, 80, test::avc_inter_frame()},
    {kData, 100, test::metadata(50, 'b')},
    {kVideo, 0x01000000, test::avc_keyframe(5000)},
    {kAudio, 0x01000010, test::aac_frame()},
    {kVideo, 0x01000028, test::avc_inter_frame()},
};
// What a player of each kind receives first from it.
const Frame kMeta{kData, 0, test::metadata(50, 'b')};
const Frame kVideoHeader{kVideo, 0, test::avc_sequence_header(22)};
const Frame kTrack1{kAudio, 0, test::multitrack_audio_start({1})};
const Frame kTrack2{kAudio, 0, test::multitrack_audio_start({2})};
const Frame kKeyframe{kVideo, 0x01000000, test::avc_keyframe(5000)};

// Per-track video with a single AAC header.
const std::vector<Frame> kTracksHistory = {
    {kData, 0, test::metadata(30, 'c')},
    {kVideo, 0, test::multitrack_video_start({2}, 7), true},
    {kVideo, 0, test::multitrack_video_start({1}, 8), true},
    {kAudio, 0, test::aac_sequence_header(6)},
    {kVideo, 900, test::multitrack_video_keyframe(1), true},
};

// Frames published after the players joined. The first is decoded from
// frames published after the cached keyframe, which the players were not
// sent: it is held back from them, and so is the single-track video up to
// its next keyframe.
const std::vector<Frame> kLive = {
    {kVideo, 0x01000050, test::avc_inter_frame()},
    {kAudio, 0x01000051, test::aac_frame()},
    {kVideo, 0x01000060, test::multitrack_video_keyframe(2), true},
    {kData, 0x01000061, test::metadata(45, 'd')},
    {kVideo, 0x01000064, test::avc_keyframe(120)},
    {kVideo, 0x01000068, test::avc_inter_frame()},
};
const std::vector<Frame> kLiveSent(kLive.begin() + 1, kLive.end());

class LateJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Players there from the start show when the history has been relayed,
    // and so cached.
    auto witness_mixed = h_.player("mixed");
    auto witness_tracks = h_.player("tracks");
    mixed_ = h_.publisher("mixed");
    tracks_ = h_.publisher("tracks");
    test::publish(*mixed_, kMixedHistory);
    test::publish(*tracks_, kTracksHistory);
    ASSERT_TRUE(test::read_media({witness_mixed.get()}, kMixedHistory.size()));
    ASSERT_TRUE(test::read_media({witness_tracks.get()}, kTracksHistory.size()));
    ASSERT_EQ(h_.server->init_cache().size(), 2u);
  }

  // Reads what has come; the count of media messages among everything read.
  static size_t media_after_reading(RtmpPeer &player) {
    test::PeerMessage m;
    while (player.read_message(m, 0) == Result::Ok) {
    }
    return test::media_count(player);
  }

  RelayHarness h_;
  std::unique_ptr<RtmpPeer> mixed_;
  std::unique_ptr<RtmpPeer> tracks_;
};

TEST_F(LateJoin, EachKindOfPlayerGetsTheCacheFirstThenTheLiveStream) {
  struct Row {
    const char *name;
    const char *stream;
    PeerOptions options;
    std::vector<Frame> first;
    bool audio = true;
    bool video = true;
    bool multitrack = true;
  };
  const Row rows[] = {
      {"no Enhanced RTMP", "mixed", {}, {kMeta, kVideoHeader, kTrack1, kTrack2, kKeyframe}},
      {"capsEx with the multitrack bit",
       "mixed",
       {.caps = test::caps_ex(0x02)},
       {kMeta, kVideoHeader, kTrack1, kTrack2, kKeyframe}},
      {"capsEx without the multitrack bit",
       "mixed",
       {.caps = test::caps_ex(0x04)},
       {kMeta, kVideoHeader, kKeyframe},
       true,
       true,
       false},
      {"receiveVideo false",
       "mixed",
       {.receive_video = false},
       {kMeta, kTrack1, kTrack2},
       true,
       false},
      {"receiveAudio false",
       "mixed",
       {.receive_audio = false},
       {kMeta, kVideoHeader, kKeyframe},
       false,
       true},
      {"per-track video, no Enhanced RTMP",
       "tracks",
       {},
       {kTracksHistory[0],
        {kVideo, 0, kTracksHistory[2].payload},
        {kVideo, 0, kTracksHistory[1].payload},
        kTracksHistory[3],
        kTracksHistory[4]}},
      {"per-track video, capsEx without the multitrack bit",
       "tracks",
       {.caps = test::caps_ex(0)},
       {kTracksHistory[0], kTracksHistory[3]},
       true,
       true,
       false},
  };
  std::vector<std::unique_ptr<RtmpPeer>> players;
  for (const Row &row : rows) players.push_back(h_.player(row.stream, row.options));
  test::publish(*mixed_, kLive);
  test::publish(*tracks_, kLive);
  for (size_t i = 0; i < players.size(); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.name);
    std::vector<Media> expected = test::media_of(row.first);
    const std::vector<Media> live =
        test::media_for(kLiveSent, row.audio, row.video, row.multitrack);
    expected.insert(expected.end(), live.begin(), live.end());
    ASSERT_TRUE(test::read_media({players[i].get()}, expected.size()));
    EXPECT_EQ(test::media_in(players[i]->received_bytes(), 1), expected);
  }
}

TEST_F(LateJoin, InitFramesGoOutAtMostOncePerSecond) {
  auto player = h_.player("mixed");
  const std::vector<Media> mixed_first =
      test::media_of({kMeta, kVideoHeader, kTrack1, kTrack2, kKeyframe});
  ASSERT_TRUE(test::read_media({player.get()}, mixed_first.size()));

  // Straight to another stream: its init frames wait for the second to end.
  ASSERT_EQ(player->play("tracks"), Result::Ok);
  for (int i = 0; i < 20; ++i) h_.poll();
  h_.clock.advance(999ms);
  for (int i = 0; i < 20; ++i) h_.poll();
  EXPECT_EQ(media_after_reading(*player), mixed_first.size());

  h_.clock.advance(1ms);
  std::vector<Media> expected = mixed_first;
  for (const Media &first : test::media_of({kTracksHistory[0],
                                            {kVideo, 0, kTracksHistory[2].payload},
                                            {kVideo, 0, kTracksHistory[1].payload},
                                            kTracksHistory[3],
                                            kTracksHistory[4]})) {
    expected.push_back(first);
  }
  ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);

  // Playing the same name again schedules nothing.
  h_.clock.advance(5s);
  ASSERT_EQ(player->play("tracks"), Result::Ok);
  for (int i = 0; i < 20; ++i) h_.poll();
  EXPECT_EQ(media_after_reading(*player), expected.size());
}

// A player that switches streams within the second gets none of the new
// stream's frames before its init frames: before, the frames published
// while its init frames were paced to the next second reached it first.
TEST_F(LateJoin, APlayerThatSwitchesStreamsGetsTheHeadersBeforeAnyFrame) {
  auto witness = h_.player("tracks");
  auto player = h_.player("mixed");
  const std::vector<Media> mixed_first =
      test::media_of({kMeta, kVideoHeader, kTrack1, kTrack2, kKeyframe});
  const std::vector<Media> tracks_first = test::media_of({kTracksHistory[0],
                                                          {kVideo, 0, kTracksHistory[2].payload},
                                                          {kVideo, 0, kTracksHistory[1].payload},
                                                          kTracksHistory[3],
                                                          kTracksHistory[4]});
  ASSERT_TRUE(test::read_media({witness.get()}, tracks_first.size()));
  ASSERT_TRUE(test::read_media({player.get()}, mixed_first.size()));

  ASSERT_EQ(player->play("tracks"), Result::Ok);
  // Frames while its init frames wait for the second to end: the witness
  // shows they were relayed. (It is sent them from a keyframe on.)
  const std::vector<Frame> meanwhile = {{kVideo, 1000, test::avc_keyframe(60)},
                                        {kAudio, 1001, test::aac_frame()},
                                        {kVideo, 1040, test::avc_inter_frame()}};
  test::publish(*tracks_, meanwhile);
  ASSERT_TRUE(test::read_media({witness.get()}, tracks_first.size() + meanwhile.size()));
  for (int i = 0; i < 20; ++i) h_.poll();
  EXPECT_EQ(media_after_reading(*player), mixed_first.size());

  h_.clock.advance(1s);
  // It starts from the keyframe cached meanwhile, the live video from the
  // next keyframe.
  const std::vector<Frame> after = {{kVideo, 1060, test::avc_inter_frame()},
                                    {kAudio, 1061, test::aac_frame()},
                                    {kVideo, 1080, test::avc_keyframe(70)}};
  test::publish(*tracks_, after);
  std::vector<Media> expected = mixed_first;
  expected.insert(expected.end(), tracks_first.begin(), tracks_first.end() - 1);
  expected.push_back(meanwhile[0].media());
  expected.push_back(after[1].media());
  expected.push_back(after[2].media());
  ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
  for (int i = 0; i < 20; ++i) h_.poll();
  media_after_reading(*player);
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);
}

// The colour description of each video track (Enhanced RTMP video metadata
// packets) reaches a late joiner right after the track's header, the latest
// one of each track: before, the cache had no place for it.
TEST(LateJoinColourTest, EachVideoHeaderIsFollowedByItsTracksColour) {
  RelayHarness h;
  struct Row {
    const char *stream;
    std::vector<Frame> history;
    std::vector<Frame> first;
  };
  const Frame single_header{kVideo, 0, test::av1_sequence_start()};
  const Frame old_colour{kVideo, 0, test::video_metadata_packet(1)};
  const Frame colour{kVideo, 0, test::video_metadata_packet(9)};
  const Frame audio_header{kAudio, 0, test::aac_sequence_header()};
  const Frame single_key{kVideo, 40, test::av1_keyframe()};
  const Frame track1{kVideo, 0, test::multitrack_video_start({1}, 1), true};
  const Frame track2{kVideo, 0, test::multitrack_video_start({2}, 2), true};
  const Frame colour1{kVideo, 0, test::video_metadata_packet(9, {1}), true};
  const Frame colour2{kVideo, 0, test::video_metadata_packet(12, {2}), true};
  const Frame tracks_key{kVideo, 80, test::multitrack_video_keyframe(2), true};
  const Row rows[] = {
      {"single",
       {old_colour, single_header, colour, audio_header, single_key},
       {single_header, colour, audio_header, single_key}},
      {"tracks",
       {track2, colour2, track1, colour1, tracks_key},
       {track1, colour1, track2, colour2, tracks_key}},
  };
  std::vector<std::unique_ptr<RtmpPeer>> publishers;
  for (const Row &row : rows) {
    auto witness = h.player(row.stream);
    publishers.push_back(h.publisher(row.stream));
    test::publish(*publishers.back(), row.history);
    ASSERT_TRUE(test::read_media({witness.get()}, row.history.size()));
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(row.stream);
    auto player = h.player(row.stream);
    const std::vector<Media> expected = test::media_of(row.first);
    ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
    for (int i = 0; i < 20; ++i) h.poll();
    test::PeerMessage m;
    while (player->read_message(m, 0) == Result::Ok) {
    }
    EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);
  }
}

// Two publishers fill the 64 MiB cache with 64 KiB per-track sequence
// headers, 256 video and 256 audio tracks each, and no keyframe. Before, a
// new ordinary stream found no room for any part, and its late joiners got
// only inter frames, never decodable; now the hoarding streams give way.
TEST(HoardedCacheTest, ANewStreamsLateJoinerGetsItsInitFramesFirst) {
  RelayHarness h;
  std::vector<std::unique_ptr<RtmpPeer>> publishers;
  // Until the server has read and relayed (so cached) all that was sent.
  auto settle = [&] {
    for (int k = 0; k < 5000; ++k) {
      h.poll();
      bool idle = true;
      for (const auto &conn : h.server->conns()) {
        int waiting = 0;
        (void)::ioctl(conn->fd, FIONREAD, &waiting);
        idle = idle && waiting == 0 && conn->rx.drained() && conn->events.empty();
      }
      if (idle) return;
    }
    ADD_FAILURE() << "the server did not take all of it";
  };
  constexpr size_t kHeader = 65536;
  for (const char *name : {"hoard1", "hoard2"}) {
    publishers.push_back(h.publisher(name));
    RtmpPeer &p = *publishers.back();
    ASSERT_EQ(p.set_chunk_size(65536), Result::Ok);
    for (int t = 0; t < 256; ++t) {
      const auto id = static_cast<uint8_t>(t);
      ASSERT_EQ(p.send_media(kVideo, 0, test::multitrack_video_start({id}, 0, kHeader - 19)),
                Result::Ok);
      ASSERT_EQ(p.send_media(kAudio, 0, test::multitrack_audio_start({id}, kHeader - 7)),
                Result::Ok);
    }
    settle();
  }
  const InitCache &cache = h.server->init_cache();
  auto tracks = [&](const char *name) {
    const InitCacheEntry *e = cache.find(StreamKeyView("live", name));
    return e == nullptr ? 0 : e->video_tracks.size() + e->audio_tracks.size();
  };
  // Full: not one more header fits, nor the new stream's keyframe.
  ASSERT_GT(cache.total_bytes() + kHeader, cache.budget());
  ASSERT_GT(cache.total_bytes() + 100000, cache.budget());
  const size_t hoarded = tracks("hoard1") + tracks("hoard2");

  const std::vector<Frame> first = {{kData, 0, test::metadata(60)},
                                    {kVideo, 0, test::avc_sequence_header(40)},
                                    {kAudio, 0, test::aac_sequence_header(4)},
                                    {kVideo, 0, test::avc_keyframe(100000)}};
  const std::vector<Frame> frames = {{kVideo, 40, test::avc_inter_frame()},
                                     {kAudio, 46, test::aac_frame()}};
  publishers.push_back(h.publisher("cam"));
  test::publish(*publishers.back(), first);
  test::publish(*publishers.back(), frames);
  settle();

  auto player = h.player("cam");
  // Audio: a live inter frame would wait for the next keyframe.
  const Frame live{kAudio, 80, test::aac_frame()};
  test::publish(*publishers.back(), {live});
  std::vector<Media> expected = test::media_of(first);
  expected.push_back(live.media());
  ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);

  // The hoarding streams lost parts; the new one lost nothing.
  EXPECT_LT(tracks("hoard1") + tracks("hoard2"), hoarded);
  const InitCacheEntry *cam = cache.find(StreamKeyView("live", "cam"));
  ASSERT_NE(cam, nullptr);
  EXPECT_TRUE(cam->metadata && cam->video_header && cam->audio_header && cam->keyframe);
  EXPECT_LE(cache.total_bytes(), cache.budget());
}

}  // namespace
}  // namespace kavrel::server
