// Client connect: URL, resolution, TCP connect over the address list, TLS,
// the handshake, and the connect and createStream exchange.
#include "message/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "buffer/byte_reader.h"
#include "client/client.h"
#include "client/dns_resolver.h"
#include "client/url.h"
#include "message/command.h"
#include "transport/poll.h"

namespace kavrel::client {

namespace {

using std::chrono::milliseconds;

// S0 is 1 byte and S1 is 1536, read together as 1537.
constexpr size_t kS0S1Bytes = 1537;
constexpr size_t kS2Bytes = 1536;
// RTMP gives the connect command transaction 1, so createStream takes the next number.
constexpr double kCreateStreamTransaction = 2;
constexpr std::string_view kFlashVer = "FMLE/3.0";

// One connect with a timeout: a non-blocking connect, a wait for
// writability and the socket error.
Result connect_one(const SocketAddress &address, Duration timeout, const Clock &clock,
                   transport::UniqueFd &out, bool &timed_out) {
  // Cleared on every attempt, so that tcp_connect sees how the last address failed and not an
  // earlier one.
  timed_out = false;
  // The descriptor belongs to this local until success moves it to out; every failing return
  // closes it.
  transport::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Result::Io;
  // A non-blocking connect can finish at once, and then there is nothing to wait for.
  if (::connect(fd.get(), address.get(), address.length) == 0) {
    out = std::move(fd);
    return Result::Ok;
  }
  // An interrupted non-blocking connect goes on in the background.
  if (errno != EINPROGRESS && errno != EINTR) return Result::Io;
  const TimePoint deadline = clock.now() + timeout;
  auto ms = std::chrono::duration_cast<milliseconds>(timeout).count();
  // Kept to at least 1 ms so the first poll really waits, and to what an int32_t holds.
  int32_t wait_ms = static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
  for (;;) {
    switch (transport::poll_fd(fd.get(), true, wait_ms)) {
      case transport::PollOutcome::Ready: {
        // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded: 0
        // means connected, anything else, such as a refusal, is a failure.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
          return Result::Io;
        }
        out = std::move(fd);
        return Result::Ok;
      }
      case transport::PollOutcome::Failed:
        return Result::Io;
      case transport::PollOutcome::TimedOut:
      case transport::PollOutcome::Interrupted:
        // A signal or an early wake-up doesn't end the attempt: the wait resumes with what is left
        // of the share. Since millis_left rounds down, less than 1 ms counts as timed out.
        wait_ms = millis_left(deadline, clock);
        if (wait_ms == 0) {
          timed_out = true;
          return Result::Timeout;
        }
        break;
    }
  }
}

// The stream id of a createStream _result: clamped to 32 bits, cut toward
// zero, NaN 0.
uint32_t stream_id_of(double value) {
  // Both bounds are checked before the cast because converting a NaN or an out-of-range double to
  // an integer is undefined. So -3 gives 0, 1.9 gives 1 and 5e9 gives UINT32_MAX.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

}  // namespace

Result tcp_connect(std::span<const SocketAddress> addresses, TimePoint deadline, const Clock &clock,
                   transport::UniqueFd &out) {
  // Stays false for an empty list, which therefore ends in Io.
  bool last_timed_out = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const TimePoint now = clock.now();
    const Duration left = deadline > now ? deadline - now : Duration::zero();
    if (left < milliseconds(1)) return Result::Timeout;
    // Time an earlier address did not use passes to the later ones.
    const auto untried = static_cast<Duration::rep>(addresses.size() - i);
    // With 9 s left and three addresses the first gets 3 s. If it is refused at once, the second
    // gets about 4.5 s, and the last one gets all that remains. The floor of 1 ms below matters
    // when many addresses share very little time.
    Duration share = left / untried;
    if (share < milliseconds(1)) share = milliseconds(1);
    if (ok(connect_one(addresses[i], share, clock, out, last_timed_out))) return Result::Ok;
  }
  return last_timed_out ? Result::Timeout : Result::Io;
}

Result Client::connect(std::string_view url) {
  // Whatever connection was open is dropped before the URL is even parsed, so a bad URL also ends
  // the old session.
  reset();
  Result rc = run_connect(url);
  // run_connect can stop at any stage with a transport open and the state advanced. This second
  // reset closes it and returns to Idle, while rc keeps the reason.
  if (!ok(rc)) reset();
  return rc;
}

