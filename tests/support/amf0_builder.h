// AMF0 bodies for tests, written byte by byte without the library's writers,
// so a fault shared by an encoder and its decoder cannot hide; and exact-size
// heap copies so an over-read shows under ASan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/byte_reader.h"

namespace kavrel::test {

class Amf {
 public:
  Amf &num(double v);
  Amf &boolean(bool v);
  Amf &str(std::string_view s);  // 16-bit length, any length up to 65,535
  Amf &long_str(std::string_view s);
  Amf &null();
  Amf &undefined();
  Amf &obj();                    // marker 0x03
  Amf &ecma(uint32_t count);     // marker 0x08 and its count
  Amf &strict(uint32_t count);   // marker 0x0A and its count
  Amf &key(std::string_view k);  // a property key, no marker
  Amf &end();                    // 00 00 09
  Amf &raw(std::span<const uint8_t> b);
  Amf &raw_hex(std::string_view h);
  Amf &u8(uint8_t v);
  Amf &u16(uint16_t v);
  Amf &u32(uint32_t v);
  // key(k) followed by a value.
  Amf &prop_str(std::string_view k, std::string_view v) { return key(k).str(v); }
  Amf &prop_num(std::string_view k, double v) { return key(k).num(v); }

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes held in a heap block of exactly their size.
class Exact {
 public:
  explicit Exact(std::span<const uint8_t> bytes);
  buffer::ByteReader reader() const { return buffer::ByteReader(data_.get(), size_); }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

}  // namespace kavrel::test
