// SplitMix64 fills and the process-wide fill counter.
#include "handshake/random.h"

#include <atomic>

namespace kavrel::handshake {

namespace {

// Shared by the server's thread and client threads at once.
std::atomic<uint64_t> g_fill_counter{0};

constexpr uint64_t kSplitMixIncrement = 0x9e3779b97f4a7c15ull;

// Advances state by reference, so repeated calls give successive outputs. The arithmetic relies on
// unsigned wraparound.
uint64_t splitmix64_next(uint64_t &state) {
  state += kSplitMixIncrement;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t fill_seed(WallTime t, uint64_t counter, uint64_t length) {
  uint64_t wall = 0;
  if (t.seconds >= 0) {
    // With 5 seconds and 1 nanosecond this is 0x100000005; counter 0 and length 1528 then give the
    // seed 0x1000005fd.
    wall = (uint64_t{t.nanoseconds} << 32) ^ static_cast<uint64_t>(t.seconds);
  }
  return wall ^ (counter * kSeedMultiplier) ^ length;
}

void splitmix64_fill(std::span<uint8_t> out, uint64_t seed) {
  uint64_t state = seed;
  size_t i = 0;
  while (i < out.size()) {
    uint64_t v = splitmix64_next(state);
    // Shifting fixes the byte order whatever the host's is. A 10-byte span takes 8 bytes of one
    // output and the low 2 of the next.
    for (size_t b = 0; b < 8 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
}

void fill_random(std::span<uint8_t> out, WallTime t) {
  uint64_t counter = g_fill_counter.fetch_add(1, std::memory_order_seq_cst);
  splitmix64_fill(out, fill_seed(t, counter, out.size()));
}

// Another thread may take this value before the caller's own fill does.
uint64_t peek_fill_counter() { return g_fill_counter.load(std::memory_order_seq_cst); }

}  // namespace kavrel::handshake
