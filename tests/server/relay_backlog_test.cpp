// Players that fall behind: the server holds each relayed message once
// however many players still owe it (heap bytes counted, and the encodings
// in use), every player still gets every byte once it reads, and a TLS
// player that falls behind reads exactly the published stream with its
// command replies in their place among the media.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"
#include "server/server.h"
#include "support/chunk_parser.h"
#include "support/stream_slot.h"

namespace {
bool g_counting = false;
int64_t g_live_bytes = 0;
}  // namespace

// Counts the heap bytes in use while g_counting is set (one thread only).
// Kept out of line: inlined into a caller, their malloc and free look to gcc
// like a mismatch with the new and delete around them.
[[gnu::noinline]] void *operator new(size_t n) {
  void *block = std::malloc(n == 0 ? 1 : n);
  if (block == nullptr) throw std::bad_alloc();
  if (g_counting) g_live_bytes += static_cast<int64_t>(malloc_usable_size(block));
  return block;
}
[[gnu::noinline]] void operator delete(void *p) noexcept {
  if (g_counting && p != nullptr) g_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept { operator delete(p); }

namespace kavrel::server {
namespace {

using namespace test::relay_names;
using session::Conn;

TEST(RelayBacklogTest, PlayersThatFallBehindShareEachMessage) {
  ManualClock clock;
  ServerConfig config = {};
  config.max_conns_per_ip = 256;
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::create(config, clock, server), Result::Ok);
  std::vector<transport::UniqueFd> peers;
  auto add = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server->admit_connection(transport::Transport::create_plain(sv[0]),
                             fmt::format("192.0.2.1:{}", peers.size() + 1));
    peers.emplace_back(sv[1]);
    Conn &c = *server->conns().back();
    c.app = "live";
    return &c;
  };
  const int64_t publisher = add()->id;
  constexpr size_t kPlayers = 16;
  for (size_t i = 0; i < kPlayers; ++i) {
    Conn &p = *add();
    p.slot = test::playing_slot("cam");
    p.stream_active = true;
    p.chunk_size = i % 2 == 0 ? 128 : 4096;
  }

  // Metadata is never skipped: every player owes all of it while its peer
  // reads nothing.
  constexpr size_t kMessages = 8;
  constexpr size_t kSize = 512 * 1024;
  std::vector<Bytes> sent;
  for (size_t k = 0; k < kMessages; ++k) {
    sent.push_back(test::metadata(kSize, static_cast<char>('a' + k)));
  }
  g_live_bytes = 0;
  g_counting = true;
  for (size_t k = 0; k < kMessages; ++k) {
    std::vector<session::ConnEvent> list;
    list.push_back(test::event(publisher, "cam", kData, sent[k], static_cast<uint32_t>(k)));
    std::vector<size_t> removal;
    uint64_t deliveries = 0;
    server->relay_events(std::move(list), {}, removal, deliveries);
    EXPECT_TRUE(removal.empty());
    EXPECT_EQ(deliveries, kPlayers);
    // The pass's flush.
    for (const auto &c : server->conns()) ASSERT_EQ(c->flush(), Result::Ok);
  }
  g_counting = false;
  const int64_t held = g_live_bytes;
  uint64_t owed = 0;
  for (size_t i = 1; i < server->conns().size(); ++i) owed += server->conns()[i]->queued_bytes();
  // The events' own copies of the payloads are gone by now.
  ASSERT_GT(owed, kPlayers * kMessages * kSize / 2) << "the players did not fall behind";
  // One encoding per message and chunk size, whatever the number of players.
  EXPECT_EQ(server->encoding_pool().live(), 2 * kMessages);
  // Two chunk sizes, so two copies of each message, and a little more.
  RecordProperty("heap_bytes_held", std::to_string(held));
  EXPECT_LT(held, static_cast<int64_t>(3 * kMessages * kSize))
      << "heap held for " << owed << " bytes owed to " << kPlayers << " players";

  // Once the peers read, each gets every message.
  std::vector<test::ChunkParser> parsers;
  for (size_t i = 0; i < kPlayers; ++i) parsers.emplace_back(i % 2 == 0 ? 128u : 4096u);
  uint8_t buf[65536];
  for (int round = 0; round < 100000; ++round) {
    bool pending = false;
    for (size_t i = 1; i < server->conns().size(); ++i) {
      Conn &c = *server->conns()[i];
      ASSERT_EQ(c.flush(), Result::Ok);
      pending = pending || !c.output_drained();
      for (;;) {
        const ssize_t n = ::recv(peers[i].get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        ASSERT_TRUE(parsers[i - 1].feed({buf, static_cast<size_t>(n)})) << parsers[i - 1].error();
      }
    }
    if (!pending) break;
  }
  for (size_t i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(parsers[i].messages().size(), kMessages);
    EXPECT_TRUE(parsers[i].at_message_boundary());
    for (size_t k = 0; k < kMessages; ++k) {
      const Bytes &got = parsers[i].messages()[k].payload;
      ASSERT_EQ(got.size(), sent[k].size());
      const auto diff = std::mismatch(got.begin(), got.end(), sent[k].begin());
      EXPECT_TRUE(diff.first == got.end())
          << "message " << k << " differs at " << (diff.first - got.begin());
    }
  }
  EXPECT_EQ(server->encoding_pool().live(), 0u);
}

void small_send_buffer(int fd) {
  const int size = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

TEST(RelayBacklogTest, ATlsPlayerThatFallsBehindReadsTheExactStreamWithItsReplies) {
  RelayHarness h;
  auto good = h.player("cam");
  auto slow = h.player("cam", {.receive_buffer = 4096}, true);
  session::Conn &slow_conn = h.conn(1);
  ASSERT_TRUE(slow_conn.transport.is_tls());
  small_send_buffer(slow_conn.fd);
  auto publisher = h.publisher("cam");
  publisher->set_pump(nullptr);
  slow->set_pump(nullptr);

  std::vector<Frame> frames = {{kVideo, 0, test::avc_sequence_header()},
                               {kVideo, 0, test::avc_keyframe(40000)}};
  for (uint32_t i = 1; i <= 24; ++i) {
    Bytes frame =
        test::concat({test::hex("27 01 000000"), Bytes(32 * 1024, static_cast<uint8_t>(i))});
    frames.push_back({kVideo, i * 40, frame});
    frames.push_back({kAudio, i * 40 + 1, test::aac_frame()});
  }
  const size_t first = frames.size();
  test::publish(*publisher, frames);
  ASSERT_TRUE(test::read_media({good.get()}, first));
  // Behind, with relayed messages queued by reference.
  ASSERT_FALSE(slow_conn.relay_queue.empty());
  ASSERT_GT(slow_conn.queued_bytes(), 256u * 1024);

  // A reply goes behind what is queued, and later media behind the reply.
  const uint64_t own_before = slow_conn.tx_end();
  ASSERT_EQ(slow->send_command("seek", 0, test::Amf().num(0), slow->stream_id()), Result::Ok);
  for (int k = 0; k < 200 && slow_conn.tx_end() == own_before; ++k) h.poll();
  ASSERT_GT(slow_conn.tx_end(), own_before);
  for (uint32_t i = 25; i <= 30; ++i) {
    frames.push_back({kVideo, i * 40, Bytes(20000, static_cast<uint8_t>(i))});
  }
  test::publish(*publisher, std::vector<Frame>(frames.begin() + first, frames.end()));
  ASSERT_TRUE(test::read_media({good.get()}, frames.size()));

  slow->set_pump([&h] { h.poll(); });
  ASSERT_TRUE(test::read_media({slow.get()}, frames.size()));
  EXPECT_EQ(test::media_in(slow->received_bytes(), 1), test::media_of(frames));
  EXPECT_EQ(test::media_in(good->received_bytes(), 1), test::media_of(frames));
  size_t media_before_reply = 0;
  bool replied = false;
  for (const test::PeerMessage &m : slow->received()) {
    // The play's onStatus came before any media; the seek's is the next.
    if (m.is_command("onStatus") && media_before_reply > 0) {
      replied = true;
      break;
    }
    if (test::is_media_type(m.type())) ++media_before_reply;
  }
  EXPECT_TRUE(replied);
  EXPECT_EQ(media_before_reply, first);
  EXPECT_EQ(slow_conn.dropped_frames, 0u);
}

}  // namespace
}  // namespace kavrel::server
