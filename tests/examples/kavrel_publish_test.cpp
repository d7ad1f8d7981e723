// The kavrel-publish example program as a user runs it against kavrel-relay
// and nginx-rtmp: an ffmpeg player gets every packet of the file, paced and
// fast, over RTMP and RTMPS, also through a slow uplink, and the publisher
// ends its connection in order; a server that stops reading makes it fail
// with the bytes not sent; Ctrl-C ends it at once at every step; its
// failures say what to check and give a non-zero status.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg_media.h"
#include "support/fixture.h"
#include "support/flv.h"
#include "support/nginx_process.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/script_server.h"
#include "support/sockets.h"
#include "support/throttle_proxy.h"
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

// An FLV of n video tags of bytes each (an AVC keyframe's tag header
// first, 40 ms apart), for servers that are not expected to play it; the
// first small ones are of 1000 bytes instead.
std::string synthetic_flv(const test::TempDir &dir, const std::string &name, size_t n, size_t bytes,
                          size_t small = 0) {
  std::vector<test::FlvTag> tags(n);
  for (size_t i = 0; i < n; ++i) {
    tags[i].type = 9;
    tags[i].timestamp = static_cast<uint32_t>(i * 40);
    tags[i].body.assign(i < small ? 1000 : bytes, static_cast<uint8_t>(i));
    tags[i].body[0] = 0x17;
    tags[i].body[1] = 0x01;
  }
  const std::string path = dir.path() + "/" + name;
  EXPECT_TRUE(test::write_flv_file(path, tags));
  return path;
}

