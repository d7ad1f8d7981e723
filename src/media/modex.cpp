// ModEx prefix removal.
#include "media/modex.h"

#include "media/tag_header.h"

namespace kavrel::media {

ModexHead modex_head(const uint8_t *bytes, size_t length, uint32_t caps_ex, bool video) {
  const ModexHead unchanged{length == 0 ? uint8_t{0} : bytes[0], 0};
  if (length == 0 || (caps_ex & kCapsExModEx) == 0) return unchanged;
  const uint8_t b = bytes[0];
  // The mask drops the frame type bits, so a video byte of 0x97 or 0xA7 compares as 0x87. Audio
  // format 9 also sets bit 7, which lets one test serve both kinds.
  if ((b & 0x8F) != (kVideoExHeaderBit | kModEx)) return unchanged;
  if (!video && (b & 0xF0) != (kAudioExHeaderFormat << 4)) return unchanged;

  size_t pos = 1;
  for (int record = 0; record < kMaxModExRecords; ++record) {
    if (pos >= length) return unchanged;
    size_t data_size = bytes[pos];
    size_t data_start = pos + 1;
    if (data_size == 0xFF) {
      // 0xFF announces a 16-bit size.
      if (length - pos < 3) return unchanged;
      data_size = (size_t{bytes[pos + 1]} << 8) | bytes[pos + 2];
      data_start = pos + 3;
    }
    // The stored size is one less than the data's length.
    const size_t type_at = data_start + data_size + 1;
    // For 97 01 AA BB 01 the size byte 01 means two data bytes, so type_at is 2 + 1 + 1 = 4. The
    // packet type there is 1, and the result is first 0x91 with rest 5.
    if (type_at >= length) return unchanged;
    const uint8_t packet_type = bytes[type_at] & 0x0F;
    pos = type_at + 1;
    if (packet_type == kModEx) continue;
    return ModexHead{static_cast<uint8_t>((b & 0xF0) | packet_type), pos};
  }
  // Reached when 32 records in a row each name ModEx again.
  return unchanged;
}

ModexStripped strip_modex(const uint8_t *bytes, size_t length, uint32_t caps_ex, bool video) {
  const ModexHead head = modex_head(bytes, length, caps_ex, video);
  if (!head.stripped()) return ModexStripped::borrowed(bytes, length);
  std::vector<uint8_t> out;
  out.reserve(1 + (length - head.rest));
  out.push_back(head.first);
  out.insert(out.end(), bytes + head.rest, bytes + length);
  return ModexStripped::owned(std::move(out));
}

}  // namespace kavrel::media
