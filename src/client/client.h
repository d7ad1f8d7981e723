// Client: one RTMP or RTMPS client connection behind the kavrel_client_*
// functions, with its buffers, chunk streams and counters; the blocking
// set-up (connect, publish, play), the non-blocking sends and the receive
// pump of its polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/byte_buffer.h"
#include "chunk/state.h"
#include "chunk/writer.h"
#include "clock.h"
#include "ertmp/connect_caps.h"
#include "handshake/handshake.h"
#include "kavrel.h"
#include "media/codec_table.h"
#include "media/frame_info.h"
#include "result.h"
#include "transport/transport.h"
#include "transport/unique_fd.h"

namespace kavrel::client {

class DnsResolver;
struct SocketAddress;

// The C record kavrel_client_create reads.
using ClientConfig = ::kavrel_client_config;

enum class ClientState : uint32_t {
  Idle = 0,           // created, reset, or the last connect failed
  Handshaking = 1,    // TCP (and TLS) up, RTMP handshake running
  Connected = 2,      // handshake done, connect and createStream running
  StreamCreated = 3,  // publish or play may start
  // 4 is not used.
  Publishing = 5,
  Playing = 6,
};

// Slots of the internal interface; the C interface fills neither. The
// record and the texts are valid only during the call; the texts are not
// NUL-terminated and a pointer is null when its value is absent.
using FrameCallback = void (*)(const FrameInfo *frame);
using ReconnectRequestCallback = void (*)(const uint8_t *tc_url, uint64_t tc_url_length,
                                          const uint8_t *description, uint64_t description_length);

// Every blocking call (connect, publish, play) ends within this.
inline constexpr std::chrono::seconds kSetupTimeout{10};
// Bytes a reply wait may read from the socket.
inline constexpr uint64_t kReplyReadBudget = 262'144;
// Most bytes the receive buffer may hold unread, what was just read included.
inline constexpr size_t kReceiveLimit = 8'847'389;
// Messages one poll or receive step handles at most.
inline constexpr uint64_t kMessageBudget = 256;
// A playing poll reads in pieces of this, and stops once more than
// kPlayReadCap bytes came in the call.
inline constexpr size_t kPlayReadPiece = 65'536;
inline constexpr size_t kPlayReadCap = 262'143;
// The publishing side's receive step reads in pieces of this.
inline constexpr size_t kStepReadPiece = 4096;
inline constexpr uint32_t kPublishChunkSize = 4096;
inline constexpr uint32_t kMaxOutChunkSize = 65'536;
// Largest frame send_frame takes.
inline constexpr uint32_t kMaxFrameBytes = 4'194'304;
// Pings answered within one second; the next one is a protocol failure.
inline constexpr uint64_t kPingsPerWindow = 8;
// A WindowAckSize below this (but not 0) is ignored.
inline constexpr uint32_t kMinPeerWindow = 1024;
// The largest chunk size the server may set: lengths travel in 3 bytes.
inline constexpr uint32_t kMaxPeerChunkSize = 0xFFFFFF;
// A burst of received bytes past this makes the receive buffer shrink back.
inline constexpr size_t kReceiveShrinkThreshold = 524'288;

// How flush_nonblocking left the send buffer.
struct FlushOutcome {
  Result result = Result::Ok;                        // Io when the transport failed
  bool remaining = false;                            // bytes are still queued
  transport::IoWant want = transport::IoWant::None;  // of the last write that would block
};

// The fields are the connection's record; the operations below and the
// tests read and write them directly. One thread at a time.
class Client {
 public:
  // The default client on clock (which must outlive it).
  static std::unique_ptr<Client> create(const Clock &clock = steady_clock());
  // The client of a configuration record (null: the defaults). Invalid
  // when ca_file is not UTF-8; out is untouched then.
  static Result create(const ClientConfig *config, const Clock &clock,
                       std::unique_ptr<Client> &out);

  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client() { release(); }

