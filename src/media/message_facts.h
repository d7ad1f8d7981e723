// The facts about one audio, video or data message that the relay and the
// stream cache need, worked out once where the message enters the server and
// carried with it from then on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/frame_class.h"

namespace kavrel::media {

// A set of video track ids (0..255), kept in place so that a player's set and
// an event's set meet without allocation.
class TrackSet {
 public:
  void add(uint8_t id) { words_[id >> 6] |= uint64_t{1} << (id & 63); }
  bool has(uint8_t id) const { return (words_[id >> 6] >> (id & 63) & 1) != 0; }
  // Every track of other is in this set.
  bool covers(const TrackSet &other) const {
    for (size_t k = 0; k < kWords; ++k) {
      if ((other.words_[k] & ~words_[k]) != 0) return false;
    }
    return true;
  }
  // Some track is in both sets.
  bool meets(const TrackSet &other) const {
    for (size_t k = 0; k < kWords; ++k) {
      if ((other.words_[k] & words_[k]) != 0) return true;
    }
    return false;
  }
  void add_all(const TrackSet &other) {
    for (size_t k = 0; k < kWords; ++k) words_[k] |= other.words_[k];
  }
  void remove_all(const TrackSet &other) {
    for (size_t k = 0; k < kWords; ++k) words_[k] &= ~other.words_[k];
  }
  void clear() { *this = TrackSet(); }
  bool empty() const { return TrackSet().covers(*this); }
  bool operator==(const TrackSet &) const = default;

 private:
  static constexpr size_t kWords = 4;
  uint64_t words_[kWords] = {};
};

// What a video message is to a player's decoder.
enum class VideoPicture : uint8_t {
  // Not a picture of its own: a sequence header, a metadata packet, a
  // command frame, or not video at all.
  None = 0,
  // A keyframe: decoding can start here.
  Keyframe = 1,
  // Any other frame: it is decoded from the pictures before it.
  Dependent = 2,
  // Pictures that follow their keyframe in decode order and come before it
  // in display order. Leading: decoded from pictures before that keyframe
  // (an HEVC RASL picture); no later picture but another leading one refers
  // to it, and a decoder that starts at the keyframe cannot decode it.
  Leading = 3,
  // DecodableLeading: decoded from the keyframe on (an HEVC RADL picture).
  DecodableLeading = 4,
};

struct MessageFacts {
  FrameClass frame_class = FrameClass::Ordinary;
  // What a sequence header whose record fails its check tried to be (see
  // FrameClassDetail).
  FrameClass failed_header = FrameClass::Ordinary;
  // The drop class while the stream's video layout is known, and while it
  // is not: which applies is only known when the message is relayed.
  DropClass drop_video_known = DropClass::Never;
  DropClass drop_video_unknown = DropClass::Never;
  VideoPicture picture = VideoPicture::None;
  // An Enhanced RTMP multitrack audio or video packet.
  bool multitrack = false;
  // A data message that is onMetaData.
  bool metadata = false;
  // An Enhanced RTMP video metadata packet (the colour description): packet
  // type 4, or a multitrack packet whose tracks carry that type.
  bool video_metadata = false;
  // A multitrack sequence start (one that failed its check too) or video
  // metadata packet that names exactly one track, and that track's id.
  bool one_track = false;
  uint8_t track = 0;
  // Video: the tracks the message carries; a message that is not multitrack
  // is track 0.
  TrackSet tracks;

  DropClass drop_class(bool video_known) const {
    return video_known ? drop_video_known : drop_video_unknown;
  }
  bool operator==(const MessageFacts &) const = default;
};

// The facts of a message of kind (0 audio, 1 video, any other data) from its
// body after ModEx stripping (a data body as it came).
MessageFacts message_facts(uint32_t kind, const uint8_t *body, size_t length);

}  // namespace kavrel::media
