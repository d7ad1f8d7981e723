// onMetaData and colour-information recognisers.
#include "media/init_cache.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "media/tag_header.h"
#include "message/amf0.h"

namespace kavrel::media::init_cache {

namespace {

using amf0::Marker;
using buffer::ByteReader;

constexpr uint8_t marker_byte(Marker m) { return static_cast<uint8_t>(m); }

// Texts compared here are all shorter than this; longer ones never match.
constexpr size_t kShortTextLimit = 64;

// A String or Long String shorter than 64 bytes, borrowed from the message.
bool read_short_text(ByteReader &r, std::string_view &text) {
  uint8_t marker;
  if (r.read_u8(marker) != Result::Ok) return false;
  uint32_t n;
  if (marker == marker_byte(Marker::String)) {
    uint16_t short_n;
    if (r.read_u16be(short_n) != Result::Ok) return false;
    n = short_n;
  } else if (marker == marker_byte(Marker::LongString)) {
    if (r.read_u32be(n) != Result::Ok) return false;
  } else {
    return false;
  }
  if (n >= kShortTextLimit) return false;
  std::span<const uint8_t> bytes;
  if (r.read_span(n, bytes) != Result::Ok) return false;
  text = {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
  return true;
}

constexpr std::string_view kOnMetaData = "onMetaData";
constexpr std::string_view kSetDataFrame = "@setDataFrame";

// A level either found a description, ended normally with nothing, or broke
// off inside its object; a break leaves the reader mid-object, so it ends the
// whole parse.
enum class Level { Found, Nothing, Broken };

struct LevelResult {
  Level level;
  ColorInfo info;
};

constexpr LevelResult kBroken{Level::Broken, {}};

// Key names compared as text; a key that is not UTF-8 cannot equal any of them.
constexpr std::string_view kColorPrimaries = "colorPrimaries";
constexpr std::string_view kTransferCharacteristics = "transferCharacteristics";
constexpr std::string_view kMatrixCoefficients = "matrixCoefficients";
constexpr std::string_view kColorInfoKey = "colorInfo";
constexpr std::string_view kColorConfigKey = "colorConfig";

// Skips the rest of an object whose properties are being read.
bool skip_rest_of_object(ByteReader &r, uint32_t amf_depth, uint32_t properties_read) {
  for (uint32_t count = properties_read;; ++count) {
    if (amf0::at_object_end(r)) return r.skip(3) == Result::Ok;
    if (count == amf0::kMaxProperties) return false;
    uint16_t key_length;
    if (r.read_u16be(key_length) != Result::Ok || r.skip(key_length) != Result::Ok) return false;
    uint8_t marker;
    if (amf0::read_marker(r, marker) != Result::Ok) return false;
    if (amf0::skip_value(r, amf_depth, marker) != Result::Ok) return false;
  }
}

// One object level. amf_depth is the container depth of this level's values,
// for the skipper's limit. nested: a parent goes on reading after this
// level, so a level that ends early must first skip to its own end.
LevelResult read_level(ByteReader &r, uint32_t depth, uint32_t amf_depth, bool nested) {
  ColorInfo own;
  bool stored = false;
  LevelResult inner{Level::Nothing, {}};
  for (uint32_t count = 0;; ++count) {
    if (amf0::at_object_end(r)) {
      (void)r.skip(3);
      if (stored) return {Level::Found, own};
      return inner;
    }
    if (count == amf0::kMaxProperties) return kBroken;
    uint16_t key_length;
    if (r.read_u16be(key_length) != Result::Ok || key_length >= kShortTextLimit) return kBroken;
    std::span<const uint8_t> key_bytes;
    if (r.read_span(key_length, key_bytes) != Result::Ok) return kBroken;
    const std::string_view key(reinterpret_cast<const char *>(key_bytes.data()), key_bytes.size());
    uint8_t marker;
    if (amf0::read_marker(r, marker) != Result::Ok) return kBroken;

    uint16_t *field = nullptr;
    if (key == kColorPrimaries) field = &own.color_primaries;
    if (key == kTransferCharacteristics) field = &own.transfer_characteristics;
    if (key == kMatrixCoefficients) field = &own.matrix_coefficients;
    if (field != nullptr && marker == marker_byte(Marker::Number)) {
      double value;
      if (amf0::read_number_payload(r, value) != Result::Ok) return kBroken;
      if (!std::isfinite(value) || value < 0 || value > 65535) return kBroken;
      *field = static_cast<uint16_t>(value);
      stored = true;
      continue;
    }

    const bool is_object = marker == marker_byte(Marker::Object);
    if (key == kColorInfoKey &&
        (marker == marker_byte(Marker::Undefined) || (is_object && amf0::at_object_end(r)))) {
      // An explicit "no description" stands for the defaults, whatever else
      // this object holds.
      if (is_object) (void)r.skip(3);
      if (nested && !skip_rest_of_object(r, amf_depth, count + 1)) return kBroken;
      return {Level::Found, ColorInfo{}};
    }
    if ((key == kColorInfoKey || key == kColorConfigKey) && is_object && depth > 0) {
      LevelResult below = read_level(r, depth - 1, amf_depth + 1, true);
      if (below.level == Level::Broken) return kBroken;
      if (below.level == Level::Found) inner = below;
      continue;
    }
    if (amf0::skip_value(r, amf_depth, marker) != Result::Ok) return kBroken;
  }
}

// The String "colorInfo" with its marker, as the metadata packet carries it.
constexpr uint8_t kColorInfoString[12] = {0x02, 0x00, 0x09, 'c', 'o', 'l',
                                          'o',  'r',  'I',  'n', 'f', 'o'};

}  // namespace

bool is_metadata(const uint8_t *body, size_t length) {
  if (length == 0) return false;
  if (body[0] != marker_byte(Marker::String) && body[0] != marker_byte(Marker::LongString)) {
    return false;
  }
  ByteReader r(body, length);
  std::string_view text;
  if (!read_short_text(r, text)) return false;
  if (text == kOnMetaData) return true;
  if (text != kSetDataFrame) return false;
  return read_short_text(r, text) && text == kOnMetaData;
}

size_t set_data_frame_length(const uint8_t *body, size_t length) {
  ByteReader r(body, length);
  std::string_view text;
  if (!read_short_text(r, text) || text != kSetDataFrame) return 0;
  const size_t wrapper = r.position();
  return read_short_text(r, text) && text == kOnMetaData ? wrapper : 0;
}

std::optional<ColorInfo> read_color_object(ByteReader &r, uint32_t depth) {
  LevelResult result = read_level(r, depth, 1, false);
  if (result.level != Level::Found) return std::nullopt;
  return result.info;
}

std::optional<ColorInfo> parse_color_info(const uint8_t *body, size_t length) {
  // Byte tests first: this runs on every video message.
  constexpr size_t kAmfStart = 5;  // after byte 0 and the FourCC
  if (length <= kAmfStart || (body[0] & kVideoExHeaderBit) == 0 ||
      (body[0] & 0x0F) != kVideoMetadata) {
    return std::nullopt;
  }
  const uint8_t first = body[kAmfStart];
  if (first >= amf0::kFirstInvalidMarker) return std::nullopt;
  ByteReader r(body + kAmfStart, length - kAmfStart);
  if (first == marker_byte(Marker::Object)) {
    (void)r.skip(1);
    return read_color_object(r, kColorObjectDepth);
  }
  if (first != marker_byte(Marker::String)) return std::nullopt;
  if (r.remaining() < sizeof kColorInfoString ||
      std::memcmp(r.current(), kColorInfoString, sizeof kColorInfoString) != 0) {
    return std::nullopt;
  }
  (void)r.skip(sizeof kColorInfoString);
  uint8_t next;
  if (r.read_u8(next) != Result::Ok) return std::nullopt;
  if (next == marker_byte(Marker::Undefined)) return ColorInfo{};
  if (next != marker_byte(Marker::Object)) return std::nullopt;
  if (amf0::at_object_end(r)) return ColorInfo{};
  return read_color_object(r, kColorObjectDepth);
}

}  // namespace kavrel::media::init_cache
