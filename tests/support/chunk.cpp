// Helpers for chunk-stream tests.
#include "support/chunk.h"

#include <gtest/gtest.h>

#include "chunk/reader.h"

namespace kavrel::test {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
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
  b.commit(buffer::kMaxBufferBytes - room);
  return b;
}

Result read_all(buffer::ByteBuffer &rx, chunk::state::ChunkStreams &table,
                std::vector<ReadMessage> &out) {
  for (;;) {
    const size_t before = rx.unread();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    Result rc = chunk::reader::read_chunk(rx, table, header, payload);
    if (rc != Result::Ok) return rc;
    if (header.present) {
      chunk::state::ChunkStream *entry = table.find(header.chunk_stream_id);
      EXPECT_NE(entry, nullptr);
      if (entry == nullptr) return Result::Chunk;
      EXPECT_EQ(payload.data(), entry->last_message().data());
      EXPECT_EQ(payload.size(), header.length);
      out.push_back({header, entry->take_last_message()});
    } else if (rx.unread() == before) {
      return Result::Ok;
    }
  }
}

}  // namespace kavrel::test
