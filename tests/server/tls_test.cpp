// RTMPS listeners: creating the TLS context, openssl s_client through TLS
// and the RTMP handshake, the 10-second deadline and the limits on TLS
// handshakes in flight, and plain clients on a TLS port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/server_harness.h"
#include "support/sockets.h"
#include "support/tls_peer.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using session::ConnState;
using transport::UniqueFd;

// One throwaway PKI for the whole file: key generation is slow.
test::LocalTlsServer &pki() {
  // Built on the first call and shared by every later caller in the process, so the path strings
  // the tests take from it stay valid until exit.
  static test::LocalTlsServer server;
  return server;
}

// The strings behind cert and key have to stay alive until Server::create has read them. Fields
// not set here are zero, which leaves the limits at the server's defaults.
ServerConfig tls_config(const char *cert, const char *key) {
  ServerConfig c = {};
  c.tls = 1;
  c.cert_file = cert;
  c.key_file = key;
  return c;
}

// A limit of 0 asks for the server's default. The tests below see what that means: 256 connections
// and 4 pending handshakes per address.
struct TlsHarness : test::ServerHarness {
  explicit TlsHarness(int32_t max_connections = 0, int32_t pending_per_ip = 0) {
    ServerConfig c = tls_config(pki().files.chain_path.c_str(), pki().files.key_path.c_str());
    c.max_connections = max_connections;
    c.max_pending_tls_per_ip = pending_per_ip;
    // A constructor cannot use ASSERT_EQ, which returns on failure, so a failed create is recorded
    // here and the test body still runs.
    EXPECT_EQ(Server::create(c, clock, server), Result::Ok);
  }
};

TEST(TlsCreateTest, PathsAreCheckedAndTheFilesLoaded) {
  test::TestPki &files = pki().pki;
  // own_key gives this certificate a key of its own, so its chain paired with the shared key has
  // to be refused in the last row.
  test::CertFiles mismatched =
      files.issue("mismatched", {.common_name = "localhost", .own_key = true});
  // Named strings, because the rows keep only the pointers from c_str(); a temporary would be gone
  // before the loop reads them.
  std::string other_key = pki().files.key_path;
  std::string chain = pki().files.chain_path;
  std::string missing = files.dir() + "/missing.pem";
  struct Row {
    const char *name;
    int32_t tls;
    const char *cert;
    const char *key;
    Result result;
  };
  // With tls at 0 the paths are not judged at all. With any other value, -3 included, both must be
  // present, non-empty, valid UTF-8 and loadable, and the key must belong to the certificate.
  const Row rows[] = {
      {"plain with no paths", 0, nullptr, nullptr, Result::Ok},
      {"plain ignores bad paths", 0, "\xFF", "", Result::Ok},
      {"good files", 1, chain.c_str(), other_key.c_str(), Result::Ok},
      {"any non-zero tls", -3, chain.c_str(), other_key.c_str(), Result::Ok},
      {"no certificate path", 1, nullptr, other_key.c_str(), Result::Invalid},
      {"no key path", 1, chain.c_str(), nullptr, Result::Invalid},
      {"empty certificate path", 1, "", other_key.c_str(), Result::Invalid},
      {"empty key path", 1, chain.c_str(), "", Result::Invalid},
      {"certificate path not UTF-8", 1, "/tmp/\xC0\xAF", other_key.c_str(), Result::Invalid},
      {"key path not UTF-8", 1, chain.c_str(), "/tmp/\xED\xA0\x80", Result::Invalid},
      {"missing certificate", 1, missing.c_str(), other_key.c_str(), Result::Invalid},
      {"key of another certificate", 1, mismatched.chain_path.c_str(), other_key.c_str(),
       Result::Invalid},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    ServerConfig c = tls_config(row.cert, row.key);
    c.tls = row.tls;
    std::unique_ptr<Server> server;
    EXPECT_EQ(Server::create(c, clock, server), row.result);
    // A failed create has to leave the out pointer null, so the result and the pointer tell a
    // caller the same thing.
    EXPECT_EQ(server != nullptr, row.result == Result::Ok);
    if (server) {
      EXPECT_EQ(server->tls_context().valid(), row.tls != 0);
      // The config left max_connections at 0; the server stores the default it chose, not the 0.
      EXPECT_EQ(server->config().max_connections, 256);
    }
  }
}

