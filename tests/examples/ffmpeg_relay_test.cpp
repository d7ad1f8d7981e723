// ffmpeg as publisher and players of kavrel-relay: what the players demux
// is, packet for packet, what the publisher sent, also when the publisher
// pushes a whole file as fast as the relay takes it, to one player or to a
// hundred.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/rtmp_peer.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// One demuxed packet as framemd5 prints it; the stream is named by its
// codec, since a late joiner may number its streams differently.
struct Packet {
  std::string codec;
  long long dts = 0;
  long long pts = 0;
  long long size = 0;
  std::string hash;

  bool same_bytes(const Packet &o) const {
    return codec == o.codec && size == o.size && hash == o.hash;
  }
  bool operator==(const Packet &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Packet &p) {
  return out << p.codec << " dts " << p.dts << " size " << p.size << " " << p.hash;
}

std::vector<Packet> parse_framemd5(const std::string &text) {
  std::map<int, std::string> codecs;
  std::vector<Packet> packets;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#codec_id ", 0) == 0) {
      int index = std::stoi(line.substr(10));
      codecs[index] = line.substr(line.find(": ") + 2);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) {
      cell.erase(0, cell.find_first_not_of(' '));
      fields.push_back(cell);
    }
    if (fields.size() != 6) continue;
    packets.push_back({codecs[std::stoi(fields[0])], std::stoll(fields[1]), std::stoll(fields[2]),
                       std::stoll(fields[4]), fields[5]});
  }
  return packets;
}

// Where two packet (or tag) lists first differ, for a failure message.
template <typename T>
std::string first_difference(const std::vector<T> &got, const std::vector<T> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream out;
  out << got.size() << " packets, " << want.size() << " expected; first difference at " << i;
  if (i < got.size()) out << ": got " << got[i];
  if (i < want.size()) out << ", expected " << want[i];
  return out.str();
}

