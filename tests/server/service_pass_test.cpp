// Backpressure in the service pass, over loopback on the manual clock: a
// publisher far ahead of the relay is slowed down instead of closed, a peer
// that sends commands and never reads has its input wait while its replies
// are unsent, and a player's relayed backlog does not hold its commands.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "media/frame_info.h"
#include "message/command.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"
#include "support/log_capture.h"
#include "support/session_harness.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using namespace test::relay_names;
using test::Amf;

// Shrinks a socket's kernel buffers (a listener's go to the connections it
// accepts), so that what is left unread or unsent shows at once.
void small_socket_buffers(int fd) {
  const int size = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

std::vector<test::LogLine> close_lines(const test::LogCapture &logs) {
  return logs.matching(": closed in state ");
}

// Sixty thousand small audio messages at once, one player, and a relay that
// delivers 100 messages per poll call (one per 20 ms of the 3 s between
// calls): on the old path the publisher read and processed some 1,800
// messages in a pass, its event queue refused the 1,025th and it was
// closed. Now its input waits in rx (kept at a pass's worth) and in the
// socket while its queue is at the mark, through half an hour of clock in
// which its socket is mostly not read at all: the keepalive must not take
// it for a silent peer.
TEST(ServicePassBackpressureTest, APublisherAheadOfTheRelayIsSlowedNotClosed) {
  test::LogCapture logs;
  test::RelayHarness h{4096, {.delivery_budget = 1}};
  auto player = h.player("cam");
  auto publisher = h.publisher("cam");
  player->set_pump(nullptr);
  const int64_t publisher_id = h.conn(1).id;

  size_t most_queued = 0;
  size_t most_unprocessed = 0;
  test::PeerMessage m;
  auto round = [&] {
    h.poll();
    const session::Conn *conn = h.server->find_conn(publisher_id);
    if (conn == nullptr) return;
    most_queued = std::max(most_queued, conn->events.size());
    most_unprocessed = std::max(most_unprocessed, conn->rx.unread());
    while (player->read_message(m, 0) == Result::Ok) {
    }
    h.clock.advance(3s);
  };
  // Blocked in a send, the publisher reads nothing, as an encoder does.
  publisher->set_pump(round);

  constexpr uint32_t kMessages = 60000;
  const size_t before = publisher->sent_bytes().size();
  for (uint32_t i = 0; i < kMessages; ++i) {
    Bytes frame = test::aac_frame();
    frame.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(publisher->send_media(kAudio, i * 23, frame), Result::Ok) << i;
  }
  // Far more than the server takes into rx: most waits in the socket.
  ASSERT_GT(publisher->sent_bytes().size() - before, 2 * kReadBytesPerPass);

  publisher->set_pump(nullptr);
  for (int k = 0; k < 4000 && test::media_count(*player) < kMessages; ++k) {
    round();
    // Now it answers pings again.
    while (publisher->read_message(m, 0) == Result::Ok) {
    }
  }
  EXPECT_TRUE(close_lines(logs).empty()) << close_lines(logs)[0].line;
  EXPECT_NE(h.server->find_conn(publisher_id), nullptr);
  // Far ahead of the relay, and never past the mark.
  EXPECT_GT(most_queued, session::kEventQueueMark / 2);
  EXPECT_LE(most_queued, session::kEventQueueMark);
  EXPECT_LE(most_unprocessed, kReadBytesPerPass + kReadPieceBytes);
  EXPECT_EQ(test::media_in(player->received_bytes(), 1),
            test::media_in(publisher->sent_bytes(), 1));
}

// An aggregate of 4096 parts, the most one may carry, from a publisher
// whose event queue is at its mark (a relay that delivers 32 messages per
// poll call keeps it there): the parts wait with the input behind them and
// go on as the relay takes the queue down. Before, the whole aggregate went
// into the queue at once and the publisher was closed with "event queue
// full".
TEST(ServicePassBackpressureTest, AnAggregateAtTheQueuesMarkWaitsAndArrivesWhole) {
  test::LogCapture logs;
  test::RelayHarness h{4096, {.delivery_budget = 32}};
  auto player = h.player("cam");
  auto publisher = h.publisher("cam");
  player->set_pump(nullptr);
  publisher->set_pump(nullptr);
  const int64_t publisher_id = h.conn(1).id;

  std::vector<Media> expected;
  auto audio = [](uint32_t i) {
    Bytes frame = test::aac_frame();
    frame.push_back(static_cast<uint8_t>(i));
    frame.push_back(static_cast<uint8_t>(i >> 8));
    return frame;
  };
  const size_t before = publisher->sent_bytes().size();
  // More than the mark ahead of the aggregate.
  for (uint32_t i = 0; i < session::kEventQueueMark + 100; ++i) {
    ASSERT_EQ(publisher->send_media(kAudio, i, audio(i)), Result::Ok);
    expected.push_back({8, i, audio(i)});
  }
  constexpr uint32_t kAggregateAt = 100000;
  Bytes aggregate;
  for (uint32_t i = 0; i < session::kMaxAggregateParts; ++i) {
    const Bytes part = test::aggregate_part(8, 7000 + i * 23, audio(i));
    aggregate.insert(aggregate.end(), part.begin(), part.end());
    expected.push_back({8, kAggregateAt + i * 23, audio(i)});
  }
  // On a chunk stream of its own: the audio ones are sent with headers
  // compressed against the audio before them.
  ASSERT_EQ(publisher->send_message(22, 8, publisher->stream_id(), kAggregateAt, aggregate),
            Result::Ok);
  const uint32_t last = kAggregateAt + session::kMaxAggregateParts * 23;
  ASSERT_EQ(publisher->send_media(kAudio, last, audio(1)), Result::Ok);
  expected.push_back({8, last, audio(1)});
  ASSERT_TRUE(test::bytes_waiting(h.conn(1).fd, publisher->sent_bytes().size() - before));

  size_t most_queued = 0;
  bool parts_waited = false;
  test::PeerMessage m;
  for (int round = 0; round < 2000 && test::media_count(*player) < expected.size(); ++round) {
    h.poll();
    const session::Conn *conn = h.server->find_conn(publisher_id);
    if (conn == nullptr) break;
    most_queued = std::max(most_queued, conn->events.size());
    if (conn->aggregate_rest.active() && conn->input_hold == session::InputHold::Relay) {
      parts_waited = true;
    }
    while (player->read_message(m, 0) == Result::Ok) {
    }
  }
  EXPECT_TRUE(close_lines(logs).empty()) << close_lines(logs)[0].line;
  EXPECT_NE(h.server->find_conn(publisher_id), nullptr);
  EXPECT_TRUE(parts_waited);
  EXPECT_LE(most_queued, session::kEventQueueMark);
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), expected);
}

