// Fuzzes the media parsers: ModEx stripping, tag headers, FrameInfo filling,
// frame and drop classes, multitrack walks, codec records, metadata and
// colour information. Every parser must stay inside its input, and their
// answers must agree with one another.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer/byte_reader.h"
#include "ertmp/multitrack_media.h"
#include "media/codec_config.h"
#include "media/frame_class.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "media/modex.h"
#include "media/tag_header.h"

using namespace kavrel;
namespace mt = kavrel::ertmp::multitrack_media;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Compares distances rather than forming p + n, which could point past the buffer. Testing n <=
// size first keeps size - n from wrapping. An empty range at the very end counts as inside.
bool inside(const uint8_t *p, size_t n, const uint8_t *begin, size_t size) {
  return p >= begin && n <= size && p - begin <= static_cast<ptrdiff_t>(size - n);
}

// Checks one strip_modex result against the input it came from.
void check_strip(const uint8_t *data, size_t size, bool video, const media::ModexStripped &s) {
  require(s.size() <= size);
  if (!s.rebuilt()) {
    // Without a rebuild the result must be the caller's own bytes at the same address, not a copy.
    require(s.data() == data && s.size() == size);
    return;
  }
  // One rebuilt byte and a suffix of the input; the ModEx data is gone.
  require(size >= 4 && s.size() >= 1 && s.size() <= size - 3);
  // The rebuilt byte keeps the high four bits of the original first byte and gets a new packet
  // type in the low four, which may not be ModEx again.
  require((s.data()[0] & 0xF0) == (data[0] & 0xF0));
  require((s.data()[0] & 0x0F) != media::kModEx);
  // For 10 input bytes stripped to 6, the five bytes after the rebuilt one must equal the input
  // from offset 5 on.
  require(std::memcmp(s.data() + 1, data + size - (s.size() - 1), s.size() - 1) == 0);
  // Stripping is off without the capability bit.
  media::ModexStripped off = media::strip_modex(data, size, 0, video);
  require(!off.rebuilt());
}

// Runs both header parsers on the bytes whatever the kind, so each also meets messages meant for
// the other.
void check_headers(uint32_t kind, const uint8_t *b, size_t n) {
  media::AudioTagHeader audio;
  if (media::parse_audio_tag_header(b, n, audio) == Result::Ok) {
    require(audio.header_len >= 1 && audio.header_len <= n);
    // An extended header takes 5 bytes. Codec 10 has a second header byte, but a message of a
    // single byte can only report 1.
    require(audio.header_len == (audio.ex_header ? 5u : (audio.codec == 10 && n > 1 ? 2u : 1u)));
  }
  media::VideoTagHeader video;
  Result rc = media::parse_video_tag_header(b, n, video);
  if (rc == Result::Ok) {
    require(video.header_len >= 1 && video.header_len <= n);
  } else {
    require(rc == Result::Io);
  }

  // The preset comes first, and filling may add codec fields but must not disturb the kind,
  // timestamp, data or size set here.
  FrameInfo info = media::preset_frame_info(kind, 1234, b, static_cast<uint32_t>(n));
  media::fill_frame_info(&info, b, n);
  require(info.kind == kind && info.timestamp == 1234 && info.data == b && info.size == n);
  require(info.audio_fourcc[4] == 0 && info.video_fourcc[4] == 0 &&
          info.track_id == media::kNoTrack);
  require(info.audio_rate <= 3 && info.audio_stereo <= 1);
  require(info.audio_bits == 0 || info.audio_bits == 8 || info.audio_bits == 16);
  // The limits of a signed 24-bit value, -8388608 to 8388607.
  require(info.composition_time >= -(1 << 23) && info.composition_time < (1 << 23));
}

// Compares the frame class with the drop class, asked once without and once with known video in
// the stream.
void check_classes(uint32_t kind, const uint8_t *b, size_t n) {
  using media::DropClass;
  using media::FrameClass;
  const FrameClass fc = media::classify_frame(kind, b, n);
  const DropClass unknown = media::drop_class(kind, b, n, false);
  const DropClass known = media::drop_class(kind, b, n, true);
  if (fc == FrameClass::VideoSequenceHeader || fc == FrameClass::AudioSequenceHeader) {
    require(unknown == DropClass::Never && known == DropClass::Never);
  }
  // A video keyframe may be classed as Keyframe or Never, but not given up as freely as an
  // ordinary frame.
  if (fc == FrameClass::VideoKeyframe) require(known != DropClass::Droppable);
  require(kind == media::kKindVideo
              ? fc != FrameClass::AudioSequenceHeader
              : fc != FrameClass::VideoSequenceHeader && fc != FrameClass::VideoKeyframe);
  // Only audio depends on whether the stream has known video.
  if (kind == media::kKindVideo) require(unknown == known);
  // The one difference allowed: audio counts as Keyframe while no video is known and becomes
  // Droppable once it is.
  if (unknown != known) require(unknown == DropClass::Keyframe && known == DropClass::Droppable);
  require(media::classify_frame(media::kKindData, b, n) == FrameClass::Ordinary);
  require(media::drop_class(media::kKindData, b, n, true) == DropClass::Never);
}

