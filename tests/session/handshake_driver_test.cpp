// The server connection's handshake driver through on_receive: C0, the
// answer to C1 in every split, C2, wrong first bytes and the log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "session/conn.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/conn_harness.h"
#include "support/log_capture.h"
#include "support/sockets.h"
#include "transport/unique_fd.h"

namespace kavrel::session {
namespace {

using Bytes = std::vector<uint8_t>;
using net::LogLevel;

// Fixes the connection number and peer text that the expected log lines contain. feed does not
// flush, so the answer stays in the send buffer where the tests can read it.
class Harness : public test::ConnHarness {
 public:
  explicit Harness(bool with_socket = true) : ConnHarness(with_socket, 3, "127.0.0.1:4000") {}
  Result feed(std::span<const uint8_t> bytes) { return conn->on_receive(bytes); }
};

// S0, then S1, then an S2 that echoes C1 but for its time field.
void expect_plain_answer(const Bytes &tx, const Bytes &c0c1) {
  // 1 + 1536 + 1536 bytes, which puts S2 at offset 1537. The size is asserted first because the
  // iterators below would otherwise run past the end.
  ASSERT_EQ(tx.size(), 3073u);
  EXPECT_EQ(tx[0], 3);
  Bytes s2(tx.begin() + 1537, tx.end());
  Bytes c1(c0c1.begin() + 1, c0c1.end());
  // Bytes 4 to 7 of S2 are skipped, as they hold the one field that need not match C1.
  EXPECT_TRUE(std::equal(s2.begin(), s2.begin() + 4, c1.begin()));
  EXPECT_TRUE(std::equal(s2.begin() + 8, s2.end(), c1.begin() + 8));
}

TEST(HandshakeDriverTest, C0AloneWaitsForC1) {
  Harness h;
  // Starts true so that a false afterwards proves the driver wrote it. The single call accepts C0,
  // moves to Handshake and then stops for want of C1.
  bool progressed = true;
  ASSERT_EQ(h.conn->rx.append(Bytes{3}), Result::Ok);
  EXPECT_EQ(h.conn->drive_handshake(progressed), Result::Ok);
  EXPECT_FALSE(progressed);
  EXPECT_EQ(h.conn->state, ConnState::Handshake);
  EXPECT_EQ(h.conn->handshake.step, 1u);
  EXPECT_EQ(h.conn->handshake.version, 3u);
  EXPECT_TRUE(h.conn->tx.drained());
}

TEST(HandshakeDriverTest, The1536thByteOfC1QueuesS0S1AndS2) {
  Harness h;
  Bytes c0c1 = test::plain_c0c1(1);
  EXPECT_EQ(h.feed(std::span(c0c1).first(1536)), Result::Ok);  // C0 and 1535 bytes of C1
  EXPECT_EQ(h.conn->state, ConnState::Handshake);
  EXPECT_TRUE(h.conn->tx.drained());
  EXPECT_EQ(h.feed(std::span(c0c1).subspan(1536)), Result::Ok);
  EXPECT_EQ(h.conn->handshake.step, 2u);
  expect_plain_answer(h.tx(), c0c1);
  EXPECT_TRUE(h.conn->handshake.scratch.drained());
  EXPECT_TRUE(h.conn->rx.drained());

  // C2 is a plain pattern, not an echo of S1, and the handshake completes all the same: its 1536
  // bytes are counted, not compared.
  Bytes c2 = test::pattern(1536, 9);
  EXPECT_EQ(h.feed(std::span(c2).first(1535)), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::Handshake);
  EXPECT_EQ(h.feed(std::span(c2).subspan(1535)), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::Connected);
  EXPECT_EQ(h.conn->handshake.step, 6u);
  EXPECT_EQ(h.conn->tx.unread(), 3073u);  // nothing more for C2
}

TEST(HandshakeDriverTest, SameOutcomeWhateverTheSplit) {
  Bytes c0c1 = test::plain_c0c1(2);
  Bytes all = test::concat({c0c1, test::pattern(1536, 4)});
  // The cut runs from 0 to 3073 inclusive, so both ends include an empty call. Cuts past 1537
  // deliver part of C2 together with C1, which must carry on into the next step without waiting
  // for another call.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE(cut);
    Harness h;
    ASSERT_EQ(h.feed(test::part(all, 0, cut)), Result::Ok);
    ASSERT_EQ(h.feed(test::part(all, cut, all.size())), Result::Ok);
    ASSERT_EQ(h.conn->state, ConnState::Connected);
    ASSERT_TRUE(h.conn->rx.drained());
    expect_plain_answer(h.tx(), c0c1);
    // A fatal assertion inside the helper returns from the helper alone, so the loop has to stop
    // itself or it would repeat one failure for thousands of cuts.
    if (HasFatalFailure()) return;
  }
  Harness bytewise;
  for (uint8_t b : all) ASSERT_EQ(bytewise.feed(Bytes{b}), Result::Ok);
  EXPECT_EQ(bytewise.conn->state, ConnState::Connected);
  expect_plain_answer(bytewise.tx(), c0c1);
}

// The steps advance as usual with no socket, but the answer is neither queued nor left behind in
// scratch.
TEST(HandshakeDriverTest, WithoutSocketNothingIsQueued) {
  Harness h(false);
  Bytes c0c1 = test::plain_c0c1(3);
  EXPECT_EQ(h.feed(c0c1), Result::Ok);
  EXPECT_EQ(h.conn->handshake.step, 2u);
  EXPECT_TRUE(h.conn->tx.drained());
  EXPECT_TRUE(h.conn->handshake.scratch.drained());
  EXPECT_EQ(h.feed(Bytes(1536)), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::Connected);
}

TEST(HandshakeDriverTest, RefusedSendBufferLeavesNoPartOfTheAnswer) {
  Harness h;
  // Too little room for the 3073-byte answer. S0, S1 and S2 go in together or not at all, since a
  // peer can't make use of a truncated answer. The reason names Handshake because C0 had already
  // been accepted, and Invalid reads as an internal error.
  h.conn->tx = test::near_full_buffer(100);
  size_t before = h.conn->tx.unread();
  EXPECT_EQ(h.feed(test::plain_c0c1(4)), Result::Invalid);
  EXPECT_EQ(h.conn->tx.unread(), before);
  EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
  EXPECT_EQ(*h.conn->close_reason.text, "Internal error in state Handshake");
}

// The HTTP hint depends on the first letter alone, and a letter outside the known ones, such as I,
// gets the bare text. The byte is printed as two lowercase hex digits, so 0x00 keeps both zeros.
TEST(HandshakeDriverTest, WrongFirstByteNamesTheLikelyClient) {
  const std::pair<uint8_t, const char *> rows[] = {
      {0x16,
       "handshake: unsupported C0 version byte 0x16 (TLS ClientHello: RTMPS client on a plain RTMP "
       "port)"},
      {0x06,
       "handshake: unsupported C0 version byte 0x06 (RTMPE encrypted handshake, not supported)"},
      {0x08,
       "handshake: unsupported C0 version byte 0x08 (RTMPE encrypted handshake, not supported)"},
      {'G', "handshake: unsupported C0 version byte 0x47 (HTTP request on the RTMP port)"},
      {'H', "handshake: unsupported C0 version byte 0x48 (HTTP request on the RTMP port)"},
      {'P', "handshake: unsupported C0 version byte 0x50 (HTTP request on the RTMP port)"},
      {'I', "handshake: unsupported C0 version byte 0x49"},
      {0x00, "handshake: unsupported C0 version byte 0x00"},
      {0xAB, "handshake: unsupported C0 version byte 0xab"},
  };
  for (const auto &[c0, reason] : rows) {
    SCOPED_TRACE(reason);
    Harness h;
    // Three more bytes follow the bad one, to show that the driver consumes C0, leaves the rest
    // and never reaches the Handshake state.
    Bytes bytes = {c0, 1, 2, 3};
    EXPECT_EQ(h.feed(bytes), Result::Handshake);
    EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
    EXPECT_EQ(*h.conn->close_reason.text, reason);
    EXPECT_EQ(h.conn->state, ConnState::TcpAccepted);
    EXPECT_EQ(h.conn->rx.unread(), 3u);  // only C0 was taken
    EXPECT_TRUE(h.conn->tx.drained());
  }
}

TEST(HandshakeDriverTest, LinesNameTheFormOfTheAnswer) {
  Bytes fallback = test::plain_c0c1(5);
  const uint8_t version[4] = {10, 0, 32, 18};
  // Offset 5 is one byte of C0 plus the four-byte time field of C1, so this overwrites the version
  // and turns a plain C1 into one that claims a version without having a digest.
  std::copy(version, version + 4, fallback.begin() + 5);
  struct Row {
    const char *name;
    Bytes c0c1;
    LogLevel level;
    const char *line;
  };
  const Row rows[] = {
      {"plain", test::plain_c0c1(6), LogLevel::DEBUG,
       "RTMP conn 3 [127.0.0.1:4000]: plain handshake (C1 version 0.0.0.0)"},
      {"digest at 772", test::digest_c0c1(7, 772), LogLevel::DEBUG,
       "RTMP conn 3 [127.0.0.1:4000]: digest handshake, schema 0 (C1 version 9.0.124.2)"},
      {"digest at 8", test::digest_c0c1(8, 8), LogLevel::DEBUG,
       "RTMP conn 3 [127.0.0.1:4000]: digest handshake, schema 1 (C1 version 9.0.124.2)"},
      {"version without digest", fallback, LogLevel::INFO,
       "RTMP conn 3 [127.0.0.1:4000]: C1 advertises version 10.0.32.18 but carries no valid "
       "digest; "
       "answering with the plain handshake"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Capturing at the lower threshold is needed because most of the expected lines are at DEBUG.
    test::LogCapture logs(true);
    Harness h;
    EXPECT_EQ(h.feed(row.c0c1), Result::Ok);
    // The answer has the same length in each form, so size can't tell them apart; the log line
    // does.
    EXPECT_EQ(h.conn->tx.unread(), 3073u);
    EXPECT_EQ(h.feed(Bytes(1536)), Result::Ok);
    // Exactly two lines, the form when C1 is answered and the completion after C2. The zero-filled
    // C2 is accepted after a digest answer as well.
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[0].level, row.level);
    EXPECT_EQ(logs.lines()[0].message, row.line);
    EXPECT_EQ(logs.lines()[1].level, LogLevel::DEBUG);
    EXPECT_EQ(logs.lines()[1].message, "RTMP conn 3 [127.0.0.1:4000]: handshake complete");
  }
}

}  // namespace
}  // namespace kavrel::session
