// kavrel_client_finish as an application sees it on a slow uplink, over
// RTMP and RTMPS, into kavrel-relay through the tests' rate-limiting proxy:
// right after N bytes were queued the bytes not received are at most N
// (over RTMPS plus the TLS records' own bytes), and from one slice to the
// next they fall at about the link's rate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kavrel.h"
#include "support/relay_process.h"
#include "support/throttle_proxy.h"
#include "support/tls_certs.h"

namespace {

namespace test = kavrel::test;
using SteadyClock = std::chrono::steady_clock;

constexpr double kLinkBytesPerSecond = 1'000'000;
constexpr uint32_t kFrameBytes = 1 << 20;
constexpr int kFrames = 6;
constexpr int kSliceMs = 500;
constexpr int kSlices = 6;
// What publish leaves queued: a SetChunkSize of 4096 (a full header and
// its 4-byte body).
constexpr uint64_t kSetChunkSizeBytes = 16;
// Each TLS record of at most 16 KiB of clear text adds 21 (ChaCha20-Poly1305)
// to 29 (AES-GCM) bytes of its own.
constexpr uint64_t kRecordBytes = 16'384;
constexpr uint64_t kRecordOverhead = 29;

struct ClientDeleter {
  void operator()(kavrel_client *c) const { kavrel_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<kavrel_client, ClientDeleter>;

// The most a frame of size bytes takes in 4096-byte chunks: a full
// header, then a one-byte header per further chunk.
uint64_t encoded_at_most(uint64_t size) { return 12 + size + (size - 1) / 4096; }

struct LinkCase {
  const char *name;
  bool tls;
};

std::ostream &operator<<(std::ostream &out, const LinkCase &c) { return out << c.name; }

class FinishOnASlowLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FinishOnASlowLink, UnsentCountsEachByteOnceAndFallsAtTheLinksRate) {
  const LinkCase &c = GetParam();
  test::TestPki pki;
  std::vector<std::string> options;
  if (c.tls) {
    const test::CertFiles cert =
        pki.issue("relay", {.common_name = "localhost", .dns_names = {"localhost"}});
    options = {"--cert", cert.chain_path, "--key", cert.key_path};
  }
  test::RelayProcess relay;
  ASSERT_TRUE(relay.start(options)) << relay.stderr_text();
  test::ThrottleProxy proxy(relay.port(), static_cast<uint64_t>(kLinkBytesPerSecond));

  kavrel_client_config config{};
  config.ca_file = pki.ca_path().c_str();
  ClientPtr client(kavrel_client_create(&config));
  ASSERT_NE(client, nullptr);
  const std::string url = std::string(c.tls ? "rtmps" : "rtmp") +
                          "://localhost:" + std::to_string(proxy.port()) + "/live/slow";
  ASSERT_EQ(kavrel_client_connect(client.get(), url.c_str()), KAVREL_OK);
  ASSERT_EQ(kavrel_client_publish(client.get()), KAVREL_OK);

  std::vector<uint8_t> body(kFrameBytes, 0x5A);
  body[0] = 0x17;  // an AVC keyframe's tag header
  body[1] = 0x01;
  uint64_t queued = kSetChunkSizeBytes;
  for (int i = 0; i < kFrames; ++i) {
    kavrel_frame_info frame{};
    frame.kind = 1;
    frame.timestamp = static_cast<uint32_t>(i * 40);
    frame.size = kFrameBytes;
    frame.data = body.data();
    ASSERT_EQ(kavrel_client_send_frame(client.get(), &frame), KAVREL_OK);
    queued += encoded_at_most(kFrameBytes);
  }

  // Queued bytes that have moved into the kernel are counted there, not
  // also in the queue.
  uint64_t unsent = 0;
  ASSERT_EQ(kavrel_client_finish(client.get(), 0, &unsent), KAVREL_ERR_TIMEOUT);
  const uint64_t overhead = c.tls ? (queued / kRecordBytes + 1) * kRecordOverhead : 0;
  EXPECT_LE(unsent, queued + overhead);
  // The link has taken hardly anything yet.
  EXPECT_GT(unsent, queued / 2);

  std::vector<uint64_t> counts;
  std::vector<SteadyClock::time_point> times;
  for (int i = 0; i < kSlices; ++i) {
    ASSERT_EQ(kavrel_client_finish(client.get(), kSliceMs, &unsent), KAVREL_ERR_TIMEOUT)
        << "slice " << i;
    times.push_back(SteadyClock::now());
    counts.push_back(unsent);
  }
  SCOPED_TRACE(testing::PrintToString(counts));
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i], counts[i - 1]) << "slice " << i;
  const double seconds = std::chrono::duration<double>(times.back() - times.front()).count();
  const double rate =
      (static_cast<double>(counts.front()) - static_cast<double>(counts.back())) / seconds;
  EXPECT_GT(rate, 0.5 * kLinkBytesPerSecond);
  EXPECT_LT(rate, 1.5 * kLinkBytesPerSecond);

  // The rest arrives and the stream ends in order.
  EXPECT_EQ(kavrel_client_finish(client.get(), 30'000, &unsent), KAVREL_OK);
  EXPECT_EQ(unsent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, FinishOnASlowLink,
                         ::testing::Values(LinkCase{"Rtmp", false}, LinkCase{"Rtmps", true}),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                           return info.param.name;
                         });

}  // namespace
