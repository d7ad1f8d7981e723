// Steady-state allocations of the reader and writer: one per reassembled
// message (the payload handed out), none per chunk, none for writing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "chunk/reader.h"
#include "chunk/writer.h"
#include "support/chunk.h"

namespace {
bool g_counting = false;
size_t g_allocations = 0;
}  // namespace

// Counts every allocation made while g_counting is set (one thread only).
void *operator new(size_t n) {
  if (g_counting) ++g_allocations;
  void *p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace kavrel::chunk {
namespace {

class Counting {
 public:
  Counting() {
    g_allocations = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  size_t count() const { return g_allocations; }
};

// Messages of the given length on two interleaving media streams.
std::vector<uint8_t> encoded_messages(size_t count, size_t length, uint32_t chunk_size) {
  writer::LastChunkHeaders last;
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  const auto payload = test::pattern(length);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(writer::write_media_message(out, last, true,
                                          {static_cast<uint32_t>(i % 2), 1, static_cast<uint32_t>(i * 20)},
                                          payload, chunk_size),
              Result::Ok);
  }
  return test::unread_of(out);
}

TEST(AllocationTest, ReaderAllocatesOncePerMessage) {
  struct Case {
    size_t length;
    uint32_t chunk_size;
    size_t per_message;
  };
  for (const Case c : {Case{65536, 4096, 1}, Case{65536, 128, 1}, Case{1000, 128, 1},
                       Case{100, 4096, 1}, Case{0, 128, 0}}) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " chunk size " << c.chunk_size);
    constexpr size_t kMessages = 40;
    state::ChunkStreams table;
    table.set_chunk_size(c.chunk_size);
    // Warm up: entries exist and the receive buffer is filled beforehand.
    buffer::ByteBuffer rx = buffer::ByteBuffer::create();
    ASSERT_EQ(rx.append(encoded_messages(kMessages + 2, c.length, c.chunk_size)), Result::Ok);
    for (int i = 0; i < 2;) {
      state::MessageHeader h;
      std::span<const uint8_t> payload;
      ASSERT_EQ(reader::read_chunk(rx, table, h, payload), Result::Ok);
      if (h.present) {
        table.find(h.chunk_stream_id)->take_last_message();
        ++i;
      }
    }

    size_t messages = 0, allocations = 0;
    {
      Counting counting;
      while (rx.unread() != 0) {
        state::MessageHeader h;
        std::span<const uint8_t> payload;
        ASSERT_EQ(reader::read_chunk(rx, table, h, payload), Result::Ok);
        if (h.present) {
          // Taken and dropped, as a connection does once it has handled it.
          std::vector<uint8_t> taken = table.find(h.chunk_stream_id)->take_last_message();
          EXPECT_EQ(taken.size(), c.length);
          ++messages;
        }
      }
      allocations = counting.count();
    }
    EXPECT_EQ(messages, kMessages);
    EXPECT_EQ(allocations, messages * c.per_message);
  }
}

TEST(AllocationTest, WriterAllocatesNothingOnceTheBufferHasGrown) {
  const auto payload = test::pattern(65536);
  for (uint32_t chunk_size : {128u, 4096u}) {
    SCOPED_TRACE(chunk_size);
    writer::LastChunkHeaders last;
    buffer::ByteBuffer tx = buffer::ByteBuffer::create();
    ASSERT_EQ(writer::write_media_message(tx, last, true, {1, 1, 0}, payload, chunk_size),
              Result::Ok);
    tx.consume(tx.unread());
    Counting counting;
    for (uint32_t i = 1; i <= 20; ++i) {
      ASSERT_EQ(writer::write_media_message(tx, last, true, {1, 1, i * 33}, payload, chunk_size),
                Result::Ok);
      tx.consume(tx.unread());
    }
    EXPECT_EQ(counting.count(), 0u);
  }
}

}  // namespace
}  // namespace kavrel::chunk