// Polled once a second on the manual clock, as kavrel-relay --tick-ms 1000
// polls: what a poll call reads of a publisher and the deliveries it makes
// follow the time since the call before. Before, they were 256 KiB and 4096
// per call whatever the time, so a publisher of 1 MB/s was read at 256 KB/s
// and 100 players of a stream of 75 messages a second got 40 of them.
class OneSecondTicks : public ::testing::Test {
 protected:
  // One second of a stream of about 1 MB/s in 75 messages (30 video frames
  // of video_bytes, 45 audio frames), the first second with metadata and
  // sequence headers ahead; appended to sent.
  void send_second(RtmpPeer &publisher, size_t video_bytes) {
    if (second_ == 0) {
      for (const Frame &f :
           {Frame{kData, 0, test::metadata(60)}, Frame{kVideo, 0, test::avc_sequence_header()},
            Frame{kAudio, 0, test::aac_sequence_header()}}) {
        ASSERT_EQ(publisher.send_media(f.kind, f.timestamp, f.payload), Result::Ok);
        sent_.push_back(f.media());
      }
    }
    // Two of every five messages are video.
    for (uint32_t k = 0; k < 75; ++k) {
      const uint32_t ts = second_ * 1000 + k * 1000 / 75;
      const bool video = k % 5 == 0 || k % 5 == 2;
      Bytes frame =
          video ? (k == 0 ? test::avc_keyframe() : test::avc_inter_frame()) : test::aac_frame();
      frame.resize(video ? video_bytes : 300, static_cast<uint8_t>(k + second_));
      ASSERT_EQ(publisher.send_media(video ? kVideo : kAudio, ts, frame), Result::Ok);
      sent_.push_back({static_cast<uint8_t>(video ? 9 : 8), ts, frame});
    }
    ++second_;
  }

  std::vector<Media> sent_;
  uint32_t second_ = 0;
};

