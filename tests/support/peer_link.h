// One RTMP client connection that never blocks, under the tests' blocking
// peer and the benchmarks' clients: a TCP socket (plain, or TLS through
// memory BIOs), the library's handshake client steps, chunk writer and
// reader, and what a client does by itself (the server's SetChunkSize and
// Abort Message applied; pings and acknowledgement windows answered when
// asked). The owner polls the socket and calls in.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "buffer/byte_buffer.h"
#include "chunk/state.h"
#include "chunk/writer.h"
#include "handshake/handshake.h"
#include "message/control.h"
#include "result.h"
#include "transport/unique_fd.h"

namespace kavrel::test {

class PeerLink {
 public:
  // One whole message as the library's chunk reader reassembled it. The
  // payload is valid until the next call on the link; take_payload keeps
  // it.
  struct Message {
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
  };

  // What receive reads at most per call unless told otherwise.
  static constexpr size_t kReadPiece = 32 * 1024;

  PeerLink();
  ~PeerLink();
  PeerLink(PeerLink &&) noexcept;
  PeerLink &operator=(PeerLink &&) noexcept;

  // Answers every PingRequest it reads with a PingResponse of the same
  // timestamp (off at the start).
  void set_answer_pings(bool on) { answer_pings_ = on; }
  // Sends an Acknowledgement each time the window the server set with
  // WindowAckSize has come (off at the start).
  void set_acknowledge(bool on) { acknowledge_ = on; }
  // Copies of every byte queued once the handshake is through (C2 not
  // included) and of every byte received after S2, for a second parser;
  // nullptr: none.
  void set_logs(std::vector<uint8_t> *sent, std::vector<uint8_t> *received) {
    sent_log_ = sent;
    received_log_ = received;
  }

  // The socket.

  // Starts a non-blocking TCP connect (TCP_NODELAY) to address: from source
  // when given (bound with the port picked at connect time, so thousands of
  // connections need no port each), with SO_RCVBUF receive_buffer first
  // when above 0. Io when the socket cannot be made, bound or connected.
  Result open(const sockaddr *address, socklen_t length, const sockaddr_in *source = nullptr,
              int receive_buffer = 0);
  // Once the socket is writable after open: Ok when the connect went
  // through, Io when it failed.
  Result finish_connect();
  // A socket already connected, e.g. one end of a socketpair.
  void adopt(transport::UniqueFd fd);
  // Starts a TLS client session over the connected socket, without
  // certificate verification (SNI sent for a host name); tls_step takes its
  // handshake on.
  Result start_tls(const std::string &host);
  // The TLS handshake as far as the socket allows: done once it is
  // through; Handshake when it failed. Not done: wait until the socket is
  // readable (or writable, for wants_write) and step again.
  Result tls_step(bool &done);
  // Closes the socket (a TLS session without close_notify); the rest stays.
  void close();
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Why the socket last failed ("closed by the server", "send: ...").
  const std::string &error() const { return error_; }

  // Bytes.

  // Sends what is queued until the socket would block. Io when it failed.
  Result flush();
  bool wants_write() const;
  // Bytes queued and not yet sent.
  size_t unsent() const;
  // Drops what is queued and not yet sent (after a send that gave up).
  void drop_unsent();
  // Reads one piece of at most `most` bytes: got is 0 when nothing was
  // there. Io when the server closed the connection or the socket failed.
  Result receive(size_t &got, size_t most = kReadPiece);
  // Received bytes not taken yet, and the first n of them taken (before
  // the handshake: a handshake by hand).
  size_t buffered() const { return rx_.unread(); }
  void take_raw(size_t n, std::vector<uint8_t> &out);

  // The plain RTMP handshake.

  // Queues C0 and C1.
  Result start_handshake();
  // Takes S0, S1 (queueing C2) and S2 as far as they have come; done once
  // S2 is in. Handshake for an S0 other than 3. Bytes after S2 stay for
  // next_message.
  Result advance_handshake(bool &done);
  bool handshake_done() const { return handshake_done_; }

