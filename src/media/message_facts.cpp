// The facts of one message, from the frame and drop classes, the multitrack
// layout and the metadata recogniser.
#include "media/message_facts.h"

#include "ertmp/multitrack_media.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "media/tag_header.h"

namespace kavrel::media {

namespace mt = ertmp::multitrack_media;

namespace {

constexpr size_t kExHeaderLength = 5;  // byte 0 and the FourCC

VideoPicture picture_of(DropClass video_class) {
  // A video frame's drop class says what it is to a decoder: a restart
  // point, or a frame that the congestion rules may skip because later
  // pictures are decoded without it; only those depend on earlier ones.
  switch (video_class) {
    case DropClass::Keyframe:
      return VideoPicture::Keyframe;
    case DropClass::Droppable:
      return VideoPicture::Dependent;
    case DropClass::Never:
      break;
  }
  return VideoPicture::None;
}

// Where the NAL units of a single-track HEVC coded frame start (legacy
// codec id 12 with its AVC-style packet type, or extended "hvc1" coded
// frames), or 0.
size_t hevc_nal_units(const uint8_t *b, size_t n) {
  if (n == 0) return 0;
  if ((b[0] & kVideoExHeaderBit) == 0) {
    return (b[0] & 0x0F) == kLegacyHevcCodecId && n > 5 && b[1] == kCodedFrames ? 5 : 0;
  }
  if (n < kExHeaderLength || fourcc_at(b + 1) != fourcc("hvc1")) return 0;
  switch (b[0] & 0x0F) {
    case kCodedFrames:
      return 8;  // after a 3-byte composition time
    case kVideoCodedFramesX:
      return kExHeaderLength;
    default:
      return 0;
  }
}

// What an HEVC inter frame is by the NAL unit type of its first picture NAL
// unit: RADL (6, 7) and RASL (8, 9) pictures lead their keyframe. Publishers
// write 4-byte NAL unit lengths; a frame that does not read so is taken for
// an ordinary one.
VideoPicture hevc_picture(const uint8_t *b, size_t n) {
  constexpr size_t kLengthSize = 4;
  constexpr uint8_t kFirstNonPicture = 32;
  constexpr uint8_t kRadlN = 6;
  constexpr uint8_t kRaslR = 9;
  constexpr uint8_t kRaslN = 8;
  // Parameter sets and SEI that may come first; a frame has few.
  constexpr int kMaxUnitsRead = 16;
  size_t pos = hevc_nal_units(b, n);
  if (pos == 0 || pos >= n) return VideoPicture::Dependent;
  for (int unit = 0; unit < kMaxUnitsRead && n - pos >= kLengthSize + 2; ++unit) {
    const size_t length =
        size_t{b[pos]} << 24 | size_t{b[pos + 1]} << 16 | size_t{b[pos + 2]} << 8 | b[pos + 3];
    pos += kLengthSize;
    if (length < 2 || length > n - pos) break;
    const uint8_t type = (b[pos] >> 1) & 0x3F;
    if (type < kFirstNonPicture) {
      if (type >= kRaslN && type <= kRaslR) return VideoPicture::Leading;
      return type >= kRadlN && type < kRaslN ? VideoPicture::DecodableLeading
                                             : VideoPicture::Dependent;
    }
    pos += length;
  }
  return VideoPicture::Dependent;
}

}  // namespace

MessageFacts message_facts(uint32_t kind, const uint8_t *body, size_t length) {
  MessageFacts f;
  if (kind != kKindAudio && kind != kKindVideo) {
    f.metadata = init_cache::is_metadata(body, length);
    return f;
  }
  const bool video = kind == kKindVideo;
  const FrameClassDetail detail = classify_frame_detail(kind, body, length);
  f.frame_class = detail.cls;
  f.failed_header = detail.failed_header;
  f.drop_video_known = drop_class_for(kind, body, length, detail.cls, true);
  f.drop_video_unknown = drop_class_for(kind, body, length, detail.cls, false);
  f.multitrack = mt::is_multitrack_packet(kind, body, length);
  if (video) f.picture = picture_of(f.drop_video_known);
  if (video && !f.multitrack) {
    f.tracks.add(0);
    if (f.picture == VideoPicture::Dependent) f.picture = hevc_picture(body, length);
    f.video_metadata = length >= kExHeaderLength && (body[0] & kVideoExHeaderBit) != 0 &&
                       (body[0] & 0x0F) == kVideoMetadata;
    return f;
  }
  if (!f.multitrack) return f;
  if (video) f.video_metadata = mt::is_config_packet(kKindVideo, body, length);
  const FrameClass header =
      detail.failed_header != FrameClass::Ordinary ? detail.failed_header : detail.cls;
  const bool sequence_header =
      header == FrameClass::VideoSequenceHeader || header == FrameClass::AudioSequenceHeader;
  // Audio needs its tracks only to cache a sequence start per track.
  if (!video && !sequence_header) return f;
  uint8_t first = 0;
  auto on_track = [&](const mt::Track &track) {
    if (video) f.tracks.add(track.id);
    first = track.id;
  };
  mt::ServerWalk walk;
  walk.on_track = on_track;
  if (mt::deliver_tracks(kind, body, length, walk) && walk.count == 1 &&
      (sequence_header || f.video_metadata)) {
    f.one_track = true;
    f.track = first;
  }
  return f;
}

}  // namespace kavrel::media
