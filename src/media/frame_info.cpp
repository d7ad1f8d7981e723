// FrameInfo presets and codec fields.
#include "media/frame_info.h"

#include <cstring>

#include "media/codec_table.h"
#include "media/tag_header.h"

namespace kavrel::media {

namespace {

void set_fourcc(char (&field)[5], const uint8_t *bytes) {
  std::memcpy(field, bytes, 4);
  // The wire carries four bytes with no terminator; the fifth makes the field a C string.
  field[4] = '\0';
}

void clear_fourcc(char (&field)[5]) { std::memset(field, 0, sizeof field); }

void fill_audio(FrameInfo &info, const uint8_t *bytes, size_t n) {
  if (n == 0) return;
  const uint8_t b = bytes[0];
  const uint8_t format = b >> 4;
  // These formats have no number in SoundFormat, so the record is left at its preset.
  if (format == 12 || format == 13 || format == 15) return;
  if (format == kAudioExHeaderFormat) {
    const uint8_t packet_type = b & 0x0F;
    // Checked before the first write, so a body too short for its FourCC changes nothing.
    if (n < 5 || packet_type == kModEx) return;
    info.audio_rate = 0;
    info.audio_stereo = 0;
    info.audio_bits = 0;
    set_fourcc(info.audio_fourcc, bytes + 1);
    // An unlisted FourCC is still recorded as text, while audio_codec keeps its earlier value.
    if (auto codec = codec_for_fourcc(fourcc_at(bytes + 1), false)) info.audio_codec = *codec;
    if (packet_type == kAudioConfigPacket) info.is_metadata = 1;
    return;
  }
  info.audio_codec = format == 14 ? static_cast<uint32_t>(SoundFormat::Mp3) : format;
  // For 0xAF the format is 10, the rate index (0xAF >> 2) & 3 = 3, the stereo bit 1 and the sample
  // size 16.
  info.audio_rate = (b >> 2) & 3;
  info.audio_stereo = b & 1;
  info.audio_bits = (b & 0x02) != 0 ? 16 : 8;
  clear_fourcc(info.audio_fourcc);
}

bool numbered_legacy_video_codec(uint8_t id) {
  // Other ids, such as 8, are reported as kUnknownVideoCodec.
  return (id >= 2 && id <= 7) || (id >= 12 && id <= 14);
}

void fill_video(FrameInfo &info, const uint8_t *bytes, size_t n) {
  if (n == 0) return;
  const uint8_t b = bytes[0];
  if ((b & kVideoExHeaderBit) == 0) {
    const uint8_t id = b & 0x0F;
    info.video_frame_type = b >> 4;
    clear_fourcc(info.video_fourcc);
    // The composition time occupies bytes 2 to 4, hence the minimum of 5.
    info.composition_time = id == kLegacyAvcCodecId && n >= 5 ? read_s24be(bytes + 2) : 0;
    info.video_codec = numbered_legacy_video_codec(id) ? id : kUnknownVideoCodec;
    return;
  }
  const uint8_t frame_type = (b >> 4) & 7;
  const uint8_t packet_type = b & 0x0F;
  if (frame_type == kVideoFrameCommand && packet_type != kVideoMetadata && packet_type != kModEx) {
    // A command without its second byte leaves the whole record at its preset, frame type
    // included.
    if (n == 1) return;
    info.composition_time = 0;
    info.video_frame_type = kVideoFrameCommand;
    clear_fourcc(info.video_fourcc);
    return;
  }
  if (n < 5 || packet_type == kModEx) return;
  const FourCc code = fourcc_at(bytes + 1);
  if (packet_type == kCodedFrames && has_composition_time(code)) {
    // Returning before the first write keeps a truncated frame from being half described.
    if (n < 8) return;
    info.composition_time = read_s24be(bytes + 5);
  } else {
    info.composition_time = 0;
  }
  info.video_frame_type = frame_type;
  set_fourcc(info.video_fourcc, bytes + 1);
  // "vvc1" has no row, so its FourCC is set while video_codec stays at the preset 1.
  if (auto codec = codec_for_fourcc(code, true)) info.video_codec = *codec;
  if (packet_type == kVideoMetadata) info.is_metadata = 1;
}

}  // namespace

FrameInfo preset_frame_info(uint32_t kind, uint32_t timestamp, const uint8_t *data, uint32_t size) {
  FrameInfo info;
  std::memset(&info, 0, sizeof info);  // padding too, so records compare and copy cleanly
  info.kind = kind;
  info.timestamp = timestamp;
  info.size = size;
  info.data = data;
  // The two presets that are not zero must be written after the memset.
  info.video_codec = kUnknownVideoCodec;
  info.track_id = kNoTrack;
  return info;
}

void fill_frame_info(FrameInfo *info, const uint8_t *bytes, size_t length) {
  if (info->kind == kKindAudio) {
    fill_audio(*info, bytes, length);
  } else if (is_data_kind(info->kind)) {
    // The kind alone decides this; the bytes are not read, so an empty data message is marked as
    // well.
    info->is_metadata = 1;
  } else {
    fill_video(*info, bytes, length);
  }
}

}  // namespace kavrel::media
