// The connection's side of the publish routes: claims against a shared
// registry, stopping, losing a route, and the 64-entry lists of ended and
// released routes with the events they purge.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/session_harness.h"

namespace kavrel::session {
namespace {

using server::StreamKey;
using test::SessionHarness;
using RouteClaim = Conn::RouteClaim;

// A connection that has connected to app "live", with a slot, claiming
// directly (the publish command is tested elsewhere).
struct Routes {
  // Given no registry, the harness provides its own. Two connections that should compete for a
  // name must share one registry and have different ids, since the id is what the registry reports
  // as owner.
  explicit Routes(std::shared_ptr<server::RouteRegistry> registry = nullptr, int64_t id = 7)
      : h(std::move(registry), id) {
    h.conn->app = "live";
    h.conn->slot = StreamSlot{};
  }
  Conn &conn() { return *h.conn; }
  // The temporary from lock() lives to the end of this statement, so the registry is not left
  // locked. The result is 0 when nobody holds the name.
  int64_t owner(const char *name) { return h.registry->lock().owner_of("live", name); }
  void publishing(const char *name) {
    // A failed ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_EQ(conn().claim_route(name), RouteClaim::Claimed);
    conn().slot->publishing = true;
    conn().slot->name = name;
  }
  SessionHarness h;
};

std::vector<StreamKey> keys(std::initializer_list<const char *> names) {
  std::vector<StreamKey> out;
  for (const char *n : names) out.push_back({"live", n});
  return out;
}

// The end is excluded: numbered(1, 65) gives the 64 keys s1 to s64.
std::vector<StreamKey> numbered(int from, int to) {
  std::vector<StreamKey> out;
  for (int i = from; i < to; ++i) out.push_back({"live", fmt::format("s{}", i)});
  return out;
}

ConnEvent event_of(const char *stream) {
  ConnEvent e;
  e.key = make_stream_ref("live", stream);
  e.payload = {1, 2, 3};
  return e;
}

TEST(ClaimRouteTest, TheSameNameAgainChangesNothing) {
  Routes r;
  EXPECT_EQ(r.conn().claim_route("a"), RouteClaim::Claimed);
  EXPECT_EQ(r.conn().claim_route("a"), RouteClaim::Claimed);
  EXPECT_EQ(r.conn().claimed_route, "a");
  EXPECT_EQ(r.owner("a"), 7);
  // Treating the repeat as a change of name would end the route that is still being published.
  EXPECT_TRUE(r.conn().ended_routes.empty());
}

TEST(ClaimRouteTest, ASecondNameFreesTheFirstAndEndsIt) {
  Routes r;
  ASSERT_EQ(r.conn().claim_route("a"), RouteClaim::Claimed);
  EXPECT_EQ(r.conn().claim_route("b"), RouteClaim::Claimed);
  EXPECT_EQ(r.owner("a"), 0);
  EXPECT_EQ(r.owner("b"), 7);
  EXPECT_EQ(r.conn().claimed_route, "b");
  EXPECT_EQ(r.conn().ended_routes, keys({"a"}));
  // The freed route goes to the ended list alone. The ring of released routes gets it later, if it
  // is pushed out.
  EXPECT_TRUE(r.conn().released_routes.empty());
}

TEST(ClaimRouteTest, ANameHeldElsewhereLeavesBothAsTheyWere) {
  Routes first;
  Routes second(first.h.registry, 8);
  ASSERT_EQ(first.conn().claim_route("a"), RouteClaim::Claimed);
  ASSERT_EQ(second.conn().claim_route("b"), RouteClaim::Claimed);
  // The refusal has to come before the old claim is given up, or this connection would lose b and
  // gain nothing.
  EXPECT_EQ(second.conn().claim_route("a"), RouteClaim::HeldElsewhere);
  EXPECT_EQ(second.conn().claimed_route, "b");
  EXPECT_EQ(first.owner("a"), 7);
  EXPECT_EQ(first.owner("b"), 8);
  EXPECT_TRUE(second.conn().ended_routes.empty());
}

TEST(ClaimRouteTest, AFullEndedListKeepsTheOldRoute) {
  Routes r;
  ASSERT_EQ(r.conn().claim_route("old"), RouteClaim::Claimed);
  r.conn().ended_routes = numbered(0, 64);
  // Switching names must note the old route as ended, and at 64 entries there is no room for it.
  // The claim is refused before anything changes, so the new name stays free in the registry.
  EXPECT_EQ(r.conn().claim_route("new"), RouteClaim::EndedRoutesFull);
  EXPECT_EQ(r.conn().claimed_route, "old");
  EXPECT_EQ(r.owner("old"), 7);
  EXPECT_EQ(r.owner("new"), 0);
  EXPECT_EQ(r.conn().ended_routes, numbered(0, 64));
}

TEST(StopPublishingTest, EndsTheRouteOnceWhenClaimAndSlotAgree) {
  Routes r;
  r.publishing("a");
  r.conn().video_codec_tag = "avc1";
  r.conn().video_width = 1280;
  r.conn().stop_publishing();
  EXPECT_FALSE(r.conn().claimed_route);
  EXPECT_EQ(r.owner("a"), 0);
  // Claim and slot both name a, yet it is listed once.
  EXPECT_EQ(r.conn().ended_routes, keys({"a"}));
  EXPECT_FALSE(r.conn().video_codec_tag);
  EXPECT_FALSE(r.conn().video_width);
  EXPECT_TRUE(r.conn().slot->publishing);  // the flags are the caller's
}

TEST(StopPublishingTest, ClaimAndSlotNameBothEndWhenTheyDiffer) {
  Routes r;
  r.publishing("a");
  r.conn().slot->name = "b";
  r.conn().stop_publishing();
  // The claimed name comes first, then the slot's.
  EXPECT_EQ(r.conn().ended_routes, keys({"a", "b"}));
}

TEST(StopPublishingTest, WithoutAPublishOnlyTheClaimGoes) {
  Routes idle;
  idle.conn().stop_publishing();
  EXPECT_TRUE(idle.conn().ended_routes.empty());

  Routes claimed;
  ASSERT_EQ(claimed.conn().claim_route("a"), RouteClaim::Claimed);
  // The slot is not publishing, so its name does not count and just the claimed a is ended.
  claimed.conn().slot->name = "other";
  claimed.conn().stop_publishing();
  EXPECT_EQ(claimed.conn().ended_routes, keys({"a"}));
  EXPECT_EQ(claimed.owner("a"), 0);
}

TEST(RouteLostTest, DropsTheStreamsEventsAndEndsTheRouteOnce) {
  Routes r;
  r.publishing("a");
  r.conn().stream_active = true;
  r.conn().events = {event_of("a"), event_of("z"), event_of("a")};
  // The registry entry goes first, as when another connection has taken it. on_route_lost then
  // tidies up this connection's side.
  r.h.registry->remove("live", "a");  // taken away, e.g. by releaseStream elsewhere
  r.conn().on_route_lost();
  EXPECT_FALSE(r.conn().claimed_route);
  EXPECT_FALSE(r.conn().stream_active);
  ASSERT_EQ(r.conn().events.size(), 1u);
  // Both events of a are gone, though the one for z stood between them.
  EXPECT_EQ(r.conn().events[0].stream(), "z");
  EXPECT_EQ(r.conn().ended_routes, keys({"a"}));

  // Without a claimed route there is nothing to lose.
  r.conn().stream_active = true;
  r.conn().on_route_lost();
  EXPECT_TRUE(r.conn().stream_active);
  EXPECT_EQ(r.conn().ended_routes, keys({"a"}));
}

TEST(RouteListsTest, The65thEndedRouteMovesTheOldestToTheRing) {
  Routes r;
  for (int i = 0; i < 65; ++i) {
    r.conn().note_route_ended("live", fmt::format("s{}", i));
  }
  // Adding s64 to a full list drops s0 from the front, leaving s1 to s64. The dropped key is kept
  // in the ring and not forgotten.
  EXPECT_EQ(r.conn().ended_routes, numbered(1, 65));
  ASSERT_EQ(r.conn().released_routes.size(), 1u);
  EXPECT_EQ(r.conn().released_routes.front(), (StreamKey{"live", "s0"}));
}

TEST(RouteListsTest, RememberingAPairAgainMovesItToTheBack) {
  Routes r;
  for (const char *n : {"a", "b", "c"}) r.conn().remember_released_route("live", n);
  // This event shows that a move to the back is not an eviction: a's queued events must survive
  // it.
  r.conn().events = {event_of("a")};
  r.conn().remember_released_route("live", "a");
  const std::vector<StreamKey> ring(r.conn().released_routes.begin(),
                                    r.conn().released_routes.end());
  EXPECT_EQ(ring, keys({"b", "c", "a"}));
  EXPECT_EQ(r.conn().events.size(), 1u);
}

TEST(RouteListsTest, AFullRingPushesOutTheOldestWithItsEvents) {
  Routes r;
  for (int i = 0; i < 64; ++i) r.conn().remember_released_route("live", fmt::format("s{}", i));
  r.conn().events = {event_of("s0"), event_of("s1"), event_of("s0")};
  // The ring is full with s0 to s63, so s64 pushes out s0. Both of its events are purged with it,
  // while s1 is still in the ring and keeps its own.
  r.conn().remember_released_route("live", "s64");
  const std::vector<StreamKey> ring(r.conn().released_routes.begin(),
                                    r.conn().released_routes.end());
  EXPECT_EQ(ring, numbered(1, 65));
  ASSERT_EQ(r.conn().events.size(), 1u);
  EXPECT_EQ(r.conn().events[0].stream(), "s1");
}

}  // namespace
}  // namespace kavrel::session
