// A scripted RTMP server for client tests: accepts one connection on
// 127.0.0.1 (plain or TLS) and runs the test's script on it in a thread of
// its own, with blocking, bounded helpers for the handshake, framing,
// commands and reading what the client sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "message/control.h"
#include "support/amf0_builder.h"
#include "support/chunk_parser.h"
#include "support/sockets.h"
#include "transport/tls_server.h"
#include "transport/transport.h"

namespace kavrel::test {

// What every wait of a script takes at most unless told otherwise.
inline constexpr int kScriptTimeoutMs = 10000;

// The server's side of one connection. Every operation is bounded and
// reports failure as false (the client went away, or nothing came).
class ScriptConn {
 public:
  explicit ScriptConn(transport::Transport transport) : transport_(std::move(transport)) {}

  int fd() const { return transport_.fd(); }
  bool open() const { return !transport_.is_gone(); }

  bool send(std::span<const uint8_t> bytes, int timeout_ms = kScriptTimeoutMs);
  bool read_exact(size_t n, std::vector<uint8_t> &out, int timeout_ms = kScriptTimeoutMs);
  // What one read gets (at most n bytes), waiting at most timeout_ms for
  // the first; empty when the client closed or nothing came.
  std::vector<uint8_t> read_some(size_t n, int timeout_ms);

  // The server's side of the plain handshake: reads C0 and C1, sends S0
  // (version), S1 and S2 (C1 echoed), reads C2.
  bool handshake(uint8_t version = 3);

  // The next whole message the client sent after the handshake, parsed by
  // the independent chunk parser (which follows the client's SetChunkSize).
  bool read_message(ParsedMessage &out, int timeout_ms = kScriptTimeoutMs);
  // Reads until a command (type 20) of that name; the messages before it
  // stay in received().
  bool read_command(std::string_view name, ParsedMessage &out, int timeout_ms = kScriptTimeoutMs);
  const std::vector<ParsedMessage> &received() const { return received_; }
  // Every byte the client sent after C2.
  const std::vector<uint8_t> &received_bytes() const { return received_bytes_; }

  // One message with a format-0 header at the current outgoing chunk size.
  std::vector<uint8_t> frame(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                             uint32_t timestamp, std::span<const uint8_t> payload) const;
  bool send_message(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                    uint32_t timestamp, std::span<const uint8_t> payload);
  // A control message with a 4-byte body on chunk stream 2.
  bool send_control(message::control::MessageType type, uint32_t value);
  // Sends SetChunkSize and frames everything after it at that size.
  bool set_chunk_size(uint32_t size);
  uint32_t out_chunk_size() const { return out_chunk_size_; }
  // Frames later messages at size without announcing it (after a
  // SetChunkSize sent inside a burst of frame()s).
  void use_chunk_size(uint32_t size) { out_chunk_size_ = size; }
  // A command body String name, Number transaction id, then args.
  static Amf command_body(std::string_view name, double transaction_id, const Amf &args);
  bool send_command(std::string_view name, double transaction_id, const Amf &args,
                    uint32_t message_stream_id = 0);
  // onStatus {level, code, description} on a stream.
  bool send_status(uint32_t message_stream_id, std::string_view level, std::string_view code);

  // The usual answers: connect (_result with NetConnection.Connect.Success,
  // after WindowAckSize 2,500,000, SetPeerBandwidth and SetChunkSize 4096
  // when told to send them), createStream (_result with the id), publish
  // and play (onStatus NetStream.Publish.Start / NetStream.Play.Start).
  bool answer_connect(bool control_messages = false);
  bool answer_create_stream(double stream_id = 1);
  bool answer_publish(uint32_t stream_id = 1);
  bool answer_play(uint32_t stream_id = 1);
  // handshake, answer_connect and answer_create_stream.
  bool accept_session();

  // Waits for the client to close, dropping what it sends; false when it
  // stays open.
  bool wait_closed(int timeout_ms = kScriptTimeoutMs);
  // Closes with a FIN, or with an RST.
  void close() { transport_.close(); }
  void reset();

  // Bytes sent after the handshake (S2 excluded).
  uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  // Some bytes: the count, 0 when the client closed, -1 on failure, -2 when
  // nothing came within timeout_ms.
  int64_t recv_some(uint8_t *buf, size_t len, int timeout_ms);

  transport::Transport transport_;
  ChunkParser parser_;
  size_t taken_ = 0;  // messages of the parser handed out
  std::vector<ParsedMessage> received_;
  std::vector<uint8_t> received_bytes_;
  bool handshake_done_ = false;
  uint64_t bytes_sent_ = 0;
  uint32_t out_chunk_size_ = 128;
};

class ScriptServer {
 public:
  // Listens on 127.0.0.1 with a port of the system's choice; RTMPS with
  // the context when one is given.
  explicit ScriptServer(const transport::TlsServerContext *tls = nullptr);
  ~ScriptServer();
  ScriptServer(const ScriptServer &) = delete;
  ScriptServer &operator=(const ScriptServer &) = delete;

  uint16_t port() const { return listener_.port; }
  // "rtmp://127.0.0.1:<port>/<path>" (rtmps with TLS).
  std::string url(std::string_view path = "live/s") const;

  // Accepts one connection (within the script timeout) and runs script on
  // it in a thread; without a connection (or with a failed TLS handshake)
  // the script does not run.
  void start(std::function<void(ScriptConn &)> script);
  // Runs another script on the accepted connection, in a thread.
  void run(std::function<void(ScriptConn &)> script);
  // Waits for the running script.
  void join();
  // Whether a connection was accepted (and its TLS handshake done).
  bool accepted() const { return conn_ != nullptr; }
  // The accepted connection, once a script has been joined; aborts when
  // there is none.
  ScriptConn &conn();

 private:
  LoopbackListener listener_;
  const transport::TlsServerContext *tls_;
  std::unique_ptr<ScriptConn> conn_;
  std::thread thread_;
};

}  // namespace kavrel::test