  // Closes the connection without a word to the server and starts over
  // from Idle; the configuration and the names stay.
  void reset();
  // Closes the transport and frees every buffer; nothing is sent.
  void release();

  // Set-up calls: each blocks until its reply or the set-up deadline.
  Result connect(std::string_view url);
  Result publish();
  Result play();

  // Queues one frame and writes what the socket takes; never waits.
  Result send_frame(const FrameInfo *frame);
  // Keeps a publishing or playing client going: writes, reads, handles.
  Result poll(int32_t timeout_ms);
  // Ends a publishing client's stream without losing what is queued: writes
  // the send buffer out while serving the connection as a poll does, then
  // sends the end (TLS close_notify, TCP half-close) and waits for the
  // server's, at most timeout_ms in all (negative: no limit). Ok once the
  // server has read everything and ended its side; Timeout when that has
  // not happened by the deadline, with nothing dropped: a later call goes
  // on. unsent: the bytes the server's TCP has not acknowledged yet (0 on
  // Ok).
  Result finish(int32_t timeout_ms, uint64_t &unsent);

  // Receive pump.
  Result receive_step(int32_t timeout_ms);
  Result drain_after_close(uint64_t &counter);
  Result process_messages(uint64_t &counter);
  Result deliver_media(bool video, uint32_t timestamp, std::span<const uint8_t> body,
                       uint64_t &counter);
  void deliver_track_frame(uint32_t kind, uint32_t timestamp, uint8_t track_id,
                           const media::FourCc &fourcc, uint8_t packet_type, uint8_t frame_type,
                           std::span<const uint8_t> body);

  // Message exchange.
  Result send_command(uint32_t message_stream_id, std::span<const uint8_t> body,
                      TimePoint deadline);
  Result flush_until(TimePoint deadline);
  FlushOutcome flush_nonblocking();
  Result send_user_control(std::span<const uint8_t> body);
  Result on_user_control(std::span<const uint8_t> body);
  Result maybe_send_ack();
  // Reads and handles messages until a command named name arrives; its
  // whole payload comes back in body. budget is lowered by every byte read.
  Result wait_command(std::string_view name, TimePoint deadline, uint64_t &budget,
                      std::vector<uint8_t> &body);

  // The deadline a set-up call starts now.
  TimePoint setup_deadline() const;
  const Clock &clock() const { return *clock_; }
  // Frees the transport at once (a TLS session without close_notify).
  void close_transport();
  // n bytes of tx have left: the ack in flight comes n bytes closer.
  void account_sent(uint64_t n);
  // Bytes the next read may take without passing the receive limit.
  size_t receive_room() const;

  // Present while a queued Acknowledgement has not fully left tx: the tx
  // bytes still to be written until it has.
  std::optional<uint64_t> ack_in_flight;
  handshake::HandshakeState handshake;
  buffer::ByteBuffer tx = buffer::ByteBuffer::create();
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  chunk::state::ChunkStreams chunks;
  std::string app;
  std::string stream;
  std::vector<uint8_t> frame_scratch;
  std::optional<std::string> ca_file;
  transport::Transport transport;
  // Override of the set-up deadline, for tests.
  std::optional<Duration> connect_timeout;
  // Resolver for host names instead of the process-wide one, for tests.
  std::shared_ptr<DnsResolver> resolver;
  std::optional<TimePoint> ping_window_start;
  ertmp::ErtmpCaps peer_caps;
  FrameCallback on_frame = nullptr;
  ReconnectRequestCallback on_reconnect_request = nullptr;
  uint64_t ping_count = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_at_last_ack = 0;
  uint64_t out_chunk_size = chunk::writer::kDefaultChunkSize;
  chunk::writer::LastChunkHeaders last_headers{};
  ClientState state = ClientState::Idle;
  // 1: none; -1: the server closed a played stream and the -1 is still to
  // be reported.
  int32_t pending_close = 1;
  int32_t fd = -1;
  uint32_t stream_id = 0;
  uint32_t peer_window = 0;
  uint32_t publish_chunk_size = kPublishChunkSize;
  bool draining = false;
  // The end of the stream has gone out (finish): nothing more is written.
  bool end_sent = false;
  bool insecure = false;
  bool header_compression = true;

