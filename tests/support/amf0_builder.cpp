// AMF0 test bodies and exact-size copies.
#include "support/amf0_builder.h"

#include <bit>
#include <cstring>

#include "support/bytes.h"

namespace kavrel::test {

// Builds AMF0 bodies by appending to one growing vector, with wider integers sent high byte first
// through u8(). The builder calls return the object itself, so a chain reads in wire order. Counts
// and nesting go unchecked: the caller places keys, values and end(). Exact copies finished bytes
// into a heap block of their own.
Amf &Amf::u8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

Amf &Amf::u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }

Amf &Amf::u32(uint32_t v) {
  return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v));
}

// Sends the IEEE 754 bits high byte first: 1.0 becomes 00 3F F0 and six zero bytes.
Amf &Amf::num(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  u8(0x00);
  for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(bits >> shift));
  return *this;
}

Amf &Amf::boolean(bool v) { return u8(0x01).u8(v ? 1 : 0); }

Amf &Amf::str(std::string_view s) {
  u8(0x02).u16(static_cast<uint16_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

Amf &Amf::long_str(std::string_view s) {
  u8(0x0C).u32(static_cast<uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

Amf &Amf::null() { return u8(0x05); }
Amf &Amf::undefined() { return u8(0x06); }
Amf &Amf::obj() { return u8(0x03); }
Amf &Amf::ecma(uint32_t count) { return u8(0x08).u32(count); }
Amf &Amf::strict(uint32_t count) { return u8(0x0A).u32(count); }

Amf &Amf::key(std::string_view k) {
  u16(static_cast<uint16_t>(k.size()));
  bytes_.insert(bytes_.end(), k.begin(), k.end());
  return *this;
}

// An empty key, length 00 00, followed by the object-end marker 09.
Amf &Amf::end() { return u8(0x00).u8(0x00).u8(0x09); }

Amf &Amf::raw(std::span<const uint8_t> b) {
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return *this;
}

Amf &Amf::raw_hex(std::string_view h) { return raw(hex(h)); }

// new[0] gives a distinct block too, so even an empty input has no byte to over-read.
Exact::Exact(std::span<const uint8_t> bytes)
    : data_(new uint8_t[bytes.size()]), size_(bytes.size()) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

}  // namespace kavrel::test
