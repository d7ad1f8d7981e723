// Server: the object behind the server family of exported functions, with
// its listeners, TLS handshakes in flight, admitted connections and the
// service loop that kavrel_server_poll drives.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clock.h"
#include "kavrel.h"
#include "result.h"
#include "server/init_cache.h"
#include "server/input_limits.h"
#include "server/interleave.h"
#include "server/orphan_queue.h"
#include "server/player_index.h"
#include "server/relay.h"
#include "server/release_set.h"
#include "server/route_registry.h"
#include "server/stream_key.h"
#include "session/conn.h"
#include "session/conn_event.h"
#include "session/conn_hooks.h"
#include "transport/tls_server.h"
#include "transport/transport.h"
#include "transport/unique_fd.h"

namespace kavrel::server {

// The C record itself: the library reads it as the application wrote it.
using ServerConfig = ::kavrel_server_config;

// The layout is part of the C interface.
static_assert(sizeof(ServerConfig) == 56 && alignof(ServerConfig) == 8);
static_assert(offsetof(ServerConfig, cert_file) == 16 && offsetof(ServerConfig, key_file) == 24 &&
              offsetof(ServerConfig, max_pending_tls_per_ip) == 44 &&
              offsetof(ServerConfig, max_conns_per_ip) == 48);

inline constexpr int32_t kDefaultMaxConnections = 256;
inline constexpr int32_t kDefaultPerIpLimit = 4;
inline constexpr uint32_t kMinChunkSize = 128;
inline constexpr uint32_t kMaxChunkSize = 65536;
inline constexpr std::string_view kDefaultPort = "1935";
inline constexpr int kListenBacklog = 128;
// Sockets one poll call accepts at most.
inline constexpr size_t kMaxAcceptsPerPoll = 256;
// TLS handshakes in flight when no connection limit applies.
inline constexpr size_t kMaxPendingWithoutLimit = 128;
inline constexpr Duration kTlsHandshakeTimeout = std::chrono::seconds(10);
// One socket read, and what one pass reads of one connection before it
// moves on, so a fast publisher cannot starve the others. The allowance
// (like the relay's delivery budget) is set for a poll call kAllowanceTick
// after the last and grows with the time between them, so that a caller
// that polls less often is served at the same rate per second.
inline constexpr size_t kReadPieceBytes = 65536;
inline constexpr uint64_t kReadBytesPerPass = 262144;
inline constexpr Duration kAllowanceTick = std::chrono::milliseconds(20);
// The most time that counts: a poll call after a long stall (a stopped
// process, a suspended machine) must still end in bounded time, and every
// publisher with a backlog would otherwise be read and relayed for the
// whole of it at once. Two seconds leave room for callers that poll once a
// second and sometimes late.
inline constexpr Duration kMaxAllowanceSpan = std::chrono::seconds(2);
// Calls without new bytes for a connection whose message budget ran out,
// per pass at kAllowanceTick (they grow with the allowance).
inline constexpr uint32_t kMoreInputCalls = 3;
// Init frames go to one player at most this often.
inline constexpr Duration kInitFramePacing = std::chrono::seconds(1);

// Fixed limits of the server side.
inline constexpr Duration kCongestionTimeout = std::chrono::seconds(15);
// Age at which a pending asynchronous authorization is denied.
inline constexpr Duration kAuthTimeout = std::chrono::seconds(15);
inline constexpr uint64_t kCacheBudget = 64u * 1024 * 1024;
// Partly received messages one connection may hold.
inline constexpr uint64_t kPartialMessageLimit = 32u * 1024 * 1024;
// Partly received input all connections together may hold: the storage of
// their messages in progress and their unprocessed bytes. Past it the
// largest holders are closed, so the server's memory for input stays well
// below a small machine's whatever the peers declare.
inline constexpr uint64_t kPartialMessageBudget = 256u * 1024 * 1024;
// Bytes of queued events per connection, and of the orphan queue.
inline constexpr uint64_t kEventBudget = 8u * 1024 * 1024;
// Relay deliveries per poll call at kAllowanceTick.
inline constexpr uint64_t kDeliveryBudget = 4096;
// A player whose backlog passes the threshold is congested until a restart
// point finds it at half of it; at the limit it is dropped.
inline constexpr uint64_t kCongestionThreshold = 4u * 1024 * 1024;
inline constexpr uint64_t kCongestionRecovery = kCongestionThreshold / 2;
inline constexpr uint64_t kBacklogLimit = 32u * 1024 * 1024;

// What the C interface fixes and tests may change through the internal
// create path.
struct ServerSettings {
  // Relay deliveries per poll call, shared by its two service passes, at
  // kAllowanceTick since the last call.
  uint64_t delivery_budget = kDeliveryBudget;
  // Server-wide bytes of partly received input.
  uint64_t partial_message_budget = kPartialMessageBudget;
};

// base for a span of time measured against kAllowanceTick: base itself for
// a span up to the tick, proportionally more up to kMaxAllowanceSpan,
// saturating.
uint64_t allowance_for(uint64_t base, Duration since_last);

// One listening socket. tls_context is valid exactly when the server speaks
// RTMPS.
struct Listener {
  transport::TlsServerContext tls_context;
  transport::UniqueFd fd;
};

// An accepted TLS socket whose handshake has not finished; dropping it
// frees the session, which closes the socket.
struct PendingHandshake {
  std::string peer;
  std::string ip_key;
  transport::TlsMidHandshake handshake;
  TimePoint deadline{};
};

// The bind text of a listen address: host and port (default 1935), an
// empty host as the IPv4 wildcard, an IPv6 host in brackets. Invalid for a
// malformed bracket form; the port is not checked here.
Result listen_address(std::string_view address, std::string &bind_text);

// The key under which connections count against the per-IP limits: the
// address of a socket-address text without its port (an IPv4-mapped IPv6
// address as its IPv4 form, other IPv6 addresses in RFC 5952 form, no
// scope); for any other text, the part before its last ':'.
std::string peer_ip_key(std::string_view peer);

// A peer address as connection lines show it: "a.b.c.d:port", or
// "[v6]:port" with the RFC 5952 text (an IPv4-mapped address as
// "::ffff:a.b.c.d") and a numeric "%scope" when it has one.
std::string socket_address_text(const sockaddr_storage &address);

class Server {
 public:
  using Conns = std::vector<std::unique_ptr<session::Conn>>;

