// The FLV tag reader of the tests.
#include "support/flv.h"

#include <fstream>

#include "support/relay_process.h"

namespace kavrel::test {

namespace {

uint32_t u24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

// On false, out keeps the tags read before the file broke off.
bool read_flv(const std::vector<uint8_t> &file, std::vector<FlvTag> &out) {
  out.clear();
  // 13 bytes are the 9-byte header and PreviousTagSize0, so bytes 5 to 8 can be read below.
  if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V') return false;
  const size_t header =
      (size_t{file[5]} << 24) | (size_t{file[6]} << 16) | (size_t{file[7]} << 8) | file[8];
  if (header < 9 || header + 4 > file.size()) return false;
  size_t at = header + 4;  // after PreviousTagSize0
  while (at < file.size()) {
    // at never passes file.size(), because each tag is checked whole before at moves on, so these
    // subtractions cannot wrap.
    if (file.size() - at < 11) return false;
    const uint8_t *h = file.data() + at;
    const uint8_t type = h[0] & 0x1F;
    const size_t size = u24(h + 1);
    // The fourth byte holds the top eight bits: 01 02 03 04 is 0x04010203.
    const uint32_t timestamp = u24(h + 4) | (uint32_t{h[7]} << 24);
    // The trailing size must be there, but its value is not compared with the tag.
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

bool write_flv_file(const std::string &path, const std::vector<FlvTag> &tags) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint8_t header[13] = {'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0};
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  for (const FlvTag &tag : tags) {
    const auto size = static_cast<uint32_t>(tag.body.size());
    const uint32_t ts = tag.timestamp;
    // Sizes go out in 24 bits, so a body of 16 MiB or more would lose its top bits. The
    // timestamp's top byte follows its lower three, as read_flv expects.
    const uint8_t h[11] = {tag.type,
                           static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(size),
                           static_cast<uint8_t>(ts >> 16),
                           static_cast<uint8_t>(ts >> 8),
                           static_cast<uint8_t>(ts),
                           static_cast<uint8_t>(ts >> 24),
                           0,
                           0,
                           0};
    out.write(reinterpret_cast<const char *>(h), sizeof h);
    out.write(reinterpret_cast<const char *>(tag.body.data()),
              static_cast<std::streamsize>(tag.body.size()));
    // The size after a tag counts its header and body but not itself: a body of 5 bytes gives 16,
    // while read_flv steps 20.
    const uint32_t total = size + 11;
    const uint8_t back[4] = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                             static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    out.write(reinterpret_cast<const char *>(back), sizeof back);
  }
  return static_cast<bool>(out);
}

}  // namespace kavrel::test
