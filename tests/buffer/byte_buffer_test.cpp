// ByteBuffer growth, limits, compaction, shrinking and take; ByteReader.
#include "buffer/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "buffer/byte_reader.h"

namespace kavrel::buffer {
namespace {

// Steps of 7 modulo 256 visit all 256 byte values before repeating, so data shifted by anything
// but a multiple of 256 compares unequal. Different seeds give different runs.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> unread_of(const ByteBuffer &b) {
  auto s = b.unread_span();
  return {s.begin(), s.end()};
}

TEST(ByteBufferTest, CreateAndWithCapacity) {
  ByteBuffer b = ByteBuffer::create();
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_EQ(b.write_end(), 0u);
  EXPECT_EQ(b.read_pos(), 0u);
  // Looks at the whole storage although nothing has been written yet: fresh storage is expected to
  // be zeroed.
  EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(ByteBuffer::with_capacity(0).size(), 0u);
  EXPECT_EQ(ByteBuffer::with_capacity(100).size(), 100u);
}

TEST(ByteBufferTest, AppendZeroChangesNothing) {
  ByteBuffer b = ByteBuffer::create();
  auto data = pattern(4000);
  ASSERT_EQ(b.append(data), Result::Ok);
  b.consume(4000);
  // A null pointer is accepted together with length 0.
  ASSERT_EQ(b.append(nullptr, 0), Result::Ok);
  EXPECT_EQ(b.read_pos(), 4000u);  // drained, but not reset by an empty append
  EXPECT_EQ(b.write_end(), 4000u);
}

TEST(ByteBufferTest, ReserveDrainedStartsAtFront) {
  ByteBuffer b = ByteBuffer::create();
  ASSERT_EQ(b.append(pattern(4000)), Result::Ok);
  b.consume(4000);
  // Only 4096 - 4000 = 96 bytes are free behind the write position, so 100 fit only if the drained
  // buffer starts again at the front.
  ASSERT_EQ(b.reserve(100), Result::Ok);
  EXPECT_EQ(b.read_pos(), 0u);
  EXPECT_EQ(b.write_end(), 0u);
  EXPECT_EQ(b.size(), 4096u);
}

TEST(ByteBufferTest, ReserveCompactsBeforeGrowing) {
  ByteBuffer b = ByteBuffer::create();
  auto data = pattern(4090);
  ASSERT_EQ(b.append(data), Result::Ok);
  b.consume(4000);
  // 90 bytes are unread and 6 are free at the end. Since 90 + 100 fits in 4096, the unread bytes
  // must move to the front and the size must stay.
  ASSERT_EQ(b.reserve(100), Result::Ok);
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_EQ(b.read_pos(), 0u);
  EXPECT_EQ(b.write_end(), 90u);
  EXPECT_EQ(unread_of(b), std::vector<uint8_t>(data.begin() + 4000, data.end()));
}

TEST(ByteBufferTest, GrowthTable) {
  struct Row {
    size_t start;
    size_t reserve;
    size_t size_after;
  };
  // The buffers are empty, so the reserve is the whole need. 4096 fits exactly, while 4097 doubles
  // the size to 8192. From 100 the result is 4096, not a multiple of 100. 33554432 is 4096 doubled
  // 13 times, and one byte more lands on 67108864.
  const Row rows[] = {
      {4096, 5000, 8192},
      {4096, 4096, 4096},
      {4096, 4097, 8192},
      {0, 1, 4096},
      {100, 200, 4096},
      // 51,200,000 is above 32 MiB, so 64 MiB, not 102,400,000
      {200000, 60000000, 67108864},
      {4096, 33554432, 33554432},
      {4096, 33554433, 67108864},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.start << " + " << row.reserve);
    ByteBuffer b = ByteBuffer::with_capacity(row.start);
    ASSERT_EQ(b.reserve(row.reserve), Result::Ok);
    EXPECT_EQ(b.size(), row.size_after);
    EXPECT_GE(b.free_space(), row.reserve);
  }
}

