// The internal Server over real loopback sockets: admission under the
// limits, the accept loop's cap and fairness, the service pass's reads and
// close lines, and stop.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"
#include "support/log_capture.h"
#include "support/server_harness.h"
#include "support/sockets.h"
#include "support/tls_peer.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using net::LogLevel;
using session::ConnState;
using test::ServerHarness;
using transport::UniqueFd;

// Fields not set here stay zero, and a zero stands for the server's own default: with per_ip at 0
// four connections from one address are admitted and the fifth refused, and with max_connections
// at 0 or -1 the tests below still get their connections in.
ServerConfig config_with(int32_t max_connections, int32_t per_ip = 0) {
  ServerConfig c = {};
  c.max_connections = max_connections;
  c.max_conns_per_ip = per_ip;
  return c;
}

UniqueFd client(uint16_t port, const std::string &source = {}) {
  UniqueFd fd = test::connect_to("127.0.0.1", port, source);
  EXPECT_TRUE(fd.valid());
  return fd;
}

// A client through the whole handshake; the server's conn is the last one.
UniqueFd handshaken_client(ServerHarness &h, uint16_t port) {
  // Works on conns().back(), so no other client may be waiting to be accepted when this is called;
  // otherwise the state checked below could belong to a different connection.
  UniqueFd fd = client(port);
  EXPECT_TRUE(test::send_all(fd.get(), test::plain_c0c1(11)));
  EXPECT_TRUE(h.queued());
  h.poll();
  // S0, S1 and S2 together: 1 + 1536 + 1536 = 3073 bytes. Reading them all here leaves the socket
  // empty, so whatever a test reads later was sent after the handshake.
  EXPECT_EQ(test::read_up_to(fd.get(), 3073, 5000).size(), 3073u);
  // C2 by length only: its filler does not echo S1, and the server is expected to accept it all
  // the same.
  EXPECT_TRUE(test::send_all(fd.get(), Bytes(1536, 0x5A)));
  // Nothing tells this thread when C2 has reached the server's socket, so it polls until the state
  // changes, for at least a second of real time before giving up.
  for (int i = 0; i < 1000 && h.server->conns().back()->state != ConnState::Connected; ++i) {
    h.poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(h.server->conns().back()->state, ConnState::Connected);
  return fd;
}

// In the order of conns(), which is the order of acceptance in these tests, so comparing the whole
// vector checks who is in and in which order they came.
std::vector<int64_t> ids_of(const Server &s) {
  std::vector<int64_t> ids;
  for (const auto &c : s.conns()) ids.push_back(c->id);
  return ids;
}

TEST(AdmissionTest, FifthConnectionFromOneAddressIsClosedAnotherAddressStillComes) {
  ServerHarness h;
  uint16_t port = h.listen();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(client(port));
  clients.push_back(client(port, "127.0.0.2"));
  h.poll();
  // A refused connection uses up no id: the sixth client gets id 5, and the next one to come would
  // get 6.
  ASSERT_EQ(ids_of(*h.server), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.server->conns()[4]->peer.rfind("127.0.0.2:", 0), 0u);
  EXPECT_TRUE(test::wait_closed(clients[4].get(), 5000));
  // Indexes into clients, not ids: client 4 is the refused one, and client 5 is the server's
  // conns()[4].
  for (int i : {0, 1, 2, 3, 5})
    EXPECT_EQ(test::peer_state(clients[i].get()), test::PeerState::Quiet) << i;
  EXPECT_EQ(h.server->next_conn_id(), 6);
}

// The harness clock moves only when the test advances it, so the one-second window is exact
// however long the real sockets take.
TEST(AdmissionTest, RefusalsShowOnceASecondWithTheCountNotShown) {
  test::LogCapture logs;
  ServerHarness h;
  uint16_t port = h.listen();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(client(port));
  h.poll();
  ASSERT_EQ(h.server->conns().size(), 4u);
  EXPECT_TRUE(test::wait_closed(clients[4].get(), 5000));
  // The first refusal is logged at once, with its address and port; it opens the second during
  // which further ones are only counted.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, LogLevel::WARN);
  EXPECT_EQ(logs.lines()[0].message,
            "RTMP server: refused connection from 127.0.0.1:" +
                std::to_string(test::local_port(clients[4].get())) +
                ": the per-address limit (4 connections from one address) reached");

  // A hundred more within the second: nothing more is shown then.
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<UniqueFd> more;
    for (int i = 0; i < 10; ++i) more.push_back(client(port));
    h.poll();
    // Each batch has to be seen closed before the next, so that all hundred refusals have really
    // happened before the clock leaves the window.
    for (const UniqueFd &fd : more) EXPECT_TRUE(test::wait_closed(fd.get(), 5000));
    // Ten batches move the clock on by 10 * 90 = 900 ms, still inside the second; the 100 ms after
    // the loop bring it to exactly 1000 ms, where the count is due.
    h.clock.advance(90ms);
  }
  EXPECT_EQ(h.server->conns().size(), 4u);
  EXPECT_EQ(logs.lines().size(), 1u);
  // Once the second has passed, their count.
  h.clock.advance(100ms);
  // No client is waiting now, so the summary comes from the passing of time alone and does not
  // need another refusal to set it off.
  h.poll();
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1].level, LogLevel::WARN);
  EXPECT_EQ(logs.lines()[1].message,
            "RTMP server: refused 100 more connections at the per-address limit (4 connections "
            "from one address), not shown");
}

