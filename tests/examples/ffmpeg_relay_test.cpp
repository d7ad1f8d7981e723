// ffmpeg as publisher and players of kavrel-relay: what the players demux
// is, packet for packet, what the publisher sent.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg_media.h"
#include "support/flv.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/rtmp_peer.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

using test::first_difference;
using test::is_subsequence;
using test::Packet;

class FfmpegRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_tool("ffmpeg", "-version")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(relay_.start(relay_options())) << relay_.stderr_text();
  }

  virtual std::vector<std::string> relay_options() const { return {}; }

  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  void make_source(const std::string &file, int seconds, const std::string &bitrate,
                   bool noisy = false, const std::string &size = "640x360",
                   const std::string &audio_bitrate = "64k") {
    std::string output;
    ASSERT_TRUE(
        test::make_test_flv(path(file), seconds, bitrate, noisy, output, size, audio_bitrate))
        << output;
  }

  void make_audio_source(const std::string &file, int seconds, const std::string &bitrate) {
    std::string output;
    ASSERT_TRUE(test::make_test_aac_flv(path(file), seconds, bitrate, output)) << output;
  }

  std::vector<Packet> demux_file(const std::string &file) {
    std::vector<Packet> packets = test::demux_packets(path(file));
    EXPECT_FALSE(packets.empty());
    return packets;
  }

  std::unique_ptr<test::FfmpegPlayer> start_player(const std::string &out,
                                                   std::vector<std::string> extra = {}) {
    return std::make_unique<test::FfmpegPlayer>(relay_.url("live/t"), path(out), extra);
  }

  std::unique_ptr<test::Process> start_publisher(const std::string &file, bool realtime) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    if (realtime) argv.push_back("-re");
    argv.insert(argv.end(), {"-i", path(file), "-c", "copy", "-f", "flv", relay_.url("live/t")});
    auto publisher = std::make_unique<test::Process>();
    std::string error;
    EXPECT_TRUE(publisher->start(argv, {.output_file = path("publisher.err")}, error)) << error;
    return publisher;
  }

  test::TempDir dir_;
  test::RelayProcess relay_;
};

TEST_F(FfmpegRelayTest, RealTimePublisherReachesEarlyAndLatePlayers) {
  make_source("src.flv", 6, "600k");
  std::vector<Packet> published = demux_file("src.flv");
  ASSERT_GT(published.size(), 300u);

  auto early = start_player("early.md5");
  ASSERT_TRUE(early->wait_playing()) << early->log_tail();
  // A little more: the player is surely waiting before the stream starts,
  // well within its read timeout.
  std::this_thread::sleep_for(500ms);
  auto publisher = start_publisher("src.flv", true);
  // Mid-stream: past the second keyframe of the six seconds (as the early
  // player shows), with more than two seconds to go.
  ASSERT_TRUE(early->wait_video_packets(60)) << early->log_tail();
  auto late = start_player("late.md5", {"-t", "2"});

  EXPECT_EQ(publisher->stop(0, 30000), 0) << test::read_file(path("publisher.err"));
  EXPECT_EQ(late->wait_exit(30000), 0) << late->log_tail();
  EXPECT_EQ(early->wait_exit(30000), 0) << early->log_tail();

  std::vector<Packet> early_packets = early->packets();
  EXPECT_TRUE(early_packets == published) << first_difference(early_packets, published);

  std::vector<Packet> late_packets = late->packets();
  ASSERT_FALSE(late_packets.empty());
  auto first_video = std::find_if(late_packets.begin(), late_packets.end(),
                                  [](const Packet &p) { return p.codec == "h264"; });
  ASSERT_NE(first_video, late_packets.end());
  // The cached keyframe opens what it receives.
  EXPECT_EQ(first_video, late_packets.begin()) << late_packets.front();
  EXPECT_TRUE(is_subsequence(late_packets, published));
  // It starts from a cached keyframe: the first video packet it gets is one
  // that opens a group of pictures in the published stream (every 25th).
  std::vector<Packet> published_video;
  for (const Packet &p : published) {
    if (p.codec == "h264") published_video.push_back(p);
  }
  auto at = std::find_if(published_video.begin(), published_video.end(),
                         [&](const Packet &p) { return p.same_bytes(*first_video); });
  ASSERT_NE(at, published_video.end());
  EXPECT_EQ((at - published_video.begin()) % 25, 0) << *first_video;
}

