// The fan-out benchmark's non-blocking RTMP client connection.
#include "fanout/link.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buffer/byte_reader.h"
#include "chunk/reader.h"
#include "chunk/wire.h"
#include "message/amf0.h"
#include "message/command.h"
#include "message/control.h"

namespace kavrel::fanout {

namespace {

using message::control::MessageType;
using message::control::type_id;

// Commands of message stream 0 on chunk stream 3, stream commands on 8, as
// ffmpeg sends them.
constexpr uint32_t kCommandChunkStream = 3;
constexpr uint32_t kStreamCommandChunkStream = 8;
constexpr double kCreateStreamTransaction = 2;
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// level and code of an onStatus body.
Result read_status(std::span<const uint8_t> body, std::string &level, std::string &code) {
  buffer::ByteReader r(body);
  message::command::CommandHead head;
  KAVREL_TRY(message::command::read_command_head(r, head));
  KAVREL_TRY(amf0::expect_object(r));
  return message::command::walk_properties(r, [&](std::string_view key, buffer::ByteReader &v) {
    if (key == "level") return amf0::read_string(v, level);
    if (key == "code") return amf0::read_string(v, code);
    return amf0::skip_next(v);
  });
}

}  // namespace

std::string_view phase_name(Link::Phase phase, Link::Role role) {
  switch (phase) {
    case Link::Phase::TcpConnect:
      return "TCP connect";
    case Link::Phase::Handshake:
      return "handshake";
    case Link::Phase::AppConnect:
      return "connect";
    case Link::Phase::CreateStream:
      return "createStream";
    case Link::Phase::Held:
      return "held";
    case Link::Phase::StreamStart:
      return role == Link::Role::Publisher ? "publish" : "play";
    case Link::Phase::Live:
      return "live";
    case Link::Phase::Failed:
      break;
  }
  return "failed";
}

Link::Link(Role role, std::string stream_name)
    : role_(role),
      stream_name_(std::move(stream_name)),
      rx_(buffer::ByteBuffer::create()),
      tx_(buffer::ByteBuffer::create()) {}

Result Link::fail(Result rc, std::string reason) {
  if (phase_ != Phase::Failed) {
    failure_ = std::move(reason);
    phase_ = Phase::Failed;
  }
  fd_.reset();
  return rc;
}

bool Link::check_setup_deadline(TimePoint now, Duration timeout) {
  if (phase_ == Phase::Failed) return true;
  const TimePoint from = hold_ && phase_ >= Phase::StreamStart ? start_sent_at_ : opened_at_;
  if (phase_ == Phase::Live || phase_ == Phase::Held || now - from <= timeout) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  (void)fail(Result::Timeout, "no answer to " + std::string(phase_name(phase_, role_)) +
                                  " within " + std::to_string(seconds) + " s");
  return true;
}

Result Link::open(const sockaddr_in &server, in_addr source, TimePoint now) {
  opened_at_ = now;
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
  tc_url_ = "rtmp://" + std::string(host) + ":" + std::to_string(ntohs(server.sin_port)) + "/" +
            std::string(kApp);

  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return fail(Result::Io, errno_text("socket"));
  const int one = 1;
  if (source.s_addr != htonl(INADDR_ANY)) {
    // Pick the port at connect time: thousands of sockets bound before
    // connecting would otherwise each hold a port of their own address.
    setsockopt(fd_.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = source;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
      return fail(Result::Io, errno_text("bind"));
    }
  }
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    return fail(Result::Io, errno_text("connect"));
  }
  phase_ = Phase::TcpConnect;
  return Result::Ok;
}

Result Link::on_writable() {
  if (phase_ == Phase::Failed) return Result::Io;
  if (phase_ == Phase::TcpConnect) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return fail(Result::Io, errno_text("getsockopt"));
    }
    if (err != 0) return fail(Result::Io, std::string("TCP connect: ") + std::strerror(err));
    if (handshake::client_write_c0c1(handshake_) != Result::Ok ||
        tx_.append(handshake_.scratch.unread_span()) != Result::Ok) {
      return fail(Result::Invalid, "cannot queue C0 and C1");
    }
    phase_ = Phase::Handshake;
  }
  return flush();
}

