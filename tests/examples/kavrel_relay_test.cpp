// The kavrel-relay example program as a user runs it: ffprobe's digest
// handshake against it, its argument errors, and its stop on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_client.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

using test::has_tool;
using Relay = test::RelayProcess;

const std::string kRelay = test::relay_program();

TEST(KavrelRelayTest, FfprobeAcceptsTheDigestAnswer) {
  if (!has_tool("ffprobe", "-version") || !has_tool("timeout", "--version"))
    GTEST_SKIP() << "ffprobe is not installed";
  Relay relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/x";
  // The commands after the handshake get no answer yet; the timeouts end it.
  test::ProcessResult probe = test::run_process(
      {"timeout", "-k", "2", "15", "ffprobe", "-v", "debug", "-rw_timeout", "3000000", url});
  EXPECT_NE(probe.output.find("Handshaking..."), std::string::npos) << probe.output;
  EXPECT_EQ(probe.output.find("Server response validating failed"), std::string::npos)
      << probe.output;
  EXPECT_EQ(probe.output.find("Signature mismatch"), std::string::npos) << probe.output;
  // ffprobe sends C2 only after it has verified S1 and S2, and C2 is what
  // takes the connection to Connected.
  EXPECT_TRUE(relay.wait_for("]: closed in state Connected after ")) << relay.stderr_text();
  EXPECT_EQ(relay.child().stop(SIGTERM, 10000), 0);
  EXPECT_NE(relay.stderr_text().find("kavrel-relay: stopped"), std::string::npos);
}

TEST(KavrelRelayTest, StopsCleanlyOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Relay relay;
    ASSERT_TRUE(relay.start({"--max-connections", "3", "--chunk-size", "4096"}))
        << relay.stderr_text();
    transport::UniqueFd c = test::connect_to("127.0.0.1", relay.port());
    ASSERT_TRUE(test::send_all(c.get(), test::plain_c0c1(1)));
    EXPECT_EQ(test::read_up_to(c.get(), 3073, 10000).size(), 3073u);
    EXPECT_EQ(relay.child().stop(sig, 10000), 0);
    EXPECT_TRUE(test::wait_closed(c.get(), 5000));
    std::string err = relay.stderr_text();
    EXPECT_NE(err.find("kavrel-relay: listening on 127.0.0.1:" + std::to_string(relay.port()) +
                       " (RTMP)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kavrel-relay: stopped"), std::string::npos) << err;
  }
}

TEST(KavrelRelayTest, ServesRtmpsWithCertificateAndKey) {
  test::TestPki pki;
  test::CertFiles files =
      pki.issue("relay", {.common_name = "localhost", .dns_names = {"localhost"}});
  Relay relay;
  ASSERT_TRUE(relay.start({"--cert", files.chain_path, "--key", files.key_path}))
      << relay.stderr_text();
  EXPECT_NE(relay.stderr_text().find("(RTMPS)"), std::string::npos);
  // A plain RTMP client gets no RTMP answer from a TLS port.
  transport::UniqueFd c = test::connect_to("127.0.0.1", relay.port());
  ASSERT_TRUE(test::send_all(c.get(), test::plain_c0c1(2)));
  EXPECT_TRUE(test::wait_closed(c.get(), 10000));
  EXPECT_EQ(relay.child().stop(SIGTERM, 10000), 0);
}

TEST(KavrelRelayTest, ArgumentErrors) {
  test::TempDir dir;
  std::string missing = dir.path() + "/missing.pem";
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    const char *message;
  };
  const Row rows[] = {
      {{"--help"}, 0, "usage: kavrel-relay"},
      {{"--chunk-size"}, 2, "--chunk-size needs a whole number"},
      {{"--max-connections", "12x"}, 2, "--max-connections needs a whole number"},
      {{"--max-conns-per-ip", "99999999999"}, 2, "--max-conns-per-ip needs a whole number"},
      {{"--cert", missing}, 2, "--cert and --key go together"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--cert", missing, "--key", missing}, 1, "cannot create the server"},
      {{"[::1"}, 1, "cannot listen on [::1: Internal error"},
      {{"127.0.0.1:70000"}, 1, "cannot listen on 127.0.0.1:70000: I/O error"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.message);
    std::vector<std::string> argv = {kRelay};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    test::ProcessResult result = test::run_process(argv);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_NE(result.output.find(row.message), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace kavrel
