// Players whose video starts or restarts inside a group of pictures, over
// loopback: joining late, a play of another stream, unpause, receiveVideo
// back on, congestion thinning, and each track of a multitrack stream. From
// its next keyframe on a player is sent the video (after a late join's
// cached keyframe, the frames that followed it are not); the frames between,
// decoded from pictures it never got, are held back, while audio goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using namespace test::relay_names;
using test::Amf;

const Frame kHeader{kVideo, 0, test::avc_sequence_header()};
const Frame kAudioHeader{kAudio, 0, test::aac_sequence_header()};
const Frame kK1{kVideo, 0, test::avc_keyframe(40)};
// A group of pictures under way: keyframe K1, then inter frames i1..i3.
const std::vector<Frame> kBefore = {kHeader,
                                    kAudioHeader,
                                    kK1,
                                    {kAudio, 10, test::aac_frame()},
                                    {kVideo, 40, test::avc_inter_frame()},
                                    {kVideo, 80, test::avc_inter_frame()},
                                    {kVideo, 120, test::avc_inter_frame()}};
// While the player is away (not joined yet, paused, without video).
const std::vector<Frame> kAway = {{kVideo, 160, test::avc_inter_frame()},
                                  {kAudio, 170, test::aac_frame()},
                                  {kVideo, 200, test::avc_inter_frame()}};
// Once it is back: the rest of the group, then the next one from K2.
const std::vector<Frame> kLive = {
    {kVideo, 240, test::avc_inter_frame()}, {kAudio, 250, test::aac_frame()},
    {kVideo, 280, test::avc_inter_frame()}, {kVideo, 320, test::avc_keyframe(50)},
    {kAudio, 330, test::aac_frame()},       {kVideo, 360, test::avc_inter_frame()}};
// What the player is sent of kLive: the audio, and the video from K2.
const std::vector<Frame> kLiveSent = {kLive[1], kLive[3], kLive[4], kLive[5]};

// A server with the publisher of "cam" and a witness that plays it from the
// start, which shows when the frames published so far have been relayed.
struct Stream {
  Stream() {
    witness = h.player("cam");
    publisher = h.publisher("cam");
  }

  // held: how many of frames the witness is not sent.
  void publish(const std::vector<Frame> &frames, size_t held = 0) {
    test::publish(*publisher, frames);
    published += frames.size() - held;
    ASSERT_TRUE(test::read_media({witness.get()}, published));
  }

  // A player of name, known by its connection id.
  std::unique_ptr<RtmpPeer> player(std::string_view name) {
    auto p = h.player(name);
    player_id = h.server->conns().back()->id;
    return p;
  }
  session::Conn &player_conn() { return *h.server->find_conn(player_id); }

  void command(RtmpPeer &p, std::string_view name, const Amf &args) {
    ASSERT_EQ(p.send_command(name, 0, args, p.stream_id()), Result::Ok);
    settle();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) h.poll();
  }

  RelayHarness h;
  std::unique_ptr<RtmpPeer> witness;
  std::unique_ptr<RtmpPeer> publisher;
  size_t published = 0;
  int64_t player_id = 0;
};

std::vector<Frame> plus(std::vector<Frame> a, const std::vector<Frame> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RelayRestartTest, VideoGoesOnFromTheNextKeyframeWhereverItRestarts) {
  struct Row {
    const char *name;
    // Publishes kBefore and kAway around the player's way of leaving and
    // coming back.
    std::function<void(Stream &, std::unique_ptr<RtmpPeer> &)> run;
    // What the player has got when it is back.
    std::vector<Frame> first;
  };
  const Row rows[] = {
      {"joining after K1 and i1..i3: K1 at once",
       [](Stream &s, std::unique_ptr<RtmpPeer> &p) {
         s.publish(kBefore);
         s.publish(kAway);
         p = s.player("cam");
       },
       {kHeader, kAudioHeader, kK1}},
      {"a play of another stream",
       [](Stream &s, std::unique_ptr<RtmpPeer> &p) {
         p = s.player("elsewhere");
         s.publish(kBefore);
         s.publish(kAway);
         s.h.clock.advance(1s);
         ASSERT_EQ(p->play("cam"), Result::Ok);
       },
       {kHeader, kAudioHeader, kK1}},
      {"unpause",
       [](Stream &s, std::unique_ptr<RtmpPeer> &p) {
         p = s.player("cam");
         s.publish(kBefore);
         ASSERT_TRUE(test::read_media({p.get()}, kBefore.size()));
         s.command(*p, "pause", Amf().boolean(true).num(0));
         s.publish(kAway);
         s.command(*p, "pause", Amf().boolean(false).num(0));
       },
       kBefore},
      {"receiveVideo back on",
       [](Stream &s, std::unique_ptr<RtmpPeer> &p) {
         p = s.player("cam");
         s.publish(kBefore);
         ASSERT_TRUE(test::read_media({p.get()}, kBefore.size()));
         s.command(*p, "receiveVideo", Amf().boolean(false));
         s.publish(kAway);
         s.command(*p, "receiveVideo", Amf().boolean(true));
       },
       plus(kBefore, {kAway[1]})},
      {"congestion thinning, ended by a play of the same name",
       [](Stream &s, std::unique_ptr<RtmpPeer> &p) {
         p = s.player("cam");
         s.publish(kBefore);
         ASSERT_TRUE(test::read_media({p.get()}, kBefore.size()));
         // Congested by hand: what may be skipped is skipped.
         s.player_conn().congested_since = s.h.clock.now();
         s.player_conn().congestion_backlog = 5u * 1024 * 1024;
         s.publish(kAway);
         EXPECT_EQ(s.player_conn().dropped_frames, kAway.size());
         // Playing the same name again ends the congestion and sends no
         // init frames.
         ASSERT_EQ(p->play("cam"), Result::Ok);
         s.settle();
         EXPECT_FALSE(s.player_conn().congested_since.has_value());
       },
       kBefore},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Stream s;
    std::unique_ptr<RtmpPeer> player;
    row.run(s, player);
    ASSERT_NE(player, nullptr);
    s.settle();
    s.publish(kLive);
    const std::vector<Media> expected = test::media_of(plus(row.first, kLiveSent));
    ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
    s.settle();
    test::PeerMessage m;
    while (player->read_message(m, 0) == Result::Ok) {
    }
    EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);
  }
}

