// Allocations of the reader and writer: a few per reassembled message (its
// storage grows with the bytes that arrived), none per chunk, none for
// writing; and what declared-but-unsent lengths can make the reader hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "chunk/reader.h"
#include "chunk/writer.h"
#include "support/chunk.h"

namespace {
bool g_counting = false;
size_t g_allocations = 0;
size_t g_frees = 0;
// Bytes asked for while counting.
size_t g_requested = 0;
// Bytes asked for and not yet given back, counted at all times.
int64_t g_live_bytes = 0;
// Each block carries its size in front, keeping the default 16-byte alignment.
constexpr size_t kPrefix = 16;
}  // namespace

// Counts allocations and frees made while g_counting is set (one thread
// only), and the live bytes always.
// Kept out of line: inlined into a caller, their malloc and free look to gcc
// like a mismatch with the new and delete around them.
[[gnu::noinline]] void *operator new(size_t n) {
  if (g_counting) {
    ++g_allocations;
    g_requested += n;
  }
  auto *block = static_cast<unsigned char *>(std::malloc(n + kPrefix));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &n, sizeof n);
  g_live_bytes += static_cast<int64_t>(n);
  return block + kPrefix;
}
[[gnu::noinline]] void operator delete(void *p) noexcept {
  if (p == nullptr) return;
  if (g_counting) ++g_frees;
  auto *block = static_cast<unsigned char *>(p) - kPrefix;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  g_live_bytes -= static_cast<int64_t>(n);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept { operator delete(p); }

namespace kavrel::chunk {
namespace {

class Counting {
 public:
  Counting() {
    g_allocations = 0;
    g_frees = 0;
    g_requested = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  size_t count() const { return g_allocations; }
  size_t requested() const { return g_requested; }
  // Allocations made and not yet freed since the start.
  ptrdiff_t live() const { return static_cast<ptrdiff_t>(g_allocations - g_frees); }
};

// Messages of the given length on two interleaving media streams.
std::vector<uint8_t> encoded_messages(size_t count, size_t length, uint32_t chunk_size) {
  writer::LastChunkHeaders last;
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  const auto payload = test::pattern(length);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(writer::write_media_message(
                  out, last, true, {static_cast<uint32_t>(i % 2), 1, static_cast<uint32_t>(i * 20)},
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

// A message that arrives a little at a time grows its storage in O(log n)
// steps; one whose bytes are all here already gets it in one. Either way
// the storage ends at exactly the message's length (nothing idle rides
// along with the payload) and is handed out as it is: the span the reader
// reports and the vector the caller takes share it, and taking it
// allocates nothing.
TEST(AllocationTest, LargeMessageGrowsWithItsBytesAndMovesOut) {
  struct Case {
    uint32_t chunk_size;
    size_t piece;  // bytes that arrive at a time
    size_t allocations;
  };
  // 4 KiB to 4 MiB: eleven sizes.
  for (const Case c : {Case{128, 1000, 11}, Case{4096, 5000, 11}, Case{4096, SIZE_MAX, 1}}) {
    SCOPED_TRACE(testing::Message() << "chunk size " << c.chunk_size << " pieces " << c.piece);
    constexpr size_t kLength = state::kMaxMessage;
    const auto wire = encoded_messages(1, kLength, c.chunk_size);
    buffer::ByteBuffer rx = buffer::ByteBuffer::create();
    ASSERT_EQ(rx.reserve(wire.size()), Result::Ok);
    state::ChunkStreams table;
    table.set_chunk_size(c.chunk_size);
    size_t pos = 0;
    ASSERT_EQ(table.get_or_insert(4, pos), Result::Ok);  // the entry array, made beforehand
    const uint8_t *reported = nullptr;
    size_t allocations = 0;
    for (size_t at = 0; at < wire.size();) {
      const size_t n = std::min(c.piece, wire.size() - at);
      ASSERT_EQ(rx.append(wire.data() + at, n), Result::Ok);
      at += n;
      Counting counting;  // the reader only, not the receive buffer
      for (;;) {
        const size_t before = rx.unread();
        state::MessageHeader h;
        std::span<const uint8_t> payload;
        ASSERT_EQ(reader::read_chunk(rx, table, h, payload), Result::Ok);
        if (h.present) {
          EXPECT_EQ(payload.size(), kLength);
          reported = payload.data();
        }
        if (rx.unread() == before) break;
      }
      allocations += counting.count();
    }
    EXPECT_EQ(allocations, c.allocations);
    ASSERT_NE(reported, nullptr);
    Counting counting;
    std::vector<uint8_t> taken = table.find(4)->take_last_message();
    EXPECT_EQ(counting.count(), 0u);
    EXPECT_EQ(taken.data(), reported);
    EXPECT_EQ(taken.size(), kLength);
    EXPECT_EQ(taken.capacity(), kLength);
    EXPECT_EQ(taken, test::pattern(kLength));
    EXPECT_EQ(table.buffered_bytes(), 0u);
  }
}

// A declared length costs nothing until its bytes arrive: a first chunk
// that announces 4 MiB sets aside a small block, not the whole length.
TEST(AllocationTest, DeclaredLengthsReserveOnlyASmallFirstBlock) {
  // Eight chunk streams, each a format-0 header declaring 4 MiB and its
  // first 128 bytes: 1,120 bytes in all.
  const auto piece = test::pattern(128);
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  for (uint8_t id = 4; id < 12; ++id) {
    const uint8_t header[] = {id, 0, 0, 0, 0x40, 0, 0, 0x09, 1, 0, 0, 0};
    ASSERT_EQ(rx.append(header, sizeof header), Result::Ok);
    ASSERT_EQ(rx.append(piece), Result::Ok);
  }
  ASSERT_EQ(rx.unread(), 1120u);
  state::ChunkStreams table;
  {
    Counting counting;
    std::vector<test::ReadMessage> got;
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(table.partial_count(), 8u);
    EXPECT_EQ(table.buffered_bytes(), 8u * 128);
    // Eight 4 KiB blocks and the entry array.
    EXPECT_LE(counting.requested(), 8u * 4096 + 4096);
  }

  // One stream that repeats its format-0 header: each drops the message
  // before and starts again with a small block.
  const uint8_t header[] = {0x04, 0, 0, 0, 0x40, 0, 0, 0x09, 1, 0, 0, 0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(rx.append(header, sizeof header), Result::Ok);
    ASSERT_EQ(rx.append(piece), Result::Ok);
  }
  Counting counting;
  std::vector<test::ReadMessage> got;
  ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
  EXPECT_EQ(table.partial_count(), 8u);
  EXPECT_EQ(table.buffered_bytes(), 8u * 128);
  EXPECT_LE(counting.requested(), 1000u * 4096);
  EXPECT_EQ(counting.live(), 0);  // one block replaced by the next, each time
}

// Bytes behind a first chunk may belong to other streams: storage set
// aside ahead of a message's bytes stays within what arrived, over all
// streams, so many first chunks in front of one large message cannot each
// claim it.
TEST(AllocationTest, StorageAheadOfBytesStaysWithinWhatArrived) {
  constexpr uint32_t kDeclared = 256 * 1024;
  const auto piece = test::pattern(128);
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  for (uint8_t id = 10; id < 26; ++id) {
    const uint8_t header[] = {id, 0, 0, 0, 0x04, 0, 0, 0x09, 1, 0, 0, 0};  // 256 KiB
    ASSERT_EQ(rx.append(header, sizeof header), Result::Ok);
    ASSERT_EQ(rx.append(piece), Result::Ok);
  }
  // Then a 300,000-byte message on stream 4, all of it.
  ASSERT_EQ(rx.append(encoded_messages(1, 300000, 128)), Result::Ok);
  ASSERT_GT(rx.unread(), size_t{kDeclared});  // enough behind any one of the sixteen
  state::ChunkStreams table;
  const int64_t before = g_live_bytes;
  for (int i = 0; i < 16; ++i) {
    state::MessageHeader h;
    std::span<const uint8_t> payload;
    ASSERT_EQ(reader::read_chunk(rx, table, h, payload), Result::Ok);
    ASSERT_FALSE(h.present);
  }
  EXPECT_EQ(table.partial_count(), 16u);
  // At most one stream's whole length; the others 4 KiB each.
  const int64_t grown = g_live_bytes - before;
  EXPECT_LE(grown, int64_t{kDeclared} + 15 * 4096 + 8192);
}

// A dropped partial message gives its storage back: an idle stream holds
// nothing the budget no longer counts.
TEST(AllocationTest, DroppedPartialMessageFreesItsStorage) {
  state::ChunkStreams table;
  table.set_chunk_size(4096);
  const auto first = test::pattern(4096);
  auto feed = [&](std::span<const uint8_t> header) {
    buffer::ByteBuffer rx = buffer::ByteBuffer::create();
    EXPECT_EQ(rx.append(header), Result::Ok);
    EXPECT_EQ(rx.append(first), Result::Ok);
    state::MessageHeader h;
    std::span<const uint8_t> payload;
    EXPECT_EQ(reader::read_chunk(rx, table, h, payload), Result::Ok);
    EXPECT_EQ(rx.unread(), 0u);
  };
  const uint8_t fmt0[] = {0x06, 0, 0, 0, 0x01, 0, 0, 0x09, 1, 0, 0, 0};  // 65536 bytes
  feed(fmt0);  // the entry exists from here on
  table.abort(6);
  Counting counting;
  feed(fmt0);
  EXPECT_EQ(counting.live(), 1);  // the message's storage
  table.abort(6);
  EXPECT_EQ(counting.live(), 0);
  feed(fmt0);
  feed(fmt0);  // a new header drops the first message
  EXPECT_EQ(counting.live(), 1);
  table.clear();
  EXPECT_EQ(counting.live(), -1);  // and the entry array, made before counting
}

// Partial messages on the most chunk streams a peer may hold at once
// cost what arrived plus a small first block each, whatever lengths they
// declare.
TEST(AllocationTest, DeclaredLengthsCannotInflateMemory) {
  state::ChunkStreams table;
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  const auto piece = test::pattern(128);
  for (uint32_t id = 64; id < 64 + 256; ++id) {
    const uint8_t header[] = {
        0x00, static_cast<uint8_t>(id - 64), 0, 0, 0, 0x40, 0, 0, 0x09, 0, 0, 0,
        0};  // 4 MiB messages
    ASSERT_EQ(rx.append(header, sizeof header), Result::Ok);
    ASSERT_EQ(rx.append(piece), Result::Ok);
  }
  const int64_t before = g_live_bytes;
  std::vector<test::ReadMessage> got;
  ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
  EXPECT_EQ(table.partial_count(), 256u);
  // 4 KiB per stream, the entry array and the lookup map.
  const int64_t grown = g_live_bytes - before;
  EXPECT_LE(grown, int64_t{256} * 4096 + 128 * 1024);
  EXPECT_GE(grown, int64_t{256} * 128);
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
