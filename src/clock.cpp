// The process's monotonic clock.
#include "clock.h"

namespace kavrel {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock &steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace kavrel
