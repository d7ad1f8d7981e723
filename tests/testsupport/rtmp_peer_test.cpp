// The test peer against a tiny canned server on loopback: the handshake,
// the framing of what it sends (checked by the independent parser), the
// reassembly and order of what it receives, refusals, bounded waits, pings
// and TLS.
#include "support/rtmp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "buffer/byte_reader.h"
#include "chunk/writer.h"
#include "handshake/handshake.h"
#include "media/frame_info.h"
#include "message/command.h"
#include "message/connect.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/chunk_parser.h"

namespace kavrel::test {
namespace {

using Bytes = std::vector<uint8_t>;
using message::control::UserControlEvent;

// Four different bytes, so a value read in the wrong byte order cannot pass. On the wire the
// request carries 01 02 03 04 after its two event bytes.
constexpr uint32_t kPingTimestamp = 0x01020304;

// One connection's worth of RTMP server, stepped by the peer's pump so the
// test needs no thread: the library's server handshake step, the
// independent parser for what arrives, the library's chunk writer for canned
// answers. Commands: connect, createStream, publish and play are answered as
// a server does; "echo" gets a _result; "ping" a PingRequest; "bye" closes
// the connection; anything else nothing.
class CannedServer {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back for
  // port(). The listening socket is non-blocking because step() tries accept4 on the test's own
  // thread. The TLS context is borrowed and must outlive the server; null means plain TCP.
  explicit CannedServer(SSL_CTX *tls = nullptr) : tls_(tls) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    EXPECT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }

  ~CannedServer() {
    drop();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  // The returned function holds a bare this, so the server must outlive each use of the pump. The
  // tests declare the server before the peer, which destroys it after the peer.
  std::function<void()> pump() {
    return [this] { step(); };
  }

  // Knobs, set before the peer connects.
  uint8_t s0 = 3;
  // A WindowAckSize right behind S2, before C2 has come.
  bool greet_early = false;
  bool refuse_connect = false;
  // The refusal goes out on message stream 0, while an accepted play is answered on stream 1.
  bool refuse_play = false;

  // What arrived after C2, parsed.
  ChunkParser inbound;
  // Copies in order of arrival, kept after the parser has handed its messages over. Messages the
  // server does not answer, such as media, are recorded too.
  std::vector<ParsedMessage> got;
  // The version byte and the 1536 bytes of C1, exactly as they came; empty until all 1537 are in.
  Bytes c0c1;

 private:
  // One round that never waits: accept, TLS handshake, read, advance the stage, answer, write. The
  // stage checks are separate ifs in protocol order, so C2 and the first command arriving in one
  // read are both handled in the same step.
  void step() {
    // closed_ stays true after the first connection ends, so one server object serves one
    // connection and does not pick up a second.
    if (conn_ < 0 && !closed_) {
      conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn_ < 0) return;
      if (tls_ != nullptr) {
        ssl_ = SSL_new(tls_);
        SSL_set_fd(ssl_, conn_);
        // Answers may be appended to tx_ between two attempts at a write, which can move its
        // storage. OpenSSL refuses a retry from a different address unless the moving-buffer mode
        // is set; partial writes let flush() consume what has gone out so far.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(ssl_);
      }
    }
    if (conn_ < 0) return;
    if (ssl_ != nullptr && !SSL_is_init_finished(ssl_)) {
      // Any result but 1 leaves the connection for the next step to try again. The error queue is
      // per thread and the peer runs on this same thread, so it is emptied here to keep old
      // entries out of a later SSL_get_error.
      if (SSL_do_handshake(ssl_) != 1) {
        ERR_clear_error();
        return;
      }
    }
    Bytes fresh;
    if (!receive(fresh)) {
      drop();
      return;
    }
    rx_.insert(rx_.end(), fresh.begin(), fresh.end());
    // 1 byte of C0 and 1536 of C1. Until both are complete the bytes stay in rx_; whatever follows
    // them is kept for the next stage.
    if (stage_ == Stage::C0C1 && rx_.size() >= 1537) {
      c0c1.assign(rx_.begin(), rx_.begin() + 1537);
      handshake::HandshakeState state;
      // The state starts at the step that awaits C1, because C0 is skipped here: the library is
      // given only the 1536 bytes from offset 1.
      state.step = handshake::kServerAwaitC1;
      buffer::ByteBuffer c1 = buffer::ByteBuffer::create();
      EXPECT_EQ(c1.append(c0c1.data() + 1, 1536), Result::Ok);
      handshake::ServerAnswer answer;
      EXPECT_EQ(handshake::server_answer_c1(state, c1, answer), Result::Ok);
      // S0 comes from the knob, not from the library, so a test can announce another version. The
      // scratch buffer then supplies S1 and S2, 3072 bytes, which makes 3073 in all.
      EXPECT_EQ(tx_.append(&s0, 1), Result::Ok);
      EXPECT_EQ(tx_.append(state.scratch.unread_span()), Result::Ok);
      // 0x002625A0 is 2,500,000. Queued straight behind S2, the message can reach the peer in the
      // same read as the handshake, so the peer has to keep those bytes for its chunk reader.
      if (greet_early) send(5, 2, 0, hex("00 26 25 A0"));
      rx_.erase(rx_.begin(), rx_.begin() + 1537);
      stage_ = Stage::C2;
    }
    // C2 is only counted off, its contents are not compared. Bytes past 1536 are already chunks
    // and stay in rx_ for the next check.
    if (stage_ == Stage::C2 && rx_.size() >= 1536) {
      rx_.erase(rx_.begin(), rx_.begin() + 1536);
      stage_ = Stage::Chunks;
    }
    if (stage_ == Stage::Chunks && !rx_.empty()) {
      // The parser keeps an unfinished message between calls, so rx_ can be emptied each time. A
      // parse error stays in inbound, where a test can ask for it.
      inbound.feed(rx_);
      rx_.clear();
      for (ParsedMessage &m : inbound.take_messages()) {
        got.push_back(m);
        answer(m);
      }
    }
    flush();
    // The close waits until tx_ is empty, so answers queued before "bye" still go out.
    if (close_after_flush_ && tx_.drained()) drop();
  }

