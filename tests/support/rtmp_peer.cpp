// The tests' blocking RTMP client.
#include "support/rtmp_peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "buffer/byte_reader.h"
#include "chunk/reader.h"
#include "message/amf0.h"
#include "message/command.h"
#include "message/connect.h"

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;
using Pump = std::function<void()>;

// Between pump calls the peer polls this long at most, so a server driven
// by the pump keeps moving.
constexpr int kPumpSliceMs = 1;
constexpr size_t kReadPiece = 64 * 1024;

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Waits until fd is ready for events. Timeout once the deadline has passed.
Result wait_fd(int fd, short events, Clock::time_point deadline, const Pump &pump) {
  for (;;) {
    if (pump) pump();
    const int left = ms_left(deadline);
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, pump ? std::min(left, kPumpSliceMs) : left);
    if (r > 0) return Result::Ok;
    if (r < 0 && errno != EINTR) return Result::Io;
    if (left == 0) return Result::Timeout;
  }
}

Result send_all(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline,
                const Pump &pump) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      KAVREL_TRY(wait_fd(fd, POLLOUT, deadline, pump));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return Result::Io;
    }
  }
  return Result::Ok;
}

// At least one byte; Io when the peer closed or the socket failed.
Result recv_some(int fd, uint8_t *into, size_t capacity, size_t &got, Clock::time_point deadline,
                 const Pump &pump) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, capacity, MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return Result::Ok;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      KAVREL_TRY(wait_fd(fd, POLLIN, deadline, pump));
    } else if (!(n < 0 && errno == EINTR)) {
      return Result::Io;
    }
  }
}

// A non-blocking TCP connection to one of host's addresses, or -1 with the
// reason in rc.
int connect_tcp(const std::string &host, uint16_t port, int receive_buffer,
                Clock::time_point deadline, const Pump &pump, Result &rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  rc = Result::Io;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    Result step = Result::Ok;
    if (receive_buffer > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
      step = Result::Io;
    }
    if (step == Result::Ok && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      step = errno == EINPROGRESS ? wait_fd(fd, POLLOUT, deadline, pump) : Result::Io;
      int err = 0;
      socklen_t len = sizeof err;
      if (step == Result::Ok &&
          (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
        step = Result::Io;
      }
    }
    if (step != Result::Ok) {
      ::close(fd);
      fd = -1;
      rc = step;
      if (step == Result::Timeout) break;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    rc = Result::Ok;
  }
  return fd;
}

bool is_ip_literal(const std::string &host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

uint32_t load_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::span<const uint8_t> amf_body(const PeerMessage &m) {
  std::span<const uint8_t> body = m.payload;
  // An AMF3 command starts with a format byte before its AMF0 values.
  if (m.type() == message::control::type_id(message::control::MessageType::CommandAmf3) &&
      !body.empty()) {
    body = body.subspan(1);
  }
  return body;
}

}  // namespace

// The socket, and for RTMPS a TLS session that works through memory BIOs:
// the peer moves its records to and from the socket itself, so every wait is
// the same bounded poll and no write can raise SIGPIPE.
class RtmpPeer::Link {
 public:
  ~Link() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  explicit Link(int fd) : fd_(fd) {}

  Result start_tls(const std::string &host, Clock::time_point deadline, const Pump &pump) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return fail_tls();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return fail_tls();
    }
    SSL_set_bio(ssl_, in, out);  // the session owns both from here
    net_in_ = in;
    net_out_ = out;
    if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      return fail_tls();
    }
    SSL_set_connect_state(ssl_);
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      KAVREL_TRY(flush(deadline, pump));
      if (r == 1) return Result::Ok;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return fail_tls();
      Result rc = pull(deadline, pump);
      if (rc == Result::Io) return fail_tls();
      KAVREL_TRY(rc);
    }
  }

  Result write(std::span<const uint8_t> bytes, Clock::time_point deadline, const Pump &pump) {
    if (ssl_ == nullptr) return send_all(fd_, bytes, deadline, pump);
    size_t written = 0;
    // Into a memory BIO a write takes everything at once.
    if (!bytes.empty() && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
      ERR_clear_error();
      return Result::Io;
    }
    return flush(deadline, pump);
  }

  Result read(uint8_t *into, size_t capacity, size_t &got, Clock::time_point deadline,
              const Pump &pump) {
    if (ssl_ == nullptr) return recv_some(fd_, into, capacity, got, deadline, pump);
    for (;;) {
      const int r = SSL_read_ex(ssl_, into, capacity, &got);
      const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Reading may make records to send (a key update, session tickets).
      KAVREL_TRY(flush(deadline, pump));
      if (r == 1) return Result::Ok;
      if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return Result::Io;
      }
      KAVREL_TRY(pull(deadline, pump));
    }
  }

  int fd() const { return fd_; }

 private:
  Result fail_tls() {
    ERR_clear_error();
    return Result::Handshake;
  }

  // Socket bytes into the session.
  Result pull(Clock::time_point deadline, const Pump &pump) {
    uint8_t piece[16 * 1024];
    size_t got = 0;
    KAVREL_TRY(recv_some(fd_, piece, sizeof piece, got, deadline, pump));
    return BIO_write(net_in_, piece, static_cast<int>(got)) == static_cast<int>(got) ? Result::Ok
                                                                                     : Result::Io;
  }

  // The session's records out to the socket.
  Result flush(Clock::time_point deadline, const Pump &pump) {
    uint8_t piece[16 * 1024];
    for (;;) {
      const int n = BIO_read(net_out_, piece, sizeof piece);
      if (n <= 0) return Result::Ok;
      KAVREL_TRY(send_all(fd_, {piece, static_cast<size_t>(n)}, deadline, pump));
    }
  }

  int fd_;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  BIO *net_in_ = nullptr;
  BIO *net_out_ = nullptr;
};