Result Link::flush() {
  while (!tx_.drained()) {
    const ssize_t n = ::send(fd_.get(), tx_.read_ptr(), tx_.unread(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      tx_.consume(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (!(n < 0 && errno == EINTR)) {
      return fail(Result::Io, errno_text("send"));
    }
  }
  return Result::Ok;
}

Result Link::receive(size_t &got) {
  got = 0;
  if (phase_ == Phase::Failed) return Result::Io;
  if (rx_.reserve(kReadPiece) != Result::Ok) return fail(Result::Invalid, "receive buffer full");
  const ssize_t n = ::recv(fd_.get(), rx_.write_ptr(), kReadPiece, MSG_DONTWAIT);
  if (n == 0) return fail(Result::Io, "closed by the server");
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Result::Ok;
    return fail(Result::Io, errno_text("recv"));
  }
  got = static_cast<size_t>(n);
  rx_.commit(got);
  bytes_in_ += got;
  if (phase_ == Phase::Handshake) KAVREL_TRY(advance_handshake());
  if (ack_window_ != 0 && bytes_in_ - acked_ >= ack_window_) {
    // The sequence number is the byte count modulo 2^32.
    uint8_t body[4];
    chunk::wire::store_u32be(body, static_cast<uint32_t>(bytes_in_));
    KAVREL_TRY(queue_control(type_id(MessageType::Acknowledgement), body));
    acked_ = bytes_in_;
  }
  return Result::Ok;
}

Result Link::advance_handshake() {
  for (;;) {
    Result rc = Result::Ok;
    switch (handshake_.step) {
      case handshake::kClientSentC0C1:
        rc = handshake::client_read_s0(handshake_, rx_);
        break;
      case handshake::kClientGotS0:
        rc = handshake::client_read_s1_write_c2(handshake_, rx_);
        if (rc == Result::Ok && tx_.append(handshake_.scratch.unread_span()) != Result::Ok) {
          rc = Result::Invalid;
        }
        break;
      default:
        rc = handshake::client_read_s2(handshake_, rx_);
        if (rc == Result::Ok) return send_app_connect();
        break;
    }
    if (rc == Result::Io) return Result::Ok;  // the rest has not arrived yet
    if (rc != Result::Ok) return fail(rc, "handshake refused");
  }
}

Result Link::queue_message(uint8_t type, uint32_t chunk_stream_id, uint32_t message_stream_id,
                           std::span<const uint8_t> body) {
  const chunk::state::MessageHeader header{
      chunk_stream_id, 0, static_cast<uint32_t>(body.size()), message_stream_id, 0, type, false};
  if (chunk::writer::write_message(tx_, header, body, out_chunk_size_) != Result::Ok) {
    return fail(Result::Invalid, "send buffer full");
  }
  return Result::Ok;
}

Result Link::queue_control(uint8_t type, std::span<const uint8_t> body) {
  return queue_message(type, message::control::kControlChunkStreamId, 0, body);
}

Result Link::send_app_connect() {
  if (role_ == Role::Publisher) {
    uint8_t body[4];
    chunk::wire::store_u32be(body, kPublisherChunkSize);
    KAVREL_TRY(queue_control(type_id(MessageType::SetChunkSize), body));
    out_chunk_size_ = kPublisherChunkSize;
  }
  // What ffmpeg sends for each role.
  const bool publisher = role_ == Role::Publisher;
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  if (message::command::encode_connect(
          body, kApp, tc_url_, "", "",
          publisher ? "FMLE/3.0 (compatible; kavrel-fanout)" : "LNX 9,0,124,2",
          publisher ? 0 : 4071, publisher ? 0 : 252, nullptr) != Result::Ok) {
    return fail(Result::Invalid, "cannot encode connect");
  }
  KAVREL_TRY(
      queue_message(type_id(MessageType::Command), kCommandChunkStream, 0, body.unread_span()));
  phase_ = Phase::AppConnect;
  return Result::Ok;
}

Result Link::queue_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload) {
  if (chunk::writer::write_media_message(tx_, last_headers_, true, {kind, stream_id_, timestamp},
                                         payload, out_chunk_size_) != Result::Ok) {
    return fail(Result::Invalid, "send buffer full");
  }
  return Result::Ok;
}

Result Link::start_stream(TimePoint now) {
  if (phase_ != Phase::Held) return Result::Invalid;
  KAVREL_TRY(send_stream_start(now));
  return flush();
}

Result Link::send_stream_start(TimePoint now) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  const Result encoded = role_ == Role::Publisher
                             ? message::command::encode_publish(body, stream_name_, "live")
                             : message::command::encode_play(body, stream_name_);
  if (encoded != Result::Ok) {
    return fail(Result::Invalid,
                "cannot encode " + std::string(phase_name(Phase::StreamStart, role_)));
  }
  KAVREL_TRY(queue_message(type_id(MessageType::Command), kStreamCommandChunkStream, stream_id_,
                           body.unread_span()));
  start_sent_at_ = now;
  phase_ = Phase::StreamStart;
  return Result::Ok;
}

