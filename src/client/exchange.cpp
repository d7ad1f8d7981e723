// Client message exchange: the deadline-bounded writes, reads and waits,
// the two flushes, commands, user-control messages, acknowledgements, the
// wait for a command, and the one table of received-message handling.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "chunk/wire.h"
#include "client/client.h"
#include "message/amf0.h"
#include "message/command.h"
#include "message/control.h"
#include "transport/poll.h"

namespace kavrel::client {

namespace {

using message::control::MessageType;
using message::control::type_id;
using message::control::UserControlEvent;
using transport::IoWant;

// send_command is the one user of this chunk stream; control messages go out on
// kControlChunkStreamId instead.
constexpr uint32_t kCommandChunkStream = 3;

// The timestamp and message stream id keep the header's defaults. The length must be that of the
// body handed to write_message with this header.
chunk::state::MessageHeader control_header(MessageType type, size_t length) {
  chunk::state::MessageHeader header;
  header.chunk_stream_id = message::control::kControlChunkStreamId;
  header.type_id = type_id(type);
  header.length = static_cast<uint32_t>(length);
  return header;
}

// The AMF3 forms carry one format byte before an AMF0 body.
std::span<const uint8_t> without_amf3_marker(std::span<const uint8_t> body) {
  // Only a leading 0x00 is dropped. A body that already starts with an AMF0 string marker, 0x02,
  // is passed on whole, and so is an empty one. The result is a view of the caller's bytes, not a
  // copy.
  if (!body.empty() && body[0] == 0x00) return body.subspan(1);
  return body;
}

}  // namespace

// Sent bytes are consumed as they go, so after Timeout or Io the buffer holds just the unsent tail
// and a later call goes on from there. client may be null; when it is given, each send is reported
// to account_sent so that a queued acknowledgement is tracked.
Result write_all_until(transport::Transport &transport, buffer::ByteBuffer &buffer,
                       TimePoint deadline, const Clock &clock, Client *client) {
  if (buffer.drained()) return Result::Ok;
  for (;;) {
    // Checked before each send, so a peer that takes a few bytes at a time cannot stretch the
    // write past the deadline. A drained buffer has returned Ok above, even with the deadline
    // gone.
    if (clock.now() >= deadline) return Result::Timeout;
    IoWant want = IoWant::None;
    const int64_t n = transport.send(buffer.read_ptr(), buffer.unread(), want);
    if (n < 0) return Result::Io;
    if (n > 0) {
      buffer.consume(static_cast<size_t>(n));
      if (client != nullptr) client->account_sent(static_cast<uint64_t>(n));
      if (buffer.drained()) return Result::Ok;
      continue;
    }
    // Nothing was taken this time. TLS may need to read before it can write, so its own wish is
    // followed; without one the wait is for room to write.
    KAVREL_TRY(wait_ready_until(transport.fd(), want == IoWant::None ? IoWant::Writable : want,
                                deadline, clock));
  }
}

// Asks for no more than the n - got bytes still lacking, so whatever follows them stays in the
// transport for the next reader. On failure out still has n bytes, with zeros after the part that
// arrived. With n == 0 it returns Ok without looking at the clock.
Result read_exact_until(transport::Transport &transport, size_t n, TimePoint deadline,
                        const Clock &clock, std::vector<uint8_t> &out) {
  out.assign(n, 0);
  size_t got = 0;
  while (got < n) {
    if (clock.now() >= deadline) return Result::Timeout;
    IoWant want = IoWant::None;
    const int64_t r = transport.recv(out.data() + got, n - got, want);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      // The peer ended the stream before all n bytes had come.
      return Result::Io;
    } else if (want != IoWant::None) {
      KAVREL_TRY(wait_ready_until(transport.fd(), want, deadline, clock));
    } else {
      return Result::Io;
    }
  }
  return Result::Ok;
}

