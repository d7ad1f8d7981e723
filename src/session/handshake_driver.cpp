// The server connection's handshake driver: C0, the answer to C1 and C2,
// with hints for clients that speak something else on the port.
#include <string_view>

#include "check.h"
#include "session/conn.h"

namespace kavrel::session {

namespace {

// What a wrong first byte most likely means.
std::string_view wrong_client_hint(uint8_t c0) {
  switch (c0) {
    case 0x06:
    case 0x08:
      return " (RTMPE encrypted handshake, not supported)";
    case 0x16:
      return " (TLS ClientHello: RTMPS client on a plain RTMP port)";
    case 'G':
    case 'H':
    case 'P':
      return " (HTTP request on the RTMP port)";
    default:
      return "";
  }
}

}  // namespace

Result Conn::drive_handshake(bool &progressed) {
  progressed = false;
  switch (handshake.step) {
    case handshake::kServerAwaitC0: {
      handshake.time = 0;
      handshake.version = 0;
      if (rx.drained()) return Result::Ok;
      uint8_t c0 = rx.read_ptr()[0];
      rx.consume(1);
      if (c0 != handshake::kRtmpVersion) {
        record_close_reason(net::LogLevel::WARN,
                            fmt::format("handshake: unsupported C0 version byte 0x{:02x}{}", c0,
                                        wrong_client_hint(c0)));
        return Result::Handshake;
      }
      handshake.version = handshake::kRtmpVersion;
      handshake.step = handshake::kServerAwaitC1;
      state = ConnState::Handshake;
      return answer_c1(progressed);
    }
    case handshake::kServerAwaitC1:
      return answer_c1(progressed);
    case handshake::kServerAnswered:
      // C2 is taken unexamined: the answer already went out with S2.
      if (rx.unread() < handshake::kPacketBytes) return Result::Ok;
      rx.consume(handshake::kPacketBytes);
      handshake.step = handshake::kDone;
      state = ConnState::Connected;
      KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: handshake complete", id, peer);
      progressed = true;
      return Result::Ok;
    case handshake::kDone:
      state = ConnState::Connected;
      progressed = true;
      return Result::Ok;
    default:
      // The client's steps never occur on a server connection.
      KAVREL_CHECK(false);
      return Result::Invalid;
  }
}

Result Conn::answer_c1(bool &answered) {
  answered = false;
  // C1's version field, read before C1 is complete so the line can name it.
  std::string version;
  if (rx.unread() >= 8) {
    const uint8_t *c1 = rx.read_ptr();
    version = fmt::format("{}.{}.{}.{}", c1[4], c1[5], c1[6], c1[7]);
  }
  handshake::ServerAnswer answer;
  Result r = handshake::server_answer_c1(handshake, rx, answer);
  if (r == Result::Io) return Result::Ok;  // C1 not complete yet
  if (r != Result::Ok) return r;

  switch (answer.kind) {
    case handshake::HandshakeKind::Plain:
      KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: plain handshake (C1 version {})", id, peer, version);
      break;
    case handshake::HandshakeKind::Digest:
      KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: digest handshake, schema {} (C1 version {})", id, peer,
                 answer.digest_base == handshake::kLayout1Base ? 1 : 0, version);
      break;
    case handshake::HandshakeKind::PlainFallback:
      KAVREL_LOG(
          INFO,
          "RTMP conn {} [{}]: C1 advertises version {} but carries no valid digest; answering "
          "with the plain handshake",
          id, peer, version);
      break;
  }

  if (fd != -1) {
    // One reservation for S0, S1 and S2, so a refusal leaves none of them.
    buffer::ByteBuffer &packets = handshake.scratch;
    KAVREL_TRY(tx.reserve(1 + packets.unread()));
    const uint8_t s0 = handshake::kRtmpVersion;
    KAVREL_TRY(tx.append(&s0, 1));
    KAVREL_TRY(tx.append(packets.unread_span()));
  }
  handshake.scratch.clear();
  answered = true;
  return Result::Ok;
}

}  // namespace kavrel::session
