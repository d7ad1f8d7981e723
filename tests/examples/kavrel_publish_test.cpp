// The kavrel-publish example program as a user runs it against kavrel-relay:
// an ffmpeg player gets every packet of the file, paced and fast, over RTMP
// and RTMPS; its failures give their text and a non-zero status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ffmpeg_media.h"
#include "support/fixture.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/sockets.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

std::string publish_program() {
  return std::string(KAVREL_BINARY_DIR) + "/examples/kavrel-publish";
}

// The list is taken by value, so the program path can go in front without changing the caller's
// copy. Callers pass only what follows the program name.
test::ProcessResult run_publish(std::vector<std::string> args) {
  args.insert(args.begin(), publish_program());
  return test::run_process(args);
}

// Each test here is skipped when ffmpeg is not installed, because a skip in SetUp keeps the test
// body from running. A test must set play_url_ before it calls publish_and_compare, which starts
// the player on that URL.
class KavrelPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_tool("ffmpeg", "-version")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  // Publishes file to url with the options while an ffmpeg player plays
  // it, and compares what the player got with the file.
  void publish_and_compare(const std::string &file, const std::string &url,
                           std::vector<std::string> options) {
    // An empty list is ruled out first: two empty lists would compare as equal and prove nothing.
    const std::vector<test::Packet> published = test::demux_packets(file);
    ASSERT_FALSE(published.empty());
    // The player has to be waiting before the publisher starts, since the comparison wants the
    // very first packet too.
    test::FfmpegPlayer player(play_url_, path("player.md5"));
    ASSERT_TRUE(player.wait_playing()) << player.log_tail();
    // Options go ahead of the two positional arguments, as in "--fast file url".
    options.insert(options.end(), {file, url});
    const test::ProcessResult run = run_publish(options);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The player's result is read only after it has ended, so that a file still being written is
    // not compared.
    EXPECT_EQ(player.wait_exit(60'000), 0) << player.log_tail();
    const std::vector<test::Packet> played = player.packets();
    // A plain true/false check keeps a failure short: it prints the first difference instead of
    // both packet lists.
    EXPECT_TRUE(played == published) << test::first_difference(played, published);
  }

  test::TempDir dir_;
  std::string play_url_;
};

TEST_F(KavrelPublishTest, PacedFixtureReachesThePlayer) {
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  // The relay's port is known only once it has started, so the URLs are built after start().
  play_url_ = relay.url("live/paced");
  const std::string file = std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv";
  publish_and_compare(file, relay.url("live/paced"), {});
}

TEST_F(KavrelPublishTest, FastPublishingOfAFewMegabytes) {
  std::string output;
  ASSERT_TRUE(test::make_test_flv(path("big.flv"), 8, "4M", true, output)) << output;
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  play_url_ = relay.url("live/fast");
  publish_and_compare(path("big.flv"), relay.url("live/fast"), {"--fast"});
}

TEST_F(KavrelPublishTest, RtmpsWithCaFileOrInsecure) {
  test::TestPki pki;
  // The certificate names localhost, so the URL below uses that name and not 127.0.0.1.
  const test::CertFiles cert =
      pki.issue("relay", {.common_name = "localhost", .dns_names = {"localhost"}});
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start({"--cert", cert.chain_path, "--key", cert.key_path}))
      << relay.stderr_text();
  const std::string file = std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv";
  const std::string url = "rtmps://localhost:" + std::to_string(relay.port()) + "/live/tls";

  // With neither option the test's own CA is unknown to the program, and the TLS handshake must
  // fail. The same relay then serves both later runs, so a refused client must not stop it.
  test::ProcessResult untrusted = run_publish({file, url});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_NE(untrusted.output.find("kavrel-publish: connect failed: Handshake error (-4)"),
            std::string::npos)
      << untrusted.output;
  test::ProcessResult trusted = run_publish({"--ca-file", pki.ca_path(), file, url});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.output;
  test::ProcessResult insecure = run_publish({"--insecure", file, url});
  EXPECT_EQ(insecure.exit_code, 0) << insecure.output;
}

TEST_F(KavrelPublishTest, FailuresGiveTheirTextAndAStatus) {
  const std::string fixture = std::string(KAVREL_TEST_DATA_DIR) + "/media/README";
  const std::string flv = std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv";
  // Nothing is expected to listen on a port that was just found free, so connecting fails. The
  // stream name is the marker that the loop looks for in each output.
  const std::string refused =
      "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live/secret-key";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Status 2 stands for a wrong command line, status 1 for a run that failed. README exists, so
  // that case gets past opening the file and fails on its content. The last URL has an app but no
  // stream name and gives another error than the refused connection does.
  const Case cases[] = {
      {{}, 2, "usage: kavrel-publish"},
      {{flv}, 2, "usage: kavrel-publish"},
      {{"--bogus", flv, refused}, 2, "unknown option --bogus"},
      {{"--ca-file"}, 2, "--ca-file needs a file"},
      {{path("missing.flv"), refused}, 1, "missing.flv: No such file or directory"},
      {{fixture, refused}, 1, "README: not an FLV file"},
      {{flv, refused}, 1, "kavrel-publish: connect failed: I/O error (-1)"},
      {{flv, "rtmp://127.0.0.1/only-app"},
       1,
       "kavrel-publish: connect failed: Internal error (-9)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const test::ProcessResult run = run_publish(c.args);
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
    // The stream name may be a key: the URL is never repeated.
    EXPECT_EQ(run.output.find("secret-key"), std::string::npos) << run.output;
  }
  const test::ProcessResult help = run_publish({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("--fast"), std::string::npos);
}

}  // namespace
}  // namespace kavrel