TEST(TlsListenTest, OpensslClientGetsTheRtmpAnswerThroughTls) {
  TlsHarness h;
  uint16_t port = h.listen();
  ASSERT_TRUE(h.server->listeners()[0].tls_context.valid());
  test::TempDir dir;
  test::Process s_client;
  std::string error;
  ASSERT_TRUE(
      s_client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                      "-quiet", "-servername", "localhost"},
                     {.input_pipe = true, .error_file = dir.path() + "/s_client.err"}, error))
      << error;
  Bytes c0c1 = test::plain_c0c1(21);
  ASSERT_TRUE(s_client.write_input(c0c1));
  Bytes answer;
  // The answer is S0, S1 and S2: 1 + 1536 + 1536 = 3073 bytes. The server only moves when polled,
  // so each round gives it one pass and then reads what has come out. The 2000 rounds keep a stuck
  // handshake from hanging the test.
  for (int i = 0; i < 2000 && answer.size() < 3073; ++i) {
    h.poll();
    Bytes more = s_client.read_output(3073 - answer.size(), 5);
    answer.insert(answer.end(), more.begin(), more.end());
  }
  ASSERT_EQ(answer.size(), 3073u);
  EXPECT_EQ(answer[0], 3);
  // S2 starts at 1 + 1536 = 1537 and echoes C1, which starts at 1 behind the C0 byte. The first 8
  // bytes of both hold time fields and may differ, so the remaining 1528 are compared.
  EXPECT_TRUE(std::equal(answer.begin() + 1537 + 8, answer.end(), c0c1.begin() + 1 + 8));
  ASSERT_EQ(h.server->conns().size(), 1u);
  const session::Conn &conn = *h.server->conns()[0];
  EXPECT_TRUE(conn.transport.is_tls());
  // A finished TLS handshake moves out of the pending list and into conns(), so it is not counted
  // in both.
  EXPECT_TRUE(h.server->pending_handshakes().empty());

  // C2 is 1536 bytes of filler, not an echo of S1. The server still reaches Connected, so a client
  // that echoes badly is let through.
  ASSERT_TRUE(s_client.write_input(Bytes(1536, 0x33)));
  for (int i = 0; i < 2000 && conn.state != ConnState::Connected; ++i) {
    h.poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(conn.state, ConnState::Connected);
}

TEST(TlsListenTest, IdleConnectionIsDroppedAtTheTenSecondDeadline) {
  TlsHarness h;
  // What creating the context may say is not the handshake's.
  test::LogCapture logs(true);
  uint16_t port = h.listen();
  // This client sends nothing, so only the deadline can end its handshake.
  UniqueFd idle = test::connect_to("127.0.0.1", port);
  ASSERT_TRUE(h.queued());
  h.poll();
  ASSERT_EQ(h.server->pending_handshakes().size(), 1u);
  EXPECT_EQ(h.server->pending_handshakes()[0].ip_key, "127.0.0.1");
  EXPECT_EQ(h.server->pending_handshakes()[0].deadline, h.clock.now() + 10s);

  // The deadline is inclusive: at 9.999 s the handshake is still pending, at exactly 10 s it is
  // dropped. The harness clock is set by hand, so no real time passes.
  h.clock.advance(10s - 1ms);
  h.poll();
  ASSERT_EQ(h.server->pending_handshakes().size(), 1u);
  EXPECT_EQ(test::peer_state(idle.get()), test::PeerState::Quiet);

  h.clock.advance(1ms);
  h.poll();
  EXPECT_TRUE(h.server->pending_handshakes().empty());
  EXPECT_TRUE(h.server->conns().empty());
  EXPECT_TRUE(test::wait_closed(idle.get(), 5000));
  // A dropped handshake leaves no trace: nothing is logged and no connection id is used up, so the
  // next one is still 1.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(h.server->next_conn_id(), 1);
}

