// The facts of one message, from the frame and drop classes, the multitrack
// layout and the metadata recogniser.
#include "media/message_facts.h"

#include <vector>

#include "ertmp/multitrack_media.h"
#include "media/frame_info.h"
#include "media/init_cache.h"

namespace kavrel::media {

namespace mt = ertmp::multitrack_media;

MessageFacts message_facts(uint32_t kind, const uint8_t *body, size_t length) {
  MessageFacts f;
  if (kind != kKindAudio && kind != kKindVideo) {
    f.metadata = init_cache::is_metadata(body, length);
    return f;
  }
  const FrameClassDetail detail = classify_frame_detail(kind, body, length);
  f.frame_class = detail.cls;
  f.failed_header = detail.failed_header;
  f.drop_video_known = drop_class_for(kind, body, length, detail.cls, true);
  f.drop_video_unknown = drop_class_for(kind, body, length, detail.cls, false);
  f.multitrack = mt::is_multitrack_packet(kind, body, length);
  const FrameClass header =
      detail.failed_header != FrameClass::Ordinary ? detail.failed_header : detail.cls;
  const bool sequence_header =
      header == FrameClass::VideoSequenceHeader || header == FrameClass::AudioSequenceHeader;
  if (f.multitrack && sequence_header) {
    // Sequence starts come once per configuration, so this list is rare.
    std::vector<uint8_t> ids;
    if (mt::sequence_start_track_ids(kind, body, length, ids) && ids.size() == 1) {
      f.one_track = true;
      f.track = ids[0];
    }
  }
  return f;
}

}  // namespace kavrel::media