  // False when the peer closed or the link failed.
  bool receive(Bytes &out) {
    // Reads on until the socket or TLS layer has no more for now. That matters with TLS, where
    // decrypted bytes can wait inside the SSL object without the socket being readable.
    uint8_t piece[16384];
    for (;;) {
      ssize_t n;
      if (ssl_ != nullptr) {
        size_t got_bytes = 0;
        const int r = SSL_read_ex(ssl_, piece, sizeof piece, &got_bytes);
        // SSL_get_error looks at the error queue as well as at r, so it has to run before the
        // queue is cleared.
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
        // Everything other than "try again later", a proper TLS close included, becomes 0 and ends
        // in the same false as a closed TCP socket.
        n = err == SSL_ERROR_NONE ? static_cast<ssize_t>(got_bytes) : 0;
      } else {
        n = ::recv(conn_, piece, sizeof piece, MSG_DONTWAIT);
        // An interrupted call counts as nothing to read for now; the next step reads on.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      }
      if (n <= 0) return false;
      out.insert(out.end(), piece, piece + n);
    }
  }

  void flush() {
    // Writes what the socket takes and leaves the rest in tx_ for a later step. A large answer
    // therefore needs the peer to go on pumping while it reads.
    while (conn_ >= 0 && !tx_.drained()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        size_t sent = 0;
        n = SSL_write_ex(ssl_, tx_.read_ptr(), tx_.unread(), &sent) == 1
                ? static_cast<ssize_t>(sent)
                : -1;
        ERR_clear_error();
      } else {
        // MSG_NOSIGNAL turns a write to a departed peer into an error return. The TLS branch has
        // no such flag, which is why the TLS test ignores SIGPIPE itself.
        n = ::send(conn_, tx_.read_ptr(), tx_.unread(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (n <= 0) return;  // the socket is full: the next step goes on
      tx_.consume(static_cast<size_t>(n));
    }
  }

  // Can be called again, since both handles are reset. SSL_set_fd leaves the descriptor with its
  // caller, so SSL_free does not close it and the close below is still needed.
  void drop() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    closed_ = true;
  }

  // Only queues the message in tx_; flush() at the end of the step writes it. It is cut at the
  // chunk size in force at the time of the call, so the order of calls around a change of
  // out_chunk_size_ matters.
  void send(uint8_t type, uint32_t csid, uint32_t msid, std::span<const uint8_t> body) {
    const chunk::state::MessageHeader h{csid, 0,    static_cast<uint32_t>(body.size()), msid, 0,
                                        type, false};
    EXPECT_EQ(chunk::writer::write_message(tx_, h, body, out_chunk_size_), Result::Ok);
  }

  // An onStatus is not the reply to a numbered command: its transaction id is 0, and a null stands
  // before the object with the status.
  void send_status(uint32_t msid, std::string_view level, std::string_view code) {
    send(20, 3, msid,
         Amf()
             .str("onStatus")
             .num(0)
             .null()
             .obj()
             .prop_str("level", level)
             .prop_str("code", code)
             .prop_str("description", "canned")
             .end()
             .bytes());
  }

  void answer(const ParsedMessage &m) {
    // Type 20 is an AMF0 command. Chunk size changes, ping answers and media need no reply; step()
    // has already put them in got.
    if (m.type_id != 20) return;
    buffer::ByteReader r(m.payload);
    message::command::CommandHead head;
    if (message::command::read_command_head(r, head) != Result::Ok) return;
    const std::string_view name = head.name_view();
    // The number goes back in the _result or _error, which ties the reply to its command. A
    // command without one is answered with -1.
    const double txn = head.transaction_id.value_or(-1);
    if (name == "connect" && refuse_connect) {
      send(20, 3, 0,
           Amf()
               .str("_error")
               .num(txn)
               .null()
               .obj()
               .prop_str("level", "error")
               .prop_str("code", "NetConnection.Connect.Rejected")
               .prop_str("description", "canned refusal")
               .end()
               .bytes());
    } else if (name == "connect") {
      // A second reader from the start of the payload, because r has already moved past the
      // command name and transaction id that decode_connect reads too.
      buffer::ByteReader body(m.payload);
      message::command::ConnectRequest request;
      double object_encoding = 0;
      EXPECT_EQ(message::command::decode_connect(body, request, object_encoding), Result::Ok);
      // Window and bandwidth are both 2,500,000, then the chunk size becomes 0x1000, 4096.
      send(5, 2, 0, hex("00 26 25 A0"));
      send(6, 2, 0, hex("00 26 25 A0 02"));
      send(1, 2, 0, hex("00 00 10 00"));
      // Changed only after the Set Chunk Size message is queued, since that message still travels
      // at the old size of 128 and the new one holds from the next message on.
      out_chunk_size_ = 4096;
      // Longer than 128 bytes, so it parses only at the new chunk size.
      send(20, 3, 0,
           Amf()
               .str("_result")
               .num(txn)
               .obj()
               .prop_str("fmsVer", "FMS/3,0,1,123")
               .prop_num("capabilities", 31)
               .prop_num("mode", 1)
               .end()
               .obj()
               .prop_str("level", "status")
               .prop_str("code", "NetConnection.Connect.Success")
               .prop_str("description", "Connection succeeded.")
               .prop_num("objectEncoding", object_encoding)
               .prop_num("capsEx", 2)
               .end()
               .bytes());
    } else if (name == "createStream" || name == "echo") {
      // The number 1 is the new stream's id for createStream, and the later statuses and media use
      // message stream 1 to match. For "echo" it is just a value to return.
      send(20, 3, 0, Amf().str("_result").num(txn).null().num(1).bytes());
    } else if (name == "publish") {
      send_status(1, "status", "NetStream.Publish.Start");
    } else if (name == "play" && refuse_play) {
      send_status(0, "error", "NetStream.Play.Failed");
    } else if (name == "play") {
      send_status(1, "status", "NetStream.Play.Start");
      // Event 0, StreamBegin, for stream 1; then event 3 for stream 1 with a buffer length of
      // 0xBB8, 3000 ms.
      send(4, 2, 0, hex("0000 00000001"));
      send(4, 2, 0, hex("0003 00000001 00000BB8"));
      // Longer than the chunk size of 4096, so each frame is split into 4096 and 904 bytes and the
      // peer has to join them.
      const Bytes frame = pattern(5000, 3);
      // The audio at 20 is sent after the video at 40, so a peer that sorted by timestamp instead
      // of keeping the order of arrival would be caught.
      for (auto [kind, ts] :
           {std::pair{media::kKindVideo, 0u}, {media::kKindVideo, 40u}, {media::kKindAudio, 20u}}) {
        EXPECT_EQ(chunk::writer::write_media_message(tx_, last_, true, {kind, 1, ts}, frame,
                                                     out_chunk_size_),
                  Result::Ok);
      }
    } else if (name == "ping") {
      send(4, 2, 0, Amf().u16(6).u32(kPingTimestamp).bytes());
    } else if (name == "bye") {
      // Only a flag, because step() is still walking through the messages of this read and has
      // answers to flush.
      close_after_flush_ = true;
    }
  }

  // Moves forward only, and each move needs a full handshake part in rx_.
  enum class Stage { C0C1, C2, Chunks };

  SSL_CTX *tls_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int conn_ = -1;
  SSL *ssl_ = nullptr;
  bool closed_ = false;
  bool close_after_flush_ = false;
  Stage stage_ = Stage::C0C1;
  // Received bytes that the current stage has not used yet, already decrypted when TLS is on.
  Bytes rx_;
  buffer::ByteBuffer tx_ = buffer::ByteBuffer::create();
  // RTMP's default until a connect is accepted, then 4096.
  uint32_t out_chunk_size_ = 128;
  chunk::writer::LastChunkHeaders last_{};
};

// A peer that has connected, shaken hands and sent connect.
void open(RtmpPeer &peer, CannedServer &server, const ConnectOptions &options = {},
          CommandReply *reply = nullptr) {
  // The pump comes first: client and server share one thread, so the peer's waits must step the
  // server or no answer would ever come. An ASSERT in here returns from this helper only, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  peer.set_pump(server.pump());
  ASSERT_EQ(peer.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_EQ(peer.handshake(), Result::Ok);
  ASSERT_EQ(peer.rtmp_connect(options, reply), Result::Ok);
}

// The peer's log as the independent parser reads the raw bytes it recorded.
void expect_log_matches_raw_bytes(const RtmpPeer &peer) {
  // Two independent readings of the same bytes have to agree. The recorded bytes must begin with
  // the first chunk after S2, as the parser knows nothing of the handshake.
  ChunkParser raw;
  ASSERT_TRUE(raw.feed(peer.received_bytes())) << raw.error();
  ASSERT_EQ(raw.messages().size(), peer.received().size());
  for (size_t i = 0; i < raw.messages().size(); ++i) {
    const ParsedMessage &want = raw.messages()[i];
    const PeerMessage &m = peer.received()[i];
    SCOPED_TRACE(testing::Message() << "message " << i << " " << want);
    EXPECT_EQ(m.header.chunk_stream_id, want.chunk_stream_id);
    EXPECT_EQ(m.header.type_id, want.type_id);
    EXPECT_EQ(m.header.message_stream_id, want.message_stream_id);
    EXPECT_EQ(m.header.timestamp, want.timestamp);
    EXPECT_EQ(m.payload, want.payload);
  }
}

// What a log holds, message by message: type and command name or event.
std::vector<std::string> kinds(std::span<const PeerMessage> log) {
  std::vector<std::string> out;
  for (const PeerMessage &m : log) {
    std::string k = std::to_string(m.type());
    if (!m.command_name().empty()) k += " " + m.command_name();
    // A user control payload starts with its event number, high byte first: 00 06 gives "4 event
    // 6". The payload must hold at least those two bytes.
    if (m.type() == 4) k += " event " + std::to_string(m.payload[0] << 8 | m.payload[1]);
    out.push_back(k);
  }
  return out;
}

TEST(RtmpPeerTest, PublisherConversationIsFramedAsSent) {
  CannedServer server;
  RtmpPeer peer;
  ConnectOptions options;
  options.app = "live";
  options.caps.emplace();
  options.caps->caps_ex = 2;
  options.caps->has_caps_ex = true;
  options.object_encoding = 3;
  options.extra_properties = Amf().prop_str("tag", "x").bytes();
  CommandReply reply;
  ASSERT_NO_FATAL_FAILURE(open(peer, server, options, &reply));
  EXPECT_EQ(reply.status.level, "status");
  EXPECT_EQ(reply.status.code, "NetConnection.Connect.Success");
  EXPECT_EQ(reply.status.object_encoding, 3.0);
  EXPECT_TRUE(reply.caps.has_caps_ex);
  // The canned capsEx of 2 has the multitrack bit set, and the peer reports it as a flag.
  EXPECT_TRUE(reply.caps.multitrack);
  // The connect result is over 128 bytes long, so it could be read only because the peer applied
  // the new size between two messages.
  EXPECT_EQ(peer.in_chunk_size(), 4096u);

  ASSERT_EQ(peer.create_stream(&reply), Result::Ok);
  EXPECT_EQ(reply.stream_id, 1.0);
  EXPECT_EQ(peer.stream_id(), 1u);
  ASSERT_EQ(peer.publish("cam", &reply), Result::Ok);
  EXPECT_EQ(reply.status.code, "NetStream.Publish.Start");

  // 1000 is 0x3E8, as the expected payload below shows. Each 1500-byte frame then travels as
  // chunks of 1000 and 500.
  ASSERT_EQ(peer.set_chunk_size(1000), Result::Ok);
  const Bytes frame = pattern(1500, 1), big = pattern(4u << 20, 2), meta = pattern(40, 3);
  ASSERT_EQ(peer.send_media(media::kKindVideo, 0, frame), Result::Ok);
  ASSERT_EQ(peer.send_media(media::kKindVideo, 40, frame), Result::Ok);
  ASSERT_EQ(peer.send_media(media::kKindAudio, 20, pattern(10, 4)), Result::Ok);
  ASSERT_EQ(peer.send_media(media::kKindData, 0, meta), Result::Ok);
  // One more than 0xFFFFFF, the largest value the 24-bit timestamp field can carry, so the
  // extended field is needed.
  ASSERT_EQ(peer.send_media(media::kKindVideo, 0x1000000, frame), Result::Ok);
  // More than the socket holds: sending waits for the pumped server to read.
  ASSERT_EQ(peer.send_media(media::kKindVideo, 0x1000010, big), Result::Ok);
  // The ping also serves as a barrier: the server handles messages in order, so once its request
  // arrives, everything sent before has been read and recorded.
  ASSERT_EQ(peer.send_command("ping", 0), Result::Ok);
  PeerMessage ping;
  ASSERT_EQ(
      peer.wait_for(
          [](const PeerMessage &m) { return m.is_user_control(UserControlEvent::PingRequest); },
          ping),
      Result::Ok);
  EXPECT_EQ(ping.u32_at(2), kPingTimestamp);

  ASSERT_FALSE(server.inbound.failed()) << server.inbound.error();
  EXPECT_TRUE(server.inbound.at_message_boundary());
  // connect, createStream, publish, the chunk size, six media messages and the ping.
  ASSERT_EQ(server.got.size(), 11u);
  const ParsedMessage &connect = server.got[0];
  EXPECT_EQ(connect.chunk_stream_id, 3u);
  EXPECT_EQ(connect.type_id, 20);
  buffer::ByteReader body(connect.payload);
  message::command::ConnectRequest request;
  double object_encoding = 0;
  ASSERT_EQ(message::command::decode_connect(body, request, object_encoding), Result::Ok);
  EXPECT_STREQ(request.app, "live");
  EXPECT_EQ(std::string(request.tc_url),
            "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live");
  EXPECT_EQ(object_encoding, 3.0);
  EXPECT_TRUE(request.has_caps_ex);
  EXPECT_EQ(request.caps_ex, 2u);
  // The extra properties close the command object.
  const Bytes tail = concat({Amf().prop_str("tag", "x").end().bytes()});
  // Compares backwards from the last byte, so the start of the tail in the payload need not be
  // worked out.
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), connect.payload.rbegin()));

