// A publishing connection's ingest of video messages, queue limits
// included, with the queue taken every `batch` messages as a service pass
// would; against copying the same bodies into bare events as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "session/conn.h"

namespace {

using namespace kavrel;

// A legacy AVC inter frame of n bytes.
std::vector<uint8_t> inter_frame(size_t n) {
  std::vector<uint8_t> frame(n, 0x41);
  const uint8_t head[] = {0x27, 0x01, 0x00, 0x00, 0x21};
  std::memcpy(frame.data(), head, sizeof head);
  return frame;
}

std::unique_ptr<session::Conn> publisher() {
  std::unique_ptr<session::Conn> conn = session::Conn::create();
  conn->id = 1;
  conn->app = "live";
  conn->slot.emplace();
  conn->slot->name = "cam";
  conn->slot->stream_id = 1;
  conn->slot->publishing = true;
  conn->stream_active = true;
  return conn;
}

void BM_CopyIntoEventsBaseline(benchmark::State &state) {
  const std::vector<uint8_t> frame = inter_frame(static_cast<size_t>(state.range(0)));
  const auto batch = static_cast<size_t>(state.range(1));
  std::vector<session::ConnEvent> events;
  size_t n = 0;
  for (auto _ : state) {
    session::ConnEvent e;
    e.payload.assign(frame.begin(), frame.end());
    e.app = "live";
    e.stream = "cam";
    events.push_back(std::move(e));
    if (++n == batch) {
      benchmark::DoNotOptimize(events.data());
      events.clear();
      n = 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_OnMedia(benchmark::State &state) {
  const std::vector<uint8_t> frame = inter_frame(static_cast<size_t>(state.range(0)));
  const auto batch = static_cast<size_t>(state.range(1));
  std::unique_ptr<session::Conn> conn = publisher();
  size_t n = 0;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    uint32_t budget = session::kMessageBudget;
    if (conn->on_media(1, 1, timestamp += 33, frame, budget) != Result::Ok) {
      state.SkipWithError("on_media refused a frame");
      break;
    }
    if (++n == batch) {
      benchmark::DoNotOptimize(conn->events.data());
      conn->events.clear();
      n = 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Frame size, messages per taken queue (1024 is the queue's limit).
BENCHMARK(BM_CopyIntoEventsBaseline)->Args({1200, 16})->Args({1200, 1024})->Args({6000, 1024});
BENCHMARK(BM_OnMedia)->Args({1200, 16})->Args({1200, 1024})->Args({6000, 1024});

}  // namespace
