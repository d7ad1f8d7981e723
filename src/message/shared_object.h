// Shared-object messages as a server connection receives them: a named
// object, its version and flags, and a packed list of typed events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "buffer/byte_reader.h"
#include "result.h"

namespace kavrel::message {

struct SharedObjectEvent {
  // Bounded by kMaxEventBytes; owned so the message outlives its body.
  std::vector<uint8_t> data;
  // The event type minus 1 for the defined types 1 to 11; 11 for any other.
  uint8_t kind = 0;
  uint8_t type = 0;  // as received
  bool operator==(const SharedObjectEvent &) const = default;
};

struct SharedObjectMessage {
  static constexpr size_t kMaxNameBytes = 256;
  static constexpr size_t kMaxEvents = 256;
  static constexpr size_t kMaxEventBytes = 65536;
  // Kind of every event type outside 1 to 11.
  static constexpr uint8_t kUnknownKind = 11;

  std::string name;                       // UTF-8
  std::vector<SharedObjectEvent> events;  // in the order received
  uint32_t version = 0;
  uint32_t flags = 0;

  // Takes a whole body apart; any fault is Amf and `out` is left untouched.
  static Result parse(std::span<const uint8_t> body, SharedObjectMessage &out);
  // The next big-endian u32 of the parser's cursor; fewer than 4 bytes is Amf.
  static Result read_u32_be(buffer::ByteReader &cursor, uint32_t &value);

  bool operator==(const SharedObjectMessage &) const = default;
};

}  // namespace kavrel::message