TEST(TlsListenTest, HandshakesInFlightPerAddress) {
  for (int32_t limit : {0, 1}) {
    SCOPED_TRACE(limit);
    size_t allowed = limit == 0 ? 4 : 1;
    TlsHarness h(0, limit);
    uint16_t port = h.listen();
    std::vector<UniqueFd> clients;
    // One client more than allowed: 5 for the default of 4, 2 for a limit of 1. The last to
    // connect is the one over the limit, and it is closed at once while the earlier ones stay
    // open.
    for (size_t i = 0; i <= allowed; ++i) clients.push_back(test::connect_to("127.0.0.1", port));
    ASSERT_TRUE(h.queued());
    h.poll();
    EXPECT_EQ(h.server->pending_handshakes().size(), allowed);
    EXPECT_TRUE(test::wait_closed(clients.back().get(), 5000));
    for (size_t i = 0; i < allowed; ++i)
      EXPECT_EQ(test::peer_state(clients[i].get()), test::PeerState::Quiet);
    // Another address has its own allowance.
    UniqueFd other = test::connect_to("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(h.queued());
    h.poll();
    EXPECT_EQ(h.server->pending_handshakes().size(), allowed + 1);
  }
}

TEST(TlsListenTest, WithoutConnectionLimitAtMost128HandshakesAreInFlight) {
  // -1 lifts the connection limit, and 1000 per address is far above the 130 clients below, so
  // neither can hide the cap of 128.
  TlsHarness h(-1, 1000);
  // Each listener gets 65 clients, well under 128 on its own, so the cap is reached only if it
  // counts the handshakes of both together.
  uint16_t a = h.listen(), b = h.listen();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 65; ++i) {
    clients.push_back(test::connect_to("127.0.0.1", a));
    clients.push_back(test::connect_to("127.0.0.1", b));
  }
  ASSERT_TRUE(h.queued(0));
  ASSERT_TRUE(h.queued(1));
  h.poll();
  EXPECT_EQ(h.server->pending_handshakes().size(), 128u);
  size_t closed = 0;
  for (const UniqueFd &c : clients) closed += test::peer_state(c.get()) == test::PeerState::Closed;
  // 2 * 65 = 130 clients against 128 places leaves 2 that are accepted and closed.
  EXPECT_EQ(closed, 2u);
}

TEST(TlsListenTest, HandshakesInFlightCountAgainstTheConnectionLimit) {
  // Three clients stay below the default of 4 per address, so only the connection limit of 2 can
  // hold the third back.
  TlsHarness h(2);
  uint16_t port = h.listen();
  UniqueFd a = test::connect_to("127.0.0.1", port), b = test::connect_to("127.0.0.1", port);
  UniqueFd c = test::connect_to("127.0.0.1", port);
  ASSERT_TRUE(h.queued());
  h.poll();
  EXPECT_EQ(h.server->pending_handshakes().size(), 2u);
  // Unlike a client over the per-address limit, this one is not closed; it can still be accepted
  // once a place is free.
  EXPECT_EQ(test::peer_state(c.get()), test::PeerState::Quiet);
  EXPECT_TRUE(h.queued());  // not accepted: waits in the backlog
}

TEST(TlsListenTest, PlainRtmpClientIsRefused) {
  TlsHarness h;
  // What creating the context may say is not the handshake's.
  test::LogCapture logs(true);
  uint16_t port = h.listen();
  UniqueFd c = test::connect_to("127.0.0.1", port);
  ASSERT_TRUE(test::send_all(c.get(), test::plain_c0c1(1)));
  ASSERT_TRUE(h.queued());
  // Refusing may take several passes, so the loop polls and reads until the close shows, for at
  // most 100 rounds.
  for (int i = 0; i < 100 && test::peer_state(c.get()) != test::PeerState::Closed; ++i) {
    h.poll();
    // What a TLS stack sends before it hangs up is an alert record, never RTMP.
    Bytes got = test::read_up_to(c.get(), 64, 10);
    if (!got.empty()) {
      EXPECT_EQ(got[0], 0x15);
    }
  }
  EXPECT_TRUE(test::wait_closed(c.get(), 5000));
  EXPECT_TRUE(h.server->conns().empty());
  EXPECT_TRUE(h.server->pending_handshakes().empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kavrel::server
