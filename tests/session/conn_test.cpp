// Conn in memory: the receive loop's stop rules, the 8 MiB input limit,
// Acknowledgements, the send flush with its ping bookkeeping, the close
// line and the activity mark.
#include "session/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"
#include "support/conn_harness.h"
#include "support/log_capture.h"
#include "transport/unique_fd.h"

namespace kavrel::session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using net::LogLevel;
using transport::UniqueFd;

using Harness = test::ConnHarness;

// The rows must stand in the enum's numeric order, because the counter expects the first state to
// be 0 and steps by one, which makes Closed, the tenth row, 9. A state added or moved in the enum
// needs its row added or moved here too.
TEST(ConnStateTest, NamesAreTheLogTexts) {
  const std::pair<ConnState, const char *> rows[] = {
      {ConnState::TcpAccepted, "TcpAccepted"},   {ConnState::Handshake, "Handshake"},
      {ConnState::Connected, "Connected"},       {ConnState::CapsNegotiated, "CapsNegotiated"},
      {ConnState::AppConnected, "AppConnected"}, {ConnState::StreamCreated, "StreamCreated"},
      {ConnState::Publishing, "Publishing"},     {ConnState::Playing, "Playing"},
      {ConnState::Closing, "Closing"},           {ConnState::Closed, "Closed"},
  };
  uint32_t value = 0;
  for (const auto &[state, name] : rows) {
    EXPECT_EQ(static_cast<uint32_t>(state), value++);
    EXPECT_EQ(format_debug(state), name);
  }
}

// The clock is never advanced here, so comparing both time marks with clock.now() shows that
// create took them from the clock passed in. The limits differ on purpose in kind: a message may
// reach 4 MiB, while the chunk reader may buffer 32 MiB in all.
TEST(ConnTest, CreateGivesTheStartValues) {
  ManualClock clock;
  auto conn = Conn::create(clock);
  EXPECT_EQ(conn->state, ConnState::TcpAccepted);
  EXPECT_EQ(conn->handshake.step, 0u);
  EXPECT_EQ(conn->handshake.scratch.size(), 4096u);
  EXPECT_EQ(conn->rx.size(), 4096u);
  EXPECT_EQ(conn->tx.size(), 4096u);
  EXPECT_EQ(conn->chunks.max_buffered(), 32u * 1024 * 1024);
  EXPECT_EQ(conn->chunks.chunk_size(), 128u);
  EXPECT_EQ(conn->chunks.max_message(), 4u * 1024 * 1024);
  EXPECT_TRUE(conn->transport.is_gone());
  EXPECT_EQ(conn->fd, -1);
  EXPECT_EQ(conn->activity_mark, clock.now());
  EXPECT_EQ(conn->created_at, clock.now());
  EXPECT_EQ(conn->chunk_size, 128u);
  EXPECT_EQ(conn->chunk_size_configured, 128u);
  EXPECT_EQ(conn->next_ping_value, 1u);
  EXPECT_EQ(conn->client_buffer_ms, 3000u);
  EXPECT_EQ(conn->event_budget, 8u * 1024 * 1024);
  EXPECT_TRUE(conn->header_compression);
  EXPECT_FALSE(conn->close_reason.text);
  for (const auto &slot : conn->last_headers) EXPECT_FALSE(slot.valid);
}

// A step that consumes and spends by a script, so the loop's rules show in
// the number of calls.
struct Script {
  // Receives the 0-based call number and returns how many bytes to take. The default takes none,
  // so a script that leaves it alone is idle on each call.
  std::function<size_t(size_t call)> consume = [](size_t) { return 0; };
  uint32_t spend = 0;
  size_t fail_on_call = 0;  // 1-based; 0 never
  Result failure = Result::Chunk;
  bool own_reason = false;
  size_t calls = 0;
};

// Stands in for a real step: the script arrives through the untyped context pointer, which must
// point to a Script that outlives the loop. Consuming and spending come before the failure check,
// so a failing call still takes its input.
Result scripted_step(Conn &conn, uint32_t &budget, void *context) {
  auto &script = *static_cast<Script *>(context);
  size_t call = script.calls++;
  // Limited to what is buffered, so a row may ask for more than is left without overrunning the
  // buffer.
  conn.rx.consume(std::min(script.consume(call), conn.rx.unread()));
  // The budget is unsigned, so spending stops at zero; a plain subtraction of 100 from 50 would
  // wrap round to a huge budget and the loop would not see it as spent.
  budget -= std::min(script.spend, budget);
  if (script.fail_on_call == call + 1) {
    if (script.own_reason) conn.record_close_reason(LogLevel::WARN, "the step's own reason");
    return script.failure;
  }
  return Result::Ok;
}

