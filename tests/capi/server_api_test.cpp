// The server family of exported functions, used as an application uses
// them, against real loopback clients: creation rules, the handshake answer
// of one poll, the connection limits, listening errors, stop and restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavrel.h"
#include "support/sockets.h"
#include "support/stderr_capture.h"
#include "support/tls_certs.h"
#include "transport/unique_fd.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kavrel::transport::UniqueFd;
namespace test = kavrel::test;

// unique_ptr does not call its deleter for a null pointer, so a refused create can be held in a
// ServerPtr too.
struct ServerDeleter {
  void operator()(kavrel_server *s) const { kavrel_server_destroy(s); }
};
using ServerPtr = std::unique_ptr<kavrel_server, ServerDeleter>;

// Without an argument the record is all zeros, which asks for the defaults. The record is a local
// copy that ends with this call, while the server lives on.
ServerPtr make_server(kavrel_server_config config = {}) {
  return ServerPtr(kavrel_server_create(&config));
}

// Listens on a free loopback port and gives it.
uint16_t listen_free(kavrel_server *s) {
  // The port is picked before listen binds it, so another process may take it in between. A failed
  // listen therefore tries again with a newly picked port, 20 times at most.
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = test::free_loopback_port();
    if (kavrel_server_listen(s, ("127.0.0.1:" + std::to_string(port)).c_str()) == KAVREL_OK)
      return port;
  }
  ADD_FAILURE() << "no free port to listen on";
  return 0;
}

// Sends C0 and C1 and returns without waiting for the answer: the server runs only inside
// kavrel_server_poll, which the test calls afterwards on this same thread. A source address, when
// given, makes the client appear under another IP.
UniqueFd rtmp_client(uint16_t port, uint64_t seed, const std::string &source = {}) {
  UniqueFd fd = test::connect_to("127.0.0.1", port, source);
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(test::send_all(fd.get(), test::plain_c0c1(seed)));
  return fd;
}

// The full answer is S0, S1 and S2: 1 + 1536 + 1536 = 3073 bytes. No poll runs during the read, so
// the bytes must come from polls made before.
bool answered(int fd) { return test::read_up_to(fd, 3073, 5000).size() == 3073; }

