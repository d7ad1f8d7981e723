// The relay's index of players over loopback: through every way a
// connection starts and stops playing (play, a play of another name, pause,
// receiveAudio/receiveVideo, closeStream, deleteStream, a switch to
// publishing, a play authorized later, a close, a connection removed in the
// middle of a pass, a reconnect, the server's stop) the players the relay
// chooses for an event equal those a walk over every connection finds, and
// real frames reach exactly them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ertmp/multitrack_media.h"
#include "media/frame_info.h"
#include "server/init_frames.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using session::Conn;
using session::ConnEvent;
using test::Amf;
using test::Bytes;
using test::PeerOptions;
using test::RtmpPeer;

constexpr uint32_t kAudio = media::kKindAudio;
constexpr uint32_t kVideo = media::kKindVideo;
constexpr uint32_t kData = media::kKindData;

// The oracle: every connection that the relay's rules make a player of the
// event, found by walking all of them and comparing names, with the
// multitrack test made on the message itself.
std::vector<size_t> scan_players(const Server &server, const ConnEvent &event) {
  const Bytes body = test::stripped(event.kind, event.payload);
  const bool multitrack =
      ertmp::multitrack_media::is_multitrack_packet(event.kind, body.data(), body.size());
  std::vector<size_t> out;
  for (size_t p = 0; p < server.conns().size(); ++p) {
    const Conn &c = *server.conns()[p];
    if (!c.slot || !c.stream_active || c.transport.is_gone()) continue;
    const session::StreamSlot &slot = *c.slot;
    if (!slot.playing || slot.paused || c.pending_play_auth) continue;
    if (c.init_pending || c.init_deferred) continue;
    if (c.app != event.app() || slot.name != event.stream()) continue;
    const bool wanted = event.kind == kAudio   ? slot.receive_audio
                        : event.kind == kVideo ? slot.receive_video
                                               : slot.receive_audio || slot.receive_video;
    if (!wanted || (multitrack && lacks_multitrack(c.caps))) continue;
    out.push_back(p);
  }
  return out;
}

class PlayerIndexTest : public ::testing::Test {
 protected:
  // A peer through createStream, known by name from here on.
  RtmpPeer &peer(const std::string &name, const PeerOptions &options = {}) {
    peers_[name] = h_.peer(options);
    ids_[name] = h_.server->conns().back()->id;
    return *peers_[name];
  }
  RtmpPeer &player(const std::string &name, const std::string &stream,
                   const PeerOptions &options = {}) {
    RtmpPeer &p = peer(name, options);
    EXPECT_EQ(p.play(stream), Result::Ok);
    settle();
    return p;
  }

  Conn *conn_of(const std::string &name) { return h_.server->find_conn(ids_.at(name)); }

  // Enough polls for what the peers sent to be taken and acted on.
  void settle() {
    for (int i = 0; i < 3; ++i) h_.poll();
  }

  void command(const std::string &name, std::string_view command, const Amf &args) {
    RtmpPeer &p = *peers_.at(name);
    ASSERT_EQ(p.send_command(command, 0, args, p.stream_id()), Result::Ok);
    settle();
  }

  // Later init frames are paced to one a second per player.
  void next_second() {
    h_.clock.advance(1100ms);
    settle();
  }

  // The names of the connections at those positions.
  std::vector<std::string> names_at(const std::vector<size_t> &positions) {
    std::vector<std::string> out;
    for (size_t p : positions) {
      const int64_t id = h_.server->conns().at(p)->id;
      for (const auto &[name, known] : ids_) {
        if (known == id) out.push_back(name);
      }
    }
    return out;
  }

  std::vector<std::string> chosen(const ConnEvent &event) {
    std::vector<size_t> positions;
    h_.server->relay_players(event, positions);
    return names_at(positions);
  }

  // Every probe event on every stream: the relay's choice equals the walk,
  // whatever the kind, multitrack or not, whichever app.
  void expect_index_matches_walk() {
    const std::vector<std::pair<uint32_t, Bytes>> probes = {
        {kAudio, test::aac_frame()},
        {kVideo, test::avc_inter_frame()},
        {kVideo, test::multitrack_video_keyframe()},
        {kAudio, test::multitrack_audio_start({1})},
        {kData, test::metadata()},
    };
    for (const char *app : {"live", "other"}) {
      for (const char *stream : {"a", "b", "c"}) {
        for (const auto &[kind, body] : probes) {
          SCOPED_TRACE(fmt::format("{}/{} kind {} {} bytes", app, stream, kind, body.size()));
          const ConnEvent e = test::event(1, stream, kind, body, 0, app);
          std::vector<size_t> positions;
          h_.server->relay_players(e, positions);
          EXPECT_EQ(positions, scan_players(*h_.server, e));
        }
      }
    }
  }

