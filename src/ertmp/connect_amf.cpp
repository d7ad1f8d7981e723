// Enhanced RTMP capability readers, writers and the server's answer.
#include "ertmp/connect_amf.h"

#include <cmath>

#include "boundary.h"
#include "check.h"
#include "message/amf0.h"
#include "message/command.h"

namespace kavrel::ertmp::connect_amf {

using amf0::Marker;
using buffer::ByteBuffer;
using buffer::ByteReader;
using connect_caps::kMaxEntries;

namespace {

constexpr uint8_t marker_byte(Marker m) { return static_cast<uint8_t>(m); }

// capsEx that the object and Long String forms stand for: every capability
// but reconnect.
constexpr uint32_t kCapsExFromHints = 0x0E;

// Capacity for one FourCC element of a strict array: up to 7 bytes.
constexpr size_t kElementCapacity = 8;

// The largest uint32_t, which a double holds exactly, so comparing against it involves no
// rounding.
constexpr double kMaxU32 = 4294967295.0;

// Must pass before a double is cast to uint32_t, since casting NaN or an out-of-range value is
// undefined. Fractions pass here; is_whole_u32 refuses them.
bool in_u32_range(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxU32; }

bool is_whole_u32(double v) { return in_u32_range(v) && v == std::trunc(v); }

// The span must hold at least 4 bytes, which callers check first. "avc1" gives 0x61766331.
uint32_t be32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A strict array of FourCC texts, each a String of at most 7 bytes handed to
// on_element(bytes, length). A short count is Amf, and so is a list longer
// than a record can hold.
template <typename OnElement>
Result read_fourcc_array(ByteReader &r, OnElement on_element) {
  uint32_t count;
  if (r.read_u32be(count) != Result::Ok || count > kMaxEntries) return Result::Amf;
  for (uint32_t i = 0; i < count; ++i) {
    char element[kElementCapacity];
    size_t length;
    KAVREL_TRY(amf0::read_string_into(r, element, kElementCapacity, length));
    KAVREL_TRY(on_element(element, length));
  }
  return Result::Ok;
}

bool is_wildcard_text(const char *bytes, size_t length) { return length == 1 && bytes[0] == '*'; }

// Either key of a pair writes the same hint, so a later one overwrites an earlier one.
Result read_hints_object(ByteReader &r, connect_caps::CodecHints &hints) {
  return message::command::walk_properties(r, [&](std::string_view key, ByteReader &value) {
    if (key == "videoCodecId" || key == "videoCodecFourCC")
      return read_codec_hint(value, hints.video);
    if (key == "audioCodecFourCC" || key == kAudioCodecIdKey)
      return read_codec_hint(value, hints.audio);
    // An unknown property's value still has to be consumed, or the walk would take its bytes for
    // the next key.
    return amf0::skip_next(value);
  });
}

// Reads the properties shared by the object and ECMA array forms, up to the end marker. Repeated
// keys are not merged; each takes its own entry.
Result read_info_map_properties(ByteReader &r, FourCcInfoMap &map) {
  while (!amf0::at_object_end(r)) {
    std::string_view key;
    KAVREL_TRY(message::command::read_property_key(r, key));
    // The value is checked before the key.
    uint8_t marker;
    KAVREL_TRY(r.read_u8(marker));
    if (marker != marker_byte(Marker::Number)) return Result::Amf;
    double flags;
    KAVREL_TRY(amf0::read_number_payload(r, flags));
    if (!in_u32_range(flags)) return Result::Amf;
    // append aborts on a full map, so a seventeenth property has to be turned away here.
    if (map.count == kMaxEntries) return Result::Amf;
    FourCcEntry entry;
    if (is_wildcard_text(key.data(), key.size())) {
      entry = FourCcEntry::wildcard();
    } else if (key.size() >= 4) {
      // Only the first four bytes of the key are kept: "avc1.64" is stored as "avc1".
      entry = FourCcEntry::of(key);
    } else {
      return Result::Amf;
    }
    // Fractional flags are cut, not refused: 4.9 is stored as 4.
    map.append(entry, static_cast<uint32_t>(std::trunc(flags)));
  }
  // Steps over the three-byte object end marker, which at_object_end only looked at.
  return r.skip(3);
}

// Writes a marker and a big-endian count; a strict array of two starts 0A 00 00 00 02.
Result append_raw(ByteBuffer &out, Marker marker, uint32_t count) {
  const uint8_t bytes[5] = {marker_byte(marker), static_cast<uint8_t>(count >> 24),
                            static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8),
                            static_cast<uint8_t>(count)};
  return out.append(bytes, sizeof bytes);
}

}  // namespace

