// The openssl command's client against the library's server context on
// loopback: TLS 1.2 completes (chain verified, chosen suite, ffdhe2048 for
// DHE where this OpenSSL has DHE) and TLS 1.3 is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/sockets.h"
#include "support/tls_features.h"
#include "support/tls_peer.h"
#include "transport/tls_server.h"

namespace kavrel::transport {
namespace {

using Status = TlsAcceptResult::Status;

// One client run against a fresh server. The options go to the end of the command line, completes
// picks which set of expectations applies, and output_has is searched for in both cases. The
// needs_ members default to nothing, so a row that leaves them out asks for no particular suite or
// group.
struct Row {
  const char *name;
  std::vector<std::string> options;
  bool completes;
  std::vector<std::string> output_has;
  std::vector<std::string> needs_suites = {};
  bool needs_ffdhe2048 = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class OpensslSClientTest : public ::testing::TestWithParam<Row> {};

TEST_P(OpensslSClientTest, ProtocolVersionsAndSuites) {
  const Row &row = GetParam();
  const std::string missing = test::missing_tls12(row.needs_suites, row.needs_ffdhe2048);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const test::LocalTlsServer server;

  test::LoopbackListener listener = test::listen_loopback();
  // The accept needs its own thread because run_process holds this one until the client has ended.
  // The listener keeps its descriptor and so must outlive the join.
  test::TlsAcceptThread handshake(server.context, listener.fd.get());
  // With -verify_return_error a bad chain or host name ends the handshake. Without it s_client
  // only reports the problem and carries on, and exit code 0 would prove nothing about
  // verification.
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
  TlsAcceptResult result = handshake.join();

  // Asserted first, since an exit code means something only for a child that exited by itself.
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

// The row with the client's default suites stops its expected text before the suite name, so any
// TLS 1.2 suite satisfies it. Row names become test name suffixes and must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpensslSClientTest,
    ::testing::Values(
        Row{"Tls12EcdheRsaAes128Gcm",
            {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
            true,
            {"New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256", "Verify return code: 0 (ok)"},
            {"ECDHE-RSA-AES128-GCM-SHA256"}},
        Row{"Tls12DheGetsThe2048BitGroup",
            {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"},
            true,
            {"New, TLSv1.2, Cipher is DHE-RSA-AES256-GCM-SHA384", "Server Temp Key: DH, 2048 bits"},
            {"DHE-RSA-AES256-GCM-SHA384"},
            true},
        Row{"Tls12WithTheClientsDefaultSuites", {"-tls1_2"}, true, {"New, TLSv1.2, Cipher is"}},
        Row{"Tls13IsRefused", {"-tls1_3"}, false, {}}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::transport
