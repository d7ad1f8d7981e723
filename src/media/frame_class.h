// Frame classes (what the stream cache keeps for late joiners) and drop
// classes (what a congested player may skip). Pure functions of the message
// body after ModEx stripping; nothing is kept or allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/codec_table.h"

namespace kavrel::media {

enum class FrameClass : uint8_t {
  Ordinary = 0,             // every other frame, every data message
  VideoSequenceHeader = 1,  // video decoder configuration that passes its check
  AudioSequenceHeader = 2,  // audio decoder configuration that passes its check
  VideoKeyframe = 3,        // starts a decodable picture sequence
};

enum class DropClass : uint8_t {
  Never = 0,      // must be delivered
  Keyframe = 1,   // a restart point: delivered even while congested
  Droppable = 2,  // may be skipped
};

// The configuration rule of a sequence start by FourCC: "avc1" and "hvc1"
// bodies must pass their record checks, any other must be non-empty, except
// that an audio (kind 0) "Opus" body may be empty.
bool config_valid_for_fourcc(uint32_t kind, const FourCc &fourcc, const uint8_t *body,
                             size_t length);

// Kinds: 0 audio, 1 video; every other kind is a data message (Ordinary).
FrameClass classify_frame(uint32_t kind, const uint8_t *body, size_t length);

// classify_frame, and what a frame in the form of a sequence header whose
// configuration record fails its check tried to be: it is Ordinary, yet the
// stream's configuration has changed, so what was cached for it is stale.
struct FrameClassDetail {
  FrameClass cls = FrameClass::Ordinary;
  // VideoSequenceHeader or AudioSequenceHeader for such a frame, else
  // Ordinary.
  FrameClass failed_header = FrameClass::Ordinary;
};
FrameClassDetail classify_frame_detail(uint32_t kind, const uint8_t *body, size_t length);

// video_known: the stream's video layout is known (single-track or
// multitrack video); while it is not, ordinary audio is kept as a restart
// point instead of being droppable.
DropClass drop_class(uint32_t kind, const uint8_t *body, size_t length, bool video_known);

// drop_class for a body whose frame class is known already (cls is
// classify_frame of the same kind and body).
DropClass drop_class_for(uint32_t kind, const uint8_t *body, size_t length, FrameClass cls,
                         bool video_known);

}  // namespace kavrel::media
