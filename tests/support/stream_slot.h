// A stream slot as a play leaves it, for the tests and benchmarks that make
// a connection a player without the command exchange.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "session/conn.h"

namespace kavrel::test {

inline session::StreamSlot playing_slot(std::string name, uint32_t stream_id = 1) {
  session::StreamSlot slot;
  slot.name = std::move(name);
  slot.stream_id = stream_id;
  slot.playing = true;
  return slot;
}

}  // namespace kavrel::test
