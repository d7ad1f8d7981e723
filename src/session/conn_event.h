// ConnEvent: one media or metadata message queued by a publishing connection
// for the server's relay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrel::session {

struct ConnEvent {
  // The body as received (ModEx prefixes included): what is cached and sent.
  std::vector<uint8_t> payload;
  std::string app;
  // The route name: the publisher's stream name.
  std::string stream;
  // The body after ModEx stripping, present only when stripping rebuilt it:
  // what classification and tests look at.
  std::optional<std::vector<uint8_t>> rewritten_payload;
  int64_t conn_id = 0;
  // media::kKindAudio, kKindVideo or kKindData (kKindDataAlt is relayed alike).
  uint32_t kind = 0;
  uint32_t timestamp = 0;
  // The publisher's count of queued events, this one included (0: not
  // queued by a connection): places the event among its route ends.
  uint64_t serial = 0;

  std::span<const uint8_t> effective_payload() const {
    return rewritten_payload ? std::span<const uint8_t>(*rewritten_payload)
                             : std::span<const uint8_t>(payload);
  }

  // Bytes counted against event budgets, saturating.
  uint64_t size() const {
    uint64_t total = 0;
    auto add = [&total](uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
    add(payload.size());
    if (rewritten_payload) add(rewritten_payload->size());
    add(app.size());
    add(stream.size());
    return total;
  }
};

}  // namespace kavrel::session
