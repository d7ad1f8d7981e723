// Liveness of served connections on the manual clock, over loopback with
// the test peer: the setup timeout of a connection that starts no stream, a
// quiet player that is pinged, dropped when it does not answer and kept
// while it does, and a publisher that is left unpinged while it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/log_capture.h"
#include "support/rtmp_peer.h"
#include "support/server_harness.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using message::control::UserControlEvent;
using net::LogLevel;
using test::PeerMessage;
using test::RtmpPeer;
using test::ServerHarness;

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = h_.listen();
    peer_.set_pump([this] { h_.poll(); });
    ASSERT_EQ(peer_.connect("127.0.0.1", port_), Result::Ok);
    ASSERT_EQ(peer_.handshake(), Result::Ok);
    ASSERT_EQ(peer_.rtmp_connect(), Result::Ok);
  }

  session::Conn &conn() { return *h_.server->conns().at(0); }

  // A player of a stream that the relay has already sent something to, so
  // the setup limit leaves it alone.
  void quiet_player() {
    ASSERT_EQ(peer_.create_stream(), Result::Ok);
    ASSERT_EQ(peer_.play("x"), Result::Ok);
    conn().bytes_sent = 1;
  }

  // The value of the next PingRequest not yet looked at, whether it came
  // while the peer waited for something else or comes now.
  uint32_t next_ping() {
    auto is_ping = [](const PeerMessage &m) {
      return m.is_user_control(UserControlEvent::PingRequest);
    };
    const auto &all = peer_.received();
    for (; seen_ < all.size(); ++seen_) {
      if (is_ping(all[seen_])) return all[seen_++].u32_at(2);
    }
    PeerMessage ping;
    EXPECT_EQ(peer_.wait_for(is_ping, ping), Result::Ok);
    seen_ = peer_.received().size();
    return ping.u32_at(2);
  }

  // Close lines of the connection that match text.
  std::vector<test::LogLine> close_lines(const std::string &text) {
    return logs_.matching("RTMP conn 1 [" + conn_peer_ + "]: closed in state " + text);
  }

  test::LogCapture logs_;
  ServerHarness h_;
  uint16_t port_ = 0;
  RtmpPeer peer_;
  std::string conn_peer_;
  size_t seen_ = 0;
};

TEST_F(Liveness, AConnectionThatStartsNoStreamIsClosedAfterTenSeconds) {
  conn_peer_ = conn().peer;
  h_.clock.advance(10s - 1ms);
  h_.poll();
  ASSERT_EQ(h_.server->conns().size(), 1u);
  h_.clock.advance(1ms);
  h_.poll();
  EXPECT_TRUE(h_.server->conns().empty());
  auto lines = close_lines(
      "AppConnected after 10000 ms: session setup timeout: no publish/play started, or a "
      "publisher sent no media in time");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::WARN);
  EXPECT_EQ(peer_.wait_closed(), Result::Ok);
}

TEST_F(Liveness, ASilentPlayerIsPingedAndDroppedWhenItDoesNotAnswer) {
  conn_peer_ = conn().peer;
  quiet_player();
  h_.clock.advance(10s);  // its play is no longer recent
  h_.poll();
  EXPECT_EQ(next_ping(), 1u);
  const TimePoint sent = *conn().last_ping_sent;
  for (int s = 1; s < 10; ++s) {
    h_.clock.set(sent + std::chrono::seconds(s));
    h_.poll();
  }
  h_.clock.set(sent + 10s - 1ms);
  h_.poll();
  ASSERT_EQ(h_.server->conns().size(), 1u);
  EXPECT_EQ(next_ping(), 2u);  // five seconds after the first
  h_.clock.set(sent + 10s);
  h_.poll();
  EXPECT_TRUE(h_.server->conns().empty());
  auto lines = close_lines("Playing after 20000 ms: ping timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::INFO);
  EXPECT_NE(lines[0].message.find("ping timeout (no ping response and no data from peer for 10 s)"),
            std::string::npos);
  EXPECT_EQ(peer_.wait_closed(), Result::Ok);
}

TEST_F(Liveness, APlayerThatAnswersItsPingsStays) {
  peer_.set_auto_pong(true);
  quiet_player();
  uint32_t expected = 1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Its play, then each answer, shows it alive for ten seconds.
    h_.clock.advance(10s);
    h_.poll();
    ASSERT_EQ(next_ping(), expected++);  // read, and answered at once
    for (int i = 0; i < 1000 && !conn().pings_outstanding.empty(); ++i) h_.poll();
    ASSERT_TRUE(conn().pings_outstanding.empty());
  }
  ASSERT_EQ(h_.server->conns().size(), 1u);
  EXPECT_EQ(conn().state, session::ConnState::Playing);
}

// A publisher that reads nothing and closes with a ping unread has its
// connection reset by its own kernel, losing the end of its stream; its
// media shows it alive, so it is not pinged until it falls silent.
TEST_F(Liveness, APublisherIsNotPingedWhileItSendsAndIsDroppedOnceSilent) {
  conn_peer_ = conn().peer;
  ASSERT_EQ(peer_.create_stream(), Result::Ok);
  ASSERT_EQ(peer_.publish("x"), Result::Ok);
  const size_t before = peer_.received().size();
  const std::vector<uint8_t> audio = {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60};
  for (uint32_t s = 1; s <= 60; ++s) {
    SCOPED_TRACE(s);
    h_.clock.advance(1s);
    const uint64_t rx = conn().rx_total;
    ASSERT_EQ(peer_.send_media(0, s * 1000, audio), Result::Ok);
    for (int i = 0; i < 1000 && conn().rx_total == rx; ++i) h_.poll();
    ASSERT_GT(conn().rx_total, rx);
    ASSERT_EQ(h_.server->conns().size(), 1u);
  }
  // Only now does the peer read what reached it in that minute.
  PeerMessage m;
  while (peer_.read_message(m, 200) == Result::Ok) {
  }
  const auto &got = peer_.received();
  EXPECT_TRUE(std::none_of(
      got.begin() + static_cast<std::ptrdiff_t>(before), got.end(),
      [](const PeerMessage &msg) { return msg.is_user_control(UserControlEvent::PingRequest); }));
  seen_ = got.size();

  // Silent: pinged ten seconds after its last media, dropped ten seconds
  // after that.
  const TimePoint last = *conn().rx_mark;
  h_.clock.set(last + 10s - 1ms);
  h_.poll();
  EXPECT_FALSE(conn().queued_ping || conn().last_ping_sent);
  h_.clock.set(last + 10s);
  h_.poll();
  EXPECT_EQ(next_ping(), 1u);
  for (int s = 11; s < 20; ++s) {
    h_.clock.set(last + std::chrono::seconds(s));
    h_.poll();
  }
  ASSERT_EQ(h_.server->conns().size(), 1u);
  h_.clock.set(last + 20s);
  h_.poll();
  EXPECT_TRUE(h_.server->conns().empty());
  auto lines = close_lines("Publishing after 80000 ms: ping timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::INFO);
  EXPECT_EQ(peer_.wait_closed(), Result::Ok);
}

}  // namespace
}  // namespace kavrel::server
