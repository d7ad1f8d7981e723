// Conn construction, the receive path with its limits, Acknowledgements,
// the send flush of own bytes and relayed pieces, and the close line.
#include "session/conn.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "byte_order.h"
#include "kavrel.h"

namespace kavrel::session {

namespace {

constexpr uint8_t kAcknowledgementType = 3;
constexpr uint32_t kControlChunkStream = 2;

}  // namespace

std::string_view format_debug(ConnState state) {
  switch (state) {
    case ConnState::TcpAccepted:
      return "TcpAccepted";
    case ConnState::Handshake:
      return "Handshake";
    case ConnState::Connected:
      return "Connected";
    case ConnState::CapsNegotiated:
      return "CapsNegotiated";
    case ConnState::AppConnected:
      return "AppConnected";
    case ConnState::StreamCreated:
      return "StreamCreated";
    case ConnState::Publishing:
      return "Publishing";
    case ConnState::Playing:
      return "Playing";
    case ConnState::Closing:
      return "Closing";
    case ConnState::Closed:
      return "Closed";
  }
  // Reached only for a value outside the enumerators, since each listed case returns.
  return "Unknown";
}

// One clock reading serves both marks, so activity and age start from the same instant.
Conn::Conn(const Clock &clock) : clock_(&clock) {
  TimePoint now = clock.now();
  activity_mark = now;
  created_at = now;
}

std::unique_ptr<Conn> Conn::create(const Clock &clock) {
  return std::unique_ptr<Conn>(new Conn(clock));
}

// The first reason wins. When the service pass times out a session setup and closes the transport,
// its later "transport already closed" is dropped here and the log keeps the timeout.
void Conn::record_close_reason(net::LogLevel level, std::string text) {
  if (close_reason.text) return;
  close_reason.level = level;
  close_reason.text = std::move(text);
}

// An empty span means "go on with what rx already holds"; the service pass uses it while
// more_input is set. The limit is checked before the append, so refused bytes never enter rx or
// rx_total.
Result Conn::on_receive(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) {
    uint64_t unread = rx.unread();
    if (saturating_add(unread, bytes.size()) > kMaxUnprocessedBytes) {
      record_close_reason(
          net::LogLevel::WARN,
          fmt::format("receive buffer limit exceeded ({} bytes unprocessed)", unread));
      return Result::Protocol;
    }
    KAVREL_TRY(rx.append(bytes));
    rx_total = saturating_add(rx_total, bytes.size());
    rx_mark = clock_->now();
  }
  // A hold from an earlier pass would end the loop after its first step, so it is lifted here; a
  // step may set it again.
  input_hold = InputHold::None;
  KAVREL_TRY(run_receive_loop(&Conn::run_step, nullptr));
  rx.shrink_if_oversized(buffer::kShrinkThreshold);
  // Taken before the Acknowledgement is written, so that exactly its bytes are counted as own
  // output.
  const uint64_t from = tx_end();
  KAVREL_TRY(acknowledge());
  note_own_output(from);
  return Result::Ok;
}

// Runs steps until the input is used up, held, out of message budget or no longer shrinking. Only
// an exhausted budget sets more_input here, which tells the caller to come back without waiting
// for new bytes.
Result Conn::run_receive_loop(ReceiveStep step, void *context) {
  more_input = false;
  uint32_t budget = kMessageBudget;
  uint32_t idle = 0;
  for (uint32_t i = 0; i < kMaxReceiveIterations; ++i) {
    if (budget == 0) {
      more_input = true;
      break;
    }
    // The handshake step runs even on an empty buffer: it may be waiting
    // for C1 or C2 with nothing to take yet.
    if (!input_buffered() && state != ConnState::Handshake) break;
    size_t before = rx.unread();
    Result r = step(*this, budget, context);
    if (r != Result::Ok) {
      record_close_reason(
          net::LogLevel::WARN,
          fmt::format("{} in state {}", kavrel_error_string(code(r)), format_debug(state)));
      return r;
    }
    // Held input stays for a later pass.
    if (input_hold != InputHold::None) break;
    if (rx.unread() != before) {
      idle = 0;
    } else if (++idle > kMaxIdleIterations) {
      break;
    }
    // A handshake passes the check at the top even without input, so without this exit it would
    // repeat until the idle limit.
    if (!input_buffered() && state < ConnState::Closing) break;
  }
  return Result::Ok;
}