// Each round works out the time left afresh, so signals and early wake-ups do not lengthen the
// wait. Timeout is returned from one place, when millis_left gives 0; a poll that timed out just
// goes round to that test. Any want other than Writable waits for reading.
Result wait_ready_until(int32_t fd, IoWant want, TimePoint deadline, const Clock &clock) {
  const bool write = want == IoWant::Writable;
  for (;;) {
    const int32_t ms = millis_left(deadline, clock);
    if (ms == 0) return Result::Timeout;
    switch (transport::poll_fd(fd, write, ms)) {
      case transport::PollOutcome::Ready:
        // An error or hang-up counts as ready: the next read or write tells.
        return Result::Ok;
      case transport::PollOutcome::Failed:
        return Result::Io;
      case transport::PollOutcome::Interrupted:
      case transport::PollOutcome::TimedOut:
        break;
    }
  }
}

// The outcome is dropped because poll_playing reads right afterwards and learns from that read
// what happened.
void wait_readable(int32_t fd, int32_t timeout_ms) {
  (void)transport::poll_fd(fd, false, timeout_ms);
}

// ack_in_flight is the number of bytes in tx up to the end of the queued acknowledgement. With 300
// queued, a send of 120 leaves 180; a next send of 200 covers the rest and clears it, which lets
// maybe_send_ack queue another.
void Client::account_sent(uint64_t n) {
  if (!ack_in_flight) return;
  if (n >= *ack_in_flight) {
    ack_in_flight.reset();
  } else {
    *ack_in_flight -= n;
  }
}

// The comparison comes first because the subtraction is unsigned: with more than kReceiveLimit
// unread it would wrap to a huge room. Callers stop reading at 0.
size_t Client::receive_room() const {
  const size_t unread = rx.unread();
  return unread >= kReceiveLimit ? 0 : kReceiveLimit - unread;
}

// Returns once the whole of tx is written, not just queued. On Timeout the unsent part stays in
// tx. If the transport is gone, the message is discarded and Ok is returned; it is the later wait
// for a reply that reports the closed transport.
Result Client::send_command(uint32_t message_stream_id, std::span<const uint8_t> body,
                            TimePoint deadline) {
  chunk::state::MessageHeader header;
  header.chunk_stream_id = kCommandChunkStream;
  header.type_id = type_id(MessageType::Command);
  header.message_stream_id = message_stream_id;
  header.length = static_cast<uint32_t>(body.size());
  // Refused before framing, so tx still holds exactly what was queued earlier.
  if (body.size() > chunk::writer::kMaxMessageLength) return Result::Invalid;
  KAVREL_TRY(chunk::writer::write_message(tx, header, body, static_cast<uint32_t>(out_chunk_size)));
  // Whatever was queued before goes out ahead of the command.
  if (!transport.is_gone()) KAVREL_TRY(write_all_until(transport, tx, deadline, *clock_, this));
  tx.clear();
  // An acknowledgement that was in tx has been sent or discarded with it. Left set, the mark would
  // stop maybe_send_ack from queuing another.
  ack_in_flight.reset();
  return Result::Ok;
}

Result Client::flush_until(TimePoint deadline) {
  if (tx.drained()) return Result::Ok;
  if (!transport.is_gone()) KAVREL_TRY(write_all_until(transport, tx, deadline, *clock_, this));
  tx.clear();
  ack_in_flight.reset();
  return Result::Ok;
}

// Sends until tx is empty or the transport takes no more. A partial flush is no failure: result
// stays Ok, remaining is true and want tells what to wait for before trying again. With the
// transport gone, unsent bytes stay in tx and count as remaining.
FlushOutcome Client::flush_nonblocking() {
  FlushOutcome outcome;
  while (!tx.drained() && !transport.is_gone()) {
    IoWant want = IoWant::None;
    const int64_t n = transport.send(tx.read_ptr(), tx.unread(), want);
    if (n < 0) {
      outcome.result = Result::Io;
      outcome.remaining = true;
      return outcome;
    }
    if (n == 0) {
      outcome.want = want;
      break;
    }
    tx.consume(static_cast<size_t>(n));
    account_sent(static_cast<uint64_t>(n));
  }
  if (tx.drained()) {
    tx.clear();
    ack_in_flight.reset();
  } else {
    outcome.remaining = true;
  }
  return outcome;
}

