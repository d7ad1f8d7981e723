// The rules every exported function applies at the C boundary: pointers
// first, strict UTF-8 texts, internal success (1) out as 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "result.h"

namespace kavrel::boundary {

inline constexpr int kInvalid = static_cast<int>(Result::Invalid);

// True when every pointer is non-null.
template <typename... Ptrs>
constexpr bool present(const Ptrs *...ptrs) {
  return ((ptrs != nullptr) && ...);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// A NUL-terminated text argument: present and valid UTF-8.
bool valid_text(const char *text);

// Result as it leaves an exported function.
constexpr int to_c(Result r) { return r == Result::Ok ? 0 : static_cast<int>(r); }

}  // namespace kavrel::boundary