// Each row gives a start state, an amount of input and a scripted step, then the number of calls
// the loop should make and what it should leave behind. The call count is what tells the stop
// rules apart, since several of them end with Ok and input still buffered.
TEST(ReceiveLoopTest, StopRules) {
  struct Row {
    const char *name;
    ConnState state;
    size_t buffered;
    std::function<size_t(size_t)> consume;
    uint32_t spend;
    size_t calls;
    size_t left;
    bool more_input;
  };
  auto none = [](size_t) -> size_t { return 0; };
  auto one = [](size_t) -> size_t { return 1; };
  // Idle means that no input was consumed; the first row spends budget on each call and still ends
  // after four. With a byte taken on calls 0, 4 and 8, only three idle calls lie between, so all 3
  // bytes go in 9 calls. With calls 0 and 5 due, calls 1 to 4 are idle and the loop ends with 2
  // bytes left. In Closing the loop still calls the step it was given.
  const Row rows[] = {
      {"no progress ends after the fourth idle iteration", ConnState::Connected, 10, none, 1, 4, 10,
       false},
      {"empty buffer after the handshake runs nothing", ConnState::Connected, 0, none, 0, 0, 0,
       false},
      {"empty buffer before the handshake runs nothing", ConnState::TcpAccepted, 0, none, 0, 0, 0,
       false},
      {"the handshake step runs once on an empty buffer", ConnState::Handshake, 0, none, 0, 1, 0,
       false},
      {"a step that takes everything runs once", ConnState::Connected, 100,
       [](size_t) -> size_t { return 100; }, 1, 1, 0, false},
      {"at most 256 iterations", ConnState::Connected, 1000, one, 0, 256, 744, false},
      {"progress restarts the idle count", ConnState::Connected, 3,
       [](size_t call) -> size_t { return call % 4 == 0 ? 1 : 0; }, 0, 9, 0, false},
      {"four idle iterations after progress end it", ConnState::Connected, 3,
       [](size_t call) -> size_t { return call % 5 == 0 ? 1 : 0; }, 0, 5, 2, false},
      {"a spent budget leaves input for later", ConnState::Connected, 10, one, 100, 3, 7, true},
      {"Closing consumes nothing", ConnState::Closing, 10, none, 0, 4, 10, false},
  };
  // more_input is expected only in the row that spends its budget. The 256-iteration row leaves
  // 1000 - 256 = 744 bytes with the flag clear, and it spends nothing so that the budget can't be
  // what stops it.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Harness h(false);
    h.conn->state = row.state;
    // Filling rx directly bypasses on_receive, so nothing runs before the scripted step is passed
    // to the loop.
    ASSERT_EQ(h.conn->rx.append(test::pattern(row.buffered)), Result::Ok);
    Script script;
    script.consume = row.consume;
    script.spend = row.spend;
    EXPECT_EQ(h.conn->run_receive_loop(&scripted_step, &script), Result::Ok);
    EXPECT_EQ(script.calls, row.calls);
    EXPECT_EQ(h.conn->rx.unread(), row.left);
    EXPECT_EQ(h.conn->more_input, row.more_input);
  }
}

// The step fails on its second call, and the count of 2 shows that the loop returns at once
// instead of trying again. The loop offers a general reason built from the result and the state,
// but a reason already recorded by the step stays, as the first one wins.
TEST(ReceiveLoopTest, FailureRecordsTheCodeAndStateUnlessTheStepHasAReason) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own reason" : "no reason of its own");
    Harness h(false);
    h.conn->state = ConnState::Playing;
    ASSERT_EQ(h.conn->rx.append(test::pattern(10)), Result::Ok);
    Script script;
    script.consume = [](size_t) { return 1; };
    script.fail_on_call = 2;
    script.failure = Result::Protocol;
    script.own_reason = own;
    EXPECT_EQ(h.conn->run_receive_loop(&scripted_step, &script), Result::Protocol);
    EXPECT_EQ(script.calls, 2u);
    EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
    EXPECT_EQ(*h.conn->close_reason.text,
              own ? "the step's own reason" : "Protocol error in state Playing");
  }
}