// Ok can mean that the message is still partly in tx; a later flush carries the rest.
Result Client::send_user_control(std::span<const uint8_t> body) {
  KAVREL_TRY(chunk::writer::write_message(tx, control_header(MessageType::UserControl, body.size()),
                                          body, static_cast<uint32_t>(out_chunk_size)));
  return flush_nonblocking().result;
}

Result Client::on_user_control(std::span<const uint8_t> body) {
  // Two bytes of event and four of value. Anything shorter is ignored, as are events other than a
  // ping request.
  if (body.size() < 6) return Result::Ok;
  const uint16_t event = static_cast<uint16_t>((body[0] << 8) | body[1]);
  if (event != static_cast<uint16_t>(UserControlEvent::PingRequest)) return Result::Ok;
  const TimePoint now = clock_->now();
  // A window opens with the first ping that comes a second or more after the last one opened, and
  // the count starts again there. Pings during a drain count too, since the limit is tested before
  // draining is.
  if (!ping_window_start || now - *ping_window_start >= std::chrono::seconds(1)) {
    ping_window_start = now;
    ping_count = 0;
  }
  if (ping_count >= kPingsPerWindow) return Result::Protocol;
  ++ping_count;
  // The server has closed the stream: an answer could only fail.
  if (draining) return Result::Ok;
  buffer::ByteBuffer response = buffer::ByteBuffer::with_capacity(6);
  // The answer carries the server's own four bytes back: a request of 00 06 00 00 03 E8 is
  // answered with the value 1000.
  KAVREL_TRY(message::control::write_ping_response(response, chunk::wire::load_u32be(&body[2])));
  return send_user_control(response.unread_span());
}

// Only queues the acknowledgement; the caller has to flush. One is in flight at a time, and a
// window of 0 means none are sent. With a window of 2500, 6000 bytes received and the last report
// at 3000, the 3000 new bytes are enough and the next report says 6000.
Result Client::maybe_send_ack() {
  if (ack_in_flight || peer_window == 0) return Result::Ok;
  const uint64_t since =
      bytes_received > bytes_at_last_ack ? bytes_received - bytes_at_last_ack : 0;
  if (since < peer_window) return Result::Ok;
  uint8_t body[4];
  // The wire field has 32 bits, so the reported count wraps: 4294967300 received bytes are sent as
  // 4. The 64-bit totals used for the comparison do not.
  chunk::wire::store_u32be(body, static_cast<uint32_t>(bytes_received));
  KAVREL_TRY(chunk::writer::write_message(tx, control_header(MessageType::Acknowledgement, 4), body,
                                          static_cast<uint32_t>(out_chunk_size)));
  bytes_at_last_ack = bytes_received;
  // The acknowledgement is the last thing in tx, so everything unread now has to go out before it
  // is fully sent.
  ack_in_flight = tx.unread();
  return Result::Ok;
}

// Ok does not mean that bytes arrived: callers must look at n, and at want when n is negative. n
// is not set on the Invalid path. Callers keep len within receive_room so that rx stays under its
// limit.
Result Client::read_into_rx(size_t len, int64_t &n, IoWant &want) {
  want = IoWant::None;
  if (!ok(rx.reserve(len))) {
    // Nothing was read, but the stream can no longer be followed.
    close_transport();
    return Result::Invalid;
  }
  n = transport.recv(rx.write_ptr(), len, want);
  if (n > 0) {
    rx.commit(static_cast<size_t>(n));
    const auto got = static_cast<uint64_t>(n);
    // Stops at the maximum rather than wrapping, which would make the total fall below
    // bytes_at_last_ack.
    bytes_received = got > UINT64_MAX - bytes_received ? UINT64_MAX : bytes_received + got;
  }
  return Result::Ok;
}

