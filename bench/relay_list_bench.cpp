// Building a pass's relay list from the connections' event queues: grouping
// by stream and turn-taking, against plain concatenation of the same queues
// as the baseline. Both hand the events back to their queues afterwards, so
// every iteration starts from full queues.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "server/interleave.h"

namespace {

using namespace kavrel;

std::vector<server::EventList> make_queues(size_t conns, size_t events) {
  std::vector<server::EventList> queues(conns);
  for (size_t c = 0; c < conns; ++c) {
    // One key per queue, as a publisher shares its route's key.
    const session::StreamRef key = session::make_stream_ref("live", "stream-" + std::to_string(c));
    for (size_t i = 0; i < events; ++i) {
      session::ConnEvent e;
      e.payload.assign(1200, 0x41);
      e.key = key;
      e.conn_id = static_cast<int64_t>(c + 1);
      e.kind = 1;
      e.timestamp = static_cast<uint32_t>(i);
      queues[c].push_back(std::move(e));
    }
  }
  return queues;
}

void give_back(server::EventList &&list, std::vector<server::EventList> &queues) {
  for (session::ConnEvent &e : list)
    queues[static_cast<size_t>(e.conn_id - 1)].push_back(std::move(e));
}

std::vector<server::EventList *> pointers(std::vector<server::EventList> &queues) {
  std::vector<server::EventList *> out;
  for (server::EventList &q : queues) out.push_back(&q);
  return out;
}

void BM_ConcatenateBaseline(benchmark::State &state) {
  const size_t conns = static_cast<size_t>(state.range(0));
  const size_t events = static_cast<size_t>(state.range(1));
  std::vector<server::EventList> queues = make_queues(conns, events);
  for (auto _ : state) {
    server::EventList all;
    all.reserve(conns * events);
    for (server::EventList &q : queues) {
      for (session::ConnEvent &e : q) all.push_back(std::move(e));
      q.clear();
    }
    benchmark::DoNotOptimize(all.data());
    give_back(std::move(all), queues);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * conns * events));
}

// Argument 2: 1 puts one orphan event in front, which forces the regrouping.
void BM_BuildRelayList(benchmark::State &state) {
  const size_t conns = static_cast<size_t>(state.range(0));
  const size_t events = static_cast<size_t>(state.range(1));
  const bool orphan = state.range(2) != 0;
  std::vector<server::EventList> queues = make_queues(conns, events);
  const std::vector<server::EventList *> ptrs = pointers(queues);
  server::OrphanQueue orphans;
  uint64_t rotation = 0;
  for (auto _ : state) {
    if (orphan) orphans.push(session::ConnEvent(queues[0].front()));
    server::EventList relay = server::build_relay_list(ptrs, rotation, orphans);
    benchmark::DoNotOptimize(relay.data());
    if (orphan) relay.erase(relay.begin());
    give_back(std::move(relay), queues);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * conns * events));
}

}  // namespace

BENCHMARK(BM_ConcatenateBaseline)->Args({1, 256})->Args({16, 64})->Args({256, 4});
BENCHMARK(BM_BuildRelayList)
    ->ArgsProduct({{1}, {256}, {0, 1}})
    ->ArgsProduct({{16}, {64}, {0, 1}})
    ->ArgsProduct({{256}, {4}, {0, 1}});
