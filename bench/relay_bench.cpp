// The server's fan-out end to end: one publisher and N players on Unix
// socketpairs through the real Server (ingest, interleaving, the relay's
// shared encodings and gathered writes) polled by the benchmark's thread,
// while reader threads drain the players' sockets as the players' own
// processes would. Beside it, the same run's memcpy of the delivered payload
// bytes into N distinct buffers: what fanning out at memory speed would cost.
// And players that fall behind: their peers never read, so the server holds
// what they owe; the figure is the heap that holding takes, with the relay's
// time per message.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffer/byte_buffer.h"
#include "chunk/writer.h"
#include "clock.h"
#include "fanout/link.h"
#include "media/frame_info.h"
#include "media/message_facts.h"
#include "net/log.h"
#include "server/server.h"
#include "support/stream_slot.h"
#include "transport/unique_fd.h"

namespace {

using namespace kavrel;

constexpr size_t kFrameBytes = 4000;
constexpr size_t kFramesPerIteration = 8;
// What the publisher's link announced with SetChunkSize.
constexpr uint32_t kPublisherChunkSize = fanout::Link::kPublisherChunkSize;
// Polls one iteration may take before the run is called broken.
constexpr int kMaxPollsPerIteration = 100000;
// Threads that drain the players' sockets during the timed part.
constexpr size_t kReaderThreads = 4;

bool check(bool ok, benchmark::State &state, const char *what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

// The client end of one connection: the benchmarks' Link sets it up (the
// plain handshake, connect, createStream, play or publish of "bench"), and
// from then on its socket is read raw, as a player's own process would.
struct Client {
  explicit Client(fanout::Link::Role role) : link(role, "bench") {}

  fanout::Link link;
  uint64_t received = 0;

  bool send_all(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          ::send(link.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what is there.
  bool drain() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(link.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      received += static_cast<uint64_t>(n);
    }
  }

  // Takes the set-up as far as what has come allows; false once it failed.
  bool set_up_step() {
    size_t got = 0;
    do {
      if (link.receive(got) != Result::Ok) return false;
      fanout::Link::Message m;
      while (link.next_message(m, clock_now()) == Result::Ok && m.header.present) {
      }
    } while (got > 0 && !link.failed());
    if (!link.failed() && link.wants_write()) (void)link.flush();
    return !link.failed();
  }

  static TimePoint clock_now() { return std::chrono::steady_clock::now(); }
};

class Fanout {
 public:
  Fanout(size_t players, int32_t chunk_size) {
    server::ServerConfig config = {};
    config.chunk_size = chunk_size;
    config.max_connections = -1;
    config.max_conns_per_ip = 1 << 30;
    KAVREL_CHECK(server::Server::create(config, clock_, server_) == Result::Ok);
    // Nothing connects to it; poll just needs something to listen on.
    KAVREL_CHECK(server_->listen("127.0.0.1:0") == Result::Ok);
    for (size_t i = 0; i <= players; ++i) {
      int sv[2];
      KAVREL_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
      server_->admit_connection(transport::Transport::create_plain(sv[0]),
                                "192.0.2.1:" + std::to_string(i + 1));
      clients_.push_back(std::make_unique<Client>(i < players ? fanout::Link::Role::Player
                                                              : fanout::Link::Role::Publisher));
      KAVREL_CHECK(clients_.back()->link.adopt(transport::UniqueFd(sv[1]), Client::clock_now()) ==
                   Result::Ok);
    }
  }

  // Runs the server until every player plays and the publisher publishes.
  bool set_up() {
    for (int round = 0; round < 1000; ++round) {
      if (server_->poll(0) != Result::Ok) return false;
      bool done = true;
      for (const auto &c : clients_) {
        if (!c->set_up_step()) return false;
        done = done && c->link.live();
      }
      if (done && ready()) break;
    }
    if (!ready()) return false;
    for (const auto &c : clients_) c->received = 0;
    // The stream's video layout becomes known, so its frames are ordinary.
    buffer::ByteBuffer out = buffer::ByteBuffer::create();
    const uint8_t header[] = {0x17, 0,    0, 0, 0,    1, 0x64, 0, 0x1F,
                              0xFF, 0xE1, 0, 1, 0x67, 1, 0,    1, 0x68};
    KAVREL_CHECK(chunk::writer::write_media_message(out, last_, true, {1, 1, 0}, header,
                                                    kPublisherChunkSize) == Result::Ok);
    // A keyframe, from which the players can decode the inter frames.
    std::vector<uint8_t> keyframe(kFrameBytes, 0x65);
    keyframe[0] = 0x17;
    keyframe[1] = 0x01;
    KAVREL_CHECK(chunk::writer::write_media_message(out, last_, true, {1, 1, 0}, keyframe,
                                                    kPublisherChunkSize) == Result::Ok);
    // The batch every iteration sends: inter frames 40 ms apart.
    std::vector<uint8_t> frame(kFrameBytes);
    frame[0] = 0x27;
    frame[1] = 0x01;
    for (size_t i = 5; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
    for (uint32_t k = 0; k < kFramesPerIteration; ++k) {
      KAVREL_CHECK(chunk::writer::write_media_message(batch_, last_, true, {1, 1, 40 + 40 * k},
                                                      frame, kPublisherChunkSize) == Result::Ok);
    }
    // The header and a first batch; then a batch alone, whose size per
    // player is what every later one takes.
    if (!publisher().send_all(out.unread_span()) || !publisher().send_all(batch_.unread_span()) ||
        !relay_until_quiet()) {
      return false;
    }
    return publisher().send_all(batch_.unread_span()) && relay_until_quiet() &&
           target_ >= kFrameBytes * kFramesPerIteration;
  }

  // One batch from the publisher to every player, polled until the readers
  // have taken all of it.
  bool iteration() {
    expected_ += target_ * players();
    if (!publisher().send_all(batch_.unread_span())) return false;
    for (int polls = 0; polls < kMaxPollsPerIteration; ++polls) {
      if (server_->poll(0) != Result::Ok || failed_.load(std::memory_order_relaxed)) return false;
      if (drained_.load(std::memory_order_acquire) >= expected_) return true;
    }
    return false;
  }

  // From here on reader threads drain the players, each a share of them.
  void start_readers() {
    for (size_t t = 0; t < kReaderThreads; ++t) {
      readers_.emplace_back([this, t] { read_players(t); });
    }
  }

  ~Fanout() {
    stop_.store(true);
    for (std::thread &t : readers_) t.join();
  }

  // Polls until nothing more arrives; true when every player then holds
  // the same count, which becomes the target (and the counts start over).
  bool relay_until_quiet() {
    int quiet = 0;
    uint64_t last_total = UINT64_MAX;
    for (int polls = 0; polls < kMaxPollsPerIteration && quiet < 50; ++polls) {
      if (server_->poll(0) != Result::Ok) return false;
      uint64_t total = 0;
      for (size_t i = 0; i < publisher_index(); ++i) {
        if (!clients_[i]->drain()) return false;
        total += clients_[i]->received;
      }
      quiet = total == last_total ? quiet + 1 : 0;
      last_total = total;
    }
    target_ = clients_[0]->received;
    for (size_t i = 0; i < publisher_index(); ++i) {
      if (clients_[i]->received != target_) return false;
      clients_[i]->received = 0;
    }
    return true;
  }

  size_t players() const { return publisher_index(); }
  uint64_t bytes_per_player() const { return target_; }
  bool intact() const { return server_->conns().size() == clients_.size(); }

 private:
  size_t publisher_index() const { return clients_.size() - 1; }

  void read_players(size_t share) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = share; i < players(); i += kReaderThreads) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, clients_[i]->link.fd(), &e) != 0) failed_.store(true);
    }
    std::vector<uint8_t> buf(256 * 1024);
    epoll_event ready[64];
    while (!stop_.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(ep, ready, 64, 10);
      for (int k = 0; k < n; ++k) {
        const int fd = clients_[ready[k].data.u64]->link.fd();
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0) {
          drained_.fetch_add(static_cast<uint64_t>(got), std::memory_order_release);
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          failed_.store(true);
        }
      }
    }
    ::close(ep);
  }
  Client &publisher() { return *clients_.back(); }

  bool ready() const {
    if (server_->conns().size() != clients_.size()) return false;
    for (size_t i = 0; i < clients_.size(); ++i) {
      const session::Conn &c = *server_->conns()[i];
      const bool want = i == publisher_index() ? c.state == session::ConnState::Publishing
                                               : c.state == session::ConnState::Playing;
      if (!want) return false;
    }
    return true;
  }

  // Never advanced: no keepalive or congestion timeout comes into a run.
  ManualClock clock_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;
  chunk::writer::LastChunkHeaders last_{};
  buffer::ByteBuffer batch_ = buffer::ByteBuffer::create();
  uint64_t target_ = 0;
  uint64_t expected_ = 0;
  std::atomic<uint64_t> drained_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> readers_;
};