// Works through what rx already holds before reading, so a reply that is buffered is accepted even
// after the deadline. body is filled on a match alone, and messages behind the reply stay in rx
// for the next call. budget belongs to the caller and runs on across calls, which bounds how much
// a chatty server can make one wait read.
Result Client::wait_command(std::string_view name, TimePoint deadline, uint64_t &budget,
                            std::vector<uint8_t> &body) {
  Awaiting awaiting{name, deadline};
  uint64_t counter = 0;  // the pump's, unused here
  for (;;) {
    chunk::state::MessageHeader header;
    std::vector<uint8_t> payload;
    bool progressed = false;
    KAVREL_TRY(take_chunk(header, payload, progressed));
    if (header.present) {
      KAVREL_TRY(handle_message(header, payload, counter, &awaiting));
      if (awaiting.matched) {
        body = std::move(payload);
        return Result::Ok;
      }
      // Servers send their control messages and the reply in one burst:
      // whatever is buffered is handled before the socket is read again.
      continue;
    }
    // A chunk was consumed without finishing a message; the next one may be buffered as well.
    if (progressed) continue;

    if (clock_->now() >= deadline || budget == 0) return Result::Timeout;
    if (transport.is_gone()) return Result::Invalid;
    const size_t room = receive_room();
    // Unreachable with whole chunks at most 4 MiB, but never read past it.
    if (room == 0) return Result::Protocol;
    int64_t n = 0;
    IoWant want = IoWant::None;
    // Never more than budget, so the subtraction below cannot wrap: with 100 left, at most 100
    // bytes are read.
    KAVREL_TRY(read_into_rx(static_cast<size_t>(std::min<uint64_t>({budget, kStepReadPiece, room})),
                            n, want));
    if (n > 0) {
      budget -= static_cast<uint64_t>(n);
      KAVREL_TRY(maybe_send_ack());
      // A server may hold back its reply until its window is acknowledged, so the acknowledgement
      // must go out before the next read.
      KAVREL_TRY(flush_until(deadline));
    } else if (n == 0) {
      return Result::Io;
    } else if (want != IoWant::None) {
      KAVREL_TRY(wait_ready_until(fd, want, deadline, *clock_));
    } else {
      return Result::Io;
    }
  }
}

