// Enhanced RTMP multitrack audio and video messages: validation, the tests
// the stream cache and relay use, and the walkers that hand each track on.
// Every operation validates the whole message first; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "media/codec_table.h"

namespace kavrel::ertmp::multitrack_media {

// High nibble of byte 1; 3 and above are refused.
enum class MultitrackType : uint8_t {
  OneTrack = 0,              // one track: id, then the rest of the message
  ManyTracks = 1,            // shared FourCC; per track: id, 24-bit size, body
  ManyTracksManyCodecs = 2,  // per track: FourCC, id, 24-bit size, body
};

// Most tracks one message may carry.
inline constexpr size_t kMaxTracks = 4096;

// One track as the walkers hand it on. body points into the message.
struct Track {
  uint8_t id = 0;
  media::FourCc fourcc{};   // the shared one, or the track's own
  uint8_t packet_type = 0;  // the inner packet type every track carries
  uint8_t frame_type = 0;   // video: (byte 0 >> 4) & 7; audio: 0
  const uint8_t *body = nullptr;
  size_t body_length = 0;
};

// A non-owning reference to a callable taking a Track, so the walkers need no
// allocation and no template. It binds lvalues only: the callable must
// outlive the reference (a temporary lambda would not).
template <typename R>
class TrackCallback {
 public:
  TrackCallback() = default;
  // Not a copy constructor in disguise: another TrackCallback is copied.
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, TrackCallback>>>
  TrackCallback(F &f)  // NOLINT: implicit on purpose
      : object_(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
        call_([](void *object, const Track &track) -> R {
          return (*static_cast<F *>(object))(track);
        }) {}

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(const Track &track) const { return call_(object_, track); }

 private:
  void *object_ = nullptr;
  R (*call_)(void *, const Track &) = nullptr;
};

// Kind is 0 for audio and 1 for video; any other kind makes every operation
// below answer false or none.

// The first-byte test alone: audio 0x95; video the extended-header bit, a
// frame type other than a command frame and packet type 6. The body must
// have its ModEx prefixes off already.
bool is_multitrack_packet(uint32_t kind, const uint8_t *bytes, size_t length);

// Audio: byte 0 is 0x95. Video: extended, frame type not 5, packet type 6.
// Then byte 1 below 0x30 and a track layout that ends exactly at the end of
// the message with 1 to 4096 tracks.
bool is_well_formed(uint32_t kind, const uint8_t *bytes, size_t length);

// Bytes 2..5: the shared FourCC, or the first track's.
std::optional<media::FourCc> first_track_fourcc(uint32_t kind, const uint8_t *bytes, size_t length);

// Inner packet type 0.
bool is_sequence_start(uint32_t kind, const uint8_t *bytes, size_t length);

// Inner packet type 4 for video, 3 for audio.
bool is_config_packet(uint32_t kind, const uint8_t *bytes, size_t length);

// A video message with frame type 1 and inner packet type 1 or 3.
bool is_keyframe(const uint8_t *bytes, size_t length);

// False when not well-formed. Otherwise true, and for a sequence start the
// track ids are appended to ids in message order, duplicates kept.
bool sequence_start_track_ids(uint32_t kind, const uint8_t *bytes, size_t length,
                              std::vector<uint8_t> &ids);

// False only for a well-formed sequence start one of whose tracks fails the
// configuration rule of its FourCC (media::config_valid_for_fourcc).
bool tracks_have_valid_config(uint32_t kind, const uint8_t *bytes, size_t length);

// The server connection's walk. The first track is free; each later one
// takes a unit of *budget (when given), and a budget of 0 stops the walk
// there. on_track, when set, gets every track that is walked.
struct ServerWalk {
  bool stop = false;
  uint32_t count = 0;          // tracks walked
  uint32_t *budget = nullptr;  // message budget of the processing call, or none
  TrackCallback<void> on_track;
};

// The codec-admission walk: the same budget rule (running out sets
// budget_exhausted), and admit asked per track until one is refused.
struct AdmissionWalk {
  bool refused = false;
  bool budget_exhausted = false;
  uint32_t count = 0;
  uint32_t *budget = nullptr;
  TrackCallback<bool> admit;  // must be set
};

// Message count at which the client's receive call stops taking tracks.
inline constexpr uint64_t kClientMessageLimit = 256;

// The client's walk: the first track is always delivered, each later one
// only while *counter is below 256, raising it by 1.
struct ClientWalk {
  bool first_delivered = false;
  uint64_t *counter = nullptr;   // the receive call's message counter; must be set
  TrackCallback<void> on_track;  // must be set
};

// Each walker validates first and walks nothing of a malformed message; the
// result is is_well_formed's.
bool deliver_tracks(uint32_t kind, const uint8_t *bytes, size_t length, ServerWalk &walk);
bool check_track_codecs(uint32_t kind, const uint8_t *bytes, size_t length, AdmissionWalk &walk);
bool deliver_tracks_client(uint32_t kind, const uint8_t *bytes, size_t length, ClientWalk &walk);

}  // namespace kavrel::ertmp::multitrack_media
