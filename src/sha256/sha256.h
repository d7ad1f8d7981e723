// SHA-256 and HMAC-SHA256 of the library's own: no allocation, messages given
// as lists of byte slices so a packet can be hashed around a hole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kavrel::sha256 {

inline constexpr size_t kDigestBytes = 32;
inline constexpr size_t kBlockBytes = 64;

using Digest = std::array<uint8_t, kDigestBytes>;
using Slice = std::span<const uint8_t>;
using State = std::array<uint32_t, 8>;

// A running hash. finalize() ends it; a finalized context is not reused.
class Sha256 {
 public:
  Sha256();

  void update(const uint8_t *bytes, size_t n);
  void update(Slice bytes) { update(bytes.data(), bytes.size()); }
  Digest finalize();

  // One compression of a 64-byte block into the state.
  static void compress(State &state, const uint8_t *block);

 private:
  std::array<uint8_t, kBlockBytes> pending_;
  State state_;
  uint64_t pending_len_ = 0;  // bytes of pending_ in use, 0..63
  uint64_t total_len_ = 0;    // message bytes absorbed
};

// SHA-256 of the slices joined, in order.
Digest sha256(std::span<const Slice> message);
Digest sha256(std::initializer_list<Slice> message);

// HMAC-SHA256 of the slices joined, in order; an empty list is the empty
// message. Any key length is accepted (longer than a block: hashed first).
Digest hmac_sha256(Slice key, std::span<const Slice> message);
Digest hmac_sha256(Slice key, std::initializer_list<Slice> message);

}  // namespace kavrel::sha256
