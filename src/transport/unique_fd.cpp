// UniqueFd closing.
#include "transport/unique_fd.h"

#include <unistd.h>

namespace kavrel::transport {

void UniqueFd::reset(int32_t fd) {
  int32_t old = std::exchange(fd_, fd);
  // close() releases the descriptor even when it reports EINTR on Linux, so
  // it is never retried.
  if (old >= 0) ::close(old);
}

}  // namespace kavrel::transport
