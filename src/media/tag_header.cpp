// Audio and video tag-header parsers.
#include "media/tag_header.h"

namespace kavrel::media {

namespace {

// Legacy format nibbles with no SoundFormat.
bool unsupported_sound_format(uint8_t format) {
  return format == 12 || format == 13 || format == 15;
}

}  // namespace

Result parse_audio_tag_header(const uint8_t *bytes, size_t length, AudioTagHeader &out) {
  out = AudioTagHeader{};
  // h is filled in apart and copied to out only on success, so an early return cannot leave out
  // half written.
  AudioTagHeader h;
  if (length == 0) return Result::Io;
  const uint8_t b = bytes[0];
  const uint8_t format = b >> 4;
  if (unsupported_sound_format(format)) return Result::Unsupported;
  if (format == kAudioExHeaderFormat) {
    if (length < 5) return Result::Io;
    h.ex_header = 1;
    h.packet_type = b & 0x0F;
    h.fourcc = fourcc_at(bytes + 1);
    h.header_len = 5;
    h.codec = codec_for_fourcc(h.fourcc, false).value_or(0);
    out = h;
    return Result::Ok;
  }
  h.codec = format == 14 ? static_cast<uint32_t>(SoundFormat::Mp3) : format;
  // Byte 0xAF splits into format 10, rate 3, size 1 and channels 1.
  h.sound_rate = (b >> 2) & 3;
  h.sound_size = (b >> 1) & 1;
  h.sound_channels = b & 1;
  h.header_len = 1;
  // A lone AAC byte still parses: header_len 1 tells the caller that aac_packet_type is just its
  // default 0.
  if (format == kLegacyAacFormat && length != 1) {
    h.aac_packet_type = bytes[1];
    h.header_len = 2;
  }
  out = h;
  return Result::Ok;
}

Result parse_video_tag_header(const uint8_t *bytes, size_t length, VideoTagHeader &out) {
  out = VideoTagHeader{};
  VideoTagHeader h;
  if (length == 0) return Result::Io;
  const uint8_t b = bytes[0];
  if ((b & kVideoExHeaderBit) == 0) {
    h.frame_type = b >> 4;
    h.header_len = 1;
    // Byte 1, the AVC packet type, is passed over here; the composition time is in bytes 2 to 4.
    if ((b & 0x0F) == kLegacyAvcCodecId && length >= 5) {
      h.composition_time = read_s24be(bytes + 2);
      h.header_len = 5;
    }
    out = h;
    return Result::Ok;
  }
  h.ex_header = 1;
  h.frame_type = (b >> 4) & 7;
  h.packet_type = b & 0x0F;
  // Metadata and ModEx packets take the five-byte path below even when their frame type is
  // command.
  if (h.frame_type == kVideoFrameCommand && h.packet_type != kVideoMetadata &&
      h.packet_type != kModEx) {
    // A command frame carries one command byte instead of a FourCC.
    if (length < 2) return Result::Io;
    h.header_len = 2;
    out = h;
    return Result::Ok;
  }
  if (length < 5) return Result::Io;
  h.fourcc = fourcc_at(bytes + 1);
  h.header_len = 5;
  // Three more bytes belong to the header only for coded frames of such a codec;
  // kVideoCodedFramesX keeps composition_time 0 and header_len 5.
  if (h.packet_type == kCodedFrames && has_composition_time(h.fourcc)) {
    if (length < 8) return Result::Io;
    h.composition_time = read_s24be(bytes + 5);
    h.header_len = 8;
  }
  out = h;
  return Result::Ok;
}

}  // namespace kavrel::media
