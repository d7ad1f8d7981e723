// The system wall clock.
#include "handshake/wall_clock.h"

#include <time.h>

namespace kavrel::handshake {

namespace {
class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override {
    timespec ts{};
    // CLOCK_REALTIME cannot fail with a valid clock id and pointer.
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
  }
};
}  // namespace

const WallClock &system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

uint32_t time_field(WallTime t) {
  return t.seconds < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(t.seconds));
}

}  // namespace kavrel::handshake