Result Client::run_connect(std::string_view url) {
  ParsedUrl parsed;
  KAVREL_TRY(parse_url(url, parsed));
  // One deadline covers lookup, TCP, TLS, handshake and both commands; a slow stage leaves less
  // for the next ones.
  const TimePoint deadline = setup_deadline();

  std::vector<SocketAddress> addresses;
  SocketAddress literal;
  // A literal needs no lookup, so it never waits behind somebody else's.
  if (literal_address(parsed.host, parsed.port, literal)) {
    addresses.push_back(literal);
  } else {
    // The local shared_ptr keeps the resolver alive during the lookup. One set on the client goes
    // before the process-wide one.
    std::shared_ptr<DnsResolver> names = resolver;
    if (names == nullptr) KAVREL_TRY(DnsResolver::instance(names));
    KAVREL_TRY(names->resolve(parsed.host, parsed.port, deadline, *clock_, addresses));
  }

  transport::UniqueFd socket;
  KAVREL_TRY(tcp_connect(addresses, deadline, *clock_, socket));
  // Nagle's algorithm is switched off so small messages aren't held back. The result is ignored
  // because the connection works without it.
  int one = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (parsed.tls) {
    const TimePoint now = clock_->now();
    const Duration left = deadline > now ? deadline - now : Duration::zero();
    // Stays empty without a configured CA file. Otherwise it is a view into ca_file, which does
    // not change during the call.
    std::optional<std::string_view> trust;
    if (ca_file) trust = *ca_file;
    KAVREL_TRY(transport::Transport::connect_tls(socket.release(), parsed.host, trust, insecure,
                                                 left, *clock_, transport));
  } else {
    transport = transport::Transport::create_plain(socket.release());
  }
  // A copy of the transport's descriptor number for polling; close_transport sets it back to -1.
  fd = transport.fd();
  state = ClientState::Handshaking;
  KAVREL_TRY(run_handshake(deadline));

  // Set before the exchange, since exchange_connect builds the tcUrl and the connect command from
  // app.
  app = parsed.app;
  stream = parsed.stream;
  state = ClientState::Connected;
  KAVREL_TRY(exchange_connect(parsed.tls, parsed.host, parsed.port, deadline));
  state = ClientState::StreamCreated;
  return Result::Ok;
}

Result Client::run_handshake(TimePoint deadline) {
  handshake.scratch.clear();
  handshake.step = handshake::kClientSentC0C1;
  // The handshake functions leave their output in scratch. It is sent from there and cleared, so
  // C2 does not go out behind a second copy of C0 and C1.
  KAVREL_TRY(handshake::client_write_c0c1(handshake));
  KAVREL_TRY(write_all_until(transport, handshake.scratch, deadline, *clock_));
  handshake.scratch.clear();

  // Exact reads: nothing of the command phase may be taken here.
  std::vector<uint8_t> bytes;
  KAVREL_TRY(read_exact_until(transport, kS0S1Bytes, deadline, *clock_, bytes));
  // The handshake readers take a ByteBuffer, while the exact read fills a vector, so the bytes are
  // copied across.
  buffer::ByteBuffer in = buffer::ByteBuffer::with_capacity(kS0S1Bytes);
  KAVREL_TRY(in.append(bytes));
  KAVREL_TRY(handshake::client_read_s0(handshake, in));
  KAVREL_TRY(handshake::client_read_s1_write_c2(handshake, in));
  // C2 goes out before S2 is awaited, as a server may hold S2 back until it has what it needs from
  // the client.
  KAVREL_TRY(write_all_until(transport, handshake.scratch, deadline, *clock_));
  handshake.scratch.clear();

  KAVREL_TRY(read_exact_until(transport, kS2Bytes, deadline, *clock_, bytes));
  // Emptied so that the buffer holds S2 alone.
  in.clear();
  KAVREL_TRY(in.append(bytes));
  return handshake::client_read_s2(handshake, in);
}

Result Client::exchange_connect(bool tls, const std::string &host, uint16_t port,
                                TimePoint deadline) {
  const std::string tc = tc_url(tls, host, port, app);
  // Enhanced RTMP fields only say that reconnect requests are welcome,
  // which makes sense only when someone takes them.
  ertmp::ErtmpCaps caps;
  // Stays null without a reconnect callback, and the connect command then offers no such
  // capabilities.
  const ertmp::ErtmpCaps *offered = nullptr;
  if (on_reconnect_request != nullptr) {
    caps.caps_ex = ertmp::connect_caps::kCapsExReconnect;
    caps.has_caps_ex = true;
    caps.has_reconnect = true;
    offered = &caps;
  }
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(512);
  KAVREL_TRY(message::command::encode_connect(body, app, tc, "", "", kFlashVer, 0, 0, offered));
  // Both commands go on message stream 0, the control stream, because no other stream exists until
  // createStream is answered.
  KAVREL_TRY(send_command(0, body.unread_span(), deadline));

  uint64_t budget = kReplyReadBudget;
  std::vector<uint8_t> reply;
  // Other messages that arrive before the reply are handled inside wait_command, which is why they
  // needn't be expected here.
  KAVREL_TRY(wait_command("_result", deadline, budget, reply));
  buffer::ByteReader connect_reader(reply);
  double transaction_id = 0;
  // Stores what the server announced in peer_caps. A reply that fails to decode ends the connect
  // before createStream is sent.
  KAVREL_TRY(message::command::decode_connect_result(connect_reader, &peer_caps, transaction_id));

  body = buffer::ByteBuffer::with_capacity(64);
  KAVREL_TRY(message::command::encode_create_stream(body, kCreateStreamTransaction));
  KAVREL_TRY(send_command(0, body.unread_span(), deadline));
  // wait_command has lowered the budget by what it read, so the second reply gets the full 262,144
  // bytes again. The deadline is not renewed.
  budget = kReplyReadBudget;
  KAVREL_TRY(wait_command("_result", deadline, budget, reply));
  buffer::ByteReader stream_reader(reply);
  double id = 0;
  KAVREL_TRY(message::command::decode_create_stream_result(stream_reader, transaction_id, id));
  // AMF0 carries numbers as doubles, so the id has to be brought into 32 bits before it is kept.
  stream_id = stream_id_of(id);
  return Result::Ok;
}

}  // namespace kavrel::client
