// Init frames for a player's Conn from the stream cache: their order (each
// video header followed by its track's colour description), bytes and
// timestamps, which player kinds get which parts (receive flags, capsEx
// without the multitrack bit, ModEx-wrapped multitrack headers), when
// nothing is due, and a send that fails.
#include "server/init_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/byte_buffer.h"
#include "server/media_events.h"
#include "support/chunk_parser.h"
#include "support/conn_harness.h"
#include "support/stream_slot.h"

namespace kavrel::server {
namespace {

using test::Bytes;
using test::ParsedMessage;

// Builds a cache by hand, points a harness connection at one of its streams, calls the sending
// function directly and decodes what it queued with a separate chunk parser. The expected rows are
// therefore whole messages (type, timestamp, payload) in queue order, so a missing, extra or
// misplaced part fails the same comparison. Most cases share make_cache and Player; the last
// builds its own small cache, because there the exact byte counts decide the outcome. The bool
// that send_init_frames returns is true only in that case, where the player is shut.
constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
constexpr uint8_t kData = 18;

struct Sent {
  uint8_t type;
  uint32_t timestamp;
  Bytes payload;
  // Lets a whole vector of messages be compared in one EXPECT_EQ, which checks order and count as
  // well as content.
  bool operator==(const Sent &) const = default;
};

// Must stay in the namespace of Sent: gtest finds it by argument-dependent lookup, and without it
// a mismatch would print raw object bytes.
std::ostream &operator<<(std::ostream &os, const Sent &s) {
  return os << "{type " << int{s.type} << " ts " << s.timestamp << " " << test::to_hex(s.payload)
            << "}";
}

// Every part of the init frames of the two streams below, by name.
const Bytes kMeta = test::metadata(48);
const Bytes kAvcHeader = test::avc_sequence_header(24);
const Bytes kAacHeader = test::aac_sequence_header(5);
const Bytes kAvcKeyframe = test::avc_keyframe(40);
const Bytes kVideoTrack1 = test::multitrack_video_start({1}, 1);
const Bytes kVideoTrack2 = test::multitrack_video_start({2}, 2);
const Bytes kAudioTrack1 = test::multitrack_audio_start({1});
const Bytes kAudioTrack2 = test::multitrack_audio_start({2});
// The prefix means the packet does not begin like a plain multitrack one, so a filter that looked
// only at the unwrapped form would let it through to a player without the multitrack bit.
const Bytes kMultiVideoHeader = test::with_modex(test::multitrack_video_start({1, 2}));
const Bytes kMultiAudioHeader = test::multitrack_audio_start({1, 2});
const Bytes kMultiKeyframe = test::multitrack_video_keyframe(1);
// Four different bytes, so a swapped byte order shows. It is also above 0xFFFFFF, the most the
// 3-byte timestamp field of an RTMP chunk header holds, so the extended timestamp is exercised
// too.
constexpr uint32_t kKeyframeTs = 0x01020304;
// Colour descriptions: of the single header, of tracks 1, 2 and 3 (which has
// no header of its own), and one naming tracks 1 and 2.
const Bytes kColour = test::video_metadata_packet(9);
const Bytes kColour1 = test::video_metadata_packet(1, {1});
const Bytes kColour2 = test::video_metadata_packet(2, {2});
const Bytes kColour3 = test::video_metadata_packet(3, {3});
const Bytes kColourBoth = test::video_metadata_packet(4, {1, 2});

// "mixed": single-track video with per-track audio headers. "multi": only
// multitrack parts, the video header behind a ModEx prefix.
InitCache make_cache() {
  InitCache cache;
  InitCacheEntry &mixed = cache.entry_or_default({"live", "mixed"});
  mixed.metadata = kMeta;
  mixed.video_header = kAvcHeader;
  // Track 2 is stored before track 1 on purpose: the rows expect 1 before 2, so the order must
  // come from the track id and not from insertion.
  mixed.audio_tracks[2] = kAudioTrack2;
  mixed.audio_tracks[1] = kAudioTrack1;
  mixed.keyframe = kAvcKeyframe;
  mixed.keyframe_timestamp = kKeyframeTs;
  mixed.video_metadata = kColour;
  InitCacheEntry &multi = cache.entry_or_default({"live", "multi"});
  multi.metadata = kMeta;
  multi.video_header = kMultiVideoHeader;
  multi.audio_header = kMultiAudioHeader;
  multi.keyframe = kMultiKeyframe;
  multi.keyframe_timestamp = kKeyframeTs;
  multi.video_metadata = kColourBoth;
  InitCacheEntry &tracks = cache.entry_or_default({"live", "tracks"});
  tracks.metadata = kMeta;
  tracks.video_tracks[2] = kVideoTrack2;
  tracks.video_tracks[1] = kVideoTrack1;
  tracks.audio_header = kAacHeader;
  tracks.keyframe = kMultiKeyframe;
  tracks.keyframe_timestamp = 77;
  tracks.video_track_metadata[2] = kColour2;
  // No entry in video_tracks matches id 3, which makes this the case of a colour description
  // without a header to follow.
  tracks.video_track_metadata[3] = kColour3;
  tracks.video_track_metadata[1] = kColour1;
  return cache;
}

// A connection for which init frames are due and possible. Tests then change one condition at a
// time, so a new precondition in send_init_frames has to be met here as well.
struct Player : test::ConnHarness {
  explicit Player(const std::string &stream) {
    // 3 is the message stream id that sent() expects on each message; change both together.
    conn->slot = test::playing_slot(stream, 3);
    // Together with the slot's name this forms the cache key, for example {"live", "mixed"}.
    conn->app = "live";
    conn->stream_active = true;
    conn->init_pending = true;
  }

