// Client steps and the server's answer to C1.
#include "handshake/handshake.h"

#include <cstring>

#include "byte_order.h"
#include "check.h"
#include "handshake/random.h"

namespace kavrel::handshake {

namespace {

constexpr size_t kRandomBytes = kPacketBytes - 8;
// Version bytes of a digest S1; clients look for the S1 digest when the
// first is 3 or more.
constexpr uint8_t kDigestServerVersion[4] = {0x04, 0x05, 0x00, 0x01};

// Time, four zero bytes, random bytes: C1 of the client and the plain S1.
void write_plain_first_packet(uint8_t *packet, WallTime now) {
  store_be32(packet, time_field(now));
  // Zeros here mark the plain form, the same test classify_c1 applies to a C1.
  std::memset(packet + 4, 0, 4);
  fill_random({packet + 8, kRandomBytes}, now);
}

// The peer's first packet with bytes 4..7 set to our time: the plain echo.
void write_echo(uint8_t *out, Packet peer_first, uint32_t our_time) {
  // The whole packet is copied first, since the copy would otherwise overwrite our time.
  std::memcpy(out, peer_first.data(), kPacketBytes);
  store_be32(out + 4, our_time);
}

ServerAnswer classify_c1(Packet c1, uint32_t &digest_pos) {
  // Four zero bytes settle the plain form without computing any HMAC.
  if (c1[4] == 0 && c1[5] == 0 && c1[6] == 0 && c1[7] == 0) return {HandshakeKind::Plain, 0};
  // Layout 0 is tried first and wins if it verifies. When neither does, digest_pos still holds the
  // last position tried, so callers may use it only for Digest.
  for (uint32_t base : {kLayout0Base, kLayout1Base}) {
    if (digest_verifies(c1, base, client_key(), digest_pos)) return {HandshakeKind::Digest, base};
  }
  return {HandshakeKind::PlainFallback, 0};
}

// The digest must be written last, because it covers the time, the version and the random bytes.
// The random fill also sets the four offset bytes and so the position: with base 772 and offset
// bytes 10, 20, 30 and 40, it is 772 + 4 + 100 = 876.
void write_digest_s1(uint8_t *s1, uint32_t base, WallTime now) {
  fill_random({s1 + 8, kRandomBytes}, now);
  store_be32(s1, time_field(now));
  std::memcpy(s1 + 4, kDigestServerVersion, 4);
  Packet packet(s1, kPacketBytes);
  uint32_t pos = digest_position(packet, base);
  sha256::Digest d = packet_digest(packet, pos, server_key());
  std::memcpy(s1 + pos, d.data(), d.size());
}

// Random bytes signed with a key derived from the client's digest, which
// proves to the client that the server knew the key.
void write_digest_s2(uint8_t *s2, sha256::Slice client_digest, WallTime now) {
  fill_random({s2, kPacketBytes}, now);
  std::array<uint8_t, 68> full_key = server_key_full();
  sha256::Digest derived = sha256::hmac_sha256(full_key, {client_digest});
  // Signs the first 1504 bytes; the signature then replaces the random bytes in the last 32.
  sha256::Digest signature = sha256::hmac_sha256(derived, {sha256::Slice(s2, kS2SignatureOffset)});
  std::memcpy(s2 + kS2SignatureOffset, signature.data(), signature.size());
}

}  // namespace

Result client_write_c0c1(HandshakeState &state, const WallClock &clock) {
  WallTime now = clock.now();
  state.scratch.clear();
  KAVREL_TRY(state.scratch.reserve(1 + kPacketBytes));
  uint8_t *out = state.scratch.write_ptr();
  out[0] = kRtmpVersion;
  write_plain_first_packet(out + 1, now);
  state.scratch.commit(1 + kPacketBytes);
  // State moves on only after the reserve has succeeded, so a refusal leaves step and time as they
  // were, though scratch has been cleared.
  state.time = time_field(now);
  state.version = 0;
  state.step = kClientSentC0C1;
  return Result::Ok;
}

Result client_read_s0(HandshakeState &state, buffer::ByteBuffer &rx) {
  if (rx.unread() < 1) return Result::Io;
  uint8_t s0 = rx.read_ptr()[0];
  // Only this one byte is taken; any part of S1 that arrived with it stays in rx. On a wrong
  // version, step and version do not change.
  rx.consume(1);
  if (s0 != kRtmpVersion) return Result::Handshake;
  state.version = kRtmpVersion;
  state.step = kClientGotS0;
  return Result::Ok;
}

Result client_read_s1_write_c2(HandshakeState &state, buffer::ByteBuffer &rx,
                               const WallClock &clock) {
  // Clearing scratch would discard S1 before it was echoed if both were the same buffer.
  KAVREL_CHECK(&rx != &state.scratch);
  if (rx.unread() < kPacketBytes) return Result::Io;
  Packet s1(rx.read_ptr(), kPacketBytes);
  WallTime now = clock.now();
  state.scratch.clear();
  KAVREL_TRY(state.scratch.reserve(kPacketBytes));
  write_echo(state.scratch.write_ptr(), s1, time_field(now));
  state.scratch.commit(kPacketBytes);
  state.time = load_be32(s1.data());
  // s1 is a view into rx, so the echo and the time must be read before the bytes are consumed.
  rx.consume(kPacketBytes);
  state.step = kClientSentC2;
  return Result::Ok;
}

Result client_read_s2(HandshakeState &state, buffer::ByteBuffer &rx) {
  if (rx.unread() < kPacketBytes) return Result::Io;
  rx.consume(kPacketBytes);
  state.step = kDone;
  return Result::Ok;
}

Result server_answer_c1(HandshakeState &state, buffer::ByteBuffer &rx, ServerAnswer &answer,
                        const WallClock &clock) {
  KAVREL_CHECK(&rx != &state.scratch);
  if (rx.unread() < kPacketBytes) return Result::Io;
  Packet c1(rx.read_ptr(), kPacketBytes);
  uint32_t digest_pos = 0;
  // Only reads C1, so a call repeated after a refused reserve classifies the same bytes again.
  ServerAnswer outcome = classify_c1(c1, digest_pos);

  // One clock reading serves both packets, so in the plain form the time that opens S1 equals
  // bytes 4..7 of S2.
  WallTime now = clock.now();
  state.scratch.clear();
  KAVREL_TRY(state.scratch.reserve(2 * kPacketBytes));
  uint8_t *s1 = state.scratch.write_ptr();
  uint8_t *s2 = s1 + kPacketBytes;
  if (outcome.kind == HandshakeKind::Digest) {
    write_digest_s1(s1, outcome.digest_base, now);
    // The client's digest is passed as a view into rx, which is why C1 is consumed only further
    // down.
    write_digest_s2(s2, c1.subspan(digest_pos, kDigestBytes), now);
  } else {
    write_plain_first_packet(s1, now);
    write_echo(s2, c1, time_field(now));
  }
  state.scratch.commit(2 * kPacketBytes);

  state.time = load_be32(c1.data());
  rx.consume(kPacketBytes);
  state.step = kServerAnswered;
  // answer is set only on success; on the error returns the caller's value is left alone.
  answer = outcome;
  return Result::Ok;
}

}  // namespace kavrel::handshake