  // The players of live/stream for ordinary video, audio and data.
  void expect_players(const char *stream, const std::vector<std::string> &video,
                      const std::vector<std::string> &audio, const std::vector<std::string> &data) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(chosen(test::event(1, stream, kVideo, test::avc_inter_frame())), video);
    EXPECT_EQ(chosen(test::event(1, stream, kAudio, test::aac_frame())), audio);
    EXPECT_EQ(chosen(test::event(1, stream, kData, test::metadata())), data);
  }
  void expect_players(const char *stream, const std::vector<std::string> &all) {
    expect_players(stream, all, all, all);
  }

  // A video keyframe (which a player can decode wherever it joined)
  // published on the publisher's stream reaches exactly the expected peers:
  // they read it, and the others, read after the relay has written it to
  // everyone, have not got it.
  void expect_frame_reaches(const std::string &publisher, const std::vector<std::string> &players) {
    SCOPED_TRACE("frame from " + publisher);
    const uint32_t ts = (next_timestamp_ += 40);
    ASSERT_EQ(peers_.at(publisher)->send_media(kVideo, ts, test::avc_keyframe()), Result::Ok);
    settle();
    auto got_it = [ts](const RtmpPeer &p) {
      return std::any_of(
          p.received().begin(), p.received().end(),
          [ts](const test::PeerMessage &m) { return m.type() == 9 && m.header.timestamp == ts; });
    };
    for (auto &[name, p] : peers_) {
      if (!p->connected()) continue;
      test::PeerMessage m;
      const bool expected = std::find(players.begin(), players.end(), name) != players.end();
      if (expected) {
        for (int i = 0; i < 200 && !got_it(*p); ++i) {
          if (p->read_message(m, 10) == Result::Io) break;
          h_.poll();
        }
      } else {
        while (p->read_message(m, 0) == Result::Ok) {
        }
      }
      EXPECT_EQ(got_it(*p), expected) << name;
    }
  }

  test::RelayHarness h_;
  std::map<std::string, std::unique_ptr<RtmpPeer>> peers_;
  std::map<std::string, int64_t> ids_;
  uint32_t next_timestamp_ = 1000;
};

