// Link: one non-blocking RTMP client connection of the benchmarks,
// publisher or player, that sets itself up: the tests' PeerLink (the
// library's handshake steps, chunk reader and writer; pings and
// acknowledgements answered) with connect, createStream and publish or play
// from the library's command codecs. The owner polls its socket and calls
// in; the link never blocks.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "clock.h"
#include "result.h"
#include "support/peer_link.h"
#include "transport/unique_fd.h"

namespace kavrel::fanout {

// Every link talks to this app; the stream name is the link's own.
inline constexpr std::string_view kApp = "live";

// A steady-clock reading as nanoseconds since the clock's epoch: the form
// in which threads hand times to one another.
inline int64_t to_ns(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class Link {
 public:
  enum class Role : uint8_t { Publisher, Player };
  // In order; a link moves forward only, or to Failed.
  enum class Phase : uint8_t {
    TcpConnect,
    Handshake,
    AppConnect,    // connect sent, awaiting its _result
    CreateStream,  // createStream sent, awaiting its _result
    Held,          // createStream answered; publish or play waits for start_stream
    StreamStart,   // publish or play sent, awaiting its onStatus
    Live,          // NetStream.Publish.Start or NetStream.Play.Start came
    Failed,
  };

  // One audio, video or data message. payload is valid until the next call
  // on the link.
  using Message = test::PeerLink::Message;

  // receive reads at most this much per call; the owner parses between
  // pieces, so a receive buffer stays about this small.
  static constexpr size_t kReadPiece = test::PeerLink::kReadPiece;
  // A publisher frames what it sends at this chunk size (announced with
  // SetChunkSize), as encoders do; a player keeps the default 128.
  static constexpr uint32_t kPublisherChunkSize = 4096;

  Link(Role role, std::string stream_name);
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Before open: the link stops at Held instead of sending publish or play
  // at once, so that many connections can be made before their streams
  // start.
  void hold_stream_start() { hold_ = true; }
  // From Held: sends publish or play; the set-up deadline counts from now.
  Result start_stream(TimePoint now);

  // Starts a non-blocking TCP connect to server from source (an address of
  // this host; INADDR_ANY lets the system choose). Io when the socket cannot
  // be made, bound or connected; the reason is in failure().
  Result open(const sockaddr_in &server, in_addr source, TimePoint now);
  // Starts on a socket already connected (one end of a socketpair to a
  // server in this process): sends C0 and C1 at once.
  Result adopt(transport::UniqueFd fd, TimePoint now);
  int fd() const { return link_.fd(); }
  Phase phase() const { return phase_; }
  bool live() const { return phase_ == Phase::Live; }
  bool failed() const { return phase_ == Phase::Failed; }
  // Why the link failed, empty while it has not.
  const std::string &failure() const { return failure_; }
  // Fails the link with this reason when it is not live timeout after
  // opening, or after start_stream for a held link (one at Held waits on its
  // owner and does not fail here); true when it has failed (now or
  // earlier).
  bool check_setup_deadline(TimePoint now, Duration timeout);

  // The socket is writable: completes the TCP connect (then sends C0 and
  // C1) and sends what is queued.
  Result on_writable();
  // Reads one piece of at most kReadPiece bytes from the socket and moves the
  // handshake on. got is 0 when nothing was there. Io when the server
  // closed the connection or the socket failed.
  Result receive(size_t &got);
  // The next whole audio, video or data message of the stream; control and
  // command messages are handled here (chunk size, aborts, pings and
  // acknowledgements are answered, the set-up exchange moves on). Ok with
  // out.header.present clear: nothing whole is buffered any more.
  Result next_message(Message &out, TimePoint now);
  // Whether queued bytes wait for the socket to become writable.
  bool wants_write() const { return phase_ == Phase::TcpConnect || link_.wants_write(); }
  // Sends what is queued until the socket would block.
  Result flush();

  // Publisher, once live: queues one media message on the stream (kind 0
  // audio, 1 video, 2 data), its header compressed as encoders do.
  Result queue_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload);
  // Once live: queues an AMF0 command body on the link's stream.
  Result queue_stream_command(std::span<const uint8_t> body);
  // Queues bytes as they are (a hostile peer's chunks).
  Result queue_raw(std::span<const uint8_t> bytes);
  // Bytes queued and not yet sent.
  size_t unsent() const { return link_.unsent(); }
  uint32_t stream_id() const { return link_.stream_id(); }

  // When the link was opened, and when publish or play was sent.
  TimePoint opened_at() const { return opened_at_; }
  TimePoint start_sent_at() const { return start_sent_at_; }

 private:
  Result fail(Result rc, std::string reason);
  Result queue_command(uint32_t chunk_stream_id, uint32_t message_stream_id,
                       std::span<const uint8_t> body);
  Result send_app_connect();
  Result send_stream_start(TimePoint now);
  Result on_command(std::span<const uint8_t> body, TimePoint now);

  Role role_;
  std::string stream_name_;
  std::string tc_url_;
  test::PeerLink link_;
  Phase phase_ = Phase::TcpConnect;
  std::string failure_;
  bool hold_ = false;
  TimePoint opened_at_{};
  TimePoint start_sent_at_{};
};

// The name of a phase for reports ("connect", "play", ...).
std::string_view phase_name(Link::Phase phase, Link::Role role);

}  // namespace kavrel::fanout
