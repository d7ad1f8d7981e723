// Helpers for chunk-stream tests: payload patterns, exact-size and
// nearly full buffers, a reader loop that collects messages, and random
// interleaved traffic from the library's writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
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

// One message given to the chunk writer.
struct SentMessage {
  uint32_t timestamp;
  uint32_t message_stream_id;
  uint8_t type_id;
  std::vector<uint8_t> payload;
  uint8_t format;  // header format the writer chose for its first chunk
};

struct Traffic {
  std::vector<uint8_t> wire;
  std::map<uint32_t, std::vector<SentMessage>> sent;  // by chunk stream id, in order
  std::array<size_t, 3> formats{};                    // messages sent with header format 0, 1, 2
  size_t extended = 0;                                // messages with an extended timestamp
};

// `messages` random messages from the library's writer at one chunk size:
// media on chunk streams 4-6 (compressed when allowed) and full-header
// messages on 3, 64, 319, 320 and 65599, with timestamps on both sides of
// the extended threshold, going backwards and wrapping; then the chunks of
// the streams interleaved at random, each stream keeping its order. With
// control_types clear, no message has type 1 or 2, whose bodies a reader
// that applies SetChunkSize and Abort Message would act on.
Traffic make_traffic(uint32_t seed, uint32_t chunk_size, bool compression, size_t messages,
                     bool control_types = true);

// One run of make_traffic, for tests parameterised over chunk sizes.
struct TrafficConfig {
  uint32_t chunk_size;
  bool compression;
  uint32_t seed;
};

void PrintTo(const TrafficConfig &c, std::ostream *os);
// "chunk128_compressed_seed1": a test name suffix.
std::string traffic_name(const TrafficConfig &c);

}  // namespace kavrel::test
