// Digest positions and HMACs of the digest handshake.
#include "handshake/digest.h"

#include <cstring>

#include "check.h"

namespace kavrel::handshake {

namespace {

constexpr char kClientText[] = "Genuine Adobe Flash Player 001";
constexpr char kServerText[] = "Genuine Adobe Flash Media Server 001";
// The - 1 leaves out the terminating NUL, which must not enter the keys. server_key_full relies on
// the 36.
static_assert(sizeof(kClientText) - 1 == 30 && sizeof(kServerText) - 1 == 36);

constexpr uint8_t kServerKeyTail[32] = {
    0xf0, 0xee, 0xc2, 0x4a, 0x80, 0x68, 0xbe, 0xe8, 0x2e, 0x00, 0xd0, 0xd1, 0x02, 0x9e, 0x7e, 0x57,
    0x6e, 0xec, 0x5d, 0x2d, 0x29, 0x80, 0x6f, 0xab, 0x93, 0xb8, 0xe6, 0x36, 0xcf, 0xeb, 0x31, 0xae};

sha256::Slice text_bytes(const char *text, size_t n) {
  return {reinterpret_cast<const uint8_t *>(text), n};
}

}  // namespace

sha256::Slice client_key() { return text_bytes(kClientText, sizeof(kClientText) - 1); }

sha256::Slice server_key() { return text_bytes(kServerText, sizeof(kServerText) - 1); }

std::array<uint8_t, 68> server_key_full() {
  // Starts uninitialized; the two copies write every byte, 36 + 32 = 68.
  std::array<uint8_t, 68> key;
  std::memcpy(key.data(), kServerText, sizeof(kServerText) - 1);
  std::memcpy(key.data() + sizeof(kServerText) - 1, kServerKeyTail, sizeof(kServerKeyTail));
  return key;
}

uint32_t digest_position(Packet packet, uint32_t base) {
  KAVREL_CHECK(base == kLayout0Base || base == kLayout1Base);
  uint32_t sum = uint32_t{packet[base]} + packet[base + 1] + packet[base + 2] + packet[base + 3];
  // The remainder is at most 727, so layout 0 places the digest at 776..1503 and layout 1 at
  // 12..739. Its 32 bytes thus end within the packet and never overlap the offset bytes that
  // located them.
  return base + 4 + sum % kDigestSpan;
}

sha256::Digest packet_digest(Packet packet, uint32_t pos, sha256::Slice key) {
  KAVREL_CHECK(pos + kDigestBytes <= kPacketBytes);
  // The digest's own bytes are not hashed, so the result is the same before and after it is stored
  // in the packet.
  return sha256::hmac_sha256(key, {packet.first(pos), packet.subspan(pos + kDigestBytes)});
}

bool digest_verifies(Packet packet, uint32_t base, sha256::Slice key, uint32_t &pos) {
  // pos is written even when verification fails, so it means something only with a true result.
  pos = digest_position(packet, base);
  sha256::Digest expected = packet_digest(packet, pos, key);
  return std::memcmp(expected.data(), packet.data() + pos, kDigestBytes) == 0;
}

}  // namespace kavrel::handshake
