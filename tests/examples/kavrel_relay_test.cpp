// The kavrel-relay example program as a user runs it: ffprobe's digest
// handshake against it, its argument errors, and its stop on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/relay_process.h"
#include "support/rtmp_peer.h"
#include "support/sockets.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::has_tool;
using test::read_file;
using Relay = test::RelayProcess;
using test::CertSpec;

// Tests that expect the program to end by itself pass this path to run_process; the others start
// it through Relay, which also supplies the port and the captured stderr.
const std::string kRelay = test::relay_program();

TEST(KavrelRelayTest, FfprobeAcceptsTheDigestAnswer) {
  // timeout wraps the ffprobe run below, so the test needs both tools.
  if (!has_tool("ffprobe", "-version") || !has_tool("timeout", "--version"))
    GTEST_SKIP() << "ffprobe is not installed";
  Relay relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  // The stream part "/x" is two characters long, which is what the substr below cuts off to get
  // the expected tcUrl; a longer stream name needs a different count. ffprobe's -rw_timeout is in
  // microseconds, so it gives up after 3 seconds, well inside the 15 that timeout allows.
  std::string url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/x";
  // Nothing publishes x, so the player waits until its read timeout.
  test::ProcessResult probe = test::run_process(
      {"timeout", "-k", "2", "15", "ffprobe", "-v", "debug", "-rw_timeout", "3000000", url});
  // This line must be present for the two absence checks below to mean anything: a run that never
  // reached the handshake would lack the failure messages too.
  EXPECT_NE(probe.output.find("Handshaking..."), std::string::npos) << probe.output;
  EXPECT_EQ(probe.output.find("Server response validating failed"), std::string::npos)
      << probe.output;
  EXPECT_EQ(probe.output.find("Signature mismatch"), std::string::npos) << probe.output;
  // ffprobe sends C2, and then connect, only after it has verified S1 and S2.
  EXPECT_TRUE(
      relay.wait_for("]: connect app=live tcUrl=" + url.substr(0, url.size() - 2) + " flashVer="))
      << relay.stderr_text();
  // Stop first and read stderr afterwards, since the last line is written only during shutdown.
  EXPECT_EQ(relay.child().stop(SIGTERM, 10000), 0);
  EXPECT_NE(relay.stderr_text().find("kavrel-relay: stopped"), std::string::npos);
}