std::string PeerMessage::command_name() const {
  using message::control::MessageType;
  if (type() != type_id(MessageType::Command) && type() != type_id(MessageType::CommandAmf3)) {
    return {};
  }
  buffer::ByteReader r(amf_body(*this));
  message::command::CommandHead head;
  if (message::command::read_command_name(r, head) != Result::Ok) return {};
  return std::string(head.name_view());
}

bool PeerMessage::is_user_control(message::control::UserControlEvent event) const {
  return type() == type_id(message::control::MessageType::UserControl) && payload.size() >= 2 &&
         (payload[0] << 8 | payload[1]) == static_cast<int>(event);
}

uint32_t PeerMessage::u32_at(size_t offset) const {
  return payload.size() >= 4 && offset <= payload.size() - 4 ? load_be32(payload.data() + offset)
                                                             : 0;
}

Result decode_status(std::span<const uint8_t> payload, StatusInfo &out) {
  out = {};
  buffer::ByteReader r(payload);
  message::command::CommandHead head;
  KAVREL_TRY(message::command::read_command_name(r, head));
  out.name = std::string(head.name_view());
  KAVREL_TRY(message::command::read_transaction_id(r, out.transaction_id));
  KAVREL_TRY(amf0::skip_next(r));  // the command object
  KAVREL_TRY(amf0::expect_object(r));
  return message::command::walk_properties(r, [&out](std::string_view key, buffer::ByteReader &v) {
    if (key == "level") return amf0::read_string(v, out.level);
    if (key == "code") return amf0::read_string(v, out.code);
    if (key == "description") return amf0::read_string(v, out.description);
    if (key == "objectEncoding") {
      uint8_t marker = 0;
      KAVREL_TRY(amf0::read_marker(v, marker));
      if (marker != static_cast<uint8_t>(amf0::Marker::Number)) return Result::Amf;
      double value = 0;
      KAVREL_TRY(amf0::read_number_payload(v, value));
      out.object_encoding = value;
      return Result::Ok;
    }
    return amf0::skip_next(v);
  });
}

RtmpPeer::RtmpPeer() = default;
RtmpPeer::~RtmpPeer() = default;

