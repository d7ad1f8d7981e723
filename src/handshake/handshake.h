// Byte-level steps of the RTMP handshake for both roles: the plain form, and
// on the server the digest answer to a client that signs its C1. No I/O: a
// step reads the receive buffer and leaves its packets in the scratch buffer.
#pragma once

#include <cstdint>

#include "buffer/byte_buffer.h"
#include "handshake/digest.h"
#include "handshake/wall_clock.h"
#include "result.h"

namespace kavrel::handshake {

inline constexpr uint8_t kRtmpVersion = 3;

// HandshakeState::step values. The server goes 0, 1, 2, 6 (its driver sets
// 1 and 6); the client 3, 4, 5, 6.
inline constexpr uint32_t kServerAwaitC0 = 0;
inline constexpr uint32_t kServerAwaitC1 = 1;   // C0 accepted
inline constexpr uint32_t kServerAnswered = 2;  // S1 and S2 in the scratch, awaiting C2
inline constexpr uint32_t kClientSentC0C1 = 3;  // also the client's starting step
inline constexpr uint32_t kClientGotS0 = 4;
inline constexpr uint32_t kClientSentC2 = 5;  // C2 in the scratch, awaiting S2
inline constexpr uint32_t kDone = 6;

struct HandshakeState {
  // The bytes the driver is to send next: C0+C1, then C2 (client); S1+S2
  // (server). Each step that makes packets clears it first.
  buffer::ByteBuffer scratch = buffer::ByteBuffer::create();
  uint32_t step = 0;
  // Client: its own C1 time, then S1's. Server: C1's time.
  uint32_t time = 0;
  // 3 once the peer's version byte has been accepted, else 0.
  uint8_t version = 0;
};

enum class HandshakeKind : uint8_t {
  Plain = 0,          // C1 names no version
  PlainFallback = 1,  // C1 names a version but neither layout's digest verifies
  Digest = 2,         // a client digest verified; answered with the digest form
};

struct ServerAnswer {
  HandshakeKind kind = HandshakeKind::Plain;
  // kLayout0Base (772) or kLayout1Base (8) for Digest, else 0.
  uint32_t digest_base = 0;
};

// Every step that reads gives Io when its bytes have not all arrived and then
// consumes nothing, so the driver calls it again with more bytes. rx must not
// be the state's scratch buffer.

// Client, in this order. Queues C0 and C1 (1537 bytes); step 3. Invalid when
// the scratch refuses.
Result client_write_c0c1(HandshakeState &state, const WallClock &clock = system_wall_clock());
// Takes S0: Handshake (byte consumed) when it is not 3; step 4.
Result client_read_s0(HandshakeState &state, buffer::ByteBuffer &rx);
// Takes S1 and queues C2 (S1 with bytes 4..7 set to the client's time);
// step 5. Invalid when the scratch refuses (S1 stays unread then).
Result client_read_s1_write_c2(HandshakeState &state, buffer::ByteBuffer &rx,
                               const WallClock &clock = system_wall_clock());
// Takes S2 without looking at it; step 6.
Result client_read_s2(HandshakeState &state, buffer::ByteBuffer &rx);

// Server, once its driver has taken C0: takes C1 and leaves S1 and S2 (3072
// bytes) in the scratch; S0 is the driver's to send ahead of them. Step 2.
// Invalid when the scratch refuses (C1 stays unread then).
Result server_answer_c1(HandshakeState &state, buffer::ByteBuffer &rx, ServerAnswer &answer,
                        const WallClock &clock = system_wall_clock());

}  // namespace kavrel::handshake
