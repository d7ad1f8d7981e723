// Conn message processing: whole messages out of the chunk reader, the
// protocol-control and user-control messages, AMF3 wrappers, aggregates and
// shared objects, and the dispatch of media, data and commands.
#include <chrono>

#include "chunk/reader.h"
#include "chunk/wire.h"
#include "kavrel.h"
#include "message/control.h"
#include "session/conn.h"

namespace kavrel::session {

namespace {

using message::control::MessageType;
using message::control::type_id;
using message::control::UserControlEvent;

// Commands go out on this chunk stream, apart from control messages, which write_control puts on
// kControlChunkStreamId.
constexpr uint32_t kCommandChunkStream = 3;
// The largest inbound chunk size a peer may set: lengths travel in 3 bytes.
constexpr uint32_t kMaxPeerChunkSize = 0xFFFFFF;
// A WindowAckSize below this (but not 0) would ask for an Acknowledgement
// every few bytes; such values are ignored.
constexpr uint32_t kMinPeerWindow = 1024;
// Type, size (3), timestamp (3), timestamp high byte, stream id (3).
constexpr size_t kAggregateHeaderBytes = 11;
// Follows the body of each aggregate part. on_aggregate steps over these bytes without reading
// their value.
constexpr size_t kAggregateBackPointerBytes = 4;

using chunk::wire::load_u24be;
using chunk::wire::load_u32be;

uint16_t load_u16be(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Stops at zero instead of wrapping. An aggregate of five parts taken with a budget of 3 leaves 0,
// and process_messages_with relies on that 0 to stop.
void take_unit(uint32_t &budget) {
  if (budget > 0) --budget;
}

// The AMF3 forms carry one format byte before an AMF0 body.
std::span<const uint8_t> without_amf3_marker(std::span<const uint8_t> body) {
  // A body that starts with another byte is passed on whole, so a peer that sends plain AMF0 under
  // an AMF3 type id, such as a command starting with the string marker 0x02, is still parsed.
  if (!body.empty() && body[0] == 0x00) return body.subspan(1);
  return body;
}

// Adapts Conn::on_media to the plain function pointer in MessageSink. The context pointer is
// unused because the connection comes in as an argument.
Result own_media(Conn &conn, uint32_t message_stream_id, uint32_t kind, uint32_t timestamp,
                 std::span<const uint8_t> body, std::vector<uint8_t> *owned, uint32_t &budget,
                 void *) {
  return conn.on_media(message_stream_id, kind, timestamp, body, budget, owned);
}

Result own_data(Conn &conn, uint32_t message_stream_id, uint32_t timestamp,
                std::span<const uint8_t> body, std::vector<uint8_t> *owned, void *) {
  return conn.on_data_message(message_stream_id, timestamp, body, owned);
}

}  // namespace

// Runs the shared loop with the connection's own handlers. A caller that wants media and data
// elsewhere passes its own sink to process_messages_with.
Result Conn::process_messages(uint32_t &budget) {
  const MessageSink sink{&own_media, &own_data, nullptr};
  return process_messages_with(budget, sink);
}

Result Conn::process_messages_with(uint32_t &budget, const MessageSink &sink) {
  if (budget == 0) {
    more_input = true;
    return Result::Ok;
  }
  uint32_t handled = 0;
  for (;;) {
    // Checked before every chunk (and every part of an aggregate), so the
    // queue and tx pass their marks by one message's events or replies at
    // most.
    if (const InputHold why = input_waits(); why != InputHold::None) {
      hold_input(why);
      return Result::Ok;
    }
    if (aggregate_rest.active()) {
      // The rest of an aggregate goes before the messages behind it.
      const size_t length = aggregate_rest.payload.size();
      const uint32_t stream = aggregate_rest.message_stream_id;
      const uint64_t output_from = tx_end();
      Result rc = aggregate_parts(budget, sink);
      note_own_output(output_from);
      if (rc != Result::Ok) {
        return handler_failed(type_id(MessageType::Aggregate), length, stream, rc);
      }
      if (aggregate_rest.active()) continue;
      if (!init_pending) (void)flush();
      if (budget == 0) {
        more_input = true;
        return Result::Ok;
      }
      continue;
    }
    size_t before = rx.unread();
    uint8_t first = rx.drained() ? 0 : rx.read_ptr()[0];
    chunk::state::MessageHeader header;
    std::span<const uint8_t> view;
    Result rc = chunk::reader::read_chunk(rx, chunks, header, view);
    if (rc == Result::Chunk) {
      record_close_reason(
          net::LogLevel::WARN,
          fmt::format("malformed or unsupported chunk header (fmt {}, csid {}) in state {}",
                      first >> 6, first & 0x3F, format_debug(state)));
      return Result::Chunk;
    }
    if (rc != Result::Ok) {
      record_close_reason(net::LogLevel::WARN,
                          fmt::format("chunk read failed: {}", kavrel_error_string(code(rc))));
      return Result::Io;
    }
    if (header.present) {
      // Taken out so that a finished message holds no storage in the table.
      chunk::state::ChunkStream *stream = chunks.find(header.chunk_stream_id);
      KAVREL_CHECK(stream != nullptr);
      std::vector<uint8_t> payload = stream->take_last_message();
      // The handler may take the payload's storage for an event.
      const size_t length = payload.size();
      const uint64_t output_from = tx_end();
      Result handler = dispatch_message(header, payload, budget, sink);
      note_own_output(output_from);
      if (handler != Result::Ok) {
        return handler_failed(header.type_id, length, header.message_stream_id, handler);
      }
      ++handled;
      if (!init_pending) (void)flush();
    } else if (rx.unread() == before) {
      return Result::Ok;
    }
    // Checked before the next message is taken: an aggregate that spent the
    // budget inside itself has still been handled whole.
    if (handled >= kMessagesPerCall || budget == 0) {
      more_input = true;
      return Result::Ok;
    }
  }
}

Result Conn::handler_failed(uint8_t type, size_t length, uint32_t message_stream_id, Result rc) {
  record_close_reason(
      net::LogLevel::WARN,
      fmt::format("failed to handle message type 0x{:02x} ({} bytes) on stream {}: {}", type,
                  length, message_stream_id, kavrel_error_string(code(rc))));
  if (rc == Result::Invalid || rc == Result::Auth) return rc;
  return Result::Protocol;
}

Result Conn::dispatch_message(const chunk::state::MessageHeader &header,
                              std::vector<uint8_t> &payload, uint32_t &budget,
                              const MessageSink &sink) {
  const uint8_t type = header.type_id;
  // An aggregate is charged per part in on_aggregate, so charging it here as well would count it
  // twice.
  if (type != type_id(MessageType::Aggregate)) take_unit(budget);
  switch (type) {
    case type_id(MessageType::SetChunkSize):
      return on_set_chunk_size(payload);
    case type_id(MessageType::AbortMessage):
      // The body names the chunk stream whose partly received message is to be discarded. A
      // shorter body is ignored rather than treated as an error.
      if (payload.size() >= 4) chunks.abort(load_u32be(payload.data()));
      return Result::Ok;
    case type_id(MessageType::UserControl):
      return on_user_control(payload);
    case type_id(MessageType::WindowAckSize):
      on_window_ack_size(payload);
      return Result::Ok;
    case type_id(MessageType::Audio):
    case type_id(MessageType::Video):
      // Kind is 0 for audio and 1 for video. The body views the same storage that &payload offers,
      // so a sink that takes the vector must not rely on the span covering the old one afterwards.
      return sink.media(*this, header.message_stream_id,
                        type == type_id(MessageType::Audio) ? 0 : 1, header.timestamp, payload,
                        &payload, budget, sink.context);
    case type_id(MessageType::DataAmf3):
      // Without its format byte the body is no longer the whole storage.
      return sink.data(*this, header.message_stream_id, header.timestamp,
                       without_amf3_marker(payload), nullptr, sink.context);
    case type_id(MessageType::Data):
      return sink.data(*this, header.message_stream_id, header.timestamp, payload, &payload,
                       sink.context);
    case type_id(MessageType::SharedObjectAmf3):
      on_shared_object(without_amf3_marker(payload));
      return Result::Ok;
    case type_id(MessageType::CommandAmf3):
      return on_command(without_amf3_marker(payload));
    case type_id(MessageType::Command):
      return on_command(payload);
    case type_id(MessageType::Aggregate):
      return on_aggregate(header, payload, budget, sink);
    default:
      // Acknowledgement, SetPeerBandwidth, the AMF0 shared object and every
      // unknown type: counted and dropped.
      return Result::Ok;
  }
}

// Sets the chunk size for reading what the peer sends. Output is cut by the separate chunk_size
// member, which this leaves alone.
Result Conn::on_set_chunk_size(std::span<const uint8_t> body) {
  if (body.size() < 4) {
    record_close_reason(net::LogLevel::WARN, "invalid SetChunkSize None from peer");
    return Result::Protocol;
  }
  // Read as signed so that a value with the top bit set, such as 0x80000000, turns negative and
  // fails the minimum check below.
  auto value = static_cast<int32_t>(load_u32be(body.data()));
  if (value < static_cast<int32_t>(chunk::state::kDefaultChunkSize)) {
    record_close_reason(net::LogLevel::WARN,
                        fmt::format("invalid SetChunkSize Some({}) from peer", value));
    return Result::Protocol;
  }
  // Large but positive values are clamped, not refused: 0x7FFFFFFF becomes 0xFFFFFF.
  uint32_t size = std::min(static_cast<uint32_t>(value), kMaxPeerChunkSize);
  KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: peer SetChunkSize {}", id, peer, size);
  chunks.set_chunk_size(size);
  return Result::Ok;
}

void Conn::on_window_ack_size(std::span<const uint8_t> body) {
  if (body.size() < 4) return;
  uint32_t value = load_u32be(body.data());
  // Zero passes and is stored. 1023 is dropped and leaves the previous window in force, while 1024
  // is accepted.
  if (value != 0 && value < kMinPeerWindow) return;
  KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: peer WindowAckSize {}", id, peer, value);
  peer_window = value;
}

Result Conn::on_user_control(std::span<const uint8_t> body) {
  // Two bytes of event type and four of value are the least that the events handled here need.
  // Shorter bodies are ignored.
  if (body.size() < 6) return Result::Ok;
  const uint16_t event = load_u16be(body.data());
  const uint32_t value = load_u32be(body.data() + 2);
  switch (event) {
    case static_cast<uint16_t>(UserControlEvent::SetBufferLength):
      if (body.size() >= 10) client_buffer_ms = load_u32be(body.data() + 6);
      return Result::Ok;
    case static_cast<uint16_t>(UserControlEvent::PingRequest): {
      TimePoint now = clock().now();
      // A fixed window that opens with the first ping and restarts with the first one arriving at
      // least a second later. Pings beyond kPingAnswersPerSecond inside it return Protocol, which
      // ends processing with an error.
      if (!ping_window_start || now - *ping_window_start >= std::chrono::seconds(1)) {
        ping_window_start = now;
        ping_answers = 0;
      }
      if (ping_answers >= kPingAnswersPerSecond) return Result::Protocol;
      ++ping_answers;
      buffer::ByteBuffer response = buffer::ByteBuffer::with_capacity(6);
      KAVREL_TRY(message::control::write_ping_response(response, value));
      return write_control(type_id(MessageType::UserControl), response.unread_span());
    }
    case static_cast<uint16_t>(UserControlEvent::PingResponse):
      pings_outstanding.erase(value);
      return Result::Ok;
    default:
      return Result::Ok;
  }
}

Result Conn::on_aggregate(const chunk::state::MessageHeader &header, std::vector<uint8_t> &payload,
                          uint32_t &budget, const MessageSink &sink) {
  if (payload.size() < kAggregateHeaderBytes) return Result::Ok;
  const uint8_t *base = payload.data();
  AggregateRest &rest = aggregate_rest;
  rest.first_timestamp = (uint32_t{base[7]} << 24) | load_u24be(base + 4);
  rest.timestamp = header.timestamp;
  rest.message_stream_id = header.message_stream_id;
  rest.offset = 0;
  rest.parts = 0;
  // Moved, not copied: the parts that wait keep the message's own storage.
  rest.payload = std::move(payload);
  return aggregate_parts(budget, sink);
}

Result Conn::aggregate_parts(uint32_t &budget, const MessageSink &sink) {
  AggregateRest &rest = aggregate_rest;
  const std::span<const uint8_t> payload(rest.payload);
  const size_t total = payload.size();
  for (;;) {
    if (rest.parts == kMaxAggregateParts) {
      rest = {};
      return Result::Protocol;
    }
    const uint8_t *head = payload.data() + rest.offset;
    const uint32_t size = load_u24be(head + 1);
    const size_t data_at = rest.offset + kAggregateHeaderBytes;
    if (size == 0 || size > total - data_at) {
      rest = {};
      return Result::Protocol;
    }
    // A part waits like any other input once the queue is at its mark: an
    // aggregate carries up to 4096 of them, far more than the queue holds.
    if (input_waits() != InputHold::None) return Result::Ok;
    // Parts keep their spacing from the first, which takes the aggregate's
    // own timestamp; the arithmetic wraps as timestamps do.
    const uint32_t timestamp =
        ((uint32_t{head[7]} << 24) | load_u24be(head + 4)) - rest.first_timestamp + rest.timestamp;
    std::span<const uint8_t> data = payload.subspan(data_at, size);
    // The whole aggregate is handled once taken, even past the budget: its
    // parts are bounded, and dropping the rest would lose frames.
    take_unit(budget);
    ++rest.parts;
    Result rc = Result::Ok;
    switch (head[0]) {
      case type_id(MessageType::Audio):
        rc = sink.media(*this, rest.message_stream_id, 0, timestamp, data, nullptr, budget,
                        sink.context);
        break;
      case type_id(MessageType::Video):
        rc = sink.media(*this, rest.message_stream_id, 1, timestamp, data, nullptr, budget,
                        sink.context);
        break;
      case type_id(MessageType::Data):
        rc = sink.data(*this, rest.message_stream_id, timestamp, data, nullptr, sink.context);
        break;
      default:
        break;
    }
    const size_t next = data_at + size + kAggregateBackPointerBytes;
    if (rc != Result::Ok || next > total || total - next < kAggregateHeaderBytes) {
      rest = {};
      return rc;
    }
    rest.offset = next;
  }
}

void Conn::on_shared_object(std::span<const uint8_t> body) {
  // Relies on the declared order of ConnState. Shared objects arriving before the app is
  // connected, and ones that fail to parse, are dropped without closing the connection.
  if (state < ConnState::AppConnected) return;
  message::SharedObjectMessage parsed;
  if (message::SharedObjectMessage::parse(body, parsed) != Result::Ok) return;
  offer_shared_object(parsed);
}

// Queues a control message in tx. The message stream id and timestamp keep the header's defaults.
Result Conn::write_control(uint8_t type, std::span<const uint8_t> body) {
  chunk::state::MessageHeader header;
  header.chunk_stream_id = message::control::kControlChunkStreamId;
  header.length = static_cast<uint32_t>(body.size());
  header.type_id = type;
  return chunk::writer::write_message(tx, header, body, chunk_size);
}

Result Conn::write_command(uint32_t message_stream_id, std::span<const uint8_t> payload) {
  // Checked before the size is narrowed to 32 bits for the header.
  if (payload.size() > chunk::writer::kMaxMessageLength) return Result::Invalid;
  chunk::state::MessageHeader header;
  header.chunk_stream_id = kCommandChunkStream;
  header.length = static_cast<uint32_t>(payload.size());
  header.type_id = type_id(MessageType::Command);
  header.message_stream_id = message_stream_id;
  return chunk::writer::write_message(tx, header, payload, chunk_size);
}

// Stream 0 carries commands that belong to the connection rather than to a created stream.
Result Conn::send_command(std::span<const uint8_t> payload) { return write_command(0, payload); }

}  // namespace kavrel::session
