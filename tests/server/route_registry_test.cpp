// RouteRegistry: one owner per key, releases by owner, purges.
#include "server/route_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavrel::server {
namespace {

// Checks that a key, the pair of both strings, has one owner at a time, that only its holder can
// release it, and that purges spare other owners. owner_of() gives 0 for a free key, so the owner
// ids used here start at 1.
TEST(RouteRegistryTest, ClaimReleaseRemove) {
  RouteRegistry r;
  EXPECT_TRUE(r.claim(1, "live", "a"));
  EXPECT_TRUE(r.claim(1, "live", "a"));   // again by the holder
  EXPECT_FALSE(r.claim(2, "live", "a"));  // held by another
  EXPECT_TRUE(r.claim(2, "live", "A"));   // letter case counts
  EXPECT_TRUE(r.claim(2, "other", "a"));

  r.release(2, "live", "a");  // not the holder: no effect
  EXPECT_EQ(r.lock().owner_of("live", "a"), 1);
  r.release(1, "live", "a");
  EXPECT_EQ(r.lock().owner_of("live", "a"), 0);
  EXPECT_TRUE(r.claim(2, "live", "a"));

  r.remove("live", "a");
  EXPECT_EQ(r.lock().owner_of("live", "a"), 0);
  // Left are the two keys of owner 2 that nothing touched: live/A and other/a.
  EXPECT_EQ(r.size(), 2u);
}

TEST(RouteRegistryTest, RemoveOwnerKeepsOthers) {
  RouteRegistry r;
  ASSERT_TRUE(r.claim(1, "live", "a"));
  ASSERT_TRUE(r.claim(1, "live", "b"));
  ASSERT_TRUE(r.claim(2, "live", "c"));
  r.remove_owner(1);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.lock().owner_of("live", "c"), 2);
  {
    // The braces end the lock before size() is called.
    auto locked = r.lock();
    RouteRegistry::drop_owner_entries(locked.map(), 2);
  }
  EXPECT_EQ(r.size(), 0u);
}

TEST(RouteRegistryTest, ConcurrentClaimsGiveOneOwner) {
  RouteRegistry r;
  std::vector<std::thread> threads;
  std::vector<int> won(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&r, &won, t] {
      for (int i = 0; i < 1000; ++i) {
        // All eight threads try the same 1000 keys. Each counts in its own slot of won, so the
        // counting needs no lock.
        if (r.claim(t + 1, "live", std::to_string(i))) ++won[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  int total = 0;
  for (int w : won) total += w;
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(r.size(), 1000u);
}

}  // namespace
}  // namespace kavrel::server