// Closing runs no step, so whatever arrives stays buffered.
TEST(ReceiveTest, EightMebibytesUnprocessedIsTheLimit) {
  constexpr size_t kLimit = 8u * 1024 * 1024;
  Harness h(false);
  h.conn->state = ConnState::Closing;
  // One byte short of the limit, so that the next single byte lands exactly on it and the one
  // after goes past it.
  Bytes big = test::pattern(kLimit - 1);
  EXPECT_EQ(h.conn->on_receive(big), Result::Ok);
  EXPECT_EQ(h.conn->rx_mark, h.clock.now());
  // Time has to move between calls, or a mark left at its old value would look the same as a fresh
  // one.
  h.clock.advance(1s);
  Bytes one = {0x42};
  EXPECT_EQ(h.conn->on_receive(one), Result::Ok);  // exactly 8 MiB in all
  EXPECT_EQ(h.conn->rx.unread(), kLimit);
  EXPECT_EQ(h.conn->rx_mark, h.clock.now());
  EXPECT_FALSE(h.conn->close_reason.text);

  h.clock.advance(1s);
  // The check comes before the append: a refused call changes neither the buffer nor rx_total, and
  // does not move rx_mark. The reason text reports the 8388608 bytes already held, without the
  // byte that was turned away.
  EXPECT_EQ(h.conn->on_receive(one), Result::Protocol);
  EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
  EXPECT_EQ(*h.conn->close_reason.text,
            "receive buffer limit exceeded (8388608 bytes unprocessed)");
  EXPECT_EQ(h.conn->rx.unread(), kLimit);  // the new byte was not taken
  EXPECT_EQ(h.conn->rx_total, kLimit);
  EXPECT_NE(h.conn->rx_mark, h.clock.now());
}

// The limit applies to buffered plus incoming bytes, so it can also refuse a first call. Exactly 8
// MiB into an empty buffer fits; one byte more is refused whole, and the reason then says 0 bytes
// because nothing had been buffered yet.
TEST(ReceiveTest, LimitCountsOnlyUnprocessedBytes) {
  Harness h(false);
  h.conn->state = ConnState::Closing;
  Bytes whole(8u * 1024 * 1024);
  EXPECT_EQ(h.conn->on_receive(whole), Result::Ok);
  Bytes over(8u * 1024 * 1024 + 1);
  Harness fresh(false);
  fresh.conn->state = ConnState::Closing;
  EXPECT_EQ(fresh.conn->on_receive(over), Result::Protocol);
  EXPECT_EQ(*fresh.conn->close_reason.text, "receive buffer limit exceeded (0 bytes unprocessed)");
  EXPECT_EQ(fresh.conn->rx_total, 0u);
}

TEST(ReceiveTest, EmptyCallAfterTheHandshakeRunsNoStep) {
  Harness h(false);
  h.conn->state = ConnState::Connected;
  // Set beforehand so that the call has something to clear. An empty call still goes through the
  // loop's bookkeeping, yet it does not count as received data, so rx_mark stays unset.
  h.conn->more_input = true;
  EXPECT_EQ(h.conn->on_receive({}), Result::Ok);
  EXPECT_FALSE(h.conn->more_input);
  EXPECT_FALSE(h.conn->rx_mark);
  EXPECT_TRUE(h.conn->tx.drained());
}

// Builds the expected message, 12 fixed header bytes and then the sequence number with its most
// significant byte first. For 2,500,000, which is 0x2625A0, the last four bytes are 00 26 25 A0.
Bytes acknowledgement(uint32_t sequence) {
  Bytes out = test::hex("02 000000 000004 03 00000000");
  out.push_back(static_cast<uint8_t>(sequence >> 24));
  out.push_back(static_cast<uint8_t>(sequence >> 16));
  out.push_back(static_cast<uint8_t>(sequence >> 8));
  out.push_back(static_cast<uint8_t>(sequence));
  return out;
}