// A new publisher of the name that starts inside a group of pictures (a
// reconnecting encoder): its inter frames are decoded from pictures of its
// own that the player never got, so the player waits for its keyframe.
TEST(RelayRestartTest, ANewPublisherOfTheNameWaitsForItsKeyframe) {
  Stream s;
  auto player = s.player("cam");
  s.publish(kBefore);
  ASSERT_TRUE(test::read_media({player.get()}, kBefore.size()));
  s.publisher.reset();
  s.settle();
  s.publisher = s.h.publisher("cam");
  // The witness, too, is sent only the audio until the keyframe.
  s.publish(kAway, 2);
  s.publish(kLive, 2);
  const std::vector<Media> expected = test::media_of(plus(plus(kBefore, {kAway[1]}), kLiveSent));
  ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
  s.settle();
  test::PeerMessage m;
  while (player->read_message(m, 0) == Result::Ok) {
  }
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);
}

// Per track: a late joiner of a stream of two video tracks gets each track
// from that track's next keyframe. A message that carries frames of both is
// held back while one of them has not started, and the other track then
// waits for its next keyframe too.
TEST(RelayRestartTest, EachVideoTrackStartsAtItsOwnKeyframe) {
  Stream s;
  auto frame = [](uint32_t ts, Bytes payload) {
    return Frame{kVideo, ts, std::move(payload), true};
  };
  auto key = [&](uint32_t ts, uint8_t id) {
    return frame(ts, test::multitrack_video_keyframe(id));
  };
  auto inter = [&](uint32_t ts, std::vector<uint8_t> ids) {
    return frame(ts, test::multitrack_video_inter_frames(ids));
  };
  const Frame track1{kVideo, 0, test::multitrack_video_start({1}, 1), true};
  const Frame track2{kVideo, 0, test::multitrack_video_start({2}, 2), true};
  s.publish({track1,
             track2,
             kAudioHeader,
             key(0, 1),
             key(0, 2),
             inter(40, {1}),
             inter(40, {2}),
             {kAudio, 50, test::aac_frame()}});
  auto player = s.player("cam");
  s.settle();
  const std::vector<Frame> live = {
      inter(80, {1}),                    // 0 held: track 1 has not started
      inter(80, {2}),                    // 1 held
      key(120, 2),                       // 2 track 2 starts
      inter(160, {2}),                   // 3
      {kAudio, 170, test::aac_frame()},  // 4
      inter(200, {1, 2}),                // 5 held: track 1 has not started
      inter(240, {2}),                   // 6 held: it lacks frame 5
      key(280, 1),                       // 7 track 1 starts
      inter(320, {1}),                   // 8
      inter(320, {2}),                   // 9 held still
      key(360, 2),                       // 10
      inter(400, {1, 2}),                // 11 both have started
  };
  s.publish(live);
  // The init frames: the track headers in track order, the audio header,
  // the last keyframe (track 2's).
  const std::vector<Frame> sent = {{kVideo, 0, track1.payload},
                                   {kVideo, 0, track2.payload},
                                   kAudioHeader,
                                   key(0, 2),
                                   live[2],
                                   live[3],
                                   live[4],
                                   live[7],
                                   live[8],
                                   live[10],
                                   live[11]};
  const std::vector<Media> expected = test::media_of(sent);
  ASSERT_TRUE(test::read_media({player.get()}, expected.size()));
  s.settle();
  test::PeerMessage m;
  while (player->read_message(m, 0) == Result::Ok) {
  }
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);
}

}  // namespace
}  // namespace kavrel::server
