// The client against the servers people run: it publishes an H.264/AAC FLV
// to kavrel-relay, to nginx with its RTMP module and to ffmpeg listening,
// and an ffmpeg player gets every packet byte-identical and in order (also
// with timestamps that cross 0xFFFFFF); it plays from kavrel-relay and
// nginx and its frame slot gets every published audio and video body; and
// RTMPS to kavrel-relay with each way of trusting the certificate.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "kavrel.h"
#include "support/client_session.h"
#include "support/ffmpeg_media.h"
#include "support/flv.h"
#include "support/nginx_process.h"
#include "support/relay_process.h"
#include "support/sockets.h"
#include "support/tls_certs.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::FlvTag;
using test::Packet;

// Timestamps shifted so that they run across 16,777,215 a second into the
// file, where the chunk format switches to extended timestamps.
constexpr uint32_t kCrossingOffset = 0xFFFFFF - 1000;

enum class Target { Relay, Nginx, FfmpegListen };

const char *target_name(Target t) {
  return t == Target::Relay ? "relay" : t == Target::Nginx ? "nginx" : "ffmpeg";
}

FrameInfo frame_of(const FlvTag &tag, uint32_t offset) {
  FrameInfo f{};
  f.kind = tag.kind();
  f.timestamp = tag.timestamp + offset;
  f.size = static_cast<uint32_t>(tag.body.size());
  f.data = tag.body.data();
  return f;
}

// Publishes the tags to url, timestamps shifted by offset, at the pace of
// their timestamps or as fast as the socket takes them; then waits until
// everything was written and ends the stream with a FIN, and waits for the
// server to close. A refused connect is tried again for a while (a server
// that is still starting).
Result publish_tags(const std::string &url, const std::vector<FlvTag> &tags, uint32_t offset,
                    bool paced) {
  std::unique_ptr<client::Client> client = client::Client::create();
  Result rc = Result::Io;
  for (int i = 0; i < 200 && rc == Result::Io; ++i) {
    rc = client->connect(url);
    if (rc == Result::Io) std::this_thread::sleep_for(50ms);
  }
  KAVREL_TRY(rc);
  KAVREL_TRY(client->publish());
  const auto start = std::chrono::steady_clock::now();
  for (const FlvTag &tag : tags) {
    if (paced) {
      const auto due = start + std::chrono::milliseconds(tag.timestamp - tags.front().timestamp);
      while (std::chrono::steady_clock::now() < due) KAVREL_TRY(client->poll(5));
    }
    const FrameInfo frame = frame_of(tag, offset);
    KAVREL_TRY(client->send_frame(&frame));
    KAVREL_TRY(client->poll(0));
  }
  for (int i = 0; i < 10'000 && !client->tx.drained(); ++i) KAVREL_TRY(client->poll(10));
  if (!client->tx.drained()) return Result::Timeout;
  ::shutdown(client->fd, SHUT_WR);
  for (int i = 0; i < 1000; ++i) {
    rc = client->poll(10);
    if (!ok(rc)) break;
  }
  return rc == Result::Io ? Result::Ok : rc;
}

class ClientPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_tool("ffmpeg", "-version")) GTEST_SKIP() << "ffmpeg is not installed";
    std::string output;
    ASSERT_TRUE(test::make_test_flv(path("src.flv"), 4, "600k", false, output)) << output;
    ASSERT_TRUE(test::read_flv_file(path("src.flv"), tags_));
    ASSERT_GT(tags_.size(), 250u);
  }

  // A started server of that kind (none for ffmpeg, which is the player).
  void start_server(Target target) {
    if (target == Target::Relay) {
      ASSERT_TRUE(relay_.start()) << relay_.stderr_text();
    } else if (target == Target::Nginx) {
      if (!test::has_nginx_rtmp()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
      ASSERT_TRUE(nginx_.start()) << nginx_.error_log();
    }
  }

  std::string url(Target target, const std::string &stream) {
    if (target == Target::Relay) return relay_.url("live/" + stream);
    if (target == Target::Nginx) return nginx_.url("live/" + stream);
    if (listen_port_ == 0) listen_port_ = test::free_loopback_port();
    return "rtmp://127.0.0.1:" + std::to_string(listen_port_) + "/live/" + stream;
  }

  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  test::TempDir dir_;
  std::vector<FlvTag> tags_;
  test::RelayProcess relay_;
  test::NginxProcess nginx_;
  uint16_t listen_port_ = 0;
};

