// A blocking RTMP client for tests, plain or over TLS, that plays the
// publisher or the player against a server on loopback. It drives a
// PeerLink (the library's handshake client steps, chunk writer and reader)
// with the library's command encoders, and every wait it makes is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/state.h"
#include "ertmp/connect_caps.h"
#include "message/control.h"
#include "result.h"
#include "support/amf0_builder.h"
#include "support/peer_link.h"

namespace kavrel::test {

// What every operation waits at most unless told otherwise.
inline constexpr int kPeerTimeoutMs = 5000;

// One whole message as the library's chunk reader reassembled it.
struct PeerMessage {
  chunk::state::MessageHeader header;
  std::vector<uint8_t> payload;

  uint8_t type() const { return header.type_id; }
  // The name of an AMF0 command (type 20, or type 17 after its leading
  // format byte); empty for any other message or a body without one.
  std::string command_name() const;
  bool is_command(std::string_view name) const { return command_name() == name; }
  // A UserControl message (type 4) of that event.
  bool is_user_control(message::control::UserControlEvent event) const;
  // The big-endian u32 at a payload offset; 0 past the end.
  uint32_t u32_at(size_t offset) const;
};

// The fields of the information object of an onStatus, _error or connect
// _result.
struct StatusInfo {
  std::string name;  // the command name
  double transaction_id = 0;
  std::string level;
  std::string code;
  std::string description;
  std::optional<double> object_encoding;
};

// Reads the command head and then the first object that follows it (the
// information object; a Null command object is passed over), taking level,
// code and description (Strings) and objectEncoding (Number); other
// properties are skipped. Io or Amf when the body is not of that form.
Result decode_status(std::span<const uint8_t> payload, StatusInfo &out);

// What rtmp_connect sends. tc_url empty: "rtmp://host:port/app" (rtmps for a
// TLS link) from the address connected to.
struct ConnectOptions {
  std::string app = "live";
  std::string tc_url;
  std::string page_url;
  std::string swf_url;
  std::string flash_ver = "FMLE/3.0 (compatible; kavrel-test)";
  int32_t audio_codecs = 0;
  int32_t video_codecs = 0;
  // Written by the library's encoder after the codecs.
  std::optional<ertmp::ErtmpCaps> caps;
  // Added to the command object after the library's properties, in this
  // order: "objectEncoding" as a Number, then these raw property bytes (key
  // and value, e.g. test::Amf().prop_str("x", "y").bytes()).
  std::optional<double> object_encoding;
  std::vector<uint8_t> extra_properties;
};

// The answer to one of the set-up commands.
struct CommandReply {
  PeerMessage message;   // the _result, _error or onStatus that answered
  StatusInfo status;     // its information object, when it has one
  double stream_id = 0;  // createStream _result
  // connect _result: the capabilities of its information object, decoded by
  // the library's decode_connect_result.
  ertmp::ErtmpCaps caps;
};

// Non-copyable: it owns a socket. One thread at a time.
class RtmpPeer {
 public:
  RtmpPeer();
  ~RtmpPeer();
  RtmpPeer(const RtmpPeer &) = delete;
  RtmpPeer &operator=(const RtmpPeer &) = delete;

  // Called over and over while the peer waits (with polls of at most 1 ms in
  // between), so a test can drive a caller-driven server from its own
  // thread, e.g. [&] { kavrel_server_poll(server, 0); }. Without one the
  // peer just sleeps in poll.
  void set_pump(std::function<void()> pump) { pump_ = std::move(pump); }
  // Answers every PingRequest it reads with a PingResponse of the same
  // timestamp. Off at the start.
  void set_auto_pong(bool on);
  // Header compression of send_media (on at the start).
  void set_compression(bool on) { compression_ = on; }
  // SO_RCVBUF for the next connect (0, the start: the system's), set before
  // connecting so the TCP window stays small too: a player that does not
  // read backs the server up after a few KiB.
  void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }

  // Link. host is a name or a numeric IPv4/IPv6 address; every address it
  // resolves to is tried in turn. Io when no connection could be made,
  // Timeout when the deadline passed, Invalid when already connected. Each
  // connect starts a new conversation: logs, chunk tables, chunk sizes,
  // stream id and transaction ids start over.
  Result connect(const std::string &host, uint16_t port, int timeout_ms = kPeerTimeoutMs);
  // connect, then a TLS client handshake without certificate verification
  // (SNI sent for a host name). Handshake when TLS fails.
  Result connect_tls(const std::string &host, uint16_t port, int timeout_ms = kPeerTimeoutMs);
  // Closes the link (a TLS session without close_notify); the logs stay.
  void close();
  bool connected() const;
  // The socket, -1 without a link.
  int fd() const;

  // The plain RTMP handshake: C0+C1, S0 (Handshake unless 3), S1 and C2,
  // S2. Bytes after S2 stay buffered for read_message.
  Result handshake(int timeout_ms = kPeerTimeoutMs);
  bool handshake_done() const { return link_.handshake_done(); }

  // Sends bytes as they are (hostile input, a handshake by hand). Io when
  // the link failed, Timeout when it took no more within the deadline.
  Result send_raw(std::span<const uint8_t> bytes, int timeout_ms = kPeerTimeoutMs);
  // Exactly n bytes of the incoming stream, taken before any message
  // parsing (for a handshake by hand). Io when the link closed first.
  Result recv_raw(size_t n, std::vector<uint8_t> &out, int timeout_ms = kPeerTimeoutMs);

  // Framing. Every message goes out at the current outgoing chunk size.

  // Sends SetChunkSize and frames everything after it at that size.
  Result set_chunk_size(uint32_t size);
  uint32_t out_chunk_size() const { return link_.out_chunk_size(); }
  // A message with a full format-0 header.
  Result send_message(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                      uint32_t timestamp, std::span<const uint8_t> payload);
  // A protocol-control message with a 4-byte body on chunk stream 2 (a
  // SetChunkSize sent this way does not change the outgoing chunk size).
  Result send_control(message::control::MessageType type, uint32_t value);
  Result send_ping_response(uint32_t timestamp);
  Result send_set_buffer_length(uint32_t message_stream_id, uint32_t milliseconds);
  // An audio, video or data message by kind (media::kKindAudio 0, kKindVideo
  // 1, kKindData 2: types 8, 9, 18 on chunk streams 4, 6, 5) on stream_id(),
  // its header compressed against the last one of its chunk stream as an
  // encoder does (set_compression).
  Result send_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload);

  // Commands. Bodies go out as type 20, on chunk stream 3 for message
  // stream 0 and on chunk stream 8 for any other.

  // Any command body, on the given streams.
  Result send_command_body(std::span<const uint8_t> body, uint32_t message_stream_id = 0,
                           uint32_t chunk_stream_id = 0);
  // The body String name, Number transaction id, Null, then args (AMF0
  // values): e.g. send_command("deleteStream", 0, Amf().num(1)), or
  // send_command("pause", 0, Amf().boolean(true).num(0), peer.stream_id()).
  Result send_command(std::string_view name, double transaction_id, const Amf &args = {},
                      uint32_t message_stream_id = 0);
  Result send_connect(const ConnectOptions &options);

  // Set-up exchanges: each sends its command and reads until its answer.
  // Ok for the expected answer; Protocol for a refusal, with the reply still
  // filled; Timeout, Io or Chunk when no answer came.
  // connect: Ok on _result, Protocol on _error.
  Result rtmp_connect(const ConnectOptions &options = {}, CommandReply *reply = nullptr,
                      int timeout_ms = kPeerTimeoutMs);
  // createStream (transaction ids 2, 3, ... in turn): Ok on _result, whose
  // stream id becomes stream_id(); Protocol on _error or onStatus.
  Result create_stream(CommandReply *reply = nullptr, int timeout_ms = kPeerTimeoutMs);
  // publish (name, type) or play (name) on stream_id(): Ok on an onStatus
  // with code "NetStream.Publish.Start" / "NetStream.Play.Start", Protocol
  // on any other onStatus.
  Result publish(std::string_view name, CommandReply *reply = nullptr,
                 std::string_view type = "live", int timeout_ms = kPeerTimeoutMs);
  Result play(std::string_view name, CommandReply *reply = nullptr,
              int timeout_ms = kPeerTimeoutMs);
  // The message stream that publish, play and send_media use: the id of
  // the last createStream _result, 0 before one.
  uint32_t stream_id() const { return link_.stream_id(); }
  void set_stream_id(uint32_t id) { link_.set_stream_id(id); }

  // Reading. The peer applies the server's SetChunkSize and Abort Message
  // to its chunk table (Protocol for a SetChunkSize that is not 4 bytes of
  // 1..0x7FFFFFFF), and answers pings when set to.

  // The next message to arrive; every message is handed out once, by this
  // or by a wait. Timeout when none arrives within the deadline, Io when the
  // link closed, Chunk when the library's reader refused the stream,
  // Invalid before the handshake.
  Result read_message(PeerMessage &out, int timeout_ms = kPeerTimeoutMs);
  // Reads (as read_message) until a message matches; the ones before it
  // are passed over, staying in received().
  Result wait_for(const std::function<bool(const PeerMessage &)> &match, PeerMessage &out,
                  int timeout_ms = kPeerTimeoutMs);
  Result wait_for_command(std::initializer_list<std::string_view> names, PeerMessage &out,
                          int timeout_ms = kPeerTimeoutMs);
  Result wait_for_command(std::string_view name, PeerMessage &out,
                          int timeout_ms = kPeerTimeoutMs) {
    return wait_for_command({name}, out, timeout_ms);
  }
  // The next onStatus, decoded (Amf or Io for one that does not decode).
  Result wait_for_status(StatusInfo &status, int timeout_ms = kPeerTimeoutMs);
  // Reads until the server closes the link: Ok then (messages that came
  // first are logged; before the handshake is through, bytes are dropped),
  // Timeout when it stays open, Chunk or Protocol for a stream the reader
  // refuses.
  Result wait_closed(int timeout_ms = kPeerTimeoutMs);

  // Every message received, in arrival order, passed-over ones included.
  const std::vector<PeerMessage> &received() const { return received_; }
  // Every byte received after S2, as it came (for a second parser).
  const std::vector<uint8_t> &received_bytes() const { return received_bytes_; }
  // Every byte sent after C2, raw sends included.
  const std::vector<uint8_t> &sent_bytes() const { return sent_bytes_; }
  // The chunk size the server set for what it sends (128 until it does).
  uint32_t in_chunk_size() const { return link_.in_chunk_size(); }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  static Deadline deadline_in(int timeout_ms);
  // Waits until the socket is ready for events, pumping. Timeout once the
  // deadline has passed.
  Result wait_fd(short events, Deadline deadline);
  Result connect_by(const std::string &host, uint16_t port, bool tls, int timeout_ms);
  Result tcp_connect(const std::string &host, uint16_t port, Deadline deadline);
  Result tls_handshake(const std::string &host, Deadline deadline);
  // Sends everything the link has queued; what is left when the socket
  // fails or the deadline passes is dropped.
  Result drain(Deadline deadline);
  // drain, once queued (the result of queueing) is Ok.
  Result send_queued(Result queued, Deadline deadline);
  // Receives at least one byte.
  Result receive_some(Deadline deadline);
  Result next_message(PeerMessage &out, Deadline deadline);
  Result wait_until(const std::function<bool(const PeerMessage &)> &match, PeerMessage &out,
                    Deadline deadline);

  PeerLink link_;
  std::function<void()> pump_;
  bool auto_pong_ = false;
  bool compression_ = true;
  int receive_buffer_ = 0;
  std::string host_;
  uint16_t port_ = 0;
  bool tls_ = false;
  double next_transaction_ = 2;

  std::vector<PeerMessage> received_;
  std::vector<uint8_t> received_bytes_;
  std::vector<uint8_t> sent_bytes_;
};

}  // namespace kavrel::test
