// The FLV tag reader of the tests.
#include "support/flv.h"

#include "support/relay_process.h"

namespace kavrel::test {

namespace {

// Walks an FLV file held in memory from tag to tag, checking that each one is complete before its
// body is copied. The sizes and timestamps are big-endian 24-bit numbers, read by u24. When a file
// breaks off, the tags before the break stay in the output.
uint32_t u24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

bool read_flv(const std::vector<uint8_t> &file, std::vector<FlvTag> &out) {
  out.clear();
  if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V') return false;
  const size_t header =
      (size_t{file[5]} << 24) | (size_t{file[6]} << 16) | (size_t{file[7]} << 8) | file[8];
  if (header < 9 || header + 4 > file.size()) return false;
  size_t at = header + 4;  // after PreviousTagSize0
  while (at < file.size()) {
    if (file.size() - at < 11) return false;
    const uint8_t *h = file.data() + at;
    // The low five bits are the type; the upper ones are flags.
    const uint8_t type = h[0] & 0x1F;
    const size_t size = u24(h + 1);
    // The timestamp's top byte comes last: 00 00 01 then 01 gives 0x01000001.
    const uint32_t timestamp = u24(h + 4) | (uint32_t{h[7]} << 24);
    if (file.size() - at - 11 < size + 4) return false;
    if (type == 8 || type == 9 || type == 18) {
      out.push_back({type, timestamp, {h + 11, h + 11 + size}});
    }
    at += 11 + size + 4;
  }
  return true;
}

bool read_flv_file(const std::string &path, std::vector<FlvTag> &out) {
  const std::string bytes = read_file(path);
  return read_flv(std::vector<uint8_t>(bytes.begin(), bytes.end()), out);
}

}  // namespace kavrel::test
