// What the server does with every media message before relaying it: ModEx
// stripping, tag header, frame and drop class, the colour-info and multitrack
// rejections; against a memcpy of the same bytes as the baseline. Then a
// publishing connection's whole ingest, queue limits included, with the
// queue taken every `batch` messages as a service pass would; against
// copying the same bodies into bare events; and with the body handed over
// in the vector it was reassembled in, against a view of it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ertmp/multitrack_media.h"
#include "media/frame_class.h"
#include "media/init_cache.h"
#include "media/modex.h"
#include "media/tag_header.h"
#include "session/conn.h"
#include "support/baseline.h"

namespace {

using namespace kavrel;

// A legacy AVC inter frame of n bytes.
std::vector<uint8_t> inter_frame(size_t n) {
  std::vector<uint8_t> frame(n, 0x41);
  const uint8_t head[] = {0x27, 0x01, 0x00, 0x00, 0x21};
  std::memcpy(frame.data(), head, sizeof head);
  return frame;
}

void BM_MemcpyBaseline(benchmark::State &state) {
  bench::memcpy_frame(state, inter_frame(static_cast<size_t>(state.range(0))));
}

void BM_IngestChecks(benchmark::State &state) {
  const std::vector<uint8_t> frame = inter_frame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    media::ModexStripped s =
        media::strip_modex(frame.data(), frame.size(), media::kCapsExModEx, true);
    media::VideoTagHeader h;
    benchmark::DoNotOptimize(media::parse_video_tag_header(s.data(), s.size(), h));
    benchmark::DoNotOptimize(ertmp::multitrack_media::first_track_fourcc(1, s.data(), s.size()));
    benchmark::DoNotOptimize(media::init_cache::parse_color_info(s.data(), s.size()));
    benchmark::DoNotOptimize(media::classify_frame(1, s.data(), s.size()));
    benchmark::DoNotOptimize(media::drop_class(1, s.data(), s.size(), true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A video ModEx message: one record, then an avc1 coded frame; the rebuilt
// copy is the one allocation of the ingest path.
void BM_StripModexRebuild(benchmark::State &state) {
  std::vector<uint8_t> msg = {0x97, 0x00, 0xAA, 0x01, 'a', 'v', 'c', '1', 0, 0, 0};
  msg.resize(static_cast<size_t>(state.range(0)), 0x41);
  for (auto _ : state) {
    media::ModexStripped s = media::strip_modex(msg.data(), msg.size(), media::kCapsExModEx, true);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A ManyTracks keyframe of 16 tracks, walked under a budget.
void BM_MultitrackWalk(benchmark::State &state) {
  std::vector<uint8_t> msg = {0x96, 0x11, 'a', 'v', 'c', '1'};
  for (uint8_t id = 0; id < 16; ++id) {
    const uint8_t track[] = {id, 0x00, 0x00, 0x40};
    msg.insert(msg.end(), track, track + sizeof track);
    msg.insert(msg.end(), 64, 0x41);
  }
  size_t seen = 0;
  auto on_track = [&](const ertmp::multitrack_media::Track &t) { seen += t.body_length; };
  for (auto _ : state) {
    uint32_t budget = 256;
    ertmp::multitrack_media::ServerWalk walk;
    walk.budget = &budget;
    walk.on_track = on_track;
    benchmark::DoNotOptimize(
        ertmp::multitrack_media::deliver_tracks(1, msg.data(), msg.size(), walk));
    benchmark::DoNotOptimize(media::classify_frame(1, msg.data(), msg.size()));
  }
  benchmark::DoNotOptimize(seen);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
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
  const session::StreamRef key = session::make_stream_ref("live", "cam");
  size_t n = 0;
  for (auto _ : state) {
    session::ConnEvent e;
    e.payload.assign(frame.begin(), frame.end());
    e.key = key;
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
      benchmark::DoNotOptimize(conn->events.bytes());
      conn->events.clear();
      n = 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// As the connection's message processing calls it: each body arrives in the
// vector the chunk reader reassembled it in. Argument 2: 0 hands only a view
// of it (the event copies the body), 1 the vector too (the event takes it).
void BM_OnMediaReassembled(benchmark::State &state) {
  const std::vector<uint8_t> frame = inter_frame(static_cast<size_t>(state.range(0)));
  const auto batch = static_cast<size_t>(state.range(1));
  const bool hand_over = state.range(2) != 0;
  std::unique_ptr<session::Conn> conn = publisher();
  size_t n = 0;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    std::vector<uint8_t> reassembled(frame);
    uint32_t budget = session::kMessageBudget;
    if (conn->on_media(1, 1, timestamp += 33, reassembled, budget,
                       hand_over ? &reassembled : nullptr) != Result::Ok) {
      state.SkipWithError("on_media refused a frame");
      break;
    }
    if (++n == batch) {
      benchmark::DoNotOptimize(conn->events.bytes());
      conn->events.clear();
      n = 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_MemcpyBaseline)->Arg(64)->Arg(4096);
BENCHMARK(BM_IngestChecks)->Arg(64)->Arg(4096);
BENCHMARK(BM_StripModexRebuild)->Arg(64)->Arg(4096);
BENCHMARK(BM_MultitrackWalk);
// Frame size, messages per taken queue (1024 is the queue's limit).
BENCHMARK(BM_CopyIntoEventsBaseline)->Args({1200, 16})->Args({1200, 1024})->Args({6000, 1024});
BENCHMARK(BM_OnMedia)->Args({1200, 16})->Args({1200, 1024})->Args({6000, 1024});
BENCHMARK(BM_OnMediaReassembled)->ArgsProduct({{1200, 6000}, {1024}, {0, 1}});

}  // namespace