TEST(AdmissionTest, PerIpLimitOfOne) {
  ServerHarness h(config_with(0, 1));
  uint16_t port = h.listen();
  UniqueFd first = client(port), second = client(port);
  h.poll();
  EXPECT_EQ(h.server->conns().size(), 1u);
  EXPECT_TRUE(test::wait_closed(second.get(), 5000));
  // Once the first is gone its address may come again.
  first.reset();
  UniqueFd third = client(port);
  // The third client must be in the listener's queue before the poll, since the test polls just
  // once after this.
  ASSERT_TRUE(h.queued());
  h.poll();
  // The first had id 1 and the refused second took none, so the third is 2. Its presence also
  // shows that the address's count went down when the first connection went away.
  ASSERT_EQ(ids_of(*h.server), (std::vector<int64_t>{2}));
}

// Unlike the per-address limit, which closes the surplus client, the total limit just stops
// accepting: the client stays connected in the kernel's queue and its bytes wait there with it.
TEST(AdmissionTest, ConnectionLimitLeavesTheRestInTheBacklog) {
  ServerHarness h(config_with(2, 10));
  uint16_t port = h.listen();
  UniqueFd a = client(port), b = client(port), c = client(port);
  ASSERT_TRUE(test::send_all(c.get(), test::plain_c0c1(1)));
  // The second poll shows that the limit holds on later calls too, not only within the accept run
  // that reached it.
  h.poll();
  h.poll();
  EXPECT_EQ(ids_of(*h.server), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(test::peer_state(c.get()), test::PeerState::Quiet);
  EXPECT_TRUE(h.queued());  // still waiting to be accepted

  a.reset();
  // front() is valid throughout because b stays connected. The loop ends with the poll that drops
  // id 1, and no further poll follows, so that same call must also have accepted c as id 3 and
  // answered the C0 and C1 it sent long before.
  for (int i = 0; i < 1000 && h.server->conns().front()->id == 1; ++i) {
    h.poll();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ids_of(*h.server), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(test::read_up_to(c.get(), 3073, 5000).size(), 3073u);
}

TEST(AdmissionTest, ConfiguredChunkSizeIsClamped) {
  // Pairs of configured and expected size. The range is 128 to 65536, both ends included: 129
  // passes unchanged, 100000 comes down to 65536, and zero or a negative value ends up at 128.
  const std::pair<int32_t, uint32_t> rows[] = {
      {0, 128}, {1, 128}, {-5, 128}, {128, 128}, {129, 129}, {65536, 65536}, {100000, 65536}};
  for (const auto &[configured, expected] : rows) {
    SCOPED_TRACE(configured);
    ServerConfig config = {};
    config.chunk_size = configured;
    ServerHarness h(config);
    uint16_t port = h.listen();
    UniqueFd c = client(port);
    h.poll();
    ASSERT_EQ(h.server->conns().size(), 1u);
    EXPECT_EQ(h.server->conns()[0]->chunk_size_configured, expected);
    // The size in force right after accepting is the protocol's default of 128 whatever was
    // configured; the configured one is only remembered at this point.
    EXPECT_EQ(h.server->conns()[0]->chunk_size, 128u);
  }
}

TEST(AdmissionTest, ConnGetsTheServersSettings) {
  // With true the capture also takes DEBUG lines, which the "accepted" line is; the tests that
  // count lines without it do not see that line.
  test::LogCapture logs(true);
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = client(port);
  h.poll();
  ASSERT_EQ(h.server->conns().size(), 1u);
  const session::Conn &conn = *h.server->conns()[0];
  std::string peer = "127.0.0.1:" + std::to_string(test::local_port(c.get()));
  EXPECT_EQ(conn.peer, peer);
  EXPECT_EQ(conn.id, 1);
  EXPECT_TRUE(conn.transport.is_plain());
  EXPECT_EQ(conn.fd, conn.transport.fd());
  // The service pass handles all connections on one thread, so a blocking socket would let one
  // silent client hold up the others.
  EXPECT_NE(::fcntl(conn.fd, F_GETFL) & O_NONBLOCK, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  // The same table object, not a copy: a name claimed through one connection has to be visible to
  // the others.
  EXPECT_EQ(conn.routes, h.server->routes());
  EXPECT_EQ(conn.chunks.max_buffered(), kPartialMessageLimit);
  EXPECT_EQ(conn.event_budget, kEventBudget);
  EXPECT_TRUE(conn.header_compression);
  // The client has sent nothing, so the connection has not moved on from its first state although
  // the poll that accepted it has also had the chance to serve it.
  EXPECT_EQ(conn.state, ConnState::TcpAccepted);
  ASSERT_EQ(logs.matching("accepted").size(), 1u);
  EXPECT_EQ(logs.matching("accepted")[0].message, "RTMP conn 1 [" + peer + "]: accepted");
  EXPECT_EQ(logs.matching("accepted")[0].level, LogLevel::DEBUG);
}

TEST(AdmissionTest, IPv4MappedPeersCountWithTheirIPv4Address) {
  ServerHarness h(config_with(0, 2));
  // Listens directly, since the address matters here, and skips the test where the system offers
  // no such IPv6 binding.
  if (h.server->listen("[::ffff:127.0.0.1]:0") != Result::Ok) {
    GTEST_SKIP() << "cannot bind an IPv6 socket to an IPv4-mapped address here";
  }
  uint16_t mapped_port = test::local_port(h.server->listeners()[0].fd.get());
  uint16_t plain_port = h.listen();
  UniqueFd a = client(mapped_port);
  UniqueFd b = client(plain_port);
  UniqueFd c = client(mapped_port);
  // All three wait before this poll. Listeners take turns, so a comes from the mapped one, then b
  // from the plain one, then c from the mapped one again, which finds the limit of 2 already
  // reached.
  h.poll();
  ASSERT_EQ(h.server->conns().size(), 2u);
  std::vector<std::string> peers;
  for (const auto &conn : h.server->conns())
    peers.push_back(conn->peer.substr(0, conn->peer.rfind(':')));
  // The two peers are shown in different notations, yet c is refused: the count goes by the IPv4
  // address inside the mapped one, not by the text.
  EXPECT_EQ(peers, (std::vector<std::string>{"[::ffff:127.0.0.1]", "127.0.0.1"}));
  EXPECT_TRUE(test::wait_closed(c.get(), 5000));
}

TEST(AcceptTest, AtMost256PerPollAndListenersTakeTurns) {
  // 300 clients share one address, so the per-address limit is raised to 1000 and the total limit
  // set to -1 to keep either from cutting the run short.
  ServerHarness h(config_with(-1, 1000));
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(h.listen());
  std::vector<UniqueFd> clients;
  // 100 per listener fit its backlog of 128.
  for (int round = 0; round < 100; ++round) {
    for (uint16_t port : ports) clients.push_back(client(port));
  }
  for (size_t l = 0; l < 3; ++l) ASSERT_TRUE(h.queued(l));

  // An accepted socket keeps the local port of the listener it came through, so its position in
  // ports tells which listener that was.
  auto listener_of = [&](const session::Conn &c) {
    sockaddr_storage local = {};
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(c.fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in &>(local).sin_port);
    return std::find(ports.begin(), ports.end(), port) - ports.begin();
  };

  h.poll();
  ASSERT_EQ(h.server->conns().size(), 256u);
  // Taking turns gives accept i to listener i % 3. Since 256 = 3 * 85 + 1, listener 0 has given 86
  // connections and the other two 85 each.
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(listener_of(*h.server->conns()[i]), static_cast<long>(i % 3)) << "accept " << i;
  }
  // The turn carries over: the 256th came from listener 0, so listener 1 is next.
  EXPECT_EQ(h.server->accept_cursor(), 1u);
  // The remaining 44 come in now: 14 from listener 0 and 15 from each of the others, which makes
  // 100 apiece.
  h.poll();
  ASSERT_EQ(h.server->conns().size(), 300u);
  std::map<long, int> per_listener;
  for (const auto &c : h.server->conns()) ++per_listener[listener_of(*c)];
  EXPECT_EQ(per_listener, (std::map<long, int>{{0, 100}, {1, 100}, {2, 100}}));
  EXPECT_EQ(listener_of(*h.server->conns()[256]), 1);
}

// Covers both ways of not listening, before the first listen and after a stop; poll reports
// Invalid each time and can be called again without harm.
TEST(PollTest, RefusesToRunWhileNotListening) {
  ServerHarness h;
  EXPECT_EQ(h.server->poll(0), Result::Invalid);
  uint16_t port = h.listen();
  UniqueFd c = client(port);
  h.poll();
  EXPECT_EQ(h.server->conns().size(), 1u);
  h.server->stop();
  EXPECT_EQ(h.server->poll(0), Result::Invalid);
  h.server->stop();  // a second stop changes nothing
  EXPECT_EQ(h.server->poll(0), Result::Invalid);
}

TEST(StopTest, ClosesEverythingSilentlyAndIdsKeepRising) {
  test::LogCapture logs(true);
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd a = client(port), b = client(port);
  h.poll();
  ASSERT_EQ(h.server->conns().size(), 2u);
  // Queued bytes must not leave either.
  ASSERT_EQ(h.server->conns()[0]->tx.append(Bytes(100, 1)), Result::Ok);
  // A claimed name gives the route table something to lose, so that its size of 0 after the stop
  // means something.
  ASSERT_TRUE(h.server->routes()->claim(1, "live", "x"));
  // Forgets the lines of the two accepts; anything captured from here on would come from stop
  // itself.
  logs.clear();

  h.server->stop();
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(h.server->conns().empty());
  EXPECT_TRUE(h.server->listeners().empty());
  EXPECT_FALSE(h.server->listening());
  EXPECT_EQ(h.server->accept_cursor(), 0u);
  EXPECT_EQ(h.server->routes()->size(), 0u);
  for (UniqueFd *fd : {&a, &b}) {
    EXPECT_EQ(test::read_up_to(fd->get(), 1, 5000), Bytes{});  // EOF without a byte
  }
  // The listening socket itself is closed, not merely left unpolled: otherwise the kernel would
  // still complete this connection.
  EXPECT_FALSE(test::connect_to("127.0.0.1", port).valid());

  uint16_t again = h.listen();
  UniqueFd c = client(again);
  h.poll();
  // Ids 1 and 2 were used before the stop. Starting again at 1 would make log lines of two
  // different connections look alike.
  ASSERT_EQ(ids_of(*h.server), (std::vector<int64_t>{3}));
}

TEST(StopTest, DropsTlsHandshakesInFlight) {
  test::LocalTlsServer tls;
  ServerHarness h;
  // Replaces the harness's plain server before anything listens, keeping the harness's clock so
  // that h.poll() and the clock still belong together.
  h.server = Server::create_with_acceptor({}, tls.context, h.clock);
  uint16_t port = h.listen();
  UniqueFd idle = client(port);
  ASSERT_TRUE(h.queued());
  h.poll();
  // The client never sends a ClientHello, so its handshake cannot finish and it stays in this list
  // instead of becoming a connection.
  ASSERT_EQ(h.server->pending_handshakes().size(), 1u);
  h.server->stop();
  EXPECT_TRUE(h.server->pending_handshakes().empty());
  EXPECT_TRUE(test::wait_closed(idle.get(), 5000));
  EXPECT_TRUE(h.server->tls_context().valid());  // kept for the next listen
}

TEST(ServicePassTest, NewConnectionIsServedInThePollThatAcceptsIt) {
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = client(port);
  Bytes c0c1 = test::plain_c0c1(5);
  ASSERT_TRUE(test::send_all(c.get(), c0c1));
  ASSERT_TRUE(h.queued());
  // The only poll of the test: accepting, reading C0 and C1 and sending the answer must all happen
  // within it.
  h.poll();
  Bytes answer = test::read_up_to(c.get(), 3073, 5000);
  ASSERT_EQ(answer.size(), 3073u);
  EXPECT_EQ(test::peer_state(c.get()), test::PeerState::Quiet);  // and nothing more
  EXPECT_EQ(answer[0], 3);
  // S2 starts after S0 and S1, at 1 + 1536 = 1537. Its first 8 bytes are time fields and are left
  // out; the 1528 that follow must repeat the random part of C1, which starts after C0 and C1's
  // own 8 bytes.
  EXPECT_TRUE(std::equal(answer.begin() + 1537 + 8, answer.end(), c0c1.begin() + 1 + 8));
  EXPECT_EQ(h.server->conns()[0]->state, ConnState::Handshake);
}

// An Acknowledgement message: tiny, valid, and without any effect.
Bytes acknowledgements(size_t count) {
  // Sixteen bytes: a one-byte basic header for chunk stream 2, eleven bytes of message header
  // (timestamp, length 4, type 3, stream 0) and a payload of four. Sizes elsewhere build on this:
  // 65536 of them make 1 MiB.
  Bytes one = test::hex("02 000000 000004 03 00000000 00000001");
  Bytes out;
  out.reserve(one.size() * count);
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

TEST(ServicePassTest, ReadsAtMost256KiBOfOneConnectionPerPass) {
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = handshaken_client(h, port);
  session::Conn &conn = *h.server->conns()[0];
  // Room for well over one pass's worth of bytes in the kernel; with small buffers the pass would
  // stop for lack of input and the cap would go untested.
  int big = 4 << 20;
  ASSERT_EQ(::setsockopt(conn.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big), 0);
  ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  Bytes data = acknowledgements(65536);  // 1 MiB
  // Sent from a thread of its own because a blocking send of 1 MiB may not return until the server
  // reads, and this thread does not poll until enough has piled up.
  std::thread sender([&] { test::send_all(c.get(), data); });
  // Let at least 600 KiB pile up in the server's socket first.
  int queued = 0;
  for (int i = 0; i < 5000 && queued < 600 * 1024; ++i) {
    ASSERT_EQ(::ioctl(conn.fd, FIONREAD, &queued), 0);
    if (queued < 600 * 1024) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(queued, 600 * 1024);
  uint64_t before = conn.rx_total;
  h.poll();
  // Exactly 256 KiB although at least 600 KiB were waiting, so it was the cap that ended the read
  // and not an empty socket.
  EXPECT_EQ(conn.rx_total - before, 262144u);
  sender.join();
  // The rest must arrive over later passes: the cap delays bytes but loses none.
  for (int i = 0; i < 1000 && conn.rx_total < before + data.size(); ++i) h.poll();
  EXPECT_EQ(conn.rx_total, before + data.size());
}

struct CloseCase {
  const char *name;
  // What the client sends before the server's first poll; empty for a client that sends nothing at
  // all.
  Bytes first_bytes;
  LogLevel level;
  std::string reason;
  // The state named in the close line. A wrong first byte is refused before the state moves on, so
  // those rows stay in TcpAccepted, while a valid C0 and C1 lead to Handshake.
  const char *state;
};

TEST(CloseLineTest, WrongClientsAndClosedPeers) {
  Bytes http = test::bytes_of("GET /live HTTP/1.1\r\nHost: example\r\n\r\n");
  Bytes rtmpe = test::plain_c0c1(3);
  // Only the version byte differs from a plain C0 and C1, so the refusal can rest on nothing else.
  rtmpe[0] = 0x06;
  const CloseCase rows[] = {
      {"peer closes at once", {}, LogLevel::INFO, "peer closed the connection", "TcpAccepted"},
      {"peer closes after C0 and C1", test::plain_c0c1(4), LogLevel::INFO,
       "peer closed the connection", "Handshake"},
      {"TLS ClientHello", test::tls_client_hello(), LogLevel::WARN,
       "handshake: unsupported C0 version byte 0x16 (TLS ClientHello: RTMPS client on a plain RTMP "
       "port)",
       "TcpAccepted"},
      {"HTTP request", http, LogLevel::WARN,
       "handshake: unsupported C0 version byte 0x47 (HTTP request on the RTMP port)",
       "TcpAccepted"},
      {"RTMPE", rtmpe, LogLevel::WARN,
       "handshake: unsupported C0 version byte 0x06 (RTMPE encrypted handshake, not supported)",
       "TcpAccepted"},
  };
  for (const CloseCase &row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture logs;
    ServerHarness h;
    uint16_t port = h.listen();
    UniqueFd c = client(port);
    std::string peer = "127.0.0.1:" + std::to_string(test::local_port(c.get()));
    if (!row.first_bytes.empty()) {
      ASSERT_TRUE(test::send_all(c.get(), row.first_bytes));
    }
    bool wrong_client = row.level == LogLevel::WARN;
    // Closes just the sending side, which the server reads as the end of input. The wrong clients
    // stay open, so that it is the server that ends those connections.
    if (!wrong_client) ::shutdown(c.get(), SHUT_WR);
    ASSERT_TRUE(h.queued());
    // An empty conns() also describes the time before the accept, so the loop goes on while no id
    // has been given out as well; without that it would end before its first poll.
    for (int i = 0; i < 1000 && (h.server->conns().size() == 1 || h.server->next_conn_id() == 1);
         ++i) {
      h.poll();
    }
    ASSERT_TRUE(h.server->conns().empty());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, row.level);
    // The time is 0 ms in every row because nothing advances the harness clock.
    EXPECT_EQ(logs.lines()[0].message, "RTMP conn 1 [" + peer + "]: closed in state " + row.state +
                                           " after 0 ms: " + row.reason);
    if (wrong_client) {
      EXPECT_EQ(test::read_up_to(c.get(), 1, 5000), Bytes{});  // nothing sent back
    }
  }
}

TEST(CloseLineTest, ResetIsASocketReceiveError) {
  test::LogCapture logs;
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = client(port);
  std::string peer = "127.0.0.1:" + std::to_string(test::local_port(c.get()));
  ASSERT_TRUE(h.queued());
  // Accepts the connection before the reset, so that the error turns up when reading an
  // established connection rather than during the accept.
  h.poll();
  test::reset_and_close(c);
  for (int i = 0; i < 1000 && !h.server->conns().empty(); ++i) h.poll();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, LogLevel::INFO);
  EXPECT_EQ(logs.lines()[0].message,
            "RTMP conn 1 [" + peer +
                "]: closed in state TcpAccepted after 0 ms: socket receive error: "
                "Connection reset by peer (os error 104)");
}

TEST(CloseLineTest, PeerClosingAfterStreamSetUpIsDebug) {
  test::LogCapture logs(true);
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = handshaken_client(h, port);
  // Set by hand to spare the commands that lead here. A peer leaving in the earlier states above
  // is logged at INFO; from a connection that has created its stream the same event is only DEBUG.
  h.server->conns()[0]->state = ConnState::StreamCreated;
  logs.clear();
  c.reset();
  for (int i = 0; i < 1000 && !h.server->conns().empty(); ++i) h.poll();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, LogLevel::DEBUG);
  EXPECT_NE(logs.lines()[0].message.find(
                "closed in state StreamCreated after 0 ms: peer closed the connection"),
            std::string::npos);
}

// Far more tiny messages than one pass processes: rx used to pile up until
// the connection was closed for its 8 MiB of unprocessed input. Now what
// processing has not caught up with stays in the socket (TCP slows the
// sender), rx stays at about a pass's worth, and every byte is taken.
TEST(ServicePassTest, AFloodOfTinyMessagesWaitsInTheSocket) {
  test::LogCapture logs;
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = handshaken_client(h, port);
  session::Conn &conn = *h.server->conns()[0];
  // One thread both sends and polls here, so a blocking send on a full socket would wait for reads
  // that could never come.
  ASSERT_EQ(::fcntl(c.get(), F_SETFL, ::fcntl(c.get(), F_GETFL) | O_NONBLOCK), 0);
  // 12 * 65536 messages of 16 bytes are 12 MiB, more than the 8 MiB of unprocessed input at which
  // a connection is closed.
  Bytes flood = acknowledgements(12 * 65536);
  size_t sent = 0;
  const uint64_t before = conn.rx_total;
  size_t most_unprocessed = 0;
  for (int i = 0; i < 100000 && conn.rx_total < before + flood.size(); ++i) {
    if (sent < flood.size()) {
      // A send that finds the socket full takes nothing, and the same bytes are offered again
      // after the next poll; this is how the server's slower reading reaches the sender.
      ssize_t n = ::send(c.get(), flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    h.poll();
    ASSERT_EQ(h.server->conns().size(), 1u) << logs.lines().at(0).line;
    most_unprocessed = std::max(most_unprocessed, conn.rx.unread());
  }
  EXPECT_EQ(conn.rx_total, before + flood.size());
  // Reading may overshoot a pass's worth by at most the last piece, which is why the bound adds
  // one piece to it.
  EXPECT_LE(most_unprocessed, server::kReadBytesPerPass + server::kReadPieceBytes);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ServicePassTest, ConnectionClosedForReadingIsStillFlushed) {
  test::LogCapture logs;
  ServerHarness h;
  uint16_t port = h.listen();
  UniqueFd c = handshaken_client(h, port);
  Bytes parting = test::pattern(100, 7);
  // Put straight into the send queue, with no poll before the client's end of input is there too.
  // The server then has to send these bytes before it lets the connection go.
  ASSERT_EQ(h.server->conns()[0]->tx.append(parting), Result::Ok);
  ::shutdown(c.get(), SHUT_WR);
  for (int i = 0; i < 1000 && !h.server->conns().empty(); ++i) h.poll();
  EXPECT_EQ(test::read_up_to(c.get(), 1000, 5000), parting);
  EXPECT_EQ(logs.matching("peer closed the connection").size(), 1u);
}

// Chunks of bytes [from, to) of a video message of the declared length on
// chunk stream 4 at the default chunk size: a format-0 header at its start,
// format 3 after it. from is a multiple of 128.
Bytes message_chunks(uint32_t declared, size_t from, size_t to) {
  Bytes out;
  for (size_t at = from; at < to; at += 128) {
    if (at == 0) {
      Bytes header = test::hex("04 000000 000000 09 00000000");
      // Bytes 4 to 6 of the header are the message length, high byte first; the basic header and
      // the three-byte timestamp come before them.
      header[4] = static_cast<uint8_t>(declared >> 16);
      header[5] = static_cast<uint8_t>(declared >> 8);
      header[6] = static_cast<uint8_t>(declared);
      out.insert(out.end(), header.begin(), header.end());
    } else {
      // Format 3 in the top two bits and chunk stream 4 in the rest: the chunk continues the
      // message begun by the format-0 header, so a later call can carry on where an earlier one
      // stopped.
      out.push_back(0xC4);
    }
    // Each chunk is filled with its own number modulo 256, and the last is shorter if to is not a
    // multiple of 128.
    out.insert(out.end(), std::min<size_t>(128, to - at), static_cast<uint8_t>(at / 128));
  }
  return out;
}

TEST(InputBudgetTest, TheLargestHoldersAreClosedFirstAndSmallOnesKeepTheirBytes) {
  constexpr uint64_t kKiB = 1024;
  test::LogCapture logs;
  ServerSettings settings;
  // 1 MiB for all connections together, small enough for four clients to pass it.
  settings.partial_message_budget = 1024 * kKiB;
  ServerHarness h(config_with(0, 16), settings);
  uint16_t port = h.listen();
  std::vector<UniqueFd> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(handshaken_client(h, port));
    // Only after the handshake, whose helper waits for its answer; from here on feed sends and
    // polls on the same thread and must not block.
    ASSERT_EQ(
        ::fcntl(peers.back().get(), F_SETFL, ::fcntl(peers.back().get(), F_GETFL) | O_NONBLOCK), 0);
  }
  ASSERT_EQ(ids_of(*h.server), (std::vector<int64_t>{1, 2, 3, 4}));
  // A closed connection yields UINT64_MAX, which no expected amount equals, so a wait for a
  // holding cannot succeed by mistake once its connection is gone.
  auto held = [&](int64_t id) {
    const session::Conn *conn = h.server->find_conn(id);
    return conn != nullptr ? conn->input_held : UINT64_MAX;
  };
  // Sends to peer id while polling, until done holds; a peer the server has
  // closed takes no more.
  auto feed = [&](int64_t id, const Bytes &bytes, const std::function<bool()> &done) {
    // Ids were given out in the order the clients came, starting at 1, so id 3 is peers[2].
    const int fd = peers[static_cast<size_t>(id - 1)].get();
    size_t sent = 0;
    for (int i = 0; i < 20000 && !done(); ++i) {
      if (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        // An error other than a full socket means the server has closed this peer. Counting
        // everything as sent stops the sending, while the polling goes on until done holds.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = bytes.size();
      }
      h.poll();
    }
    return done();
  };
  auto closes = [&] { return logs.matching("server-wide budget for partly received messages"); };

  // Within the budget everyone keeps what it has; storage for a message
  // grows with what arrived, up to its length.
  ASSERT_TRUE(
      feed(1, message_chunks(96 * kKiB, 0, 64 * kKiB), [&] { return held(1) == 64 * kKiB; }));
  ASSERT_TRUE(
      feed(2, message_chunks(600 * kKiB, 0, 256 * kKiB), [&] { return held(2) == 256 * kKiB; }));
  // The third passes the budget in its own turn while it holds the most.
  ASSERT_TRUE(feed(3, message_chunks(4096 * kKiB, 0, 1024 * kKiB),
                   [&] { return h.server->find_conn(3) == nullptr; }));
  EXPECT_TRUE(test::wait_closed(peers[2].get(), 5000));
  EXPECT_EQ(ids_of(*h.server), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(held(1), 64 * kKiB);
  EXPECT_EQ(held(2), 256 * kKiB);
  // 64 + 256 KiB: what the third connection held has left the total along with it.
  EXPECT_EQ(h.server->input_held_total(), 320 * kKiB);
  ASSERT_EQ(closes().size(), 1u);
  EXPECT_EQ(closes()[0].level, LogLevel::WARN);
  EXPECT_EQ(closes()[0].message.rfind("RTMP conn 3 [", 0), 0u) << closes()[0].message;
  EXPECT_NE(closes()[0].message.find(
                "server-wide budget for partly received messages (1048576 bytes) reached: this "
                "connection held the most, "),
            std::string::npos)
      << closes()[0].message;

  // The second grows to 600 KiB; the fourth then passes the budget with
  // 512 KiB, and the second, which holds more, gives way.
  ASSERT_TRUE(feed(2, message_chunks(600 * kKiB, 256 * kKiB, 599 * kKiB),
                   [&] { return held(2) == 600 * kKiB; }));
  // The second was sent 599 of its 600 KiB, since a completed message would free its storage. With
  // 64 + 600 KiB held, 360 KiB are left, so the fourth passes the budget on its way to 512 KiB. It
  // is the second that closes, although the fourth caused the excess, because 600 is more than
  // 512.
  ASSERT_TRUE(feed(4, message_chunks(4096 * kKiB, 0, 512 * kKiB),
                   [&] { return h.server->find_conn(2) == nullptr && held(4) == 512 * kKiB; }));
  EXPECT_TRUE(test::wait_closed(peers[1].get(), 5000));
  EXPECT_EQ(ids_of(*h.server), (std::vector<int64_t>{1, 4}));
  // 64 KiB of the first and 512 KiB of the fourth; the second's 600 KiB are free again.
  EXPECT_EQ(h.server->input_held_total(), 576 * kKiB);
  ASSERT_EQ(closes().size(), 2u);
  EXPECT_EQ(closes()[1].message.rfind("RTMP conn 2 [", 0), 0u) << closes()[1].message;
  // 600 * 1024 = 614400: the line gives the storage held, not the 599 KiB that had arrived.
  EXPECT_NE(closes()[1].message.find("this connection held the most, 614400 bytes"),
            std::string::npos)
      << closes()[1].message;

  // The small holder lost nothing: its message completes.
  ASSERT_TRUE(
      feed(1, message_chunks(96 * kKiB, 64 * kKiB, 96 * kKiB), [&] { return held(1) == 0; }));
  EXPECT_EQ(test::peer_state(peers[0].get()), test::PeerState::Quiet);
  EXPECT_EQ(ids_of(*h.server), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(closes().size(), 2u);
  // The first's 64 KiB were released when its message completed, which leaves only the fourth's
  // unfinished one.
  EXPECT_EQ(h.server->input_held_total(), 512 * kKiB);
}

}  // namespace
}  // namespace kavrel::server