// Serves two callers. With awaiting null it is the pump's: messages are counted and delivered to
// the callbacks. With awaiting set it is wait_command's: nothing is counted, media and data are
// dropped, and a command is only compared with the awaited name.
Result Client::handle_message(const chunk::state::MessageHeader &header,
                              std::span<const uint8_t> payload, uint64_t &counter,
                              Awaiting *awaiting) {
  const uint8_t type = header.type_id;
  // on_aggregate counts each sub-message itself, so an aggregate of five costs five, not six.
  if (awaiting == nullptr && type != type_id(MessageType::Aggregate)) ++counter;
  switch (type) {
    case type_id(MessageType::SetChunkSize):
      KAVREL_TRY(on_set_chunk_size(payload));
      break;
    case type_id(MessageType::AbortMessage):
      if (payload.size() >= 4) chunks.abort(chunk::wire::load_u32be(payload.data()));
      break;
    case type_id(MessageType::UserControl):
      KAVREL_TRY(on_user_control(payload));
      break;
    case type_id(MessageType::WindowAckSize):
      // A smaller window may already be exceeded by what has arrived. The pump needs no call here,
      // since its steps end with maybe_send_ack.
      if (on_window_ack_size(payload) && awaiting != nullptr) KAVREL_TRY(maybe_send_ack());
      break;
    case type_id(MessageType::Audio):
    case type_id(MessageType::Video):
      if (awaiting != nullptr || on_frame == nullptr) return Result::Ok;
      return deliver_media(type == type_id(MessageType::Video), header.timestamp, payload, counter);
    case type_id(MessageType::DataAmf3):
      if (awaiting == nullptr) deliver_data(header.timestamp, without_amf3_marker(payload));
      return Result::Ok;
    case type_id(MessageType::Data):
      if (awaiting == nullptr) deliver_data(header.timestamp, payload);
      return Result::Ok;
    case type_id(MessageType::CommandAmf3):
      if (awaiting == nullptr) on_command(without_amf3_marker(payload));
      return Result::Ok;
    case type_id(MessageType::Command): {
      if (awaiting == nullptr) {
        on_command(payload);
        return Result::Ok;
      }
      buffer::ByteReader r(payload);
      char name[message::command::kNameCapacity];
      size_t length = 0;
      // A name that cannot be read is passed over and the wait goes on.
      if (!ok(amf0::read_string_into(r, name, sizeof name, length))) return Result::Ok;
      const std::string_view got(name, length);
      // The awaited name is tested first. An _error that is not the awaited name ends the wait
      // with Auth; other commands are skipped.
      if (got == awaiting->name) {
        awaiting->matched = true;
      } else if (got == "_error") {
        return Result::Auth;
      }
      return Result::Ok;
    }
    case type_id(MessageType::Aggregate):
      if (awaiting != nullptr) return Result::Ok;
      return on_aggregate(header, payload, counter);
    default:
      // Acknowledgement, SetPeerBandwidth and every other type: dropped.
      return Result::Ok;
  }
  // While a set-up call waits, what a control message queued (a ping's
  // answer, an acknowledgement) goes out before the wait goes on.
  if (awaiting != nullptr) return flush_until(awaiting->deadline);
  return Result::Ok;
}

Result Client::on_set_chunk_size(std::span<const uint8_t> body) {
  // A short body gives 0, and a value with the top bit set turns negative, so both fail the
  // minimum below.
  int32_t value = body.size() < 4 ? 0 : static_cast<int32_t>(chunk::wire::load_u32be(body.data()));
  if (value < static_cast<int32_t>(chunk::state::kDefaultChunkSize)) {
    // The chunks after it can no longer be framed: reading on would parse
    // from inside a payload.
    close_transport();
    return Result::Protocol;
  }
  chunks.set_chunk_size(std::min(static_cast<uint32_t>(value), kMaxPeerChunkSize));
  return Result::Ok;
}

// False leaves the old window in place. Zero is accepted and turns acknowledgements off; other
// values under kMinPeerWindow are ignored, as they would call for an acknowledgement after very
// little data.
bool Client::on_window_ack_size(std::span<const uint8_t> body) {
  if (body.size() < 4) return false;
  const uint32_t value = chunk::wire::load_u32be(body.data());
  if (value != 0 && value < kMinPeerWindow) return false;
  peer_window = value;
  return true;
}

// Acts on reconnect requests alone; other commands, and bodies that do not decode, are ignored
// without an error.
void Client::on_command(std::span<const uint8_t> body) {
  buffer::ByteReader r(body);
  std::optional<message::command::ReconnectRequest> request;
  if (!ok(message::command::decode_reconnect_request(r, request)) || !request) return;
  if (on_reconnect_request == nullptr) return;
  const auto *tc =
      request->tc_url ? reinterpret_cast<const uint8_t *>(request->tc_url->data()) : nullptr;
  const auto *description = request->description
                                ? reinterpret_cast<const uint8_t *>(request->description->data())
                                : nullptr;
  // An absent text is passed as null with size 0. The pointers hold for the length of the
  // callback, which must copy what it wants to keep.
  on_reconnect_request(tc, request->tc_url ? request->tc_url->size() : 0, description,
                       request->description ? request->description->size() : 0);
}

}  // namespace kavrel::client
