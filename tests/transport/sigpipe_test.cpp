// Writes to a peer that has reset the connection, plain and TLS, in the
// handshake and mid-stream, in forked children: with the default SIGPIPE
// disposition the process must survive, and a handler the application
// installed must stay installed and never fire.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/sockets.h"
#include "support/tls_peer.h"
#include "transport/tls_server.h"
#include "transport/transport.h"

namespace kavrel::transport {
namespace {

using test::SocketPair;
using Status = TlsAcceptResult::Status;

volatile sig_atomic_t g_sigpipes = 0;

void count_sigpipe(int, siginfo_t *, void *) { g_sigpipes = g_sigpipes + 1; }

struct Peers {
  const TlsServerContext *context;
  std::string ca_path;
};

bool sigpipe_is(void (*handler)(int)) {
  struct sigaction current = {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == handler;
}

bool counting_handler_installed() {
  struct sigaction current = {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == count_sigpipe;
}

// Each scenario makes the peer reset, takes the pending ECONNRESET, and then
// lets the library write, which meets EPIPE. Returns whether the library
// reported the failure as it should.

bool plain_mid_stream() {
  SocketPair pair = test::connected_pair();
  Transport t = Transport::create_plain(pair.client.release());
  test::reset_and_close(pair.server);
  test::await_reset(t.fd());
  IoWant want = IoWant::None;
  return t.send("x", 1, want) == -1;
}

bool tls_client_mid_handshake(const Peers &peers) {
  SocketPair pair = test::connected_pair();
  test::reset_and_close(pair.server);
  test::await_reset(pair.client.get());
  Transport out;
  // The first step writes the ClientHello.
  return Transport::connect_tls(pair.client.release(), "localhost", peers.ca_path, false,
                                std::chrono::seconds(10), steady_clock(), out) == Result::Handshake;
}

bool tls_server_mid_handshake(const Peers &peers) {
  SocketPair pair = test::connected_pair();
  std::vector<uint8_t> hello = test::tls_client_hello();
  if (::send(pair.client.get(), hello.data(), hello.size(), 0) !=
      static_cast<ssize_t>(hello.size())) {
    return false;
  }
  test::reset_and_close(pair.client);
  test::await_reset(pair.server.get());
  // Bytes that arrived before the reset stay readable: the first step reads
  // the ClientHello and writes its answer into the reset connection.
  TlsAcceptResult result = accept_tls(*peers.context, pair.server.release());
  return result.status == Status::Failed && result.error == Result::Handshake;
}

bool tls_mid_stream(const Peers &peers, bool client_writes) {
  test::TlsClientOptions options;
  options.ca_file = peers.ca_path;
  test::TlsLink link = test::connect_over_loopback(*peers.context, options);
  if (link.client_result != Result::Ok || link.server.status != Status::Done) return false;
  Transport &writer = client_writes ? link.client : link.server.transport;
  Transport &resetter = client_writes ? link.server.transport : link.client;
  test::UniqueFd peer(::dup(resetter.fd()));
  resetter.close();
  test::reset_and_close(peer);
  test::await_reset(writer.fd());
  IoWant want = IoWant::None;
  return writer.send("x", 1, want) == -1;
}

// The child's whole run; its exit code names the first check that failed.
int run_child(const Peers &peers, bool with_handler) {
  if (with_handler) {
    struct sigaction handler = {};
    handler.sa_sigaction = count_sigpipe;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    if (::sigaction(SIGPIPE, &handler, nullptr) != 0) return 2;
  } else if (!sigpipe_is(SIG_DFL)) {
    return 3;
  }

  if (!tls_client_mid_handshake(peers)) return 10;
  if (!tls_server_mid_handshake(peers)) return 11;
  if (!plain_mid_stream()) return 12;
  // Nothing was wrapped as TLS yet, so nothing touched the disposition.
  if (!with_handler && !sigpipe_is(SIG_DFL)) return 13;
  if (!tls_mid_stream(peers, true)) return 14;
  if (!tls_mid_stream(peers, false)) return 15;
  if (with_handler) {
    if (!counting_handler_installed()) return 20;
    if (g_sigpipes != 0) return 21;
  } else if (!sigpipe_is(SIG_IGN)) {
    return 22;  // the first TLS transport set SIGPIPE to be ignored
  }
  return 0;
}

class SigpipeTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { server_ = new test::LocalTlsServer(); }
  static void TearDownTestSuite() { delete server_; }

  static test::LocalTlsServer *server_;
};

test::LocalTlsServer *SigpipeTest::server_ = nullptr;

TEST_P(SigpipeTest, WritesToAResetPeerFailWithoutSignal) {
  const bool with_handler = GetParam();
  Peers peers{&server_->context, server_->pki.ca_path()};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // whatever the test runner had
    _exit(run_child(peers, with_handler));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "child killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check, see run_child";
}

INSTANTIATE_TEST_SUITE_P(Dispositions, SigpipeTest, ::testing::Values(false, true),
                         [](const auto &info) {
                           return info.param ? "HandlerInstalled" : "DefaultDisposition";
                         });

}  // namespace
}  // namespace kavrel::transport
