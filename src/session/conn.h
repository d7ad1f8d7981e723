// Conn: the server side of one accepted RTMP connection, with its buffers,
// chunk streams, stream slot, event queue and the counters and marks the
// server's service pass consults; the receive path and the send flush.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "chunk/state.h"
#include "chunk/writer.h"
#include "clock.h"
#include "ertmp/connect_caps.h"
#include "ertmp/multitrack_media.h"
#include "handshake/handshake.h"
#include "media/codec_table.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "media/video_sync.h"
#include "message/amf0.h"
#include "message/shared_object.h"
#include "net/log.h"
#include "result.h"
#include "server/route_registry.h"
#include "server/stream_key.h"
#include "session/conn_event.h"
#include "session/conn_hooks.h"
#include "session/relay_queue.h"
#include "transport/transport.h"

namespace kavrel::session {

// Progress of a connection. The names are also the texts of log lines.
enum class ConnState : uint32_t {
  TcpAccepted = 0,
  Handshake = 1,
  Connected = 2,
  CapsNegotiated = 3,
  AppConnected = 4,
  StreamCreated = 5,
  Publishing = 6,
  Playing = 7,
  // Named only; a connection that closes keeps the state it had.
  Closing = 8,
  Closed = 9,
};

// The state's name; "Unknown" for a value outside the enumeration.
std::string_view format_debug(ConnState state);

// The first reason a connection was given for closing, and the level its
// close line is written at.
struct CloseReason {
  net::LogLevel level = net::LogLevel::DEBUG;
  std::optional<std::string> text;
};

// The connection's one stream, made by createStream.
struct StreamSlot {
  std::string name;
  uint32_t stream_id = 0;
  bool publishing = false;
  bool playing = false;
  bool paused = false;
  bool receive_audio = true;
  bool receive_video = true;
};

// A PingRequest still in tx: it counts as sent once the bytes_ahead bytes
// queued for the peer (own and relayed) up to and including it have left.
struct QueuedPing {
  TimePoint queued_at{};
  uint64_t bytes_ahead = 0;
  uint32_t value = 0;
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Limits of the receive path.
inline constexpr uint64_t kMaxUnprocessedBytes = 8u * 1024 * 1024;
inline constexpr uint32_t kMessageBudget = 256;
inline constexpr uint32_t kMaxReceiveIterations = 256;
// Iterations in a row without progress that one call tolerates.
inline constexpr uint32_t kMaxIdleIterations = 3;
// A drained send buffer is cut back to this.
inline constexpr size_t kTxKeepBytes = 4096;
// A drained relay queue keeps room for this many pieces.
inline constexpr size_t kRelayQueueKeep = 1024;
// Another this many bytes out of tx restamp the send-progress mark.
inline constexpr uint64_t kTxProgressBytes = 4096;
inline constexpr uint64_t kDefaultEventBudget = 8u * 1024 * 1024;
inline constexpr uint32_t kDefaultClientBufferMs = 3000;
// Messages one process_messages call takes at most.
inline constexpr uint32_t kMessagesPerCall = 256;
// Parts one aggregate message may carry.
inline constexpr uint32_t kMaxAggregateParts = 4096;
// PingRequests answered within one second; the next one closes.
inline constexpr uint64_t kPingAnswersPerSecond = 8;
// Window and bandwidth announced in the connect reply.
inline constexpr uint32_t kServerWindow = 2'500'000;
// ended_routes and released_routes hold at most this many pairs each.
inline constexpr size_t kMaxRouteEntries = 64;
// Decided tickets remembered per kind.
inline constexpr size_t kMaxDecidedTickets = 8;
// A connection's input waits (in rx and in the socket, so that TCP slows the
// sender) while its event queue is at either mark, until the relay has taken
// it down: well below the queue's limits (1024 events, 8 MiB), so that what
// one more message adds still fits.
inline constexpr size_t kEventQueueMark = 512;
inline constexpr uint64_t kEventBytesMark = 4u * 1024 * 1024;
// It also waits while more than this of the output its own input produced
// (replies, acknowledgements) is unsent: a peer that never reads cannot make
// tx grow. Relayed media do not count; the congestion rules bound those.
inline constexpr uint64_t kOwnOutputBound = 64 * 1024;

// Why a connection's input waits.
enum class InputHold : uint8_t {
  None = 0,
  // The relay has not taken its events down below the marks.
  Relay = 1,
  // Its peer has not read enough of its replies.
  Output = 2,
};

// The parts of an aggregate message not handled yet: they wait, like the
// input behind them, while the event queue is at its mark.
struct AggregateRest {
  std::vector<uint8_t> payload;
  // Where the next part's header starts, and the parts handled so far.
  size_t offset = 0;
  uint32_t parts = 0;
  // The aggregate's timestamp and its first part's, which the parts keep
  // their spacing from.
  uint32_t timestamp = 0;
  uint32_t first_timestamp = 0;
  uint32_t message_stream_id = 0;

