// AMF0 readers, skipper and writers.
#include "message/amf0.h"

#include <bit>
#include <cstring>

#include "boundary.h"

namespace kavrel::amf0 {

using buffer::ByteBuffer;
using buffer::ByteReader;

namespace {

// Reads a length field of 2 or 4 bytes.
Result read_length(ByteReader &r, bool wide, uint32_t &length) {
  if (wide) return r.read_u32be(length);
  uint16_t short_length;
  KAVREL_TRY(r.read_u16be(short_length));
  length = short_length;
  return Result::Ok;
}

// Shared by both string readers: the wanted marker also selects the width of the length field, 4
// bytes for a Long string and 2 otherwise. length is written only on success.
Result read_counted_into(ByteReader &r, Marker want, char *destination, size_t capacity,
                         size_t &length) {
  uint8_t marker;
  KAVREL_TRY(r.read_u8(marker));
  if (marker != static_cast<uint8_t>(want)) return Result::Amf;
  uint32_t n;
  KAVREL_TRY(read_length(r, want == Marker::LongString, n));
  // Equality is refused too, because the NUL needs a byte: a 64-byte buffer takes at most 63 bytes
  // of text.
  if (n >= capacity) return Result::Amf;
  // A body cut short inside a copied string is a malformed value, not a wait.
  if (r.read_exact(destination, n) != Result::Ok) return Result::Amf;
  destination[n] = '\0';
  length = n;
  return Result::Ok;
}

// Skips a 2- or 4-byte length and the bytes it announces.
Result skip_counted(ByteReader &r, bool wide) {
  uint32_t n;
  KAVREL_TRY(read_length(r, wide, n));
  return r.skip(n);
}

// Walks key and value pairs up to the end marker and consumes that marker. It recurses through
// skip_value, whose depth test bounds the recursion.
Result skip_properties(ByteReader &r, uint32_t depth) {
  for (uint32_t count = 0;; ++count) {
    // The end must be tested before a key is read, since 00 00 09 would otherwise read as an empty
    // key followed by a marker. An empty key with another marker, such as 00 00 05, is an ordinary
    // property.
    if (at_object_end(r)) {
      return r.skip(3);
    }
    // Tested after the end marker, so exactly 256 properties pass and a 257th gives Amf.
    if (count == kMaxProperties) return Result::Amf;
    KAVREL_TRY(skip_counted(r, false));  // the key
    uint8_t marker;
    KAVREL_TRY(read_marker(r, marker));
    KAVREL_TRY(skip_value(r, depth + 1, marker));
  }
}

// Emits the low width bytes of value, highest first: 0x0102 with width 2 shifts by 8 and then 0,
// giving 01 02. width must not exceed 8, the size of the local array.
Result write_be(ByteBuffer &out, uint64_t value, size_t width) {
  uint8_t bytes[8];
  for (size_t i = 0; i < width; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return out.append(bytes, width);
}

// The length is cut to its field without a check here, so callers must first make sure that it
// fits 2 or 4 bytes.
Result write_marked_bytes(ByteBuffer &out, Marker marker, std::string_view bytes, bool wide) {
  size_t head = wide ? 5 : 3;
  KAVREL_TRY(out.reserve(head + bytes.size()));
  uint8_t m = static_cast<uint8_t>(marker);
  KAVREL_TRY(out.append(&m, 1));
  KAVREL_TRY(write_be(out, bytes.size(), wide ? 4 : 2));
  return out.append(bytes.data(), bytes.size());
}

}  // namespace

Result read_marker(ByteReader &r, uint8_t &marker) {
  KAVREL_TRY(r.read_u8(marker));
  if (marker >= kFirstInvalidMarker) return Result::Amf;
  return Result::Ok;
}

Result read_number_payload(ByteReader &r, double &value) {
  uint8_t bytes[8];
  KAVREL_TRY(r.read_exact(bytes, 8));
  // Shifting the bytes in one by one makes the result independent of the host's byte order.
  uint64_t bits = 0;
  for (uint8_t b : bytes) bits = bits << 8 | b;
  value = std::bit_cast<double>(bits);
  return Result::Ok;
}

Result read_boolean_payload(ByteReader &r, bool &value) {
  uint8_t b;
  KAVREL_TRY(r.read_u8(b));
  value = b != 0;
  return Result::Ok;
}

// Only the marker is consumed, which leaves the reader at the first property key. An ECMA array is
// refused as well.
Result expect_object(ByteReader &r) {
  uint8_t marker;
  KAVREL_TRY(r.read_u8(marker));
  return marker == static_cast<uint8_t>(Marker::Object) ? Result::Ok : Result::Amf;
}

// Only looks ahead: the reader does not move, so a caller that gets true still has to skip the
// three bytes.
bool at_object_end(const ByteReader &r) {
  if (r.remaining() < 3) return false;
  const uint8_t *p = r.current();
  return p[0] == 0x00 && p[1] == 0x00 && p[2] == static_cast<uint8_t>(Marker::ObjectEnd);
}

Result read_string_into(ByteReader &r, char *destination, size_t capacity, size_t &length) {
  return read_counted_into(r, Marker::String, destination, capacity, length);
}

Result read_long_string_into(ByteReader &r, char *destination, size_t capacity, size_t &length) {
  return read_counted_into(r, Marker::LongString, destination, capacity, length);
}

bool read_any_string_into(ByteReader &r, bool is_string, char (&destination)[kShortStringCapacity],
                          size_t &length) {
  Result rc = is_string ? read_string_into(r, destination, kShortStringCapacity, length)
                        : read_long_string_into(r, destination, kShortStringCapacity, length);
  return rc == Result::Ok;
}

Result read_string(ByteReader &r, std::string &out) {
  uint8_t marker;
  KAVREL_TRY(r.read_u8(marker));
  if (marker != static_cast<uint8_t>(Marker::String)) return Result::Amf;
  uint16_t n;
  KAVREL_TRY(r.read_u16be(n));
  std::span<const uint8_t> body;
  // Once the length has been read, a body that falls short is a malformed value and gives Amf. out
  // is assigned only after the UTF-8 check, so a failure leaves its old text.
  if (r.read_span(n, body) != Result::Ok) return Result::Amf;
  std::string_view text(reinterpret_cast<const char *>(body.data()), body.size());
  if (!boundary::valid_utf8(text)) return Result::Amf;
  out.assign(text);
  return Result::Ok;
}

Result skip_next(ByteReader &r) {
  uint8_t marker;
  KAVREL_TRY(read_marker(r, marker));
  return skip_value(r, 0, marker);
}

// Containers are refused from depth 32 on, while plain values at that depth still pass. As
// skip_next starts at 0, an outermost container may hold 31 more levels inside it.
Result skip_value(ByteReader &r, uint32_t depth, uint8_t marker) {
  if (marker >= kFirstInvalidMarker) return Result::Amf;
  switch (static_cast<Marker>(marker)) {
    case Marker::Number:
      return r.skip(8);
    case Marker::Boolean:
      return r.skip(1);
    case Marker::Reference:
      return r.skip(2);
    // A Date is an 8-byte double followed by a 2-byte time zone.
    case Marker::Date:
      return r.skip(10);
    case Marker::MovieClip:
    case Marker::Null:
    case Marker::Undefined:
      return Result::Ok;
    case Marker::String:
      return skip_counted(r, false);
    case Marker::LongString:
    case Marker::XmlDocument:
      return skip_counted(r, true);
    case Marker::Object:
      if (depth >= kMaxDepth) return Result::Amf;
      return skip_properties(r, depth);
    case Marker::EcmaArray: {
      if (depth >= kMaxDepth) return Result::Amf;
      uint32_t ignored_count;  // peers get it wrong; the end marker decides
      KAVREL_TRY(r.read_u32be(ignored_count));
      return skip_properties(r, depth);
    }
    case Marker::TypedObject:
      if (depth >= kMaxDepth) return Result::Amf;
      KAVREL_TRY(skip_counted(r, false));  // class name
      return skip_properties(r, depth);
    case Marker::StrictArray: {
      if (depth >= kMaxDepth) return Result::Amf;
      uint32_t count;
      KAVREL_TRY(r.read_u32be(count));
      // The elements have neither keys nor an end marker, so the count alone decides where the
      // array stops. It is checked before any element is walked.
      if (count > kMaxStrictArrayElements) return Result::Amf;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t element;
        KAVREL_TRY(read_marker(r, element));
        KAVREL_TRY(skip_value(r, depth + 1, element));
      }
      return Result::Ok;
    }
    // These are known marker values without a body that can be skipped here; Unsupported keeps
    // them apart from bytes that are no marker at all.
    case Marker::ObjectEnd:
    case Marker::Unsupported:
    case Marker::RecordSet:
    case Marker::AvmPlus:
      return Result::Unsupported;
  }
  return Result::Amf;
}

Result write_number(ByteBuffer &out, double value) {
  // Room for the marker and the 8 bytes is taken at once, so a refusal cannot leave a marker
  // without its number.
  KAVREL_TRY(out.reserve(9));
  uint8_t m = static_cast<uint8_t>(Marker::Number);
  KAVREL_TRY(out.append(&m, 1));
  return write_be(out, std::bit_cast<uint64_t>(value), 8);
}

Result write_boolean(ByteBuffer &out, bool value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(Marker::Boolean), value ? uint8_t{1} : uint8_t{0}};
  return out.append(bytes, 2);
}

