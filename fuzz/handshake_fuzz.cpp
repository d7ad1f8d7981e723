// Server side of the handshake fed C0, C1 and C2 in pieces. The first input
// byte picks the piece size and whether C1 is first signed in one of the two
// digest layouts; every answer is checked with OpenSSL as a client would.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer/byte_buffer.h"
#include "handshake/handshake.h"

using namespace kavrel;
using namespace kavrel::handshake;

namespace {

using Bytes = std::vector<uint8_t>;

// Aborts in each build type, unlike assert, which NDEBUG removes.
#define REQUIRE(cond)     \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

// The texts serve as HMAC keys without their terminating NUL, so callers pass the lengths 30 and
// 36 by hand; a changed text needs its literal changed too.
const char kClientText[] = "Genuine Adobe Flash Player 001";
const char kServerText[] = "Genuine Adobe Flash Media Server 001";
// Follows the 36 bytes of kServerText in the key that signs S2; the digest inside S1 uses the text
// alone.
const uint8_t kKeyTail[32] = {0xf0, 0xee, 0xc2, 0x4a, 0x80, 0x68, 0xbe, 0xe8, 0x2e, 0x00, 0xd0,
                              0xd1, 0x02, 0x9e, 0x7e, 0x57, 0x6e, 0xec, 0x5d, 0x2d, 0x29, 0x80,
                              0x6f, 0xab, 0x93, 0xb8, 0xe6, 0x36, 0xcf, 0xeb, 0x31, 0xae};
// Indexed by three control bits, so it must keep eight entries. C0 and C1 together take 1537
// bytes: a piece of 1535 stops two bytes short of a full C1, and 1537 ends exactly on it.
const size_t kPieces[8] = {1, 2, 7, 64, 1000, 1535, 1537, SIZE_MAX};
const WallTime kNow{0x61626364, 7};

Bytes hmac(const void *key, size_t key_len, const Bytes &m) {
  Bytes out(32);
  unsigned int n = 0;
  REQUIRE(HMAC(EVP_sha256(), key, static_cast<int>(key_len), m.data(), m.size(), out.data(), &n) !=
          nullptr);
  return out;
}

// The four bytes at base choose where the digest lies. With base 8 and all four 255, the sum 1020
// leaves 292 modulo 728, so the digest starts at 304. The largest start, 772 + 4 + 727 = 1503,
// still leaves room for 32 bytes within 1536.
size_t position(const uint8_t *p, size_t base) {
  return base + 4 + (size_t{p[base]} + p[base + 1] + p[base + 2] + p[base + 3]) % 728;
}

// The digest cannot cover itself, so the HMAC runs over the 1504 bytes around it.
Bytes without_digest(const uint8_t *p, size_t pos) {
  Bytes rest(p, p + pos);
  rest.insert(rest.end(), p + pos + 32, p + 1536);
  return rest;
}

bool verifies(const uint8_t *p, size_t base, const void *key, size_t key_len) {
  size_t pos = position(p, base);
  return std::memcmp(hmac(key, key_len, without_digest(p, pos)).data(), p + pos, 32) == 0;
}

// The bytes are widened before shifting, since a byte promoted to int could overflow at 24 bits.
uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// What the answer must be, found independently of the library.
ServerAnswer expected_answer(const uint8_t *c1) {
  // A zero here decides for Plain before any digest is tried, even when C1 carries a valid one.
  if (be32(c1 + 4) == 0) return {HandshakeKind::Plain, 0};
  // The order matters: if both layouts verify, base 772 wins.
  for (size_t base : {size_t{772}, size_t{8}}) {
    if (verifies(c1, base, kClientText, 30))
      return {HandshakeKind::Digest, static_cast<uint32_t>(base)};
  }
  return {HandshakeKind::PlainFallback, 0};
}

// c1 must be a copy taken before the answer, because answering consumes those bytes from the
// receive buffer.
void check_answer(const uint8_t *c1, const ServerAnswer &answer, const HandshakeState &state) {
  ServerAnswer expected = expected_answer(c1);
  REQUIRE(answer.kind == expected.kind && answer.digest_base == expected.digest_base);
  REQUIRE(state.scratch.unread() == 3072);
  REQUIRE(state.step == kServerAnswered && state.time == be32(c1));
  const uint8_t *s1 = state.scratch.read_ptr();
  const uint8_t *s2 = s1 + 1536;
  REQUIRE(be32(s1) == static_cast<uint32_t>(kNow.seconds));
  if (answer.kind == HandshakeKind::Digest) {
    REQUIRE(be32(s1 + 4) == 0x04050001);
    // S1 must carry its digest in the same layout the client used for C1.
    REQUIRE(verifies(s1, answer.digest_base, kServerText, 36));
    Bytes full(kServerText, kServerText + 36);
    full.insert(full.end(), kKeyTail, kKeyTail + 32);
    size_t p = position(c1, answer.digest_base);
    // The signing key for S2 is itself an HMAC, of the client's digest under the 68-byte server
    // key, which ties S2 to this C1.
    Bytes derived = hmac(full.data(), full.size(), Bytes(c1 + p, c1 + p + 32));
    Bytes signature = hmac(derived.data(), derived.size(), Bytes(s2, s2 + 1504));
    REQUIRE(std::memcmp(signature.data(), s2 + 1504, 32) == 0);
  } else {
    REQUIRE(be32(s1 + 4) == 0);
    // Plain S2 echoes C1 except for bytes 4 to 7, which hold the server's time.
    REQUIRE(std::memcmp(s2, c1, 4) == 0 && std::memcmp(s2 + 8, c1 + 8, 1528) == 0);
    REQUIRE(be32(s2 + 4) == static_cast<uint32_t>(kNow.seconds));
  }
}

struct Outcome {
  uint32_t step = 0;
  bool rejected = false;
  ServerAnswer answer;
  Bytes s2;         // the plain S2 does not depend on the filler
  size_t left = 0;  // bytes not consumed, fed or not
};

// The server driver's order: C0, then C1 answered, then C2 consumed unseen.
Outcome run(const Bytes &stream, size_t piece, const ManualWallClock &clock) {
  Outcome out;
  HandshakeState state;
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  size_t fed = 0;
  while (!out.rejected) {
    if (fed == stream.size()) break;
    size_t n = std::min(piece, stream.size() - fed);
    REQUIRE(rx.append(stream.data() + fed, n) == Result::Ok);
    fed += n;
    // One piece can complete several steps, so the loop repeats until nothing moves. Consuming C2
    // sets no progress because no step follows it.
    for (bool progress = true; progress && !out.rejected;) {
      progress = false;
      if (state.step == kServerAwaitC0 && rx.unread() > 0) {
        uint8_t c0 = rx.read_ptr()[0];
        rx.consume(1);
        if (c0 != kRtmpVersion) {
          out.rejected = true;
          break;
        }
        state.version = kRtmpVersion;
        state.step = kServerAwaitC1;
        progress = true;
      } else if (state.step == kServerAwaitC1) {
        size_t before = rx.unread();
        Bytes c1(rx.read_ptr(), rx.read_ptr() + std::min<size_t>(before, 1536));
        Result r = server_answer_c1(state, rx, out.answer, clock);
        if (r == Result::Io) {
          // Too little input must leave buffer and step untouched, so that the same call can be
          // repeated once more bytes arrive.
          REQUIRE(before < 1536 && rx.unread() == before && state.step == kServerAwaitC1);
          break;
        }
        REQUIRE(r == Result::Ok && rx.unread() == before - 1536);
        check_answer(c1.data(), out.answer, state);
        // The digest form of S2 is left out, as it may differ between two runs on the same stream.
        if (out.answer.kind != HandshakeKind::Digest) {
          out.s2.assign(state.scratch.read_ptr() + 1536, state.scratch.read_ptr() + 3072);
        }
        progress = true;
      } else if (state.step == kServerAnswered && rx.unread() >= 1536) {
        rx.consume(1536);
        state.step = kDone;
      }
    }
  }
  out.step = state.step;
  // Unfed and unread bytes are added so that the piece size cancels out. For 10 bytes with a bad
  // C0, pieces of 1 leave 9 unfed, while a single piece leaves 9 unread.
  out.left = stream.size() - fed + rx.unread();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t control = data[0];
  Bytes stream(data + 1, data + size);
  // Modes 0 and 3 leave the stream as it came.
  unsigned mode = control & 3;
  // Modes 1 and 2 sign C1 in layout 0 or 1, so the digest path is reached
  // with any content.
  if ((mode == 1 || mode == 2) && stream.size() >= 1537) {
    uint8_t *c1 = stream.data() + 1;
    size_t pos = position(c1, mode == 1 ? 772 : 8);
    Bytes mac = hmac(kClientText, 30, without_digest(c1, pos));
    // The digest lies behind the four bytes that locate it, so writing it does not move its own
    // position.
    std::memcpy(c1 + pos, mac.data(), 32);
  }
  ManualWallClock clock(kNow);
  size_t piece = kPieces[(control >> 2) & 7];
  Outcome split = run(stream, piece, clock);
  Outcome whole = run(stream, SIZE_MAX, clock);
  // How the bytes arrive changes nothing but the filler.
  REQUIRE(split.step == whole.step && split.rejected == whole.rejected && split.left == whole.left);
  REQUIRE(split.answer.kind == whole.answer.kind &&
          split.answer.digest_base == whole.answer.digest_base);
  REQUIRE(split.s2 == whole.s2);
  if (!whole.rejected && stream.size() >= 1 + 2 * 1536) {
    // A stream of 3080 bytes must finish with 7 left over, since the handshake takes 3073.
    REQUIRE(whole.step == kDone && whole.left == stream.size() - 1 - 2 * 1536);
  }
  return 0;
}
