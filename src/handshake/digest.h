// The digest form of the handshake: the public peer keys, where a digest
// hides in a 1536-byte packet, and the HMACs that make and check it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sha256/sha256.h"

namespace kavrel::handshake {

inline constexpr size_t kPacketBytes = 1536;
inline constexpr size_t kDigestBytes = sha256::kDigestBytes;
// Where the four offset bytes of each layout start; the digest lies after
// them, within the 728 bytes that follow.
inline constexpr uint32_t kLayout0Base = 772;
inline constexpr uint32_t kLayout1Base = 8;
inline constexpr uint32_t kDigestSpan = 728;
// The server's S2 signature closes the packet.
inline constexpr size_t kS2SignatureOffset = kPacketBytes - kDigestBytes;

using Packet = std::span<const uint8_t, kPacketBytes>;

// "Genuine Adobe Flash Player 001" (30 bytes): verifies a client's C1.
sha256::Slice client_key();
// "Genuine Adobe Flash Media Server 001" (36 bytes): signs the server's S1.
sha256::Slice server_key();
// The server text followed by 32 fixed bytes (68 bytes): derives the key of
// the S2 signature. Built on each use.
std::array<uint8_t, 68> server_key_full();

// The digest's offset for the layout whose offset bytes start at base
// (kLayout0Base or kLayout1Base): base + 4 + (sum of those four bytes mod 728).
uint32_t digest_position(Packet packet, uint32_t base);

// HMAC-SHA256 under key of the packet with its 32 bytes at pos left out.
sha256::Digest packet_digest(Packet packet, uint32_t pos, sha256::Slice key);

// Whether the 32 bytes at the layout's digest position are the HMAC of the
// rest under key; pos receives that position.
bool digest_verifies(Packet packet, uint32_t base, sha256::Slice key, uint32_t &pos);

}  // namespace kavrel::handshake
