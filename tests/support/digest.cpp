// SHA-256 streams and test payloads.
#include "support/digest.h"

#include <cstdlib>
#include <random>

namespace kavrel::test {

// Hashes bytes with OpenSSL's SHA-256, whole or piece by piece, and makes payloads that depend
// only on their length and seed. An OpenSSL failure aborts the process, so callers have no error
// to check.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

Digest Sha256Stream::finish() {
  Digest out{};
  unsigned int len = 0;
  // Finalizing ends the context: no update may follow, as nothing here initialises it again.
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

Digest sha256_of(std::span<const uint8_t> bytes) {
  Sha256Stream s;
  s.update(bytes);
  return s.finish();
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    // Low byte first; for n = 10 the second draw fills only out[8] and out[9].
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  return out;
}

}  // namespace kavrel::test
