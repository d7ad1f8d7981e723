// The fan-out benchmark's stream: an H.264/AAC FLV made by ffmpeg, its tags,
// and the publish schedule built from them, which players check what they
// receive against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/frame_class.h"
#include "result.h"

namespace kavrel::fanout {

// What ffmpeg is asked to make.
struct MediaSpec {
  int seconds = 10;
  int width = 1280;
  int height = 720;
  int fps = 30;
  int video_kbps = 3000;
  int audio_kbps = 128;
  int gop_frames = 60;
};

// Writes spec.seconds of testsrc2 video (libx264, constant GOP, no scene-cut
// keyframes) and a sine tone (AAC, 48 kHz stereo) to path as FLV. ffmpeg's
// own messages go to log_path. false with a reason when ffmpeg is missing or
// fails.
bool generate_flv(const MediaSpec &spec, const std::string &path, const std::string &log_path,
                  std::string &error);

// One audio (kind 0), video (1) or script data (2) tag of an FLV file; body
// views the file's bytes.
struct FlvTag {
  uint32_t kind = 0;
  uint32_t timestamp = 0;
  std::span<const uint8_t> body;
};

// The tags of a whole FLV file: a header of at least 9 bytes, then records of
// an 11-byte tag header, the body and a 4-byte previous-tag size. Tags of
// other types are passed over. Invalid for a file that is not FLV, an
// encrypted tag or a body that runs past the end.
Result parse_flv(std::span<const uint8_t> file, std::vector<FlvTag> &tags);

// One message the publisher sends, in publish order.
struct ScheduledMessage {
  uint32_t kind = 0;
  uint32_t timestamp = 0;  // milliseconds; also when it is due after the first
  media::FrameClass frame_class = media::FrameClass::Ordinary;
  std::span<const uint8_t> payload;
};

// The whole publish schedule: the metadata (wrapped in "@setDataFrame" as
// encoders send it) and the sequence headers once, then the file's frames
// over and over, shifted by the file's length each round, until a duration
// is covered. Frames are the audio and video messages other than sequence
// headers; a frame's position among the frames of its kind is its sequence
// number, which is what players count.
//
// Immutable once built, so every thread reads it freely. Payloads view the
// tags' file bytes and the schedule's own metadata copy: the file must
// outlive it, and it must not be copied (the views would dangle).
class Schedule {
 public:
  Schedule() = default;
  Schedule(const Schedule &) = delete;
  Schedule &operator=(const Schedule &) = delete;

  // Invalid when the tags hold no onMetaData, no AVC or AAC sequence header
  // or no video keyframe to start from, or when a kind's frame timestamps
  // do not rise strictly.
  Result build(const std::vector<FlvTag> &tags, uint32_t duration_ms);

  std::span<const ScheduledMessage> messages() const { return messages_; }
  // The message positions of kind's frames (kind 0 or 1), in order.
  std::span<const uint32_t> frames(uint32_t kind) const { return frames_[kind]; }
  // The sequence number of kind's frame with this timestamp and payload size,
  // or -1 when no published frame has both.
  int64_t find_frame(uint32_t kind, uint32_t timestamp, size_t size) const;
  // How many of kind's frames lie among the first `count` messages.
  uint32_t frames_before(uint32_t kind, size_t count) const;

  // Length of one round of the file, and the average bit rate of its
  // messages (kbit/s), for the report.
  uint32_t round_ms() const { return round_ms_; }
  double kbit_per_s() const { return kbit_per_s_; }
  // Time between keyframes in the file, milliseconds (0 with one keyframe).
  uint32_t keyframe_interval_ms() const { return keyframe_interval_ms_; }

 private:
  void add(uint32_t kind, uint32_t timestamp, media::FrameClass frame_class,
           std::span<const uint8_t> payload);

  std::vector<uint8_t> metadata_;
  std::vector<ScheduledMessage> messages_;
  std::array<std::vector<uint32_t>, 2> frames_;
  // Frame timestamps by kind, rising strictly (each round starts after the
  // last one ended), for find_frame.
  std::array<std::vector<uint32_t>, 2> frame_times_;
  uint32_t round_ms_ = 0;
  double kbit_per_s_ = 0;
  uint32_t keyframe_interval_ms_ = 0;
};

}  // namespace kavrel::fanout