  // Checks and loads the TLS files when the configuration turns TLS on
  // (Invalid for a null, non-UTF-8 or empty path or files that do not
  // load), then create_with_acceptor. The clock must outlive the server.
  static Result create(const ServerConfig &config, const Clock &clock, std::unique_ptr<Server> &out,
                       const ServerSettings &settings = {});
  // A server with the given TLS context (an empty one for plain RTMP);
  // max_connections 0 is stored as 256.
  static std::unique_ptr<Server> create_with_acceptor(const ServerConfig &config,
                                                      transport::TlsServerContext tls,
                                                      const Clock &clock,
                                                      const ServerSettings &settings = {});

  ~Server() { release(); }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds one more listener: Invalid for a malformed address, Io when it
  // cannot be bound. A failure changes nothing.
  Result listen(std::string_view address);
  // Resolves and binds a bind text; the non-blocking listening socket, or
  // -1. Sets listening on success.
  int32_t bind_listener(std::string_view bind_text);
  // Makes a Conn of a connection ready to talk RTMP, under the connection
  // limits; a refused one is closed at once, silently.
  void admit_connection(transport::Transport transport, std::string peer);

  // One round of serving (Invalid at once when not listening), then a sleep
  // of timeout_ms when it is above 0.
  Result poll(int32_t timeout_ms);
  // One sweep over the connections. only_ids (ascending), when given, limits
  // the socket reads to those connections; deliveries is the poll call's
  // relay count.
  void service_pass(const std::vector<int64_t> *only_ids, uint64_t &deliveries);