// The default tick keeps 256 KiB and 4096; a call that comes sooner gets
// as much as at the tick, and time past two seconds counts no more.
TEST(AllowanceTest, GrowsWithTheTimeSinceTheLastCallUpToTwoSeconds) {
  struct Row {
    Duration since;
    uint64_t reads;
    uint64_t deliveries;
  };
  const Row rows[] = {
      {0ms, kReadBytesPerPass, kDeliveryBudget},
      {5ms, kReadBytesPerPass, kDeliveryBudget},
      {20ms, kReadBytesPerPass, kDeliveryBudget},
      {30ms, kReadBytesPerPass * 3 / 2, kDeliveryBudget * 3 / 2},
      {1000ms, kReadBytesPerPass * 50, kDeliveryBudget * 50},
      {2s, kReadBytesPerPass * 100, kDeliveryBudget * 100},
      {std::chrono::hours(1), kReadBytesPerPass * 100, kDeliveryBudget * 100},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(row.since).count());
    EXPECT_EQ(allowance_for(kReadBytesPerPass, row.since), row.reads);
    EXPECT_EQ(allowance_for(kDeliveryBudget, row.since), row.deliveries);
  }
  EXPECT_EQ(allowance_for(UINT64_MAX, 1s), UINT64_MAX);
}

TEST_F(OneSecondTicks, APublisherOfOneMegabyteASecondIsReadAtItsRate) {
  test::RelayHarness h;
  // Room in the server's end of the socket for a second of the stream, so
  // that one poll call can read all of it.
  const int room = 4 * 1024 * 1024;
  ASSERT_EQ(
      ::setsockopt(h.server->listeners().at(0).fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room),
      0);
  auto player = h.player("cam");
  auto publisher = h.publisher("cam");
  player->set_pump(nullptr);
  publisher->set_pump(nullptr);
  session::Conn &conn = h.conn(1);
  int got = 0;
  socklen_t length = sizeof got;
  ASSERT_EQ(::getsockopt(conn.fd, SOL_SOCKET, SO_RCVBUF, &got, &length), 0);
  if (got < 2 * 1024 * 1024) GTEST_SKIP() << "the system keeps socket buffers below 1 MiB";

  test::PeerMessage m;
  for (int second = 0; second < 4; ++second) {
    SCOPED_TRACE(second);
    const size_t before = publisher->sent_bytes().size();
    const uint64_t read_before = conn.rx_total;
    send_second(*publisher, 33000);
    const size_t n = publisher->sent_bytes().size() - before;
    ASSERT_GE(n, 1000000u);
    ASSERT_TRUE(test::bytes_waiting(conn.fd, n));
    h.clock.advance(1s);
    h.poll();
    EXPECT_EQ(conn.rx_total - read_before, n);
    while (player->read_message(m, 0) == Result::Ok) {
    }
  }
  // And all of it went on to the player.
  for (int k = 0; k < 200 && test::media_count(*player) < sent_.size(); ++k) {
    h.poll();
    while (player->read_message(m, 0) == Result::Ok) {
    }
  }
  EXPECT_EQ(test::media_in(player->received_bytes(), 1), sent_);
}

TEST_F(OneSecondTicks, AHundredPlayersOfSeventyFiveMessagesASecondKeepUp) {
  constexpr size_t kPlayers = 100;
  test::RelayHarness h{4096, {}, kPlayers + 1};
  std::vector<std::unique_ptr<RtmpPeer>> players;
  std::vector<RtmpPeer *> all;
  for (size_t i = 0; i < kPlayers; ++i) {
    players.push_back(h.player("cam"));
    all.push_back(players.back().get());
  }
  auto publisher = h.publisher("cam");
  // Nothing polls the server but the test, once a second of clock.
  for (RtmpPeer *p : all) p->set_pump(nullptr);
  publisher->set_pump(nullptr);
  const int publisher_fd = h.conn(kPlayers).fd;

  for (int second = 0; second < 4; ++second) {
    SCOPED_TRACE(second);
    const size_t before = publisher->sent_bytes().size();
    send_second(*publisher, 1000);
    ASSERT_TRUE(test::bytes_waiting(publisher_fd, publisher->sent_bytes().size() - before));
    h.clock.advance(1s);
    h.poll();
    // Everything sent so far is delivered in the one call.
    EXPECT_TRUE(test::read_media(all, sent_.size(), 5000));
    for (RtmpPeer *p : all) ASSERT_EQ(test::media_count(*p), sent_.size());
  }
  for (RtmpPeer *p : all) EXPECT_EQ(test::media_in(p->received_bytes(), 1), sent_);
}

