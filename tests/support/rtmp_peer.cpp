// The tests' blocking RTMP client, over the non-blocking link.
#include "support/rtmp_peer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "buffer/byte_reader.h"
#include "message/amf0.h"
#include "message/command.h"
#include "message/connect.h"

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Between pump calls the peer polls this long at most, so a server driven
// by the pump keeps moving.
constexpr int kPumpSliceMs = 1;
constexpr size_t kReadPiece = 64 * 1024;

// Never negative, because poll takes a negative timeout as forever, and capped so the cast to int
// cannot overflow. Fractions are cut off: with 0.8 ms left this gives 0, which wait_fd treats as
// its last round.
int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// The three high bytes are widened before the shift, so a first byte of 0x80 or more does not run
// into the sign bit of an int. The bytes 00 00 10 00 give 4096.
uint32_t load_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The span points into m.payload, so it holds only while m lives and its payload is unchanged.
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
  // The size is tested first because the event takes two bytes, high byte first: 00 06 compares as
  // 6.
  return type() == type_id(message::control::MessageType::UserControl) && payload.size() >= 2 &&
         (payload[0] << 8 | payload[1]) == static_cast<int>(event);
}

uint32_t PeerMessage::u32_at(size_t offset) const {
  // Testing the size first keeps size() - 4 from wrapping below zero, and comparing offset with it
  // avoids an offset + 4 that could overflow. In a 10-byte payload offset 6 is the last one read;
  // 7 gives 0.
  return payload.size() >= 4 && offset <= payload.size() - 4 ? load_be32(payload.data() + offset)
                                                             : 0;
}

Result decode_status(std::span<const uint8_t> payload, StatusInfo &out) {
  // A reused StatusInfo keeps nothing from the last reply. After a failure, out still holds the
  // fields read before it, so the command name may be set even when the rest does not decode.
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
    // The marker is read and checked here because read_number_payload takes only the value behind
    // it. Any type but Number ends the walk with Amf.
    if (key == "objectEncoding") {
      uint8_t marker = 0;
      KAVREL_TRY(amf0::read_marker(v, marker));
      if (marker != static_cast<uint8_t>(amf0::Marker::Number)) return Result::Amf;
      double value = 0;
      KAVREL_TRY(amf0::read_number_payload(v, value));
      out.object_encoding = value;
      return Result::Ok;
    }
    // An unknown property still has to be consumed, or the walk would go on from its value instead
    // of the next key.
    return amf0::skip_next(v);
  });
}

RtmpPeer::RtmpPeer() = default;
RtmpPeer::~RtmpPeer() = default;