 private:
  explicit Client(const Clock &clock);

  // Where a received message is handled: the pump of the polls, or a
  // set-up call waiting for a command.
  struct Awaiting {
    std::string_view name;
    TimePoint deadline;
    bool matched = false;
  };

  Result run_connect(std::string_view url);
  Result run_handshake(TimePoint deadline);
  Result exchange_connect(bool tls, const std::string &host, uint16_t port, TimePoint deadline);
  Result wait_status(std::string_view expected_code, TimePoint deadline);
  Result poll_publishing(int32_t timeout_ms);
  Result poll_playing(int32_t timeout_ms);
  // The one table of received-message handling; awaiting null: the pump.
  Result handle_message(const chunk::state::MessageHeader &header, std::span<const uint8_t> payload,
                        uint64_t &counter, Awaiting *awaiting);
  // One chunk from rx; a message it completes comes back in header
  // (present) and payload. progressed: rx bytes were taken. Chunk when the
  // reader refuses the input.
  Result take_chunk(chunk::state::MessageHeader &header, std::vector<uint8_t> &payload,
                    bool &progressed);
  Result on_set_chunk_size(std::span<const uint8_t> body);
  // True when the value was taken.
  bool on_window_ack_size(std::span<const uint8_t> body);
  Result on_aggregate(const chunk::state::MessageHeader &header, std::span<const uint8_t> payload,
                      uint64_t &counter);
  void deliver_data(uint32_t timestamp, std::span<const uint8_t> body);
  void on_command(std::span<const uint8_t> body);
  // Reads at most len bytes (callers keep it within receive_room) straight
  // into rx, counting them: n as the transport's recv gives it. Invalid
  // when rx refuses to grow; the transport is closed then, since the
  // stream could not be followed any more.
  Result read_into_rx(size_t len, int64_t &n, transport::IoWant &want);
  // Waits for the socket to take data (or, for a TLS write that must read,
  // to give some), at most timeout_ms in all.
  Result wait_writable(transport::IoWant want, int32_t timeout_ms);
  bool tls_bytes_pending() const;
  // The two halves of finish: writing out the send buffer, then ending the
  // stream and waiting for the server's end.
  Result finish_writing(std::optional<TimePoint> deadline);
  Result await_server_end(std::optional<TimePoint> deadline);

  const Clock *clock_;
};

// Deadline-bounded operations of the set-up calls.

// Writes the buffer's whole unread window. With a client, its ack in
// flight is lowered by what leaves. Ok at once when nothing is unread.
Result write_all_until(transport::Transport &transport, buffer::ByteBuffer &buffer,
                       TimePoint deadline, const Clock &clock, Client *client = nullptr);
// Exactly n bytes, or Io when the stream ends first, Timeout at the deadline.
Result read_exact_until(transport::Transport &transport, size_t n, TimePoint deadline,
                        const Clock &clock, std::vector<uint8_t> &out);
// Ok when fd is ready for want (writable for Writable, else readable),
// Timeout at the deadline, Io when poll fails.
Result wait_ready_until(int32_t fd, transport::IoWant want, TimePoint deadline, const Clock &clock);
// One wait for readability of at most timeout_ms (negative: no limit).
void wait_readable(int32_t fd, int32_t timeout_ms);

// TCP connect over the addresses in order, each attempt given its share of
// the time left (the time left divided by the addresses not yet tried, at
// least 1 ms). Timeout when less than 1 ms is left before an address or
// the last attempt timed out; Io when every address failed otherwise.
Result tcp_connect(std::span<const SocketAddress> addresses, TimePoint deadline, const Clock &clock,
                   transport::UniqueFd &out);

// Milliseconds left until deadline, rounded down and capped at INT32_MAX;
// 0 once it has passed.
int32_t millis_left(TimePoint deadline, const Clock &clock);

}  // namespace kavrel::client
