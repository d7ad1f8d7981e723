// Real players joining kavrel-relay inside groups of pictures while ffmpeg
// publishes in real time: H.264/AAC with B-frames, and with Debian 13's
// ffmpeg 7 HEVC, AV1 and VP9 over Enhanced RTMP. rtmpdump and ffmpeg
// players join at different points, and each recording decodes without an
// error line; an rtmpdump recording holds onMetaData with the stream's size,
// and a late joiner of an Enhanced RTMP stream gets its colour description
// right after the sequence header.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/frame_class.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "media/message_facts.h"
#include "support/ffmpeg_media.h"
#include "support/flv.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// One player of live/<name> writing what it gets to an FLV file: rtmpdump,
// stopped by the test, or an ffmpeg that records for a few seconds.
class Recorder {
 public:
  static std::unique_ptr<Recorder> rtmpdump(const std::string &url, const std::string &path) {
    return std::unique_ptr<Recorder>(
        new Recorder({"rtmpdump", "-q", "-v", "-r", url, "-o", path}, path, true));
  }
  static std::unique_ptr<Recorder> ffmpeg(const std::string &program, const std::string &url,
                                          const std::string &path, int seconds) {
    return std::unique_ptr<Recorder>(
        new Recorder({program, "-v", "error", "-rw_timeout", "3000000", "-i", url, "-c", "copy",
                      "-t", std::to_string(seconds), "-f", "flv", "-y", path},
                     path, false));
  }

  // rtmpdump records until it is interrupted; ffmpeg ends by itself.
  void finish() {
    const int code = child_.stop(stopped_ ? SIGINT : 0, 30000);
    EXPECT_NE(code, -1) << path_ << " did not end: " << test::read_file(path_ + ".log");
  }
  const std::string &path() const { return path_; }
  std::string log() const { return test::read_file(path_ + ".log"); }

 private:
  Recorder(const std::vector<std::string> &argv, std::string path, bool stopped)
      : path_(std::move(path)), stopped_(stopped) {
    std::string error;
    EXPECT_TRUE(child_.start(argv, {.output_file = path_ + ".log"}, error)) << error;
  }

  test::Process child_;
  std::string path_;
  bool stopped_;
};

// What the decoder says about a recording at level error: nothing for a
// stream it decodes cleanly.
std::string decode_errors(const std::string &ffmpeg, const std::string &path) {
  return test::run_process({ffmpeg, "-v", "error", "-i", path, "-f", "null", "-"}).output;
}

std::vector<test::FlvTag> tags_of(const std::string &path) {
  std::vector<test::FlvTag> tags;
  EXPECT_TRUE(test::read_flv_file(path, tags)) << path;
  return tags;
}

bool is_video_keyframe(const test::FlvTag &t) {
  return t.type == 9 && media::classify_frame(media::kKindVideo, t.body.data(), t.body.size()) ==
                            media::FrameClass::VideoKeyframe;
}

// The Number that follows a property key in an AMF0 object or ECMA array
// body, found by the key's bytes.
std::optional<double> number_after(const std::vector<uint8_t> &body, std::string_view key) {
  std::vector<uint8_t> pattern = {0, static_cast<uint8_t>(key.size())};
  pattern.insert(pattern.end(), key.begin(), key.end());
  pattern.push_back(0x00);  // Number marker
  auto at = std::search(body.begin(), body.end(), pattern.begin(), pattern.end());
  if (at == body.end() || body.end() - at < static_cast<ptrdiff_t>(pattern.size() + 8)) return {};
  uint64_t bits = 0;
  for (auto p = at + static_cast<ptrdiff_t>(pattern.size()), end = p + 8; p != end; ++p) {
    bits = bits << 8 | *p;
  }
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The first data tag is onMetaData itself, not the publisher's
// @setDataFrame, with the stream's width and height.
void expect_metadata_tag(const std::vector<test::FlvTag> &tags, double width, double height) {
  auto data = std::find_if(tags.begin(), tags.end(), [](const auto &t) { return t.type == 18; });
  ASSERT_NE(data, tags.end()) << "no data tag";
  const std::vector<uint8_t> name = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e',
                                     't',  'a',  'D',  'a', 't', 'a'};
  ASSERT_GE(data->body.size(), name.size());
  EXPECT_TRUE(std::equal(name.begin(), name.end(), data->body.begin()));
  EXPECT_EQ(number_after(data->body, "width"), width);
  EXPECT_EQ(number_after(data->body, "height"), height);
}

class LateJoinPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_tool("ffmpeg", "-version")) GTEST_SKIP() << "ffmpeg is not installed";
    if (!test::has_tool("rtmpdump", "-h")) GTEST_SKIP() << "rtmpdump is not installed";
    // Publisher and players all come from 127.0.0.1.
    ASSERT_TRUE(relay_.start({"--max-conns-per-ip", "16"})) << relay_.stderr_text();
  }

  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  std::unique_ptr<test::Process> publish(const std::string &ffmpeg, const std::string &file,
                                         const std::string &name) {
    auto publisher = std::make_unique<test::Process>();
    std::string error;
    EXPECT_TRUE(publisher->start({ffmpeg, "-v", "error", "-re", "-i", path(file), "-c", "copy",
                                  "-f", "flv", relay_.url("live/" + name)},
                                 {.output_file = path(name + ".publisher.log")}, error))
        << error;
    return publisher;
  }

  // Each recording holds video from a keyframe on, and ffmpeg decodes all
  // of it without an error line.
  void expect_decodes_cleanly(const std::string &ffmpeg, const Recorder &r, size_t min_keyframes) {
    SCOPED_TRACE(r.path());
    const std::vector<test::FlvTag> tags = tags_of(r.path());
    size_t keyframes = 0;
    for (const test::FlvTag &t : tags) keyframes += is_video_keyframe(t) ? 1 : 0;
    EXPECT_GE(keyframes, min_keyframes) << r.log();
    EXPECT_EQ(decode_errors(ffmpeg, r.path()), "");
  }

  test::TempDir dir_;
  test::RelayProcess relay_;
};

TEST_F(LateJoinPeersTest, PlayersJoiningInsideGroupsOfPicturesDecodeCleanly) {
  std::string output;
  // Ten seconds, a keyframe every two, B-frames.
  ASSERT_TRUE(test::make_test_flv(path("src.flv"), 10, "300k", false, output, "320x240", "64k", 50))
      << output;
  auto publisher = publish("ffmpeg", "src.flv", "g");
  const std::string url = relay_.url("live/g");
  std::this_thread::sleep_for(2700ms);
  auto first = Recorder::rtmpdump(url, path("first.flv"));
  std::this_thread::sleep_for(900ms);
  auto second = Recorder::ffmpeg("ffmpeg", url, path("second.flv"), 3);
  std::this_thread::sleep_for(1700ms);
  auto third = Recorder::rtmpdump(url, path("third.flv"));
  std::this_thread::sleep_for(1200ms);
  first->finish();
  std::this_thread::sleep_for(2500ms);
  third->finish();
  second->finish();
  EXPECT_EQ(publisher->stop(0, 30000), 0) << test::read_file(path("g.publisher.log"));

  // The cached keyframe each starts with, and at least the next one.
  for (const Recorder *r : {first.get(), second.get(), third.get()}) {
    expect_decodes_cleanly("ffmpeg", *r, 2);
  }
  for (const Recorder *r : {first.get(), third.get()}) {
    SCOPED_TRACE(r->path());
    expect_metadata_tag(tags_of(r->path()), 320, 240);
  }
}

struct EnhancedCodec {
  const char *name;
  std::vector<std::string> encoder;
};

void PrintTo(const EnhancedCodec &c, std::ostream *out) { *out << c.name; }

class EnhancedLateJoinTest : public LateJoinPeersTest,
                             public ::testing::WithParamInterface<EnhancedCodec> {
 protected:
  void SetUp() override {
    std::string reason;
    ffmpeg7_ = test::enhanced_ffmpeg(reason);
    if (ffmpeg7_.empty()) GTEST_SKIP() << reason;
    LateJoinPeersTest::SetUp();
  }

  std::string ffmpeg7_;
};