TEST_F(PlayerIndexTest, TheRelaysChoiceFollowsEveryStartAndStop) {
  RtmpPeer &pa = peer("pa");
  ASSERT_EQ(pa.publish("a"), Result::Ok);
  RtmpPeer &pb = peer("pb");
  ASSERT_EQ(pb.publish("b"), Result::Ok);
  player("p1", "a");
  player("p2", "a");
  player("p3", "b");
  player("p4", "a", {.app = "other"});
  player("p5", "a", {.caps = test::caps_ex(0x04)});
  // Each change is seen by a real frame first, before anything else asks the
  // index.
  expect_frame_reaches("pa", {"p1", "p2", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p1", "p2", "p5"});
  expect_players("b", {"p3"});
  EXPECT_EQ(chosen(test::event(1, "a", kVideo, test::multitrack_video_keyframe())),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(chosen(test::event(1, "a", kVideo, test::avc_inter_frame(), 0, "other")),
            (std::vector<std::string>{"p4"}));

  // Pause and unpause.
  command("p1", "pause", Amf().boolean(true).num(0));
  expect_frame_reaches("pa", {"p2", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p2", "p5"});
  command("p1", "pause", Amf().boolean(false).num(0));
  expect_frame_reaches("pa", {"p1", "p2", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p1", "p2", "p5"});

  // The receive flags.
  command("p2", "receiveVideo", Amf().boolean(false));
  expect_frame_reaches("pa", {"p1", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p1", "p5"}, {"p1", "p2", "p5"}, {"p1", "p2", "p5"});
  command("p2", "receiveAudio", Amf().boolean(false));
  expect_index_matches_walk();
  expect_players("a", {"p1", "p5"}, {"p1", "p5"}, {"p1", "p5"});
  command("p2", "receiveVideo", Amf().boolean(true));
  command("p2", "receiveAudio", Amf().boolean(true));
  expect_index_matches_walk();
  expect_players("a", {"p1", "p2", "p5"});

  // A play of another name within a second of the last init frames: the
  // player leaves its stream at once and joins the new one once its init
  // frames are through.
  ASSERT_EQ(peers_.at("p3")->play("a"), Result::Ok);
  settle();
  expect_frame_reaches("pb", {});
  expect_frame_reaches("pa", {"p1", "p2", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p1", "p2", "p5"});
  expect_players("b", {});
  next_second();
  expect_frame_reaches("pa", {"p1", "p2", "p3", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p1", "p2", "p3", "p5"});

  // closeStream, then a play of the slot again under another name.
  command("p1", "closeStream", Amf());
  expect_frame_reaches("pa", {"p2", "p3", "p5"});
  expect_index_matches_walk();
  expect_players("a", {"p2", "p3", "p5"});
  ASSERT_EQ(peers_.at("p1")->play("b"), Result::Ok);
  next_second();
  expect_frame_reaches("pb", {"p1"});
  expect_index_matches_walk();
  expect_players("b", {"p1"});

  // deleteStream.
  command("p5", "deleteStream", Amf().num(peers_.at("p5")->stream_id()));
  expect_frame_reaches("pa", {"p2", "p3"});
  expect_index_matches_walk();
  expect_players("a", {"p2", "p3"});

  // A player that starts publishing another stream.
  ASSERT_EQ(peers_.at("p2")->publish("c"), Result::Ok);
  settle();
  expect_frame_reaches("pa", {"p3"});
  expect_index_matches_walk();
  expect_players("a", {"p3"});
  expect_players("c", {});

  // A play authorized later through the hooks.
  peer("p6");
  conn_of("p6")->hooks.play_auth_async = [](int64_t, std::string_view, std::string_view) {
    return session::AuthAnswer{2, 66};
  };
  command("p6", "play", Amf().str("a"));
  ASSERT_TRUE(conn_of("p6")->pending_play_auth.has_value());
  expect_index_matches_walk();
  expect_players("a", {"p3"});
  ASSERT_EQ(conn_of("p6")->resolve_play_auth(66, true), Result::Ok);
  settle();
  expect_frame_reaches("pa", {"p3", "p6"});
  expect_index_matches_walk();
  expect_players("a", {"p3", "p6"});
}

// A connection ahead of the players goes in the middle of a pass that
// relays to them; the positions behind it shift for the next pass.
TEST_F(PlayerIndexTest, ARemovalInTheMiddleOfAPassAndAReconnect) {
  player("early", "a");
  RtmpPeer &pa = peer("pa");
  ASSERT_EQ(pa.publish("a"), Result::Ok);
  player("p1", "a");
  player("p2", "b");
  player("p3", "a");
  expect_players("a", {"early", "p1", "p3"});

  // Its close and a frame for the players arrive in the same read.
  peers_.at("early")->close();
  constexpr uint32_t kTs = 500;
  ASSERT_EQ(pa.send_media(kVideo, kTs, test::avc_keyframe()), Result::Ok);
  ASSERT_TRUE(test::bytes_waiting(h_.server->conns().at(1)->fd, 1));
  h_.poll();
  EXPECT_EQ(h_.server->find_conn(ids_.at("early")), nullptr);
  for (const char *name : {"p1", "p3"}) {
    test::PeerMessage m;
    EXPECT_EQ(
        peers_.at(name)->wait_for(
            [](const test::PeerMessage &x) { return x.type() == 9 && x.header.timestamp == kTs; },
            m),
        Result::Ok)
        << name;
  }
  // The next pass's relay files the players at their new positions.
  expect_frame_reaches("pa", {"p1", "p3"});
  expect_index_matches_walk();
  expect_players("a", {"p1", "p3"});

  // The one that left comes back and plays the other stream.
  peers_.erase("early");
  player("early", "b");
  expect_frame_reaches("pa", {"p1", "p3"});
  expect_index_matches_walk();
  expect_players("b", {"p2", "early"});
  expect_players("a", {"p1", "p3"});
}

TEST_F(PlayerIndexTest, TheServersStopLeavesNoPlayerAndANewStartFilesAfresh) {
  player("p1", "a");
  player("p2", "a");
  expect_players("a", {"p1", "p2"});
  h_.server->stop();
  expect_index_matches_walk();
  expect_players("a", {});
  peers_.clear();
  ids_.clear();

  ASSERT_EQ(h_.server->listen("127.0.0.1:0"), Result::Ok);
  h_.port = test::local_port(h_.server->listeners().at(0).fd.get());
  RtmpPeer &pa = peer("pa");
  ASSERT_EQ(pa.publish("a"), Result::Ok);
  player("p3", "a");
  player("p4", "b");
  expect_frame_reaches("pa", {"p3"});
  expect_index_matches_walk();
  expect_players("a", {"p3"});
  expect_players("b", {"p4"});
}

}  // namespace
}  // namespace kavrel::server
