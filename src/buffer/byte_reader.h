// ByteReader: a forward read cursor over bytes that have arrived; every AMF0
// and message reader takes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "check.h"
#include "result.h"

namespace kavrel::buffer {

// Reads never move past the end; a short read gives Io and consumes nothing,
// so stream readers can wait for more bytes and message readers can call the
// message malformed.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t size() const { return size_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }
  const uint8_t *current() const { return data_ + pos_; }
  std::span<const uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

  // Back to a position saved earlier.
  void seek(size_t pos) {
    KAVREL_CHECK(pos <= size_);
    pos_ = pos;
  }

  Result read_exact(void *destination, size_t n) {
    if (remaining() < n) return Result::Io;
    if (n != 0) std::memcpy(destination, data_ + pos_, n);
    pos_ += n;
    return Result::Ok;
  }
  // Borrows n bytes without copying.
  Result read_span(size_t n, std::span<const uint8_t> &out) {
    if (remaining() < n) return Result::Io;
    out = {data_ + pos_, n};
    pos_ += n;
    return Result::Ok;
  }
  Result skip(size_t n) {
    if (remaining() < n) return Result::Io;
    pos_ += n;
    return Result::Ok;
  }
  Result read_u8(uint8_t &v) {
    if (remaining() < 1) return Result::Io;
    v = data_[pos_++];
    return Result::Ok;
  }
  Result read_u16be(uint16_t &v) {
    if (remaining() < 2) return Result::Io;
    v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return Result::Ok;
  }
  Result read_u24be(uint32_t &v) {
    if (remaining() < 3) return Result::Io;
    v = (uint32_t{data_[pos_]} << 16) | (uint32_t{data_[pos_ + 1]} << 8) | data_[pos_ + 2];
    pos_ += 3;
    return Result::Ok;
  }
  Result read_u32be(uint32_t &v) {
    if (remaining() < 4) return Result::Io;
    v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
        (uint32_t{data_[pos_ + 2]} << 8) | data_[pos_ + 3];
    pos_ += 4;
    return Result::Ok;
  }
  Result read_u32le(uint32_t &v) {
    if (remaining() < 4) return Result::Io;
    v = (uint32_t{data_[pos_ + 3]} << 24) | (uint32_t{data_[pos_ + 2]} << 16) |
        (uint32_t{data_[pos_ + 1]} << 8) | data_[pos_];
    pos_ += 4;
    return Result::Ok;
  }

 private:
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace kavrel::buffer