  bool active() const { return !payload.empty(); }
};

// Output that a connection's own input produced, as a range of the running
// count of bytes queued in tx (see Conn::tx_end).
struct OutputRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The fields are the connection's record: the service pass, the relay and
// the command handlers read and write them directly. A Conn is used by the
// polling thread only.
class Conn {
 public:
  // A connection in TcpAccepted without transport; admission fills in id,
  // peer, transport, fd, routes, hooks and the server's limits. The clock
  // must outlive the Conn.
  static std::unique_ptr<Conn> create(const Clock &clock = steady_clock());

  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // Takes bytes read from the socket (none for a call that only works off
  // what is buffered) and runs the handshake or message steps over them.
  // Protocol when more than 8 MiB would stand unprocessed (the bytes are
  // not taken); otherwise the failure of a step, with the close reason
  // recorded; Invalid when rx or tx refuses to grow.
  Result on_receive(std::span<const uint8_t> bytes);

  // One step of the receive loop: on_receive runs it; tests run the loop
  // with a scripted step. budget is the call's message budget.
  using ReceiveStep = Result (*)(Conn &conn, uint32_t &budget, void *context);
  // The iteration rules of on_receive around step: stops when rx is empty
  // (outside Handshake), the message budget is spent (more_input set),
  // after 256 iterations, or after the fourth iteration in a row that
  // consumed nothing. A failing step's code comes back with the reason
  // "{} in state {}" recorded unless the step recorded its own.
  Result run_receive_loop(ReceiveStep step, void *context);

  // Sends what is queued (tx and the relayed pieces among its bytes, in
  // order) until the socket would block, with the send progress and ping
  // bookkeeping: gathered writes on a plain socket, each piece from where it
  // lies on TLS. Io when the socket fails (nothing else changes then); a
  // missing or gone transport sends nothing.
  Result flush();
  // Bytes queued for the peer and not sent yet: own bytes in tx and relayed
  // pieces.
  uint64_t queued_bytes() const { return tx.unread() + relay_queued; }
  bool output_drained() const { return tx.drained() && relay_queue.empty(); }

  // Frees the transport without a close_notify; fd becomes -1.
  void close_transport();

  // Backpressure on input.

  // Why input must wait now (None when it may be taken).
  InputHold input_waits() const;
  // Received input not handled yet: bytes in rx, or parts of an aggregate.
  bool input_buffered() const { return !rx.drained() || aggregate_rest.active(); }
  // Leaves the input where it is for a later pass: records why, and that the
  // peer counts as having sent data (it has: it waits here or in the socket).
  void hold_input(InputHold why);
  // The running count of bytes ever queued in tx: what left it plus what it
  // holds. Relayed pieces are not counted: they are placed by it.
  uint64_t tx_end() const { return tx_left_total + tx.unread(); }
  // Notes tx's bytes from the count from (up to tx_end) as this connection's
  // own output.
  void note_own_output(uint64_t from);
  // The bytes of own output that have not left tx yet.
  uint64_t own_output_unsent() const;

