// Handshake steps of both roles: the server's plain and digest answers
// checked the way a client checks them (with OpenSSL, not the library's own
// HMAC), the client's steps, the filler bytes, and both roles driven against
// each other in memory.
#include "handshake/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "handshake/random.h"
#include "support/bytes.h"

namespace kavrel::handshake {
namespace {

using Bytes = std::vector<uint8_t>;
using buffer::ByteBuffer;
using test::bytes_of;
using test::concat;
using test::hex;
using test::to_hex;

// The peers' public constants, written out here independently of the library.
const Bytes kClientKeyText = bytes_of("Genuine Adobe Flash Player 001");
const Bytes kServerKeyText = bytes_of("Genuine Adobe Flash Media Server 001");
// These 32 bytes follow the 36-byte server text to make the 68-byte key from which the S2 signing
// key is derived. The server's digest in S1 uses the text alone.
const Bytes kKeyTail =
    hex("F0 EE C2 4A 80 68 BE E8 2E 00 D0 D1 02 9E 7E 57 6E EC 5D 2D 29 80 6F AB 93 B8 E6 36 CF EB "
        "31 AE");
// Any non-zero version makes the server look for a digest in C1.
const Bytes kFfmpegVersion = hex("09 00 7C 02");

// The seconds fit in 32 bits, so the time field of S1 can be compared with them directly.
constexpr WallTime kNow{0x5f3e2d1c, 123456789};

Bytes openssl_hmac(const Bytes &key, const Bytes &m) {
  Bytes out(32);
  unsigned int n = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), m.data(), m.size(),
                 out.data(), &n),
            nullptr);
  return out;
}

// The packet without its 32 bytes at pos.
Bytes without(const Bytes &packet, size_t pos) {
  // Needs pos + 32 to lie within the packet. For a 1536-byte packet 1504 bytes remain, and those
  // are what the HMAC covers.
  Bytes rest(packet.begin(), packet.begin() + static_cast<long>(pos));
  rest.insert(rest.end(), packet.begin() + static_cast<long>(pos + 32), packet.end());
  return rest;
}

// The range is not checked: from + n must not exceed the size of b.
Bytes slice(const Bytes &b, size_t from, size_t n) {
  return {b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)};
}

// The four bytes at base are summed, and the sum modulo 728 is counted from just after them. With
// base 8 and four bytes of 200 the sum is 800, 800 % 728 = 72, and the digest starts at 8 + 4 + 72
// = 84. The highest start is 739 for base 8 and 1503 for base 772, so the 32 digest bytes always
// end inside the packet, and those of base 8 before byte 772.
size_t position_in(const Bytes &packet, size_t base) {
  return base + 4 +
         (size_t{packet[base]} + packet[base + 1] + packet[base + 2] + packet[base + 3]) % 728;
}

