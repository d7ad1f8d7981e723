// SHA-256 against the FIPS 180-4 examples, HMAC-SHA256 against RFC 4231, and
// both against OpenSSL over many lengths, key lengths and slice splits.
#include "sha256/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace kavrel::sha256 {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

std::vector<uint8_t> to_vec(const Digest &d) { return {d.begin(), d.end()}; }

std::vector<uint8_t> openssl_sha256(const std::vector<uint8_t> &m) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
  return out;
}

std::vector<uint8_t> openssl_hmac(const std::vector<uint8_t> &key, const std::vector<uint8_t> &m) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  // HMAC rejects a null key pointer even with length 0.
  static const uint8_t kNone = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
                 m.data(), m.size(), out.data(), &n),
            nullptr);
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Sha256Test, NistExamples) {
  struct Case {
    const char *name;
    std::vector<uint8_t> message;
    const char *digest;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       bytes_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqkl"
                "mnopqr"
                "lmnopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"million a", std::vector<uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(to_vec(sha256({c.message}))), to_hex(hex(c.digest)));
    // The same message absorbed in pieces of 1, 3 and 63 bytes.
    for (size_t piece : {1u, 3u, 63u}) {
      Sha256 h;
      for (size_t i = 0; i < c.message.size(); i += piece) {
        h.update(c.message.data() + i, std::min(piece, c.message.size() - i));
      }
      EXPECT_EQ(to_hex(to_vec(h.finalize())), to_hex(hex(c.digest))) << "piece " << piece;
    }
  }
}

// Every length across the padding boundaries (55 bytes pad in one block, 56
// need a second) and several blocks, against OpenSSL.
TEST(Sha256Test, AgreesWithOpenSslOverLengths) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    auto m = random_bytes(rng, n);
    EXPECT_EQ(to_vec(sha256({m})), openssl_sha256(m));
  }
}

TEST(Sha256Test, CompressIsOneRoundOfTheBlockFunction) {
  // "abc" padded by hand into its single block: compressing it from the
  // initial state gives the FIPS digest words.
  std::vector<uint8_t> block(64, 0);
  block[0] = 'a';
  block[1] = 'b';
  block[2] = 'c';
  block[3] = 0x80;
  block[63] = 24;
  State state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Sha256::compress(state, block.data());
  const State expected = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                          0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
  EXPECT_EQ(state, expected);
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    const char *name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char *mac;  // case 5 is published truncated to 128 bits
  };
  const std::vector<Case> cases = {
      {"case 1", std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", std::vector<uint8_t>(20, 0x0c), bytes_of("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6 (131-byte key)", std::vector<uint8_t>(131, 0xaa),
       bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7 (131-byte key)", std::vector<uint8_t>(131, 0xaa),
       bytes_of(
           "This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = hex(c.mac);
    auto mac = to_vec(hmac_sha256(c.key, {c.data}));
    mac.resize(expected.size());
    EXPECT_EQ(to_hex(mac), to_hex(expected));
  }
}

TEST(HmacSha256Test, KeyOfOneBlockIsUsedAsItIs) {
  // 64 bytes: used unhashed, so it differs from HMAC under its own digest;
  // 65 bytes: hashed first, so it equals HMAC under its digest.
  std::mt19937 rng(3);
  auto m = random_bytes(rng, 100);
  auto key64 = random_bytes(rng, 64);
  auto key65 = random_bytes(rng, 65);
  auto digest64 = to_vec(sha256({key64}));
  auto digest65 = to_vec(sha256({key65}));
  EXPECT_NE(hmac_sha256(key64, {m}), hmac_sha256(digest64, {m}));
  EXPECT_EQ(hmac_sha256(key65, {m}), hmac_sha256(digest65, {m}));
  EXPECT_EQ(to_vec(hmac_sha256(key64, {m})), openssl_hmac(key64, m));
  EXPECT_EQ(to_vec(hmac_sha256(key65, {m})), openssl_hmac(key65, m));
}

TEST(HmacSha256Test, EmptyListIsTheEmptyMessage) {
  auto key = bytes_of("key");
  EXPECT_EQ(to_vec(hmac_sha256(key, std::span<const Slice>{})), openssl_hmac(key, {}));
  EXPECT_EQ(to_vec(hmac_sha256(key, {Slice{}, Slice{}})), openssl_hmac(key, {}));
}

// Many message lengths, key lengths (around the 64-byte block) and split
// points into three slices, empty ones included, against OpenSSL's HMAC of
// the joined message.
TEST(HmacSha256Test, AgreesWithOpenSslOverSlices) {
  std::mt19937 rng(11);
  const size_t key_lengths[] = {0, 1, 20, 31, 32, 33, 63, 64, 65, 68, 127, 128, 129, 131, 200};
  size_t checked = 0;
  for (size_t n = 0; n <= 200; n += (n < 140 ? 1 : 13)) {
    for (size_t key_len : key_lengths) {
      auto key = random_bytes(rng, key_len);
      auto m = random_bytes(rng, n);
      auto expected = openssl_hmac(key, m);
      ASSERT_EQ(to_vec(hmac_sha256(key, {m})), expected) << "n=" << n << " key=" << key_len;
      for (int trial = 0; trial < 4; ++trial) {
        size_t a = n == 0 ? 0 : rng() % (n + 1);
        size_t b = a + (n - a == 0 ? 0 : rng() % (n - a + 1));
        Slice whole(m);
        const Slice parts[] = {whole.first(a), whole.subspan(a, b - a), whole.subspan(b)};
        ASSERT_EQ(to_vec(hmac_sha256(key, parts)), expected)
            << "n=" << n << " key=" << key_len << " split " << a << "," << b;
        ++checked;
      }
    }
  }
  // Packet-sized messages split at every offset, as the handshake uses them.
  auto key = random_bytes(rng, 30);
  auto packet = random_bytes(rng, 1536);
  auto expected = openssl_hmac(key, packet);
  for (size_t a = 0; a <= packet.size(); ++a) {
    Slice whole(packet);
    ASSERT_EQ(to_vec(hmac_sha256(key, {whole.first(a), whole.subspan(a)})), expected) << a;
  }
  EXPECT_GT(checked, 5000u);
}

}  // namespace
}  // namespace kavrel::sha256