Result Conn::run_step(Conn &conn, uint32_t &budget, void *) {
  switch (conn.state) {
    case ConnState::TcpAccepted:
    case ConnState::Handshake: {
      bool progressed = false;
      return conn.drive_handshake(progressed);
    }
    case ConnState::Connected:
    case ConnState::CapsNegotiated:
    case ConnState::AppConnected:
    case ConnState::StreamCreated:
    case ConnState::Publishing:
    case ConnState::Playing:
      return conn.process_messages(budget);
    case ConnState::Closing:
    case ConnState::Closed:
      // Nothing is consumed in these states; the idle count ends the loop if bytes are still
      // buffered.
      break;
  }
  return Result::Ok;
}

// Sends one Acknowledgement however many windows have gone by. With a window of 1000, rx_acked
// 3000 and rx_total 5500, a single message carries 5500 and the next is due at 6500.
Result Conn::acknowledge() {
  if (peer_window == 0) return Result::Ok;
  uint64_t since = rx_total > rx_acked ? rx_total - rx_acked : 0;
  if (since < peer_window) return Result::Ok;
  // The sequence number is the byte count modulo 2^32.
  uint8_t body[4];
  store_be32(body, static_cast<uint32_t>(rx_total));
  chunk::state::MessageHeader header;
  header.chunk_stream_id = kControlChunkStream;
  header.length = sizeof body;
  header.type_id = kAcknowledgementType;
  KAVREL_TRY(chunk::writer::write_message(tx, header, body, chunk_size));
  rx_acked = rx_total;
  return Result::Ok;
}

Result Conn::flush() {
  TimePoint now = clock_->now();
  if (fd != -1 && !output_drained() && !transport.is_gone()) {
    while (!output_drained() && !transport.is_gone()) {
      transport::IoWant want = transport::IoWant::None;
      int64_t n = 0;
      if (relay_queue.empty()) {
        n = transport.send(tx.read_ptr(), tx.unread(), want);
      } else if (transport.is_plain()) {
        std::array<transport::ByteSlice, transport::kMaxVectoredSlices> slices;
        const size_t count = gather_unsent(slices);
        n = transport.send_vectored({slices.data(), count}, 0, want);
      } else {
        // TLS takes one piece at a time, from where it lies.
        transport::ByteSlice slice;
        (void)gather_unsent({&slice, 1});
        n = transport.send(slice.data(), slice.size(), want);
      }
      if (n < 0) return Result::Io;
      // The transport takes no more for now; the rest keeps its place for a later flush.
      if (n == 0) break;
      advance_sent(static_cast<uint64_t>(n));
      note_sent(static_cast<uint64_t>(n), now);
    }
    while (!own_output.empty() && own_output.front().end <= tx_left_total) own_output.pop_front();
    if (output_drained()) {
      tx.clear();
      relay_queue.trim(kRelayQueueKeep);
      stall_since.reset();
    } else if (!transport.is_gone() && !stall_since) {
      // Each successful send clears the stall, so this mark dates from the flush that last made
      // progress, or from the first one that was blocked.
      stall_since = now;
    }
  }
  // A ping counts as outstanding only once all bytes queued ahead of it have been sent, so time
  // spent in the local queue is not charged to the peer.
  if (queued_ping && queued_ping->bytes_ahead == 0) {
    pings_outstanding[queued_ping->value] = now;
    last_ping_sent = now;
    queued_ping.reset();
  }
  return Result::Ok;
}

// Merges own bytes and relay pieces in sending order; own_mark is the position in the own byte
// stream that must be reached before the piece. With tx_left_total 100, tx_end 150 and one unsent
// piece of mark 120, header 12 and chunks 500, the slices are 20 own, 12, 500 and 30 own.
size_t Conn::gather_unsent(std::span<transport::ByteSlice> out) const {
  size_t count = 0;
  const uint8_t *own = tx.read_ptr();
  uint64_t own_at = tx_left_total;
  for (size_t i = 0; i < relay_queue.size() && count < out.size(); ++i) {
    const RelayPiece &piece = relay_queue.at(i);
    if (piece.own_mark > own_at) {
      const auto n = static_cast<size_t>(piece.own_mark - own_at);
      out[count++] = {own, n};
      own += n;
      own_at = piece.own_mark;
      if (count == out.size()) break;
    }
    // Only the first piece can be partly sent.
    size_t skip = piece.sent;
    // With a 12-byte header and 20 bytes sent, the header is left out and the chunks start at byte
    // 8.
    if (skip < piece.header_length) {
      out[count++] = {piece.header.data() + skip, piece.header_length - skip};
      skip = 0;
      if (count == out.size()) break;
    } else {
      skip -= piece.header_length;
    }
    const std::span<const uint8_t> chunks = piece.chunks.span();
    if (skip < chunks.size()) out[count++] = chunks.subspan(skip);
  }
  const uint64_t end = tx_end();
  // If the loop stopped because out was full, this is skipped too, so trailing own bytes cannot
  // overtake a waiting piece.
  if (count < out.size() && own_at < end) out[count++] = {own, static_cast<size_t>(end - own_at)};
  return count;
}

