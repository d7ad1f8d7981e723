// The stream cache's update for a relayed keyframe: admission (which sums the
// sizes of every cached stream) and the stored copy, with 1 and 1024 streams
// cached; against a memcpy of the keyframe as the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/init_cache.h"
#include "support/baseline.h"

namespace {

using namespace kavrel;

// n must be at least 5, because the five head bytes are copied in whatever the size. 0x17 marks an
// AVC keyframe and the 0x01 after it coded pictures rather than a sequence header.
std::vector<uint8_t> keyframe(size_t n) {
  std::vector<uint8_t> frame(n, 0x88);
  const uint8_t head[] = {0x17, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(frame.data(), head, sizeof head);
  return frame;
}

session::ConnEvent event(int64_t conn, std::string stream, std::vector<uint8_t> payload) {
  session::ConnEvent e;
  // The facts are read from the bytes before the next line moves the vector away; swapped, they
  // would describe a payload that is gone.
  e.facts = media::message_facts(1, payload.data(), payload.size());
  e.payload = std::move(payload);
  e.key = session::make_stream_ref("live", stream);
  e.conn_id = conn;
  e.kind = 1;
  return e;
}

void BM_MemcpyBaseline(benchmark::State &state) {
  bench::memcpy_frame(state, keyframe(static_cast<size_t>(state.range(0))));
}

void BM_RecordKeyframe(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  server::InitCache cache;
  server::PublisherStreams pubs;
  // Streams cached by 16 publishers (at most 64 each), each with a keyframe.
  for (int i = 0; i < streams; ++i) {
    // Integer division fills one publisher before the next: streams 0 to 63 go to connection 1,
    // and stream 1023 to connection 16.
    cache.record_event(pubs, event(1 + i / 64, fmt::format("s{}", i), keyframe(4096)));
  }
  // Names the same connection and stream as the first entry cached above, so the timed loop
  // updates an existing stream and the number cached stays at `streams`.
  const session::ConnEvent e = event(1, "s0", keyframe(size));
  for (auto _ : state) {
    cache.record_event(pubs, e);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_VideoTrackMode(benchmark::State &state) {
  server::InitCache cache;
  server::PublisherStreams pubs;
  // An AVC sequence header (second byte 0x00) whose configuration record carries a one-byte SPS
  // and a one-byte PPS.
  const uint8_t header[] = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F,
                            0xFF, 0xE1, 0x00, 0x01, 0x67, 0x01, 0x00, 0x01, 0x68};
  cache.record_event(pubs, event(1, "s0", {header, header + sizeof header}));
  cache.record_event(pubs, event(1, "s0", keyframe(4096)));
  const server::StreamKeyView key("live", "s0");
  for (auto _ : state) benchmark::DoNotOptimize(cache.video_track_mode(key));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_MemcpyBaseline)->Arg(4096)->Arg(262144);
// The second argument is the stream count. At equal frame size, the gap between 1 and 1024 streams
// shows what the summing costs apart from the copy.
BENCHMARK(BM_RecordKeyframe)
    ->Args({4096, 1})
    ->Args({4096, 1024})
    ->Args({262144, 1})
    ->Args({262144, 1024});
BENCHMARK(BM_VideoTrackMode);