  // Writes the close line with the reason recorded first ("closed by
  // server" at DEBUG without one) and takes the reason text out.
  void log_close();

  // Keeps the first reason only; a later one is dropped with its level.
  void record_close_reason(net::LogLevel level, std::string text);

  // Restamps activity_mark when media_bytes or bytes_sent grew since the
  // last mark.
  void mark_activity();

  // Handshake driver: from TcpAccepted to Connected. progressed is false
  // when it waits for more bytes (success all the same). Handshake for a
  // C0 other than 3, with a reason that names the likely wrong client.
  Result drive_handshake(bool &progressed);
  // Answers a complete C1 with S0, S1 and S2 in tx (nothing queued without
  // a socket). answered is false while C1 is incomplete. Invalid when tx
  // refuses them.
  Result answer_c1(bool &answered);

  // Message processing after the handshake.

  // Where process_messages hands audio, video and data messages: the
  // connection's own ingest, or a test's observer. owned is the storage of a
  // whole message that body views (null for a part of an aggregate), which
  // the handler may take instead of copying body.
  struct MessageSink {
    Result (*media)(Conn &conn, uint32_t message_stream_id, uint32_t kind, uint32_t timestamp,
                    std::span<const uint8_t> body, std::vector<uint8_t> *owned, uint32_t &budget,
                    void *context);
    Result (*data)(Conn &conn, uint32_t message_stream_id, uint32_t timestamp,
                   std::span<const uint8_t> body, std::vector<uint8_t> *owned, void *context);
    void *context;
  };
  // Takes whole messages from rx while the call's budget lasts (it is
  // decremented per message and per aggregate part), handling control
  // messages here and dispatching the rest. more_input is set when the
  // budget or the 256 messages of one call stop it with input left. A
  // failure comes back with its close reason recorded: Chunk for a chunk
  // header the reader refuses, Io for another reader failure, Invalid or
  // Auth from a handler, Protocol for anything else.
  Result process_messages(uint32_t &budget);
  Result process_messages_with(uint32_t &budget, const MessageSink &sink);
  // One AMF0 command message (type 20, chunk stream 3, message stream 0) at
  // the chunk size in force; the writer's result.
  Result send_command(std::span<const uint8_t> payload);

  // Commands. Refusals are answers (_error or onStatus error) and leave the
  // connection open; only a reply that cannot be queued fails a command.

  Result on_command(std::span<const uint8_t> payload);
  // onStatus {level, code, description} on a message stream, logged first.
  Result send_on_status(uint32_t message_stream_id, std::string_view level, std::string_view code,
                        std::string_view description);
  // _error {level "error", code, description} echoing a transaction id.
  Result send_error(std::string_view code, std::string_view description, double transaction_id);
  // WindowAckSize, SetPeerBandwidth and SetChunkSize at the old chunk size,
  // then _result at the configured one, with the Enhanced RTMP answer when
  // caps is given.
  Result send_connect_result(const ertmp::ErtmpCaps *caps, double transaction_id);
  Result send_create_stream_result(uint32_t stream_id, double transaction_id);

  // The stream name of publish or play. name stays empty when a refusal
  // (bad_name_code or no_slot_code, on stream 0) was sent instead; a
  // failure is that send's.
  Result read_stream_name(std::span<const uint8_t> payload, bool publish,
                          std::string_view bad_name_code, std::string_view no_slot_code,
                          std::optional<std::string> &name);
  // Claims the route and publishes, or refuses; the slot must exist.
  Result start_publish(const std::string &name);
  // Plays the name on the slot, which must exist, scheduling init frames.
  Result start_play(const std::string &name);

  // Routes: the connection's side of the RouteRegistry.

