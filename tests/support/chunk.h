// Helpers for chunk-stream tests: payload patterns, exact-size and
// nearly full buffers, and a reader loop that collects messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "buffer/byte_buffer.h"
#include "chunk/state.h"
#include "result.h"

namespace kavrel::test {

// n bytes that differ from their neighbours, so a misplaced piece shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0);

// A buffer whose storage is exactly these bytes, so AddressSanitizer sees
// any read past them.
buffer::ByteBuffer exact_buffer(std::span<const uint8_t> bytes);

std::vector<uint8_t> unread_of(const buffer::ByteBuffer &b);

// Bytes [from, to) of v.
std::vector<uint8_t> part(std::span<const uint8_t> v, size_t from, size_t to);

// A buffer holding 64 MiB minus room unread zero bytes: a write of more
// than room bytes is refused.
buffer::ByteBuffer near_full_buffer(size_t room);

struct ReadMessage {
  chunk::state::MessageHeader header;
  std::vector<uint8_t> payload;
};

// Calls the reader until it consumes nothing or fails, taking every
// completed payload out of its stream as the connection code does. Returns
// the first failure, or Ok.
Result read_all(buffer::ByteBuffer &rx, chunk::state::ChunkStreams &table,
                std::vector<ReadMessage> &out);

}  // namespace kavrel::test