// Both length forms end up in one 32-bit length, so a single bound covers them and is applied
// before any body byte is taken. Truncated input is reported as Amf.
Result read_bytes_value(ByteReader &r, uint8_t marker, std::span<const uint8_t> &body) {
  uint32_t length;
  if (marker == marker_byte(Marker::String)) {
    uint16_t short_length;
    if (r.read_u16be(short_length) != Result::Ok) return Result::Amf;
    length = short_length;
  } else if (marker == marker_byte(Marker::LongString)) {
    if (r.read_u32be(length) != Result::Ok) return Result::Amf;
  } else {
    return Result::Amf;
  }
  if (length > kMaxBytesValue) return Result::Amf;
  if (r.read_span(length, body) != Result::Ok) return Result::Amf;
  return Result::Ok;
}

// Both forms land in the same integer: the String "avc1" and the Number 1635148593 give equal
// hints. A Long String is refused here, although read_bytes_value could read one.
Result read_codec_hint(ByteReader &r, uint32_t &hint) {
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  if (marker == marker_byte(Marker::Number)) {
    double value;
    KAVREL_TRY(amf0::read_number_payload(r, value));
    if (!is_whole_u32(value)) return Result::Protocol;
    hint = static_cast<uint32_t>(value);
    return Result::Ok;
  }
  if (marker == marker_byte(Marker::String)) {
    std::span<const uint8_t> body;
    KAVREL_TRY(read_bytes_value(r, marker, body));
    if (body.size() < 4) return Result::Amf;
    hint = be32(body);
    return Result::Ok;
  }
  return Result::Amf;
}

// The mask is assigned last in each form, so a failure leaves caps_ex as it was, while hints may
// already be partly filled. The Number form does not touch hints.
Result read_caps_ex(ByteReader &r, connect_caps::CodecHints &hints, uint32_t &caps_ex) {
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  switch (static_cast<Marker>(marker)) {
    case Marker::Number: {
      double value;
      KAVREL_TRY(amf0::read_number_payload(r, value));
      if (!is_whole_u32(value)) return Result::Amf;
      caps_ex = static_cast<uint32_t>(value);
      return Result::Ok;
    }
    case Marker::Object:
      // Set before the walk, so even an object without codec keys counts as present.
      hints.present = 1;
      KAVREL_TRY(read_hints_object(r, hints));
      caps_ex = kCapsExFromHints;
      return Result::Ok;
    case Marker::LongString: {
      std::span<const uint8_t> body;
      KAVREL_TRY(read_bytes_value(r, marker, body));
      // The two be32 calls need bytes 0 to 7; anything after them is ignored.
      if (body.size() < 8) return Result::Io;
      hints.present = 1;
      hints.video = be32(body.subspan(0, 4));
      hints.audio = be32(body.subspan(4, 4));
      caps_ex = kCapsExFromHints;
      return Result::Ok;
    }
    default:
      return Result::Amf;
  }
}

Result read_reconnect(ByteReader &r, connect_caps::ReconnectPair &pair) {
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  std::span<const uint8_t> body;
  KAVREL_TRY(read_bytes_value(r, marker, body));
  if (body.size() != 8) return Result::Io;
  pair.first = be32(body.subspan(0, 4));
  pair.second = be32(body.subspan(4, 4));
  return Result::Ok;
}