  enum class RouteClaim : uint32_t { Claimed = 0, HeldElsewhere = 1, EndedRoutesFull = 2 };
  // Claims (app, name) and frees the route held before, which is noted as
  // ended. A refusal changes nothing; EndedRoutesFull keeps the old route.
  RouteClaim claim_route(std::string_view name);
  // Frees the claimed route and notes the routes of a publish that ends;
  // the slot's flags are left to the caller.
  void stop_publishing();
  // The registry no longer names this connection for its claimed route.
  void on_route_lost();
  // Appends to ended_routes, moving its oldest pair to released_routes
  // when it holds 64.
  void note_route_ended(std::string_view app, std::string_view name);
  // Puts the pair at the back of released_routes; a pair pushed out of the
  // full ring takes its queued events with it.
  void remember_released_route(std::string_view app, std::string_view name);
  // Whether the event was queued after this connection's latest route end,
  // so under a claim made since: no release of a route it ended concerns it.
  bool queued_after_route_end(const ConnEvent &event) const {
    return event.serial > route_end_serial;
  }
  // Whether an event was queued for the pair after the latest route end: the
  // route has been claimed again and published to, which ends its released
  // state as queue_event does for a pair already in released_routes.
  bool republished_since_route_end(server::StreamKeyView key) const;
  // The name under which queued events are published.
  std::string_view route_name() const;

  // Authorization hooks.

  enum class AuthDecision { Allow, Refuse, Pending };
  // Whether any slot other than the publish (play) authorization pair is set,
  // which makes the default policy refuse.
  bool has_hooks_besides_publish_auth() const;
  bool has_hooks_besides_play_auth() const;
  // The hooks' decision on a publish or play of name; Pending has recorded
  // the request.
  AuthDecision authorize_publish(const std::string &name);
  AuthDecision authorize_play(const std::string &name);
  // Drops both pending requests without a reply, their tickets decided.
  void cancel_pending_auth();
  // Settles the pending request of that ticket: starts it or refuses it.
  // Another ticket, or nothing pending, does nothing (Ok).
  Result resolve_publish_auth(uint64_t ticket, bool allow);
  Result resolve_play_auth(uint64_t ticket, bool allow);
  // A ticket once decided, among the last 8 per kind.
  static void remember_ticket(std::vector<uint64_t> &tickets, uint64_t ticket);
  // Hands a parsed shared-object message to the hooks that want it.
  void offer_shared_object(const message::SharedObjectMessage &message);

  // Liveness checks of the service pass.

  // Ok; Protocol when the peer is to be dropped (send stall, unanswered
  // pings); Invalid when a PingRequest cannot be queued.
  Result keepalive();
  bool setup_timed_out() const;
  // Denies a pending authorization of at least that age; true when one was.
  bool expire_pending_auth(Duration timeout);
  // Forgets the pings that left 10 or more whole seconds before now.
  static void drop_stale_pings(std::unordered_map<uint32_t, TimePoint> &pings, TimePoint now);
  // Queues a PingRequest with the next value.
  Result queue_ping();

  // Media and data ingest of a publishing connection: kind 0 audio, 1 video
  // (anything else is a caller's fault and aborts); budget is the running
  // processing call's message budget. Ok also for a message that is not
  // relayed; Protocol for a malformed multitrack message (or a budget spent
  // while the admission hook checks its tracks), Auth when the admission
  // hook refuses, Invalid when the event queue refuses. owned, when given,
  // holds exactly the bytes body views; a queued event takes them over
  // instead of a copy (it is left empty then).
  Result on_media(uint32_t message_stream_id, uint32_t kind, uint32_t timestamp,
                  std::span<const uint8_t> body, uint32_t &budget,
                  std::vector<uint8_t> *owned = nullptr);
  Result on_data_message(uint32_t message_stream_id, uint32_t timestamp,
                         std::span<const uint8_t> body, std::vector<uint8_t> *owned = nullptr);

  // Media ingest (conn_ingest.cpp).