Result write_null(ByteBuffer &out) {
  const uint8_t m = static_cast<uint8_t>(Marker::Null);
  return out.append(&m, 1);
}

Result write_string(ByteBuffer &out, std::string_view bytes) {
  // A longer text is refused and not turned into a Long string; the caller has to choose
  // write_long_string itself.
  if (bytes.size() > 0xFFFF) return Result::Amf;
  return write_marked_bytes(out, Marker::String, bytes, false);
}

Result write_long_string(ByteBuffer &out, std::string_view bytes) {
  if (bytes.size() > 0xFFFFFFFFull) return Result::Amf;
  return write_marked_bytes(out, Marker::LongString, bytes, true);
}

Result write_object_start(ByteBuffer &out) {
  const uint8_t m = static_cast<uint8_t>(Marker::Object);
  return out.append(&m, 1);
}

Result write_property_name(ByteBuffer &out, std::string_view bytes) {
  if (bytes.size() > 0xFFFF) return Result::Amf;
  KAVREL_TRY(out.reserve(2 + bytes.size()));
  KAVREL_TRY(write_be(out, bytes.size(), 2));
  return out.append(bytes.data(), bytes.size());
}

Result write_object_end(ByteBuffer &out) {
  // An empty key (length 00 00) followed by the ObjectEnd marker, the same three bytes that
  // at_object_end looks for.
  static constexpr uint8_t kEnd[3] = {0x00, 0x00, 0x09};
  return out.append(kEnd, 3);
}

}  // namespace kavrel::amf0
