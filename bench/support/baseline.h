// Same-run baselines for the benchmarks, so each figure reads as a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kavrel::bench {

// A plain copy of one frame per iteration.
inline void memcpy_frame(benchmark::State &state, const std::vector<uint8_t> &frame) {
  std::vector<uint8_t> copy(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace kavrel::bench
