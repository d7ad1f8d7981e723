// The connection's hooks with slots set by the test (the C interface sets
// none): the default policy, synchronous and asynchronous authorization with
// pending requests and decided tickets, their resolution, cancellation and
// expiry, and the shared-object policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/session_harness.h"

namespace kavrel::session {
namespace {

using namespace std::chrono_literals;
using test::Amf;
using test::SessionHarness;
using test::StatusInfo;

// Ok means only that the command was handled. A refused publish returns Ok too, and the refusal
// shows in the status reply. The same holds for play().
Result publish(SessionHarness &h, const char *name) {
  return h.command("publish", 0, Amf().str(name), 1);
}

Result play(SessionHarness &h, const char *name) {
  return h.command("play", 0, Amf().str(name), 1);
}

// With no slot of its own, a request is allowed only while no other hook is set. So a play hook
// alone makes publish refused, and a publish hook alone makes play refused.
TEST(AuthPolicyTest, WhichSlotsCountAsOtherHooks) {
  auto yes3 = [](int64_t, std::string_view, std::string_view) { return true; };
  // A value-initialised answer counts as an immediate yes: the async rows below expect Allow for
  // their own kind.
  auto async = [](int64_t, std::string_view, std::string_view) { return AuthAnswer{}; };
  struct Row {
    const char *name;
    std::function<void(ConnHooks &)> set;
    bool besides_publish;
    bool besides_play;
  };
  // Either slot of a kind, synchronous or not, is left out when that kind looks for other hooks.
  // connect_done counts for neither, so setting it refuses nothing.
  const Row rows[] = {
      {"none", [](ConnHooks &) {}, false, false},
      {"publish", [&](ConnHooks &k) { k.publish_auth = yes3; }, false, true},
      {"publish async", [&](ConnHooks &k) { k.publish_auth_async = async; }, false, true},
      {"play", [&](ConnHooks &k) { k.play_auth = yes3; }, true, false},
      {"play async", [&](ConnHooks &k) { k.play_auth_async = async; }, true, false},
      {"codec admission",
       [](ConnHooks &k) {
         k.codec_admission = [](int64_t, uint32_t, std::optional<std::string_view>) {
           return true;
         };
       },
       true, true},
      {"frame", [](ConnHooks &k) { k.frame = [](const FrameInfo *) {}; }, true, true},
      {"shared-object filter",
       [](ConnHooks &k) {
         k.shared_object_filter = [](int64_t, const message::SharedObjectMessage *) {
           return true;
         };
       },
       true, true},
      {"shared-object handler",
       [](ConnHooks &k) {
         k.shared_object_handler = [](int64_t, const message::SharedObjectMessage *) {};
       },
       true, true},
      {"releaseStream", [&](ConnHooks &k) { k.release_stream = yes3; }, true, true},
      {"connect done", [](ConnHooks &k) { k.connect_done = [] {}; }, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    row.set(h.conn->hooks);
    EXPECT_EQ(h.conn->has_hooks_besides_publish_auth(), row.besides_publish);
    EXPECT_EQ(h.conn->has_hooks_besides_play_auth(), row.besides_play);
    // Where a row sets the publish slot, the slot answers yes; elsewhere the default policy
    // decides. Both come down to the same test. In the "play" row publish has no slot and finds
    // another hook, so it is refused.
    EXPECT_EQ(h.conn->authorize_publish("x") == Conn::AuthDecision::Allow, !row.besides_publish);
    EXPECT_EQ(h.conn->authorize_play("x") == Conn::AuthDecision::Allow, !row.besides_play);
  }
}

TEST(AuthPolicyTest, OnlyThePlaySlotRefusesPublishAndDecidesPlay) {
  SessionHarness h;
  std::vector<std::string> asked;
  bool allow = false;
  // allow is captured by reference, so changing it later changes the answer without setting the
  // hook again.
  h.conn->hooks.play_auth = [&](int64_t id, std::string_view app, std::string_view stream) {
    asked.push_back(fmt::format("{} {} {}", id, app, stream));
    return allow;
  };
  h.set_up_stream();
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  StatusInfo refused = h.status_reply();
  EXPECT_EQ(refused.code, "NetStream.Publish.BadName");
  EXPECT_EQ(refused.description, "Publish not authorized");
  // A refused publish must not hold the name, or nobody else could publish it.
  EXPECT_FALSE(h.conn->claimed_route);

  ASSERT_EQ(play(h, "x"), Result::Ok);
  StatusInfo play_refused = h.status_reply();
  EXPECT_EQ(play_refused.code, "NetStream.Play.Failed");
  EXPECT_EQ(play_refused.description, "Play not authorized");
  allow = true;
  ASSERT_EQ(play(h, "y"), Result::Ok);
  // A play that is allowed sends three messages, where each refusal sent a single status.
  EXPECT_EQ(h.replies().size(), 3u);
  EXPECT_EQ(h.conn->state, ConnState::Playing);
  // The refused publish is missing here: it was turned down by the default policy and the play
  // slot was not asked. 7 is the connection's id and "live" its app.
  EXPECT_EQ(asked, (std::vector<std::string>{"7 live x", "7 live y"}));
}

// An asynchronous publish slot whose answers the test scripts.
struct AsyncPublish {
  explicit AsyncPublish(SessionHarness &h) {
    // The hook captures this, so the slot has to stay in place, uncopied, for as long as commands
    // go through h.
    h.conn->hooks.publish_auth_async = [this](int64_t, std::string_view, std::string_view) {
      ++calls;
      return answer;
    };
  }
  // The first value is the decision, the second the ticket. 0 allows and 1 refuses at once; the
  // other values used in these tests, such as 2, 7 and 9, leave the request pending under its
  // ticket.
  AuthAnswer answer{2, 10};
  int calls = 0;
};

TEST(AsyncAuthTest, PendingUntilResolvedAndASecondRequestMeanwhileIsRefused) {
  SessionHarness h;
  AsyncPublish slot(h);
  h.set_up_stream();
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  // While the request is pending the client hears nothing, and the name is not claimed until the
  // answer is yes.
  EXPECT_TRUE(h.replies().empty());
  ASSERT_TRUE(h.conn->pending_publish_auth);
  EXPECT_EQ(h.conn->pending_publish_auth->stream, "x");
  EXPECT_EQ(h.conn->pending_publish_auth->ticket, 10u);
  EXPECT_EQ(h.conn->pending_publish_auth->requested_at, h.clock.now());
  EXPECT_FALSE(h.conn->claimed_route);

  // A second publish is refused without asking the hook, so calls stays at 1 and the pending
  // request for "x" is untouched.
  ASSERT_EQ(publish(h, "y"), Result::Ok);
  EXPECT_EQ(h.status_reply().description, "Publish not authorized");
  EXPECT_EQ(slot.calls, 1);

  // An answer for a ticket that is not pending is Ok and ignored, so a late or stray answer cannot
  // settle someone else's request.
  EXPECT_EQ(h.conn->resolve_publish_auth(11, true), Result::Ok);  // another ticket
  EXPECT_TRUE(h.conn->pending_publish_auth);
  EXPECT_TRUE(h.replies().empty());

  h.conn->last_publish_name = "x";
  ASSERT_EQ(h.conn->resolve_publish_auth(10, true), Result::Ok);
  EXPECT_EQ(h.status_reply().code, "NetStream.Publish.Start");
  EXPECT_FALSE(h.conn->pending_publish_auth);
  EXPECT_EQ(h.conn->state, ConnState::Publishing);
  EXPECT_EQ(h.conn->claimed_route, "x");
  EXPECT_EQ(h.conn->activity_mark, h.clock.now());  // the start bookkeeping ran
  // Settling records the ticket, which keeps it from becoming pending a second time.
  EXPECT_EQ(h.conn->decided_publish_tickets, (std::vector<uint64_t>{10}));
}

TEST(AsyncAuthTest, ImmediateAnswersAndDecidedTickets) {
  SessionHarness h;
  AsyncPublish slot(h);
  h.set_up_stream();
  slot.answer = {1, 0};
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  EXPECT_EQ(h.status_reply().description, "Publish not authorized");

  // A ticket that was decided before is refused at once.
  h.conn->decided_publish_tickets = {10};
  // 7 would normally leave the request pending, but ticket 10 is already in the decided list, so
  // it is refused and nothing is stored as pending.
  slot.answer = {7, 10};
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  EXPECT_EQ(h.status_reply().description, "Publish not authorized");
  EXPECT_FALSE(h.conn->pending_publish_auth);

  // The earlier refusals do not block the connection: the same name goes through as soon as the
  // hook says yes.
  slot.answer = {0, 0};
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  EXPECT_EQ(h.status_reply().code, "NetStream.Publish.Start");
}

TEST(AsyncAuthTest, ARefusalByTicket) {
  SessionHarness h;
  AsyncPublish slot(h);
  h.set_up_stream();
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  ASSERT_EQ(h.conn->resolve_publish_auth(10, false), Result::Ok);
  StatusInfo status = h.status_reply();
  EXPECT_EQ(status.code, "NetStream.Publish.BadName");
  EXPECT_EQ(status.description, "Publish not authorized");
  EXPECT_FALSE(h.conn->claimed_route);
  // The later yes does not overturn the refusal and sends no reply, since nothing is pending under
  // ticket 10 any more.
  EXPECT_EQ(h.conn->resolve_publish_auth(10, true), Result::Ok);  // settled already
  EXPECT_TRUE(h.replies().empty());
}

TEST(AsyncAuthTest, EightTicketsAreRemembered) {
  std::vector<uint64_t> tickets;
  for (uint64_t t = 1; t <= 8; ++t) Conn::remember_ticket(tickets, t);
  // A known ticket is neither added twice nor moved to the end: 3 keeps its third place and will
  // still be the third to go.
  Conn::remember_ticket(tickets, 3);  // known: unchanged
  EXPECT_EQ(tickets, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The list is full at 8, so adding 9 drops the oldest, 1.
  Conn::remember_ticket(tickets, 9);
  EXPECT_EQ(tickets, (std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));

  // The pushed-out first ticket may be pending again.
  SessionHarness h;
  AsyncPublish slot(h);
  h.set_up_stream();
  h.conn->decided_publish_tickets = tickets;
  // Ticket 1 is no longer in the list. Had it been, this request would have been refused at once
  // instead of pending.
  slot.answer = {2, 1};
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  EXPECT_TRUE(h.conn->pending_publish_auth);
  EXPECT_TRUE(h.replies().empty());
}

TEST(AsyncAuthTest, CancelledByStreamCommandsWithoutAReply) {
  for (const char *command : {"createStream", "deleteStream", "closeStream", "FCUnpublish"}) {
    SCOPED_TRACE(command);
    SessionHarness h;
    AsyncPublish slot(h);
    h.conn->hooks.play_auth_async = [](int64_t, std::string_view, std::string_view) {
      return AuthAnswer{5, 20};
    };
    h.set_up_stream();
    ASSERT_EQ(publish(h, "x"), Result::Ok);
    // Set by hand, because a play command would first refuse the pending publish. This way one
    // stream command has to cancel both kinds.
    h.conn->pending_play_auth = PendingAuth{"y", h.clock.now(), 20};
    ASSERT_EQ(h.command(command, 3), Result::Ok);
    EXPECT_FALSE(h.conn->pending_publish_auth);
    EXPECT_FALSE(h.conn->pending_play_auth);
    // A cancelled ticket counts as decided, so a hook that hands it out again gets a refusal.
    EXPECT_EQ(h.conn->decided_publish_tickets, (std::vector<uint64_t>{10}));
    EXPECT_EQ(h.conn->decided_play_tickets, (std::vector<uint64_t>{20}));
    // Some commands may have a reply of their own, so replies are allowed as long as none is an
    // onStatus. One that does not decode as a status is fine too.
    for (const test::ParsedMessage &m : h.replies()) {
      StatusInfo status;
      (void)test::decode_status(m.payload, status);
      EXPECT_NE(status.name, "onStatus");
    }
  }
}

TEST(AsyncAuthTest, StartingTheOtherKindRefusesThePendingOne) {
  SessionHarness h;
  AsyncPublish slot(h);
  h.conn->hooks.play_auth = [](int64_t, std::string_view, std::string_view) { return true; };
  h.set_up_stream();
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  ASSERT_EQ(play(h, "y"), Result::Ok);
  std::vector<test::ParsedMessage> got = h.replies();
  // One status that refuses the pending publish, then the three messages of an allowed play. The
  // refusal comes first, so the client sees the old request end before the new one starts.
  ASSERT_EQ(got.size(), 4u);
  StatusInfo first;
  ASSERT_EQ(test::decode_status(got[0].payload, first), Result::Ok);
  EXPECT_EQ(first.code, "NetStream.Publish.BadName");
  EXPECT_EQ(first.description, "Publish not authorized");
  // The refusal goes out on message stream 0, although the publish itself came in on stream 1.
  EXPECT_EQ(got[0].message_stream_id, 0u);
  StatusInfo second;
  ASSERT_EQ(test::decode_status(got[1].payload, second), Result::Ok);
  EXPECT_EQ(second.code, "NetStream.Play.Start");
  EXPECT_EQ(h.conn->decided_publish_tickets, (std::vector<uint64_t>{10}));

  // And a publish refuses a pending play.
  h.conn->pending_play_auth = PendingAuth{"z", h.clock.now(), 30};
  // An immediate yes, so the publish starts within the same command and its reply follows the
  // refusal of the play.
  slot.answer = {0, 0};
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  got = h.replies();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(test::decode_status(got[0].payload, first), Result::Ok);
  EXPECT_EQ(first.code, "NetStream.Play.Failed");
  EXPECT_EQ(first.description, "Play not authorized");
  ASSERT_EQ(test::decode_status(got[1].payload, second), Result::Ok);
  EXPECT_EQ(second.code, "NetStream.Publish.Start");
  EXPECT_EQ(h.conn->decided_play_tickets, (std::vector<uint64_t>{30}));
}

TEST(AsyncAuthTest, ExpiresAfterTheTimeoutAndBlocksTheKind) {
  SessionHarness h;
  AsyncPublish slot(h);
  h.set_up_stream();
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  // The limit is inclusive: one nanosecond before 15 s nothing expires, at exactly 15 s the
  // request does.
  h.clock.advance(15s - 1ns);
  EXPECT_FALSE(h.conn->expire_pending_auth(15s));
  EXPECT_FALSE(h.conn->setup_timed_out());  // no setup limit while pending
  h.clock.advance(1ns);
  EXPECT_TRUE(h.conn->expire_pending_auth(15s));
  EXPECT_TRUE(h.conn->publish_auth_blocked);
  EXPECT_FALSE(h.conn->pending_publish_auth);
  EXPECT_EQ(h.status_reply().description, "Publish not authorized");
  // True reports that something expired in this call. With nothing pending any more, the next call
  // returns false and sends no second refusal.
  EXPECT_FALSE(h.conn->expire_pending_auth(15s));

  // After an expiry the kind stays blocked on this connection: the publish is refused without
  // asking the hook, so calls is still 1.
  ASSERT_EQ(publish(h, "x"), Result::Ok);
  EXPECT_EQ(h.status_reply().description, "Publish not authorized");
  EXPECT_EQ(slot.calls, 1);
}

// Play has its own blocked flag and its own status code, so an expiry here must not come out as a
// publish refusal.
TEST(AsyncAuthTest, PlayExpiresToo) {
  SessionHarness h;
  h.conn->hooks.play_auth_async = [](int64_t, std::string_view, std::string_view) {
    return AuthAnswer{9, 4};
  };
  h.set_up_stream();
  ASSERT_EQ(play(h, "x"), Result::Ok);
  ASSERT_TRUE(h.conn->pending_play_auth);
  h.clock.advance(15s);
  EXPECT_TRUE(h.conn->expire_pending_auth(15s));
  EXPECT_TRUE(h.conn->play_auth_blocked);
  StatusInfo status = h.status_reply();
  EXPECT_EQ(status.code, "NetStream.Play.Failed");
  EXPECT_EQ(status.description, "Play not authorized");
}

// Without a handler nothing happens. With one, a filter's answer is final. With no filter, the
// message is handled only if no other hook is set.
TEST(SharedObjectPolicyTest, WhoGetsTheMessage) {
  struct Row {
    const char *name;
    bool handler;
    // nullopt leaves the filter slot empty, which is not the same as false, a filter that says no.
    std::optional<bool> filter;
    bool other_hook;
    bool handled;
  };
  const Row rows[] = {
      {"no handler", false, true, false, false},
      {"handler alone", true, std::nullopt, false, true},
      {"handler with another hook", true, std::nullopt, true, false},
      {"filter says yes despite another hook", true, true, true, true},
      {"filter says no", true, false, false, false},
  };
  message::SharedObjectMessage so;
  so.name = "so";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    int handled = 0;
    int filtered = 0;
    if (row.handler) {
      h.conn->hooks.shared_object_handler = [&](int64_t, const message::SharedObjectMessage *m) {
        // The handler gets a pointer to the caller's own message, not to a copy.
        EXPECT_EQ(m, &so);
        ++handled;
      };
    }
    if (row.filter) {
      bool answer = *row.filter;
      h.conn->hooks.shared_object_filter = [&filtered, answer](
                                               int64_t, const message::SharedObjectMessage *) {
        ++filtered;
        return answer;
      };
    }
    if (row.other_hook) h.conn->hooks.frame = [](const FrameInfo *) {};
    h.conn->offer_shared_object(so);
    EXPECT_EQ(handled, row.handled ? 1 : 0);
    // With no handler to receive the message, the filter is not even asked, although the first row
    // sets one that says yes.
    if (!row.handler) {
      EXPECT_EQ(filtered, 0);
    }
  }
}

}  // namespace
}  // namespace kavrel::session