// Takes is_well_formed as the reference and holds the other multitrack functions to its answer.
void check_multitrack(uint32_t kind, const uint8_t *b, size_t n) {
  const bool well_formed = mt::is_well_formed(kind, b, n);
  require(mt::first_track_fourcc(kind, b, n).has_value() == well_formed);
  if (mt::is_sequence_start(kind, b, n) || mt::is_config_packet(kind, b, n)) require(well_formed);
  // A failed configuration check is possible only for a sequence start; other messages, malformed
  // ones included, must pass.
  if (!mt::tracks_have_valid_config(kind, b, n)) require(mt::is_sequence_start(kind, b, n));
  if (kind == media::kKindVideo && mt::is_keyframe(b, n)) require(well_formed);

  // Tracks lie inside the message, one after another.
  size_t tracks = 0;
  const uint8_t *last_end = b;
  auto on_track = [&](const mt::Track &t) {
    require(inside(t.body, t.body_length, b, n));
    // Gaps between bodies are allowed, as track headers lie there, but overlap and going backwards
    // are not.
    require(t.body >= last_end);
    last_end = t.body + t.body_length;
    ++tracks;
  };
  mt::ServerWalk walk;
  walk.on_track = on_track;
  require(mt::deliver_tracks(kind, b, n, walk) == well_formed);
  require(walk.count == tracks && tracks <= mt::kMaxTracks);
  // A malformed message must deliver no track at all, not even the good ones before the fault. In
  // a well-formed one the last body ends exactly at the message end.
  require(well_formed ? (tracks >= 1 && last_end == b + n) : tracks == 0);

  std::vector<uint8_t> ids;
  require(mt::sequence_start_track_ids(kind, b, n, ids) == well_formed);
  // The call succeeds for a well-formed message that is no sequence start, but the list then stays
  // empty.
  require(ids.size() == (mt::is_sequence_start(kind, b, n) ? tracks : 0));

  // A budget of 3 walks at most 4 tracks and never goes below zero.
  uint32_t budget = 3;
  size_t budgeted = 0;
  auto count_budgeted = [&](const mt::Track &) { ++budgeted; };
  mt::ServerWalk limited;
  limited.budget = &budget;
  limited.on_track = count_budgeted;
  require(mt::deliver_tracks(kind, b, n, limited) == well_formed);
  // The first track is free and each later one costs 1. Two tracks leave a budget of 2, five
  // tracks deliver four and leave 0. The test for zero tracks keeps the subtraction from wrapping.
  require(budgeted == (tracks < 4 ? tracks : 4) && budget == 3 - (budgeted > 0 ? budgeted - 1 : 0));

  // Starting at 254 puts the limit within reach of a small message: a fourth track must not be
  // delivered, and the counter may not pass 256.
  uint64_t counter = 254;
  size_t delivered = 0;
  auto count_delivered = [&](const mt::Track &) { ++delivered; };
  mt::ClientWalk client;
  client.counter = &counter;
  client.on_track = count_delivered;
  require(mt::deliver_tracks_client(kind, b, n, client) == well_formed);
  require(delivered == (tracks < 3 ? tracks : 3) && counter <= 256);
}

void check_records(const uint8_t *data, size_t size) {
  namespace cc = media::codec_config;
  const bool aac = cc::check_aac_asc(data, size);
  const bool avc = cc::check_avc_config(data, size);
  const bool hevc = cc::check_hevc_config(data, size);
  (void)cc::check_avc_config_ext(data, size);
  // The size is tested first, so data[0] is not read from a record that is too short.
  if (avc) require(size >= 7 && data[0] == 1);
  if (hevc) require(size >= 23 && data[0] == 1);
  // Bytes after the fields that are read do not change the AAC and HEVC answers.
  if (aac || hevc) {
    // The input cannot be extended in place, so a copy takes the extra byte. AVC is left out, as
    // no such promise is checked for it.
    std::vector<uint8_t> longer(data, data + size);
    longer.push_back(0xA5);
    if (aac) require(cc::check_aac_asc(longer.data(), longer.size()));
    if (hevc) require(cc::check_hevc_config(longer.data(), longer.size()));
  }
}

void check_amf(const uint8_t *data, size_t size) {
  // In AMF0, 0x02 marks a string and 0x0C a long string, so metadata must open with a text.
  if (media::init_cache::is_metadata(data, size)) require(data[0] == 0x02 || data[0] == 0x0C);
  if (auto color = media::init_cache::parse_color_info(data, size)) {
    // Needs the extended-header bit, packet type 4 and at least one byte after the tag byte and
    // FourCC.
    require((data[0] & 0x80) != 0 && (data[0] & 0x0F) == 4 && size > 5);
  }
  buffer::ByteReader r(data, size);
  (void)media::init_cache::read_color_object(r, 2);
  // The result of the read does not matter here, only that the reader has not moved past the end.
  require(r.position() <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Each input is taken as audio and as video. Empty input is not turned away, so the parsers must
  // also accept a size of 0.
  for (bool video : {false, true}) {
    const media::ModexStripped stripped =
        media::strip_modex(data, size, media::kCapsExModEx, video);
    check_strip(data, size, video, stripped);
    const uint32_t kind = video ? media::kKindVideo : media::kKindAudio;
    // The parsers see stripped messages, but must also be safe on raw ones.
    check_headers(kind, data, size);
    check_classes(kind, data, size);
    check_multitrack(kind, data, size);
    // Without a rebuild the stripped bytes are the raw ones, and checking them again would add
    // nothing.
    if (stripped.rebuilt()) {
      check_headers(kind, stripped.data(), stripped.size());
      check_classes(kind, stripped.data(), stripped.size());
      check_multitrack(kind, stripped.data(), stripped.size());
      check_amf(stripped.data(), stripped.size());
    }
  }
  // Data messages have no multitrack form, whatever their bytes look like.
  require(!mt::is_well_formed(media::kKindData, data, size));
  check_records(data, size);
  check_amf(data, size);
  return 0;
}
