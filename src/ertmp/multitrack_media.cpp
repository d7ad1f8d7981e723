// Multitrack message validation, tests and track walkers.
#include "ertmp/multitrack_media.h"

#include "check.h"
#include "media/frame_class.h"
#include "media/frame_info.h"
#include "media/tag_header.h"

namespace kavrel::ertmp::multitrack_media {

namespace {

using media::FourCc;

// Byte 1: multitrack type in the high nibble, inner packet type in the low one.
constexpr uint8_t kFirstRefusedTypeByte = 0x30;
// OneTrack and ManyTracks carry a shared FourCC at 2..5 and their tracks from 6.
constexpr size_t kSharedTracksOffset = 6;
// This layout has no shared FourCC, so its first track starts right after the two header bytes.
constexpr size_t kOwnCodecTracksOffset = 2;
constexpr size_t kManyTracksFixed = 4;  // id, 24-bit size
constexpr size_t kManyCodecsFixed = 8;  // FourCC, id, 24-bit size

struct Header {
  MultitrackType type;
  uint8_t packet_type;
  uint8_t frame_type;
};

// Reads only the first two bytes and leaves the track layout to walk. is_multitrack_packet goes
// first because it refuses length 0, which makes b[0] readable.
std::optional<Header> read_header(uint32_t kind, const uint8_t *b, size_t n) {
  if (!is_multitrack_packet(kind, b, n)) return std::nullopt;
  // The mask drops the top bit, so a first byte of 0x96 gives (0x96 >> 4) & 7 = 1.
  const uint8_t frame_type = kind == media::kKindVideo ? (b[0] >> 4) & 7 : 0;
  // Requiring a third byte keeps out an empty ManyTracksManyCodecs message, whose loop in walk
  // would otherwise end at once and succeed with no track. The limit on byte 1 keeps the cast
  // below within the three enumerators: 0x21 gives type 2 and packet type 1.
  if (n <= 2 || b[1] >= kFirstRefusedTypeByte) return std::nullopt;
  return Header{static_cast<MultitrackType>(b[1] >> 4), static_cast<uint8_t>(b[1] & 0x0F),
                frame_type};
}

uint32_t read_u24(const uint8_t *p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Calls visit for each track in order; false as soon as the layout breaks
// (visit may then have seen the tracks before the break, so callers that act
// on tracks validate with a no-op visit first).
template <typename Visit>
bool walk(const Header &h, const uint8_t *b, size_t n, Visit &&visit) {
  Track track;
  track.packet_type = h.packet_type;
  track.frame_type = h.frame_type;
  switch (h.type) {
    case MultitrackType::OneTrack:
      // The id must be present but the body may be empty: 7 bytes give body_length 0.
      if (n <= kSharedTracksOffset) return false;
      track.fourcc = media::fourcc_at(b + 2);
      track.id = b[kSharedTracksOffset];
      track.body = b + kSharedTracksOffset + 1;
      track.body_length = n - kSharedTracksOffset - 1;
      visit(track);
      return true;
    case MultitrackType::ManyTracks: {
      // Also refuses a message of exactly 6 bytes, where the loop would accept zero tracks.
      if (n <= kSharedTracksOffset) return false;
      track.fourcc = media::fourcc_at(b + 2);
      size_t pos = kSharedTracksOffset;
      for (size_t count = 0; pos != n; ++count) {
        // The count is tested only while bytes remain, so 4096 tracks ending exactly at n pass and
        // a 4097th fails. n - pos cannot wrap, because the size test below keeps pos at or under
        // n.
        if (count == kMaxTracks || n - pos < kManyTracksFixed) return false;
        const size_t size = read_u24(b + pos + 1);
        // Subtracting from what is left avoids adding an unchecked size to pos. With n = 13, pos =
        // 6 and size = 3, 13 - 6 - 4 = 3 is just enough and pos becomes 13, which ends the loop.
        if (n - pos - kManyTracksFixed < size) return false;
        track.id = b[pos];
        track.body = b + pos + kManyTracksFixed;
        track.body_length = size;
        visit(track);
        pos += kManyTracksFixed + size;
      }
      return true;
    }
    case MultitrackType::ManyTracksManyCodecs: {
      size_t pos = kOwnCodecTracksOffset;
      for (size_t count = 0; pos != n; ++count) {
        if (count == kMaxTracks || n - pos < kManyCodecsFixed) return false;
        // The FourCC takes the first 4 bytes of the entry and the id the fifth, so the size starts
        // at 5.
        const size_t size = read_u24(b + pos + 5);
        if (n - pos - kManyCodecsFixed < size) return false;
        track.fourcc = media::fourcc_at(b + pos);
        track.id = b[pos + 4];
        track.body = b + pos + kManyCodecsFixed;
        track.body_length = size;
        visit(track);
        pos += kManyCodecsFixed + size;
      }
      return true;
    }
  }
  // Only a type outside the enumerators gets here, and read_header lets none through.
  return false;
}

// Does a dry run over all tracks. A second walk over the same bytes then cannot fail halfway,
// which is why some callers discard its result.
std::optional<Header> validated(uint32_t kind, const uint8_t *b, size_t n) {
  std::optional<Header> h = read_header(kind, b, n);
  if (!h || !walk(*h, b, n, [](const Track &) {})) return std::nullopt;
  return h;
}

// The shared budget rule: the first track is free, each later one takes a
// unit while there is one. False when the budget has run out.
bool take_budget(uint32_t count, uint32_t *budget) {
  // A null budget means no limit. The caller must raise count after each success, or every track
  // would pass as the first. A budget of 2 lets three tracks through and refuses the fourth.
  if (count == 0 || budget == nullptr) return true;
  if (*budget == 0) return false;
  --*budget;
  return true;
}

}  // namespace

bool is_well_formed(uint32_t kind, const uint8_t *bytes, size_t length) {
  return validated(kind, bytes, length).has_value();
}

std::optional<FourCc> first_track_fourcc(uint32_t kind, const uint8_t *bytes, size_t length) {
  if (!validated(kind, bytes, length)) return std::nullopt;
  // Every layout that validates has at least 6 bytes or a first track at 2.
  return media::fourcc_at(bytes + 2);
}

bool is_sequence_start(uint32_t kind, const uint8_t *bytes, size_t length) {
  std::optional<Header> h = validated(kind, bytes, length);
  return h && h->packet_type == media::kSequenceStart;
}

bool is_config_packet(uint32_t kind, const uint8_t *bytes, size_t length) {
  std::optional<Header> h = validated(kind, bytes, length);
  if (!h) return false;
  // The kind must pick the number: 3 is the config packet for audio, while for video it is a
  // coded-frames type that is_keyframe accepts.
  return h->packet_type ==
         (kind == media::kKindVideo ? media::kVideoMetadata : media::kAudioConfigPacket);
}

bool is_keyframe(const uint8_t *bytes, size_t length) {
  std::optional<Header> h = validated(media::kKindVideo, bytes, length);
  return h && h->frame_type == media::kVideoFrameKey &&
         (h->packet_type == media::kCodedFrames || h->packet_type == media::kVideoCodedFramesX);
}

bool sequence_start_track_ids(uint32_t kind, const uint8_t *bytes, size_t length,
                              std::vector<uint8_t> &ids) {
  std::optional<Header> h = validated(kind, bytes, length);
  if (!h) return false;
  // ids is appended to, not cleared, and stays untouched for other packet types and malformed
  // messages.
  if (h->packet_type == media::kSequenceStart) {
    (void)walk(*h, bytes, length, [&](const Track &t) { ids.push_back(t.id); });
  }
  return true;
}

bool tracks_have_valid_config(uint32_t kind, const uint8_t *bytes, size_t length) {
  std::optional<Header> h = validated(kind, bytes, length);
  // A malformed message also answers true here, so a caller that cares must ask is_well_formed as
  // well.
  if (!h || h->packet_type != media::kSequenceStart) return true;
  bool valid = true;
  (void)walk(*h, bytes, length, [&](const Track &t) {
    // After the first failure the && skips further configuration checks, though the walk itself
    // runs on.
    valid = valid && media::config_valid_for_fourcc(kind, t.fourcc, t.body, t.body_length);
  });
  return valid;
}

bool deliver_tracks(uint32_t kind, const uint8_t *bytes, size_t length, ServerWalk &w) {
  std::optional<Header> h = validated(kind, bytes, length);
  if (!h) return false;
  return walk(*h, bytes, length, [&](const Track &t) {
    // visit cannot end the walk, so stop turns the remaining calls into no-ops. The function still
    // returns true then; only w.stop tells that tracks were left out.
    if (w.stop) return;
    if (!take_budget(w.count, w.budget)) {
      w.stop = true;
      return;
    }
    ++w.count;
    if (w.on_track) w.on_track(t);
  });
}

bool check_track_codecs(uint32_t kind, const uint8_t *bytes, size_t length, AdmissionWalk &w) {
  KAVREL_CHECK(w.admit);
  std::optional<Header> h = validated(kind, bytes, length);
  if (!h) return false;
  return walk(*h, bytes, length, [&](const Track &t) {
    if (w.refused || w.budget_exhausted) return;
    // The unit is taken before admit is asked, so a refused track has still used budget and is
    // included in count.
    if (!take_budget(w.count, w.budget)) {
      w.budget_exhausted = true;
      return;
    }
    ++w.count;
    if (!w.admit(t)) w.refused = true;
  });
}

bool deliver_tracks_client(uint32_t kind, const uint8_t *bytes, size_t length, ClientWalk &w) {
  KAVREL_CHECK(w.counter != nullptr && w.on_track);
  std::optional<Header> h = validated(kind, bytes, length);
  if (!h) return false;
  return walk(*h, bytes, length, [&](const Track &t) {
    // The flag, not the counter, marks the free track, so one is delivered even when the counter
    // is already at 256. With the counter at 254 and five tracks, the first is free, two more
    // raise it to 256 and the last two are dropped, with the result still true.
    if (!w.first_delivered) {
      w.first_delivered = true;
    } else if (*w.counter < kClientMessageLimit) {
      ++*w.counter;
    } else {
      return;
    }
    w.on_track(t);
  });
}

bool is_multitrack_packet(uint32_t kind, const uint8_t *bytes, size_t length) {
  if (length == 0) return false;
  const uint8_t b = bytes[0];
  if (kind == media::kKindVideo) {
    // 0x96 passes, while 0xD6 has frame type 5 and is refused despite the same low nibble.
    return (b & media::kVideoExHeaderBit) != 0 && ((b >> 4) & 7) != media::kVideoFrameCommand &&
           (b & 0x0F) == media::kVideoMultitrack;
  }
  return kind == media::kKindAudio && (b >> 4) == media::kAudioExHeaderFormat &&
         (b & 0x0F) == media::kAudioMultitrack;
}

}  // namespace kavrel::ertmp::multitrack_media
