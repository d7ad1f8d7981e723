// A small FLV file reader and writer for tests: the tags of a file, with the
// bodies a client publishes (audio and video tag bodies, script data).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::test {

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 script data
  uint32_t timestamp = 0;
  std::vector<uint8_t> body;

  // The frame kind a client sends it as: 0 audio, 1 video, 2 data.
  uint32_t kind() const { return type == 8 ? 0 : type == 9 ? 1 : 2; }
  bool operator==(const FlvTag &) const = default;
};

// The tags of an FLV file in order: "FLV" and a header of at least 9
// bytes, then tags of an 11-byte header, the body and a 4-byte size. False
// for a file that breaks off or does not start so; tags of other types are
// left out.
bool read_flv(const std::vector<uint8_t> &file, std::vector<FlvTag> &out);
bool read_flv_file(const std::string &path, std::vector<FlvTag> &out);

// Writes an FLV file (audio and video flags set) of the tags, each body up
// to 16 MiB - 1. False when the file cannot be written.
bool write_flv_file(const std::string &path, const std::vector<FlvTag> &tags);

}  // namespace kavrel::test
