// Process end for broken invariants.
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace kavrel::detail {

void check_failed(const char *file, int line, const char *expr) noexcept {
  std::fprintf(stderr, "kavrel: invariant failed at %s:%d: %s\n", file, line, expr);
  std::abort();
}

}  // namespace kavrel::detail
