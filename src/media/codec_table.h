// Codec numbers: the legacy sound formats, and the fixed table that turns an
// Enhanced RTMP FourCC into the same numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavrel::media {

// Four bytes in wire order, compared exactly (case matters).
using FourCc = std::array<uint8_t, 4>;

// "avc1" as a FourCc; the text must be exactly four bytes.
consteval FourCc fourcc(const char (&text)[5]) {
  return {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]),
          static_cast<uint8_t>(text[2]), static_cast<uint8_t>(text[3])};
}

// The four bytes at p; the caller has checked that they are there.
inline FourCc fourcc_at(const uint8_t *p) { return {p[0], p[1], p[2], p[3]}; }

// Audio codec numbers. There is no 9 (the legacy nibble 9 announces the
// extended header) and no 12, 13 or 15; 14 is Opus here, so the FLV format 14
// (MP3 at 8 kHz) is read as Mp3.
enum class SoundFormat : uint32_t {
  Pcm = 0,
  Adpcm = 1,
  Mp3 = 2,
  PcmLe = 3,
  Nelly16k = 4,
  Nelly8k = 5,
  Nelly = 6,
  G711A = 7,
  G711U = 8,
  Aac = 10,
  Speex = 11,
  Opus = 14,
};

// "Pcm", "Aac", ... for a number of SoundFormat; empty for any other number.
std::string_view sound_format_name(uint32_t number);

// Video codec number for a frame whose codec is unknown or has no number.
inline constexpr uint32_t kUnknownVideoCodec = 1;

// One row of the codec table.
struct CodecDescriptor {
  FourCc fourcc;
  uint32_t codec;
};

// AC-3, E-AC-3 and FLAC have no sound format of their own and share Aac's number.
inline constexpr std::array<CodecDescriptor, 7> kAudioCodecTable{{
    {fourcc("Opus"), 14},
    {fourcc("mp4a"), 10},
    {fourcc("mp3 "), 2},
    {fourcc(".mp3"), 2},
    {fourcc("ac-3"), 10},
    {fourcc("ec-3"), 10},
    {fourcc("fLaC"), 10},
}};

// "vvc1" deliberately has no row: it gets a composition time but no number.
inline constexpr std::array<CodecDescriptor, 4> kVideoCodecTable{{
    {fourcc("avc1"), 7},
    {fourcc("hvc1"), 12},
    {fourcc("av01"), 13},
    {fourcc("vp09"), 14},
}};

// The codec number of a FourCC, looked up in the video rows when video is
// set and in the audio rows otherwise; none when the FourCC has no row there.
std::optional<uint32_t> codec_for_fourcc(const FourCc &fourcc, bool video);

// FourCCs whose coded frames carry a 24-bit composition time.
bool has_composition_time(const FourCc &fourcc);

}  // namespace kavrel::media
