// ModEx prefixes: removing the modifier-extension records that an extended
// audio or video tag may carry in front of its real packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavrel::media {

// capsEx bit that enables stripping; every caller passes it.
inline constexpr uint32_t kCapsExModEx = 0x04;

// Most ModEx records walked in one message.
inline constexpr int kMaxModExRecords = 32;

// The result of strip_modex: either the input itself, borrowed, or an owned
// rebuilt copy. A borrowed result lives as long as the input; an owned one
// keeps its bytes across moves (they sit in the vector's heap block).
class ModexStripped {
 public:
  static ModexStripped borrowed(const uint8_t *bytes, size_t length) {
    ModexStripped s;
    s.borrowed_ = {bytes, length};
    return s;
  }
  static ModexStripped owned(std::vector<uint8_t> bytes) {
    ModexStripped s;
    s.owned_ = std::move(bytes);
    s.rebuilt_ = true;
    return s;
  }

  // True when the records were removed and the bytes are an owned copy.
  bool rebuilt() const { return rebuilt_; }
  std::span<const uint8_t> bytes() const {
    return rebuilt_ ? std::span<const uint8_t>(owned_) : borrowed_;
  }
  const uint8_t *data() const { return bytes().data(); }
  size_t size() const { return bytes().size(); }

  // The rebuilt copy, for a caller that keeps it (empty when borrowed).
  std::vector<uint8_t> take_rebuilt() && { return std::move(owned_); }

 private:
  ModexStripped() = default;

  std::span<const uint8_t> borrowed_;
  std::vector<uint8_t> owned_;
  bool rebuilt_ = false;
};

// The message without its ModEx records: byte 0 keeps its high nibble and
// takes the packet type the last record names, followed by the real packet.
// Anything that is not a complete ModEx prefix (stripping disabled in
// caps_ex, not an extended ModEx tag, a record cut short, more than 32
// records) gives the input unchanged. Without video, only audio tags (high
// nibble 9) are stripped. The result is never longer than the input.
ModexStripped strip_modex(const uint8_t *bytes, size_t length, uint32_t caps_ex, bool video);

// What strip_modex would rebuild, without building it: the stripped message
// is first followed by the input from offset rest on. rest is 0 when
// nothing would be stripped (first is then the input's byte 0, or 0 for an
// empty input).
struct ModexHead {
  uint8_t first = 0;
  size_t rest = 0;

  bool stripped() const { return rest != 0; }
};
ModexHead modex_head(const uint8_t *bytes, size_t length, uint32_t caps_ex, bool video);

}  // namespace kavrel::media