  // What the Conn queued, parsed independently; every message on the slot's
  // stream.
  std::vector<Sent> sent() {
    test::ChunkParser parser;
    EXPECT_TRUE(parser.feed(tx())) << parser.error();
    // Catches a last message that was cut short, which would otherwise just be absent from the
    // list.
    EXPECT_TRUE(parser.at_message_boundary());
    std::vector<Sent> out;
    for (const ParsedMessage &m : parser.messages()) {
      EXPECT_EQ(m.message_stream_id, 3u);
      out.push_back({m.type_id, m.timestamp, m.payload});
    }
    return out;
  }
};

ertmp::ErtmpCaps caps_ex(uint32_t bits) {
  ertmp::ErtmpCaps caps;
  // Set even when bits is 0. A player that sent capsEx without the multitrack bit loses the
  // multitrack parts, while one with default caps, which announced nothing, still gets them.
  caps.has_caps_ex = true;
  caps.caps_ex = bits;
  // Kept in step with the raw bits: caps_ex(0x02 | 0x04) gives true, caps_ex(0x04) gives false.
  caps.multitrack = (bits & ertmp::connect_caps::kCapsExMultitrack) != 0;
  return caps;
}

TEST(InitFramesTest, PartsGoOutInOrderWithTheKeyframeAtItsOwnTimestamp) {
  const InitCache cache = make_cache();
  struct Row {
    const char *stream;
    std::vector<Sent> expected;
  };
  const Row rows[] = {
      {"mixed",
       {{kData, 0, kMeta},
        {kVideo, 0, kAvcHeader},
        {kVideo, 0, kColour},
        {kAudio, 0, kAudioTrack1},
        {kAudio, 0, kAudioTrack2},
        {kVideo, kKeyframeTs, kAvcKeyframe}}},
      // Each track's colour right after its header; track 3's, which has
      // none of its own, where the single header would be.
      {"tracks",
       {{kData, 0, kMeta},
        {kVideo, 0, kColour3},
        {kVideo, 0, kVideoTrack1},
        {kVideo, 0, kColour1},
        {kVideo, 0, kVideoTrack2},
        {kVideo, 0, kColour2},
        {kAudio, 0, kAacHeader},
        {kVideo, 77, kMultiKeyframe}}},
      {"multi",
       {{kData, 0, kMeta},
        {kVideo, 0, kMultiVideoHeader},
        {kVideo, 0, kColourBoth},
        {kAudio, 0, kMultiAudioHeader},
        {kVideo, kKeyframeTs, kMultiKeyframe}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.stream);
    Player p(row.stream);
    const uint64_t before = p.conn->bytes_sent;
    EXPECT_FALSE(send_init_frames(*p.conn, cache));
    // The flag is cleared by the send itself, so the same frames are not due a second time.
    EXPECT_FALSE(p.conn->init_pending);
    EXPECT_TRUE(p.conn->stream_active);
    EXPECT_EQ(p.sent(), row.expected);
    uint64_t payload_bytes = 0;
    for (const Sent &s : row.expected) payload_bytes += s.payload.size();
    // bytes_sent grows by the payloads alone; chunk headers are not counted, though they are in
    // tx.
    EXPECT_EQ(p.conn->bytes_sent - before, payload_bytes);
  }
}

TEST(InitFramesTest, EachPlayerKindGetsItsParts) {
  const InitCache cache = make_cache();
  struct Row {
    const char *name;
    const char *stream;
    ertmp::ErtmpCaps caps;
    bool audio;
    bool video;
    std::vector<Sent> expected;
  };
  // Shared by the two kinds that get everything: players without capsEx and those with the
  // multitrack bit.
  const std::vector<Sent> all_mixed = {
      {kData, 0, kMeta},         {kVideo, 0, kAvcHeader},   {kVideo, 0, kColour},
      {kAudio, 0, kAudioTrack1}, {kAudio, 0, kAudioTrack2}, {kVideo, kKeyframeTs, kAvcKeyframe}};
  const Row rows[] = {
      {"no Enhanced RTMP", "mixed", {}, true, true, all_mixed},
      {"capsEx with the multitrack bit", "mixed", caps_ex(0x02 | 0x04), true, true, all_mixed},
      {"capsEx without the multitrack bit",
       "mixed",
       caps_ex(0x04),
       true,
       true,
       {{kData, 0, kMeta},
        {kVideo, 0, kAvcHeader},
        {kVideo, 0, kColour},
        {kVideo, kKeyframeTs, kAvcKeyframe}}},
      {"capsEx without the multitrack bit, all multitrack (ModEx-wrapped header too)",
       "multi",
       caps_ex(0),
       true,
       true,
       {{kData, 0, kMeta}}},
      {"capsEx without the multitrack bit, per-track video",
       "tracks",
       caps_ex(0x01),
       true,
       true,
       {{kData, 0, kMeta}, {kAudio, 0, kAacHeader}}},
      {"receiveVideo false",
       "mixed",
       {},
       true,
       false,
       {{kData, 0, kMeta}, {kAudio, 0, kAudioTrack1}, {kAudio, 0, kAudioTrack2}}},
      {"receiveAudio false",
       "mixed",
       {},
       false,
       true,
       {{kData, 0, kMeta},
        {kVideo, 0, kAvcHeader},
        {kVideo, 0, kColour},
        {kVideo, kKeyframeTs, kAvcKeyframe}}},
      {"neither audio nor video, not even the metadata", "mixed", {}, false, false, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Player p(row.stream);
    p.conn->caps = row.caps;
    p.conn->slot->receive_audio = row.audio;
    p.conn->slot->receive_video = row.video;
    EXPECT_FALSE(send_init_frames(*p.conn, cache));
    // Holds for the row that sends nothing too: with both receive flags off the frames count as
    // dealt with, not as still owed.
    EXPECT_FALSE(p.conn->init_pending);
    EXPECT_EQ(p.sent(), row.expected);
  }
}

TEST(InitFramesTest, NothingGoesOutUnlessDueAndPossible) {
  const InitCache cache = make_cache();
  struct Row {
    const char *name;
    void (*change)(session::Conn &);
    // True where the obstacle lies in the connection's state, so the frames stay owed. False where
    // they were not due at first or the cache has no entry for the app and name.
    bool pending_after;
  };
  const Row rows[] = {
      {"not due", [](session::Conn &c) { c.init_pending = false; }, false},
      {"no slot", [](session::Conn &c) { c.slot.reset(); }, true},
      {"slot not playing", [](session::Conn &c) { c.slot->playing = false; }, true},
      {"stream inactive", [](session::Conn &c) { c.stream_active = false; }, true},
      {"play authorization pending", [](session::Conn &c) { c.pending_play_auth.emplace(); }, true},
      {"transport gone", [](session::Conn &c) { c.close_transport(); }, true},
      {"no cache entry: no longer due", [](session::Conn &c) { c.slot->name = "none"; }, false},
      {"other app: no longer due", [](session::Conn &c) { c.app = "other"; }, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new player for each row, since a change such as closing the transport cannot be undone.
    Player p("mixed");
    row.change(*p.conn);
    EXPECT_FALSE(send_init_frames(*p.conn, cache));
    EXPECT_EQ(p.conn->init_pending, row.pending_after);
    EXPECT_TRUE(p.tx().empty());
  }
}

TEST(InitFramesTest, APausedPlayerStillGetsItsDueFrames) {
  const InitCache cache = make_cache();
  Player p("mixed");
  p.conn->slot->paused = true;
  EXPECT_FALSE(send_init_frames(*p.conn, cache));
  // Six is the full set for "mixed": metadata, video header, colour, two audio tracks and
  // keyframe.
  EXPECT_EQ(p.sent().size(), 6u);
}

TEST(InitFramesTest, AudioConfigAloneSendsHeaderOrTracks) {
  const InitCache cache = make_cache();
  Player p("mixed");
  // The entry has no audio_header, so its per-track headers go out instead, lowest id first.
  // Neither metadata nor video comes with them.
  EXPECT_FALSE(send_cached_audio_config(*p.conn, *cache.find({"live", "mixed"})));
  EXPECT_EQ(p.sent(), (std::vector<Sent>{{kAudio, 0, kAudioTrack1}, {kAudio, 0, kAudioTrack2}}));
  Player q("multi");
  q.conn->caps = caps_ex(0);
  EXPECT_FALSE(send_cached_audio_config(*q.conn, *cache.find({"live", "multi"})));
  // The only audio config of "multi" is a multitrack header, which this player's caps rule out, so
  // not one byte is queued.
  EXPECT_TRUE(q.tx().empty());
}

// A send buffer so full that the metadata does not fit: the player is shut,
// though the video header after it, which still fits, goes in first. The
// keyframe would fit as well but is not sent.
TEST(InitFramesTest, ASendThatDoesNotFitShutsThePlayer) {
  InitCache cache;
  InitCacheEntry &entry = cache.entry_or_default({"live", "cam"});
  entry.metadata = kMeta;
  entry.video_header = kAvcHeader;
  entry.keyframe = test::avc_keyframe(10);
  // First messages of their chunk streams: 12-byte headers; the keyframe
  // behind the video header: an 8-byte one.
  const size_t video_header_bytes = 12 + kAvcHeader.size();
  // Space for the video header and the keyframe with their chunk headers. With payloads of 24 and
  // 10 bytes that is 12 + 24 + 8 + 10 = 54, while a 48-byte metadata needs 60.
  const size_t room = video_header_bytes + 8 + 10;
  // Guards the premise: if the payload sizes change so that the metadata fits, the case stops here
  // instead of failing further on for an unclear reason.
  ASSERT_LT(room, 12 + kMeta.size());
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "with video" : "audio only");
    Player p("cam");
    p.conn->slot->receive_video = video;
    // Reserve and commit without writing: only the fill level matters. The content is no valid
    // chunk stream, so this test checks unread() and does not call sent().
    ASSERT_EQ(p.conn->tx.reserve(buffer::kMaxBufferBytes - room), Result::Ok);
    p.conn->tx.commit(buffer::kMaxBufferBytes - room);
    EXPECT_TRUE(send_init_frames(*p.conn, cache));
    EXPECT_FALSE(p.conn->stream_active);
    EXPECT_FALSE(p.conn->init_pending);
    EXPECT_TRUE(p.conn->transport.is_gone());
    EXPECT_EQ(p.conn->fd, -1);
    // The metadata that did not fit leaves no partial bytes behind. With video the fill grows by
    // exactly the header message; with audio only it does not change, as this entry has no audio
    // part.
    EXPECT_EQ(p.conn->tx.unread(),
              buffer::kMaxBufferBytes - room + (video ? video_header_bytes : 0));
  }
}

}  // namespace
}  // namespace kavrel::server
