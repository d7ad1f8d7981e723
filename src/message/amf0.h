// AMF0 values: readers, a bounded skipper and writers. No value tree is built;
// decoders walk a message value by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "result.h"

namespace kavrel::amf0 {

enum class Marker : uint8_t {
  Number = 0x00,
  Boolean = 0x01,
  String = 0x02,
  Object = 0x03,
  MovieClip = 0x04,
  Null = 0x05,
  Undefined = 0x06,
  Reference = 0x07,
  EcmaArray = 0x08,
  ObjectEnd = 0x09,
  StrictArray = 0x0A,
  Date = 0x0B,
  LongString = 0x0C,
  Unsupported = 0x0D,
  RecordSet = 0x0E,
  XmlDocument = 0x0F,
  TypedObject = 0x10,
  AvmPlus = 0x11,
};

// First byte value that is no AMF0 marker at all.
inline constexpr uint8_t kFirstInvalidMarker = 0x12;

// The skipper's bounds on what a peer can make it walk: containers nest at
// most 32 deep, and each carries at most 256 properties or elements.
inline constexpr uint32_t kMaxDepth = 32;
inline constexpr uint32_t kMaxProperties = 256;
inline constexpr uint32_t kMaxStrictArrayElements = 256;

// Capacity of the fixed buffers of read_any_string_into.
inline constexpr size_t kShortStringCapacity = 64;

// Readers. A failed read is the failure of the whole message: the position is
// left where the failure was found. Io means the bytes needed were not there
// at the first point where that could be told; Amf means what was read is wrong.

// One marker byte; bytes 0x12 and above are consumed and give Amf.
Result read_marker(buffer::ByteReader &r, uint8_t &marker);
// Bodies of a Number (8-byte big-endian double) and a Boolean (non-zero true).
Result read_number_payload(buffer::ByteReader &r, double &value);
Result read_boolean_payload(buffer::ByteReader &r, bool &value);
// One marker that must be Object.
Result expect_object(buffer::ByteReader &r);
// True when the next three unread bytes are the end marker 00 00 09.
bool at_object_end(const buffer::ByteReader &r);

// A String (marker included) copied into destination with a NUL after it;
// length >= capacity or a short body gives Amf.
Result read_string_into(buffer::ByteReader &r, char *destination, size_t capacity, size_t &length);
// The same for a Long string (marker 0x0C, 32-bit length).
Result read_long_string_into(buffer::ByteReader &r, char *destination, size_t capacity,
                             size_t &length);
// A String (is_string) or a Long string into a 64-byte array; false for any
// failure of the two readers above.
bool read_any_string_into(buffer::ByteReader &r, bool is_string,
                          char (&destination)[kShortStringCapacity], size_t &length);
// A String (marker included) as an owned text; a body that is not UTF-8 gives Amf.
Result read_string(buffer::ByteReader &r, std::string &out);

// One whole value, marker included.
Result skip_next(buffer::ByteReader &r);
// The body of a value whose marker was already read, at the given container depth.
Result skip_value(buffer::ByteReader &r, uint32_t depth, uint8_t marker);

// Writers. A length that does not fit its field gives Amf and appends
// nothing; each value is reserved whole first, so a refused buffer (Invalid)
// appends nothing either.
Result write_number(buffer::ByteBuffer &out, double value);
Result write_boolean(buffer::ByteBuffer &out, bool value);
Result write_null(buffer::ByteBuffer &out);
Result write_string(buffer::ByteBuffer &out, std::string_view bytes);
Result write_long_string(buffer::ByteBuffer &out, std::string_view bytes);
Result write_object_start(buffer::ByteBuffer &out);
// A property key: 16-bit length and the bytes, no marker.
Result write_property_name(buffer::ByteBuffer &out, std::string_view bytes);
Result write_object_end(buffer::ByteBuffer &out);

}  // namespace kavrel::amf0
