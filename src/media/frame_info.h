// FrameInfo, the public record of one media frame: presetting it and filling
// its codec fields from a message's first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavrel.h"

namespace kavrel {

// The C record itself, so the frame hooks and callbacks hand it out as is.
using FrameInfo = ::kavrel_frame_info;

// The layout is part of the C interface.
static_assert(sizeof(FrameInfo) == 56 && alignof(FrameInfo) == 8);
static_assert(offsetof(FrameInfo, data) == 16 && offsetof(FrameInfo, audio_fourcc) == 34 &&
              offsetof(FrameInfo, video_codec) == 40 && offsetof(FrameInfo, track_id) == 51);

}  // namespace kavrel

namespace kavrel::media {

// Message kinds, as in FrameInfo and the server's events: 2 and 3 are both
// data messages.
inline constexpr uint32_t kKindAudio = 0;
inline constexpr uint32_t kKindVideo = 1;
inline constexpr uint32_t kKindData = 2;
inline constexpr uint32_t kKindDataAlt = 3;

inline constexpr bool is_data_kind(uint32_t kind) {
  return kind == kKindData || kind == kKindDataAlt;
}

// Track id of a frame that is not one track of a multitrack message.
inline constexpr uint8_t kNoTrack = 0xFF;

// What every producer starts from: the message's kind, timestamp and bytes,
// audio fields 0, video_codec 1 (unknown), no FourCCs, track_id 0xFF.
FrameInfo preset_frame_info(uint32_t kind, uint32_t timestamp, const uint8_t *data, uint32_t size);

// Sets the codec fields of a preset record from the first bytes of a whole
// message (after ModEx stripping), by the record's kind: 0 audio, 2 and 3
// data, anything else video. Never fails: what it cannot read stays preset.
void fill_frame_info(FrameInfo *info, const uint8_t *bytes, size_t length);

}  // namespace kavrel::media
