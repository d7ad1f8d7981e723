// Byte helpers for tests.
#include "support/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace kavrel::test {

namespace {
// Returns 0 to 15, or -1 for a non-digit, which no digit value can equal; 'b' gives 1 + 10 = 11.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // First digit of the pair being read. -1 means none is waiting, since 0 is a valid digit.
  int high = -1;
  for (char c : text) {
    // Skipped before pairing, so blanks may even split a pair: "3 f" still gives 0x3f. A carriage
    // return is not in this list and aborts.
    if (c == ' ' || c == '\n' || c == '\t') continue;
    int v = nibble(c);
    if (v < 0) {
      std::fprintf(stderr, "bad hex digit '%c' in fixture\n", c);
      std::abort();
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting here has no partner, as the last 3 in "003".
  if (high >= 0) {
    std::fprintf(stderr, "odd number of hex digits in fixture\n");
    std::abort();
  }
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The blank goes before every pair but the first, so none trails and empty input gives an
    // empty string.
    if (i != 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> aggregate_part(uint8_t type, uint32_t timestamp, std::span<const uint8_t> data,
                                    uint32_t size) {
  // A nonzero size changes only the header's size field, so a test can declare a length that
  // differs from the data; the buffer and back-pointer still follow data.size().
  if (size == 0) size = static_cast<uint32_t>(data.size());
  const auto back_pointer = static_cast<uint32_t>(11 + data.size());
  // Sized up front: growing a small vector by insert makes gcc 12 at -O3
  // warn about a write it cannot prove in bounds.
  std::vector<uint8_t> out(11 + data.size() + 4);
  // Timestamp 0x01020304 is laid out as 02 03 04 01.
  const uint8_t head[11] = {type,
                            static_cast<uint8_t>(size >> 16),
                            static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size),
                            static_cast<uint8_t>(timestamp >> 16),
                            static_cast<uint8_t>(timestamp >> 8),
                            static_cast<uint8_t>(timestamp),
                            static_cast<uint8_t>(timestamp >> 24),
                            0x00,
                            0x00,
                            0x01};
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + 11);
  // Big-endian: 5 data bytes give 11 + 5 = 16, stored as 00 00 00 10.
  for (size_t k = 0; k < 4; ++k) {
    out[11 + data.size() + k] = static_cast<uint8_t>(back_pointer >> (24 - 8 * k));
  }
  return out;
}

}  // namespace kavrel::test
