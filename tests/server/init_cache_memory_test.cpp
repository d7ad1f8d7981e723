// The stream cache's heap, counted by a replaced operator new: the memory it
// holds is what its budget counts, also after large parts were replaced by
// small ones, and storing a part copies its payload once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "media/frame_info.h"
#include "server/init_cache.h"
#include "server/media_events.h"

namespace {
// Heap bytes held through operator new (usable sizes, as malloc reports
// them) and bytes requested in all; one thread.
int64_t g_live = 0;
uint64_t g_requested = 0;
}  // namespace

void *operator new(size_t n) {
  void *block = std::malloc(n == 0 ? 1 : n);
  if (block == nullptr) throw std::bad_alloc();
  g_live += static_cast<int64_t>(::malloc_usable_size(block));
  g_requested += n;
  return block;
}
void operator delete(void *p) noexcept {
  if (p == nullptr) return;
  g_live -= static_cast<int64_t>(::malloc_usable_size(p));
  std::free(p);
}
void operator delete(void *p, size_t) noexcept { operator delete(p); }

namespace kavrel::server {
namespace {

constexpr uint32_t kAudio = media::kKindAudio;
constexpr uint32_t kVideo = media::kKindVideo;
constexpr uint32_t kData = media::kKindData;
constexpr int kPublishers = 8;

// Eight publishers send 64 KiB headers and metadata and a 2 MiB keyframe,
// then replace each part with a tiny one: the cache then holds about what
// it counts, not the storage of the large parts.
TEST(InitCacheMemoryTest, ReplacedPartsReturnTheirStorage) {
  // The events are built before counting starts; only the cache is measured.
  std::vector<session::ConnEvent> large, small;
  for (int p = 1; p <= kPublishers; ++p) {
    const std::string s = fmt::format("s{}", p);
    large.push_back(test::event(p, s, kData, test::metadata(65'536)));
    large.push_back(test::event(p, s, kVideo, test::avc_sequence_header(65'536)));
    large.push_back(test::event(p, s, kAudio, test::aac_sequence_header(65'536)));
    large.push_back(test::event(p, s, kVideo, test::avc_keyframe(kMaxCachedKeyframeBytes)));
    small.push_back(test::event(p, s, kData, test::metadata(23)));
    small.push_back(test::event(p, s, kAudio, test::aac_sequence_header(4)));
    // The new header drops the keyframe; the next 2 MiB one is then replaced
    // by a tiny one.
    small.push_back(test::event(p, s, kVideo, test::avc_sequence_header(18)));
    small.push_back(test::event(p, s, kVideo, test::avc_keyframe(kMaxCachedKeyframeBytes)));
    small.push_back(test::event(p, s, kVideo, test::avc_keyframe(10)));
  }
  const int64_t before = g_live;
  {
    InitCache cache;
    PublisherStreams publishers;
    for (const session::ConnEvent &e : large) cache.record_event(publishers, e);
    const int64_t large_held = g_live - before;
    const uint64_t large_counted = cache.total_bytes();
    for (const session::ConnEvent &e : small) cache.record_event(publishers, e);
    const int64_t small_held = g_live - before;
    const uint64_t small_counted = cache.total_bytes();
    std::printf(
        "cache of %d streams: large parts %lld bytes held, %llu counted; "
        "after replacing them %lld bytes held, %llu counted\n",
        kPublishers, static_cast<long long>(large_held),
        static_cast<unsigned long long>(large_counted), static_cast<long long>(small_held),
        static_cast<unsigned long long>(small_counted));
    ASSERT_EQ(small_counted, kPublishers * (6u + 23 + 18 + 4 + 10));
    // What a stream holds beyond its parts: the map node, its key texts, its
    // publisher's list. A few hundred bytes, not the 2.2 MiB it held before.
    EXPECT_LE(small_held, static_cast<int64_t>(small_counted) + kPublishers * 1024);
    EXPECT_GE(large_held, static_cast<int64_t>(large_counted));
  }
  EXPECT_EQ(g_live, before);
}

// Storing a part makes one copy of its payload and no other large block; a
// part of the same size reuses the storage of the one it replaces.
TEST(InitCacheMemoryTest, StoringAPartCopiesItsPayloadOnce) {
  InitCache cache;
  PublisherStreams publishers;
  struct Row {
    const char *name;
    session::ConnEvent event;
    uint64_t allocated;  // about
  };
  const Row rows[] = {
      {"first keyframe", test::event(1, "s", kVideo, test::avc_keyframe(1'000'000)), 1'000'000},
      {"a larger one", test::event(1, "s", kVideo, test::avc_keyframe(1'500'000)), 1'500'000},
      {"a smaller one", test::event(1, "s", kVideo, test::avc_keyframe(700'000)), 700'000},
      {"one of the same size", test::event(1, "s", kVideo, test::avc_keyframe(700'000)), 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t requested = g_requested;
    cache.record_event(publishers, row.event);
    EXPECT_GE(g_requested - requested, row.allocated);
    EXPECT_LT(g_requested - requested, row.allocated + 4096);
    const InitCacheEntry *e = cache.find(StreamKeyView("live", "s"));
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->keyframe.has_value());
    EXPECT_TRUE(*e->keyframe == row.event.payload);
  }
}

}  // namespace
}  // namespace kavrel::server
