// Media and data ingest of a publishing connection: the stream gate, ModEx
// stripping, codec tags, the stream description, the hooks and the event
// queue with its limits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "boundary.h"
#include "media/modex.h"
#include "media/tag_header.h"
#include "server/orphan_queue.h"
#include "session/conn.h"

namespace kavrel::session {

namespace mt = ertmp::multitrack_media;

namespace {

using amf0::Marker;

constexpr uint8_t marker_byte(Marker m) { return static_cast<uint8_t>(m); }

constexpr std::string_view kOnMetaData = "onMetaData";
constexpr std::string_view kSetDataFrame = "@setDataFrame";
constexpr std::string_view kCommandTag = "command";

// Legacy video codec ids with a tag of their own.

constexpr uint8_t kLegacyAv1CodecId = 13;

// Metadata keys are read only when their length's high byte is 0.
constexpr uint16_t kMaxMetadataKey = 0xFF;
// Container depth of the values of the metadata object, for the skipper.
constexpr uint32_t kMetadataValueDepth = 1;
constexpr uint32_t kMaxAudioChannels = 32;
constexpr double kMaxFrameRate = 1000;

// The multitrack test on the stripped body, by its first byte only.
std::optional<std::string> video_codec_tag_of(std::span<const uint8_t> b) {
  media::VideoTagHeader h;
  if (media::parse_video_tag_header(b.data(), b.size(), h) != Result::Ok) return std::nullopt;
  if (h.ex_header == 0) {
    const uint8_t id = b[0] & 0x0F;
    switch (id) {
      case media::kLegacyAvcCodecId:
        return "avc1";
      case media::kLegacyHevcCodecId:
        return "hvc1";
      case kLegacyAv1CodecId:
        return "av01";
      default:
        return fmt::format("legacy:{:x}", id);
    }
  }
  // A packet type still 7 after stripping is a ModEx prefix that could not
  // be taken apart: its FourCC position holds ModEx data.
  if (h.packet_type == media::kModEx) return std::nullopt;
  if (h.frame_type == media::kVideoFrameCommand && h.packet_type != media::kVideoMetadata) {
    return std::string(kCommandTag);
  }
  return fourcc_text(h.fourcc);
}

std::optional<std::string> audio_codec_tag_of(std::span<const uint8_t> b) {
  media::AudioTagHeader h;
  if (media::parse_audio_tag_header(b.data(), b.size(), h) != Result::Ok) return std::nullopt;
  if (h.ex_header != 0) {
    if (h.packet_type == media::kModEx) return std::nullopt;
    return fourcc_text(h.fourcc);
  }
  switch (static_cast<media::SoundFormat>(h.codec)) {
    case media::SoundFormat::Mp3:
      return "mp3";
    case media::SoundFormat::Aac:
      return "mp4a";
    default:
      return fmt::format("legacy:{}", media::sound_format_name(h.codec));
  }
}

// The codec tag of a whole message (after stripping).
std::optional<std::string> codec_tag_of(uint32_t kind, std::span<const uint8_t> b) {
  if (auto fourcc = mt::first_track_fourcc(kind, b.data(), b.size())) return fourcc_text(*fourcc);
  return kind == media::kKindVideo ? video_codec_tag_of(b) : audio_codec_tag_of(b);
}

// A Number fit for an unsigned 32-bit field, its fraction dropped; -0 is 0.
std::optional<uint32_t> metadata_u32(double v) {
  if (!std::isfinite(v) || v < 0 || v > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Whether the next value is a String or a Long String; false for anything
// else, including no byte at all.
bool next_is_text(const buffer::ByteReader &r, bool &is_string) {
  if (r.at_end()) return false;
  const uint8_t marker = *r.current();
  is_string = marker == marker_byte(Marker::String);
  return is_string || marker == marker_byte(Marker::LongString);
}

// The next value as a short text, or none.
std::optional<std::string_view> read_short_text(buffer::ByteReader &r,
                                                char (&text)[amf0::kShortStringCapacity]) {
  bool is_string = false;
  if (!next_is_text(r, is_string)) return std::nullopt;
  return read_metadata_key(r, is_string, text);
}

}  // namespace

std::optional<std::string> fourcc_text(const media::FourCc &fourcc) {
  if (fourcc[0] == '*') return std::nullopt;
  const std::string_view text(reinterpret_cast<const char *>(fourcc.data()), fourcc.size());
  if (boundary::valid_utf8(text)) return std::string(text);
  return fmt::format("fourcc:{:02x}{:02x}{:02x}{:02x}", fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
}

std::optional<std::string_view> read_metadata_key(buffer::ByteReader &r, bool is_string,
                                                  char (&text)[amf0::kShortStringCapacity]) {
  size_t length = 0;
  if (!amf0::read_any_string_into(r, is_string, text, length)) return std::nullopt;
  return std::string_view(text, length);
}

Result Conn::on_media(uint32_t message_stream_id, uint32_t kind, uint32_t timestamp,
                      std::span<const uint8_t> body, uint32_t &budget,
                      std::vector<uint8_t> *owned) {
  KAVREL_CHECK(kind == media::kKindAudio || kind == media::kKindVideo);
  const bool publishes_here = slot && slot->publishing && slot->stream_id == message_stream_id;
  if (!stream_active || pending_publish_auth) {
    // The publish stands but its route is gone: the bytes still count for
    // the liveness checks, nothing is relayed.
    if (!pending_publish_auth && publishes_here) {
      media_bytes = saturating_add(media_bytes, body.size());
    }
    return Result::Ok;
  }
  if (!publishes_here) return Result::Ok;

  const bool video = kind == media::kKindVideo;
  media::ModexStripped stripped =
      media::strip_modex(body.data(), body.size(), media::kCapsExModEx, video);
  const std::span<const uint8_t> b = stripped.bytes();

  // The message's tag is needed by the admission hook and until the
  // description has a tag of this kind.
  std::optional<std::string> tag;
  std::optional<std::string> &described = video ? video_codec_tag : audio_codec_tag;
  if (hooks.codec_admission || !described) tag = codec_tag_of(kind, b);
  const bool multitrack = mt::is_multitrack_packet(kind, b.data(), b.size());

  if (hooks.codec_admission) {
    if (multitrack) {
      auto admit = [&](const mt::Track &track) {
        std::optional<std::string> track_tag = fourcc_text(track.fourcc);
        return track_tag && hooks.codec_admission(id, kind, std::string_view(*track_tag));
      };
      mt::AdmissionWalk walk;
      walk.budget = &budget;
      walk.admit = admit;
      if (!mt::check_track_codecs(kind, b.data(), b.size(), walk) || walk.budget_exhausted) {
        return Result::Protocol;
      }
      if (walk.refused) return Result::Auth;
    } else if (!tag || !hooks.codec_admission(id, kind, std::string_view(*tag))) {
      return Result::Auth;
    }
  }

  // A command frame names no codec; the first coded frame will.
  if (!described && tag && !(video && *tag == kCommandTag)) described = std::move(tag);
  if (video && !multitrack) {
    if (auto color = media::init_cache::parse_color_info(b.data(), b.size())) color_info = color;
  }
  media_bytes = saturating_add(media_bytes, body.size());

  if (multitrack) {
    auto on_track = [&](const mt::Track &track) {
      deliver_track_frame(hooks.frame, kind, timestamp, track);
    };
    mt::ServerWalk walk;
    walk.budget = &budget;
    if (hooks.frame) walk.on_track = on_track;
    if (!mt::deliver_tracks(kind, b.data(), b.size(), walk)) return Result::Protocol;
  } else if (hooks.frame) {
    frame_scratch.assign(b.begin(), b.end());
    FrameInfo info = media::preset_frame_info(kind, timestamp, frame_scratch.data(),
                                              static_cast<uint32_t>(frame_scratch.size()));
    media::fill_frame_info(&info, frame_scratch.data(), frame_scratch.size());
    hooks.frame(&info);
  }

  if (queue_event_from(kind, timestamp, body, owned, b) != Result::Ok) return Result::Invalid;
  return Result::Ok;
}

Result Conn::on_data_message(uint32_t message_stream_id, uint32_t timestamp,
                             std::span<const uint8_t> body, std::vector<uint8_t> *owned) {
  if (!slot || !slot->publishing || slot->stream_id != message_stream_id ||
      message_stream_id == 0) {
    return Result::Ok;
  }
  if (!media::init_cache::is_metadata(body.data(), body.size()) || !stream_active ||
      pending_publish_auth) {
    // Not relayed; an onMetaData of a publish without its route still
    // describes the stream.
    on_metadata(body);
    return Result::Ok;
  }
  if (hooks.codec_admission && !hooks.codec_admission(id, media::kKindData, std::nullopt)) {
    return Result::Auth;
  }
  on_metadata(body);
  if (hooks.frame) {
    frame_scratch.assign(body.begin(), body.end());
    FrameInfo info = media::preset_frame_info(media::kKindData, timestamp, frame_scratch.data(),
                                              static_cast<uint32_t>(frame_scratch.size()));
    info.is_metadata = 1;
    hooks.frame(&info);
  }
  // "@setDataFrame" tells this server to keep the metadata; players are
  // given what it wraps, onMetaData and its values, as from any server.
  const size_t wrapper = media::init_cache::set_data_frame_length(body.data(), body.size());
  if (wrapper > 0) {
    const std::span<const uint8_t> unwrapped = body.subspan(wrapper);
    return queue_event_from(media::kKindData, timestamp, unwrapped, nullptr, unwrapped);
  }
  return queue_event_from(media::kKindData, timestamp, body, owned, body);
}

Result Conn::queue_event(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> received,
                         std::span<const uint8_t> stripped) {
  return queue_event_from(kind, timestamp, received, nullptr, stripped);
}

Result Conn::queue_event_from(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> received,
                              std::vector<uint8_t> *owned, std::span<const uint8_t> stripped) {
  const uint64_t length_limit = std::min(chunks.max_message(), chunk::writer::kMaxMessageLength);
  if (received.size() > length_limit) return Result::Invalid;

  const std::string_view stream = route_name();
  // The same sum as ConnEvent::size(), before anything is copied. The
  // stripped body is not kept (the facts worked out from it are), so it
  // does not count: a message of the largest size fits with its ModEx
  // prefix too.
  const uint64_t size = saturating_add(saturating_add(received.size(), app.size()), stream.size());
  const uint64_t queued = events.bytes();
  if (events.size() >= server::kMaxQueuedEvents || saturating_add(queued, size) > event_budget) {
    // Input waits well before this; only a message bigger than the room left
    // (an aggregate, a message of several MiB) gets here.
    record_close_reason(net::LogLevel::WARN, fmt::format("event queue full ({} events, {} bytes)",
                                                         events.size(), queued));
    return Result::Invalid;
  }

  // Queuing for a route again ends its released state.
  std::erase_if(released_routes,
                [&](const server::StreamKey &key) { return key.matches(app, stream); });

  if (!route_ref || !route_ref->matches(app, stream)) route_ref = make_stream_ref(app, stream);
  ConnEvent event;
  // Worked out before the body may move: stripped may view it.
  event.facts = media::message_facts(kind, stripped.data(), stripped.size());
  if (owned != nullptr) {
    KAVREL_CHECK(owned->data() == received.data() && owned->size() == received.size());
    event.payload = std::move(*owned);
  } else {
    event.payload.assign(received.begin(), received.end());
  }
  event.key = route_ref;
  event.conn_id = id;
  event.kind = kind;
  event.timestamp = timestamp;
  event.serial = ++events_queued;
  events.push_back(std::move(event));
  return Result::Ok;
}

void Conn::reset_stream_description() {
  video_codec_tag.reset();
  audio_codec_tag.reset();
  video_width.reset();
  video_height.reset();
  audio_sample_rate.reset();
  audio_channels.reset();
  frame_rate.reset();
  color_info.reset();
}

void Conn::on_metadata(std::span<const uint8_t> body) {
  buffer::ByteReader r(body);
  char text[amf0::kShortStringCapacity];
  std::optional<std::string_view> name = read_short_text(r, text);
  if (!name) return;
  if (*name == kSetDataFrame) {
    name = read_short_text(r, text);
    if (!name) return;
  }
  if (*name != kOnMetaData) return;

  reset_stream_description();

  uint8_t marker;
  if (r.read_u8(marker) != Result::Ok) return;
  if (marker == marker_byte(Marker::EcmaArray)) {
    // The count is a hint that peers get wrong; the end marker ends it.
    if (r.skip(4) != Result::Ok) return;
  } else if (marker != marker_byte(Marker::Object)) {
    return;
  }

  for (uint32_t count = 0; count < amf0::kMaxProperties; ++count) {
    if (amf0::at_object_end(r)) return;
    uint16_t key_length;
    if (r.read_u16be(key_length) != Result::Ok || key_length > kMaxMetadataKey) return;
    std::span<const uint8_t> key_bytes;
    if (r.read_span(key_length, key_bytes) != Result::Ok) return;
    // Every key matched is ASCII, so comparing the bytes up to the first
    // zero byte is the text comparison: a key that is not UTF-8 cannot match.
    const auto *key_chars = reinterpret_cast<const char *>(key_bytes.data());
    const std::string_view key(
        key_chars, std::find(key_chars, key_chars + key_bytes.size(), '\0') - key_chars);
    if (r.read_u8(marker) != Result::Ok || marker >= amf0::kFirstInvalidMarker) return;

    if (marker == marker_byte(Marker::Number)) {
      std::optional<uint32_t> *whole = key == "width"             ? &video_width
                                       : key == "height"          ? &video_height
                                       : key == "audiosamplerate" ? &audio_sample_rate
                                                                  : nullptr;
      const bool rate = key == "framerate" || key == "videoframerate";
      const bool channels = key == "audiochannels";
      if (whole != nullptr || rate || channels) {
        double value;
        if (amf0::read_number_payload(r, value) != Result::Ok) return;
        std::optional<uint32_t> number = metadata_u32(value);
        if (whole != nullptr && number) *whole = number;
        if (rate && std::isfinite(value) && value > 0 && value <= kMaxFrameRate) {
          frame_rate = value;
        }
        if (channels && number && *number >= 1 && *number <= kMaxAudioChannels) {
          audio_channels = number;
        }
        continue;
      }
    } else if (marker == marker_byte(Marker::Boolean) && key == "stereo") {
      bool stereo;
      if (amf0::read_boolean_payload(r, stereo) != Result::Ok) return;
      audio_channels = stereo ? 2 : 1;
      continue;
    }
    if (amf0::skip_value(r, kMetadataValueDepth, marker) != Result::Ok) return;
  }
}

void Conn::deliver_track_frame(const std::function<void(const FrameInfo *)> &hook, uint32_t kind,
                               uint32_t timestamp, const mt::Track &track) {
  frame_scratch.assign(track.body, track.body + track.body_length);
  FrameInfo info = media::preset_frame_info(kind, timestamp, frame_scratch.data(),
                                            static_cast<uint32_t>(frame_scratch.size()));
  info.track_id = track.id;
  const bool video = kind == media::kKindVideo;
  char(&fourcc)[5] = video ? info.video_fourcc : info.audio_fourcc;
  std::memcpy(fourcc, track.fourcc.data(), 4);
  fourcc[4] = '\0';
  std::optional<uint32_t> codec = media::codec_for_fourcc(track.fourcc, video);
  if (video) {
    info.video_frame_type = track.frame_type;
    if (codec) info.video_codec = *codec;
    info.is_metadata = track.packet_type == media::kVideoMetadata ? 1 : 0;
  } else {
    if (codec) info.audio_codec = *codec;
    info.is_metadata = track.packet_type == media::kAudioConfigPacket ? 1 : 0;
  }
  hook(&info);
}

}  // namespace kavrel::session