// An absolute time lets one operation spend a single limit over many waits. A negative timeout
// counts as 0.
RtmpPeer::Deadline RtmpPeer::deadline_in(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

void RtmpPeer::set_auto_pong(bool on) {
  // Remembered here as well as in the link, because connect_by replaces the link and has to set it
  // again.
  auto_pong_ = on;
  link_.set_answer_pings(on);
}

bool RtmpPeer::connected() const { return link_.is_open(); }

int RtmpPeer::fd() const { return link_.fd(); }

void RtmpPeer::close() { link_.close(); }

// The pump runs before each poll, so a server on this thread gets at least one turn even when the
// deadline has passed. Ok means only that poll reported something, which can be an error or a
// hang-up; the link call that follows finds out which.
Result RtmpPeer::wait_fd(short events, Deadline deadline) {
  for (;;) {
    if (pump_) pump_();
    const int left = ms_left(deadline);
    pollfd p{link_.fd(), events, 0};
    const int r = poll(&p, 1, pump_ ? std::min(left, kPumpSliceMs) : left);
    if (r > 0) return Result::Ok;
    if (r < 0 && errno != EINTR) return Result::Io;
    // left was taken before the poll, so a deadline already passed still gets one poll of 0 ms,
    // and a ready socket counts as Ok. With a pump and 3 ms left, an empty 1 ms slice is no
    // timeout and the loop goes on. An interrupted poll is repeated with the time recomputed.
    if (left == 0) return Result::Timeout;
  }
}

Result RtmpPeer::connect(const std::string &host, uint16_t port, int timeout_ms) {
  return connect_by(host, port, false, timeout_ms);
}

Result RtmpPeer::connect_tls(const std::string &host, uint16_t port, int timeout_ms) {
  return connect_by(host, port, true, timeout_ms);
}

Result RtmpPeer::connect_by(const std::string &host, uint16_t port, bool tls, int timeout_ms) {
  if (connected()) return Result::Invalid;
  // A new conversation: nothing of an earlier one carries over.
  host_ = host;
  port_ = port;
  tls_ = tls;
  next_transaction_ = 2;
  received_.clear();
  received_bytes_.clear();
  sent_bytes_.clear();
  // The new link knows neither the ping setting nor the logs, so both calls below must come after
  // this assignment. The link is given pointers to this object's own vectors.
  link_ = PeerLink();
  link_.set_answer_pings(auto_pong_);
  link_.set_logs(&sent_bytes_, &received_bytes_);

  const Deadline deadline = deadline_in(timeout_ms);
  Result rc = tcp_connect(host, port, deadline);
  if (rc == Result::Ok && tls) rc = tls_handshake(host, deadline);
  // A half-made connection is closed, so that a later connect is not refused as already connected.
  if (rc != Result::Ok) link_.close();
  return rc;
}

// Every address host resolves to in turn until one takes the connection.
Result RtmpPeer::tcp_connect(const std::string &host, uint16_t port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return Result::Io;
  }
  // Stands if the list yields no usable address; otherwise the result of the last attempt is
  // returned.
  Result rc = Result::Io;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    rc = link_.open(a->ai_addr, a->ai_addrlen, nullptr, receive_buffer_);
    // The connect does not block: the socket turns writable once the attempt has ended, well or
    // badly, and finish_connect tells which.
    if (rc == Result::Ok) rc = wait_fd(POLLOUT, deadline);
    if (rc == Result::Ok) rc = link_.finish_connect();
    // All addresses share the deadline, so after a Timeout there is no time left for the next one.
    // Any other failure moves on to it.
    if (rc == Result::Ok || rc == Result::Timeout) break;
  }
  freeaddrinfo(found);
  return rc;
}

Result RtmpPeer::tls_handshake(const std::string &host, Deadline deadline) {
  KAVREL_TRY(link_.start_tls(host));
  for (;;) {
    bool done = false;
    KAVREL_TRY(link_.tls_step(done));
    // The last step can leave handshake bytes queued, so they are sent before the connection is
    // reported as ready.
    if (done) return drain(deadline);
    // POLLOUT is asked for only while bytes wait to go out. A socket is writable most of the time,
    // so asking for it without need would make poll return at once and the loop spin.
    KAVREL_TRY(wait_fd(static_cast<short>(POLLIN | (link_.wants_write() ? POLLOUT : 0)), deadline));
  }
}

Result RtmpPeer::drain(Deadline deadline) {
  for (;;) {
    Result rc = link_.flush();
    // A flush can be Ok and still leave bytes behind when the socket takes no more, so only an
    // empty queue ends the loop.
    if (rc == Result::Ok && !link_.wants_write()) return Result::Ok;
    if (rc == Result::Ok) rc = wait_fd(POLLOUT, deadline);
    if (rc != Result::Ok) {
      // As a send that gave up: what did not go is not sent later either.
      link_.drop_unsent();
      return rc;
    }
  }
}

Result RtmpPeer::send_queued(Result queued, Deadline deadline) {
  KAVREL_TRY(queued);
  return drain(deadline);
}

Result RtmpPeer::receive_some(Deadline deadline) {
  // wait_closed relies on this Io to notice a link that is already closed.
  if (!connected()) return Result::Io;
  for (;;) {
    size_t got = 0;
    KAVREL_TRY(link_.receive(got, kReadPiece));
    // Receiving can itself queue output, as TLS may. It goes out before the wait for input, since
    // the server might be waiting for it.
    if (link_.wants_write()) KAVREL_TRY(drain(deadline));
    // Ok with nothing received means no bytes for now, so only got > 0 ends the loop.
    if (got > 0) return Result::Ok;
    KAVREL_TRY(wait_fd(POLLIN, deadline));
  }
}