  // Queues one message for the relay: received is the body as it came (a
  // copy is queued), stripped the body after ModEx stripping (the same span
  // when nothing was stripped), from which the event's facts are worked
  // out; it is not kept. Invalid, with nothing queued, for a body over the
  // largest message the chunk reader takes, a queue of 1024 events, or a
  // queue whose bytes would pass event_budget; the last two record the
  // close reason "event queue full ({} events, {} bytes)". An accepted
  // event's route leaves released_routes.
  Result queue_event(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> received,
                     std::span<const uint8_t> stripped);
  // Refreshes the stream description from an onMetaData body (direct or in
  // @setDataFrame); any other body changes nothing. Never fails: parsing
  // stops quietly where the body stops making sense.
  void on_metadata(std::span<const uint8_t> body);
  // The codec tags, the values from onMetaData and the colour information
  // all become none.
  void reset_stream_description();
  // Hands one track of a multitrack message to the frame hook, its body
  // copied into frame_scratch for the call.
  void deliver_track_frame(const std::function<void(const FrameInfo *)> &hook, uint32_t kind,
                           uint32_t timestamp, const ertmp::multitrack_media::Track &track);

  // Relay writes (relay_writes.cpp).

  // Message stream that media to this peer go out on: the slot's, else 1.
  uint32_t media_stream_id() const;
  // One whole audio (0), video (1) or data (2, 3) message into tx with a
  // header compressed against last_headers when header_compression is set;
  // bytes_sent grows by the payload. The chunk writer's failure otherwise
  // (Invalid past 0xFFFFFF bytes, a kind above 3 or a full tx).
  Result send_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload);
  Result send_data_message(uint32_t timestamp, std::span<const uint8_t> payload);
  // Appends to headers only the chunk header of a message whose chunks were
  // encoded elsewhere (encoded_size bytes after the header), compressed and
  // recorded against last_headers like send_media; header_length is its
  // size. bytes_sent grows by the message length, relay_backlog by
  // encoded_size plus the header. Invalid for a length above 0xFFFFFF or a
  // kind above 3, and when headers refuses to grow; nothing changes then.
  Result write_relay_header(uint32_t kind, uint32_t timestamp, uint64_t message_length,
                            uint64_t encoded_size, buffer::ByteBuffer &headers,
                            size_t &header_length);
  // Sends the slices with gathered writes of at most 512 slices each, for as
  // long as each write takes something; from the first that takes nothing
  // (or at once on a TLS or gone transport) the exact remainder goes into
  // tx. relay_backlog becomes 0. Io on a socket error (what went out stays
  // sent, nothing is copied); Invalid when tx refuses the remainder. On a
  // plain socket nothing may be queued (output_drained), or the slices
  // would overtake it.
  Result write_vectored(std::span<const transport::ByteSlice> slices);
  // Queues a relayed message behind everything queued so far: its chunk
  // header, chosen and recorded as by write_relay_header (scratch holds it
  // meanwhile), and a reference to its chunks, which stay shared. bytes_sent
  // grows by the message length; relay_backlog does not change. A message no
  // bigger than a piece is copied into tx instead. Invalid as for
  // write_relay_header, or when tx refuses a copy; nothing changes then.
  Result queue_relayed(uint32_t kind, uint32_t timestamp, uint64_t message_length,
                       const buffer::SharedRef &chunks, buffer::ByteBuffer &scratch);

  const Clock &clock() const { return *clock_; }