  // Reading, once the handshake is through.

  // The next whole message, Ok with out.header.present clear when none is
  // buffered whole. The link applies a SetChunkSize and an Abort Message,
  // takes a WindowAckSize and queues the answer to a PingRequest as set,
  // and hands every message out. Protocol for a SetChunkSize that is not 4
  // bytes of 1..0x7FFFFFFF (out holds it), Chunk when the library's reader
  // refuses the stream, Invalid before the handshake.
  Result next_message(Message &out);
  // The payload of the message next_message just handed out, moved out of
  // the chunk table.
  std::vector<uint8_t> take_payload(const Message &m);
  // The chunk size the server set for what it sends (128 until it does).
  uint32_t in_chunk_size() const { return table_.chunk_size(); }

  // Queueing, on an open socket (Io on a closed one). Every message is
  // framed at the outgoing chunk size.

  // Bytes as they are (hostile input, a handshake by hand).
  Result queue_raw(std::span<const uint8_t> bytes);
  // A message with a full format-0 header.
  Result queue_message(uint8_t type_id, uint32_t chunk_stream_id, uint32_t message_stream_id,
                       uint32_t timestamp, std::span<const uint8_t> payload);
  // A protocol-control message with a 4-byte body on chunk stream 2 (a
  // SetChunkSize queued this way does not change the outgoing chunk size).
  Result queue_control(message::control::MessageType type, uint32_t value);
  // A UserControl message of that body on chunk stream 2.
  Result queue_user_control(std::span<const uint8_t> body);
  // SetChunkSize, and everything after it framed at that size.
  Result set_chunk_size(uint32_t size);
  uint32_t out_chunk_size() const { return out_chunk_size_; }
  // An audio, video or data message by kind (media::kKindAudio 0, kKindVideo
  // 1, kKindData 2: types 8, 9, 18 on chunk streams 4, 6, 5) on stream_id(),
  // its header compressed against the last one of its chunk stream as an
  // encoder does when compression is on.
  Result queue_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload,
                     bool compression = true);
  // A command body (type 20), on chunk stream 3 for message stream 0 and on
  // chunk stream 8 for any other unless chunk_stream_id says.
  Result queue_command(std::span<const uint8_t> body, uint32_t message_stream_id = 0,
                       uint32_t chunk_stream_id = 0);
  // The message stream queue_media uses (0 at the start).
  uint32_t stream_id() const { return stream_id_; }
  void set_stream_id(uint32_t id) { stream_id_ = id; }

 private:
  struct Tls;

  Result fail(std::string reason);
  Result queued(size_t before);
  Result on_message(const Message &m);
  Result send_wire(buffer::ByteBuffer &bytes);
  Result seal();
  Result recv_plain(uint8_t *into, size_t capacity, size_t &got);
  Result pull_tls(bool &more);

  transport::UniqueFd fd_;
  std::unique_ptr<Tls> tls_;
  std::string error_;
  bool answer_pings_ = false;
  bool acknowledge_ = false;
  std::vector<uint8_t> *sent_log_ = nullptr;
  std::vector<uint8_t> *received_log_ = nullptr;

  handshake::HandshakeState handshake_;
  bool handshake_done_ = false;
  buffer::ByteBuffer rx_;
  // What goes out: RTMP bytes, and with TLS the records sealed from them.
  buffer::ByteBuffer tx_;
  buffer::ByteBuffer wire_tx_;
  chunk::state::ChunkStreams table_;
  chunk::writer::LastChunkHeaders last_headers_{};
  uint32_t out_chunk_size_ = chunk::writer::kDefaultChunkSize;
  uint32_t stream_id_ = 0;

  // Acknowledgements: the server's window and what has been acknowledged.
  uint64_t bytes_in_ = 0;
  uint64_t acked_ = 0;
  uint32_t ack_window_ = 0;
};

}  // namespace kavrel::test
