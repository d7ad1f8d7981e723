// The server's digest answer against a real client: ffmpeg playing an
// rtmp:// URL on loopback verifies S1's digest and S2's signature before it
// sends C2, so C2 arriving shows that it accepted the answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "handshake/handshake.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/sockets.h"
#include "support/tls_certs.h"

namespace kavrel::handshake {
namespace {

using Bytes = std::vector<uint8_t>;

// What the test waits at most for each piece of ffmpeg's side.
constexpr int kPeerWaitMs = 20000;

class FfmpegPeer {
 public:
  // Starts ffmpeg playing rtmp://127.0.0.1:port/live/probe, its output in a
  // temporary file.
  bool start(uint16_t port) {
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/probe";
    std::string error;
    return ffmpeg_.start(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "debug", "-i", url, "-f", "null", "-"},
        {.output_file = log_path_}, error);
  }

  // Ends ffmpeg (it may still wait for the connect reply) and returns its log.
  std::string stop() {
    ffmpeg_.stop(SIGKILL, 10000);
    return test::read_file(log_path_);
  }

 private:
  test::TempDir dir_;
  std::string log_path_ = dir_.path() + "/ffmpeg.log";
  test::Process ffmpeg_;
};

struct Case {
  const char *name;
  // Applied to S1+S2 before they are sent.
  std::function<void(Bytes &)> damage;
  bool accepted;
  const char *log_text;  // what ffmpeg says when it refuses
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FfmpegHandshakeTest : public ::testing::TestWithParam<Case> {};

TEST_P(FfmpegHandshakeTest, PlayerVerifiesTheDigestAnswer) {
  const Case &c = GetParam();

  test::LoopbackListener listener = test::listen_loopback();
  FfmpegPeer peer;
  // scripts/deps.sh installs ffmpeg for the test suite.
  ASSERT_TRUE(peer.start(listener.port)) << "ffmpeg is needed on PATH for this test";
  test::UniqueFd conn = test::accept_within(listener.fd.get(), kPeerWaitMs);
  listener.fd.reset();
  ASSERT_TRUE(conn.valid()) << peer.stop();

  Bytes c0c1 = test::read_up_to(conn.get(), 1537, kPeerWaitMs);
  ASSERT_EQ(c0c1.size(), 1537u) << peer.stop();
  EXPECT_EQ(c0c1[0], 3);
  EXPECT_EQ(test::to_hex({c0c1.data() + 5, 4}), "09 00 7c 02");

  HandshakeState state;
  state.step = kServerAwaitC1;
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  ASSERT_EQ(rx.append(c0c1.data() + 1, 1536), Result::Ok);
  ServerAnswer answer;
  ASSERT_EQ(server_answer_c1(state, rx, answer), Result::Ok);
  EXPECT_EQ(answer.kind, HandshakeKind::Digest);
  EXPECT_EQ(answer.digest_base, kLayout1Base);

  Bytes reply(state.scratch.unread_span().begin(), state.scratch.unread_span().end());
  c.damage(reply);
  reply.insert(reply.begin(), kRtmpVersion);
  ASSERT_TRUE(test::send_all(conn.get(), reply));

  Bytes c2 = test::read_up_to(conn.get(), 1536, kPeerWaitMs);
  conn.reset();
  std::string log = peer.stop();
  if (c.accepted) {
    EXPECT_EQ(c2.size(), 1536u) << log;
  } else {
    EXPECT_LT(c2.size(), 1536u);
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
  }
}

// The damaged answers show that ffmpeg really checks what it was sent.
INSTANTIATE_TEST_SUITE_P(
    Answers, FfmpegHandshakeTest,
    ::testing::Values(Case{"intact", [](Bytes &) {}, true, ""},
                      Case{"s1_digest_wrong",
                           [](Bytes &r) {
                             // Flip every filler byte of S1 except the layout bytes, so no
                             // digest position holds a valid digest any more.
                             for (size_t i = 12; i < 772; ++i) r[i] ^= 0x5a;
                             for (size_t i = 776; i < 1536; ++i) r[i] ^= 0x5a;
                           },
                           false, "Server response validating failed"},
                      Case{"s2_signature_wrong", [](Bytes &r) { r[1536 + 1535] ^= 1; }, false,
                           "Signature mismatch"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::handshake