uint32_t be32(const Bytes &b, size_t at) {
  // The top byte is widened to unsigned before the shift; as a plain int, a value from 0x80 up
  // would be shifted into the sign bit.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// The tests seed rng with fixed numbers, so the same packets come back on every run.
Bytes random_packet(std::mt19937 &rng) {
  Bytes p(1536);
  for (auto &b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// A C1 as a digest-speaking client makes it: time, version, random bytes,
// and the HMAC under the client key hidden at the layout's position.
Bytes signed_c1(std::mt19937 &rng, size_t base, const Bytes &version,
                const Bytes &key = kClientKeyText) {
  // The order matters: time and version are part of the signed bytes and must be in place before
  // the HMAC is made. The digest starts at base + 4 at the earliest, so writing it never changes
  // the four bytes that give its position.
  Bytes c1 = random_packet(rng);
  c1[0] = 0x00;
  c1[1] = 0x01;
  c1[2] = 0x02;
  c1[3] = 0x03;
  std::copy(version.begin(), version.end(), c1.begin() + 4);
  size_t pos = position_in(c1, base);
  Bytes mac = openssl_hmac(key, without(c1, pos));
  std::copy(mac.begin(), mac.end(), c1.begin() + static_cast<long>(pos));
  return c1;
}

// A receive buffer whose storage is exactly the bytes, so that a read past
// them lands outside the allocation.
ByteBuffer exact_rx(const Bytes &bytes) {
  ByteBuffer rx = ByteBuffer::with_capacity(bytes.size());
  EXPECT_EQ(rx.append(bytes), Result::Ok);
  return rx;
}

// Gives a copy, which stays as it is when a later step replaces or consumes the buffer.
Bytes unread_of(const ByteBuffer &b) { return {b.unread_span().begin(), b.unread_span().end()}; }

struct Answered {
  ServerAnswer answer;
  HandshakeState state;
  Bytes s1, s2;
};

// Runs the one server step on a whole C1 of 1536 bytes, with the state set as if C0 had been read.
// The step must use up all of C1 and leave S1 and S2 in the scratch, 3072 bytes; S0 is not among
// them.
Answered answer(const Bytes &c1, const WallClock &clock) {
  Answered out;
  out.state.step = kServerAwaitC1;
  ByteBuffer rx = exact_rx(c1);
  EXPECT_EQ(server_answer_c1(out.state, rx, out.answer, clock), Result::Ok);
  EXPECT_TRUE(rx.drained());
  Bytes scratch = unread_of(out.state.scratch);
  EXPECT_EQ(scratch.size(), 3072u);
  // A failed EXPECT does not return, so without this test slice would read past a short scratch.
  // S1 and S2 stay empty in that case.
  if (scratch.size() == 3072) {
    out.s1 = slice(scratch, 0, 1536);
    out.s2 = slice(scratch, 1536, 1536);
  }
  return out;
}

// What a digest client does with S1 and S2: find the server digest under the
// 36-byte key (layout 0 first, then layout 1), and check the S2 signature
// under the key derived from its own C1 digest. Gives the layout's base, or
// 0 when S1 carries no valid digest.
size_t client_verify(const Bytes &s1, const Bytes &s2, const Bytes &c1_digest, bool &signature_ok) {
  size_t found = 0;
  for (size_t base : {size_t{772}, size_t{8}}) {
    size_t pos = position_in(s1, base);
    if (openssl_hmac(kServerKeyText, without(s1, pos)) == slice(s1, pos, 32)) {
      found = base;
      break;
    }
  }
  // The signing key is the HMAC of the client's own digest under the 68-byte key, which ties S2 to
  // this one C1. The signature covers the first 1504 bytes of S2 and fills the last 32. It is
  // checked even when no digest was found in S1.
  Bytes derived = openssl_hmac(concat({kServerKeyText, kKeyTail}), c1_digest);
  signature_ok = openssl_hmac(derived, slice(s2, 0, 1504)) == slice(s2, 1504, 32);
  return found;
}

// A plain answer has the server's time and a zero version in S1, and S2 is C1 sent back with only
// bytes 4..7 replaced by the server's time. For kNow these are 5f 3e 2d 1c. The state keeps the
// time that the client sent.
void expect_plain_answer(const Answered &a, const Bytes &c1, WallTime now) {
  uint32_t t = static_cast<uint32_t>(now.seconds);
  EXPECT_EQ(be32(a.s1, 0), t);
  EXPECT_EQ(be32(a.s1, 4), 0u);
  Bytes echo = c1;
  echo[4] = static_cast<uint8_t>(t >> 24);
  echo[5] = static_cast<uint8_t>(t >> 16);
  echo[6] = static_cast<uint8_t>(t >> 8);
  echo[7] = static_cast<uint8_t>(t);
  EXPECT_EQ(to_hex(a.s2), to_hex(echo));
  EXPECT_EQ(a.state.time, be32(c1, 0));
  EXPECT_EQ(a.state.step, kServerAnswered);
}

TEST(ServerAnswerTest, DigestC1GetsDigestAnswerThatAClientAccepts) {
  struct Case {
    const char *name;
    size_t base;
    Bytes version;
  };
  // The third case pairs layout 0 with another version, so the layout has to be found from the
  // digest and not from the version.
  const std::vector<Case> cases = {
      {"layout 1 as ffmpeg sends it", 8, kFfmpegVersion},
      {"layout 0", 772, kFfmpegVersion},
      {"layout 0, other version", 772, hex("80 00 07 02")},
  };
  ManualWallClock clock(kNow);
  std::mt19937 rng(1);
  for (const auto &c : cases) {
    // Many packets, so that the digest positions of C1 and S1 spread out.
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      Bytes c1 = signed_c1(rng, c.base, c.version);
      Answered a = answer(c1, clock);
      EXPECT_EQ(a.answer.kind, HandshakeKind::Digest);
      EXPECT_EQ(a.answer.digest_base, c.base);
      EXPECT_EQ(a.state.step, kServerAnswered);
      // The bytes 00 01 02 03 that signed_c1 puts in the time field.
      EXPECT_EQ(a.state.time, 0x00010203u);
      ASSERT_EQ(a.s1.size(), 1536u);
      EXPECT_EQ(be32(a.s1, 0), static_cast<uint32_t>(kNow.seconds));
      EXPECT_EQ(to_hex(slice(a.s1, 4, 4)), "04 05 00 01");
      bool signature_ok = false;
      // The server must put its digest in the same layout that the client used, so the base found
      // in S1 is compared with that of C1.
      EXPECT_EQ(client_verify(a.s1, a.s2, slice(c1, position_in(c1, c.base), 32), signature_ok),
                c.base);
      EXPECT_TRUE(signature_ok);
    }
  }
}

TEST(ServerAnswerTest, DamagedDigestFallsBackToPlain) {
  ManualWallClock clock(kNow);
  std::mt19937 rng(2);
  for (size_t base : {size_t{772}, size_t{8}}) {
    Bytes good = signed_c1(rng, base, kFfmpegVersion);
    size_t pos = position_in(good, base);
    struct Damage {
      const char *name;
      std::function<void(Bytes &)> apply;
    };
    // Each entry changes a single bit, either in the digest or in the bytes it signs. The byte
    // after the digest is always in the packet, since pos is at most 1503 and pos + 32 therefore
    // at most 1535. An offset byte changed by 1 moves the position by one place, for example from
    // 84 to 83 or 85, or wraps it around at 728.
    const std::vector<Damage> damages = {
        {"first digest byte", [&](Bytes &c1) { c1[pos] ^= 1; }},
        {"last digest byte", [&](Bytes &c1) { c1[pos + 31] ^= 0x80; }},
        {"byte before the digest", [&](Bytes &c1) { c1[pos - 1] ^= 1; }},
        {"byte after the digest", [&](Bytes &c1) { c1[pos + 32] ^= 1; }},
        {"last byte of the packet", [&](Bytes &c1) { c1[1535] ^= 1; }},
        {"time field", [&](Bytes &c1) { c1[0] ^= 1; }},
        // Moves the digest position away from where the digest was put.
        {"offset byte", [&](Bytes &c1) { c1[base] ^= 1; }},
    };
    for (const auto &d : damages) {
      SCOPED_TRACE(std::string(d.name) + " base " + std::to_string(base));
      // Starts from the good packet each time, so that damages do not add up or cancel out.
      Bytes c1 = good;
      d.apply(c1);
      Answered a = answer(c1, clock);
      EXPECT_EQ(a.answer.kind, HandshakeKind::PlainFallback);
      EXPECT_EQ(a.answer.digest_base, 0u);
      expect_plain_answer(a, c1, kNow);
    }
  }
  SCOPED_TRACE("digest made with the server key");
  // The digest is correct in form and place but made with the other side's key, which must not
  // count as a client's.
  Bytes c1 = signed_c1(rng, 8, kFfmpegVersion, kServerKeyText);
  EXPECT_EQ(answer(c1, clock).answer.kind, HandshakeKind::PlainFallback);
}

// Plain and PlainFallback differ in what is reported, not in what is sent: both get the same kind
// of answer. A zero version gives Plain, and a version without a valid digest gives PlainFallback.
TEST(ServerAnswerTest, PlainAndFallbackAnswers) {
  ManualWallClock clock(kNow);
  std::mt19937 rng(3);
  Bytes zero_version_signed = signed_c1(rng, 8, hex("00 00 00 00"));
  Bytes random_with_version = random_packet(rng);
  std::copy(kFfmpegVersion.begin(), kFfmpegVersion.end(), random_with_version.begin() + 4);
  Bytes one_version_byte = random_packet(rng);
  // The length is given because the text has zero bytes in it. All four version bytes count, so a
  // one in the last is enough to make the version non-zero.
  std::memcpy(one_version_byte.data() + 4, "\0\0\0\x01", 4);
  struct Case {
    const char *name;
    Bytes c1;
    HandshakeKind kind;
  };
  const std::vector<Case> cases = {
      {"zero version, all zero", Bytes(1536, 0), HandshakeKind::Plain},
      // A zero version means plain, whatever the packet carries.
      {"zero version with a valid digest", zero_version_signed, HandshakeKind::Plain},
      {"random bytes with a version", random_with_version, HandshakeKind::PlainFallback},
      {"only the last version byte set", one_version_byte, HandshakeKind::PlainFallback},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Answered a = answer(c.c1, clock);
    EXPECT_EQ(a.answer.kind, c.kind);
    EXPECT_EQ(a.answer.digest_base, 0u);
    expect_plain_answer(a, c.c1, kNow);
  }
}

TEST(ServerAnswerTest, ShortC1WaitsAndConsumesNothing) {
  std::mt19937 rng(4);
  Bytes c1 = signed_c1(rng, 8, kFfmpegVersion);
  // Nothing at all, one byte, just the time and version, and one byte short of a packet.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{1535}}) {
    SCOPED_TRACE(n);
    HandshakeState state;
    state.step = kServerAwaitC1;
    ByteBuffer rx = exact_rx(slice(c1, 0, n));
    // Filled with values that the step would not leave behind, so that an untouched output can be
    // told from a written one.
    ServerAnswer out{HandshakeKind::PlainFallback, 99};
    EXPECT_EQ(server_answer_c1(state, rx, out, system_wall_clock()), Result::Io);
    EXPECT_EQ(rx.unread(), n);
    EXPECT_EQ(state.step, kServerAwaitC1);
    EXPECT_EQ(state.scratch.unread(), 0u);
    EXPECT_EQ(out.digest_base, 99u);
  }
}

// Whatever the scratch held before, it holds exactly the new packets after.
TEST(ScratchTest, EachStepReplacesTheScratch) {
  ManualWallClock clock(kNow);
  // Longer than any packet pair, so leftovers would show in the size, and with a byte that none of
  // the checked packets start with.
  const Bytes junk(10000, 0xee);
  auto dirty = [&] {
    HandshakeState state;
    EXPECT_EQ(state.scratch.append(junk), Result::Ok);
    // Moves the read position off the start, so a step that resets only the length of the scratch
    // is caught as well.
    state.scratch.consume(17);
    return state;
  };
  {
    HandshakeState state = dirty();
    ASSERT_EQ(client_write_c0c1(state, clock), Result::Ok);
    EXPECT_EQ(state.scratch.unread(), 1537u);
    EXPECT_EQ(state.scratch.read_ptr()[0], 3);
  }
  {
    HandshakeState state = dirty();
    // C2 repeats S1 outside bytes 4..7, so its first byte must be 0x11 and not the junk's 0xee.
    ByteBuffer rx = exact_rx(Bytes(1536, 0x11));
    ASSERT_EQ(client_read_s1_write_c2(state, rx, clock), Result::Ok);
    EXPECT_EQ(state.scratch.unread(), 1536u);
    EXPECT_EQ(state.scratch.read_ptr()[0], 0x11);
  }
  {
    HandshakeState state = dirty();
    ByteBuffer rx = exact_rx(Bytes(1536, 0));
    ServerAnswer out;
    ASSERT_EQ(server_answer_c1(state, rx, out, clock), Result::Ok);
    EXPECT_EQ(state.scratch.unread(), 3072u);
    EXPECT_EQ(be32(unread_of(state.scratch), 0), static_cast<uint32_t>(kNow.seconds));
  }
}

TEST(ClientStepsTest, C0C1CarriesTheClientTime) {
  struct Case {
    const char *name;
    WallTime now;
    uint32_t field;
  };
  // The field holds 32 bits. A time before 1970 becomes 0, and a later one keeps its low 32 bits,
  // so 0x100000007 gives 7.
  const std::vector<Case> cases = {
      {"ordinary", {0x5f3e2d1c, 5}, 0x5f3e2d1c},
      {"before 1970", {-86400, 5}, 0},
      {"past 2106 wraps", {int64_t{0x1'0000'0007}, 5}, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ManualWallClock clock(c.now);
    HandshakeState state;
    // Step and version start out wrong on purpose, to show that the call sets both itself.
    state.step = 99;
    state.version = 3;
    ASSERT_EQ(client_write_c0c1(state, clock), Result::Ok);
    Bytes out = unread_of(state.scratch);
    ASSERT_EQ(out.size(), 1537u);
    EXPECT_EQ(out[0], 3);
    // C0 takes the first byte, so the time of C1 is at 1 and its version at 5. The zero version is
    // what makes a server answer plainly.
    EXPECT_EQ(be32(out, 1), c.field);
    EXPECT_EQ(be32(out, 5), 0u);
    EXPECT_EQ(state.time, c.field);
    EXPECT_EQ(state.step, kClientSentC0C1);
    EXPECT_EQ(state.version, 0);
  }
}

TEST(ClientStepsTest, ReadS0) {
  struct Case {
    const char *name;
    Bytes rx;
    Result result;
    size_t left;
    uint32_t step;
    uint8_t version;
  };
  // Io means wait for more. A wrong version is taken out of the buffer, yet step and version stay
  // as they were; a right one moves the step on and leaves the next byte, aa, unread.
  const std::vector<Case> cases = {
      {"empty", {}, Result::Io, 0, kClientSentC0C1, 0},
      {"version 6 is refused and consumed", hex("06 03"), Result::Handshake, 1, kClientSentC0C1, 0},
      {"version 3", hex("03 aa"), Result::Ok, 1, kClientGotS0, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState state;
    state.step = kClientSentC0C1;
    ByteBuffer rx = exact_rx(c.rx);
    EXPECT_EQ(client_read_s0(state, rx), c.result);
    EXPECT_EQ(rx.unread(), c.left);
    EXPECT_EQ(state.step, c.step);
    EXPECT_EQ(state.version, c.version);
  }
}

TEST(ClientStepsTest, ReadS1WritesC2) {
  std::mt19937 rng(5);
  Bytes s1 = random_packet(rng);
  ManualWallClock clock({0x01020304, 0});
  {
    HandshakeState state;
    state.step = kClientGotS0;
    // One byte short of S1: the step has to wait with the buffer and the step number unchanged.
    ByteBuffer rx = exact_rx(slice(s1, 0, 1535));
    EXPECT_EQ(client_read_s1_write_c2(state, rx, clock), Result::Io);
    EXPECT_EQ(rx.unread(), 1535u);
    EXPECT_EQ(state.step, kClientGotS0);
  }
  HandshakeState state;
  state.step = kClientGotS0;
  // The two extra bytes stand for the start of S2, which may arrive together with S1 and must stay
  // in the buffer.
  ByteBuffer rx = exact_rx(concat({s1, hex("aa bb")}));
  ASSERT_EQ(client_read_s1_write_c2(state, rx, clock), Result::Ok);
  // C2 is S1 sent back with the client's time, 01 02 03 04, at bytes 4..7.
  Bytes c2 = s1;
  std::memcpy(c2.data() + 4, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(to_hex(unread_of(state.scratch)), to_hex(c2));
  EXPECT_EQ(to_hex(unread_of(rx)), "aa bb");
  EXPECT_EQ(state.time, be32(s1, 0));
  EXPECT_EQ(state.step, kClientSentC2);
}

TEST(ClientStepsTest, ReadS2AcceptsAnyContent) {
  HandshakeState state;
  state.step = kClientSentC2;
  ByteBuffer short_rx = exact_rx(Bytes(1535, 0x42));
  EXPECT_EQ(client_read_s2(state, short_rx), Result::Io);
  EXPECT_EQ(short_rx.unread(), 1535u);
  EXPECT_EQ(state.step, kClientSentC2);

  // The content is neither an echo of C1 nor signed, and the step still has to finish.
  ByteBuffer rx = exact_rx(concat({Bytes(1536, 0x42), hex("02 00")}));
  ASSERT_EQ(client_read_s2(state, rx), Result::Ok);
  EXPECT_EQ(to_hex(unread_of(rx)), "02 00");  // what follows S2 is left for the chunk reader
  EXPECT_EQ(state.step, kDone);
}

TEST(FillerTest, SplitMix64PublishedOutputs) {
  // The reference outputs for seed 1234567, and for seed 0.
  const uint64_t expected[] = {6457827717110365317ull, 3203168211198807973ull,
                               9817491932198370423ull, 4593380528125082431ull,
                               16408922859458223821ull};
  // Five whole outputs and three bytes more, so the fill also has to handle a length that is no
  // multiple of 8.
  Bytes out(5 * 8 + 3);
  splitmix64_fill(out, 1234567);
  for (size_t i = 0; i < 5; ++i) {
    uint64_t v = 0;
    // Each output is laid down with its low byte first, whatever the machine's own byte order.
    for (size_t b = 0; b < 8; ++b) v |= uint64_t{out[8 * i + b]} << (8 * b);
    EXPECT_EQ(v, expected[i]) << i;
  }
  // Eleven bytes are one whole output and the three low bytes of the second.
  Bytes zero(11);
  splitmix64_fill(zero, 0);
  EXPECT_EQ(to_hex(zero), "af cd 1d 7b 39 a8 20 e2 f4 65 b9");
}

TEST(FillerTest, SeedMixesClockCounterAndLength) {
  const WallTime t{1700000000, 42};
  // With counter and length zero only the clock is left: nanoseconds in the upper half, seconds in
  // the lower. 1700000000 fits in 32 bits, so the halves do not overlap.
  EXPECT_EQ(fill_seed(t, 0, 0), (uint64_t{42} << 32) ^ 1700000000u);
  // From here each line changes one input and keeps the rest, so each input must have its own
  // effect on the seed.
  EXPECT_NE(fill_seed(t, 0, 1528), fill_seed(t, 1, 1528));
  EXPECT_NE(fill_seed(t, 5, 1528), fill_seed(t, 5, 1536));
  EXPECT_NE(fill_seed(t, 5, 1528), fill_seed({1700000000, 43}, 5, 1528));
  // Before 1970 the clock adds nothing, nanoseconds included.
  EXPECT_EQ(fill_seed({-1, 999}, 5, 1528), fill_seed({-100, 0}, 5, 1528));
  EXPECT_EQ(fill_seed({-1, 999}, 5, 1528), fill_seed({0, 0}, 5, 1528));
}

// The server's packets are filled from the counter in order: S1 first
// (1528 bytes), then the digest S2 (1536 bytes).
TEST(FillerTest, AnswerFillsAreThePredictedSplitMixStreams) {
  ManualWallClock clock(kNow);
  std::mt19937 rng(6);
  Bytes c1 = signed_c1(rng, 8, kFfmpegVersion);
  // The counter is shared by the whole process and earlier tests may have moved it, so it is read
  // instead of taken as 0. No other fill may run between this line and the answer.
  uint64_t counter = peek_fill_counter();
  Answered a = answer(c1, clock);
  ASSERT_EQ(a.answer.kind, HandshakeKind::Digest);
  // S1 has 1536 - 8 = 1528 filler bytes, because time and version are not filler. S2 is filled
  // whole, and its last 32 bytes are then overwritten by the signature.
  Bytes s1_fill(1528), s2_fill(1536);
  splitmix64_fill(s1_fill, fill_seed(kNow, counter, 1528));
  splitmix64_fill(s2_fill, fill_seed(kNow, counter + 1, 1536));
  size_t q = position_in(a.s1, 8);
  Bytes s1 = a.s1;
  // s1_fill begins at byte 8 of S1, so position q in the packet is q - 8 in the fill. With q = 84,
  // fill bytes 76..107 go back to packet bytes 84..115.
  std::copy(s1_fill.begin() + static_cast<long>(q - 8),
            s1_fill.begin() + static_cast<long>(q - 8 + 32),
            s1.begin() + static_cast<long>(q));  // put back the filler under the digest
  EXPECT_EQ(to_hex(slice(s1, 8, 1528)), to_hex(s1_fill));
  // Only the first 1504 bytes can be compared; the rest hold the signature.
  EXPECT_EQ(to_hex(slice(a.s2, 0, 1504)), to_hex(slice(s2_fill, 0, 1504)));
  // A digest answer takes two counter values, one for each packet.
  EXPECT_EQ(peek_fill_counter(), counter + 2);
}

TEST(FillerTest, SameNanosecondStillDiffers) {
  // The clock stands still, so the counter alone can make the two fills differ.
  ManualWallClock clock(kNow);
  Bytes c1(1536, 0);
  Answered first = answer(c1, clock);
  Answered second = answer(c1, clock);
  EXPECT_NE(slice(first.s1, 8, 1528), slice(second.s1, 8, 1528));
  EXPECT_EQ(first.s2, second.s2);  // the plain S2 is the echo, no filler
}

// Moves the bytes of both roles through in-memory pipes, delivering at most
// `piece` bytes per turn, and runs each side's next step until it waits.
struct Pipe {
  // pending holds what was sent but has not arrived, and rx what the receiving role can see.
  Bytes pending;
  ByteBuffer rx = ByteBuffer::create();
  // Returns false only when nothing was waiting, which the main loop uses to notice that both
  // sides are stuck.
  bool deliver(size_t piece) {
    if (pending.empty()) return false;
    size_t n = std::min(piece, pending.size());
    EXPECT_EQ(rx.append(pending.data(), n), Result::Ok);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
    return true;
  }
};

// Has to be called before the sender's next step, which replaces the scratch.
void send(Pipe &pipe, const ByteBuffer &scratch) {
  pipe.pending.insert(pipe.pending.end(), scratch.unread_span().begin(),
                      scratch.unread_span().end());
}

// A step that waits must leave the receive buffer as it was.
Result step_checked(ByteBuffer &rx, const std::function<Result()> &step) {
  size_t before = rx.unread();
  Result r = step();
  if (r == Result::Io) {
    EXPECT_EQ(rx.unread(), before);
  }
  return r;
}

// The packets are copied here as they pass, because the buffers they come from are consumed or
// reused before the final checks.
struct Session {
  HandshakeState client, server;
  ServerAnswer answer;
  Bytes c1, s1, s2, c2;
  Pipe to_server, to_client;
};

// The server's driver: C0 checked, then C1 answered (S0 ahead of S1 and
// S2), then C2 consumed unseen.
void server_turn(Session &s, const WallClock &clock) {
  ByteBuffer &rx = s.to_server.rx;
  // One delivery may complete several packets, so the loop goes on until a step lacks bytes or the
  // role is done.
  for (;;) {
    if (s.server.step == kServerAwaitC0) {
      if (rx.unread() == 0) return;
      ASSERT_EQ(rx.read_ptr()[0], 3);
      rx.consume(1);
      s.server.version = 3;
      s.server.step = kServerAwaitC1;
    } else if (s.server.step == kServerAwaitC1) {
      // C1 is copied before the step, which consumes it.
      if (rx.unread() >= 1536) s.c1 = slice(unread_of(rx), 0, 1536);
      Result r = step_checked(rx, [&] { return server_answer_c1(s.server, rx, s.answer, clock); });
      if (r == Result::Io) return;
      ASSERT_EQ(r, Result::Ok);
      s.s1 = slice(unread_of(s.server.scratch), 0, 1536);
      s.s2 = slice(unread_of(s.server.scratch), 1536, 1536);
      // The scratch holds only S1 and S2, so the version byte S0 is put ahead of them by hand.
      s.to_client.pending.push_back(3);
      send(s.to_client, s.server.scratch);
    } else if (s.server.step == kServerAnswered) {
      // Here the test itself waits for the whole C2 and takes it out, without comparing it.
      if (rx.unread() < 1536) return;
      s.c2 = slice(unread_of(rx), 0, 1536);
      rx.consume(1536);
      s.server.step = kDone;
    } else {
      return;
    }
  }
}

void client_turn(Session &s, const WallClock &clock) {
  ByteBuffer &rx = s.to_client.rx;
  for (;;) {
    Result r = Result::Ok;
    if (s.client.step == kClientSentC0C1) {
      r = step_checked(rx, [&] { return client_read_s0(s.client, rx); });
    } else if (s.client.step == kClientGotS0) {
      r = step_checked(rx, [&] { return client_read_s1_write_c2(s.client, rx, clock); });
      // Of the client's steps in this loop, only this one produces something to send.
      if (r == Result::Ok) send(s.to_server, s.client.scratch);
    } else if (s.client.step == kClientSentC2) {
      r = step_checked(rx, [&] { return client_read_s2(s.client, rx); });
    } else {
      return;
    }
    if (r == Result::Io) return;
    // A failed ASSERT leaves only this function. The step checks after the main loop then stop the
    // test.
    ASSERT_EQ(r, Result::Ok);
  }
}

TEST(BothRolesTest, ClientAndServerCompleteInMemory) {
  const WallTime client_time{1000, 1};
  const WallTime server_time{2000, 2};
  ManualWallClock client_clock(client_time);
  ManualWallClock server_clock(server_time);
  // The first size delivers everything at once and 1 goes byte by byte. 7 and 1000 cut packets at
  // uneven places, and 1537 is exactly C0 and C1.
  for (size_t piece : {size_t{1 << 20}, size_t{1}, size_t{7}, size_t{1000}, size_t{1537}}) {
    SCOPED_TRACE(piece);
    Session s;
    ASSERT_EQ(client_write_c0c1(s.client, client_clock), Result::Ok);
    send(s.to_server, s.client.scratch);
    int turns = 0;
    // Byte by byte the handshake takes 4609 turns, so the limit is reached only by a loop that
    // makes no progress towards the end.
    while ((s.client.step != kDone || s.server.step != kDone) && turns < 100000) {
      bool moved = s.to_server.deliver(piece);
      server_turn(s, server_clock);
      // deliver stands first because || skips its right side: the other way round, the client
      // would get nothing in a turn in which the server had.
      moved = s.to_client.deliver(piece) || moved;
      client_turn(s, client_clock);
      ++turns;
      // With no bytes moved in either direction neither side can go on, so the loop ends and the
      // checks below report how far each got.
      if (!moved) break;
    }
    ASSERT_EQ(s.client.step, kDone);
    ASSERT_EQ(s.server.step, kDone);
    // Both sides must have used exactly what was sent, with no byte left over.
    EXPECT_TRUE(s.to_server.rx.drained());
    EXPECT_TRUE(s.to_client.rx.drained());
    // The client's C1 names no version, so the server answers plainly.
    EXPECT_EQ(s.answer.kind, HandshakeKind::Plain);
    EXPECT_EQ(s.client.version, 3);
    EXPECT_EQ(s.server.version, 3);
    EXPECT_EQ(s.client.time, 2000u);  // S1's time
    EXPECT_EQ(s.server.time, 1000u);  // C1's time
    // Echoes: S2 is C1 with the server's time at 4..7, C2 is S1 with the
    // client's time there.
    Bytes s2_expected = s.c1;
    // The server's time 2000 is 0x7d0; the client's 1000 in the C2 check below is 0x3e8.
    std::memcpy(s2_expected.data() + 4, "\x00\x00\x07\xd0", 4);
    EXPECT_EQ(to_hex(s.s2), to_hex(s2_expected));
    Bytes c2_expected = s.s1;
    std::memcpy(c2_expected.data() + 4, "\x00\x00\x03\xe8", 4);
    EXPECT_EQ(to_hex(s.c2), to_hex(c2_expected));
    EXPECT_EQ(be32(s.c1, 0), 1000u);
    EXPECT_EQ(be32(s.s1, 0), 2000u);
  }
}

}  // namespace
}  // namespace kavrel::handshake