TEST(AcknowledgementTest, OneAfterEachPeerWindow) {
  Harness h(false);
  h.conn->state = ConnState::Closing;
  h.conn->peer_window = 2'500'000;
  // One byte under the window, so nothing is due; the next byte makes the unacknowledged count
  // equal to the window, and that is already enough to send.
  EXPECT_EQ(h.conn->on_receive(Bytes(2'499'999)), Result::Ok);
  EXPECT_TRUE(h.conn->tx.drained());
  EXPECT_EQ(h.conn->on_receive(Bytes(1)), Result::Ok);
  EXPECT_EQ(h.tx(), acknowledgement(2'500'000));
  EXPECT_EQ(h.conn->rx_acked, 2'500'000u);

  // Emptied so that the next check of the send buffer sees new output alone.
  h.conn->tx.clear();
  // The count runs from the last Acknowledgement: 4,999,999 received less 2,500,000 acknowledged
  // is 2,499,999, again one short of the window. The empty call that follows adds nothing and must
  // not trigger one.
  EXPECT_EQ(h.conn->on_receive(Bytes(2'499'999)), Result::Ok);
  EXPECT_EQ(h.conn->on_receive({}), Result::Ok);
  EXPECT_TRUE(h.conn->tx.drained());
  // Two windows in one call still queue a single Acknowledgement.
  h.conn->rx.clear();  // stays within the 8 MiB of unprocessed input
  // Clearing rx drops the buffered bytes but not rx_total, which now reaches 10,000,000. The
  // 7,500,000 bytes not yet acknowledged are settled by one message carrying the total, and
  // rx_acked jumps to that total instead of moving on by one window.
  EXPECT_EQ(h.conn->on_receive(Bytes(5'000'001)), Result::Ok);
  EXPECT_EQ(h.tx(), acknowledgement(10'000'000));
  EXPECT_EQ(h.conn->rx_acked, 10'000'000u);
}

TEST(AcknowledgementTest, CarriesTheCountModulo32BitsAtTheConnectionsChunkSize) {
  Harness h(false);
  h.conn->state = ConnState::Closing;
  h.conn->peer_window = 1024;
  // Both counters start 10 below 2^32, so nothing is outstanding. After 2000 bytes the 64-bit
  // total is 2^32 + 1990, and the message carries its low 32 bits, 1990. The window test works on
  // the 64-bit values, so the wrap does not disturb it.
  h.conn->rx_total = h.conn->rx_acked = (uint64_t{1} << 32) - 10;
  EXPECT_EQ(h.conn->on_receive(Bytes(2000)), Result::Ok);
  EXPECT_EQ(h.tx(), acknowledgement(1990));
}

TEST(AcknowledgementTest, WindowZeroSendsNone) {
  Harness h(false);
  h.conn->state = ConnState::Closing;
  // peer_window is left at its start value of zero, which means no window was asked for. Treated
  // as an ordinary window, zero would be reached by any input at all.
  EXPECT_EQ(h.conn->on_receive(Bytes(3'000'000)), Result::Ok);
  EXPECT_TRUE(h.conn->tx.drained());
  EXPECT_EQ(h.conn->rx_acked, 0u);
}

TEST(AcknowledgementTest, RefusedWriteIsReturned) {
  Harness h(false);
  h.conn->state = ConnState::Closing;
  h.conn->peer_window = 1024;
  // The nearly full buffer can't take the 16-byte message. The write must be all or nothing, and
  // rx_acked may move only after it succeeds, or the peer would be counted as told something it
  // never received.
  h.conn->tx = test::near_full_buffer(10);
  size_t before = h.conn->tx.unread();
  EXPECT_EQ(h.conn->on_receive(Bytes(2000)), Result::Invalid);
  EXPECT_EQ(h.conn->tx.unread(), before);
  EXPECT_EQ(h.conn->rx_acked, 0u);
}

// Progress is counted in bytes and stamped in steps of 4096. The first 3000 bytes only raise the
// counter; the next 20000 bring it to 23000, so the mark is set and the counter goes back to 0
// with no remainder carried over.
TEST(FlushTest, SendsEverythingAndKeepsTheProgressMarks) {
  Harness h;
  Bytes first = test::pattern(3000, 1);
  ASSERT_EQ(h.conn->tx.append(first), Result::Ok);
  EXPECT_EQ(h.conn->flush(), Result::Ok);
  EXPECT_EQ(h.drain_peer(), first);
  EXPECT_TRUE(h.conn->tx.drained());
  EXPECT_EQ(h.conn->tx.read_pos(), 0u);
  EXPECT_EQ(h.conn->bytes_since_tx_mark, 3000u);
  EXPECT_FALSE(h.conn->tx_progress_mark);
  EXPECT_FALSE(h.conn->stall_since);

  // The 4096th byte since the last mark restamps it.
  h.clock.advance(2s);
  Bytes second = test::pattern(20000, 2);
  ASSERT_EQ(h.conn->tx.append(second), Result::Ok);
  EXPECT_GT(h.conn->tx.size(), 4096u);
  EXPECT_EQ(h.conn->flush(), Result::Ok);
  EXPECT_EQ(h.drain_peer(), second);
  EXPECT_EQ(h.conn->tx_progress_mark, h.clock.now());
  EXPECT_EQ(h.conn->bytes_since_tx_mark, 0u);
  EXPECT_EQ(h.conn->tx.size(), 4096u);  // cut back once drained
}