Result RtmpPeer::handshake(int timeout_ms) {
  if (!connected() || link_.handshake_done()) return Result::Invalid;
  const Deadline deadline = deadline_in(timeout_ms);
  KAVREL_TRY(send_queued(link_.start_handshake(), deadline));
  for (;;) {
    bool done = false;
    // Tried before receiving, because the server's bytes may already be buffered and waiting for
    // more could then run into the deadline. The drain comes before the test of done, so the last
    // reply is sent before Ok is returned.
    KAVREL_TRY(link_.advance_handshake(done));
    KAVREL_TRY(drain(deadline));  // C2, once S1 is in
    if (done) return Result::Ok;
    KAVREL_TRY(receive_some(deadline));
  }
}

Result RtmpPeer::send_raw(std::span<const uint8_t> bytes, int timeout_ms) {
  return send_queued(link_.queue_raw(bytes), deadline_in(timeout_ms));
}

// Nothing is taken until n bytes are buffered, so after a failure the bytes that did arrive stay
// in the link and out is untouched.
Result RtmpPeer::recv_raw(size_t n, std::vector<uint8_t> &out, int timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  while (link_.buffered() < n) KAVREL_TRY(receive_some(deadline));
  link_.take_raw(n, out);
  return Result::Ok;
}

Result RtmpPeer::send_message(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                              uint32_t timestamp, std::span<const uint8_t> payload) {
  return send_queued(
      link_.queue_message(type_id, chunk_stream_id, message_stream_id, timestamp, payload),
      deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::send_control(message::control::MessageType type, uint32_t value) {
  return send_queued(link_.queue_control(type, value), deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::set_chunk_size(uint32_t size) {
  return send_queued(link_.set_chunk_size(size), deadline_in(kPeerTimeoutMs));
}

// For answering by hand while auto pong is off. The timestamp is the one in the PingRequest, which
// u32_at(2) reads from behind its two event bytes.
Result RtmpPeer::send_ping_response(uint32_t timestamp) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::control::write_ping_response(body, timestamp));
  return send_queued(link_.queue_user_control(body.unread_span()), deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::send_set_buffer_length(uint32_t message_stream_id, uint32_t milliseconds) {
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  KAVREL_TRY(message::control::write_set_buffer_length(body, message_stream_id, milliseconds));
  return send_queued(link_.queue_user_control(body.unread_span()), deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::send_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload) {
  return send_queued(link_.queue_media(kind, timestamp, payload, compression_),
                     deadline_in(kPeerTimeoutMs));
}

// The default chunk_stream_id of 0 leaves the choice of chunk stream to the link.
Result RtmpPeer::send_command_body(std::span<const uint8_t> body, uint32_t message_stream_id,
                                   uint32_t chunk_stream_id) {
  return send_queued(link_.queue_command(body, message_stream_id, chunk_stream_id),
                     deadline_in(kPeerTimeoutMs));
}

Result RtmpPeer::send_command(std::string_view name, double transaction_id, const Amf &args,
                              uint32_t message_stream_id) {
  Amf body;
  // args is appended as bytes already encoded; the Null before it stands in the place of the
  // command object.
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
    // extra_properties must be whole key and value pairs without an end marker, since end() closes
    // the object again here.
    more.raw(o.extra_properties).end();
    body.insert(body.end(), more.bytes().begin(), more.bytes().end());
  }
  return send_command_body(body);
}

Result RtmpPeer::rtmp_connect(const ConnectOptions &options, CommandReply *reply, int timeout_ms) {
  // The time for the answer counts from before the send, while the send itself is bounded by
  // kPeerTimeoutMs.
  const Deadline deadline = deadline_in(timeout_ms);
  KAVREL_TRY(send_connect(options));
  CommandReply local;
  CommandReply &r = reply != nullptr ? *reply : local;
  r = {};
  // The first _result or _error to arrive is taken as the answer, without comparing transaction
  // ids. Answers to earlier commands must have been read before this call.
  KAVREL_TRY(wait_until(
      [](const PeerMessage &m) { return m.is_command("_result") || m.is_command("_error"); },
      r.message, deadline));
  KAVREL_TRY(decode_status(amf_body(r.message), r.status));
  // Checked after decode_status, so that a refusal still leaves its code and description in the
  // reply.
  if (r.status.name == "_error") return Result::Protocol;
  // A second reader starts again at the command name, because decode_connect_result reads the
  // whole body itself.
  buffer::ByteReader body(amf_body(r.message));
  double transaction_id = 0;
  return message::command::decode_connect_result(body, &r.caps, transaction_id);
}

Result RtmpPeer::create_stream(CommandReply *reply, int timeout_ms) {
  const Deadline deadline = deadline_in(timeout_ms);
  buffer::ByteBuffer body = buffer::ByteBuffer::create();
  // The id is used up even if the command then fails, so a retry on the same connection sends 3
  // after 2.
  KAVREL_TRY(message::command::encode_create_stream(body, next_transaction_++));
  KAVREL_TRY(send_command_body(body.unread_span()));
  CommandReply local;
  CommandReply &r = reply != nullptr ? *reply : local;
  r = {};
  KAVREL_TRY(wait_until(
      [](const PeerMessage &m) {
        // onStatus is accepted too, so a refusal sent in that form ends the wait at once instead
        // of running into the timeout.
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
  // Written as a negated range so that NaN, which fails every comparison, is refused as well. The
  // cast below is defined only for values that fit: 4294967296 gives Protocol, 1.0 becomes stream
  // 1.
  if (!(r.stream_id >= 0 && r.stream_id <= UINT32_MAX)) return Result::Protocol;
  link_.set_stream_id(static_cast<uint32_t>(r.stream_id));
  return Result::Ok;
}

namespace {

// Sends a stream command and reads the onStatus that answers it.
Result stream_command(RtmpPeer &peer, std::span<const uint8_t> body, std::string_view start_code,
                      CommandReply *reply, int timeout_ms) {
  CommandReply local;
  CommandReply &r = reply != nullptr ? *reply : local;
  r = {};
  // The command goes out on the current stream id, so create_stream or set_stream_id has to come
  // first; before either, the id is 0.
  KAVREL_TRY(peer.send_command_body(body, peer.stream_id()));
  KAVREL_TRY(peer.wait_for_command("onStatus", r.message, timeout_ms));
  KAVREL_TRY(decode_status(amf_body(r.message), r.status));
  // The first onStatus decides, and both its level and its code must fit. If the server sends
  // another status ahead of the start code, the result is Protocol and the start message stays
  // unread.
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

Result RtmpPeer::next_message(PeerMessage &out, Deadline deadline) {
  if (!link_.handshake_done()) return Result::Invalid;
  for (;;) {
    PeerLink::Message m;
    const Result rc = link_.next_message(m);
    // Looked at before rc, because the link can hand over a message together with an error. The
    // message is then logged and given to the caller before the error is returned.
    if (m.header.present) {
      received_.push_back({m.header, link_.take_payload(m)});
      // out is a copy, so it stays valid when received_ grows and moves its elements.
      out = received_.back();
      KAVREL_TRY(rc);
      // A PingResponse, when the link answered a ping.
      return link_.wants_write() ? drain(deadline) : Result::Ok;
    }
    KAVREL_TRY(rc);
    // The socket is read only when the link holds no whole message. If one read brings three
    // messages, the next two calls return the rest without waiting.
    KAVREL_TRY(receive_some(deadline));
  }
}

Result RtmpPeer::read_message(PeerMessage &out, int timeout_ms) {
  return next_message(out, deadline_in(timeout_ms));
}

// The deadline covers the whole search and does not start again with each message. After a failure
// out may hold a message that did not match.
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
        // Messages that are not commands have an empty name, so the first test keeps them from
        // matching an empty string among the names.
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
    const Result rc = link_.handshake_done() ? next_message(m, deadline) : receive_some(deadline);
    // Io is the wanted outcome here: the link reports it once the connection is gone. Messages
    // read on the way are dropped from m but stay in received_.
    if (rc == Result::Io) return Result::Ok;
    if (rc != Result::Ok) return rc;
  }
}

}  // namespace kavrel::test