// ffmpeg opens its output only once the server has answered publish with
// NetStream.Publish.Start, so muxed frames prove connect, createStream and
// publish went through; a second publisher of the name meanwhile is refused,
// which the relay logs.
TEST(KavrelRelayTest, FfmpegPublishes) {
  if (!has_tool("ffmpeg", "-version") || !has_tool("timeout", "--version"))
    GTEST_SKIP() << "ffmpeg is not installed";
  Relay relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  // Kept without the stream name because ffmpeg's output URL adds "/x" while the tcUrl expected in
  // the relay's log is this string alone.
  const std::string app_url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live";
  test::TempDir dir;
  const std::string ffmpeg_err = dir.path() + "/ffmpeg.err";
  test::Process ffmpeg;
  std::string error;
  // -re paces the two seconds of video in real time, so ffmpeg still holds the name x while the
  // second peer tries to take it.
  ASSERT_TRUE(ffmpeg.start(
      {"timeout",  "-k",  "2",           "20",      "ffmpeg",  "-hide_banner",
       "-nostdin", "-re", "-f",          "lavfi",   "-i",      "testsrc=size=160x120:rate=25",
       "-t",       "2",   "-c:v",        "libx264", "-preset", "ultrafast",
       "-f",       "flv", app_url + "/x"},
      {.output_file = ffmpeg_err}, error))
      << error;
  // Polls ffmpeg's log every 5 ms, for at least 10 seconds (2000 rounds) before giving up. Without
  // this wait the second peer could publish x first, and ffmpeg would be the one refused.
  bool opened = false;
  for (int i = 0; i < 2000 && !opened; ++i) {
    opened =
        read_file(ffmpeg_err).find("Output #0, flv, to '" + app_url + "/x'") != std::string::npos;
    if (!opened) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(opened) << read_file(ffmpeg_err) << relay.stderr_text();

  test::RtmpPeer second;
  // Each step depends on the one before it, so a failure ends the test here; only the publish that
  // follows is meant to be refused.
  ASSERT_EQ(second.connect("127.0.0.1", relay.port()), Result::Ok);
  ASSERT_EQ(second.handshake(), Result::Ok);
  ASSERT_EQ(second.rtmp_connect(), Result::Ok);
  ASSERT_EQ(second.create_stream(), Result::Ok);
  test::CommandReply reply;
  EXPECT_EQ(second.publish("x", &reply), Result::Protocol);
  EXPECT_EQ(reply.status.description, "Route already publishing");
  second.close();

  // Signal 0 lets ffmpeg run to its own end instead of interrupting it. Any exit code passes, and
  // the log checks below decide whether it published.
  EXPECT_GE(ffmpeg.stop(0, 20000), 0);
  const std::string out = read_file(ffmpeg_err);
  EXPECT_NE(out.find("frame="), std::string::npos) << out;
  EXPECT_EQ(out.find("Server error"), std::string::npos) << out;
  const std::string err = relay.stderr_text();
  EXPECT_NE(err.find("]: connect app=live tcUrl=" + app_url +
                     " flashVer=FMLE/3.0 (compatible; "
                     "Lavf"),
            std::string::npos)
      << err;
  // The relay's side of the refusal, with the same description that the second peer read from its
  // reply.
  EXPECT_NE(err.find("]: onStatus error NetStream.Publish.BadName on stream 0: Route already "
                     "publishing"),
            std::string::npos)
      << err;
  EXPECT_EQ(relay.child().stop(SIGTERM, 10000), 0);
}

TEST(KavrelRelayTest, StopsCleanlyOnSigintAndSigterm) {
  // Every signal gets a fresh relay and a fresh client, because the first round ends with the
  // process gone.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Relay relay;
    ASSERT_TRUE(relay.start({"--max-connections", "3", "--chunk-size", "4096"}))
        << relay.stderr_text();
    transport::UniqueFd c = test::connect_to("127.0.0.1", relay.port());
    ASSERT_TRUE(test::send_all(c.get(), test::plain_c0c1(1)));
    // S0, S1 and S2 are 1 + 1536 + 1536 = 3073 bytes. C2 is never sent, so the signal arrives
    // while a client is connected with its handshake unfinished, and the relay must still exit
    // with 0 and close that connection.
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
  // C0 is the RTMP version byte 3, which is no TLS record type, so the TLS handshake cannot go
  // ahead.
  ASSERT_TRUE(test::send_all(c.get(), test::plain_c0c1(2)));
  EXPECT_TRUE(test::wait_closed(c.get(), 10000));
  // Exit code 0 also shows that the failed handshake did not bring the relay down.
  EXPECT_EQ(relay.child().stop(SIGTERM, 10000), 0);
}

// Under security level 3 with ECDHE on P-384 and X25519 only, the relay
// refuses a 2048-bit key with OpenSSL's reason, serves RTMPS with a 3072-bit
// one (without DHE, whose 2048-bit group that level refuses), and both
// openssl s_client and the library's own client get through it.
TEST(KavrelRelayTest, RtmpsUnderAStrictPolicy) {
  // The macro has to expand to a string literal for this concatenation to compile. The NAME=value
  // form suits both env's command line and the environment list given to relay.start.
  const std::string policy = "OPENSSL_CONF=" KAVREL_STRICT_TLS_POLICY;
  const CertSpec spec = {.common_name = "localhost", .dns_names = {"localhost"}};

  // Both authorities issue from the same spec, so the names in the certificates are equal and the
  // refusal comes down to the key.
  test::TestPki weak(2);
  const test::CertFiles weak_files = weak.issue("weak", spec);
  test::ProcessResult refused = test::run_process(
      {"env", policy, kRelay, "--cert", weak_files.chain_path, "--key", weak_files.key_path,
       "127.0.0.1:" + std::to_string(test::free_loopback_port())});
  // Exit code 1 is a failure at startup, as in the ArgumentErrors rows; a malformed command line
  // gives 2.
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_NE(refused.output.find("TLS: cannot use the certificate chain " + weak_files.chain_path +
                                ": ee key too small"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("cannot create the server (the TLS line above says why)"),
            std::string::npos)
      << refused.output;

  test::TestPki pki(3);
  const test::CertFiles files = pki.issue("relay", spec);
  Relay relay;
  ASSERT_TRUE(relay.start({"--cert", files.chain_path, "--key", files.key_path}, {policy}))
      << relay.stderr_text();
  EXPECT_NE(relay.stderr_text().find("no DHE suite is offered"), std::string::npos)
      << relay.stderr_text();

  // s_client carries the RTMP handshake: C0 and C1 in, S0, S1 and S2 out.
  test::TempDir dir;
  test::Process s_client;
  std::string error;
  // s_client's stdout carries the raw RTMP bytes, so its connection summary goes to a separate
  // file through stderr. With -verify_return_error a certificate that fails verification ends the
  // connection, so a full answer also proves that the chain and host name were accepted.
  ASSERT_TRUE(s_client.start(
      {"env", policy, "openssl", "s_client", "-tls1_2", "-brief", "-connect",
       "127.0.0.1:" + std::to_string(relay.port()), "-servername", "localhost", "-verify_hostname",
       "localhost", "-CAfile", pki.ca_path(), "-verify_return_error"},
      {.input_pipe = true, .error_file = dir.path() + "/s_client.err"}, error))
      << error;
  ASSERT_TRUE(s_client.write_input(test::plain_c0c1(7)));
  const std::vector<uint8_t> answer = s_client.read_output(3073, 20000);
  const std::string summary = read_file(dir.path() + "/s_client.err");
  ASSERT_EQ(answer.size(), 3073u) << summary;
  EXPECT_EQ(answer[0], 3);
  EXPECT_NE(summary.find("Protocol version: TLSv1.2"), std::string::npos) << summary;
  // The exit code is ignored because s_client is ended by a signal here.
  s_client.stop(SIGTERM, 5000);

  const std::string file = std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv";
  test::ProcessResult publish =
      test::run_process({"env", policy, std::string(KAVREL_BINARY_DIR) + "/examples/kavrel-publish",
                         "--fast", "--ca-file", pki.ca_path(), file,
                         "rtmps://localhost:" + std::to_string(relay.port()) + "/live/strict"});
  EXPECT_EQ(publish.exit_code, 0) << publish.output;
  EXPECT_EQ(relay.child().stop(SIGTERM, 10000), 0);
  // Both refusal messages expected from the weak key contain "cannot", so its absence from the
  // whole log, read after the stop, shows that nothing of the kind was reported in this run.
  EXPECT_EQ(relay.stderr_text().find("cannot"), std::string::npos) << relay.stderr_text();
}

TEST(KavrelRelayTest, ArgumentErrors) {
  test::TempDir dir;
  std::string missing = dir.path() + "/missing.pem";
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    const char *message;
  };
  // Code 2 marks a command line rejected as written, code 1 well-formed options that fail when
  // used. The same missing file shows both: --cert alone gives 2 for the lack of --key, while the
  // pair gives 1 when the server is created. "12x" is refused for its trailing letter, and
  // 99999999999 although it is all digits.
  const Row rows[] = {
      {{"--help"}, 0, "usage: kavrel-relay"},
      {{"--chunk-size"}, 2, "--chunk-size needs a whole number"},
      {{"--max-connections", "12x"}, 2, "--max-connections needs a whole number"},
      {{"--max-conns-per-ip", "99999999999"}, 2, "--max-conns-per-ip needs a whole number"},
      {{"--cert", missing}, 2, "--cert and --key go together"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--tick-ms", "0"}, 2, "--tick-ms takes 1..1000"},
      {{"--cert", missing, "--key", missing}, 1, "cannot create the server"},
      {{"[::1"}, 1, "cannot listen on [::1: Internal error"},
      {{"127.0.0.1:70000"}, 1, "cannot listen on 127.0.0.1:70000: I/O error"},
  };
  // The relay must end by itself in every row, as run_process sends it no signal; a row whose
  // arguments let it start serving would not fit this table.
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