// A publisher that hangs up right after sending, or resets its connection:
// the end of its stream is met while most of its messages still wait in rx
// and in the socket, and they all go out first.
TEST(ServicePassBackpressureTest, APublisherThatHangsUpAtOnceLosesNothing) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    test::LogCapture logs;
    test::RelayHarness h;
    auto player = h.player("cam");
    auto publisher = h.publisher("cam");
    player->set_pump(nullptr);
    publisher->set_pump(nullptr);
    const size_t before = publisher->sent_bytes().size();
    constexpr uint32_t kMessages = 5000;
    for (uint32_t i = 0; i < kMessages; ++i) {
      Bytes frame = test::aac_frame();
      frame.push_back(static_cast<uint8_t>(i));
      ASSERT_EQ(publisher->send_media(kAudio, i * 23, frame), Result::Ok) << i;
    }
    const std::vector<Media> sent = test::media_in(publisher->sent_bytes(), 1);
    if (reset) {
      // A reset drops what has not reached the server's socket yet.
      ASSERT_TRUE(test::bytes_waiting(h.conn(1).fd, publisher->sent_bytes().size() - before));
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(publisher->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    publisher->close();
    test::PeerMessage m;
    for (int round = 0; round < 2000 && test::media_count(*player) < kMessages; ++round) {
      h.poll();
      while (player->read_message(m, 0) == Result::Ok) {
      }
    }
    EXPECT_EQ(test::media_in(player->received_bytes(), 1), sent);
    for (int round = 0; round < 100 && h.server->conns().size() > 1; ++round) h.poll();
    EXPECT_EQ(h.server->conns().size(), 1u);
    const auto lines = close_lines(logs);
    if (reset) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(": socket receive error: "), std::string::npos)
          << lines[0].message;
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0].line;
    }
  }
}

// A peer that alternates seek and pause without reading. Before, the server
// read all of it and its send buffer grew towards 64 MiB.
class CommandsWithoutReading : public ::testing::Test {
 protected:
  void SetUp() override {
    small_socket_buffers(h_.server->listeners().at(0).fd.get());
    peer_ = h_.peer({.receive_buffer = 4096});
    small_socket_buffers(peer_->fd());
    peer_id_ = h_.conn(0).id;
  }

  session::Conn *conn() const { return h_.server->find_conn(peer_id_); }

  // Sends commands, polling the server after each, until the server stops
  // taking them (a send times out) or cap went out; the number sent whole.
  size_t send_until_refused(size_t cap) {
    const uint32_t stream = peer_->stream_id();
    const Bytes seek = test::SessionHarness::frame(
        20, stream, 0, test::SessionHarness::command_body("seek", 0, Amf().num(0)).bytes());
    const Bytes pause = test::SessionHarness::frame(
        20, stream, 0,
        test::SessionHarness::command_body("pause", 0, Amf().boolean(true).num(0)).bytes());
    const Bytes unpause = test::SessionHarness::frame(
        20, stream, 0,
        test::SessionHarness::command_body("pause", 0, Amf().boolean(false).num(0)).bytes());
    size_t sent = 0;
    for (; sent < cap; ++sent) {
      const Bytes &command = sent % 2 == 0 ? seek : sent % 4 == 1 ? pause : unpause;
      const Result rc = peer_->send_raw(command, 200);
      if (rc == Result::Timeout) break;
      EXPECT_EQ(rc, Result::Ok);
      if (rc != Result::Ok) break;
      h_.poll();
      largest_tx_ = std::max(largest_tx_, conn()->tx.unread());
    }
    for (int i = 0; i < 20; ++i) {
      h_.poll();
      largest_tx_ = std::max(largest_tx_, conn()->tx.unread());
    }
    return sent;
  }

  // The code of each onStatus the peer reads until n have come.
  std::vector<std::string> read_statuses(size_t n) {
    std::vector<std::string> codes;
    test::StatusInfo status;
    while (codes.size() < n && peer_->wait_for_status(status) == Result::Ok) {
      codes.push_back(status.code);
    }
    return codes;
  }