Result read_fourcc_list(ByteReader &r, FourCcList &list) {
  list.clear();
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  if (marker == marker_byte(Marker::LongString)) {
    std::span<const uint8_t> body;
    KAVREL_TRY(read_bytes_value(r, marker, body));
    return connect_caps::parse_packed_fourcc_list(body, list);
  }
  if (marker != marker_byte(Marker::StrictArray)) return Result::Amf;
  return read_fourcc_array(r, [&](const char *element, size_t length) {
    // Shorter texts are no FourCC; a list passes over them.
    if (!is_wildcard_text(element, length) && length < 4) return Result::Ok;
    // push cannot find the list full: it was cleared above, and read_fourcc_array admits at most
    // 16 elements.
    return list.push(element, length);
  });
}

// append requires room, and each form ensures it in its own way: the property loop tests the
// count, read_fourcc_array bounds the array, and the packed parser takes at most 16 entries. A new
// form needs such a bound too.
Result read_fourcc_info_map(ByteReader &r, FourCcInfoMap &map) {
  map.clear();
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  switch (static_cast<Marker>(marker)) {
    case Marker::Object:
      return read_info_map_properties(r, map);
    case Marker::EcmaArray: {
      uint32_t ignored_count;  // the end marker decides, as for any ECMA array
      if (r.read_u32be(ignored_count) != Result::Ok) return Result::Amf;
      return read_info_map_properties(r, map);
    }
    case Marker::StrictArray:
      return read_fourcc_array(r, [&](const char *element, size_t length) {
        // A map has no use for texts that are no FourCC: the whole value is bad.
        if (is_wildcard_text(element, length)) {
          map.append(FourCcEntry::wildcard(), connect_caps::kInfoAllFlags);
        } else if (length >= 4) {
          map.append(FourCcEntry::of({element, length}), connect_caps::kInfoAllFlags);
        } else {
          return Result::Amf;
        }
        return Result::Ok;
      });
    case Marker::LongString: {
      std::span<const uint8_t> body;
      KAVREL_TRY(read_bytes_value(r, marker, body));
      return connect_caps::parse_packed_fourcc_info_map(body, map);
    }
    default:
      return Result::Amf;
  }
}

// The count goes out before the elements, so the loop must write exactly one String per entry.
// That is why an unprintable code is replaced and not left out.
Result write_fourcc_list(ByteBuffer &out, const FourCcList &list) {
  KAVREL_TRY(append_raw(out, Marker::StrictArray, static_cast<uint32_t>(list.count)));
  for (const FourCcEntry &e : list.used()) {
    std::string_view text = e.is_wildcard() ? "*" : e.code();
    if (!e.is_wildcard() && !boundary::valid_utf8(text)) text = "????";
    KAVREL_TRY(amf0::write_string(out, text));
  }
  return Result::Ok;
}

// On a failure the object opened here stays unclosed in out, so the caller cannot go on appending
// to it.
Result write_fourcc_info_map(ByteBuffer &out, const FourCcInfoMap &map) {
  KAVREL_TRY(amf0::write_object_start(out));
  for (uint64_t i = 0; i < map.count; ++i) {
    const FourCcEntry &e = map.fourccs[i];
    std::string_view key = e.is_wildcard() ? "*" : e.code();
    if (!boundary::valid_utf8(key)) return Result::Amf;
    KAVREL_TRY(amf0::write_property_name(out, key));
    KAVREL_TRY(amf0::write_number(out, map.flags[i]));
  }
  return amf0::write_object_end(out);
}