TEST(ServerApiTest, CreateRules) {
  EXPECT_EQ(kavrel_server_create(nullptr), nullptr);
  test::TestPki pki;
  test::CertFiles files =
      pki.issue("server", {.common_name = "localhost", .dns_names = {"localhost"}});
  std::string missing = pki.dir() + "/missing.pem";
  struct Row {
    const char *name;
    int32_t tls;
    const char *cert;
    const char *key;
    bool created;
  };
  // The path pointers borrow from files and missing, which must stay alive and unchanged until the
  // loop ends.
  const Row rows[] = {
      {"plain, no paths", 0, nullptr, nullptr, true},
      {"TLS with its files", 1, files.chain_path.c_str(), files.key_path.c_str(), true},
      {"TLS, empty certificate path", 1, "", files.key_path.c_str(), false},
      {"TLS, no key path", 1, files.chain_path.c_str(), nullptr, false},
      {"TLS, path not UTF-8", 1, "\xC3\x28", files.key_path.c_str(), false},
      {"TLS, missing files", 1, missing.c_str(), missing.c_str(), false},
      {"TLS, key given as certificate", 1, files.key_path.c_str(), files.key_path.c_str(), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    kavrel_server_config config = {};
    config.tls = row.tls;
    config.cert_file = row.cert;
    config.key_file = row.key;
    ServerPtr s(kavrel_server_create(&config));
    EXPECT_EQ(s != nullptr, row.created);
  }
  kavrel_server_stop(nullptr);
  kavrel_server_destroy(nullptr);
}

// The clock starts before the first refusal and is read after the second. One wait of 30 seconds
// in either would already pass the limit of 10.
TEST(ServerApiTest, PollWithoutListenerReturnsAtOnce) {
  ServerPtr s = make_server();
  ASSERT_NE(s, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kavrel_server_poll(s.get(), 30000), KAVREL_ERR_INVALID);
  listen_free(s.get());
  // With a listener, a poll that finds nothing to do within its timeout is a success, not an
  // error.
  EXPECT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  kavrel_server_stop(s.get());
  EXPECT_EQ(kavrel_server_poll(s.get(), 30000), KAVREL_ERR_INVALID);
  // Neither refusal slept for its 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(kavrel_server_poll(nullptr, 0), KAVREL_ERR_INVALID);
}

TEST(ServerApiTest, OnePollAnswersC0AndC1WithS0S1AndS2) {
  ServerPtr s = make_server();
  uint16_t port = listen_free(s.get());
  UniqueFd c = test::connect_to("127.0.0.1", port);
  Bytes c0c1 = test::plain_c0c1(77);
  ASSERT_TRUE(test::send_all(c.get(), c0c1));
  // A single call with no waiting time has to accept the connection, read C0 and C1 and send the
  // answer.
  ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  Bytes answer = test::read_up_to(c.get(), 3073, 5000);
  ASSERT_EQ(answer.size(), 3073u);
  EXPECT_EQ(test::peer_state(c.get()), test::PeerState::Quiet);  // exactly 3073
  EXPECT_EQ(answer[0], 3);
  // S2 echoes C1, its time field aside.
  EXPECT_TRUE(std::equal(answer.begin() + 1537, answer.begin() + 1537 + 4, c0c1.begin() + 1));
  // S2 starts at 1 + 1536 = 1537 in the answer and C1 at 1 in what was sent. Skipping the first 8
  // bytes of both leaves offsets 1545 and 9, and 1528 bytes to compare.
  EXPECT_TRUE(std::equal(answer.begin() + 1537 + 8, answer.end(), c0c1.begin() + 9));
}

TEST(ServerApiTest, FifthConnectionFromOneAddressIsRefusedWithTheDefaults) {
  ServerPtr s = make_server();
  uint16_t port = listen_free(s.get());
  // The vector keeps the four sockets open; a client closed at the end of its loop round would no
  // longer count against the limit.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(rtmp_client(port, i));
    ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
    EXPECT_TRUE(answered(clients.back().get())) << i;
  }
  UniqueFd fifth = rtmp_client(port, 4);
  ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  // The connection past the limit for its address is closed, unlike one past max_connections,
  // which is left waiting.
  EXPECT_TRUE(test::wait_closed(fifth.get(), 5000));
  UniqueFd other = rtmp_client(port, 5, "127.0.0.2");
  ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  EXPECT_TRUE(answered(other.get()));
  for (const UniqueFd &c : clients) EXPECT_EQ(test::peer_state(c.get()), test::PeerState::Quiet);
}

TEST(ServerApiTest, MaxConnectionsHolds) {
  kavrel_server_config config = {};
  config.max_connections = 2;
  ServerPtr s = make_server(config);
  uint16_t port = listen_free(s.get());
  // Three clients from one address stay below the default limit of four, so only max_connections
  // can hold the third one back.
  UniqueFd a = rtmp_client(port, 1), b = rtmp_client(port, 2), c = rtmp_client(port, 3);
  // Three polls give the server a turn for each client, so the third one's silence is not just a
  // lack of polling.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  EXPECT_TRUE(answered(a.get()));
  EXPECT_TRUE(answered(b.get()));
  EXPECT_EQ(test::peer_state(c.get()), test::PeerState::Quiet);  // waits, not refused

  a.reset();
  bool third = false;
  // The server notices the closed client only while polling, and the freed place may be filled in
  // a later call, so the test polls until data shows up, 200 times at most.
  for (int i = 0; i < 200 && !third; ++i) {
    ASSERT_EQ(kavrel_server_poll(s.get(), 1), KAVREL_OK);
    third = test::peer_state(c.get()) == test::PeerState::Data;
  }
  EXPECT_TRUE(third);
  EXPECT_TRUE(answered(c.get()));
}