TEST(FlushTest, PingCountsAsSentOnlyWhenTheBytesAheadOfItHaveLeft) {
  Harness h;
  int small = 4096;
  // A small kernel send buffer makes the first flush stop partway through the 1 MiB, which the
  // rest of the test depends on.
  ASSERT_EQ(::setsockopt(h.conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Bytes data = test::pattern(1u << 20, 3);
  ASSERT_EQ(h.conn->tx.append(data), Result::Ok);
  // The ping is placed behind all the data. Each byte sent lowers bytes_ahead by one, so it stays
  // equal to tx.unread() until both reach zero.
  h.conn->queued_ping = QueuedPing{h.clock.now(), data.size(), 42};

  EXPECT_EQ(h.conn->flush(), Result::Ok);
  ASSERT_FALSE(h.conn->tx.drained()) << "the socket took 1 MiB at once";
  EXPECT_EQ(h.conn->stall_since, h.clock.now());
  ASSERT_TRUE(h.conn->queued_ping);
  EXPECT_EQ(h.conn->queued_ping->bytes_ahead, h.conn->tx.unread());
  EXPECT_TRUE(h.conn->pings_outstanding.empty());
  EXPECT_FALSE(h.conn->last_ping_sent);

  // A flush that sends nothing keeps the stall's start.
  TimePoint stalled = h.clock.now();
  h.clock.advance(3s);
  // The peer has read nothing since the last flush, so the socket is still full and this call
  // makes no progress.
  EXPECT_EQ(h.conn->flush(), Result::Ok);
  EXPECT_EQ(h.conn->stall_since, stalled);

  Bytes received = h.drain_peer();
  // The round limit keeps a flush that never finishes from hanging the test. The clock moves a
  // little each round so that a partial send shows up as a new stall_since, unlike the flush above
  // that sent nothing.
  for (int round = 0; round < 100000 && !h.conn->tx.drained(); ++round) {
    h.clock.advance(1ms);
    EXPECT_EQ(h.conn->flush(), Result::Ok);
    Bytes more = h.drain_peer();
    received.insert(received.end(), more.begin(), more.end());
    if (!h.conn->tx.drained()) {
      EXPECT_TRUE(h.conn->queued_ping);
      EXPECT_EQ(h.conn->stall_since, h.clock.now());
    }
  }
  ASSERT_TRUE(h.conn->tx.drained());
  Bytes rest = h.drain_peer();
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, data);
  EXPECT_FALSE(h.conn->queued_ping);
  // Checked before the lookup below, because operator[] on a map would insert a missing key. The
  // time stored is that of the flush that sent the last byte ahead of the ping, not the time it
  // was queued.
  ASSERT_EQ(h.conn->pings_outstanding.count(42), 1u);
  EXPECT_EQ(h.conn->pings_outstanding[42], h.clock.now());
  EXPECT_EQ(h.conn->last_ping_sent, h.clock.now());
  EXPECT_FALSE(h.conn->stall_since);
  EXPECT_EQ(h.conn->tx.size(), 4096u);
}

TEST(FlushTest, WithoutSocketNothingIsSentButAPingWithNothingAheadLeaves) {
  Harness h(false);
  ASSERT_EQ(h.conn->tx.append(test::pattern(100)), Result::Ok);
  h.conn->queued_ping = QueuedPing{h.clock.now(), 100, 5};
  EXPECT_EQ(h.conn->flush(), Result::Ok);
  EXPECT_EQ(h.conn->tx.unread(), 100u);
  EXPECT_TRUE(h.conn->queued_ping);
  EXPECT_FALSE(h.conn->stall_since);

  // The ping now leaves although 100 bytes are still unsent: bytes_ahead alone decides, not
  // whether the send buffer is drained.
  h.conn->queued_ping->bytes_ahead = 0;
  EXPECT_EQ(h.conn->flush(), Result::Ok);
  EXPECT_FALSE(h.conn->queued_ping);
  EXPECT_EQ(h.conn->pings_outstanding.count(5), 1u);
  EXPECT_EQ(h.conn->last_ping_sent, h.clock.now());
}

TEST(FlushTest, SocketFailureIsIoAndChangesNothing) {
  Harness h;
  // Closing the other end makes the next send fail. The bytes and the ping's count must stay as
  // they were, since nothing was delivered.
  h.peer.reset();
  ASSERT_EQ(h.conn->tx.append(test::pattern(100)), Result::Ok);
  h.conn->queued_ping = QueuedPing{h.clock.now(), 100, 5};
  EXPECT_EQ(h.conn->flush(), Result::Io);
  EXPECT_EQ(h.conn->tx.unread(), 100u);
  EXPECT_EQ(h.conn->queued_ping->bytes_ahead, 100u);
  EXPECT_FALSE(h.conn->stall_since);
  EXPECT_TRUE(h.conn->pings_outstanding.empty());
}

TEST(ConnTest, CloseTransportLeavesNoSocket) {
  Harness h;
  h.conn->close_transport();
  EXPECT_TRUE(h.conn->transport.is_gone());
  EXPECT_EQ(h.conn->fd, -1);
  EXPECT_EQ(h.drain_peer(), Bytes{});
  uint8_t byte;
  // A recv result of 0 is end of stream, whereas a socket still open with no data would give -1
  // under MSG_DONTWAIT.
  EXPECT_EQ(::recv(h.peer.get(), &byte, 1, MSG_DONTWAIT), 0);  // closed
  h.conn->close_transport();                                   // a gone transport is left alone
  EXPECT_TRUE(h.conn->transport.is_gone());
}

TEST(CloseLineTest, FirstReasonWinsWithItsLevelAndAgeInWholeMilliseconds) {
  test::LogCapture logs(true);
  Harness h(false);
  h.conn->state = ConnState::Handshake;
  h.conn->record_close_reason(LogLevel::WARN, "first reason");
  h.conn->record_close_reason(LogLevel::INFO, "second reason");
  // 1234.999 ms in all, so the expected 1234 shows that the age is cut down and not rounded to
  // 1235.
  h.clock.advance(1234ms + 999us);
  h.conn->log_close();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, LogLevel::WARN);
  EXPECT_EQ(logs.lines()[0].message,
            "RTMP conn 7 [192.0.2.1:5000]: closed in state Handshake after 1234 ms: first reason");
  // rfind with position 0 tests for a prefix, so the source line number after the colon may change
  // freely.
  EXPECT_EQ(logs.lines()[0].line.rfind("[WARN] conn.cpp:", 0), 0u);
  EXPECT_FALSE(h.conn->close_reason.text);
}

