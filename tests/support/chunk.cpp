// Helpers for chunk-stream tests.
#include "support/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <random>

#include "chunk/reader.h"
#include "chunk/writer.h"

namespace kavrel::test {

namespace {

// Cuts one message's encoding into its chunks, from the sizes the writer
// reports: the header, then a continuation header before every piece after
// the first.
std::vector<std::vector<uint8_t>> split_chunks(std::span<const uint8_t> encoded, uint32_t csid,
                                               size_t length, uint32_t chunk_size, bool extended) {
  // payload_size counts the payload together with its continuation headers, so the rest is the
  // first header. For 300 bytes on stream 3 at chunk size 128 with a 12-byte header, 314 - 302 =
  // 12, and the chunks are 140, 129 and 45 bytes.
  const size_t header =
      encoded.size() - chunk::writer::payload_size(csid, length, chunk_size, extended);
  // Continuation chunks repeat an extended timestamp, hence the four extra bytes.
  const size_t continuation = chunk::writer::basic_header_size(csid) + (extended ? 4 : 0);
  std::vector<std::vector<uint8_t>> chunks;
  size_t off = 0, left = length, head = header;
  // Runs once even for length 0, so an empty message still yields its header as one chunk.
  do {
    const size_t piece = std::min<size_t>(left, chunk_size);
    chunks.emplace_back(encoded.begin() + static_cast<ptrdiff_t>(off),
                        encoded.begin() + static_cast<ptrdiff_t>(off + head + piece));
    off += head + piece;
    left -= piece;
    head = continuation;
  } while (left != 0);
  EXPECT_EQ(off, encoded.size());
  return chunks;
}

// Six draws in ten take a small step of 0 to 39 forward; the others jump. Results wrap modulo
// 2^32, so 10 back from 5 gives 0xFFFFFFFB.
uint32_t next_timestamp(std::mt19937 &rng, uint32_t previous) {
  switch (rng() % 10) {
    case 0:
      return 0xFFFFF0 + rng() % 0x20;  // both sides of the extended threshold
    case 1:
      return previous - rng() % 50;  // backwards
    case 2:
      return static_cast<uint32_t>(rng());
    case 3:
      return static_cast<uint32_t>(rng() % 0xFFFFFF);
    default:
      return previous + rng() % 40;
  }
}

}  // namespace

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Steps of 7 alone would repeat after 256 bytes; i >> 8 shifts the next block by one, so v[256]
  // is seed + 1 and not seed.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

buffer::ByteBuffer exact_buffer(std::span<const uint8_t> bytes) {
  buffer::ByteBuffer b = buffer::ByteBuffer::with_capacity(bytes.size());
  EXPECT_EQ(b.append(bytes), Result::Ok);
  EXPECT_EQ(b.size(), bytes.size());
  return b;
}

std::vector<uint8_t> unread_of(const buffer::ByteBuffer &b) {
  auto s = b.unread_span();
  return {s.begin(), s.end()};
}

std::vector<uint8_t> part(std::span<const uint8_t> v, size_t from, size_t to) {
  EXPECT_LE(from, to);
  EXPECT_LE(to, v.size());
  return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to)};
}

buffer::ByteBuffer near_full_buffer(size_t room) {
  buffer::ByteBuffer b = buffer::ByteBuffer::with_capacity(buffer::kMaxBufferBytes);
  // room must not exceed kMaxBufferBytes, or the unsigned subtraction wraps.
  b.commit(buffer::kMaxBufferBytes - room);
  return b;
}

Result read_all(buffer::ByteBuffer &rx, chunk::state::ChunkStreams &table,
                std::vector<ReadMessage> &out) {
  for (;;) {
    // A chunk that finishes no message still consumes bytes, so the loop ends with Ok only when
    // this count stays unchanged.
    const size_t before = rx.unread();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    Result rc = chunk::reader::read_chunk(rx, table, header, payload);
    if (rc != Result::Ok) return rc;
    if (header.present) {
      chunk::state::ChunkStream *entry = table.find(header.chunk_stream_id);
      EXPECT_NE(entry, nullptr);
      if (entry == nullptr) return Result::Chunk;
      // The payload must lie in the stream's own storage, which has to be checked before
      // take_last_message() takes it out.
      EXPECT_EQ(payload.data(), entry->last_message().data());
      EXPECT_EQ(payload.size(), header.length);
      out.push_back({header, entry->take_last_message()});
    } else if (rx.unread() == before) {
      return Result::Ok;
    }
  }
}