TEST(ByteBufferTest, GrowthKeepsDataAndZeroFills) {
  ByteBuffer b = ByteBuffer::create();
  auto data = pattern(3000, 9);
  ASSERT_EQ(b.append(data), Result::Ok);
  b.consume(1000);
  // 2000 bytes are unread, so 12000 are needed: 8192 is too small and 16384 is the next doubling.
  ASSERT_EQ(b.reserve(10000), Result::Ok);
  EXPECT_EQ(unread_of(b), std::vector<uint8_t>(data.begin() + 1000, data.end()));
  // Only the grown part is new storage; it comes zero-filled.
  ASSERT_EQ(b.size(), 16384u);
  EXPECT_TRUE(std::all_of(b.data() + 4096, b.data() + b.size(), [](uint8_t c) { return c == 0; }));
}

TEST(ByteBufferTest, SixtyFourMebibyteCap) {
  ByteBuffer empty = ByteBuffer::create();
  EXPECT_EQ(empty.reserve(67108864), Result::Ok);
  EXPECT_EQ(empty.size(), 67108864u);

  ByteBuffer b = ByteBuffer::create();
  // One byte over 64 MiB is refused, and the refusal must leave the storage as it was.
  EXPECT_EQ(b.reserve(67108865), Result::Invalid);
  EXPECT_EQ(b.size(), 4096u);

  // The limit counts unread bytes even when the storage already has room.
  ByteBuffer big = ByteBuffer::with_capacity(67108864);
  auto ten = pattern(10);
  ASSERT_EQ(big.append(ten), Result::Ok);
  // 10 unread + 67108855 is 67108865, one over the limit; the next line asks for one byte less and
  // meets it exactly.
  EXPECT_EQ(big.reserve(67108855), Result::Invalid);
  EXPECT_EQ(big.reserve(67108854), Result::Ok);
  EXPECT_EQ(unread_of(big), ten);
  // A refused append must not store part of its input, so the ten earlier bytes are compared again
  // afterwards.
  EXPECT_EQ(big.append(pattern(67108855).data(), 67108855), Result::Invalid);
  EXPECT_EQ(unread_of(big), ten);
}

TEST(ByteBufferTest, Clear) {
  ByteBuffer b = ByteBuffer::create();
  // 1048576 bytes force the storage to grow, so this case shows that clear also gives the extra
  // storage back. The second buffer never grows and only has its positions reset.
  ASSERT_EQ(b.append(pattern(1 << 20)), Result::Ok);
  b.clear();
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_EQ(b.read_pos(), 0u);
  EXPECT_EQ(b.write_end(), 0u);

  ByteBuffer small = ByteBuffer::create();
  ASSERT_EQ(small.append(pattern(100)), Result::Ok);
  small.consume(10);
  small.clear();
  EXPECT_EQ(small.size(), 4096u);
  EXPECT_EQ(small.write_end(), 0u);
  EXPECT_EQ(small.read_pos(), 0u);
}

TEST(ByteBufferTest, ShrinkIfOversizedTable) {
  struct Row {
    size_t size;
    size_t unread;
    size_t size_after;
  };
  const Row rows[] = {
      {2 << 20, 300000, 2 << 20},  // more than half the threshold stays
      {2 << 20, 200000, 200000},   // down to what is unread
      {2 << 20, 100, 4096},        // never below 4096
      {2 << 20, 0, 4096},          // nothing unread
      {524288, 100, 524288},       // not above the threshold
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.size << "/" << row.unread);
    ByteBuffer b = ByteBuffer::with_capacity(row.size);
    // The 50 extra bytes are consumed below, so the unread data starts at offset 50 and a shrink
    // has to move it. Each row's storage already has room for them, so the append does not change
    // the size under test.
    auto data = pattern(row.unread + 50, 3);
    ASSERT_EQ(b.append(data), Result::Ok);
    b.consume(50);
    b.shrink_if_oversized(kShrinkThreshold);
    EXPECT_EQ(b.size(), row.size_after);
    EXPECT_EQ(unread_of(b), std::vector<uint8_t>(data.begin() + 50, data.end()));
    // The read position is checked only for rows that shrink; a buffer left alone may keep its
    // offset.
    if (row.size_after != row.size) {
      EXPECT_EQ(b.read_pos(), 0u);
    }
  }
}

TEST(ByteBufferTest, TakeUnread) {
  ByteBuffer b = ByteBuffer::create();
  auto data = pattern(10);
  ASSERT_EQ(b.append(data), Result::Ok);
  b.consume(3);
  // 7 of the 10 bytes remain. The buffer is left with no storage at all, yet it stays usable: the
  // reserve below brings it back to 4096.
  std::vector<uint8_t> taken = b.take_unread();
  EXPECT_EQ(taken, std::vector<uint8_t>(data.begin() + 3, data.end()));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.read_pos(), 0u);
  EXPECT_EQ(b.write_end(), 0u);
  ASSERT_EQ(b.reserve(1), Result::Ok);
  EXPECT_EQ(b.size(), 4096u);
}

