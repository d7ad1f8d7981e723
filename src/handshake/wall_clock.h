// Wall clock behind the handshake's time fields and the seed of its random
// bytes, injectable so tests get fixed packets.
#pragma once

#include <cstdint>

namespace kavrel::handshake {

// A reading of the wall clock: UNIX seconds (negative before 1970) and the
// nanoseconds within that second.
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

// The system's real-time clock.
const WallClock &system_wall_clock();

// A wall clock that shows what it was set to.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(WallTime t = {}) : now_(t) {}
  WallTime now() const override { return now_; }
  void set(WallTime t) { now_ = t; }

 private:
  WallTime now_;
};

// The 32-bit time field of a handshake packet: UNIX seconds modulo 2^32, 0
// before 1970.
uint32_t time_field(WallTime t);

}  // namespace kavrel::handshake