void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void BM_RelayFanout(benchmark::State &state) {
  const auto players = static_cast<size_t>(state.range(0));
  const auto chunk_size = static_cast<int32_t>(state.range(1));
  raise_fd_limit();
  // Connect lines of a thousand players would swamp the output.
  net::detail::log_threshold.store(static_cast<uint8_t>(net::LogLevel::ERROR));
  Fanout fanout(players, chunk_size);
  if (!check(fanout.set_up(), state, "set-up failed")) return;
  fanout.start_readers();
  for (auto _ : state) {
    if (!check(fanout.iteration(), state, "a batch did not reach every player")) return;
  }
  if (!check(fanout.intact(), state, "a player was dropped")) return;
  const auto payload = static_cast<int64_t>(kFrameBytes * kFramesPerIteration * players);
  state.SetBytesProcessed(state.iterations() * payload);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFramesPerIteration * players));
  state.counters["wire_bytes_per_player"] = static_cast<double>(fanout.bytes_per_player());
}

// One publisher and N players admitted on socketpairs whose other ends are
// never read; the relay is driven directly with each iteration's events,
// then every connection is flushed, as the service pass does.
class Laggards {
 public:
  Laggards(size_t players, uint32_t chunk_size) {
    server::ServerConfig config = {};
    config.max_connections = -1;
    config.max_conns_per_ip = 1 << 30;
    KAVREL_CHECK(server::Server::create(config, clock_, server_) == Result::Ok);
    for (size_t i = 0; i <= players; ++i) {
      int sv[2];
      KAVREL_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
      server_->admit_connection(transport::Transport::create_plain(sv[0]),
                                "192.0.2.1:" + std::to_string(i + 1));
      peers_.emplace_back(sv[1]);
      session::Conn &c = *server_->conns().back();
      c.app = "bench";
      if (i == 0) continue;
      c.slot = test::playing_slot("bench");
      c.stream_active = true;
      c.chunk_size = chunk_size;
    }
    frame_.assign(kFrameBytes, 0x5A);
    frame_[0] = 0x27;
    frame_[1] = 0x01;
  }