TEST(CloseLineTest, NoReasonIsClosedByServerAtDebug) {
  {
    // The braces end this capture before the second one is made, so that the default threshold is
    // tested on its own.
    test::LogCapture logs(true);
    Harness h(false);
    h.conn->log_close();
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, LogLevel::DEBUG);
    EXPECT_EQ(
        logs.lines()[0].message,
        "RTMP conn 7 [192.0.2.1:5000]: closed in state TcpAccepted after 0 ms: closed by server");
  }
  test::LogCapture logs;  // default threshold drops it
  Harness h(false);
  h.conn->log_close();
  EXPECT_TRUE(logs.lines().empty());
}

// mark_activity compares the running totals with the copies taken at the last move. Five seconds
// passing with equal totals moves nothing; growth in either total is enough, and the copies are
// then brought up to date so the same bytes can't count twice.
TEST(ConnTest, ActivityMarkMovesOnlyWhenSomethingGrew) {
  Harness h(false);
  TimePoint start = h.clock.now();
  h.clock.advance(5s);
  h.conn->mark_activity();
  EXPECT_EQ(h.conn->activity_mark, start);

  h.conn->bytes_sent = 10;
  h.conn->mark_activity();
  EXPECT_EQ(h.conn->activity_mark, h.clock.now());
  EXPECT_EQ(h.conn->activity_bytes_sent, 10u);

  h.clock.advance(5s);
  h.conn->media_bytes = 3;
  h.conn->mark_activity();
  EXPECT_EQ(h.conn->activity_mark, h.clock.now());
  EXPECT_EQ(h.conn->activity_media_bytes, 3u);
  EXPECT_EQ(h.conn->activity_bytes_sent, 10u);
}

}  // namespace
}  // namespace kavrel::session