// Empty lists and maps are left out, but a capsEx of 0 is still written. The codec hints and the
// multitrack flag are not sent.
Result write_caps(ByteBuffer &out, const ErtmpCaps &caps) {
  if (caps.has_fourcc_list && caps.fourcc_list.count > 0) {
    KAVREL_TRY(amf0::write_property_name(out, "fourCcList"));
    KAVREL_TRY(write_fourcc_list(out, caps.fourcc_list));
  }
  if (caps.has_caps_ex) {
    KAVREL_TRY(amf0::write_property_name(out, "capsEx"));
    KAVREL_TRY(amf0::write_number(out, caps.caps_ex));
  }
  if (caps.has_video_fourcc_info_map && caps.video_fourcc_info_map.count > 0) {
    KAVREL_TRY(amf0::write_property_name(out, "videoFourCcInfoMap"));
    KAVREL_TRY(write_fourcc_info_map(out, caps.video_fourcc_info_map));
  }
  if (caps.has_reconnect) {
    const uint32_t pair[2] = {caps.reconnect.first, caps.reconnect.second};
    char bytes[8];
    // i / 4 picks the word and i % 4 its byte, high byte first: for first = 0x01020304, i = 1
    // shifts by 16 and stores 0x02. read_reconnect reverses this.
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(pair[i / 4] >> (24 - 8 * (i % 4)));
    KAVREL_TRY(amf0::write_property_name(out, "reconnect"));
    KAVREL_TRY(amf0::write_long_string(out, {bytes, sizeof bytes}));
  }
  return Result::Ok;
}

// Starts from an empty record and fills in only properties the request carried, so the peer gets
// no answer to something it did not send. The one exception is multitrack, a local flag that is
// set either way.
ErtmpCaps answer_caps(const message::command::ConnectRequest &request) {
  ErtmpCaps answer;
  if (request.has_fourcc_list) {
    for (const FourCcEntry &e : request.fourcc_list.used()) {
      // The wildcard is tested first because its code() is '*' and three zero bytes, which does
      // not equal the "*" that is_supported_fourcc accepts.
      if (!e.is_wildcard() && !is_supported_fourcc(e.code())) continue;
      // The answer cannot outgrow the request's list, which holds at most 16.
      Result pushed = answer.fourcc_list.push(e.is_wildcard() ? "*" : e.code());
      KAVREL_CHECK(pushed == Result::Ok);
    }
    // When no entry survives the flag stays clear.
    answer.has_fourcc_list = answer.fourcc_list.count > 0;
  }
  if (request.has_caps_ex) {
    // Only reconnect (when the peer offered a pair) and multitrack survive.
    const uint32_t supported = request.has_reconnect ? 0x0F : 0x0E;
    // A request of 0x1F becomes 0x0F with a reconnect pair and 0x0E without one, so bit 0x01 is
    // never answered unless a pair is echoed below. Bits above 0x08 are dropped.
    answer.caps_ex = request.caps_ex & supported;
    answer.has_caps_ex = true;
    answer.multitrack = (answer.caps_ex & connect_caps::kCapsExMultitrack) != 0;
  } else {
    // A peer that says nothing about multitrack is not refused it.
    answer.multitrack = true;
  }
  if (request.has_video_fourcc_info_map) {
    const FourCcInfoMap &map = request.video_fourcc_info_map;
    for (uint64_t i = 0; i < map.count; ++i) {
      // An entry with flags 7 passes and is answered with 4; one with flags 3 lacks the bit and is
      // dropped.
      if ((map.flags[i] & connect_caps::kInfoCanForward) == 0) continue;
      const FourCcEntry &e = map.fourccs[i];
      if (e.is_wildcard()) {
        answer.video_fourcc_info_map.append(FourCcEntry::wildcard(), connect_caps::kInfoCanForward);
      } else if (is_supported_fourcc(e.code())) {
        // Each request entry adds at most one here, and the request's map holds no more than 16,
        // so append has room.
        answer.video_fourcc_info_map.append(e, connect_caps::kInfoCanForward);
      }
    }
    answer.has_video_fourcc_info_map = answer.video_fourcc_info_map.count > 0;
  }
  if (request.has_reconnect) {
    answer.reconnect = request.reconnect;
    answer.has_reconnect = true;
  }
  return answer;
}

}  // namespace kavrel::ertmp::connect_amf