  // One batch of inter frames to every player; false when one was dropped
  // or skipped.
  bool batch() {
    std::vector<session::ConnEvent> list;
    for (size_t k = 0; k < kFramesPerIteration; ++k) {
      session::ConnEvent e;
      e.payload = frame_;
      e.facts = media::message_facts(media::kKindVideo, e.payload.data(), e.payload.size());
      e.key = session::make_stream_ref("bench", "bench");
      e.conn_id = server_->conns().front()->id;
      e.kind = media::kKindVideo;
      e.timestamp = timestamp_ += 40;
      list.push_back(std::move(e));
    }
    std::vector<size_t> removal;
    uint64_t deliveries = 0;
    server_->relay_events(std::move(list), {}, removal, deliveries);
    for (const auto &c : server_->conns()) (void)c->flush();
    return removal.empty() && deliveries == kFramesPerIteration * (peers_.size() - 1);
  }

 private:
  ManualClock clock_;
  std::unique_ptr<server::Server> server_;
  std::vector<transport::UniqueFd> peers_;
  std::vector<uint8_t> frame_;
  uint32_t timestamp_ = 0;
};

// Heap in use, as malloc counts it: its arenas and the blocks it mapped.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_RelayLaggingPlayers(benchmark::State &state) {
  const auto players = static_cast<size_t>(state.range(0));
  const auto chunk_size = static_cast<uint32_t>(state.range(1));
  raise_fd_limit();
  net::detail::log_threshold.store(static_cast<uint8_t>(net::LogLevel::ERROR));
  {
    Laggards laggards(players, chunk_size);
    const size_t set_up = heap_in_use();
    for (auto _ : state) {
      if (!check(laggards.batch(), state, "a frame did not reach every player")) return;
    }
    const size_t held = heap_in_use() - set_up;
    state.counters["heap_held_MB"] = static_cast<double>(held) / 1e6;
    state.counters["heap_held_per_player_KB"] =
        static_cast<double>(held) / 1e3 / static_cast<double>(players);
    state.counters["owed_per_player_MB"] =
        static_cast<double>(state.iterations()) * kFramesPerIteration * kFrameBytes / 1e6;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFramesPerIteration));
  state.counters["s_per_delivery"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<int64_t>(kFramesPerIteration * players)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The payload bytes of one batch copied once per player, each player into
// its own buffer.
void BM_MemcpyBaseline(benchmark::State &state) {
  const auto players = static_cast<size_t>(state.range(0));
  const size_t batch = kFrameBytes * kFramesPerIteration;
  std::vector<uint8_t> source(batch, 0x27);
  std::vector<uint8_t> destination(batch * players);
  for (auto _ : state) {
    for (size_t p = 0; p < players; ++p)
      std::memcpy(destination.data() + p * batch, source.data(), batch);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch * players));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFramesPerIteration * players));
}

void Args(benchmark::internal::Benchmark *b) {
  for (int64_t players : {1, 100, 1000}) {
    for (int64_t chunk : {128, 4096}) b->Args({players, chunk});
  }
  b->ArgNames({"players", "chunk"});
  b->UseRealTime();
}

BENCHMARK(BM_MemcpyBaseline)->Apply(Args);
BENCHMARK(BM_RelayFanout)->Apply(Args);
// 100 iterations stay below the congestion threshold (3.2 MB owed per
// player), so every frame is delivered and held.
BENCHMARK(BM_RelayLaggingPlayers)
    ->Args({100, 4096})
    ->Args({100, 128})
    ->ArgNames({"players", "chunk"})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
