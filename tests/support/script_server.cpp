// The scripted RTMP server of the client tests.
#include "support/script_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk/writer.h"
#include "support/tls_peer.h"
#include "transport/poll.h"

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Plays the server's side of an RTMP connection for a client under test. A thread of ScriptServer
// accepts one client, finishes TLS when a context was given, and hands the script a ScriptConn,
// which stays in conn_ for later scripts. Inside ScriptConn, reads go through recv_some and, after
// the handshake, through parser_ into whole messages; commands are built as AMF0 bodies, framed at
// out_chunk_size_ and written by send. The handshake must come before the first message, because
// parser_ expects chunks only.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline gives 0, not a negative count, since callers compare with 0 to see that time
  // is up.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Clock::time_point deadline_in(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// The transaction id of a command body: String name, then a Number.
double transaction_of(const ParsedMessage &m) {
  const auto &p = m.payload;
  if (p.size() < 3 || p[0] != 0x02) return 0;
  // The name starts after a marker byte and a two-byte big-endian length. For "connect" the length
  // is 7, so the Number's marker is at 10 and the body needs at least 19 bytes.
  size_t at = 3 + ((size_t{p[1]} << 8) | p[2]);
  if (p.size() < at + 9 || p[at] != 0x00) return 0;
  uint64_t bits = 0;
  // AMF0 stores the double big-endian, so the bits are gathered high byte first and then copied as
  // they are; 3F F0 and six zero bytes give 1.0.
  for (size_t i = 1; i <= 8; ++i) bits = (bits << 8) | p[at + i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

int64_t ScriptConn::recv_some(uint8_t *buf, size_t len, int timeout_ms) {
  if (transport_.is_gone()) return -1;
  const auto deadline = deadline_in(timeout_ms);
  for (;;) {
    transport::IoWant want = transport::IoWant::None;
    // Receives before looking at the clock, so even a timeout of 0 picks up bytes that are already
    // waiting.
    int64_t n = transport_.recv(buf, len, want);
    if (n >= 0) return n;
    if (want == transport::IoWant::None) return -1;
    int left = left_ms(deadline);
    if (left == 0) return -2;
    // Under TLS a read may first need the socket to be writable, so the wait follows what the
    // transport asked for. A wait that times out goes round for one last recv before -2 is
    // returned.
    transport::PollOutcome ready =
        transport::poll_fd(transport_.fd(), want == transport::IoWant::Writable, left);
    if (ready == transport::PollOutcome::Failed) return -1;
  }
}

bool ScriptConn::send(std::span<const uint8_t> bytes, int timeout_ms) {
  if (transport_.is_gone()) return false;
  const auto deadline = deadline_in(timeout_ms);
  size_t sent = 0;
  while (sent < bytes.size()) {
    transport::IoWant want = transport::IoWant::None;
    int64_t n = transport_.send(bytes.data() + sent, bytes.size() - sent, want);
    if (n < 0) return false;
    // A count of 0 means the transport would block, not that it failed, and falls through to the
    // wait below.
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int left = left_ms(deadline);
    if (left == 0) return false;
    (void)transport::poll_fd(transport_.fd(), want != transport::IoWant::Readable, left);
  }
  // Counted only when the whole span went out. S0, S1 and S2 are left out because the flag is
  // still false while handshake sends them.
  if (handshake_done_) bytes_sent_ += bytes.size();
  return true;
}

bool ScriptConn::read_exact(size_t n, std::vector<uint8_t> &out, int timeout_ms) {
  const auto deadline = deadline_in(timeout_ms);
  out.assign(n, 0);
  size_t got = 0;
  while (got < n) {
    // Each read gets only what is left of the one deadline, so a client that trickles bytes cannot
    // stretch the total wait.
    int64_t r = recv_some(out.data() + got, n - got, left_ms(deadline));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::vector<uint8_t> ScriptConn::read_some(size_t n, int timeout_ms) {
  std::vector<uint8_t> out(n);
  int64_t r = recv_some(out.data(), n, timeout_ms);
  // A close, a failure and a timeout all end up as an empty vector here.
  out.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return out;
}

bool ScriptConn::handshake(uint8_t version) {
  std::vector<uint8_t> c0c1;
  // C0 is 1 byte and C1 is 1536, read together as 1537.
  if (!read_exact(1537, c0c1)) return false;
  std::vector<uint8_t> answer(1 + 1536 + 1536);
  answer[0] = version;
  // Bytes 1 to 8, the time and zero fields of S1, stay zero. The rest is a fixed pattern cut to a
  // byte: i = 9 gives 63, i = 37 gives 259 and so 3.
  for (size_t i = 9; i < 1537; ++i) answer[i] = static_cast<uint8_t>(i * 7);
  // S2 starts at 1 + 1536 = 1537 and repeats C1, without the C0 byte in front of it.
  std::copy(c0c1.begin() + 1, c0c1.end(), answer.begin() + 1537);
  if (!send(answer)) return false;
  std::vector<uint8_t> c2;
  // Takes exactly C2, so chunks the client sent right behind it stay in the transport for
  // read_message.
  if (!read_exact(1536, c2)) return false;
  handshake_done_ = true;
  return true;
}

bool ScriptConn::read_message(ParsedMessage &out, int timeout_ms) {
  const auto deadline = deadline_in(timeout_ms);
  uint8_t buf[65536];
  // One read can complete several messages. If it brings three, this call hands out the first and
  // the next two calls return the others without touching the connection.
  while (taken_ >= parser_.messages().size()) {
    int64_t n = recv_some(buf, sizeof buf, left_ms(deadline));
    if (n <= 0) return false;
    // Recorded before parsing, so bytes the parser rejects can still be looked at in
    // received_bytes().
    received_bytes_.insert(received_bytes_.end(), buf, buf + n);
    if (!parser_.feed({buf, static_cast<size_t>(n)})) {
      ADD_FAILURE() << "the client's chunk stream: " << parser_.error();
      return false;
    }
  }
  out = parser_.messages()[taken_++];
  received_.push_back(out);
  return true;
}

bool ScriptConn::read_command(std::string_view name, ParsedMessage &out, int timeout_ms) {
  // One deadline covers the wanted command and all the messages skipped on the way to it.
  const auto deadline = deadline_in(timeout_ms);
  for (;;) {
    if (!read_message(out, left_ms(deadline))) return false;
    if (out.type_id != 20 || out.payload.size() < 3 || out.payload[0] != 0x02) continue;
    size_t length = (size_t{out.payload[1]} << 8) | out.payload[2];
    // The claimed name length is checked against the payload before the view below is formed over
    // it.
    if (out.payload.size() < 3 + length) continue;
    if (std::string_view(reinterpret_cast<const char *>(out.payload.data()) + 3, length) == name) {
      return true;
    }
  }
}

std::vector<uint8_t> ScriptConn::frame(uint8_t type_id, uint32_t chunk_stream_id,
                                       uint32_t message_stream_id, uint32_t timestamp,
                                       std::span<const uint8_t> payload) const {
  chunk::state::MessageHeader header;
  header.chunk_stream_id = chunk_stream_id;
  header.type_id = type_id;
  header.message_stream_id = message_stream_id;
  header.timestamp = timestamp;
  header.length = static_cast<uint32_t>(payload.size());
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  // A message that cannot be framed is a mistake in the test itself, so it aborts instead of
  // looking like a lost client.
  if (chunk::writer::write_message(out, header, payload, out_chunk_size_) != Result::Ok) {
    std::fprintf(stderr, "script server: cannot frame a message\n");
    std::abort();
  }
  return {out.unread_span().begin(), out.unread_span().end()};
}

bool ScriptConn::send_message(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                              uint32_t timestamp, std::span<const uint8_t> payload) {
  return send(frame(type_id, chunk_stream_id, message_stream_id, timestamp, payload));
}

bool ScriptConn::send_control(message::control::MessageType type, uint32_t value) {
  // Big-endian, as RTMP control bodies are: 4096 becomes 00 00 10 00.
  const uint8_t body[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return send_message(message::control::type_id(type), 2, 0, 0, body);
}

bool ScriptConn::set_chunk_size(uint32_t size) {
  if (!send_control(message::control::MessageType::SetChunkSize, size)) return false;
  // Changed only after the announcement went out, since SetChunkSize itself must still be framed
  // at the old size.
  out_chunk_size_ = size;
  return true;
}

Amf ScriptConn::command_body(std::string_view name, double transaction_id, const Amf &args) {
  Amf body;
  // Adds no Null of its own: args must begin with the command object or Null, as those of
  // send_status and answer_create_stream do.
  body.str(name).num(transaction_id).raw(args.bytes());
  return body;
}

bool ScriptConn::send_command(std::string_view name, double transaction_id, const Amf &args,
                              uint32_t message_stream_id) {
  return send_message(20, 3, message_stream_id, 0,
                      command_body(name, transaction_id, args).bytes());
}

bool ScriptConn::send_status(uint32_t message_stream_id, std::string_view level,
                             std::string_view code) {
  Amf info;
  info.null()
      .obj()
      .prop_str("level", level)
      .prop_str("code", code)
      .prop_str("description", "")
      .end();
  // Transaction id 0, because onStatus is a notification that expects no answer.
  return send_command("onStatus", 0, info, message_stream_id);
}

bool ScriptConn::answer_connect(bool control_messages) {
  ParsedMessage connect;
  if (!read_command("connect", connect)) return false;
  if (control_messages) {
    using message::control::MessageType;
    // The window 0x002625A0 is 2,500,000, the same as the WindowAckSize below; the last byte is
    // the limit type, 2 for dynamic.
    const uint8_t bandwidth[5] = {0x00, 0x26, 0x25, 0xA0, 0x02};
    if (!send_control(MessageType::WindowAckSize, 2'500'000) ||
        !send_message(message::control::type_id(MessageType::SetPeerBandwidth), 2, 0, 0,
                      bandwidth) ||
        !set_chunk_size(4096)) {
      return false;
    }
  }
  Amf args;
  args.obj().prop_str("fmsVer", "FMS/3,0,1,123").prop_num("capabilities", 31).end();
  args.obj()
      .prop_str("level", "status")
      .prop_str("code", "NetConnection.Connect.Success")
      .prop_str("description", "Connection succeeded.")
      .prop_num("objectEncoding", 0)
      .end();
  // Repeats the client's own transaction id, by which it matches the _result to its connect.
  return send_command("_result", transaction_of(connect), args);
}

bool ScriptConn::answer_create_stream(double stream_id) {
  ParsedMessage request;
  if (!read_command("createStream", request)) return false;
  return send_command("_result", transaction_of(request), Amf().null().num(stream_id));
}

bool ScriptConn::answer_publish(uint32_t stream_id) {
  ParsedMessage request;
  if (!read_command("publish", request)) return false;
  return send_status(stream_id, "status", "NetStream.Publish.Start");
}

bool ScriptConn::answer_play(uint32_t stream_id) {
  ParsedMessage request;
  if (!read_command("play", request)) return false;
  return send_status(stream_id, "status", "NetStream.Play.Start");
}

bool ScriptConn::accept_session() {
  // Stops at the first step that fails. The defaults send no control messages, so the outgoing
  // chunk size is still what it was before.
  return handshake() && answer_connect() && answer_create_stream();
}

bool ScriptConn::wait_closed(int timeout_ms) {
  const auto deadline = deadline_in(timeout_ms);
  uint8_t buf[65536];
  for (;;) {
    int64_t n = recv_some(buf, sizeof buf, left_ms(deadline));
    // A failed read counts as closed too, so a client that resets the connection satisfies the
    // wait as well as one that sends a FIN.
    if (n == 0 || n == -1) return true;
    if (n == -2) return false;
  }
}

void ScriptConn::reset() {
  if (transport_.is_gone()) return;
  // Lingering switched on with a time of 0 makes the close send an RST instead of a FIN, so it has
  // to be set before close().
  linger hard = {1, 0};
  ::setsockopt(transport_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  transport_.close();
}

ScriptServer::ScriptServer(const transport::TlsServerContext *tls)
    : listener_(listen_loopback()), tls_(tls) {}

ScriptServer::~ScriptServer() {
  // The script uses conn_ and the listener, so it must end before they are destroyed; destroying a
  // joinable std::thread would also terminate the process.
  if (thread_.joinable()) thread_.join();
}

std::string ScriptServer::url(std::string_view path) const {
  return std::string(tls_ != nullptr ? "rtmps" : "rtmp") +
         "://127.0.0.1:" + std::to_string(listener_.port) + "/" + std::string(path);
}

void ScriptServer::start(std::function<void(ScriptConn &)> script) {
  // Assigning to a std::thread that is still joinable terminates the process, so the earlier
  // script is waited for first.
  join();
  thread_ = std::thread([this, script = std::move(script)] {
    UniqueFd fd = accept_within(listener_.fd.get(), kScriptTimeoutMs);
    if (!fd.valid()) return;
    // Scripts send many small messages in a row: no waiting for ACKs.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    transport::Transport transport;
    if (tls_ != nullptr) {
      // The descriptor's ownership passes on here; fd no longer closes it.
      transport::TlsAcceptResult accepted = drive_tls_accept(*tls_, fd.release());
      if (accepted.status != transport::TlsAcceptResult::Status::Done) return;
      transport = std::move(accepted.transport);
    } else {
      transport = transport::Transport::create_plain(fd.release());
    }
    // Kept in the server, not on the thread's stack, so the test and run() can use the connection
    // after this script ends.
    conn_ = std::make_unique<ScriptConn>(std::move(transport));
    script(*conn_);
  });
}

void ScriptServer::run(std::function<void(ScriptConn &)> script) {
  join();
  // Looked up only after join(), because start's thread is the one that sets conn_. With no
  // connection this aborts here, on the caller's thread.
  ScriptConn &c = conn();
  thread_ = std::thread([&c, script = std::move(script)] { script(c); });
}

void ScriptServer::join() {
  if (thread_.joinable()) thread_.join();
}

ScriptConn &ScriptServer::conn() {
  if (conn_ == nullptr) {
    std::fprintf(stderr, "script server: no connection was accepted\n");
    std::abort();
  }
  return *conn_;
}

}  // namespace kavrel::test