  static std::vector<std::string> expected_statuses(size_t n) {
    std::vector<std::string> codes;
    for (size_t i = 0; i < n; ++i) {
      codes.push_back(i % 2 == 0   ? "NetStream.Seek.Notify"
                      : i % 4 == 1 ? "NetStream.Pause.Notify"
                                   : "NetStream.Unpause.Notify");
    }
    return codes;
  }

  test::LogCapture logs_;
  test::RelayHarness h_;
  std::unique_ptr<RtmpPeer> peer_;
  int64_t peer_id_ = 0;
  size_t largest_tx_ = 0;
};

TEST_F(CommandsWithoutReading, WaitWhileTheirRepliesAreUnsentThenAllAreAnswered) {
  const size_t sent = send_until_refused(40000);
  // The server stopped reading well before the cap: TCP holds the sender.
  ASSERT_LT(sent, 40000u);
  // At most the bound plus one reply (an onStatus in one chunk with its
  // 12-byte header), and a PingRequest of the keepalive (18 bytes).
  size_t reply = 0;
  for (const char *code :
       {"NetStream.Seek.Notify", "NetStream.Pause.Notify", "NetStream.Unpause.Notify"}) {
    buffer::ByteBuffer body = buffer::ByteBuffer::create();
    ASSERT_EQ(message::command::encode_on_status(body, "status", code, "Unpaused"), Result::Ok);
    reply = std::max(reply, 12 + body.unread());
  }
  EXPECT_LE(largest_tx_, session::kOwnOutputBound + reply + 18);
  EXPECT_EQ(conn()->input_hold, session::InputHold::Output);

  // Not closed for it, short of the keepalive's send-stall limit.
  h_.clock.advance(9s);
  for (int i = 0; i < 5; ++i) h_.poll();
  ASSERT_NE(conn(), nullptr);
  EXPECT_TRUE(close_lines(logs_).empty());

  // Reading, it gets every reply, in order.
  EXPECT_EQ(read_statuses(sent), expected_statuses(sent));
  EXPECT_NE(conn(), nullptr);
}

TEST_F(CommandsWithoutReading, AreStillEndedAfterTenSeconds) {
  send_until_refused(40000);
  h_.clock.advance(10s);
  h_.poll();
  EXPECT_EQ(conn(), nullptr);
  // Waiting input does not keep it: neither playing nor reading, it meets
  // the setup limit and the keepalive's send-stall limit together.
  const auto lines = close_lines(logs_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(": session setup timeout"), std::string::npos)
      << lines[0].message;
}

// Relayed media that a slow player has not read do not hold its commands:
// it can still pause or turn video off while its backlog drains (the
// congestion rules deal with the backlog itself).
TEST(ServicePassBackpressureTest, APlayersRelayedBacklogDoesNotHoldItsCommands) {
  test::RelayHarness h;
  auto player = h.player("cam", {.receive_buffer = 4096});
  small_socket_buffers(h.conn(0).fd);
  auto publisher = h.publisher("cam");
  publisher->set_pump(nullptr);
  session::Conn &conn = h.conn(0);
  ASSERT_EQ(publisher->send_media(kVideo, 0, test::avc_sequence_header()), Result::Ok);
  for (uint32_t i = 1; i <= 40 && conn.queued_bytes() < 1024 * 1024; ++i) {
    ASSERT_EQ(publisher->send_media(kVideo, i * 40, Bytes(64 * 1024, static_cast<uint8_t>(i))),
              Result::Ok);
    for (int k = 0; k < 5; ++k) h.poll();
  }
  ASSERT_GE(conn.queued_bytes(), 1024u * 1024);
  ASSERT_FALSE(conn.congested_since.has_value());

  ASSERT_EQ(player->send_command("receiveVideo", 0, Amf().boolean(false), player->stream_id()),
            Result::Ok);
  ASSERT_EQ(player->send_command("pause", 0, Amf().boolean(true).num(0), player->stream_id()),
            Result::Ok);
  for (int k = 0; k < 20 && !conn.slot->paused; ++k) h.poll();
  EXPECT_FALSE(conn.slot->receive_video);
  EXPECT_TRUE(conn.slot->paused);
  EXPECT_EQ(conn.input_hold, session::InputHold::None);
}

}  // namespace
}  // namespace kavrel::server
