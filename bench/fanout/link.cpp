// The benchmarks' non-blocking RTMP client connection.
#include "fanout/link.h"

#include <arpa/inet.h>

#include "buffer/byte_reader.h"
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

// level and code of an onStatus body.
Result read_status(std::span<const uint8_t> body, std::string &level, std::string &code) {
  // Reads past the command head to the information object, then walks its properties. A property
  // that is absent leaves its string as the caller passed it.
  buffer::ByteReader r(body);
  message::command::CommandHead head;
  KAVREL_TRY(message::command::read_command_head(r, head));
  KAVREL_TRY(amf0::expect_object(r));
  return message::command::walk_properties(r, [&](std::string_view key, buffer::ByteReader &v) {
    if (key == "level") return amf0::read_string(v, level);
    if (key == "code") return amf0::read_string(v, code);
    // An unwanted value must still be consumed, or the walk would take its bytes for the next key.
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

Link::Link(Role role, std::string stream_name) : role_(role), stream_name_(std::move(stream_name)) {
  link_.set_answer_pings(true);
  link_.set_acknowledge(true);
}

// Only the first reason is kept, so a later error on the closed socket cannot hide the cause.
// Returning rc lets callers fail the link and leave in one statement.
Result Link::fail(Result rc, std::string reason) {
  if (phase_ != Phase::Failed) {
    failure_ = std::move(reason);
    phase_ = Phase::Failed;
  }
  link_.close();
  return rc;
}

bool Link::check_setup_deadline(TimePoint now, Duration timeout) {
  if (phase_ == Phase::Failed) return true;
  // This relies on the order of Phase. With a 10 s timeout, a held link opened at 0 s and started
  // at 60 s fails after 70 s; a link that was not held counts from opening through every phase.
  const TimePoint from = hold_ && phase_ >= Phase::StreamStart ? start_sent_at_ : opened_at_;
  // A wait of exactly the timeout still passes; only a longer one fails.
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
  sockaddr_in local{};
  // The port stays 0, so only the source address is chosen here and the system picks the port.
  local.sin_family = AF_INET;
  local.sin_addr = source;
  if (link_.open(reinterpret_cast<const sockaddr *>(&server), sizeof server,
                 source.s_addr != htonl(INADDR_ANY) ? &local : nullptr) != Result::Ok) {
    return fail(Result::Io, link_.error());
  }
  phase_ = Phase::TcpConnect;
  return Result::Ok;
}

Result Link::adopt(transport::UniqueFd fd, TimePoint now) {
  opened_at_ = now;
  tc_url_ = "rtmp://127.0.0.1/" + std::string(kApp);
  link_.adopt(std::move(fd));
  phase_ = Phase::TcpConnect;
  // The socket is already connected, so the TcpConnect step runs at once instead of waiting for a
  // poll event, and the handshake starts by the same path as after open.
  return on_writable();
}

Result Link::on_writable() {
  if (phase_ == Phase::Failed) return Result::Io;
  // The connect result is collected before anything is queued. The phase moves on only once C0 and
  // C1 are queued, so this step runs once and later calls just flush.
  if (phase_ == Phase::TcpConnect) {
    if (link_.finish_connect() != Result::Ok) return fail(Result::Io, link_.error());
    if (link_.start_handshake() != Result::Ok) {
      return fail(Result::Invalid, "cannot queue C0 and C1");
    }
    phase_ = Phase::Handshake;
  }
  return flush();
}

Result Link::flush() {
  if (link_.flush() != Result::Ok) return fail(Result::Io, link_.error());
  return Result::Ok;
}

Result Link::receive(size_t &got) {
  got = 0;
  if (phase_ == Phase::Failed) return Result::Io;
  if (link_.receive(got) != Result::Ok) return fail(Result::Io, link_.error());
  // After the handshake, bytes are only buffered here and next_message parses them. Reading
  // nothing cannot advance the handshake, so that case is skipped.
  if (phase_ == Phase::Handshake && got > 0) {
    bool done = false;
    const Result rc = link_.advance_handshake(done);
    if (rc != Result::Ok) return fail(rc, "handshake refused");
    // This path has no flush of its own: connect goes out on the owner's next on_writable or
    // flush.
    if (done) return send_app_connect();
  }
  return Result::Ok;
}

Result Link::queue_command(uint32_t chunk_stream_id, uint32_t message_stream_id,
                           std::span<const uint8_t> body) {
  if (link_.queue_command(body, message_stream_id, chunk_stream_id) != Result::Ok) {
    return fail(Result::Invalid, "send buffer full");
  }
  return Result::Ok;
}

Result Link::send_app_connect() {
  // The chunk size is set before connect is queued, so the server learns of it before it meets
  // larger chunks.
  if (role_ == Role::Publisher && link_.set_chunk_size(kPublisherChunkSize) != Result::Ok) {
    return fail(Result::Invalid, "send buffer full");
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
  // A failure returns here, before the phase assignment below, which would otherwise overwrite
  // Failed.
  KAVREL_TRY(queue_command(kCommandChunkStream, 0, body.unread_span()));
  phase_ = Phase::AppConnect;
  return Result::Ok;
}

Result Link::queue_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload) {
  if (link_.queue_media(kind, timestamp, payload) != Result::Ok) {
    return fail(Result::Invalid, "send buffer full");
  }
  return Result::Ok;
}

Result Link::start_stream(TimePoint now) {
  // Calling too early or twice is refused without failing the link, so the set-up under way is not
  // disturbed.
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
  // The stream id comes from the createStream _result, so this must not run before that answer has
  // been stored.
  KAVREL_TRY(queue_command(kStreamCommandChunkStream, link_.stream_id(), body.unread_span()));
  // This is the time of queueing, not of the bytes leaving, so time spent in the send buffer
  // counts towards a held link's deadline.
  start_sent_at_ = now;
  phase_ = Phase::StreamStart;
  return Result::Ok;
}

Result Link::queue_stream_command(std::span<const uint8_t> body) {
  return queue_command(kStreamCommandChunkStream, link_.stream_id(), body);
}

Result Link::queue_raw(std::span<const uint8_t> bytes) {
  if (link_.queue_raw(bytes) != Result::Ok) return fail(Result::Invalid, "send buffer full");
  return Result::Ok;
}

Result Link::next_message(Message &out, TimePoint now) {
  out = {};
  // Failed sorts after Handshake in the enum, so it needs its own test. One call may pass several
  // commands: with a _result, an onStatus and a video message buffered, both commands are handled
  // and the video is returned.
  while (phase_ != Phase::Failed && phase_ > Phase::Handshake) {
    const Result rc = link_.next_message(out);
    if (rc == Result::Chunk) return fail(rc, "the chunk reader refused the stream");
    if (rc == Result::Protocol) return fail(rc, "bad SetChunkSize");
    if (rc != Result::Ok) return fail(rc, "cannot queue a PingResponse");
    if (!out.header.present) return Result::Ok;
    switch (out.header.type_id) {
      case type_id(MessageType::Audio):
      case type_id(MessageType::Video):
      case type_id(MessageType::Data):
        return Result::Ok;
      case type_id(MessageType::Command):
        KAVREL_TRY(on_command(out.payload, now));
        break;
      default:
        break;  // control: the PeerLink has applied or answered it
    }
    // Cleared so that a message already handled here is not left in out for the caller.
    out = {};
  }
  // Reached without a message when the link had already failed, or when the handshake is not
  // finished, which is no error.
  return phase_ == Phase::Failed ? Result::Io : Result::Ok;
}

Result Link::on_command(std::span<const uint8_t> body, TimePoint now) {
  buffer::ByteReader r(body);
  message::command::CommandHead head;
  // A command whose name cannot be read is ignored rather than failing the link.
  if (message::command::read_command_name(r, head) != Result::Ok) return Result::Ok;
  const std::string_view name = head.name_view();
  const std::string step(phase_name(phase_, role_));
  buffer::ByteBuffer reply = buffer::ByteBuffer::create();
  // Answers are matched by phase, not by transaction id: set-up has one request outstanding at a
  // time. A _result in any phase other than these two is ignored.
  if (name == "_result" && phase_ == Phase::AppConnect) {
    if (message::command::encode_create_stream(reply, kCreateStreamTransaction) != Result::Ok) {
      return fail(Result::Invalid, "cannot encode createStream");
    }
    KAVREL_TRY(queue_command(kCommandChunkStream, 0, reply.unread_span()));
    phase_ = Phase::CreateStream;
  } else if (name == "_result" && phase_ == Phase::CreateStream) {
    // Decoding needs a fresh reader from the start of the body, since r has already moved past the
    // name.
    buffer::ByteReader in(body);
    double transaction_id = 0;
    double stream_id = 0;
    // The range is checked before the cast because converting an out-of-range double to uint32_t
    // is undefined. Writing it as a negated range also rejects NaN: 0 and 4294967296 are refused,
    // 1 and 4294967295 accepted.
    if (message::command::decode_create_stream_result(in, transaction_id, stream_id) !=
            Result::Ok ||
        !(stream_id >= 1 && stream_id <= UINT32_MAX)) {
      return fail(Result::Protocol, "bad createStream _result");
    }
    link_.set_stream_id(static_cast<uint32_t>(stream_id));
    // The stream id is stored by now, so start_stream can later send publish or play without
    // another round trip.
    if (hold_) {
      phase_ = Phase::Held;
      return Result::Ok;
    }
    return send_stream_start(now);
  } else if (name == "_error") {
    // No phase is checked, so an _error fails a live link too; step names the phase the link was
    // in when it arrived.
    return fail(Result::Protocol, step + " refused with _error");
  } else if (name == "onStatus") {
    std::string level;
    std::string code;
    if (read_status(body, level, code) != Result::Ok) return Result::Ok;
    // An error status also counts in every phase, so a stream refused or broken off after going
    // live fails the link with the server's code.
    if (level == "error") return fail(Result::Protocol, step + " refused: " + code);
    const std::string_view start =
        role_ == Role::Publisher ? "NetStream.Publish.Start" : "NetStream.Play.Start";
    // Other codes leave the link waiting for its start status, and a start status outside
    // StreamStart changes nothing, so the phase cannot move backwards.
    if (phase_ == Phase::StreamStart && code == start) phase_ = Phase::Live;
  }
  return Result::Ok;
}

}  // namespace kavrel::fanout
