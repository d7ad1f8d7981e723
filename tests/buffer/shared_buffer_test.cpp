// SharedBufferPool and SharedRef: counted references, reuse of returned
// buffers by size, the limits on what is kept, and references that outlive
// the pool's owner.
#include "buffer/shared_buffer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kavrel::buffer {
namespace {

TEST(SharedBufferTest, TheLastReferenceGivesTheBufferBack) {
  SharedBufferPool::Owner pool(1 << 20);
  SharedRef a = pool->acquire(100);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a.span().empty());
  ASSERT_EQ(a.bytes().append(std::vector<uint8_t>(100, 7)), Result::Ok);
  EXPECT_EQ(pool->live(), 1u);
  EXPECT_EQ(a.use_count(), 1u);
  {
    SharedRef b = a;
    SharedRef c;
    c = b;
    EXPECT_EQ(a.use_count(), 3u);
    EXPECT_EQ(c.span().data(), a.span().data());
    SharedRef d = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(a.use_count(), 3u);
  }
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(pool->live(), 1u);
  const SharedBuffer *first = a.get();
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_EQ(pool->live(), 0u);
  EXPECT_EQ(pool->kept_bytes(), 4096u);

  // Taken again, empty, without making another.
  SharedRef again = pool->acquire(10);
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again.span().empty());
  EXPECT_EQ(pool->created(), 1u);
  EXPECT_EQ(pool->kept_bytes(), 0u);
}

TEST(SharedBufferTest, AKeptBufferServesOnlyNeedsItHoldsAndOneOfTheSizeFirst) {
  SharedBufferPool::Owner pool(1 << 20);
  SharedRef small = pool->acquire(4096);
  SharedRef middle = pool->acquire(5000);
  SharedRef large = pool->acquire(40000);
  EXPECT_EQ(small.bytes().size(), 4096u);
  EXPECT_EQ(middle.bytes().size(), 5000u);
  EXPECT_EQ(large.bytes().size(), 40000u);
  const SharedBuffer *small_at = small.get();
  const SharedBuffer *middle_at = middle.get();
  const SharedBuffer *large_at = large.get();
  small.reset();
  middle.reset();
  large.reset();
  EXPECT_EQ(pool->kept_bytes(), 4096u + 5000u + 40000u);

  // 5000 bytes do not fit the 4096-byte buffer: the 5000-byte one serves.
  SharedRef a = pool->acquire(5000);
  EXPECT_EQ(a.get(), middle_at);
  // The next need that fits only the large one takes it; then a small one
  // still finds its own.
  SharedRef b = pool->acquire(6000);
  EXPECT_EQ(b.get(), large_at);
  SharedRef c = pool->acquire(1);
  EXPECT_EQ(c.get(), small_at);
  // Nothing kept fits now: a new one.
  SharedRef d = pool->acquire(1);
  EXPECT_NE(d.get(), small_at);
  EXPECT_EQ(pool->created(), 4u);
  EXPECT_EQ(pool->live(), 4u);
}

TEST(SharedBufferTest, BurstsAndWhatPassesTheKeepLimitAreFreed) {
  SharedBufferPool::Owner pool(16384);
  std::vector<SharedRef> refs;
  for (int i = 0; i < 5; ++i) refs.push_back(pool->acquire(4096));
  refs.push_back(pool->acquire(1 << 20));  // grown for a burst
  refs.clear();
  // Four of the 4096-byte buffers are kept; the fifth and the burst are not.
  EXPECT_EQ(pool->kept_bytes(), 16384u);
  EXPECT_EQ(pool->live(), 0u);
  std::vector<SharedRef> again;
  for (int i = 0; i < 5; ++i) again.push_back(pool->acquire(100));
  EXPECT_EQ(pool->created(), 7u);  // six first, then one more
  // A need past 64 MiB gets a buffer without storage, which refuses writes.
  SharedRef huge = pool->acquire(kMaxBufferBytes + 1);
  EXPECT_EQ(huge.bytes().size(), 0u);
}

TEST(SharedBufferTest, ReferencesMayOutliveTheOwner) {
  // Run under the sanitizers: the pool goes with its last buffer, neither
  // earlier nor never.
  SharedRef kept;
  {
    SharedBufferPool::Owner pool(1 << 20);
    SharedRef spare = pool->acquire(10);
    kept = pool->acquire(10);
    ASSERT_EQ(kept.bytes().append(std::vector<uint8_t>{1, 2, 3}), Result::Ok);
    spare.reset();  // kept by the pool, freed with it
  }
  ASSERT_EQ(kept.span().size(), 3u);
  EXPECT_EQ(kept.span()[2], 3);
  SharedRef copy = kept;
  kept.reset();
  EXPECT_EQ(copy.span()[0], 1);
  copy.reset();

  // An owner moved from hands the pool over.
  SharedBufferPool::Owner first(4096);
  SharedRef held = first->acquire(1);
  SharedBufferPool::Owner second = std::move(first);
  EXPECT_EQ(second->live(), 1u);
  SharedBufferPool::Owner third(4096);
  third = std::move(second);
  held.reset();
  EXPECT_EQ(third->live(), 0u);
}

}  // namespace
}  // namespace kavrel::buffer