// The number in "N bytes not sent", or -1 when the output has none.
long long bytes_not_sent(const std::string &output) {
  std::smatch m;
  static const std::regex pattern("([0-9]+) bytes not sent");
  return std::regex_search(output, m, pattern) ? std::stoll(m[1]) : -1;
}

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

  // Starts relay serving RTMPS with a certificate for localhost from pki.
  static bool start_rtmps(test::TestPki &pki, test::RelayProcess &relay) {
    const test::CertFiles cert =
        pki.issue("relay", {.common_name = "localhost", .dns_names = {"localhost"}});
    return relay.start({"--cert", cert.chain_path, "--key", cert.key_path});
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
  test::RelayProcess relay;
  ASSERT_TRUE(start_rtmps(pki, relay)) << relay.stderr_text();
  const std::string file = std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv";
  const std::string url = "rtmps://localhost:" + std::to_string(relay.port()) + "/live/tls";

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
  const std::string refused =
      "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live/secret-key";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {{}, 2, "usage: kavrel-publish"},
      {{flv}, 2, "usage: kavrel-publish"},
      {{"--bogus", flv, refused}, 2, "unknown option --bogus"},
      {{"--ca-file"}, 2, "--ca-file needs a file"},
      {{path("missing.flv"), refused}, 1, "missing.flv: No such file or directory"},
      {{fixture, refused}, 1, "README: not an FLV file"},
      {{flv, refused}, 1, "kavrel-publish: connect failed: I/O error (-1)"},
      {{flv, "rtmp://127.0.0.1/only-app"}, 1, "the URL names no stream"},
      {{flv, "rtmp://127.0.0.1/only-app/"}, 1, "the URL names no stream"},
      {{flv, "rtmp://127.0.0.1:1935"}, 1, "the URL names no app and no stream"},
      {{flv, "rtmp://127.0.0.1//secret-key"}, 1, "the URL names no app"},
      {{flv, "http://127.0.0.1/live/secret-key"}, 1, "must start with rtmp:// or rtmps://"},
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

// Where the publisher's connection goes: the server and how it is reached.
enum class Server { RelayRtmp, RelayRtmps, Nginx };

struct SlowUplinkCase {
  const char *name;
  Server server;
  bool fast;
  // Of the file, at 12 Mbit/s.
  int seconds = 6;
};

std::ostream &operator<<(std::ostream &out, const SlowUplinkCase &c) { return out << c.name; }

class SlowUplinkTest : public KavrelPublishTest,
                       public ::testing::WithParamInterface<SlowUplinkCase> {};

// Through a 600 KB/s uplink, slower than the file's 12 Mbit/s, with more
// of the file left at its end than the system's socket buffers hold: what
// the publisher still has queued after its last frame must arrive, and its
// connection must end in order (a FIN, and over RTMPS a close_notify),
// which the server sees through the proxy as it came. The RTMPS file (over
// 20 MB) needs some 35 s on the link, most of it after its last frame is
// handed in: the publisher must see its bytes leave all along and never
// give up.
TEST_P(SlowUplinkTest, LosesNothingAndEndsInOrder) {
  const SlowUplinkCase &c = GetParam();
  if (c.server == Server::Nginx && !test::has_nginx_rtmp()) {
    GTEST_SKIP() << "nginx with its RTMP module is not installed";
  }
  std::string output;
  ASSERT_TRUE(test::make_test_flv(path("slow.flv"), c.seconds, "12M", true, output)) << output;
  test::TestPki pki;
  test::RelayProcess relay;
  test::NginxProcess nginx;
  uint16_t port = 0;
  std::string scheme = "rtmp";
  std::vector<std::string> options = {"--ca-file", pki.ca_path()};
  if (c.server == Server::Nginx) {
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    port = nginx.port();
  } else if (c.server == Server::RelayRtmps) {
    ASSERT_TRUE(start_rtmps(pki, relay)) << relay.stderr_text();
    port = relay.port();
    scheme = "rtmps";
  } else {
    ASSERT_TRUE(relay.start()) << relay.stderr_text();
    port = relay.port();
  }
  if (c.fast) options.push_back("--fast");
  test::ThrottleProxy proxy(port, 600'000);
  play_url_ = scheme + "://localhost:" + std::to_string(port) + "/live/slow";
  publish_and_compare(path("slow.flv"),
                      scheme + "://localhost:" + std::to_string(proxy.port()) + "/live/slow",
                      options);
  // The relay logs a reset, or a TLS end without close_notify, as a
  // receive error; a FIN (after close_notify) is a quiet end.
  if (c.server == Server::Nginx) {
    EXPECT_EQ(nginx.error_log().find("reset by peer"), std::string::npos) << nginx.error_log();
  } else {
    EXPECT_EQ(relay.stderr_text().find("socket receive error"), std::string::npos)
        << relay.stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SlowUplinkTest,
    ::testing::Values(SlowUplinkCase{"RelayFast", Server::RelayRtmp, true},
                      SlowUplinkCase{"RelayPaced", Server::RelayRtmp, false},
                      SlowUplinkCase{"RtmpsRelayFast", Server::RelayRtmps, true, 14},
                      SlowUplinkCase{"RtmpsRelayPaced", Server::RelayRtmps, false, 14},
                      SlowUplinkCase{"NginxFast", Server::Nginx, true},
                      SlowUplinkCase{"NginxPaced", Server::Nginx, false}),
    [](const ::testing::TestParamInfo<SlowUplinkCase> &info) { return info.param.name; });

// A server that answers publish and then reads nothing more: the frames
// cannot leave, and the publisher says how many bytes it could not send.
TEST_F(KavrelPublishTest, ServerThatStopsReadingFailsWithTheBytesNotSent) {
  // More than the system's buffers on both sides of a loopback connection.
  const std::string file = synthetic_flv(dir_, "stall.flv", 24, 1 << 20);
  std::atomic<bool> finished{false};
  test::ScriptServer server;
  server.start([&finished](test::ScriptConn &c) {
    EXPECT_TRUE(c.accept_session());
    EXPECT_TRUE(c.answer_publish());
    for (int i = 0; i < 6000 && !finished; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const test::ProcessResult run = run_publish({"--fast", file, server.url("live/stall")});
  const auto took = std::chrono::steady_clock::now() - started;
  finished = true;
  server.join();
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("the server stopped taking data"), std::string::npos) << run.output;
  // Most of the 24 MiB never left the publisher's side.
  EXPECT_GT(bytes_not_sent(run.output), 8'000'000) << run.output;
  // No progress for 10 s is the failure, whatever is left.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A full queue (64 MiB) on a link so slow that room for the next 4 MiB
// frame takes longer than the 10 s stall rule: the bytes keep leaving, so
// the publisher keeps waiting instead of giving up, until it is stopped.
// The first frames are small, so that the relay gets media within the 2 s
// it gives a publisher.
TEST_F(KavrelPublishTest, FullQueueOnASlowLinkIsNoStall) {
  const std::string file = synthetic_flv(dir_, "huge-frames.flv", 24, 4 << 20, 4);
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  test::ThrottleProxy proxy(relay.port(), 250'000);
  test::Process publisher;
  std::string error;
  const std::string out = path("full.out");
  ASSERT_TRUE(publisher.start({publish_program(), "--fast", file,
                               "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/full"},
                              {.output_file = out}, error))
      << error;
  // The queue is full within moments; 4 MiB of room takes some 17 s.
  std::this_thread::sleep_for(std::chrono::seconds(14));
  EXPECT_TRUE(publisher.running()) << test::read_file(out);
  EXPECT_EQ(publisher.stop(SIGINT, 1000), 130) << test::read_file(out);
  EXPECT_NE(test::read_file(out).find("interrupted at"), std::string::npos) << test::read_file(out);
  EXPECT_GT(proxy.forwarded(), 2'000'000u);
}

// A server that dies mid-file: the connection ends with a FIN where the
// server had read everything (paced, directly), or with a reset passed on
// by the proxy (fast through a slow link, with most of the file queued).
// The publisher says that the connection failed, where in the file it was
// and how many bytes the server never got.
TEST_F(KavrelPublishTest, ServerThatDiesMidFileFailsWithWhereItWas) {
  struct Case {
    const char *name;
    bool fast;
    std::string file;
  };
  const Case cases[] = {
      {"paced, directly", false, synthetic_flv(dir_, "paced.flv", 500, 1000)},
      {"fast, through a slow link", true, synthetic_flv(dir_, "fast.flv", 24, 1 << 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.stderr_text();
    std::optional<test::ThrottleProxy> proxy;
    uint16_t port = relay.port();
    if (c.fast) port = proxy.emplace(relay.port(), 600'000).port();
    std::vector<std::string> args = {publish_program(), c.file,
                                     "rtmp://127.0.0.1:" + std::to_string(port) + "/live/dies"};
    if (c.fast) args.insert(args.begin() + 1, "--fast");
    test::Process publisher;
    std::string error;
    const std::string out = path("dies.out");
    ASSERT_TRUE(publisher.start(args, {.output_file = out}, error)) << error;
    ASSERT_TRUE(relay.wait_for("connect app=live")) << relay.stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(publisher.running()) << test::read_file(out);
    relay.child().stop(SIGKILL, 5000);

    ASSERT_TRUE(publisher.wait(15'000)) << test::read_file(out);
    const std::string said = test::read_file(out);
    EXPECT_EQ(publisher.exit_code(), 1) << said;
    EXPECT_NE(said.find("kavrel-publish: the connection failed at "), std::string::npos) << said;
    EXPECT_NE(said.find(" s of the file, after "), std::string::npos) << said;
    EXPECT_NE(said.find("closed or reset the connection"), std::string::npos) << said;
    EXPECT_GE(bytes_not_sent(said), 0) << said;
    // Through the slow link most of the file was still on its way.
    if (c.fast) {
      EXPECT_GT(bytes_not_sent(said), 8'000'000) << said;
    }
  }
}

// Ctrl-C ends the program within a second at every step, with status 130
// and how far it got: in a connect that waits for a server that never
// answers, while the send queue is full, and in the wait after the last
// frame.
TEST_F(KavrelPublishTest, CtrlCEndsItWithinASecondAtEveryStep) {
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  test::ThrottleProxy stalled(relay.port(), 10'000'000, 16 * 1024);
  // Accepted by the kernel, never answered.
  const test::LoopbackListener silent = test::listen_loopback();
  auto stalled_url = [&stalled](const std::string &stream) {
    return "rtmp://127.0.0.1:" + std::to_string(stalled.port()) + "/live/" + stream;
  };
  struct Case {
    const char *name;
    std::string file;
    std::string url;
    std::string said;
    std::string not_said = "kavrel-publish: interrupted again";
  };
  const Case cases[] = {
      {"connect to a silent listener", std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv",
       "rtmp://127.0.0.1:" + std::to_string(silent.port) + "/live/x",
       "interrupted while connecting"},
      // More than the 64 MiB queue and the kernel's buffers hold.
      {"a full send queue", synthetic_flv(dir_, "full.flv", 80, 1 << 20), stalled_url("full"),
       "not sent", "after 80 frames"},
      {"the wait after the last frame", synthetic_flv(dir_, "last.flv", 8, 1 << 20),
       stalled_url("last"), "8388608 bytes) handed in"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::Process publisher;
    std::string error;
    const std::string out = path("ctrl-c.out");
    ASSERT_TRUE(
        publisher.start({publish_program(), "--fast", c.file, c.url}, {.output_file = out}, error))
        << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(publisher.running()) << test::read_file(out);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(publisher.stop(SIGINT, 1000), 130) << test::read_file(out);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(1000));
    EXPECT_NE(test::read_file(out).find(c.said), std::string::npos) << test::read_file(out);
    EXPECT_EQ(test::read_file(out).find(c.not_said), std::string::npos) << test::read_file(out);
  }
}

// Failures that the result code alone does not explain say what to check.
TEST_F(KavrelPublishTest, FailuresSayWhatToCheck) {
  test::TestPki pki;
  test::RelayProcess tls_relay;
  ASSERT_TRUE(start_rtmps(pki, tls_relay)) << tls_relay.stderr_text();
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start()) << relay.stderr_text();
  const std::string flv = std::string(KAVREL_TEST_DATA_DIR) + "/media/x264_aac.flv";
  auto rtmps = [](const std::string &host, uint16_t port) {
    return "rtmps://" + host + ":" + std::to_string(port) + "/live/check";
  };

  // A frame over 4 MiB, second in the file: after the 13-byte file header
  // and the first tag (11 + 100 + 4 bytes).
  std::vector<test::FlvTag> tags(2);
  tags[0] = {9, 0, std::vector<uint8_t>(100, 0x17)};
  tags[1] = {9, 40, std::vector<uint8_t>(5'000'000, 0x27)};
  ASSERT_TRUE(test::write_flv_file(path("huge.flv"), tags));

  // A stream that another publisher holds.
  test::Process holder;
  std::string error;
  const std::string twenty_seconds = synthetic_flv(dir_, "long.flv", 500, 1000);
  ASSERT_TRUE(holder.start({publish_program(), twenty_seconds, relay.url("live/taken")},
                           {.output_file = path("holder.out")}, error))
      << error;
  ASSERT_TRUE(relay.wait_for("connect app=live")) << relay.stderr_text();
  // createStream and publish follow the connect within moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"untrusted certificate",
       {flv, rtmps("localhost", tls_relay.port())},
       {"TLS handshake failed", "--ca-file"}},
      {"a host the certificate does not name",
       {"--ca-file", pki.ca_path(), flv, rtmps("127.0.0.1", tls_relay.port())},
       {"TLS handshake failed", "names the host of the URL"}},
      {"TLS to a plain RTMP port",
       {"--ca-file", pki.ca_path(), flv, rtmps("localhost", relay.port())},
       {"TLS handshake failed", "serves RTMPS and not plain RTMP"}},
      {"plain RTMP to an RTMPS port",
       {flv, "rtmp://127.0.0.1:" + std::to_string(tls_relay.port()) + "/live/check"},
       {"use an rtmps:// URL"}},
      {"a frame over 4 MiB",
       {path("huge.flv"), relay.url("live/huge")},
       {"video frame at byte 128 of the file", "is 5000000 bytes", "4 MiB"}},
      {"a stream name already published",
       {flv, relay.url("live/taken")},
       {"publish failed", "no other publisher is sending this stream name"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult run = run_publish(c.args);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    for (const std::string &text : c.said) {
      EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    }
  }
  EXPECT_EQ(holder.stop(SIGINT, 1000), 130) << test::read_file(path("holder.out"));
}

}  // namespace
}  // namespace kavrel
