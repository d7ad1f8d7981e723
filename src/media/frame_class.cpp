// Frame and drop classification.
#include "media/frame_class.h"

#include "ertmp/multitrack_media.h"
#include "media/codec_config.h"
#include "media/frame_info.h"
#include "media/tag_header.h"

namespace kavrel::media {

namespace mt = ertmp::multitrack_media;

namespace {

constexpr uint8_t kAudioMultitrackByte = (kAudioExHeaderFormat << 4) | kAudioMultitrack;
constexpr size_t kExHeaderLength = 5;  // byte 0 and the FourCC

constexpr FrameClassDetail plain(FrameClass cls) { return {cls, FrameClass::Ordinary}; }

// Every sequence-header form ends here, so that one whose record fails its
// check is known as a failed header and not only as an ordinary frame.
constexpr FrameClassDetail header(FrameClass cls, bool config_valid) {
  // Exactly one of the two fields carries the header class: cls when the record passed,
  // failed_header when it did not.
  return config_valid ? FrameClassDetail{cls, FrameClass::Ordinary}
                      : FrameClassDetail{FrameClass::Ordinary, cls};
}

FrameClassDetail classify_audio(const uint8_t *b, size_t n) {
  const uint8_t c = b[0];
  // Multitrack bodies are tested first because their configuration records sit inside the tracks
  // and need the multitrack walker, not the fixed offsets used below.
  if (c == kAudioMultitrackByte && mt::is_sequence_start(kKindAudio, b, n)) {
    return header(FrameClass::AudioSequenceHeader, mt::tracks_have_valid_config(kKindAudio, b, n));
  }
  if ((c >> 4) == kLegacyAacFormat && n >= 2 && b[1] == 0) {
    // The record follows the format byte and the packet type. A two-byte body hands over length 0,
    // which the check refuses, so it is reported as a failed header.
    return header(FrameClass::AudioSequenceHeader, codec_config::check_aac_asc(b + 2, n - 2));
  }
  if ((c >> 4) == kAudioExHeaderFormat && n >= kExHeaderLength && (c & 0x0F) == kSequenceStart) {
    return header(FrameClass::AudioSequenceHeader,
                  config_valid_for_fourcc(kKindAudio, fourcc_at(b + 1), b + kExHeaderLength,
                                          n - kExHeaderLength));
  }
  return plain(FrameClass::Ordinary);
}

FrameClassDetail classify_video(const uint8_t *b, size_t n) {
  const uint8_t c = b[0];
  const FrameClassDetail ordinary = plain(FrameClass::Ordinary);
  const FrameClassDetail keyframe = plain(FrameClass::VideoKeyframe);
  // The mask keeps the extended-header bit and the three frame-type bits. Testing commands first
  // means that no packet type can turn a command frame into a header or keyframe.
  if ((c & 0xF0) == (kVideoExHeaderBit | (kVideoFrameCommand << 4))) return ordinary;
  // The mask leaves out the frame-type bits, so multitrack bodies of every remaining frame type
  // come here.
  if ((c & 0x8F) == (kVideoExHeaderBit | kVideoMultitrack)) {
    if (mt::is_sequence_start(kKindVideo, b, n)) {
      return header(FrameClass::VideoSequenceHeader,
                    mt::tracks_have_valid_config(kKindVideo, b, n));
    }
    return mt::is_keyframe(b, n) ? keyframe : ordinary;
  }
  if ((c & kVideoExHeaderBit) == 0) {
    const uint8_t id = c & 0x0F;
    const uint8_t frame_type = c >> 4;
    // AVC and HEVC carry a packet type in byte 1: 0 is the sequence header
    // (then a 3-byte composition time and the record), 1 coded frames.
    const bool packetized = id == kLegacyAvcCodecId || id == kLegacyHevcCodecId;
    if (packetized && n >= 2 && b[1] == 0) {
      // The length test comes first so that no record is read past the body. A header of 2 to 4
      // bytes is therefore a failed header, not a plain ordinary frame.
      const bool valid =
          n >= 5 && (id == kLegacyAvcCodecId ? codec_config::check_avc_config(b + 5, n - 5)
                                             : codec_config::check_hevc_config(b + 5, n - 5));
      return header(FrameClass::VideoSequenceHeader, valid);
    }
    // Reached only after the sequence-header test, which therefore holds whatever the frame type
    // says.
    if (frame_type != kVideoFrameKey) return ordinary;
    if (!packetized) return keyframe;
    // A key frame type is not enough for AVC and HEVC: a packet type other than 1 carries no coded
    // frames and gives late joiners nothing to start from.
    return n >= 2 && b[1] == 1 ? keyframe : ordinary;
  }
  if (n < kExHeaderLength) return ordinary;
  const uint8_t frame_type = (c >> 4) & 7;
  const uint8_t packet_type = c & 0x0F;
  const FourCc code = fourcc_at(b + 1);
  switch (packet_type) {
    case kCodedFrames:
      // 8 is the five header bytes plus the 3-byte composition time; a shorter body is cut off
      // inside its header.
      if (has_composition_time(code) && n < 8) return ordinary;
      return frame_type == kVideoFrameKey ? keyframe : ordinary;
    // This form carries no composition time, so the five bytes already checked are enough.
    case kVideoCodedFramesX:
      return frame_type == kVideoFrameKey ? keyframe : ordinary;
    case kSequenceStart:
      return header(
          FrameClass::VideoSequenceHeader,
          config_valid_for_fourcc(kKindVideo, code, b + kExHeaderLength, n - kExHeaderLength));
    default:
      return ordinary;
  }
}

// Configuration and metadata packets that must reach every player whatever
// their frame class.
bool never_dropped(uint32_t kind, const uint8_t *b, size_t n) {
  const uint8_t c = b[0];
  if (kind == kKindAudio) {
    if (c == kAudioMultitrackByte) {
      // The multichannel configuration (4) is kept as well as the config packet (3).
      if (mt::is_config_packet(kKindAudio, b, n)) return true;
      // The order matters: b[1] is read only once the walker has accepted the body.
      return mt::is_well_formed(kKindAudio, b, n) && (b[1] & 0x0F) == kAudioMultichannelConfig;
    }
    const uint8_t packet_type = c & 0x0F;
    return (c >> 4) == kAudioExHeaderFormat && n >= kExHeaderLength &&
           (packet_type == kAudioConfigPacket || packet_type == kAudioMultichannelConfig);
  }
  // Legacy sequence headers are not handled here; drop_class_for keeps them by their frame class.
  if ((c & kVideoExHeaderBit) == 0) return false;
  const uint8_t frame_type = (c >> 4) & 7;
  const uint8_t packet_type = c & 0x0F;
  // Byte 0 alone decides this, so even a one-byte command is kept.
  if (frame_type == kVideoFrameCommand) return true;
  if (packet_type == kVideoMetadata && n >= kExHeaderLength) return true;
  return packet_type == kVideoMultitrack && mt::is_config_packet(kKindVideo, b, n);
}

}  // namespace

bool config_valid_for_fourcc(uint32_t kind, const FourCc &code, const uint8_t *body,
                             size_t length) {
  // These two codes are checked whatever the kind; only the Opus exception below looks at it.
  if (code == fourcc("avc1")) return codec_config::check_avc_config(body, length);
  if (code == fourcc("hvc1")) return codec_config::check_hevc_config(body, length);
  if (length > 0) return true;
  return kind == kKindAudio && code == fourcc("Opus");
}

FrameClassDetail classify_frame_detail(uint32_t kind, const uint8_t *body, size_t length) {
  // Both classifiers read byte 0 without a check, so an empty body must stop here.
  if (length == 0) return plain(FrameClass::Ordinary);
  if (kind == kKindAudio) return classify_audio(body, length);
  if (kind == kKindVideo) return classify_video(body, length);
  return plain(FrameClass::Ordinary);
}

FrameClass classify_frame(uint32_t kind, const uint8_t *body, size_t length) {
  return classify_frame_detail(kind, body, length).cls;
}

DropClass drop_class(uint32_t kind, const uint8_t *body, size_t length, bool video_known) {
  return drop_class_for(kind, body, length, classify_frame(kind, body, length), video_known);
}

DropClass drop_class_for(uint32_t kind, const uint8_t *body, size_t length, FrameClass cls,
                         bool video_known) {
  if (kind != kKindAudio && kind != kKindVideo) return DropClass::Never;
  // This must come before the switch: the packets it protects can be classed Ordinary and would
  // otherwise be droppable. The length test guards the read of byte 0.
  if (length > 0 && never_dropped(kind, body, length)) return DropClass::Never;
  switch (cls) {
    case FrameClass::VideoSequenceHeader:
    case FrameClass::AudioSequenceHeader:
      return DropClass::Never;
    case FrameClass::VideoKeyframe:
      return DropClass::Keyframe;
    case FrameClass::Ordinary:
      break;
  }
  // For an Ordinary frame, audio gives Keyframe while video_known is false and Droppable once it
  // is true; video gives Droppable in both cases. A header that failed its check is Ordinary too
  // and lands here.
  return kind == kKindAudio && !video_known ? DropClass::Keyframe : DropClass::Droppable;
}

}  // namespace kavrel::media