struct PublishCase {
  Target target;
  uint32_t offset;
};

class ClientPublishesTo : public ClientPeersTest,
                          public ::testing::WithParamInterface<PublishCase> {};

TEST_P(ClientPublishesTo, FfmpegPlayerGetsEveryPacket) {
  const PublishCase c = GetParam();
  start_server(c.target);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<Packet> published = test::demux_packets(path("src.flv"));
  ASSERT_GT(published.size(), 250u);

  const std::string stream_url = url(c.target, "s");
  const bool listen = c.target == Target::FfmpegListen;
  test::FfmpegPlayer player(stream_url, path("player.md5"), {}, listen);
  if (!listen) {
    ASSERT_TRUE(player.wait_playing()) << player.log_tail();
  }
  // nginx passes a burst on to a player only as fast as its queue lets it:
  // published at real time there, as fast as possible elsewhere.
  EXPECT_EQ(publish_tags(stream_url, tags_, c.offset, c.target == Target::Nginx), Result::Ok);
  EXPECT_EQ(player.wait_exit(60'000), 0) << player.log_tail();

  std::vector<Packet> played = player.packets();
  ASSERT_FALSE(played.empty()) << player.log_tail();
  // Timestamps as ffmpeg gives them start wherever the stream started; the
  // spacing, the bytes and the order are what must match.
  const long long shift = played.front().dts - published.front().dts;
  for (Packet &p : played) {
    p.dts -= shift;
    p.pts -= shift;
  }
  EXPECT_TRUE(played == published) << test::first_difference(played, published);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientPublishesTo,
                         ::testing::Values(PublishCase{Target::Relay, 0},
                                           PublishCase{Target::Relay, kCrossingOffset},
                                           PublishCase{Target::Nginx, 0},
                                           PublishCase{Target::Nginx, kCrossingOffset},
                                           PublishCase{Target::FfmpegListen, 0},
                                           PublishCase{Target::FfmpegListen, kCrossingOffset}),
                         [](const ::testing::TestParamInfo<PublishCase> &info) {
                           return std::string(target_name(info.param.target)) +
                                  (info.param.offset != 0 ? "_crossing_0xFFFFFF" : "");
                         });

class ClientPlaysFrom : public ClientPeersTest, public ::testing::WithParamInterface<Target> {};

TEST_P(ClientPlaysFrom, FrameSlotGetsEveryPublishedBody) {
  const Target target = GetParam();
  start_server(target);
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<const FlvTag *> media;
  for (const FlvTag &t : tags_) {
    if (t.type != 18) media.push_back(&t);
  }

  std::unique_ptr<client::Client> player = client::Client::create();
  test::FrameLog log(*player);
  ASSERT_EQ(player->connect(url(target, "p")), Result::Ok);
  ASSERT_EQ(player->play(), Result::Ok);
  Result published = Result::Invalid;
  std::thread publisher(
      [&] { published = publish_tags(url(target, "p"), tags_, 0, target == Target::Nginx); });
  auto media_frames = [&] {
    size_t n = 0;
    for (const auto &f : log.frames) n += f.info.kind <= 1 ? 1 : 0;
    return n;
  };
  Result rc = Result::Ok;
  for (int i = 0; i < 6000 && ok(rc) && media_frames() < media.size(); ++i) rc = player->poll(10);
  publisher.join();
  EXPECT_EQ(rc, Result::Ok);
  EXPECT_EQ(published, Result::Ok);

  // Each kind in its order: a server may interleave audio and video anew
  // (nginx holds the audio sequence header back until audio follows).
  for (uint32_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    std::vector<const test::ReceivedFrame *> got;
    for (const auto &f : log.frames) {
      if (f.info.kind == kind) got.push_back(&f);
    }
    std::vector<const FlvTag *> want;
    for (const FlvTag *t : media) {
      if (t->kind() == kind) want.push_back(t);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i]->data == want[i]->body);
      EXPECT_EQ(got[i]->info.timestamp - got[0]->info.timestamp,
                want[i]->timestamp - want[0]->timestamp);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientPlaysFrom, ::testing::Values(Target::Relay, Target::Nginx),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(target_name(info.param));
                         });

// RTMPS through the C interface to kavrel-relay serving a certificate for
// "localhost" from a CA of the test's, and to one serving a self-signed
// certificate.
TEST(ClientRtmps, TrustTable) {
  test::TestPki pki;
  const test::CertFiles issued =
      pki.issue("relay", {.common_name = "localhost", .dns_names = {"localhost"}});
  const test::CertFiles self_signed = pki.self_signed(
      "self",
      {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  test::RelayProcess relay, self_relay;
  ASSERT_TRUE(relay.start({"--cert", issued.chain_path, "--key", issued.key_path}))
      << relay.stderr_text();
  ASSERT_TRUE(self_relay.start({"--cert", self_signed.chain_path, "--key", self_signed.key_path}))
      << self_relay.stderr_text();
  auto rtmps = [](const std::string &host, uint16_t port) {
    return "rtmps://" + host + ":" + std::to_string(port) + "/live/tls";
  };
  const std::string empty;
  struct Case {
    const char *name;
    std::string url;
    const char *ca_file;
    int32_t insecure;
    int expected;
  };
  const Case cases[] = {
      {"trusted CA, the right host", rtmps("localhost", relay.port()), pki.ca_path().c_str(), 0,
       KAVREL_OK},
      {"an IP the certificate does not name", rtmps("127.0.0.1", relay.port()),
       pki.ca_path().c_str(), 0, KAVREL_ERR_HANDSHAKE},
      {"self-signed, no CA file", rtmps("localhost", self_relay.port()), nullptr, 0,
       KAVREL_ERR_HANDSHAKE},
      {"self-signed, insecure 1", rtmps("localhost", self_relay.port()), nullptr, 1, KAVREL_OK},
      {"self-signed, insecure 2 still verifies", rtmps("localhost", self_relay.port()), nullptr, 2,
       KAVREL_ERR_HANDSHAKE},
      {"empty CA path", rtmps("localhost", relay.port()), empty.c_str(), 0, KAVREL_ERR_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kavrel_client_config config = {};
    config.ca_file = c.ca_file;
    config.insecure = c.insecure;
    kavrel_client *client = kavrel_client_create(&config);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(kavrel_client_connect(client, c.url.c_str()), c.expected);
    if (c.expected == KAVREL_OK) {
      EXPECT_EQ(kavrel_client_publish(client), KAVREL_OK);
      const uint8_t tag[] = {0xAF, 0x00, 0x12, 0x10};
      kavrel_frame_info frame = {};
      frame.size = sizeof tag;
      frame.data = tag;
      EXPECT_EQ(kavrel_client_send_frame(client, &frame), KAVREL_OK);
      EXPECT_EQ(kavrel_client_poll(client, 10), KAVREL_OK);
    } else {
      EXPECT_EQ(kavrel_client_publish(client), KAVREL_ERR_PROTOCOL);
    }
    kavrel_client_destroy(client);
  }
  // An empty CA path does not stop plain RTMP.
  test::RelayProcess plain;
  ASSERT_TRUE(plain.start()) << plain.stderr_text();
  kavrel_client_config config = {};
  config.ca_file = empty.c_str();
  kavrel_client *client = kavrel_client_create(&config);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(kavrel_client_connect(client, plain.url("live/plain").c_str()), KAVREL_OK);
  kavrel_client_destroy(client);
}

}  // namespace
}  // namespace kavrel