RtmpPeer::Deadline RtmpPeer::deadline_in(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

bool RtmpPeer::connected() const { return link_ != nullptr; }

int RtmpPeer::fd() const { return link_ != nullptr ? link_->fd() : -1; }

void RtmpPeer::close() { link_.reset(); }

Result RtmpPeer::connect(const std::string &host, uint16_t port, int timeout_ms) {
  return connect_by(host, port, false, timeout_ms);
}

Result RtmpPeer::connect_tls(const std::string &host, uint16_t port, int timeout_ms) {
  return connect_by(host, port, true, timeout_ms);
}

Result RtmpPeer::connect_by(const std::string &host, uint16_t port, bool tls, int timeout_ms) {
  if (link_ != nullptr) return Result::Invalid;
  // A new conversation: nothing of an earlier one carries over.
  host_ = host;
  port_ = port;
  tls_ = tls;
  handshake_ = {};
  handshake_done_ = false;
  rx_.clear();
  table_ = {};
  last_headers_ = {};
  out_chunk_size_ = chunk::writer::kDefaultChunkSize;
  stream_id_ = 0;
  next_transaction_ = 2;
  received_.clear();
  received_bytes_.clear();
  sent_bytes_.clear();

  const Deadline deadline = deadline_in(timeout_ms);
  Result rc = Result::Io;
  const int fd = connect_tcp(host, port, receive_buffer_, deadline, pump_, rc);
  if (fd < 0) return rc;
  auto link = std::make_unique<Link>(fd);
  if (tls) KAVREL_TRY(link->start_tls(host, deadline, pump_));
  link_ = std::move(link);
  return Result::Ok;
}

Result RtmpPeer::send_bytes(std::span<const uint8_t> bytes, Deadline deadline) {
  if (link_ == nullptr) return Result::Io;
  KAVREL_TRY(link_->write(bytes, deadline, pump_));
  if (handshake_done_) sent_bytes_.insert(sent_bytes_.end(), bytes.begin(), bytes.end());
  return Result::Ok;
}

Result RtmpPeer::receive_some(Deadline deadline) {
  if (link_ == nullptr) return Result::Io;
  KAVREL_TRY(rx_.reserve(kReadPiece));
  size_t got = 0;
  KAVREL_TRY(link_->read(rx_.write_ptr(), kReadPiece, got, deadline, pump_));
  if (handshake_done_) {
    received_bytes_.insert(received_bytes_.end(), rx_.write_ptr(), rx_.write_ptr() + got);
  }
  rx_.commit(got);
  return Result::Ok;
}

Result RtmpPeer::handshake(int timeout_ms) {
  if (link_ == nullptr || handshake_done_) return Result::Invalid;
  const Deadline deadline = deadline_in(timeout_ms);
  // Each read step gives Io until its bytes are there.
  auto step = [&](auto &&run) -> Result {
    for (;;) {
      const Result rc = run();
      if (rc != Result::Io) return rc;
      KAVREL_TRY(receive_some(deadline));
    }
  };
  KAVREL_TRY(handshake::client_write_c0c1(handshake_));
  KAVREL_TRY(send_bytes(handshake_.scratch.unread_span(), deadline));
  KAVREL_TRY(step([&] { return handshake::client_read_s0(handshake_, rx_); }));
  KAVREL_TRY(step([&] { return handshake::client_read_s1_write_c2(handshake_, rx_); }));
  KAVREL_TRY(send_bytes(handshake_.scratch.unread_span(), deadline));
  KAVREL_TRY(step([&] { return handshake::client_read_s2(handshake_, rx_); }));
  handshake_done_ = true;
  auto early = rx_.unread_span();
  received_bytes_.assign(early.begin(), early.end());
  return Result::Ok;
}

Result RtmpPeer::send_raw(std::span<const uint8_t> bytes, int timeout_ms) {
  return send_bytes(bytes, deadline_in(timeout_ms));
}

Result RtmpPeer::recv_raw(size_t n, std::vector<uint8_t> &out, int timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  while (rx_.unread() < n) KAVREL_TRY(receive_some(deadline));
  auto bytes = rx_.unread_span().first(n);
  out.assign(bytes.begin(), bytes.end());
  rx_.consume(n);
  return Result::Ok;
}

Result RtmpPeer::send_framed(buffer::ByteBuffer &framed, Deadline deadline) {
  return send_bytes(framed.unread_span(), deadline);
}

Result RtmpPeer::send_message(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                              uint32_t timestamp, std::span<const uint8_t> payload) {
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  const chunk::state::MessageHeader header{
      chunk_stream_id, timestamp, static_cast<uint32_t>(payload.size()), message_stream_id, 0,
      type_id,         false};
  KAVREL_TRY(chunk::writer::write_message(out, header, payload, out_chunk_size_));
  return send_framed(out, deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::send_control(message::control::MessageType type, uint32_t value) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::control::write_u32_body(body, value));
  return send_message(message::control::type_id(type), message::control::kControlChunkStreamId, 0,
                      0, body.unread_span());
}

Result RtmpPeer::set_chunk_size(uint32_t size) {
  KAVREL_TRY(send_control(message::control::MessageType::SetChunkSize, size));
  out_chunk_size_ = size;
  return Result::Ok;
}

Result RtmpPeer::send_ping_response(uint32_t timestamp) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::control::write_ping_response(body, timestamp));
  return send_message(message::control::type_id(message::control::MessageType::UserControl),
                      message::control::kControlChunkStreamId, 0, 0, body.unread_span());
}