  // Each row gives chunk stream, type, message stream, timestamp, chunk header format and payload.
  // createStream carries transaction id 2 because connect used 1.
  const ParsedMessage want[] = {
      {3, 20, 0, 0, 0, Amf().str("createStream").num(2).null().bytes()},
      {8, 20, 1, 0, 0, Amf().str("publish").num(0).null().str("cam").str("live").bytes()},
      {2, 1, 0, 0, 0, hex("000003E8")},
      {6, 9, 1, 0, 0, frame},
      {6, 9, 1, 40, 2, frame},  // same length and type: only the delta
      {4, 8, 1, 20, 0, pattern(10, 4)},
      {5, 18, 1, 0, 0, meta},
      {6, 9, 1, 0x1000000, 0, frame},  // extended: full header
      {6, 9, 1, 0x1000010, 0, big},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(testing::Message() << "message " << i + 1);
    EXPECT_EQ(server.got[i + 1], want[i]) << server.got[i + 1];
  }
  EXPECT_EQ(server.got[10].payload, Amf().str("ping").num(0).null().bytes());
  // Both counts leave out the handshake. Equal totals show that no byte was lost or left unparsed.
  EXPECT_EQ(peer.sent_bytes().size(), server.inbound.parsed_bytes());

  EXPECT_EQ(kinds(peer.received()),
            (std::vector<std::string>{"5", "6", "1", "20 _result", "20 _result", "20 onStatus",
                                      "4 event 6"}));
  expect_log_matches_raw_bytes(peer);
}

TEST(RtmpPeerTest, PlayerReadsStartStreamBeginBufferLengthThenMedia) {
  CannedServer server;
  server.greet_early = true;
  RtmpPeer peer;
  ASSERT_NO_FATAL_FAILURE(open(peer, server));
  ASSERT_EQ(peer.create_stream(), Result::Ok);
  // Splits the log: what came before play and what came after are checked separately below.
  const size_t mark = peer.received().size();
  CommandReply reply;
  ASSERT_EQ(peer.play("cam", &reply), Result::Ok);
  EXPECT_EQ(reply.message.header.message_stream_id, 1u);
  PeerMessage m;
  // The messages after the onStatus come one by one, in order.
  ASSERT_EQ(peer.read_message(m), Result::Ok);
  EXPECT_TRUE(m.is_user_control(UserControlEvent::StreamBegin));
  EXPECT_EQ(m.u32_at(2), 1u);
  // The buffer length event, two video frames and one audio frame.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(peer.read_message(m), Result::Ok);

  EXPECT_EQ(kinds(std::span(peer.received()).first(mark)),
            (std::vector<std::string>{"5", "5", "6", "1", "20 _result", "20 _result"}));
  // Taken only now that reading is over: the log grows with each message and could move its
  // storage under an earlier span.
  const std::span<const PeerMessage> after(peer.received().data() + mark,
                                           peer.received().size() - mark);
  EXPECT_EQ(kinds(after),
            (std::vector<std::string>{"20 onStatus", "4 event 0", "4 event 3", "9", "9", "8"}));
  EXPECT_EQ(after[2].u32_at(2), 1u);
  EXPECT_EQ(after[2].u32_at(6), 3000u);
  const uint32_t timestamps[] = {0, 40, 20};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[3 + i].header.timestamp, timestamps[i]);
    EXPECT_EQ(after[3 + i].header.message_stream_id, 1u);
    EXPECT_EQ(after[3 + i].payload, pattern(5000, 3));
  }
  expect_log_matches_raw_bytes(peer);
}