// True when every packet of part appears in whole, in order.
bool is_subsequence(const std::vector<Packet> &part, const std::vector<Packet> &whole) {
  size_t at = 0;
  for (const Packet &p : part) {
    while (at < whole.size() && !whole[at].same_bytes(p)) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

// One audio or video tag of an FLV file, as an RTMP message carries it.
struct Tag {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Tag &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Tag &t) {
  return out << "{type " << int{t.type} << " ts " << t.timestamp << " " << t.payload.size()
             << " bytes}";
}

uint32_t load_be(const std::string &b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The audio and video tags of an FLV file, in order.
std::vector<Tag> flv_media_tags(const std::string &flv) {
  std::vector<Tag> tags;
  if (flv.size() < 9 || flv.compare(0, 3, "FLV") != 0) return tags;
  size_t at = load_be(flv, 5, 4) + 4;  // the header, then PreviousTagSize0
  while (at + 11 <= flv.size()) {
    const uint8_t type = static_cast<uint8_t>(flv[at]) & 0x1F;
    const uint32_t size = load_be(flv, at + 1, 3);
    const uint32_t ts = load_be(flv, at + 4, 3) | (load_be(flv, at + 7, 1) << 24);
    if (at + 11 + size > flv.size()) break;
    if (type == 8 || type == 9) {
      tags.push_back({type,
                      ts,
                      {flv.begin() + static_cast<std::ptrdiff_t>(at + 11),
                       flv.begin() + static_cast<std::ptrdiff_t>(at + 11 + size)}});
    }
    at += 11 + size + 4;
  }
  return tags;
}

class FfmpegRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_tool("ffmpeg", "-version")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(relay_.start(relay_options())) << relay_.stderr_text();
  }

  virtual std::vector<std::string> relay_options() const { return {}; }

  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  // An H.264/AAC FLV of the given length and video bit rate; with noise on
  // the picture the encoder needs all of that rate.
  void make_source(const std::string &file, int seconds, const std::string &bitrate,
                   bool noisy = false, const std::string &audio_bitrate = "64k",
                   const std::string &size = "640x360") {
    const std::string video =
        "testsrc=size=" + size + ":rate=25" + (noisy ? ",noise=alls=30:allf=t" : "");
    test::ProcessResult made = test::run_process({"ffmpeg",
                                                  "-v",
                                                  "error",
                                                  "-y",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  video,
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "sine=frequency=440:sample_rate=44100",
                                                  "-t",
                                                  std::to_string(seconds),
                                                  "-c:v",
                                                  "libx264",
                                                  "-preset",
                                                  "veryfast",
                                                  "-g",
                                                  "25",
                                                  "-sc_threshold",
                                                  "0",
                                                  "-b:v",
                                                  bitrate,
                                                  "-maxrate",
                                                  bitrate,
                                                  "-bufsize",
                                                  bitrate,
                                                  "-c:a",
                                                  "aac",
                                                  "-b:a",
                                                  audio_bitrate,
                                                  "-f",
                                                  "flv",
                                                  path(file)});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  // An AAC-only FLV.
  void make_audio_source(const std::string &file, int seconds, const std::string &bitrate) {
    test::ProcessResult made = test::run_process(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
         "-t", std::to_string(seconds), "-c:a", "aac", "-b:a", bitrate, "-f", "flv", path(file)});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  std::vector<Packet> demux_file(const std::string &file) {
    test::ProcessResult ref = test::run_process(
        {"ffmpeg", "-v", "error", "-i", path(file), "-c", "copy", "-f", "framemd5", "-"});
    EXPECT_EQ(ref.exit_code, 0);
    return parse_framemd5(ref.output);
  }

  // A player that writes what it demuxes to out, a line per packet as it
  // comes; the stream's end shows as a read timeout, after which ffmpeg
  // finishes normally (the relay's pings to an idle player come every five
  // seconds, so the timeout must be shorter). Its debug log tells when it
  // has sent its play.
  std::unique_ptr<test::ChildProcess> start_player(const std::string &out,
                                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "debug", "-rw_timeout", "3000000", "-i", relay_.url("live/t")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(),
                {"-c", "copy", "-flush_packets", "1", "-f", "framemd5", "-y", path(out)});
    return std::make_unique<test::ChildProcess>(argv, path(out + ".err"));
  }

  // Waits (bounded) until the player has sent its play command; the relay
  // takes it within one of its polls.
  bool wait_playing(const std::string &out) {
    for (int i = 0; i < 2000; ++i) {
      if (test::read_file(path(out + ".err")).find("Sending play command") != std::string::npos) {
        std::this_thread::sleep_for(200ms);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits (bounded) until the player has written n video packets: the
  // stream is that far along.
  bool wait_video_packets(const std::string &out, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      size_t video = 0;
      for (const Packet &p : parse_framemd5(test::read_file(path(out)))) {
        video += p.codec == "h264" ? 1 : 0;
      }
      if (video >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The end of a player's log, for a failure message.
  std::string log_tail(const std::string &out) {
    const std::string log = test::read_file(path(out + ".err"));
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }

  std::unique_ptr<test::ChildProcess> start_publisher(const std::string &file, bool realtime) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    if (realtime) argv.push_back("-re");
    argv.insert(argv.end(), {"-i", path(file), "-c", "copy", "-f", "flv", relay_.url("live/t")});
    return std::make_unique<test::ChildProcess>(argv, path("publisher.err"));
  }

  test::TempDir dir_;
  test::RelayProcess relay_;
};

TEST_F(FfmpegRelayTest, RealTimePublisherReachesEarlyAndLatePlayers) {
  make_source("src.flv", 6, "600k");
  std::vector<Packet> published = demux_file("src.flv");
  ASSERT_GT(published.size(), 300u);

  auto early = start_player("early.md5");
  ASSERT_TRUE(wait_playing("early.md5")) << log_tail("early.md5");
  // A little more: the player is surely waiting before the stream starts,
  // well within its read timeout.
  std::this_thread::sleep_for(500ms);
  auto publisher = start_publisher("src.flv", true);
  // Mid-stream: past the second keyframe of the six seconds (as the early
  // player shows), with more than two seconds to go.
  ASSERT_TRUE(wait_video_packets("early.md5", 60)) << log_tail("early.md5");
  auto late = start_player("late.md5", {"-t", "2"});

  EXPECT_EQ(publisher->stop(0, 30000), 0) << test::read_file(path("publisher.err"));
  EXPECT_EQ(late->stop(0, 30000), 0) << log_tail("late.md5");
  EXPECT_EQ(early->stop(0, 30000), 0) << log_tail("early.md5");

  std::vector<Packet> early_packets = parse_framemd5(test::read_file(path("early.md5")));
  EXPECT_TRUE(early_packets == published) << first_difference(early_packets, published);

  std::vector<Packet> late_packets = parse_framemd5(test::read_file(path("late.md5")));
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
  ASSERT_TRUE(wait_playing("player.md5")) << log_tail("player.md5");
  auto publisher = start_publisher("big.flv", false);
  EXPECT_EQ(publisher->stop(0, 60000), 0) << test::read_file(path("publisher.err"));
  EXPECT_EQ(player->stop(0, 60000), 0) << log_tail("player.md5");
  const std::vector<Packet> played = parse_framemd5(test::read_file(path("player.md5")));
  EXPECT_TRUE(played == published) << first_difference(played, published);
}

// A whole file pushed without -re goes out in well under a second; the
// relay has to slow the publisher down (TCP) instead of closing it. Before,
// its event queue overflowed and the publisher was cut off after a few
// hundred milliseconds. Players: an ffmpeg player started first, and with a
// hundred players 99 light ones of the test's own beside it, each checked
// against the file's tags.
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
  static std::vector<Tag> media_of(const test::RtmpPeer &p) {
    std::vector<Tag> out;
    for (const test::PeerMessage &m : p.received()) {
      if (m.type() == 8 || m.type() == 9) out.push_back({m.type(), m.header.timestamp, m.payload});
    }
    return out;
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
    make_source("src.flv", 60, "100k", false, "48k", "320x240");
  } else {
    make_audio_source("src.flv", 60, "24k");
  }
  const std::vector<Packet> published = demux_file("src.flv");
  const std::vector<Tag> tags = flv_media_tags(test::read_file(path("src.flv")));
  ASSERT_GT(tags.size(), 2500u);

  start_light_players(param.light_players);
  auto player = start_player("player.md5");
  ASSERT_TRUE(wait_playing("player.md5")) << log_tail("player.md5");
  auto publisher = start_publisher("src.flv", false);
  read_light_players(tags.size(), 60000);
  EXPECT_EQ(publisher->stop(0, 60000), 0) << test::read_file(path("publisher.err"));
  // The publisher was not cut off (its own end writes a line at most after
  // its last message was taken).
  const std::string relay_log = relay_.stderr_text();
  for (const char *cut : {"event queue full", "Internal error", "receive buffer limit"}) {
    EXPECT_EQ(relay_log.find(cut), std::string::npos) << relay_log;
  }
  EXPECT_EQ(player->stop(0, 60000), 0) << log_tail("player.md5");

  const std::vector<Packet> played = parse_framemd5(test::read_file(path("player.md5")));
  EXPECT_TRUE(played == published) << first_difference(played, published);
  for (size_t i = 0; i < light_.size(); ++i) {
    SCOPED_TRACE("light player " + std::to_string(i));
    const std::vector<Tag> got = media_of(*light_[i]);
    EXPECT_TRUE(got == tags) << first_difference(got, tags);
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
