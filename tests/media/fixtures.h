// Test helpers for the media parsers: exact-size heap copies, data files and
// a walker over the tags of an FLV file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace kavrel::test {

// A copy of some bytes in a heap block of exactly their size, so that a read
// one byte past the end shows under AddressSanitizer.
class ExactBytes {
 public:
  explicit ExactBytes(std::span<const uint8_t> bytes)
      : block_(new uint8_t[bytes.size()]), size_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(block_.get(), bytes.data(), bytes.size());
  }
  const uint8_t *data() const { return block_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data(), size()}; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  size_t size_;
};

// A tag built from hex header bytes, a four-character FourCC and more hex.
inline std::vector<uint8_t> tag(std::string_view head, std::string_view fourcc,
                                std::string_view rest = "") {
  return concat({hex(head), bytes_of(fourcc.substr(0, 4)), hex(rest)});
}

// The smallest AVC record that passes: one SPS (67) and one PPS (68) of one
// byte each, no tail.
inline const std::vector<uint8_t> kMinimalAvcRecord = hex("01 64 00 1F FF E1 00 01 67 01 00 01 68");

// A file under tests/data/media, whole.
inline std::vector<uint8_t> media_data_file(const std::string &name) {
  std::ifstream in(std::string(KAVREL_TEST_DATA_DIR) + "/media/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FlvTag {
  uint8_t type;  // 8 audio, 9 video, 18 script data
  std::vector<uint8_t> body;
};

// The tags of an FLV file, in order (a 9-byte header, then each tag's
// 11-byte header, body and 4-byte previous-tag size).
inline std::vector<FlvTag> flv_tags(const std::vector<uint8_t> &file) {
  std::vector<FlvTag> tags;
  size_t pos = 9 + 4;
  while (pos + 11 <= file.size()) {
    const size_t size =
        (size_t{file[pos + 1]} << 16) | (size_t{file[pos + 2]} << 8) | file[pos + 3];
    if (pos + 11 + size > file.size()) break;
    tags.push_back({file[pos], {file.begin() + pos + 11, file.begin() + pos + 11 + size}});
    pos += 11 + size + 4;
  }
  return tags;
}

}  // namespace kavrel::test
