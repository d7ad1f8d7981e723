// Internal result codes: success is Ok (1); failures share their numbers with
// the C interface.
#pragma once

#include <cstdint>

namespace kavrel {

// clang-format 14 takes the attribute for an initializer and packs the
// values into a table.
// clang-format off
enum class [[nodiscard]] Result : int32_t {
  Ok = 1,
  Io = -1,
  Timeout = -2,
  Protocol = -3,
  Handshake = -4,
  Chunk = -5,
  Amf = -6,
  Unsupported = -7,
  Auth = -8,
  Invalid = -9,
};
// clang-format on

constexpr int32_t code(Result r) { return static_cast<int32_t>(r); }

constexpr bool ok(Result r) { return r == Result::Ok; }

}  // namespace kavrel

// Propagate a failure to the caller; success falls through.
#define KAVREL_TRY(expr)                          \
  do {                                            \
    ::kavrel::Result kavrel_try_rc_ = (expr);     \
    if (kavrel_try_rc_ != ::kavrel::Result::Ok) { \
      return kavrel_try_rc_;                      \
    }                                             \
  } while (0)