TEST(ServerApiTest, ListenErrors) {
  ServerPtr s = make_server();
  // Broken brackets and text that is not UTF-8 count as invalid arguments. A port that is missing,
  // not a number or above 65535 comes back as an I/O error.
  const std::pair<const char *, int> rows[] = {
      {"[::1", KAVREL_ERR_INVALID},       {"[::1]x", KAVREL_ERR_INVALID},
      {"\xE2\x82", KAVREL_ERR_INVALID},   {"localhost:abc", KAVREL_ERR_IO},
      {"127.0.0.1:70000", KAVREL_ERR_IO}, {"127.0.0.1:", KAVREL_ERR_IO},
  };
  for (const auto &[address, code] : rows) {
    SCOPED_TRACE(address);
    EXPECT_EQ(kavrel_server_listen(s.get(), address), code);
    EXPECT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_ERR_INVALID);  // still not listening
  }
  EXPECT_EQ(kavrel_server_listen(s.get(), nullptr), KAVREL_ERR_INVALID);
  EXPECT_EQ(kavrel_server_listen(nullptr, "127.0.0.1:0"), KAVREL_ERR_INVALID);
}

TEST(ServerApiTest, SecondListenOnAPortInUseFailsAndTheFirstStillServes) {
  ServerPtr s = make_server();
  uint16_t port = listen_free(s.get());
  // The failed call must leave the first listener in place, which the client below proves by
  // getting its answer.
  EXPECT_EQ(kavrel_server_listen(s.get(), ("127.0.0.1:" + std::to_string(port)).c_str()),
            KAVREL_ERR_IO);
  UniqueFd c = rtmp_client(port, 9);
  ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  EXPECT_TRUE(answered(c.get()));
}

TEST(ServerApiTest, TwoListenersBothServe) {
  ServerPtr s = make_server();
  uint16_t first = listen_free(s.get()), second = listen_free(s.get());
  UniqueFd a = rtmp_client(first, 1), b = rtmp_client(second, 2);
  // One poll has to serve both listeners, not one listener per call.
  ASSERT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_OK);
  EXPECT_TRUE(answered(a.get()));
  EXPECT_TRUE(answered(b.get()));
}

// Connection ids, as the close lines on standard error show them.
TEST(ServerApiTest, IdsKeepRisingAcrossStopAndListen) {
  // The capture is set up before the server, so it is in place for whatever the server logs.
  test::StderrCapture err;
  ServerPtr s = make_server();
  // Opens a connection, closes it without sending a byte, and polls until the close line with the
  // wanted id appears. The silent client explains the state TcpAccepted in the text. The port is a
  // parameter because it changes after the restart.
  auto close_line_of = [&](uint16_t port, int64_t id) {
    UniqueFd c = test::connect_to("127.0.0.1", port);
    std::string prefix = "RTMP conn " + std::to_string(id) +
                         " [127.0.0.1:" + std::to_string(test::local_port(c.get())) +
                         "]: closed in state TcpAccepted after ";
    // The prefix above needs the client's local port, so it is built while the socket is still
    // open.
    c.reset();
    for (int i = 0; i < 500 && err.text().find(prefix) == std::string::npos; ++i) {
      EXPECT_EQ(kavrel_server_poll(s.get(), 1), KAVREL_OK);
    }
    return err.text().find(prefix) != std::string::npos;
  };
  uint16_t port = listen_free(s.get());
  EXPECT_TRUE(close_line_of(port, 1));
  EXPECT_TRUE(close_line_of(port, 2));
  kavrel_server_stop(s.get());
  EXPECT_EQ(kavrel_server_poll(s.get(), 0), KAVREL_ERR_INVALID);
  port = listen_free(s.get());
  // The id goes on to 3 after the stop; starting again at 1 would make the search for this prefix
  // fail.
  EXPECT_TRUE(close_line_of(port, 3));
  std::string text = err.text();
  EXPECT_NE(text.find("[INFO] conn.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(" ms: peer closed the connection\n"), std::string::npos) << text;
}

}  // namespace