  handshake::HandshakeState handshake;
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  buffer::ByteBuffer tx = buffer::ByteBuffer::create();
  chunk::state::ChunkStreams chunks;
  std::string peer;
  std::string app;
  // Replaces the slot name where routes are named; nothing sets it.
  std::string route_override;
  EventQueue events;
  std::vector<uint64_t> decided_publish_tickets;
  std::vector<uint64_t> decided_play_tickets;
  // At most 64 each.
  std::vector<server::StreamKey> ended_routes;
  std::deque<server::StreamKey> released_routes;
  // Events queued so far, and their count when a route last ended: an event
  // whose serial is above the latter was queued under a later claim.
  uint64_t events_queued = 0;
  uint64_t route_end_serial = 0;
  std::optional<std::string> last_publish_name;
  std::optional<std::string> video_codec_tag;
  std::optional<std::string> audio_codec_tag;
  std::vector<uint8_t> frame_scratch;
  std::optional<double> frame_rate;
  std::optional<uint32_t> video_width;
  std::optional<uint32_t> video_height;
  std::optional<uint32_t> audio_sample_rate;
  std::optional<uint32_t> audio_channels;
  std::optional<media::init_cache::ColorInfo> color_info;
  std::optional<PendingAuth> pending_publish_auth;
  std::optional<PendingAuth> pending_play_auth;
  std::optional<std::string> claimed_route;
  CloseReason close_reason;
  transport::Transport transport;
  TimePoint activity_mark{};
  TimePoint created_at{};
  std::optional<TimePoint> last_init_sent;
  std::optional<TimePoint> tx_progress_mark;
  std::optional<TimePoint> rx_mark;
  std::optional<TimePoint> stall_since;
  std::optional<QueuedPing> queued_ping;
  std::optional<TimePoint> last_ping_sent;
  std::optional<TimePoint> ping_window_start;
  uint64_t congestion_backlog = 0;
  std::optional<TimePoint> congested_since;
  // What of its stream's video this player can decode, by track; the relay
  // holds back what it cannot. Restarted by play, unpause, receiveVideo
  // back on and video of another publisher.
  media::VideoSync video_sync;
  ertmp::ErtmpCaps caps;
  // PingRequests that left tx, by value, with the time they left.
  std::unordered_map<uint32_t, TimePoint> pings_outstanding;
  uint64_t rx_total = 0;
  uint64_t rx_acked = 0;
  uint64_t media_bytes = 0;
  uint64_t media_bytes_at_publish = 0;
  uint64_t activity_media_bytes = 0;
  uint64_t activity_bytes_sent = 0;
  uint64_t bytes_sent = 0;
  int64_t id = 0;
  std::optional<StreamSlot> slot;
  uint64_t dropped_frames = 0;
  uint64_t event_budget = kDefaultEventBudget;
  ConnHooks hooks;
  std::shared_ptr<server::RouteRegistry> routes;
  uint64_t bytes_since_tx_mark = 0;
  uint64_t relay_backlog = 0;
  uint64_t ping_answers = 0;
  double object_encoding = 0;
  chunk::writer::LastChunkHeaders last_headers{};
  ConnState state = ConnState::TcpAccepted;
  uint32_t chunk_size_configured = chunk::writer::kDefaultChunkSize;
  uint32_t chunk_size = chunk::writer::kDefaultChunkSize;
  // The peer's WindowAckSize; 0 sends no Acknowledgements.
  uint32_t peer_window = 0;
  int32_t fd = -1;
  uint32_t last_stream_id = 0;
  uint32_t next_ping_value = 1;
  uint32_t client_buffer_ms = kDefaultClientBufferMs;
  bool connect_done = false;
  bool init_pending = false;
  bool header_compression = true;
  bool init_deferred = false;
  bool stream_active = false;
  bool publish_auth_blocked = false;
  bool play_auth_blocked = false;
  // The last on_receive stopped on its message budget, or because input
  // waits, with input left.
  bool more_input = false;
  // Why the last receive (or the pass, leaving the socket unread) let input
  // wait; None once input was taken without waiting.
  InputHold input_hold = InputHold::None;
  // An aggregate whose parts wait; handled before anything else in rx.
  AggregateRest aggregate_rest;
  // The key of the route that events are queued under, made again when the
  // route's app or name changes, and shared by those events.
  StreamRef route_ref;
  // Bytes that have left tx since the connection began.
  uint64_t tx_left_total = 0;
  // Relayed messages still owed to the peer, among tx's bytes, and their
  // unsent bytes.
  RelayQueue relay_queue;
  uint64_t relay_queued = 0;
  // Own output still in tx, in order; a range leaves once it has been sent.
  std::deque<OutputRange> own_output;
  // Partly received input (messages in progress, unprocessed bytes) as the
  // server last noted it against its budget.
  uint64_t input_held = 0;

 private:
  explicit Conn(const Clock &clock);