TEST(RtmpPeerTest, RefusalsComeBackAsProtocolWithTheirStatus) {
  CannedServer server;
  server.refuse_connect = true;
  server.refuse_play = true;
  RtmpPeer peer;
  peer.set_pump(server.pump());
  ASSERT_EQ(peer.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_EQ(peer.handshake(), Result::Ok);
  CommandReply reply;
  // A refusal is a result of its own, Protocol, and the reply is still filled in, so the caller
  // can read the reason.
  ASSERT_EQ(peer.rtmp_connect({}, &reply), Result::Protocol);
  EXPECT_TRUE(reply.message.is_command("_error"));
  EXPECT_EQ(reply.status.level, "error");
  EXPECT_EQ(reply.status.code, "NetConnection.Connect.Rejected");
  EXPECT_EQ(reply.status.description, "canned refusal");
  EXPECT_EQ(reply.status.transaction_id, 1.0);
  // The refusal does not close the connection, so further commands still work on it.
  ASSERT_EQ(peer.create_stream(), Result::Ok);
  ASSERT_EQ(peer.play("cam", &reply), Result::Protocol);
  EXPECT_EQ(reply.status.code, "NetStream.Play.Failed");
  EXPECT_EQ(reply.message.header.message_stream_id, 0u);
}

TEST(RtmpPeerTest, WaitsEndWithTimeoutOrWhenTheServerCloses) {
  CannedServer server;
  RtmpPeer peer;
  ASSERT_NO_FATAL_FAILURE(open(peer, server));
  // Nothing answers this: the wait gives up at its deadline.
  ASSERT_EQ(peer.send_command("unknown", 0), Result::Ok);
  PeerMessage m;
  EXPECT_EQ(peer.wait_for_command("_result", m, 100), Result::Timeout);
  EXPECT_EQ(peer.wait_closed(100), Result::Timeout);
  ASSERT_EQ(peer.send_command("echo", 5), Result::Ok);
  ASSERT_EQ(peer.wait_for_command("_result", m), Result::Ok);
  ASSERT_EQ(peer.send_command("bye", 0), Result::Ok);
  EXPECT_EQ(peer.wait_closed(), Result::Ok);
  // After the close a read fails at once as Io, which keeps a lost connection apart from a quiet
  // one.
  EXPECT_EQ(peer.read_message(m, 100), Result::Io);
  // connect, unknown, echo and bye: the unanswered command did arrive.
  EXPECT_EQ(server.got.size(), 4u);
}

TEST(RtmpPeerTest, ReceiveBufferIsSetBeforeConnecting) {
  auto receive_buffer = [](int bytes) {
    CannedServer server;
    RtmpPeer peer;
    peer.set_receive_buffer(bytes);
    // No socket exists yet, so the peer has to remember the size and apply it when connecting.
    EXPECT_EQ(peer.fd(), -1);
    EXPECT_NO_FATAL_FAILURE(open(peer, server));
    int size = 0;
    socklen_t len = sizeof size;
    EXPECT_EQ(getsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    return size;
  };
  // A request for 4096 may show as up to 8192. Zero has to leave the system's default alone, which
  // the second check expects to be above 8192.
  const int small = receive_buffer(4096), usual = receive_buffer(0);
  // Linux doubles the value asked for.
  EXPECT_LE(small, 2 * 4096);
  EXPECT_GT(usual, 2 * 4096);
}

TEST(RtmpPeerTest, AnswersPingsOnlyWhenAsked) {
  for (bool pong : {false, true}) {
    SCOPED_TRACE(pong ? "auto pong" : "no pong");
    CannedServer server;
    RtmpPeer peer;
    ASSERT_NO_FATAL_FAILURE(open(peer, server));
    peer.set_auto_pong(pong);
    ASSERT_EQ(peer.send_command("ping", 0), Result::Ok);
    PeerMessage m;
    ASSERT_EQ(peer.read_message(m), Result::Ok);
    ASSERT_TRUE(m.is_user_control(UserControlEvent::PingRequest));
    // The echo's answer shows the server has read everything before it.
    ASSERT_EQ(peer.send_command("echo", 3), Result::Ok);
    ASSERT_EQ(peer.wait_for_command("_result", m), Result::Ok);
    // connect, ping and echo; with auto pong the answer to the ping sits between the last two, at
    // index 2.
    ASSERT_EQ(server.got.size(), pong ? 4u : 3u);
    if (pong) {
      // Event 7, the ping response, on chunk stream 2 with the timestamp of the request unchanged.
      EXPECT_EQ(server.got[2], (ParsedMessage{2, 4, 0, 0, 0, hex("0007 01020304")}));
    }
    EXPECT_EQ(server.got.back().payload, Amf().str("echo").num(3).null().bytes());
  }
}

TEST(RtmpPeerTest, HandshakeFailuresAndAHandshakeByHand) {
  {
    CannedServer server;
    server.s0 = 6;
    RtmpPeer peer;
    peer.set_pump(server.pump());
    ASSERT_EQ(peer.connect("127.0.0.1", server.port()), Result::Ok);
    EXPECT_EQ(peer.handshake(), Result::Handshake);
    EXPECT_FALSE(peer.handshake_done());
  }
  {
    CannedServer server;
    RtmpPeer peer;
    peer.set_pump(server.pump());
    ASSERT_EQ(peer.connect("127.0.0.1", server.port()), Result::Ok);
    // C0, then a C1 made of the time 7, four zero bytes and 1528 bytes of pattern: 1537 in all.
    const Bytes c0c1 = concat({hex("03 00000007 00000000"), pattern(1528, 5)});
    ASSERT_EQ(peer.send_raw(c0c1), Result::Ok);
    Bytes s;
    // S0, S1 and S2: 1 + 1536 + 1536 bytes, which puts the start of S2 at offset 1537.
    ASSERT_EQ(peer.recv_raw(3073, s), Result::Ok);
    EXPECT_EQ(server.c0c1, c0c1);
    EXPECT_EQ(s[0], 3);
    // The plain answer echoes C1 in S2, apart from bytes 4..7.
    EXPECT_EQ(part(s, 1537, 1541), part(c0c1, 1, 5));
    // C1 starts at offset 1 and S2 at 1537, so byte 8 of each is at 9 and 1545. The four bytes
    // before that are left out of the comparison.
    EXPECT_EQ(part(s, 1545, 3073), part(c0c1, 9, 1537));
  }
  {
    // A port bound but not listening: the connection is refused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The socket stays open until the connect has failed, so that no other process can take the
    // port and listen on it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    RtmpPeer peer;
    EXPECT_EQ(peer.connect("127.0.0.1", ntohs(addr.sin_port), 1000), Result::Io);
    EXPECT_FALSE(peer.connected());
    // Without a connection the handshake is a misuse by the caller, reported as Invalid and not as
    // Io.
    EXPECT_EQ(peer.handshake(), Result::Invalid);
    ::close(fd);
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

// A TLS server context with a throwaway self-signed certificate for
// localhost, made in memory.
std::unique_ptr<SSL_CTX, SslCtxFree> self_signed_context() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  KAVREL_CHECK(key != nullptr && cert != nullptr);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
  // Issuer equal to subject, and signed with its own key, is what makes it self-signed. The
  // signature covers the fields set above, so signing has to come last.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  KAVREL_CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  KAVREL_CHECK(ctx != nullptr);
  KAVREL_CHECK(SSL_CTX_use_certificate(ctx.get(), cert) == 1);
  KAVREL_CHECK(SSL_CTX_use_PrivateKey(ctx.get(), key) == 1);
  // The context holds its own references to the certificate and key, so the local ones can be
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

TEST(RtmpPeerTest, SpeaksRtmpOverTls) {
  // The canned server's TLS writes go through a socket BIO: a peer that
  // left early must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  auto ctx = self_signed_context();
  // The server keeps only a raw pointer, so ctx is declared first and is destroyed after it.
  CannedServer server(ctx.get());
  RtmpPeer peer;
  peer.set_pump(server.pump());
  // A host name: resolved (localhost may come as ::1 first, where nothing
  // listens) and sent as SNI.
  ASSERT_EQ(peer.connect_tls("localhost", server.port()), Result::Ok);
  ASSERT_EQ(peer.handshake(), Result::Ok);
  CommandReply reply;
  ASSERT_EQ(peer.rtmp_connect({}, &reply), Result::Ok);
  EXPECT_EQ(reply.status.code, "NetConnection.Connect.Success");
  ASSERT_EQ(peer.create_stream(), Result::Ok);
  ASSERT_EQ(peer.play("cam"), Result::Ok);
  PeerMessage m;
  // Audio is the last message the server sends for play, so this wait also reads past the two
  // video frames.
  ASSERT_EQ(peer.wait_for([](const PeerMessage &x) { return x.type() == 8; }, m), Result::Ok);
  EXPECT_EQ(m.payload, pattern(5000, 3));
  buffer::ByteReader body(server.got.at(0).payload);
  message::command::ConnectRequest request;
  double object_encoding = 0;
  ASSERT_EQ(message::command::decode_connect(body, request, object_encoding), Result::Ok);
  // The URL carries the name the caller gave, not the address it resolved to, and the rtmps scheme
  // because of TLS.
  EXPECT_EQ(std::string(request.tc_url),
            "rtmps://localhost:" + std::to_string(server.port()) + "/live");
  // Also shows that the peer records the bytes after decryption; the parser could make nothing of
  // TLS records.
  expect_log_matches_raw_bytes(peer);
}

}  // namespace
}  // namespace kavrel::test