TEST(ByteReaderTest, ReadExactAndIntegers) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
  ByteReader r(bytes, sizeof bytes);
  uint8_t u8;
  uint16_t u16;
  uint32_t u24, u32;
  // The reads take 1 + 2 + 3 + 4 = 10 bytes, exactly the input. The last one is little-endian, so
  // 07 08 09 0a gives 0x0a090807.
  ASSERT_EQ(r.read_u8(u8), Result::Ok);
  ASSERT_EQ(r.read_u16be(u16), Result::Ok);
  ASSERT_EQ(r.read_u24be(u24), Result::Ok);
  ASSERT_EQ(r.read_u32le(u32), Result::Ok);
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(u24, 0x040506u);
  EXPECT_EQ(u32, 0x0a090807u);
  EXPECT_TRUE(r.at_end());

  ByteReader short_reader(bytes, 4);
  uint8_t out[5];
  // A read that is too long must consume nothing: the position stays 0, and the four bytes can
  // still be read as one integer.
  EXPECT_EQ(short_reader.read_exact(out, 5), Result::Io);
  EXPECT_EQ(short_reader.position(), 0u);
  EXPECT_EQ(short_reader.read_u32be(u32), Result::Ok);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(short_reader.read_u8(u8), Result::Io);
}

// Random operations against a deque model, checking contents and invariants.
TEST(ByteBufferTest, RandomizedAgainstModel) {
  // The fixed seed repeats the same operations on every run, so the step number printed on a
  // mismatch can be reproduced.
  std::mt19937 rng(12345);
  ByteBuffer b = ByteBuffer::create();
  std::deque<uint8_t> model;
  // Counts on through all writes and wraps at 256, so lost, doubled or reordered bytes show up
  // against the model.
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Shares out of 100: 35 append, 30 consume, 20 reserve and write in place, 8 shrink, 4 clear,
    // 3 take.
    int op = static_cast<int>(rng() % 100);
    if (op < 35) {
      size_t n = rng() % 9000;
      std::vector<uint8_t> data(n);
      for (auto &c : data) c = next++;
      ASSERT_EQ(b.append(data), Result::Ok);
      model.insert(model.end(), data.begin(), data.end());
    } else if (op < 65) {
      // The + 1 lets the draw reach the full size, so draining completely is covered, and it never
      // asks for more than is unread.
      size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
      b.consume(n);
      model.erase(model.begin(), model.begin() + static_cast<long>(n));
    } else if (op < 85) {
      size_t n = rng() % 6000;
      ASSERT_EQ(b.reserve(n), Result::Ok);
      ASSERT_GE(b.free_space(), n);
      // Writes anything from nothing to all of the reserved space, as a short socket read would.
      size_t w = n == 0 ? 0 : rng() % (n + 1);
      // The comma joins two steps: the byte goes into the buffer first, then the same value goes
      // into the model and next advances. The bytes count as unread only after the commit.
      for (size_t i = 0; i < w; ++i) b.write_ptr()[i] = next, model.push_back(next++);
      b.commit(w);
    } else if (op < 93) {
      // Low enough that a few of the appends above can push the storage past it, so shrinking
      // really happens here.
      b.shrink_if_oversized(16384);
    } else if (op < 97) {
      b.clear();
      model.clear();
    } else {
      std::vector<uint8_t> taken = b.take_unread();
      // The four-iterator form compares the lengths as well as the bytes.
      ASSERT_TRUE(std::equal(taken.begin(), taken.end(), model.begin(), model.end()));
      model.clear();
    }
    // Checked after every operation: read position <= write end <= size, and the unread part
    // equals the model.
    ASSERT_LE(b.read_pos(), b.write_end());
    ASSERT_LE(b.write_end(), b.size());
    ASSERT_EQ(b.unread(), model.size());
    auto s = b.unread_span();
    ASSERT_TRUE(std::equal(s.begin(), s.end(), model.begin(), model.end())) << "step " << step;
  }
}

}  // namespace
}  // namespace kavrel::buffer
