// The order in which connections give way to the partial-message budget,
// and the lines of refused connections.
#include "server/input_limits.h"

#include <algorithm>
#include <numeric>

#include "net/log.h"

namespace kavrel::server {

std::vector<size_t> budget_refusals(std::span<const uint64_t> held, uint64_t total,
                                    uint64_t budget) {
  // The positions come back in the order the connections are to be refused, not in ascending
  // order.
  std::vector<size_t> out;
  if (total <= budget) return out;
  std::vector<size_t> order(held.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Of equal holders the newer goes first: the older ones were there before.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return held[a] != held[b] ? held[a] > held[b] : a > b; });
  // With held {50, 80, 80}, total 210 and budget 100, the order is 2, 1, 0: refusing 2 leaves 130,
  // refusing 1 leaves 50, and position 0 stays.
  for (size_t position : order) {
    // Holders of nothing sort last, so the first zero ends the walk: refusing the rest would free
    // no bytes.
    if (total <= budget || held[position] == 0) break;
    out.push_back(position);
    // Capped so that the unsigned total stops at zero instead of wrapping if it is less than the
    // sum of held.
    total -= std::min(total, held[position]);
  }
  return out;
}

namespace {

std::string limit_text(Refusal why, int64_t limit) {
  switch (why) {
    case Refusal::ConnectionLimit:
      return fmt::format("the connection limit ({} connections and TLS handshakes in flight)",
                         limit);
    case Refusal::PerAddressLimit:
      return fmt::format("the per-address limit ({} connections from one address)", limit);
    case Refusal::PerAddressTlsLimit:
      return fmt::format("the per-address limit on TLS handshakes in flight ({})", limit);
    case Refusal::TlsInFlightLimit:
      return fmt::format("the limit on TLS handshakes in flight ({})", limit);
  }
  return "a limit";
}

}  // namespace

void RefusalLog::refused(Refusal why, std::string_view peer, int64_t limit, TimePoint now) {
  // The enumerator's value is the index, and flush casts the index back, so the values must stay
  // dense from 0 and below kRefusalKinds.
  Kind &kind = kinds_[static_cast<size_t>(why)];
  // A counted refusal leaves last_line alone, so a steady stream still gets its line each second.
  // Refusals at 0, 0.3, 0.6 and 1.2 s write a line at 0 and one at 1.2 that reports 2 more.
  if (kind.last_line && now - *kind.last_line < kSpacing) {
    ++kind.unshown;
    kind.limit = limit;
    return;
  }
  if (kind.unshown == 0) {
    KAVREL_LOG(WARN, "RTMP server: refused connection from {}: {} reached", peer,
               limit_text(why, limit));
  } else {
    KAVREL_LOG(WARN, "RTMP server: refused connection from {}: {} reached ({} more not shown)",
               peer, limit_text(why, limit), kind.unshown);
  }
  kind.last_line = now;
  kind.unshown = 0;
}

void RefusalLog::flush(TimePoint now) {
  for (size_t i = 0; i < kinds_.size(); ++i) {
    Kind &kind = kinds_[i];
    if (kind.unshown == 0 || !kind.last_line || now - *kind.last_line < kSpacing) continue;
    KAVREL_LOG(WARN, "RTMP server: refused {} more connections at {}, not shown", kind.unshown,
               limit_text(static_cast<Refusal>(i), kind.limit));
    // A flushed line counts as the reason's last line, so a refusal within the next second is
    // counted, not written.
    kind.last_line = now;
    kind.unshown = 0;
  }
}

}  // namespace kavrel::server
