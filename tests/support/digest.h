// SHA-256 (OpenSSL's) of byte streams, and reproducible payloads to send.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavrel::test {

using Digest = std::array<uint8_t, 32>;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream &) = delete;
  Sha256Stream &operator=(const Sha256Stream &) = delete;

  void update(std::span<const uint8_t> bytes);
  Digest finish();

 private:
  EVP_MD_CTX *ctx_;
};

Digest sha256_of(std::span<const uint8_t> bytes);

// n bytes from a seeded generator: the same seed gives the same bytes.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed);

}  // namespace kavrel::test
