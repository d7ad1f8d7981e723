// Liveness of served connections on the manual clock, over loopback with
// the test peer: the setup timeout of a connection that starts no stream,
// and a quiet player that is pinged, dropped when it does not answer and
// kept while it does.
#include <gtest/gtest.h>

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
  EXPECT_EQ(next_ping(), 1u);  // sent as soon as connect was answered
  const TimePoint sent = *conn().last_ping_sent;
  h_.clock.set(sent + 10s - 1ms);
  h_.poll();
  ASSERT_EQ(h_.server->conns().size(), 1u);
  h_.clock.set(sent + 10s);
  h_.poll();
  EXPECT_TRUE(h_.server->conns().empty());
  auto lines = close_lines("Playing after 10000 ms: ping timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::INFO);
  EXPECT_NE(lines[0].message.find("ping timeout (no ping response and no data from peer for 10 s)"),
            std::string::npos);
  EXPECT_EQ(peer_.wait_closed(), Result::Ok);
}

TEST_F(Liveness, APlayerThatAnswersItsPingsStays) {
  peer_.set_auto_pong(true);  // from the first ping, which came with connect
  quiet_player();
  uint32_t expected = 1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(next_ping(), expected++);  // read, and answered at once
    for (int i = 0; i < 1000 && !conn().pings_outstanding.empty(); ++i) h_.poll();
    ASSERT_TRUE(conn().pings_outstanding.empty());
    h_.clock.advance(5s);
    h_.poll();
  }
  ASSERT_EQ(h_.server->conns().size(), 1u);
  EXPECT_EQ(conn().state, session::ConnState::Playing);
}

}  // namespace
}  // namespace kavrel::server
