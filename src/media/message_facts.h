// The facts about one audio, video or data message that the relay and the
// stream cache need, worked out once where the message enters the server and
// carried with it from then on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/frame_class.h"

namespace kavrel::media {

struct MessageFacts {
  FrameClass frame_class = FrameClass::Ordinary;
  // What a sequence header whose record fails its check tried to be (see
  // FrameClassDetail).
  FrameClass failed_header = FrameClass::Ordinary;
  // The drop class while the stream's video layout is known, and while it
  // is not: which applies is only known when the message is relayed.
  DropClass drop_video_known = DropClass::Never;
  DropClass drop_video_unknown = DropClass::Never;
  // An Enhanced RTMP multitrack audio or video packet.
  bool multitrack = false;
  // A data message that is onMetaData.
  bool metadata = false;
  // A multitrack sequence start (one that failed its check too) that names
  // exactly one track, and that track's id.
  bool one_track = false;
  uint8_t track = 0;

  DropClass drop_class(bool video_known) const {
    return video_known ? drop_video_known : drop_video_unknown;
  }
  bool operator==(const MessageFacts &) const = default;
};

// The facts of a message of kind (0 audio, 1 video, any other data) from its
// body after ModEx stripping (a data body as it came).
MessageFacts message_facts(uint32_t kind, const uint8_t *body, size_t length);

}  // namespace kavrel::media
