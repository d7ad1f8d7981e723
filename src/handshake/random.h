// Filler bytes of the handshake packets: SplitMix64 from a seed of wall time,
// a process-wide counter and the length. Not cryptographic; it only makes
// packets differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "handshake/wall_clock.h"

namespace kavrel::handshake {

// Any fixed odd constant spreads the counter over the seed's bits.
inline constexpr uint64_t kSeedMultiplier = 0xd1342543de82ef95ull;

// Seed = T xor (counter * kSeedMultiplier) xor length, where T is
// (nanoseconds << 32) xor seconds, or 0 before 1970.
uint64_t fill_seed(WallTime t, uint64_t counter, uint64_t length);

// SplitMix64 outputs from the seed, 8 bytes each, least significant first;
// a tail shorter than 8 takes the low bytes of the last output.
void splitmix64_fill(std::span<uint8_t> out, uint64_t seed);

// Fills with bytes seeded from the clock and the next value of the
// process-wide counter, so two fills in one nanosecond differ.
void fill_random(std::span<uint8_t> out, WallTime t);

// The process-wide counter's next value, without taking it (for tests that
// predict a fill).
uint64_t peek_fill_counter();

}  // namespace kavrel::handshake
