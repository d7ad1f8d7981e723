// Test media for the fan-out benchmark: ffmpeg, FLV tags, publish schedule.
#include "fanout/media.h"

#include <signal.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "media/tag_header.h"
#include "message/amf0.h"
#include "support/process.h"

namespace kavrel::fanout {

namespace {

constexpr uint8_t kFlvAudio = 8;
constexpr uint8_t kFlvVideo = 9;
constexpr uint8_t kFlvScript = 18;
// A flag within the tag's type byte, not a type of its own: an encrypted audio tag carries 8 + 32
// = 40.
constexpr uint8_t kFlvEncryptedBit = 0x20;
constexpr uint8_t kAvcEndOfSequence = 2;  // AVC packet type
constexpr int kFfmpegTimeoutMs = 300 * 1000;

}  // namespace

// Runs ffmpeg to write a test picture and a sine tone to path, and blocks until it ends. Returns
// false with the reason in error; ffmpeg's own messages go to log_path.
bool generate_flv(const MediaSpec &spec, const std::string &path, const std::string &log_path,
                  std::string &error) {
  const std::string video = "testsrc2=size=" + std::to_string(spec.width) + "x" +
                            std::to_string(spec.height) + ":rate=" + std::to_string(spec.fps);
  const std::string kbps = std::to_string(spec.video_kbps) + "k";
  const std::string gop = std::to_string(spec.gop_frames);
  // The peak rate equals the average and the buffer holds two seconds of it (3000k gives 6000k),
  // which keeps the bit rate close to even. Scene-cut detection is off because it would add
  // keyframes between the fixed ones.
  const std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", video,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
      std::to_string(spec.seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
      "-b:v", kbps, "-maxrate", kbps, "-bufsize", std::to_string(2 * spec.video_kbps) + "k",
      // A keyframe exactly every GOP, so late joiners meet the same cadence
      // on every server.
      "-g", gop, "-keyint_min", gop, "-sc_threshold", "0", "-c:a", "aac", "-b:a",
      std::to_string(spec.audio_kbps) + "k", "-ac", "2", "-f", "flv", path};
  test::Process ffmpeg;
  if (!ffmpeg.start(argv, {.output_file = log_path}, error)) return false;
  if (!ffmpeg.wait(kFfmpegTimeoutMs)) {
    ffmpeg.stop(SIGKILL, 1000);
    error = "ffmpeg did not finish (see " + log_path + ")";
    return false;
  }
  if (!ffmpeg.exited_cleanly()) {
    error = "ffmpeg failed with " + ffmpeg.status() + " (see " + log_path + ")";
    return false;
  }
  return true;
}

// Collects the audio, video and script tags in file order and passes over other types. Bodies are
// views into file, not copies, so file must outlive tags. After Invalid, tags may hold those read
// before the bad one.
Result parse_flv(std::span<const uint8_t> file, std::vector<FlvTag> &tags) {
  tags.clear();
  buffer::ByteReader r(file);
  uint8_t signature[3] = {};
  uint8_t version = 0;
  uint8_t flags = 0;
  uint32_t header_size = 0;
  if (r.read_exact(signature, 3) != Result::Ok ||
      std::string_view(reinterpret_cast<const char *>(signature), 3) != "FLV" ||
      r.read_u8(version) != Result::Ok || r.read_u8(flags) != Result::Ok ||
      r.read_u32be(header_size) != Result::Ok || header_size < 9 || header_size > file.size()) {
    return Result::Invalid;
  }
  // The header states its own length, at least the 9 bytes just read; seeking there passes over
  // anything extra in a longer one.
  r.seek(header_size);
  if (r.skip(4) != Result::Ok) return Result::Invalid;  // previous tag size 0
  while (r.remaining() > 0) {
    uint8_t type = 0;
    uint32_t size = 0;
    uint32_t time_low = 0;
    uint8_t time_high = 0;
    uint32_t stream_id = 0;
    std::span<const uint8_t> body;
    // The order of these reads is the file layout, and the chain stops at the first that fails. A
    // tag takes 11 bytes, its body and a 4-byte trailer, so one cut short anywhere makes the file
    // Invalid.
    if (r.read_u8(type) != Result::Ok || r.read_u24be(size) != Result::Ok ||
        r.read_u24be(time_low) != Result::Ok || r.read_u8(time_high) != Result::Ok ||
        r.read_u24be(stream_id) != Result::Ok || r.read_span(size, body) != Result::Ok ||
        r.skip(4) != Result::Ok) {
      return Result::Invalid;
    }
    // Without this check an encrypted tag would match none of the types below and vanish
    // unnoticed.
    if ((type & kFlvEncryptedBit) != 0) return Result::Invalid;
    // The low 24 bits come first in the file and the top 8 after them: a high byte of 1 with low
    // bits of 0 is 16777216 ms.
    const uint32_t timestamp = (uint32_t{time_high} << 24) | time_low;
    if (type == kFlvAudio) tags.push_back({media::kKindAudio, timestamp, body});
    if (type == kFlvVideo) tags.push_back({media::kKindVideo, timestamp, body});
    if (type == kFlvScript) tags.push_back({media::kKindData, timestamp, body});
  }
  return Result::Ok;
}

// Appends a message and, for a real frame, its position and time to two lists per kind. The lists
// stay parallel and positions only rise, which find_frame and frames_before depend on. Sequence
// headers and metadata stay out, as they are not counted as frames.
void Schedule::add(uint32_t kind, uint32_t timestamp, media::FrameClass frame_class,
                   std::span<const uint8_t> payload) {
  if (kind != media::kKindData && frame_class != media::FrameClass::VideoSequenceHeader &&
      frame_class != media::FrameClass::AudioSequenceHeader) {
    frames_[kind].push_back(static_cast<uint32_t>(messages_.size()));
    frame_times_[kind].push_back(timestamp);
  }
  messages_.push_back({kind, timestamp, frame_class, payload});
}

Result Schedule::build(const std::vector<FlvTag> &tags, uint32_t duration_ms) {
  messages_.clear();
  for (uint32_t kind : {media::kKindAudio, media::kKindVideo}) {
    frames_[kind].clear();
    frame_times_[kind].clear();
  }
  // These, and the pointers in Frame below, refer to elements of tags and are used only within
  // this call. The first of each is kept and sent once at the head, so rounds repeat frames alone.
  const FlvTag *metadata = nullptr;
  const FlvTag *video_config = nullptr;
  const FlvTag *audio_config = nullptr;
  struct Frame {
    const FlvTag *tag;
    media::FrameClass frame_class;
  };
  std::vector<Frame> frames;
  uint32_t last_time = 0;
  uint64_t round_bytes = 0;
  std::vector<uint32_t> keyframe_times;
  for (const FlvTag &t : tags) {
    if (t.body.empty()) continue;
    const media::FrameClass c = media::classify_frame(t.kind, t.body.data(), t.body.size());
    if (t.kind == media::kKindData) {
      if (metadata == nullptr && media::init_cache::is_metadata(t.body.data(), t.body.size())) {
        metadata = &t;
      }
      continue;
    }
    if (c == media::FrameClass::VideoSequenceHeader) {
      if (video_config == nullptr) video_config = &t;
      continue;
    }
    if (c == media::FrameClass::AudioSequenceHeader) {
      if (audio_config == nullptr) audio_config = &t;
      continue;
    }
    // The AVC end of sequence closes the file, not a round.
    if (t.kind == media::kKindVideo && t.body.size() >= 2 &&
        (t.body[0] & 0x0F) == media::kLegacyAvcCodecId && t.body[1] == kAvcEndOfSequence) {
      continue;
    }
    if (c == media::FrameClass::VideoKeyframe) keyframe_times.push_back(t.timestamp);
    frames.push_back({&t, c});
    // Audio and video are interleaved, so the last tag in the file need not have the latest time.
    last_time = std::max(last_time, t.timestamp);
    round_bytes += t.body.size();
  }
  if (metadata == nullptr || video_config == nullptr || audio_config == nullptr ||
      keyframe_times.empty()) {
    return Result::Invalid;
  }
  // The first round must start on a keyframe, so every player that joins
  // before the publisher meets one first.
  const auto first_key = std::find_if(frames.begin(), frames.end(), [](const Frame &f) {
    return f.frame_class == media::FrameClass::VideoKeyframe;
  });
  frames.erase(frames.begin(), first_key);
  // One frame's worth of silence between rounds keeps every kind's
  // timestamps rising strictly, which find_frame relies on.
  round_ms_ = last_time + 40;
  // Bits per millisecond equal kbit per second: 750000 bytes over 2000 ms are 3000 kbit/s.
  kbit_per_s_ = static_cast<double>(round_bytes) * 8.0 / static_cast<double>(round_ms_);
  if (keyframe_times.size() > 1) keyframe_interval_ms_ = keyframe_times[1] - keyframe_times[0];

  // Encoders send the metadata as "@setDataFrame" then the file's body.
  buffer::ByteBuffer wrapped = buffer::ByteBuffer::create();
  KAVREL_TRY(amf0::write_string(wrapped, "@setDataFrame"));
  KAVREL_TRY(wrapped.append(metadata->body));
  // The message added next views metadata_, so it must be stored in the member first and stay
  // unchanged while the schedule is in use.
  metadata_ = wrapped.take_unread();
  add(media::kKindData, 0, media::FrameClass::Ordinary, metadata_);
  add(media::kKindVideo, 0, media::FrameClass::VideoSequenceHeader, video_config->body);
  add(media::kKindAudio, 0, media::FrameClass::AudioSequenceHeader, audio_config->body);
  // Each round repeats the frames with their times shifted by round_ms_. With a round of 10040 ms
  // and a duration of 25000, rounds start at 0, 10040 and 20080, and the third ends at its first
  // frame stamped 4920 or later.
  for (uint32_t shift = 0; shift < duration_ms; shift += round_ms_) {
    for (const Frame &f : frames) {
      const uint32_t at = shift + f.tag->timestamp;
      if (at >= duration_ms) break;
      add(f.tag->kind, at, f.frame_class, f.tag->body);
    }
  }
  // Finds a neighbouring pair that does not rise, so times of 0, 33, 33 are refused. A repeated
  // time would leave the lookup by timestamp ambiguous.
  for (const std::vector<uint32_t> &times : frame_times_) {
    if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<uint32_t>()) !=
        times.end()) {
      return Result::Invalid;
    }
  }
  return Result::Ok;
}

// Returns the frame's index among those of its kind, or -1. Indexes are consecutive, so a gap or a
// step back in them shows a lost or reordered frame.
int64_t Schedule::find_frame(uint32_t kind, uint32_t timestamp, size_t size) const {
  if (kind > media::kKindVideo) return -1;
  const std::vector<uint32_t> &times = frame_times_[kind];
  const auto it = std::lower_bound(times.begin(), times.end(), timestamp);
  if (it == times.end() || *it != timestamp) return -1;
  const auto seq = static_cast<size_t>(it - times.begin());
  // The size must match too, which can tell a frame from another message with the same kind and
  // time, such as a sequence header sent at 0.
  return messages_[frames_[kind][seq]].payload.size() == size ? static_cast<int64_t>(seq) : -1;
}

// Counts the frames of a kind among the first count messages. With video frames at positions 3, 5
// and 8, a count of 6 gives 2. kind must be audio or video, as it indexes the lists directly.
uint32_t Schedule::frames_before(uint32_t kind, size_t count) const {
  const std::vector<uint32_t> &positions = frames_[kind];
  return static_cast<uint32_t>(std::lower_bound(positions.begin(), positions.end(), count) -
                               positions.begin());
}

}  // namespace kavrel::fanout