Result RtmpPeer::send_set_buffer_length(uint32_t message_stream_id, uint32_t milliseconds) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::control::write_set_buffer_length(body, message_stream_id, milliseconds));
  return send_message(message::control::type_id(message::control::MessageType::UserControl),
                      message::control::kControlChunkStreamId, 0, 0, body.unread_span());
}

Result RtmpPeer::send_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload) {
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  KAVREL_TRY(chunk::writer::write_media_message(
      out, last_headers_, compression_, {kind, stream_id_, timestamp}, payload, out_chunk_size_));
  return send_framed(out, deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::send_command_body(std::span<const uint8_t> body, uint32_t message_stream_id,
                                   uint32_t chunk_stream_id) {
  if (chunk_stream_id == 0) chunk_stream_id = message_stream_id == 0 ? 3 : 8;
  return send_message(message::control::type_id(message::control::MessageType::Command),
                      chunk_stream_id, message_stream_id, 0, body);
}

Result RtmpPeer::send_command(std::string_view name, double transaction_id, const Amf &args,
                              uint32_t message_stream_id) {
  Amf body;
  body.str(name).num(transaction_id).null().raw(args.bytes());
  return send_command_body(body.bytes(), message_stream_id);
}

Result RtmpPeer::send_connect(const ConnectOptions &o) {
  std::string tc_url = o.tc_url;
  if (tc_url.empty()) {
    const bool v6 = host_.find(':') != std::string::npos;
    tc_url = std::string(tls_ ? "rtmps://" : "rtmp://") + (v6 ? "[" + host_ + "]" : host_) + ":" +
             std::to_string(port_) + "/" + o.app;
  }
  buffer::ByteBuffer encoded = buffer::ByteBuffer::create();
  KAVREL_TRY(message::command::encode_connect(encoded, o.app, tc_url, o.page_url, o.swf_url,
                                              o.flash_ver, o.audio_codecs, o.video_codecs,
                                              o.caps ? &*o.caps : nullptr));
  std::vector<uint8_t> body(encoded.unread_span().begin(), encoded.unread_span().end());
  if (o.object_encoding || !o.extra_properties.empty()) {
    // Reopen the command object: the encoder ended it with 00 00 09.
    KAVREL_CHECK(body.size() >= 3 && body[body.size() - 1] == 0x09);
    body.resize(body.size() - 3);
    Amf more;
    if (o.object_encoding) more.prop_num("objectEncoding", *o.object_encoding);
    more.raw(o.extra_properties).end();
    body.insert(body.end(), more.bytes().begin(), more.bytes().end());
  }
  return send_command_body(body);
}

Result RtmpPeer::rtmp_connect(const ConnectOptions &options, CommandReply *reply, int timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  KAVREL_TRY(send_connect(options));
  CommandReply local;
  CommandReply &r = reply != nullptr ? *reply : local;
  r = {};
  KAVREL_TRY(wait_until(
      [](const PeerMessage &m) { return m.is_command("_result") || m.is_command("_error"); },
      r.message, deadline));
  KAVREL_TRY(decode_status(amf_body(r.message), r.status));
  if (r.status.name == "_error") return Result::Protocol;
  buffer::ByteReader body(amf_body(r.message));
  double transaction_id = 0;
  return message::command::decode_connect_result(body, &r.caps, transaction_id);
}

Result RtmpPeer::create_stream(CommandReply *reply, int timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::command::encode_create_stream(body, next_transaction_++));
  KAVREL_TRY(send_command_body(body.unread_span()));
  CommandReply local;
  CommandReply &r = reply != nullptr ? *reply : local;
  r = {};
  KAVREL_TRY(wait_until(
      [](const PeerMessage &m) {
        return m.is_command("_result") || m.is_command("_error") || m.is_command("onStatus");
      },
      r.message, deadline));
  if (!r.message.is_command("_result")) {
    KAVREL_TRY(decode_status(amf_body(r.message), r.status));
    return Result::Protocol;
  }
  buffer::ByteReader in(amf_body(r.message));
  double transaction_id = 0;
  KAVREL_TRY(message::command::decode_create_stream_result(in, transaction_id, r.stream_id));
  if (!(r.stream_id >= 0 && r.stream_id <= UINT32_MAX)) return Result::Protocol;
  stream_id_ = static_cast<uint32_t>(r.stream_id);
  return Result::Ok;
}

namespace {

// Sends a stream command and reads the onStatus that answers it.
Result stream_command(RtmpPeer &peer, std::span<const uint8_t> body, std::string_view start_code,
                      CommandReply *reply, int timeout_ms) {
  CommandReply local;
  CommandReply &r = reply != nullptr ? *reply : local;
  r = {};
  KAVREL_TRY(peer.send_command_body(body, peer.stream_id()));
  KAVREL_TRY(peer.wait_for_command("onStatus", r.message, timeout_ms));
  KAVREL_TRY(decode_status(amf_body(r.message), r.status));
  return r.status.level == "status" && r.status.code == start_code ? Result::Ok : Result::Protocol;
}

}  // namespace

Result RtmpPeer::publish(std::string_view name, CommandReply *reply, std::string_view type,
                         int timeout_ms) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::command::encode_publish(body, name, type));
  return stream_command(*this, body.unread_span(), "NetStream.Publish.Start", reply, timeout_ms);
}

