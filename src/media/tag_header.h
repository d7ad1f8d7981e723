// Audio and video tag headers: the legacy FLV forms and the Enhanced RTMP
// extended forms. Pure functions of the bytes; nothing is kept or allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/codec_table.h"
#include "result.h"

namespace kavrel::media {

// Extended audio: byte 0's high nibble is 9. Extended video: bit 7 of byte 0.
inline constexpr uint8_t kAudioExHeaderFormat = 9;
inline constexpr uint8_t kVideoExHeaderBit = 0x80;

// Extended packet types (byte 0 & 0x0F).
inline constexpr uint8_t kSequenceStart = 0;      // both kinds
inline constexpr uint8_t kCodedFrames = 1;        // both kinds
inline constexpr uint8_t kSequenceEnd = 2;        // both kinds
inline constexpr uint8_t kVideoCodedFramesX = 3;  // coded frames without composition time
inline constexpr uint8_t kAudioConfigPacket = 3;
inline constexpr uint8_t kVideoMetadata = 4;
inline constexpr uint8_t kAudioMultichannelConfig = 4;
inline constexpr uint8_t kAudioMultitrack = 5;
inline constexpr uint8_t kVideoMultitrack = 6;
inline constexpr uint8_t kModEx = 7;

inline constexpr uint8_t kVideoFrameKey = 1;
inline constexpr uint8_t kVideoFrameCommand = 5;

inline constexpr uint8_t kLegacyAvcCodecId = 7;
// HEVC in the legacy form, framed like AVC: packet type in byte 1.
inline constexpr uint8_t kLegacyHevcCodecId = 12;
inline constexpr uint8_t kLegacyAacFormat = 10;

struct AudioTagHeader {
  uint8_t ex_header = 0;        // 1 for the extended form
  uint8_t packet_type = 0;      // extended only
  FourCc fourcc{};              // extended only
  uint32_t codec = 0;           // SoundFormat number, or the FourCC's number (0 without a row)
  uint8_t sound_rate = 0;       // legacy only, 0..3
  uint8_t sound_size = 0;       // legacy only, 0 (8-bit) or 1 (16-bit)
  uint8_t sound_channels = 0;   // legacy only, 0 mono, 1 stereo
  uint8_t aac_packet_type = 0;  // legacy AAC with a second byte
  uint64_t header_len = 0;      // 1, 2 (legacy AAC) or 5 (extended)
};

struct VideoTagHeader {
  uint8_t ex_header = 0;    // bit 7 of byte 0
  uint8_t packet_type = 0;  // extended only
  FourCc fourcc{};          // extended only, not for command frames
  uint8_t frame_type = 0;
  int32_t composition_time = 0;
  uint64_t header_len = 0;  // 1, 2 (command frame), 5 or 8
};

// Both parsers reset out first; a failure leaves it all zero.

// Io when the bytes end before the header does; Unsupported for the legacy
// format nibbles 12, 13 and 15. The packet type of an extended header is not
// examined: ModEx and multitrack packets parse like any other.
Result parse_audio_tag_header(const uint8_t *bytes, size_t length, AudioTagHeader &out);

// Io when the bytes end before the header does. A legacy AVC tag shorter
// than 5 bytes parses without its composition time (header_len 1).
Result parse_video_tag_header(const uint8_t *bytes, size_t length, VideoTagHeader &out);

// The signed 24-bit big-endian value at p.
inline int32_t read_s24be(const uint8_t *p) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return static_cast<int32_t>(v << 8) >> 8;
}

}  // namespace kavrel::media
