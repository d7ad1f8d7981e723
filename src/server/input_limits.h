// Server-wide bounds on what peers can make the server hold or try: which
// connections give way when partly received messages pass the server's
// budget, and the rate-limited lines that show refused connections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clock.h"

namespace kavrel::server {

// The positions of the connections to refuse so that what the rest hold is
// at most budget: the largest holders first (of equal ones the later), as
// few as that takes. held gives each connection's bytes, total their sum.
// Empty when total is within the budget. A connection never holds more
// than another that stays.
std::vector<size_t> budget_refusals(std::span<const uint64_t> held, uint64_t total,
                                    uint64_t budget);

// Why a connection was refused before it became a Conn.
enum class Refusal : uint8_t {
  // max_connections reached by connections and TLS handshakes in flight.
  ConnectionLimit = 0,
  // The peer's address has max_conns_per_ip connections.
  PerAddressLimit = 1,
  // The peer's address has max_pending_tls_per_ip handshakes in flight.
  PerAddressTlsLimit = 2,
  // Without a connection limit, the handshakes in flight are capped.
  TlsInFlightLimit = 3,
};
inline constexpr size_t kRefusalKinds = 4;

// Writes a WARN line for a refused connection, naming the peer and the limit,
// at most once a second per reason; the refusals not shown are counted and
// the next line of that reason gives their number, or a line of its own once
// the second has passed (flush).
class RefusalLog {
 public:
  static constexpr Duration kSpacing = std::chrono::seconds(1);

  void refused(Refusal why, std::string_view peer, int64_t limit, TimePoint now);
  // Writes the count of the refusals not shown for each reason whose last
  // line is a second old.
  void flush(TimePoint now);

 private:
  struct Kind {
    std::optional<TimePoint> last_line;
    uint64_t unshown = 0;
    // The limit of the last refusal not shown.
    int64_t limit = 0;
  };
  std::array<Kind, kRefusalKinds> kinds_{};
};

}  // namespace kavrel::server