Result RtmpPeer::play(std::string_view name, CommandReply *reply, int timeout_ms) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::command::encode_play(body, name));
  return stream_command(*this, body.unread_span(), "NetStream.Play.Start", reply, timeout_ms);
}

Result RtmpPeer::on_message(const PeerMessage &m, Deadline deadline) {
  using message::control::MessageType;
  if (m.type() == type_id(MessageType::SetChunkSize)) {
    const uint32_t size = m.u32_at(0);
    if (m.payload.size() != 4 || size == 0 || size > 0x7FFFFFFF) return Result::Protocol;
    table_.set_chunk_size(size);
  } else if (m.type() == type_id(MessageType::AbortMessage) && m.payload.size() >= 4) {
    table_.abort(m.u32_at(0));
  } else if (auto_pong_ && m.is_user_control(message::control::UserControlEvent::PingRequest)) {
    buffer::ByteBuffer body = buffer::ByteBuffer::create();
    KAVREL_TRY(message::control::write_ping_response(body, m.u32_at(2)));
    buffer::ByteBuffer out = buffer::ByteBuffer::create();
    const chunk::state::MessageHeader header{
        message::control::kControlChunkStreamId, 0,    static_cast<uint32_t>(body.unread()), 0, 0,
        type_id(MessageType::UserControl),       false};
    KAVREL_TRY(chunk::writer::write_message(out, header, body.unread_span(), out_chunk_size_));
    return send_framed(out, deadline);
  }
  return Result::Ok;
}

Result RtmpPeer::next_message(PeerMessage &out, Deadline deadline) {
  if (!handshake_done_) return Result::Invalid;
  for (;;) {
    const size_t before = rx_.unread();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    KAVREL_TRY(chunk::reader::read_chunk(rx_, table_, header, payload));
    if (header.present) {
      chunk::state::ChunkStream *entry = table_.find(header.chunk_stream_id);
      KAVREL_CHECK(entry != nullptr);
      received_.push_back({header, entry->take_last_message()});
      out = received_.back();
      return on_message(out, deadline);
    }
    if (rx_.unread() == before) KAVREL_TRY(receive_some(deadline));
  }
}

Result RtmpPeer::read_message(PeerMessage &out, int timeout_ms) {
  return next_message(out, deadline_in(timeout_ms));
}

Result RtmpPeer::wait_until(const std::function<bool(const PeerMessage &)> &match, PeerMessage &out,
                            Deadline deadline) {
  for (;;) {
    KAVREL_TRY(next_message(out, deadline));
    if (match(out)) return Result::Ok;
  }
}

Result RtmpPeer::wait_for(const std::function<bool(const PeerMessage &)> &match, PeerMessage &out,
                          int timeout_ms) {
  return wait_until(match, out, deadline_in(timeout_ms));
}

Result RtmpPeer::wait_for_command(std::initializer_list<std::string_view> names, PeerMessage &out,
                                  int timeout_ms) {
  std::vector<std::string_view> wanted(names);
  return wait_for(
      [&wanted](const PeerMessage &m) {
        const std::string name = m.command_name();
        return !name.empty() && std::find(wanted.begin(), wanted.end(), name) != wanted.end();
      },
      out, timeout_ms);
}

Result RtmpPeer::wait_for_status(StatusInfo &status, int timeout_ms) {
  PeerMessage m;
  KAVREL_TRY(wait_for_command("onStatus", m, timeout_ms));
  return decode_status(amf_body(m), status);
}

Result RtmpPeer::wait_closed(int timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  for (;;) {
    PeerMessage m;
    // Before the handshake is through there are no messages to parse.
    const Result rc = handshake_done_ ? next_message(m, deadline) : receive_some(deadline);
    if (rc == Result::Io) return Result::Ok;
    if (rc != Result::Ok) return rc;
  }
}

}  // namespace kavrel::test