TEST_P(EnhancedLateJoinTest, LateJoinersDecodeCleanlyAndGetTheColourDescription) {
  const EnhancedCodec &codec = GetParam();
  // Eight seconds, a keyframe every two, and a colour description, which
  // ffmpeg sends as a video metadata packet.
  std::vector<std::string> argv = {
      ffmpeg7_, "-v",    "error", "-y",
      "-f",     "lavfi", "-i",    "testsrc=size=320x240:rate=25",
      "-f",     "lavfi", "-i",    "sine=frequency=440:sample_rate=44100",
      "-t",     "8"};
  argv.insert(argv.end(), codec.encoder.begin(), codec.encoder.end());
  argv.insert(argv.end(), {"-b:v", "300k", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                           "-colorspace", "bt2020nc", "-c:a", "aac", "-b:a", "64k", "-f", "flv",
                           path("src.flv")});
  const test::ProcessResult made = test::run_process(argv);
  ASSERT_EQ(made.exit_code, 0) << made.output;

  auto publisher = publish(ffmpeg7_, "src.flv", codec.name);
  const std::string url = relay_.url(std::string("live/") + codec.name);
  std::this_thread::sleep_for(3100ms);
  auto dump = Recorder::rtmpdump(url, path("dump.flv"));
  std::this_thread::sleep_for(500ms);
  auto player = Recorder::ffmpeg(ffmpeg7_, url, path("player.flv"), 3);
  std::this_thread::sleep_for(3500ms);
  dump->finish();
  player->finish();
  EXPECT_EQ(publisher->stop(0, 30000), 0)
      << test::read_file(path(codec.name + std::string(".publisher.log")));

  expect_decodes_cleanly(ffmpeg7_, *dump, 2);
  expect_decodes_cleanly(ffmpeg7_, *player, 2);

  // The publisher's colour description, as ffmpeg wrote it into the file.
  auto is_colour = [](const test::FlvTag &t) {
    return t.type == 9 &&
           media::message_facts(media::kKindVideo, t.body.data(), t.body.size()).video_metadata;
  };
  const std::vector<test::FlvTag> source = tags_of(path("src.flv"));
  auto published = std::find_if(source.begin(), source.end(), is_colour);
  ASSERT_NE(published, source.end()) << "ffmpeg wrote no video metadata packet";
  ASSERT_TRUE(media::init_cache::parse_color_info(published->body.data(), published->body.size()));

  // rtmpdump keeps the tags as they came: the sequence start, the colour
  // description, then (after the audio header) the cached keyframe.
  const std::vector<test::FlvTag> tags = tags_of(dump->path());
  std::vector<const test::FlvTag *> video;
  for (const test::FlvTag &t : tags) {
    if (t.type == 9) video.push_back(&t);
  }
  ASSERT_GE(video.size(), 3u);
  EXPECT_EQ(video[0]->body.at(0) & 0x8F, 0x80) << "not a sequence start";
  EXPECT_TRUE(video[1]->body == published->body)
      << "no colour description after the sequence start";
  EXPECT_TRUE(is_video_keyframe(*video[2]));
  expect_metadata_tag(tags, 320, 240);
}

INSTANTIATE_TEST_SUITE_P(
    , EnhancedLateJoinTest,
    ::testing::Values(
        // Open groups of pictures (x265's default): every keyframe after the
        // first is a CRA picture followed by leading pictures that refer to
        // the group before it.
        EnhancedCodec{"hevc",
                      {"-c:v", "libx265", "-x265-params",
                       "log-level=error:keyint=50:min-keyint=50:scenecut=0:bframes=3:b-adapt=0"}},
        EnhancedCodec{"av1", {"-c:v", "libsvtav1", "-preset", "10", "-g", "50"}},
        EnhancedCodec{
            "vp9", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "50"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel
