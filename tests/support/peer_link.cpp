// The non-blocking RTMP client connection of the tests and the benchmarks.
#include "support/peer_link.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chunk/reader.h"
#include "chunk/wire.h"

namespace kavrel::test {

namespace {

using message::control::MessageType;
using message::control::type_id;

// Implements a non-blocking RTMP client connection that its caller drives step by step. The order
// is open, finish_connect, for TLS start_tls and tls_step until done, then start_handshake and
// advance_handshake until done, and only then messages. Outgoing bytes collect in tx_ and leave
// with flush, while receive fills rx_, from which the handshake and next_message consume. Under
// TLS, tx_ and rx_ still hold plain bytes: seal turns tx_ into records in wire_tx_, and pull_tls
// feeds records from the socket to the session.
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;
// Socket reads and record moves under TLS go in pieces of this size.
constexpr size_t kTlsPiece = 16 * 1024;

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Gives 0 instead of reading past the end. The size is tested first because payload.size() - 4
// would wrap for a shorter payload; with 6 bytes, 2 is the last offset that is read.
uint32_t u32_at(std::span<const uint8_t> payload, size_t offset) {
  return payload.size() >= 4 && offset <= payload.size() - 4
             ? chunk::wire::load_u32be(payload.data() + offset)
             : 0;
}

bool is_ip_literal(const std::string &host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// A TLS client session whose records go through memory BIOs: the link moves
// them to and from its socket itself, so no call blocks and no write can
// raise SIGPIPE.
struct PeerLink::Tls {
  // start_tls can return early with ssl still null, so each pointer is checked on its own.
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);  // frees both BIOs
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  // Records from the server go into net_in, and those the session makes for it come out of
  // net_out. Both pointers are borrowed: ssl owns the BIOs.
  BIO *net_in = nullptr;
  BIO *net_out = nullptr;
};

PeerLink::PeerLink() : rx_(buffer::ByteBuffer::create()), tx_(buffer::ByteBuffer::create()) {}
// The destructor and the moves are defined here, where Tls is a complete type, because destroying
// tls_ needs it.
PeerLink::~PeerLink() = default;
PeerLink::PeerLink(PeerLink &&) noexcept = default;
PeerLink &PeerLink::operator=(PeerLink &&) noexcept = default;

Result PeerLink::fail(std::string reason) {
  error_ = std::move(reason);
  return Result::Io;
}

Result PeerLink::open(const sockaddr *address, socklen_t length, const sockaddr_in *source,
                      int receive_buffer) {
  fd_.reset(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return fail(errno_text("socket"));
  const int one = 1;
  // Set before connect, since TCP settles its window scaling in the opening packets.
  if (receive_buffer > 0 &&
      setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    return fail(errno_text("SO_RCVBUF"));
  }
  if (source != nullptr) {
    // Leaves the choice of a source port to connect, which knows the destination and can share
    // ports between connections to different servers. The result is not checked because bind works
    // without the option too.
    setsockopt(fd_.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr *>(source), sizeof *source) != 0) {
      return fail(errno_text("bind"));
    }
  }
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the usual outcome on a non-blocking socket; finish_connect tells later how the
  // attempt ended.
  if (::connect(fd_.get(), address, length) != 0 && errno != EINPROGRESS) {
    return fail(errno_text("connect"));
  }
  return Result::Ok;
}

Result PeerLink::finish_connect() {
  // Call this once the socket is writable: SO_ERROR is also 0 while the connection is still being
  // made.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return fail(errno_text("getsockopt"));
  }
  if (err != 0) return fail(std::string("TCP connect: ") + std::strerror(err));
  return Result::Ok;
}

void PeerLink::adopt(transport::UniqueFd fd) { fd_ = std::move(fd); }

void PeerLink::close() {
  tls_.reset();
  fd_.reset();
}

Result PeerLink::start_tls(const std::string &host) {
  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (tls_->ctx == nullptr) return Result::Handshake;
  // The server's certificate is not verified, so a self-signed one will do.
  SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_NONE, nullptr);
  tls_->ssl = SSL_new(tls_->ctx);
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  if (tls_->ssl == nullptr || in == nullptr || out == nullptr) {
    // Until SSL_set_bio hands them over, the BIOs belong to this function and must be freed here;
    // BIO_free accepts null.
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return Result::Handshake;
  }
  SSL_set_bio(tls_->ssl, in, out);  // the session owns both from here
  tls_->net_in = in;
  tls_->net_out = out;
  // The server name extension carries host names only, so it is left out for an IP address.
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(tls_->ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return Result::Handshake;
  }
  SSL_set_connect_state(tls_->ssl);
  return Result::Ok;
}

// Takes the TLS handshake as far as the bytes at hand allow. Ok with done false means the socket
// ran dry: call again when more arrives. Nothing may be queued in tx_ before done, since seal
// would try to write it as application data in mid-handshake.
Result PeerLink::tls_step(bool &done) {
  done = false;
  for (;;) {
    const int r = SSL_do_handshake(tls_->ssl);
    // The error is read before seal runs, because further OpenSSL calls can change what
    // SSL_get_error reports.
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, r);
    // Sends before looking at the outcome: a finished handshake can leave a last flight to send,
    // and a failed one an alert.
    if (seal() != Result::Ok || flush() != Result::Ok) return Result::Handshake;
    if (r == 1) {
      done = true;
      return Result::Ok;
    }
    if (err != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return Result::Handshake;
    }
    bool more = false;
    if (pull_tls(more) != Result::Ok) return Result::Handshake;
    if (!more) return Result::Ok;
  }
}

// The session's records, out of its BIO onto the wire queue.
Result PeerLink::seal() {
  if (tls_ == nullptr) return Result::Ok;
  if (!tx_.drained()) {
    size_t written = 0;
    // Into a memory BIO a write takes everything at once.
    if (SSL_write_ex(tls_->ssl, tx_.read_ptr(), tx_.unread(), &written) != 1) {
      ERR_clear_error();
      return fail("TLS write failed");
    }
    tx_.consume(written);
  }
  // Empties the BIO in pieces until BIO_read finds nothing. This runs even when tx_ was empty,
  // because the handshake and reads make records of their own.
  for (;;) {
    KAVREL_TRY(wire_tx_.reserve(kTlsPiece));
    const int n = BIO_read(tls_->net_out, wire_tx_.write_ptr(), static_cast<int>(kTlsPiece));
    if (n <= 0) return Result::Ok;
    wire_tx_.commit(static_cast<size_t>(n));
  }
}

// One socket read into the session's BIO: more is false when the socket had
// nothing. Io when it closed or failed.
Result PeerLink::pull_tls(bool &more) {
  uint8_t piece[kTlsPiece];
  size_t got = 0;
  KAVREL_TRY(recv_plain(piece, sizeof piece, got));
  more = got > 0;
  if (more && BIO_write(tls_->net_in, piece, static_cast<int>(got)) != static_cast<int>(got)) {
    return fail("TLS read failed");
  }
  return Result::Ok;
}

// Sends until the queue is empty or the socket takes no more. Both give Ok, so wants_write tells
// whether a later flush is needed.
Result PeerLink::send_wire(buffer::ByteBuffer &bytes) {
  while (!bytes.drained()) {
    const ssize_t n =
        ::send(fd_.get(), bytes.read_ptr(), bytes.unread(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.consume(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (!(n < 0 && errno == EINTR)) {
      return fail(errno_text("send"));
    }
  }
  return Result::Ok;
}

Result PeerLink::flush() {
  if (!fd_.valid()) return fail("not connected");
  if (tls_ == nullptr) return send_wire(tx_);
  KAVREL_TRY(seal());
  return send_wire(wire_tx_);
}

bool PeerLink::wants_write() const { return !tx_.drained() || !wire_tx_.drained(); }

size_t PeerLink::unsent() const { return tx_.unread() + wire_tx_.unread(); }

void PeerLink::drop_unsent() {
  tx_.clear();
  wire_tx_.clear();
}

// Some bytes of the socket, got 0 when it had none.
Result PeerLink::recv_plain(uint8_t *into, size_t capacity, size_t &got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), into, capacity, MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return Result::Ok;
    }
    // A read of 0 bytes is the peer's orderly close, which counts as a failure here; an idle
    // socket gives Ok with got 0.
    if (n == 0) return fail("closed by the server");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::Ok;
    if (errno != EINTR) return fail(errno_text("recv"));
  }
}

// Adds at most the given number of bytes to rx_ per call; Ok with got 0 means none were there.
// Under TLS the session may hold decrypted bytes that polling the socket does not show, so call
// again until got is 0.
Result PeerLink::receive(size_t &got, size_t most) {
  got = 0;
  if (!fd_.valid()) return fail("not connected");
  if (rx_.reserve(most) != Result::Ok) return fail("receive buffer full");
  if (tls_ == nullptr) {
    KAVREL_TRY(recv_plain(rx_.write_ptr(), most, got));
  } else {
    for (;;) {
      const int r = SSL_read_ex(tls_->ssl, rx_.write_ptr(), most, &got);
      const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, r);
      // Reading may make records to send (a key update, session tickets).
      if (seal() != Result::Ok || send_wire(wire_tx_) != Result::Ok) return Result::Io;
      if (r == 1) break;
      if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        got = 0;
        return fail(err == SSL_ERROR_ZERO_RETURN ? "closed by the server" : "TLS read failed");
      }
      // The session needs more input to finish a record: feed it one socket read and try again, or
      // leave if the socket is empty.
      bool more = false;
      KAVREL_TRY(pull_tls(more));
      if (!more) return Result::Ok;
    }
  }
  // Copied before commit, while write_ptr still points at the first new byte.
  if (handshake_done_ && received_log_ != nullptr) {
    received_log_->insert(received_log_->end(), rx_.write_ptr(), rx_.write_ptr() + got);
  }
  rx_.commit(got);
  bytes_in_ += got;
  // With a window of 1000 and 1500 bytes acknowledged, nothing happens at 2400 received; at 2500
  // an acknowledgement of 2500 is queued. It leaves only with a later flush.
  if (ack_window_ != 0 && bytes_in_ - acked_ >= ack_window_) {
    // The sequence number is the byte count modulo 2^32.
    acked_ = bytes_in_;
    KAVREL_TRY(queue_control(MessageType::Acknowledgement, static_cast<uint32_t>(bytes_in_)));
  }
  return Result::Ok;
}

// n must not exceed the unread bytes of rx_, as first(n) does not check it.
void PeerLink::take_raw(size_t n, std::vector<uint8_t> &out) {
  const auto bytes = rx_.unread_span().first(n);
  out.assign(bytes.begin(), bytes.end());
  rx_.consume(n);
}

Result PeerLink::start_handshake() {
  if (!fd_.valid()) return fail("not connected");
  KAVREL_TRY(handshake::client_write_c0c1(handshake_));
  // Only queued here; the caller has to flush before the server can answer.
  return tx_.append(handshake_.scratch.unread_span());
}

// Handles as many handshake steps as rx_ has bytes for, choosing each by handshake_.step. Ok with
// done false asks for another receive; once done, further calls return at once.
Result PeerLink::advance_handshake(bool &done) {
  done = handshake_done_;
  while (!done) {
    Result rc = Result::Ok;
    switch (handshake_.step) {
      case handshake::kClientSentC0C1:
        rc = handshake::client_read_s0(handshake_, rx_);
        break;
      case handshake::kClientGotS0:
        rc = handshake::client_read_s1_write_c2(handshake_, rx_);
        if (rc == Result::Ok) rc = tx_.append(handshake_.scratch.unread_span());
        break;
      default:
        rc = handshake::client_read_s2(handshake_, rx_);
        if (rc == Result::Ok) {
          handshake_done_ = done = true;
          // Bytes behind S2 came in before handshake_done_ was set, so receive did not log them.
          // Adding them here makes the log start at the first chunk.
          if (received_log_ != nullptr) {
            const auto early = rx_.unread_span();
            received_log_->insert(received_log_->end(), early.begin(), early.end());
          }
        }
        break;
    }
    if (rc == Result::Io) return Result::Ok;  // the rest has not arrived yet
    KAVREL_TRY(rc);
  }
  return Result::Ok;
}

// Returns the next whole message, or Ok with header.present false when more bytes are needed. The
// payload is a view, not a copy; take_payload hands the bytes over.
Result PeerLink::next_message(Message &out) {
  out = {};
  if (!handshake_done_) return Result::Invalid;
  for (;;) {
    const size_t before = rx_.unread();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    KAVREL_TRY(chunk::reader::read_chunk(rx_, table_, header, payload));
    if (header.present) {
      out = {header, payload};
      // Control messages take effect before the next chunk is read, since a new chunk size already
      // applies to it.
      return on_message(out);
    }
    // A chunk that only continues a message shrinks rx_, and the loop goes on; an unchanged rx_
    // means the next chunk is incomplete.
    if (rx_.unread() == before) return Result::Ok;
  }
}

