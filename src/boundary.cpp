// UTF-8 validation for text arguments of exported functions.
#include "boundary.h"

#include <cstring>

namespace kavrel::boundary {

// Walks the text once, letting each lead byte set the sequence length and second-byte range, and
// stops at the first violation; empty text passes.
bool valid_utf8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Lone continuation bytes, C0 and C1 (overlong) and F5 to FF.
      return false;
    }
    // Keeps the reads below in bounds: a final E2 82 has 2 bytes left but needs 3.
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

bool valid_text(const char *text) {
  // The null test must come first, since strlen would dereference the pointer.
  return text != nullptr && valid_utf8(std::string_view(text, std::strlen(text)));
}

}  // namespace kavrel::boundary
