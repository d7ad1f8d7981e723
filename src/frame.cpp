// Exported frame functions: result texts, version and capability queries.
#include <cstdint>

#include "kavrel.h"
#include "version.h"

extern "C" {

const char *kavrel_error_string(int code) noexcept {
  // Indexed by code + 8, so -8 comes first and 0 last.
  static constexpr const char *kTexts[] = {
      "Authentication error", "Unsupported", "AMF error", "Chunk error", "Handshake error",
      "Protocol error",       "Timeout",     "I/O error", "OK",
  };
  static constexpr const char *kInternal = "Internal error";
  uint32_t index = static_cast<uint32_t>(code) + 8u;
  if (index > 8u) return kInternal;
  return kTexts[index];
}

int kavrel_version_major(void) noexcept { return KAVREL_VERSION_MAJOR; }
int kavrel_version_minor(void) noexcept { return KAVREL_VERSION_MINOR; }
int kavrel_version_patch(void) noexcept { return KAVREL_VERSION_PATCH; }
const char *kavrel_version_string(void) noexcept { return KAVREL_VERSION_STRING; }
int kavrel_tls_supported(void) noexcept { return 1; }
int kavrel_conn_get_fd(const void *) noexcept { return -1; }

}  // extern "C"