  // Closes every listener, handshake in flight and connection, silently,
  // and empties the caches; the server may listen again.
  void stop();
  // Frees everything; the destructor runs it too.
  void release();

  // Stream bookkeeping and relaying, run by the service pass.

  // Moves every connection's ended routes into its ring of released routes,
  // reporting them with the ring's pairs, and forgets what was cached for a
  // released stream on that connection's behalf (the cache entry goes when
  // no other publisher lists the stream).
  ReleaseSet collect_stream_releases();
  void release_all_streams();
  std::vector<session::ConnEvent> take_relay_list();
  // Relays the pass's events to their players in order: cache update
  // (unless the event's route was released or its publisher is gone),
  // congestion control, one chunk encoding per event and chunk size queued
  // by reference for every player, one gathered write per player that had
  // nothing queued before. A player whose init frames are
  // still due (pending or paced) is passed over; a video frame that a
  // player could not decode (no keyframe of its tracks was relayed to it
  // since its video started or broke off) is held back from it after the
  // congestion rules have passed it. Players it closes are added
  // to removal. Events past the poll call's delivery budget go back to their
  // publisher's queue (where they hold its input back while the queue is at
  // its mark), or to the orphans when it is gone.
  void relay_events(std::vector<session::ConnEvent> relay_list, const ReleaseSet &releases,
                    std::vector<size_t> &removal, uint64_t &deliveries);
  // The positions in conns of the players that the relay would hand the
  // event to now, in order (the stream's players that take its kind now),
  // before congestion control: what relay_events chooses, from the same
  // index, filed anew from the connections first.
  void relay_players(const session::ConnEvent &event, std::vector<size_t> &out);
  // Init frames for a player whose frames are due; true when sending failed
  // and the player's transport was closed.
  bool send_init_frames(session::Conn &conn);
  // A departing connection's queued events, for the next relay.
  void push_orphans(std::vector<session::ConnEvent> events);
  // Drops what was cached on behalf of a departing publisher.
  void forget_publisher(int64_t id);
  void clear_stream_caches();

  const Conns &conns() const { return conns_; }
  const std::vector<Listener> &listeners() const { return listeners_; }
  const std::vector<PendingHandshake> &pending_handshakes() const { return pending_handshakes_; }
  const ServerConfig &config() const { return config_; }
  const std::shared_ptr<RouteRegistry> &routes() const { return routes_; }
  int64_t next_conn_id() const { return next_conn_id_; }
  uint64_t accept_cursor() const { return accept_cursor_; }
  bool listening() const { return listening_; }
  const transport::TlsServerContext &tls_context() const { return tls_context_; }
  const InitCache &init_cache() const { return init_cache_; }
  const PublisherStreams &publisher_streams() const { return publisher_streams_; }
  const OrphanQueue &orphans() const { return orphans_; }
  const ServerSettings &settings() const { return settings_; }
  // What the connections hold of partly received input, as last noted.
  uint64_t input_held_total() const { return input_held_total_; }
  // Where the relay's shared encodings come from and go back to.
  const buffer::SharedBufferPool &encoding_pool() const { return *relay_.pool; }
  // The connection with that id, or null.
  session::Conn *find_conn(int64_t id) const;

 private:
  Server(const ServerConfig &config, transport::TlsServerContext tls, const Clock &clock,
         const ServerSettings &settings);

