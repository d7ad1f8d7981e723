// Decoder configuration record checks.
#include "media/codec_config.h"

namespace kavrel::media::codec_config {

namespace {

// Reads `count` entries of a 2-byte length and that many bytes from pos;
// false when a length is 0 or an entry reaches past the end.
bool skip_length_prefixed(const uint8_t *bytes, size_t length, size_t &pos, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Cannot wrap: callers pass pos no greater than length, and pos only advances after a check
    // that the bytes are there.
    if (length - pos < 2) return false;
    const size_t n = (size_t{bytes[pos]} << 8) | bytes[pos + 1];
    pos += 2;
    if (n == 0 || length - pos < n) return false;
    pos += n;
  }
  return true;
}

// AudioSpecificConfig fields, most significant bit first.
constexpr size_t kObjectTypeBits = 5;
constexpr size_t kExtendedObjectTypeBits = 6;
constexpr size_t kFrequencyIndexBits = 4;
constexpr size_t kExplicitFrequencyBits = 24;
constexpr size_t kChannelBits = 4;
constexpr uint8_t kEscapeObjectType = 31;
constexpr uint32_t kExplicitFrequencyIndex = 15;

// Most significant bit first, and a field may cross a byte boundary: for bytes 0x12 0x10, 4 bits
// from bit 5 take 010 from the first byte and 0 from the second, giving 4. It checks no bounds, so
// the caller must compare with its bit budget first.
uint32_t read_bits(const uint8_t *bytes, size_t bit, size_t count) {
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i, ++bit) {
    v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
  }
  return v;
}

constexpr size_t kHevcArraysOffset = 23;
constexpr uint8_t kHevcSps = 33;
constexpr uint8_t kHevcPps = 34;

}  // namespace

bool check_aac_asc(const uint8_t *bytes, size_t length) {
  if (length == 0) return false;
  // Counted in bits because the fields are not byte-aligned. The shortest form needs 5 + 4 + 4 =
  // 13 bits, so 2 bytes; an explicit frequency raises that to 37 bits, so 5 bytes.
  const size_t budget = 8 * length;
  const uint32_t object_type = bytes[0] >> 3;
  if (object_type == 0) return false;
  size_t bit = kObjectTypeBits;
  if (object_type == kEscapeObjectType) {
    if (budget < bit + kExtendedObjectTypeBits) return false;
    bit += kExtendedObjectTypeBits;
  }
  if (budget < bit + kFrequencyIndexBits) return false;
  const uint32_t frequency_index = read_bits(bytes, bit, kFrequencyIndexBits);
  bit += kFrequencyIndexBits;
  if (frequency_index == 13 || frequency_index == 14) return false;
  if (frequency_index == kExplicitFrequencyIndex) {
    if (budget < bit + kExplicitFrequencyBits) return false;
    bit += kExplicitFrequencyBits;
  }
  return budget >= bit + kChannelBits;
}

bool check_avc_config(const uint8_t *bytes, size_t length) {
  if (length < 7 || bytes[0] != 1) return false;
  // Only the low five bits are the count; the upper three are ignored.
  const size_t sps_count = bytes[5] & 0x1F;
  if (sps_count == 0) return false;
  size_t pos = 6;
  if (!skip_length_prefixed(bytes, length, pos, sps_count)) return false;
  // The SPS entries may end exactly at the end of the record, leaving no byte for the PPS count.
  if (pos >= length) return false;
  const size_t pps_count = bytes[pos++];
  if (pps_count == 0) return false;
  if (!skip_length_prefixed(bytes, length, pos, pps_count)) return false;
  return check_avc_config_ext(bytes + pos, length - pos);
}

bool check_avc_config_ext(const uint8_t *bytes, size_t length) {
  if (length == 0) return true;
  if (length < 4) return false;
  // Bytes 0..2 (chroma format, luma and chroma bit depths) are not examined.
  size_t pos = 4;
  // A count of 0 passes at once, and bytes after the last extension are not examined.
  return skip_length_prefixed(bytes, length, pos, bytes[3]);
}

bool check_hevc_config(const uint8_t *bytes, size_t length) {
  if (length < kHevcArraysOffset || bytes[0] != 1) return false;
  const size_t arrays = bytes[22];
  if (arrays == 0) return false;
  size_t pos = kHevcArraysOffset;
  size_t sps = 0;
  size_t pps = 0;
  for (size_t i = 0; i < arrays; ++i) {
    // Each array opens with a type byte and a 2-byte NAL unit count.
    if (length - pos < 3) return false;
    const uint8_t nal_type = bytes[pos] & 0x3F;
    const size_t nalus = (size_t{bytes[pos + 1]} << 8) | bytes[pos + 2];
    pos += 3;
    // An array announcing 0 units is accepted but adds nothing to the totals, so it cannot satisfy
    // the final test.
    if (!skip_length_prefixed(bytes, length, pos, nalus)) return false;
    if (nal_type == kHevcSps) sps += nalus;
    if (nal_type == kHevcPps) pps += nalus;
  }
  return sps > 0 && pps > 0;
}

}  // namespace kavrel::media::codec_config