  // The handshake or message step for the current state.
  static Result run_step(Conn &conn, uint32_t &budget, void *context);
  // Queues an Acknowledgement when another peer window has arrived.
  Result acknowledge();
  // Send-progress and ping bookkeeping for n > 0 bytes that left tx or a
  // gathered write.
  void note_sent(uint64_t n, TimePoint now);
  // The unsent bytes in send order, as slices (at most out's size of them);
  // their count.
  size_t gather_unsent(std::span<transport::ByteSlice> out) const;
  // Takes n bytes that left off the front of what is queued.
  void advance_sent(uint64_t n);
  // The chunk header of a relayed message into headers, chosen against and
  // recorded in last_headers; bytes_sent grows by the length.
  Result write_media_header(uint32_t kind, uint32_t timestamp, uint64_t message_length,
                            buffer::ByteBuffer &headers, size_t &header_length);
  // queue_event, taking the received body over from owned when given (it
  // holds exactly the bytes of received).
  Result queue_event_from(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> received,
                          std::vector<uint8_t> *owned, std::span<const uint8_t> stripped);

  // Message handling (conn_messages.cpp).
  // payload is the message, whose storage the media and data handlers may
  // take.
  Result dispatch_message(const chunk::state::MessageHeader &header, std::vector<uint8_t> &payload,
                          uint32_t &budget, const MessageSink &sink);
  Result on_set_chunk_size(std::span<const uint8_t> body);
  void on_window_ack_size(std::span<const uint8_t> body);
  Result on_user_control(std::span<const uint8_t> body);
  // Takes the aggregate's storage into aggregate_rest and hands its parts
  // on until it ends or input must wait.
  Result on_aggregate(const chunk::state::MessageHeader &header, std::vector<uint8_t> &payload,
                      uint32_t &budget, const MessageSink &sink);
  // The parts of aggregate_rest, from where it stands, while input may be
  // taken; aggregate_rest is emptied once the last one is handled.
  Result aggregate_parts(uint32_t &budget, const MessageSink &sink);
  // Records why a message's handler failed; the result the call returns.
  Result handler_failed(uint8_t type_id, size_t length, uint32_t message_stream_id, Result rc);
  void on_shared_object(std::span<const uint8_t> body);
  // A protocol-control or user-control message on chunk stream 2.
  Result write_control(uint8_t type_id, std::span<const uint8_t> body);
  // A command message on chunk stream 3 and a message stream.
  Result write_command(uint32_t message_stream_id, std::span<const uint8_t> payload);

  // Commands (conn_commands.cpp, conn_stream_commands.cpp).
  Result on_connect(std::span<const uint8_t> payload);
  Result on_create_stream(std::span<const uint8_t> payload);
  Result on_publish(std::span<const uint8_t> payload);
  Result on_play(std::span<const uint8_t> payload);
  Result on_seek(std::span<const uint8_t> payload);
  Result on_pause(std::span<const uint8_t> payload);
  Result on_close_stream(std::span<const uint8_t> payload);
  // deleteStream and FCUnpublish, and closeStream once it applies.
  Result end_stream();
  Result on_receive_flag(std::span<const uint8_t> payload, bool audio);
  Result on_release_stream(std::span<const uint8_t> payload);
  Result refuse_publish(std::string_view description);
  Result refuse_play(std::string_view description);
  // The user-control messages of a play start.
  Result write_stream_begin(uint32_t stream_id);
  Result write_set_buffer_length(uint32_t stream_id, uint32_t milliseconds);

  const Clock *clock_;
};

// The codec tag of a FourCC: none for the wildcard (first byte '*'), the
// four bytes when they are valid UTF-8, else "fourcc:" and eight lowercase
// hexadecimal digits.
std::optional<std::string> fourcc_text(const media::FourCc &fourcc);

// A String (is_string) or Long String, marker included, shorter than 64
// bytes, read into text; the text read, or none for a wrong marker, a
// longer text or a body cut short.
std::optional<std::string_view> read_metadata_key(buffer::ByteReader &r, bool is_string,
                                                  char (&text)[amf0::kShortStringCapacity]);

}  // namespace kavrel::session