Traffic make_traffic(uint32_t seed, uint32_t chunk_size, bool compression, size_t messages,
                     bool control_types) {
  // The draws share this one generator, so adding or reordering a call changes the traffic that a
  // given seed produces.
  std::mt19937 rng(seed);
  // Kept across messages, because a compressed header is relative to an earlier one on the same
  // chunk stream.
  chunk::writer::LastChunkHeaders last;
  std::map<uint32_t, std::deque<std::vector<uint8_t>>> queues;
  std::map<uint32_t, uint32_t> clock;
  std::map<uint32_t, size_t> previous_length;
  Traffic t;
  // Ids at the edges of the basic header forms: 3 fits in the first byte, 319 is 64 + 255, the
  // last that one more byte reaches, and 65599 is 64 + 255 + 256 * 255.
  const uint32_t command_ids[] = {3, 64, 319, 320, 65599};
  for (size_t i = 0; i < messages; ++i) {
    const bool media = rng() % 3 != 0;
    const auto kind = static_cast<uint32_t>(rng() % 4);
    chunk::writer::MediaRoute route;
    EXPECT_EQ(chunk::writer::media_route(kind, route), Result::Ok);
    const uint32_t csid = media ? route.chunk_stream_id : command_ids[rng() % 5];
    // Repeated lengths and a steady message stream let headers compress.
    const size_t length = rng() % 2 == 0 ? previous_length[csid] : rng() % (3 * chunk_size + 2);
    // A stream's stored length starts at 0, so its first message may be empty. Fresh lengths run
    // up to 3 * chunk_size + 1: at 128 that is 385, which takes four chunks.
    previous_length[csid] = length;
    const uint32_t ts = next_timestamp(rng, clock[csid]);
    clock[csid] = ts;
    const uint32_t msid = rng() % 8 == 0 ? rng() % 3 : 1;
    const auto payload = pattern(length, static_cast<uint8_t>(i));

    // A fresh buffer holds this message alone, so its first byte gives the header format and its
    // size is what split_chunks() divides.
    buffer::ByteBuffer enc = buffer::ByteBuffer::create();
    uint8_t type = route.type_id;
    if (media) {
      EXPECT_EQ(chunk::writer::write_media_message(enc, last, compression, {kind, msid, ts},
                                                   payload, chunk_size),
                Result::Ok);
    } else {
      type = static_cast<uint8_t>(rng() % 2 == 0 ? 20 : 1 + rng() % 6);
      // Moves types 1 and 2 to 21 and 22.
      if (!control_types && type <= 2) type += 20;
      chunk::state::MessageHeader h{csid, ts, static_cast<uint32_t>(length), msid, 0, type, false};
      EXPECT_EQ(chunk::writer::write_message(enc, h, payload, chunk_size), Result::Ok);
    }
    const auto format = static_cast<uint8_t>(enc.unread_span()[0] >> 6);
    t.formats[format] += 1;
    t.extended += ts >= 0xFFFFFF ? 1 : 0;
    for (auto &c : split_chunks(enc.unread_span(), csid, length, chunk_size, ts >= 0xFFFFFF)) {
      queues[csid].push_back(std::move(c));
    }
    t.sent[csid].push_back({ts, msid, type, payload, format});
  }
  // Interleave the streams chunk by chunk, each stream keeping its order.
  std::vector<uint32_t> open;
  for (auto &[id, q] : queues) open.push_back(id);
  while (!open.empty()) {
    const size_t pick = rng() % open.size();
    auto &q = queues[open[pick]];
    // front() exists here: split_chunks() yields at least one chunk per message, and a drained
    // stream leaves open at once.
    t.wire.insert(t.wire.end(), q.front().begin(), q.front().end());
    q.pop_front();
    if (q.empty()) open.erase(open.begin() + static_cast<ptrdiff_t>(pick));
  }
  return t;
}

void PrintTo(const TrafficConfig &c, std::ostream *os) {
  *os << "chunk size " << c.chunk_size << (c.compression ? ", compressed" : ", full headers")
      << ", seed " << c.seed;
}

std::string traffic_name(const TrafficConfig &c) {
  // GoogleTest accepts letters, digits and underscores in a parameter name, so the parts are
  // joined without blanks.
  return "chunk" + std::to_string(c.chunk_size) + (c.compression ? "_compressed" : "_full") +
         "_seed" + std::to_string(c.seed);
}

}  // namespace kavrel::test