Result PeerLink::on_message(const Message &m) {
  switch (m.header.type_id) {
    case type_id(MessageType::SetChunkSize): {
      const uint32_t size = u32_at(m.payload, 0);
      // The size must be 1 to 0x7FFFFFFF, as the field's top bit has to be clear.
      if (m.payload.size() != 4 || size == 0 || size > kMaxChunkSize) return Result::Protocol;
      table_.set_chunk_size(size);
      break;
    }
    case type_id(MessageType::AbortMessage):
      if (m.payload.size() >= 4) table_.abort(u32_at(m.payload, 0));
      break;
    case type_id(MessageType::WindowAckSize):
      // A window of 0 turns acknowledgements off, as receive tests for it.
      if (acknowledge_ && m.payload.size() >= 4) ack_window_ = u32_at(m.payload, 0);
      break;
    case type_id(MessageType::UserControl):
      // The first two bytes are the event type, big-endian, and the next four the timestamp that
      // the response repeats.
      if (answer_pings_ && m.payload.size() >= 2 &&
          (m.payload[0] << 8 | m.payload[1]) ==
              static_cast<int>(message::control::UserControlEvent::PingRequest)) {
        buffer::ByteBuffer body = buffer::ByteBuffer::create();
        KAVREL_TRY(message::control::write_ping_response(body, u32_at(m.payload, 2)));
        return queue_user_control(body.unread_span());
      }
      break;
    default:
      break;
  }
  return Result::Ok;
}

std::vector<uint8_t> PeerLink::take_payload(const Message &m) {
  // Call this before next_message runs again: it takes the last message of the chunk stream, found
  // by id alone.
  chunk::state::ChunkStream *entry = table_.find(m.header.chunk_stream_id);
  KAVREL_CHECK(entry != nullptr);
  return entry->take_last_message();
}

// Logs what a queueing call added at the end of tx_ after before.
Result PeerLink::queued(size_t before) {
  if (handshake_done_ && sent_log_ != nullptr) {
    // Queueing only appends, so the earlier unread count marks where the new bytes begin: 100
    // before and 130 now logs the last 30. The log holds plain chunk bytes under TLS too, as they
    // are sealed later.
    const auto added = tx_.unread_span().subspan(before);
    sent_log_->insert(sent_log_->end(), added.begin(), added.end());
  }
  return Result::Ok;
}

Result PeerLink::queue_raw(std::span<const uint8_t> bytes) {
  if (!fd_.valid()) return fail("not connected");
  const size_t before = tx_.unread();
  KAVREL_TRY(tx_.append(bytes));
  return queued(before);
}

Result PeerLink::queue_message(uint8_t type, uint32_t chunk_stream_id, uint32_t message_stream_id,
                               uint32_t timestamp, std::span<const uint8_t> payload) {
  const chunk::state::MessageHeader header{chunk_stream_id,
                                           timestamp,
                                           static_cast<uint32_t>(payload.size()),
                                           message_stream_id,
                                           0,
                                           type,
                                           false};
  if (!fd_.valid()) return fail("not connected");
  const size_t before = tx_.unread();
  KAVREL_TRY(chunk::writer::write_message(tx_, header, payload, out_chunk_size_));
  return queued(before);
}

Result PeerLink::queue_control(MessageType type, uint32_t value) {
  uint8_t body[4];
  chunk::wire::store_u32be(body, value);
  // Protocol control messages belong to message stream 0; their timestamp is sent as 0.
  return queue_message(type_id(type), message::control::kControlChunkStreamId, 0, 0, body);
}

Result PeerLink::queue_user_control(std::span<const uint8_t> body) {
  return queue_message(type_id(MessageType::UserControl), message::control::kControlChunkStreamId,
                       0, 0, body);
}

Result PeerLink::set_chunk_size(uint32_t size) {
  // The announcement is itself still cut by the old size; the new one applies from the next
  // message, and not at all if queueing fails.
  KAVREL_TRY(queue_control(MessageType::SetChunkSize, size));
  out_chunk_size_ = size;
  return Result::Ok;
}

Result PeerLink::queue_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload,
                             bool compression) {
  if (!fd_.valid()) return fail("not connected");
  const size_t before = tx_.unread();
  // Unlike queue_message, this passes last_headers_, which lasts from call to call, and sends on
  // stream_id_.
  KAVREL_TRY(chunk::writer::write_media_message(
      tx_, last_headers_, compression, {kind, stream_id_, timestamp}, payload, out_chunk_size_));
  return queued(before);
}

Result PeerLink::queue_command(std::span<const uint8_t> body, uint32_t message_stream_id,
                               uint32_t chunk_stream_id) {
  // 0 asks for a default: chunk stream 3 for commands on message stream 0, and 8 for those on any
  // other. It is free for this, as RTMP has no chunk stream 0.
  if (chunk_stream_id == 0) chunk_stream_id = message_stream_id == 0 ? 3 : 8;
  return queue_message(type_id(MessageType::Command), chunk_stream_id, message_stream_id, 0, body);
}

}  // namespace kavrel::test