Result Link::queue_stream_command(std::span<const uint8_t> body) {
  return queue_message(type_id(MessageType::Command), kStreamCommandChunkStream, stream_id_, body);
}

Result Link::queue_raw(std::span<const uint8_t> bytes) {
  if (tx_.append(bytes) != Result::Ok) return fail(Result::Invalid, "send buffer full");
  return Result::Ok;
}

Result Link::next_message(Message &out, TimePoint now) {
  out = {};
  while (phase_ != Phase::Failed && phase_ > Phase::Handshake) {
    const size_t before = rx_.unread();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    if (chunk::reader::read_chunk(rx_, table_, header, payload) != Result::Ok) {
      return fail(Result::Chunk, "the chunk reader refused the stream");
    }
    if (!header.present) {
      if (rx_.unread() == before) return Result::Ok;
      continue;
    }
    const Message m{header, payload};
    switch (header.type_id) {
      case type_id(MessageType::Audio):
      case type_id(MessageType::Video):
      case type_id(MessageType::Data):
        out = m;
        return Result::Ok;
      case type_id(MessageType::Command):
        KAVREL_TRY(on_command(payload, now));
        break;
      default:
        KAVREL_TRY(on_control(m));
        break;
    }
  }
  return phase_ == Phase::Failed ? Result::Io : Result::Ok;
}

Result Link::on_control(const Message &m) {
  buffer::ByteReader r(m.payload);
  uint32_t value = 0;
  switch (m.header.type_id) {
    case type_id(MessageType::SetChunkSize):
      if (r.read_u32be(value) != Result::Ok || (value & kMaxChunkSize) == 0) {
        return fail(Result::Protocol, "bad SetChunkSize");
      }
      table_.set_chunk_size(value & kMaxChunkSize);
      break;
    case type_id(MessageType::AbortMessage):
      if (r.read_u32be(value) == Result::Ok) table_.abort(value);
      break;
    case type_id(MessageType::WindowAckSize):
      if (r.read_u32be(value) == Result::Ok) ack_window_ = value;
      break;
    case type_id(MessageType::UserControl): {
      uint16_t event = 0;
      if (r.read_u16be(event) == Result::Ok &&
          event == static_cast<uint16_t>(message::control::UserControlEvent::PingRequest) &&
          r.read_u32be(value) == Result::Ok) {
        buffer::ByteBuffer body = buffer::ByteBuffer::create();
        if (message::control::write_ping_response(body, value) != Result::Ok) {
          return fail(Result::Invalid, "cannot encode a PingResponse");
        }
        KAVREL_TRY(queue_control(type_id(MessageType::UserControl), body.unread_span()));
      }
      break;
    }
    default:
      break;
  }
  return Result::Ok;
}

Result Link::on_command(std::span<const uint8_t> body, TimePoint now) {
  buffer::ByteReader r(body);
  message::command::CommandHead head;
  if (message::command::read_command_name(r, head) != Result::Ok) return Result::Ok;
  const std::string_view name = head.name_view();
  const std::string step(phase_name(phase_, role_));
  buffer::ByteBuffer reply = buffer::ByteBuffer::create();
  if (name == "_result" && phase_ == Phase::AppConnect) {
    if (message::command::encode_create_stream(reply, kCreateStreamTransaction) != Result::Ok) {
      return fail(Result::Invalid, "cannot encode createStream");
    }
    KAVREL_TRY(
        queue_message(type_id(MessageType::Command), kCommandChunkStream, 0, reply.unread_span()));
    phase_ = Phase::CreateStream;
  } else if (name == "_result" && phase_ == Phase::CreateStream) {
    buffer::ByteReader in(body);
    double transaction_id = 0;
    double stream_id = 0;
    if (message::command::decode_create_stream_result(in, transaction_id, stream_id) !=
            Result::Ok ||
        !(stream_id >= 1 && stream_id <= UINT32_MAX)) {
      return fail(Result::Protocol, "bad createStream _result");
    }
    stream_id_ = static_cast<uint32_t>(stream_id);
    if (hold_) {
      phase_ = Phase::Held;
      return Result::Ok;
    }
    return send_stream_start(now);
  } else if (name == "_error") {
    return fail(Result::Protocol, step + " refused with _error");
  } else if (name == "onStatus") {
    std::string level;
    std::string code;
    if (read_status(body, level, code) != Result::Ok) return Result::Ok;
    if (level == "error") return fail(Result::Protocol, step + " refused: " + code);
    const std::string_view start =
        role_ == Role::Publisher ? "NetStream.Publish.Start" : "NetStream.Play.Start";
    if (phase_ == Phase::StreamStart && code == start) phase_ = Phase::Live;
  }
  return Result::Ok;
}

}  // namespace kavrel::fanout
