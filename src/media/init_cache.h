// Recognisers of AMF0 inside media messages: the stream's metadata
// (onMetaData) and the colour description of a video metadata packet.
// Both read the bytes in place and keep nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffer/byte_reader.h"

namespace kavrel::media::init_cache {

// The three code points of a colour description, carried as numbers and not
// interpreted; a value the packet does not give is 1.
struct ColorInfo {
  uint16_t color_primaries = 1;
  uint16_t transfer_characteristics = 1;
  uint16_t matrix_coefficients = 1;

  friend bool operator==(const ColorInfo &, const ColorInfo &) = default;
};

// Object levels read below the top one: the top object, one nested
// "colorInfo"/"colorConfig" object and one more inside that.
inline constexpr uint32_t kColorObjectDepth = 2;

// A data message body (a type-15 body without its leading 0x00) whose first
// value is the text "onMetaData", or "@setDataFrame" followed by
// "onMetaData" (each a String or Long String shorter than 64 bytes).
bool is_metadata(const uint8_t *body, size_t length);

// The length of the leading "@setDataFrame" value of a metadata body in the
// wrapped form (the bytes to drop so that the body starts with
// "onMetaData"); 0 for any other body, onMetaData sent directly included.
size_t set_data_frame_length(const uint8_t *body, size_t length);

// The colour description of an extended video metadata packet (packet type
// 4): a "colorInfo" String followed by Undefined or an Object, or an Object
// at the top. None for any other packet, for a malformed or out-of-range
// value, or when nothing usable is found.
std::optional<ColorInfo> parse_color_info(const uint8_t *body, size_t length);

// One object level, the reader just after its Object marker; depth says how
// many nested levels may still be read below it. None when the level holds
// nothing usable or is malformed. The reader stands after the object's end
// marker when the level ended normally.
std::optional<ColorInfo> read_color_object(buffer::ByteReader &r, uint32_t depth);

}  // namespace kavrel::media::init_cache
