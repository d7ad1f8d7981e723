// The command and message test harness around a server Conn.
#include "support/session_harness.h"

#include "chunk/writer.h"
#include "message/control.h"

namespace kavrel::test {

namespace {

// Drives a server Conn directly in memory, playing the peer that talks to it. Messages are framed
// on the chunk stream chosen here and handed to on_receive; what the Conn queues in tx is read
// back by replies through the parser. set_up_stream, publishing and playing build on one another
// to bring the Conn to a given state, and each drops the replies so far, so a following
// status_reply sees only the answer to the test's own step.
uint32_t chunk_stream_for(uint8_t type_id) {
  switch (type_id) {
    case 8:
      return 4;
    case 9:
      return 6;
    case 15:
    case 18:
      return 5;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return 2;
    // Commands (type 20) land here, on the same chunk stream 3 that status_reply expects of the
    // answers.
    default:
      return 3;
  }
}

}  // namespace

SessionHarness::SessionHarness(std::shared_ptr<server::RouteRegistry> shared, int64_t id,
                               bool with_socket)
    : ConnHarness(with_socket, id),
      registry(shared ? std::move(shared) : std::make_shared<server::RouteRegistry>()) {
  // The state is set by hand, so no handshake bytes are needed and the first on_receive can
  // already carry a chunk.
  conn->state = session::ConnState::Connected;
  conn->chunk_size_configured = 4096;
  conn->routes = registry;
}

std::vector<uint8_t> SessionHarness::frame(uint8_t type_id, uint32_t message_stream_id,
                                           uint32_t timestamp, std::span<const uint8_t> payload) {
  chunk::state::MessageHeader header;
  header.chunk_stream_id = chunk_stream_for(type_id);
  header.type_id = type_id;
  header.message_stream_id = message_stream_id;
  header.timestamp = timestamp;
  header.length = static_cast<uint32_t>(payload.size());
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  // 128 is RTMP's initial chunk size, which holds for this direction until the peer announces
  // another.
  EXPECT_EQ(chunk::writer::write_message(out, header, payload, 128), Result::Ok);
  return {out.unread_span().begin(), out.unread_span().end()};
}

Result SessionHarness::send(uint8_t type_id, uint32_t message_stream_id, uint32_t timestamp,
                            std::span<const uint8_t> payload) {
  return conn->on_receive(frame(type_id, message_stream_id, timestamp, payload));
}

Result SessionHarness::send_all(std::span<const std::vector<uint8_t>> framed) {
  // Joined into one buffer, so the Conn has to find the message boundaries within a single
  // on_receive.
  std::vector<uint8_t> wire;
  for (const auto &f : framed) wire.insert(wire.end(), f.begin(), f.end());
  return conn->on_receive(wire);
}

Amf SessionHarness::command_body(std::string_view name, double transaction_id, const Amf &args) {
  Amf body;
  // The Null stands in the place of the command object, so args holds only what follows it.
  // connect needs a real object there and has connect_body instead.
  body.str(name).num(transaction_id).null().raw(args.bytes());
  return body;
}

Result SessionHarness::command(std::string_view name, double transaction_id, const Amf &args,
                               uint32_t message_stream_id) {
  return send(20, message_stream_id, 0, command_body(name, transaction_id, args).bytes());
}

// The bytes of more go in before the object is closed, so they must be bare name and value pairs,
// not an object of their own.
Amf SessionHarness::connect_body(std::string_view app, const Amf &more, double transaction_id) {
  Amf body;
  body.str("connect")
      .num(transaction_id)
      .obj()
      .prop_str("app", app)
      .prop_str("tcUrl", "rtmp://127.0.0.1/live")
      .prop_str("flashVer", "FMLE/3.0")
      .raw(more.bytes())
      .end();
  return body;
}

Result SessionHarness::connect(std::string_view app, const Amf &more) {
  return send(20, 0, 0, connect_body(app, more).bytes());
}

void SessionHarness::set_up_stream() {
  EXPECT_EQ(connect(), Result::Ok);
  EXPECT_EQ(command("createStream", 2), Result::Ok);
  EXPECT_EQ(conn->state, session::ConnState::StreamCreated);
  replies();
}

void SessionHarness::publishing(std::string_view name) {
  set_up_stream();
  // Message stream 1 is the id the first createStream is expected to have given.
  EXPECT_EQ(command("publish", 0, Amf().str(name).str("live"), 1), Result::Ok);
  EXPECT_EQ(conn->state, session::ConnState::Publishing);
  replies();
}

void SessionHarness::playing(std::string_view name) {
  set_up_stream();
  EXPECT_EQ(command("play", 0, Amf().str(name), 1), Result::Ok);
  EXPECT_EQ(conn->state, session::ConnState::Playing);
  replies();
}

std::vector<ParsedMessage> SessionHarness::replies() {
  // Parsed before tx is cleared below, as the span looks into that buffer. The parser is kept
  // between calls, so a chunk size the Conn announced earlier still applies.
  EXPECT_TRUE(parser.feed(conn->tx.unread_span())) << parser.error();
  // As if it had been sent, so the Conn's count of unsent replies agrees.
  conn->tx_left_total += conn->tx.unread();
  conn->own_output.clear();
  conn->tx.clear();
  // The Conn must queue whole messages; leftover bytes would mean one was cut short.
  EXPECT_EQ(parser.pending_bytes(), 0u);
  return parser.take_messages();
}

StatusInfo SessionHarness::status_reply() {
  std::vector<ParsedMessage> got = replies();
  StatusInfo status;
  EXPECT_EQ(got.size(), 1u);
  // EXPECT_EQ does not stop the function, so this return keeps got[0] from being read when there
  // is no reply.
  if (got.size() != 1) return status;
  EXPECT_EQ(got[0].type_id, 20);
  EXPECT_EQ(got[0].chunk_stream_id, 3u);
  EXPECT_EQ(decode_status(got[0].payload, status), Result::Ok);
  return status;
}

}  // namespace kavrel::test
