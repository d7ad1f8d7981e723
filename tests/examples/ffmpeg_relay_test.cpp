// ffmpeg as publisher and players of kavrel-relay: what the players demux
// is, packet for packet, what the publisher sent.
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

// Where two packet lists first differ, for a failure message.
std::string first_difference(const std::vector<Packet> &got, const std::vector<Packet> &want) {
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

class FfmpegRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_tool("ffmpeg", "-version")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(relay_.start()) << relay_.stderr_text();
  }

  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  // An H.264/AAC FLV of the given length and video bit rate; with noise on
  // the picture the encoder needs all of that rate.
  void make_source(const std::string &file, int seconds, const std::string &bitrate,
                   bool noisy = false, const std::string &size = "640x360") {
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
                                                  "64k",
                                                  "-f",
                                                  "flv",
                                                  path(file)});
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
  // finishes normally (the relay's pings to an idle player come at most
  // every five seconds, so the timeout must be shorter). Its debug log tells
  // when it has sent its play.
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

// A publisher that streams in real time for longer than the keepalive's
// spacing ends its stream with everything it sent delivered, and leaves in
// order: nothing unread on its socket when it closes, so its kernel does not
// reset the connection and throw away its last bytes.
TEST_F(FfmpegRelayTest, LongRealTimeStreamArrivesWholeAndEndsInOrder) {
  make_source("long.flv", 30, "150k", false, "320x180");
  std::vector<Packet> published = demux_file("long.flv");
  ASSERT_GT(published.size(), 1500u);

  auto player = start_player("whole.md5");
  ASSERT_TRUE(wait_playing("whole.md5")) << log_tail("whole.md5");
  std::this_thread::sleep_for(500ms);
  auto publisher = start_publisher("long.flv", true);
  EXPECT_EQ(publisher->stop(0, 90000), 0) << test::read_file(path("publisher.err"));
  EXPECT_EQ(player->stop(0, 30000), 0) << log_tail("whole.md5");

  const std::vector<Packet> played = parse_framemd5(test::read_file(path("whole.md5")));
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

}  // namespace
}  // namespace kavrel
