// The relay's steady state allocates nothing: once a first call has sized
// its working records, relaying a call's events to direct-path players of
// two chunk sizes makes no allocation at all.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/server.h"

namespace {
bool g_counting = false;
size_t g_allocations = 0;
}  // namespace

// Counts the allocations made while g_counting is set (one thread only).
// Kept out of line: inlined into a caller, their malloc and free look to gcc
// like a mismatch with the new and delete around them.
[[gnu::noinline]] void *operator new(size_t n) {
  if (g_counting) ++g_allocations;
  void *block = std::malloc(n == 0 ? 1 : n);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace kavrel::server {
namespace {

TEST(RelayAllocationTest, TheSteadyStateAllocatesNothing) {
  ManualClock clock;
  ServerConfig config = {};
  config.max_conns_per_ip = 64;
  std::unique_ptr<Server> server;
  ASSERT_EQ(Server::create(config, clock, server), Result::Ok);
  std::vector<transport::UniqueFd> peers;
  auto add = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server->admit_connection(transport::Transport::create_plain(sv[0]), "192.0.2.1:1");
    peers.emplace_back(sv[1]);
    session::Conn &c = *server->conns().back();
    c.app = "live";
    return &c;
  };
  const session::Conn *publisher = add();
  for (int i = 0; i < 20; ++i) {
    session::Conn &p = *add();
    session::StreamSlot slot;
    slot.name = "cam";
    slot.stream_id = 1;
    slot.playing = true;
    p.slot = slot;
    p.stream_active = true;
    p.chunk_size = i % 2 == 0 ? 128 : 4096;
  }
  uint8_t sink[65536];
  uint32_t ts = 0;
  for (int call = 0; call < 5; ++call) {
    // One call's events: a keyframe (cached, replacing the last one) and
    // ordinary audio and video.
    std::vector<session::ConnEvent> list;
    list.push_back(
        test::event(publisher->id, "cam", media::kKindVideo, test::avc_keyframe(20000), ts += 40));
    for (int k = 0; k < 6; ++k) {
      list.push_back(test::event(publisher->id, "cam", media::kKindVideo,
                                 test::concat({test::hex("27 01 000000"), test::Bytes(2000, 0x41)}),
                                 ts += 40));
      list.push_back(
          test::event(publisher->id, "cam", media::kKindAudio, test::aac_frame(), ts += 1));
    }
    std::vector<size_t> removal;
    uint64_t deliveries = 0;
    g_allocations = 0;
    g_counting = call > 0;  // the first call sizes what is reused
    server->relay_events(std::move(list), {}, removal, deliveries);
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u) << "call " << call;
    EXPECT_TRUE(removal.empty());
    EXPECT_EQ(deliveries, 13u * 20u);
    for (size_t i = 1; i < peers.size(); ++i) {
      while (::recv(peers[i].get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
  }
  ASSERT_NE(server->init_cache().find({"live", "cam"}), nullptr);
}

}  // namespace
}  // namespace kavrel::server