// Must walk the queue in the same order as gather_unsent. In its example, n = 40 consumes 20 own
// bytes, then sets the piece's sent to 20.
void Conn::advance_sent(uint64_t n) {
  auto own_left = [this](uint64_t k) {
    tx.consume(static_cast<size_t>(k));
    tx_left_total = saturating_add(tx_left_total, k);
  };
  while (n > 0) {
    if (relay_queue.empty()) {
      own_left(n);
      return;
    }
    RelayPiece &piece = relay_queue.front();
    if (piece.own_mark > tx_left_total) {
      const uint64_t k = std::min(n, piece.own_mark - tx_left_total);
      own_left(k);
      n -= k;
      continue;
    }
    const uint64_t k = std::min(n, piece.size() - piece.sent);
    piece.sent += static_cast<uint32_t>(k);
    relay_queued -= k;
    n -= k;
    if (piece.sent == piece.size()) relay_queue.pop_front();
  }
}

void Conn::note_sent(uint64_t n, TimePoint now) {
  stall_since.reset();
  bytes_since_tx_mark = saturating_add(bytes_since_tx_mark, n);
  // The mark moves only after enough bytes add up, so a trickle does not count as progress at
  // once.
  if (bytes_since_tx_mark >= kTxProgressBytes) {
    bytes_since_tx_mark = 0;
    tx_progress_mark = now;
  }
  // Capped so the unsigned count stops at zero when a send reaches past the ping.
  if (queued_ping) queued_ping->bytes_ahead -= std::min(n, queued_ping->bytes_ahead);
}

InputHold Conn::input_waits() const {
  if (events.size() >= kEventQueueMark || events.bytes() >= kEventBytesMark) {
    return InputHold::Relay;
  }
  // Counts only ranges noted as own output, so a backlog of relayed media does not by itself hold
  // input.
  if (own_output_unsent() > kOwnOutputBound) return InputHold::Output;
  return InputHold::None;
}

void Conn::hold_input(InputHold why) {
  input_hold = why;
  // Makes later passes process the buffered bytes even if the socket stays quiet.
  if (input_buffered()) more_input = true;
  // The peer is not silent: what it sent waits on this side.
  rx_mark = clock_->now();
}

// Records the range from the given position to tx_end, trimmed so that nothing is counted twice or
// after it was sent. With a last range of 100 to 140, from 120 and an end of 160, that range grows
// to 160.
void Conn::note_own_output(uint64_t from) {
  const uint64_t end = tx_end();
  if (!own_output.empty()) from = std::max(from, own_output.back().end);
  from = std::max(from, tx_left_total);
  if (end <= from) return;
  if (!own_output.empty() && own_output.back().end == from) {
    own_output.back().end = end;
  } else {
    own_output.push_back({from, end});
  }
}

uint64_t Conn::own_output_unsent() const {
  uint64_t total = 0;
  for (const OutputRange &r : own_output) {
    // With tx_left_total 130, a range of 100 to 160 adds 30.
    if (r.end > tx_left_total) total += r.end - std::max(r.begin, tx_left_total);
  }
  return total;
}

void Conn::close_transport() {
  transport.close();
  // Keeps flush from sending and the readiness checks from using a descriptor number that may be
  // reused.
  fd = -1;
}

void Conn::log_close() {
  std::optional<std::string> text = std::move(close_reason.text);
  // A moved-from optional still holds a value, so it is emptied explicitly.
  close_reason.text.reset();
  net::LogLevel level = text ? close_reason.level : net::LogLevel::DEBUG;
  auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - created_at).count();
  if (age < 0) age = 0;
  net::log(level, __FILE__, __LINE__, "RTMP conn {} [{}]: closed in state {} after {} ms: {}", id,
           peer, format_debug(state), age,
           text ? std::string_view(*text) : std::string_view("closed by server"));
}

// The mark moves only if media_bytes or bytes_sent has grown since it last moved; calling this
// alone does not keep a connection active.
void Conn::mark_activity() {
  if (media_bytes <= activity_media_bytes && bytes_sent <= activity_bytes_sent) return;
  activity_media_bytes = media_bytes;
  activity_bytes_sent = bytes_sent;
  activity_mark = clock_->now();
}

}  // namespace kavrel::session
