// The openssl command's client against the library's server context on
// loopback: TLS 1.2 completes (chain verified, chosen suite, ffdhe2048 for
// DHE) and TLS 1.3 is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/sockets.h"
#include "support/tls_peer.h"
#include "transport/tls_server.h"

namespace kavrel::transport {
namespace {

using Status = TlsAcceptResult::Status;

// Each row is one run of the openssl command against its own loopback listener, with one server
// context shared by the rows. The library's accept waits on a second thread while the test runs
// the command to its end and then joins, so both outcomes are known before they are compared. A
// completing row needs exit code 0 and Done; a refused one needs a nonzero exit code and Failed
// with Handshake. Texts from the row are then looked up in the client's output.
struct Row {
  const char *name;
  std::vector<std::string> options;
  bool completes;
  std::vector<std::string> output_has;
};

TEST(OpensslSClientTest, ProtocolVersionsAndSuites) {
  const test::LocalTlsServer server;

  const Row rows[] = {
      {"TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       true,
       {"New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256", "Verify return code: 0 (ok)"}},
      {"TLS 1.2 with a DHE suite gets the 2048-bit group",
       {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"},
       true,
       {"New, TLSv1.2, Cipher is DHE-RSA-AES256-GCM-SHA384", "Server Temp Key: DH, 2048 bits"}},
      {"TLS 1.2 with the client's default suites", {"-tls1_2"}, true, {"New, TLSv1.2, Cipher is"}},
      {"TLS 1.3 is refused", {"-tls1_3"}, false, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::LoopbackListener listener = test::listen_loopback();
    // This has to start before run_process: the test thread is held there until the client ends,
    // so it could not answer the handshake itself.
    test::TlsAcceptThread handshake(server.context, listener.fd.get());
    // With -verify_return_error a bad chain or host name aborts the handshake instead of only
    // being printed, so it reaches the exit code too.
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(listener.port),
                                     "-servername",
                                     "localhost",
                                     "-verify_hostname",
                                     "localhost",
                                     "-CAfile",
                                     server.pki.ca_path(),
                                     "-verify_return_error"};
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    // Standard input is /dev/null: s_client ends right after the handshake.
    test::ProcessResult client = test::run_process(argv);
    // Joined before the first ASSERT, so the server's result is complete whichever check ends the
    // test.
    TlsAcceptResult result = handshake.join();

    ASSERT_TRUE(client.exited) << client.output;
    if (row.completes) {
      EXPECT_EQ(client.exit_code, 0) << client.output;
      EXPECT_EQ(result.status, Status::Done);
      EXPECT_TRUE(result.transport.is_tls());
    } else {
      EXPECT_NE(client.exit_code, 0) << client.output;
      EXPECT_EQ(result.status, Status::Failed);
      EXPECT_EQ(result.error, Result::Handshake);
    }
    for (const std::string &text : row.output_has) {
      EXPECT_NE(client.output.find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                             << client.output;
    }
  }
}

}  // namespace
}  // namespace kavrel::transport