TEST_F(FfmpegRelayTest, FastPublisherReachesPlayerCompletely) {
  make_source("big.flv", 8, "4M", true);
  // A few MiB, which ffmpeg without -re pushes as fast as the relay reads.
  ASSERT_GT(std::filesystem::file_size(path("big.flv")), 3u * 1024 * 1024);
  std::vector<Packet> published = demux_file("big.flv");
  auto player = start_player("player.md5");
  ASSERT_TRUE(player->wait_playing()) << player->log_tail();
  auto publisher = start_publisher("big.flv", false);
  EXPECT_EQ(publisher->stop(0, 60000), 0) << test::read_file(path("publisher.err"));
  EXPECT_EQ(player->wait_exit(60000), 0) << player->log_tail();
  const std::vector<Packet> played = player->packets();
  EXPECT_TRUE(played == published) << first_difference(played, published);
}

// A publisher that streams in real time for longer than the keepalive's
// spacing ends its stream with everything it sent delivered, and leaves in
// order: nothing unread on its socket when it closes, so its kernel does not
// reset the connection and throw away its last bytes.
TEST_F(FfmpegRelayTest, LongRealTimeStreamArrivesWholeAndEndsInOrder) {
  make_source("long.flv", 30, "150k", false, "320x180");
  std::vector<Packet> published = demux_file("long.flv");
  ASSERT_GT(published.size(), 1500u);

  auto player = start_player("whole.md5");
  ASSERT_TRUE(player->wait_playing()) << player->log_tail();
  std::this_thread::sleep_for(500ms);
  auto publisher = start_publisher("long.flv", true);
  EXPECT_EQ(publisher->stop(0, 90000), 0) << test::read_file(path("publisher.err"));
  EXPECT_EQ(player->wait_exit(30000), 0) << player->log_tail();

  const std::vector<Packet> played = player->packets();
  EXPECT_TRUE(played == published) << first_difference(played, published);

  // The player connected first, so the publisher is connection 2. Its
  // orderly close reads "peer closed the connection", at DEBUG in state
  // Publishing and so not shown; a reset would show as a receive error.
  const std::string relay_log = relay_.stderr_text();
  std::istringstream lines(relay_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("RTMP conn 2 [") != std::string::npos &&
        line.find("closed in state") != std::string::npos) {
      EXPECT_NE(line.find("peer closed the connection"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(relay_log.find("Connection reset by peer"), std::string::npos) << relay_log;
}

// A relay that serves once a second takes a live stream in as fast as it
// comes. Before, it read at most 256 KiB of a publisher per tick, so an
// 8 Mbit/s stream of 20 s took about 52 s to get in, and a live source fell
// behind for ever.
class FfmpegRelayLongTickTest : public FfmpegRelayTest {
 protected:
  std::vector<std::string> relay_options() const override { return {"--tick-ms", "1000"}; }
};

TEST_F(FfmpegRelayLongTickTest, EightMegabitStreamGetsInInRealTime) {
  make_source("hd.flv", 20, "8M", true);
  // About 8 Mbit/s for 20 s.
  ASSERT_GT(std::filesystem::file_size(path("hd.flv")), 17u * 1000 * 1000);
  const std::vector<Packet> published = demux_file("hd.flv");
  const size_t video = static_cast<size_t>(std::count_if(
      published.begin(), published.end(), [](const Packet &p) { return p.codec == "h264"; }));

  // The publisher's connect and publish take a tick per exchange, longer
  // than the usual 3 s read timeout: this player waits up to 10 s, and is
  // ended once the last video packet and two more ticks have come, so that
  // its end does not hang on how the relay treats an idle player.
  auto player = std::make_unique<test::FfmpegPlayer>(relay_.url("live/t"), path("player.md5"),
                                                     std::vector<std::string>{}, false, 10000);
  ASSERT_TRUE(player->wait_playing()) << player->log_tail();
  auto publisher = start_publisher("hd.flv", true);
  // Timed from the first frame, past the exchanges of the publisher's set-up
  // (a tick each).
  ASSERT_TRUE(player->wait_video_packets(1)) << player->log_tail();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(publisher->stop(0, 90000), 0) << test::read_file(path("publisher.err"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 25s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_TRUE(player->wait_video_packets(video)) << player->log_tail();
  std::this_thread::sleep_for(2s);
  EXPECT_NE(player->interrupt(30000), -1) << player->log_tail();
  const std::vector<Packet> played = player->packets();
  EXPECT_TRUE(played == published) << first_difference(played, published);
}

// A whole file pushed without -re goes out in well under a second; the
// relay has to slow the publisher down (TCP) instead of closing it. Before,
// its event queue overflowed and the publisher was cut off after a few
// hundred milliseconds. Players: an ffmpeg player started first, and with a
// hundred players 99 light ones of the test's own beside it, each checked
// against the file's tags.
// Where two tag lists first differ, for a failure message.
std::string first_tag_difference(const std::vector<test::FlvTag> &got,
                                 const std::vector<test::FlvTag> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string out =
      fmt::format("{} tags, {} expected; first difference at {}", got.size(), want.size(), i);
  auto text = [](const test::FlvTag &t) {
    return fmt::format("{{type {} ts {} {} bytes}}", t.type, t.timestamp, t.body.size());
  };
  if (i < got.size()) out += ": got " + text(got[i]);
  if (i < want.size()) out += ", expected " + text(want[i]);
  return out;
}

struct FastPublish {
  const char *name;
  bool video;
  int light_players;
};

void PrintTo(const FastPublish &p, std::ostream *out) { *out << p.name; }

class FfmpegFastPublisherTest : public FfmpegRelayTest,
                                public ::testing::WithParamInterface<FastPublish> {
 protected:
  std::vector<std::string> relay_options() const override {
    // The light players all come from 127.0.0.1.
    return {"--max-conns-per-ip", "200"};
  }

  // Light players of live/t, set up before anything is published.
  void start_light_players(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = std::make_unique<test::RtmpPeer>();
      p->set_auto_pong(true);
      ASSERT_EQ(p->connect("127.0.0.1", relay_.port()), Result::Ok) << i;
      ASSERT_EQ(p->handshake(), Result::Ok) << i;
      ASSERT_EQ(p->rtmp_connect(), Result::Ok) << i;
      ASSERT_EQ(p->create_stream(), Result::Ok) << i;
      ASSERT_EQ(p->play("t"), Result::Ok) << i;
      light_.push_back(std::move(p));
    }
  }

  // The audio and video messages a light player has read so far.
  static std::vector<test::FlvTag> media_of(const test::RtmpPeer &p) {
    std::vector<test::FlvTag> out;
    for (const test::PeerMessage &m : p.received()) {
      if (m.type() == 8 || m.type() == 9) out.push_back({m.type(), m.header.timestamp, m.payload});
    }
    return out;
  }

  // The file's audio and video tags, as a player gets them.
  std::vector<test::FlvTag> media_tags(const std::string &file) {
    std::vector<test::FlvTag> tags;
    EXPECT_TRUE(test::read_flv_file(path(file), tags));
    std::erase_if(tags, [](const test::FlvTag &t) { return t.type != 8 && t.type != 9; });
    return tags;
  }

  // Reads the light players in turn until each has n audio and video
  // messages, or about timeout_ms passed.
  void read_light_players(size_t n, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<size_t> counts(light_.size(), 0);
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < light_.size(); ++i) {
        test::PeerMessage m;
        for (int k = 0; k < 256 && counts[i] < n && light_[i]->read_message(m, 0) == Result::Ok;
             ++k) {
          if (m.type() == 8 || m.type() == 9) ++counts[i];
        }
        all = all && counts[i] >= n;
      }
      if (all || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<std::unique_ptr<test::RtmpPeer>> light_;
};

TEST_P(FfmpegFastPublisherTest, EveryPacketReachesEveryPlayer) {
  const FastPublish &param = GetParam();
  // Sixty seconds of content: 24 kbit/s of AAC, or about 150 kbit/s of
  // H.264 and AAC.
  if (param.video) {
    make_source("src.flv", 60, "100k", false, "320x240", "48k");
  } else {
    make_audio_source("src.flv", 60, "24k");
  }
  const std::vector<Packet> published = demux_file("src.flv");
  const std::vector<test::FlvTag> tags = media_tags("src.flv");
  ASSERT_GT(tags.size(), 2500u);

  start_light_players(param.light_players);
  auto player = start_player("player.md5");
  ASSERT_TRUE(player->wait_playing()) << player->log_tail();
  auto publisher = start_publisher("src.flv", false);
  read_light_players(tags.size(), 60000);
  EXPECT_EQ(publisher->stop(0, 60000), 0) << test::read_file(path("publisher.err"));
  // The publisher was not cut off (its own end writes a line at most after
  // its last message was taken).
  const std::string relay_log = relay_.stderr_text();
  for (const char *cut : {"event queue full", "Internal error", "receive buffer limit"}) {
    EXPECT_EQ(relay_log.find(cut), std::string::npos) << relay_log;
  }
  EXPECT_EQ(player->wait_exit(60000), 0) << player->log_tail();

  const std::vector<Packet> played = player->packets();
  EXPECT_TRUE(played == published) << first_difference(played, published);
  for (size_t i = 0; i < light_.size(); ++i) {
    SCOPED_TRACE("light player " + std::to_string(i));
    const std::vector<test::FlvTag> got = media_of(*light_[i]);
    EXPECT_TRUE(got == tags) << first_tag_difference(got, tags);
  }
}

INSTANTIATE_TEST_SUITE_P(, FfmpegFastPublisherTest,
                         ::testing::Values(FastPublish{"AudioOnly", false, 0},
                                           FastPublish{"AudioAndVideo", true, 0},
                                           FastPublish{"AudioOnlyToAHundredPlayers", false, 99},
                                           FastPublish{"AudioAndVideoToAHundredPlayers", true, 99}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel
