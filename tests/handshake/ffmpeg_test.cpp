// The server's digest answer against a real client: ffmpeg playing an
// rtmp:// URL on loopback verifies S1's digest and S2's signature before it
// sends C2, so C2 arriving shows that it accepted the answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "handshake/handshake.h"
#include "support/bytes.h"

extern char **environ;

namespace kavrel::handshake {
namespace {

using Bytes = std::vector<uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kPeerWait = std::chrono::seconds(20);

int remaining_ms(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool wait_readable(int fd, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Reads up to n bytes; fewer when the peer closes or the deadline passes.
Bytes read_up_to(int fd, size_t n, SteadyTime deadline) {
  Bytes out;
  while (out.size() < n && wait_readable(fd, deadline)) {
    uint8_t buf[4096];
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool send_all(int fd, const Bytes &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

class FfmpegPeer {
 public:
  // Starts ffmpeg playing rtmp://127.0.0.1:port/live/probe, its output in a
  // temporary file.
  bool start(uint16_t port) {
    char path[] = "/tmp/kavrel_ffmpeg_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    log_path_ = path;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/probe";
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "debug",
                                     "-i",     url,        "-f",           "null",      "-"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Ends ffmpeg (it may still wait for the connect reply) and returns its log.
  std::string stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    std::ifstream in(log_path_);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!log_path_.empty()) unlink(log_path_.c_str());
    log_path_.clear();
    return log;
  }

  ~FfmpegPeer() { stop(); }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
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

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);

  FfmpegPeer peer;
  // scripts/deps.sh installs ffmpeg for the test suite.
  ASSERT_TRUE(peer.start(ntohs(addr.sin_port))) << "ffmpeg is needed on PATH for this test";
  SteadyTime deadline = std::chrono::steady_clock::now() + kPeerWait;
  ASSERT_TRUE(wait_readable(listener, deadline)) << peer.stop();
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(conn, 0);

  Bytes c0c1 = read_up_to(conn, 1537, deadline);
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
  ASSERT_TRUE(send_all(conn, reply));

  Bytes c2 = read_up_to(conn, 1536, deadline);
  close(conn);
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
                      Case{"s1_digest_wrong", [](Bytes &r) {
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
