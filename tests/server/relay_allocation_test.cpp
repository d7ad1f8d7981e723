// The relay's steady state allocates nothing: once a first call has sized
// its working records, relaying a call's events to direct-path players of
// two chunk sizes makes no allocation at all, for one stream with many
// players as for many streams with a few each, and with players that still
// owe bytes when the call begins, whose messages wait in their queues.
#include <fmt/format.h>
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
#include "support/stream_slot.h"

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
  struct Row {
    const char *name;
    int streams;
    int players_per_stream;
    // Every other player has bytes of its own unsent at each call.
    bool half_behind;
  };
  const Row rows[] = {
      {"one stream, 20 players", 1, 20, false},
      {"50 streams, 2 players each", 50, 2, false},
      {"one stream, 20 players, half of them behind", 1, 20, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    ServerConfig config = {};
    config.max_conns_per_ip = 256;
    std::unique_ptr<Server> server;
    ASSERT_EQ(Server::create(config, clock, server), Result::Ok);
    std::vector<transport::UniqueFd> peers;
    std::vector<bool> plays;
    std::vector<session::Conn *> behind;
    auto add = [&](bool player) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      server->admit_connection(transport::Transport::create_plain(sv[0]), "192.0.2.1:1");
      peers.emplace_back(sv[1]);
      plays.push_back(player);
      session::Conn &c = *server->conns().back();
      c.app = "live";
      return &c;
    };
    std::vector<int64_t> publishers;
    std::vector<std::string> names;
    int player_count = 0;
    for (int s = 0; s < row.streams; ++s) {
      names.push_back(row.streams == 1 ? "cam" : fmt::format("cam{}", s));
      publishers.push_back(add(false)->id);
      for (int i = 0; i < row.players_per_stream; ++i) {
        session::Conn &p = *add(true);
        p.slot = test::playing_slot(names.back());
        p.stream_active = true;
        if (row.half_behind && player_count % 2 == 0) behind.push_back(&p);
        p.chunk_size = player_count++ % 2 == 0 ? 128 : 4096;
      }
    }
    uint8_t sink[65536];
    uint32_t ts = 0;
    for (int call = 0; call < 5; ++call) {
      // One call's events, stream by stream in turn as the relay list has
      // them: a keyframe (cached, replacing the last one) and ordinary audio
      // and video.
      std::vector<session::ConnEvent> list;
      for (int s = 0; s < row.streams; ++s) {
        list.push_back(test::event(publishers[s], names[s], media::kKindVideo,
                                   test::avc_keyframe(20000), ts + 40));
      }
      for (int k = 0; k < 6; ++k) {
        for (int s = 0; s < row.streams; ++s) {
          list.push_back(
              test::event(publishers[s], names[s], media::kKindVideo,
                          test::concat({test::hex("27 01 000000"), test::Bytes(2000, 0x41)}),
                          ts + 80 + 41 * k));
          list.push_back(test::event(publishers[s], names[s], media::kKindAudio, test::aac_frame(),
                                     ts + 81 + 41 * k));
        }
      }
      ts += 400;
      for (session::Conn *p : behind) ASSERT_EQ(p->tx.append(test::Bytes(100, 0)), Result::Ok);
      std::vector<size_t> removal;
      uint64_t deliveries = 0;
      g_allocations = 0;
      g_counting = call > 0;  // the first call sizes what is reused
      server->relay_events(std::move(list), {}, removal, deliveries);
      g_counting = false;
      EXPECT_EQ(g_allocations, 0u) << "call " << call;
      EXPECT_TRUE(removal.empty());
      EXPECT_EQ(deliveries, 13u * static_cast<uint64_t>(player_count));
      for (session::Conn *p : behind) {
        EXPECT_FALSE(p->relay_queue.empty());
        ASSERT_EQ(p->flush(), Result::Ok);
      }
      for (size_t i = 0; i < peers.size(); ++i) {
        if (!plays[i]) continue;
        while (::recv(peers[i].get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
    }
    for (const std::string &name : names) {
      EXPECT_NE(server->init_cache().find({"live", name}), nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace kavrel::server
