// SHA-256 compression, padding and HMAC.
#include "sha256/sha256.h"

#include <cstring>

#include "byte_order.h"

namespace kavrel::sha256 {

namespace {

// Bytes pass through update, which folds each full 64-byte block into the eight-word state with
// compress and keeps the remainder in pending_; finalize pads that remainder and writes the state
// out big-endian. HMAC uses the same class twice: one hash covers the inner-padded key block and
// the message, a second covers the outer-padded key block and the first digest. The free functions
// feed slices one after another, so the message is never joined in memory.
constexpr State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Needs n from 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

// The key as one block: hashed when longer than a block, then zero-filled.
std::array<uint8_t, kBlockBytes> key_block(Slice key) {
  std::array<uint8_t, kBlockBytes> block{};
  // A 64-byte key is copied as it is; a 65-byte key becomes its 32-byte digest followed by 32 zero
  // bytes.
  if (key.size() > kBlockBytes) {
    Sha256 h;
    h.update(key);
    Digest d = h.finalize();
    std::memcpy(block.data(), d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  return block;
}

// Absorbs exactly one block, so the returned hash has nothing pending and the message after it
// starts on a block boundary.
Sha256 padded_start(const std::array<uint8_t, kBlockBytes> &key, uint8_t pad) {
  std::array<uint8_t, kBlockBytes> block;
  for (size_t i = 0; i < kBlockBytes; ++i) block[i] = static_cast<uint8_t>(key[i] ^ pad);
  Sha256 h;
  h.update(block.data(), block.size());
  return h;
}

}  // namespace

Sha256::Sha256() : pending_{}, state_(kInitialState) {}

void Sha256::compress(State &state, const uint8_t *block) {
  uint32_t w[64];
  for (size_t t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14]. The
  // unsigned sums wrap modulo 2^32, as the algorithm requires.
  for (size_t t = 16; t < 64; ++t) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (size_t t = 0; t < 64; ++t) {
    uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t choose = (e & f) ^ (~e & g);
    uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
    uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = sum0 + majority;
    // The order matters: each variable takes its neighbour's value before that neighbour is
    // overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void Sha256::update(const uint8_t *bytes, size_t n) {
  if (n == 0) return;
  total_len_ += n;
  if (pending_len_ != 0) {
    // With 60 bytes pending and 10 arriving, 4 complete the block and the other 6 end up pending
    // again.
    size_t take = kBlockBytes - pending_len_;
    if (take > n) take = n;
    std::memcpy(pending_.data() + pending_len_, bytes, take);
    pending_len_ += take;
    bytes += take;
    n -= take;
    if (pending_len_ < kBlockBytes) return;
    compress(state_, pending_.data());
    pending_len_ = 0;
  }
  // Whole blocks straight from the caller's bytes.
  while (n >= kBlockBytes) {
    compress(state_, bytes);
    bytes += kBlockBytes;
    n -= kBlockBytes;
  }
  if (n != 0) {
    std::memcpy(pending_.data(), bytes, n);
    pending_len_ = n;
  }
}

Digest Sha256::finalize() {
  // Taken before padding, because the length field counts message bits only.
  uint64_t bits = total_len_ * 8;
  // update leaves at most 63 bytes pending, so the marker byte has room.
  pending_[pending_len_++] = 0x80;
  // The last 8 bytes hold the length. With 55 bytes pending the marker makes 56 and one block is
  // enough; with 56 it makes 57, so the length moves to an extra block.
  if (pending_len_ > kBlockBytes - 8) {
    std::memset(pending_.data() + pending_len_, 0, kBlockBytes - pending_len_);
    compress(state_, pending_.data());
    pending_len_ = 0;
  }
  std::memset(pending_.data() + pending_len_, 0, kBlockBytes - 8 - pending_len_);
  for (size_t i = 0; i < 8; ++i)
    pending_[kBlockBytes - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress(state_, pending_.data());
  pending_len_ = 0;

  Digest out;
  for (size_t i = 0; i < state_.size(); ++i) store_be32(out.data() + 4 * i, state_[i]);
  return out;
}

Digest sha256(std::span<const Slice> message) {
  Sha256 h;
  for (Slice s : message) h.update(s);
  return h.finalize();
}

Digest sha256(std::initializer_list<Slice> message) {
  return sha256(std::span<const Slice>(message.begin(), message.size()));
}

Digest hmac_sha256(Slice key, std::span<const Slice> message) {
  std::array<uint8_t, kBlockBytes> k = key_block(key);
  Sha256 inner = padded_start(k, kInnerPad);
  for (Slice s : message) inner.update(s);
  Digest inner_digest = inner.finalize();
  Sha256 outer = padded_start(k, kOuterPad);
  outer.update(inner_digest.data(), inner_digest.size());
  return outer.finalize();
}

Digest hmac_sha256(Slice key, std::initializer_list<Slice> message) {
  return hmac_sha256(key, std::span<const Slice>(message.begin(), message.size()));
}

}  // namespace kavrel::sha256
