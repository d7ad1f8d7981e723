// Invariant checks that end the process: a broken invariant is never
// reported as a result code.
#pragma once

namespace kavrel::detail {
[[noreturn]] void check_failed(const char *file, int line, const char *expr) noexcept;
}  // namespace kavrel::detail

#define KAVREL_CHECK(cond)                                       \
  do {                                                           \
    if (!(cond)) [[unlikely]] {                                  \
      ::kavrel::detail::check_failed(__FILE__, __LINE__, #cond); \
    }                                                            \
  } while (0)