  // max_connections reached by established connections plus handshakes in
  // flight (never when it is negative).
  bool at_connection_limit() const;
  void advance_pending_handshakes();
  void accept_connections();
  // One accepted socket on listener: TLS handshake or plain admission.
  void take_accepted(const Listener &listener, int32_t fd, std::string peer);
  // Watches a newly admitted plain connection's socket for input.
  void watch_input(const session::Conn &conn);
  // Collects the ids of the watched connections that have input (or an
  // end of stream) waiting.
  void gather_ready_input();
  // False only for a plain socket known to have nothing to read now: a read
  // would just report that it would block.
  bool may_have_input(const session::Conn &conn) const;
  // Reads the connection's socket for one pass, spending more_calls on
  // processing that lags behind; true when it is to close.
  bool read_input(session::Conn &conn, uint32_t &more_calls);
  // Notes what the connection at position holds of partly received input
  // after its turn; past the server's budget the largest holders are closed
  // (added to removal, their routes dropped) and their input freed. True
  // when the connection at position is one of them.
  bool note_input_held(size_t position, std::vector<size_t> &removal);
  // A refused connection's line, at most once a second per reason.
  void log_refusal(Refusal why, std::string_view peer, int64_t limit);
  // Removes the connections at the given positions, writing close lines.
  void remove_connections(std::vector<size_t> &removal);
  void forget_peer(const session::Conn &conn);

  // Relay steps (relay.cpp).
  bool may_update_cache(const session::ConnEvent &event, const ReleaseSet &releases) const;
  // The event's players among those filed at the last refresh of the index.
  void choose_players(const session::ConnEvent &event, std::vector<size_t> &out) const;
  // Queues the event for the player at that position, by reference to the
  // shared encoding, noting a player with nothing queued for the write at
  // the end of the call; a failure leaves the player to be closed.
  Result deliver(const session::ConnEvent &event, size_t position);
  // The current event's encoding at that chunk size, made on first use.
  Result encoding_for(const session::ConnEvent &event, uint32_t chunk_size, size_t &slot);
  // Sends what the call queued for the players noted by deliver.
  void write_direct(std::vector<size_t> &removal);
  // Drops what a stream cached on the publisher's behalf once the publisher
  // released its route.
  void release_cached_stream(int64_t publisher, const StreamKey &key);

  const Clock &clock_;
  Conns conns_;
  std::vector<Listener> listeners_;
  std::vector<PendingHandshake> pending_handshakes_;
  std::shared_ptr<RouteRegistry> routes_ = std::make_shared<RouteRegistry>();
  ServerConfig config_;
  ServerSettings settings_;
  session::ConnHooks hooks_;
  transport::TlsServerContext tls_context_;
  uint64_t accept_cursor_ = 0;
  int64_t next_conn_id_ = 1;
  bool header_compression_ = true;
  bool listening_ = false;
  // Established connections per peer IP key, so admission need not derive
  // the key of every connection again.
  std::unordered_map<std::string, uint32_t> conns_per_ip_;
  // The sum of the connections' input_held.
  uint64_t input_held_total_ = 0;
  RefusalLog refusals_;
  // Init frames per stream, the streams cached for each publisher, and the
  // events of departed publishers waiting for the next relay.
  InitCache init_cache_{kCacheBudget};
  PublisherStreams publisher_streams_;
  OrphanQueue orphans_{kEventBudget};
  // When the last poll call began, and the allowances it set from the time
  // since the one before.
  std::optional<TimePoint> last_poll_;
  uint64_t read_allowance_ = kReadBytesPerPass;
  uint32_t more_input_calls_ = kMoreInputCalls;
  uint64_t delivery_allowance_ = kDeliveryBudget;
  // Start stream of the next pass's interleaving; never reset.
  uint64_t interleave_rotation_ = 0;
  // Plain connections' sockets, watched for input so that a pass does not
  // ask every idle socket in turn; the pass's readiness answer, by id.
  transport::UniqueFd readiness_;
  std::vector<epoll_event> ready_events_;
  std::vector<int64_t> ready_ids_;
  // Connections whose socket could not be watched (rare: epoll refused it).
  std::vector<int64_t> unwatched_;
  // The pass's socket reads land here.
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kReadPieceBytes);
  RelayScratch relay_;
  // The players of each stream, filed again at each relay.
  PlayerIndex player_index_;
  // One connection's pairs during a collection of stream releases.
  std::vector<StreamKey> release_pairs_;
};

}  // namespace kavrel::server
