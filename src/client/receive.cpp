// Client receive pump: the polls of a publishing and a playing client, the
// receive step of send_frame, the drain after the server closed, message
// processing with its budget, aggregates, and the frame slot.
#include <openssl/ssl.h>

#include "chunk/reader.h"
#include "chunk/wire.h"
#include "client/client.h"
#include "ertmp/multitrack_media.h"
#include "media/init_cache.h"
#include "media/modex.h"
#include "message/control.h"
#include "transport/poll.h"

namespace kavrel::client {

namespace {

using message::control::MessageType;
using message::control::type_id;
using transport::IoWant;

// Type, size (3), timestamp (3), timestamp high byte, stream id (3).
constexpr size_t kAggregateHeaderBytes = 11;
// Sub-messages are separated by this many bytes; the aggregate walk steps over them without
// reading their value.
constexpr size_t kAggregateBackPointerBytes = 4;

void copy_fourcc(char (&to)[5], const media::FourCc &fourcc) {
  for (size_t i = 0; i < 4; ++i) to[i] = static_cast<char>(fourcc[i]);
  to[4] = '\0';
}

}  // namespace

// Bytes OpenSSL has already decrypted no longer make the socket readable, so waiting on the
// descriptor while some are pending could sleep with input at hand. Both receive paths ask this
// before they wait.
bool Client::tls_bytes_pending() const {
  return transport.is_tls() && SSL_pending(transport.ssl()) > 0;
}

Result Client::poll(int32_t timeout_ms) {
  switch (state) {
    case ClientState::Publishing:
      return poll_publishing(timeout_ms);
    case ClientState::Playing:
      return poll_playing(timeout_ms);
    default:
      return Result::Protocol;
  }
}

// Ok covers both a ready socket and a wait that ran out; the caller learns which by flushing
// again.
Result Client::wait_writable(IoWant want, int32_t timeout_ms) {
  const bool write = want != IoWant::Readable;
  // Signals must not stretch the wait: after one, only the time left counts.
  const TimePoint deadline = clock_->now() + std::chrono::milliseconds(timeout_ms);
  int32_t wait_ms = timeout_ms;
  for (;;) {
    switch (transport::poll_fd(fd, write, wait_ms)) {
      case transport::PollOutcome::Failed:
        return Result::Io;
      case transport::PollOutcome::Interrupted:
        // A negative timeout has no limit, so the deadline is not consulted. This break leaves the
        // switch alone, and the loop polls again with the same wait.
        if (timeout_ms < 0) break;
        wait_ms = millis_left(deadline, *clock_);
        if (wait_ms == 0) return Result::Ok;
        break;
      default:
        return Result::Ok;
    }
  }
}

// Writes first, then reads, then writes again, so that replies queued while handling input leave
// in the same call.
Result Client::poll_publishing(int32_t timeout_ms) {
  // Closed after a failure that left the stream unreadable.
  if (transport.is_gone()) return Result::Invalid;
  if (end_sent) return Result::Io;
  FlushOutcome flushed = flush_nonblocking();
  KAVREL_TRY(flushed.result);
  int32_t receive_timeout = timeout_ms;
  if (flushed.remaining) {
    KAVREL_TRY(wait_writable(flushed.want, timeout_ms));
    flushed = flush_nonblocking();
    KAVREL_TRY(flushed.result);
    // Output is still stuck after the wait, so just the input already there is taken, without a
    // second wait.
    if (flushed.remaining) receive_timeout = 0;
  }
  KAVREL_TRY(receive_step(receive_timeout));
  return flush_nonblocking().result;
}

Result Client::poll_playing(int32_t timeout_ms) {
  KAVREL_TRY(flush_nonblocking().result);
  if (transport.is_gone()) return Result::Invalid;
  uint64_t counter = 0;
  // The server closed the stream earlier: what it sent first is handled,
  // then the close is reported.
  if (pending_close != 1) return drain_after_close(counter);

  // Messages left in rx by an earlier call come first. The counter carries on into the second pass
  // below, so both passes share one budget.
  KAVREL_TRY(process_messages(counter));
  // With the budget spent, what is buffered waits for the next poll; reading
  // more would only let the backlog grow, so the server is slowed by TCP.
  if (counter < kMessageBudget) {
    // Once a message has been counted the call has something to show for itself and must not
    // block; it then reads just what is there.
    if (counter == 0 && !tls_bytes_pending()) wait_readable(fd, timeout_ms);
    size_t total = 0;
    for (;;) {
      if (transport.is_gone()) return Result::Invalid;
      const size_t room = receive_room();
      if (room == 0) break;
      int64_t n = 0;
      IoWant want = IoWant::None;
      KAVREL_TRY(read_into_rx(std::min(kPlayReadPiece, room), n, want));
      if (n > 0) {
        total += static_cast<size_t>(n);
        // Checked after the piece is added, so one call can read past the cap by at most one
        // piece.
        if (total > kPlayReadCap) break;
        continue;
      }
      // End of stream or a read error: messages already in rx are still handled before the close
      // is reported.
      if (n == 0 || want == IoWant::None) return drain_after_close(counter);
      if (want == IoWant::Readable) break;
      // A TLS read that must write first.
      if (transport::poll_fd(fd, true, timeout_ms) != transport::PollOutcome::Ready) break;
    }
  }

  KAVREL_TRY(process_messages(counter));
  rx.shrink_if_oversized(kReceiveShrinkThreshold);
  KAVREL_TRY(maybe_send_ack());
  return flush_nonblocking().result;
}

// Shared by poll_publishing, send_frame and finish_writing; the last two pass 0 so that reading
// never holds up their writing. A transport that is gone gives Ok here, as the callers make their
// own check for it.
Result Client::receive_step(int32_t timeout_ms) {
  if (transport.is_gone()) return Result::Ok;
  uint64_t counter = 0;
  KAVREL_TRY(process_messages(counter));
  if (counter == 0 && !tls_bytes_pending() &&
      transport::poll_fd(fd, false, timeout_ms) != transport::PollOutcome::Ready) {
    return Result::Ok;
  }
  size_t total = 0;
  // Messages are handled after each piece, not after all the reading as in poll_playing, so the
  // budget can stop the reading between pieces.
  while (counter < kMessageBudget) {
    if (transport.is_gone()) return Result::Ok;
    const size_t room = receive_room();
    if (room == 0) break;
    int64_t n = 0;
    IoWant want = IoWant::None;
    KAVREL_TRY(read_into_rx(std::min(kStepReadPiece, room), n, want));
    if (n < 0 && want != IoWant::None) break;
    // The publishing side has nothing to drain: a close is reported at once.
    if (n <= 0) return Result::Io;
    total += static_cast<size_t>(n);
    KAVREL_TRY(process_messages(counter));
    if (total > kPlayReadCap) break;
  }
  return maybe_send_ack();
}

// Handles what is buffered once the connection has ended. pending_close is 1 when no close waits
// to be reported and -1 when one does; poll_playing comes straight back here in the second case,
// without touching the socket.
Result Client::drain_after_close(uint64_t &counter) {
  draining = true;
  Result rc = process_messages(counter);
  // Cleared before the result is checked, so that a failed message does not leave the client in
  // draining mode.
  draining = false;
  KAVREL_TRY(rc);
  // Budget left over means process_messages stopped for want of input, so nothing complete remains
  // in rx.
  if (counter < kMessageBudget) {
    pending_close = 1;
    return Result::Io;
  }
  // More is buffered than one call handles: the close is reported by the
  // poll that handles the rest.
  pending_close = -1;
  return Result::Ok;
}

// Reads one chunk from rx. payload is filled only when that chunk completes a message; progressed
// tells the caller whether any bytes were consumed, which a chunk in the middle of a message also
// does.
Result Client::take_chunk(chunk::state::MessageHeader &header, std::vector<uint8_t> &payload,
                          bool &progressed) {
  const size_t before = rx.unread();
  std::span<const uint8_t> view;
  if (!ok(chunk::reader::read_chunk(rx, chunks, header, view))) return Result::Chunk;
  progressed = rx.unread() != before;
  if (header.present) {
    // Taken out so that a finished message holds no storage in the table.
    chunk::state::ChunkStream *entry = chunks.find(header.chunk_stream_id);
    KAVREL_CHECK(entry != nullptr);
    payload = entry->take_last_message();
  }
  return Result::Ok;
}

Result Client::process_messages(uint64_t &counter) {
  if (counter >= kMessageBudget) return Result::Ok;
  for (;;) {
    chunk::state::MessageHeader header;
    std::vector<uint8_t> payload;
    bool progressed = false;
    KAVREL_TRY(take_chunk(header, payload, progressed));
    if (header.present) {
      KAVREL_TRY(handle_message(header, payload, counter, nullptr));
      if (counter >= kMessageBudget) return Result::Ok;
      continue;
    }
    // No message and no bytes consumed: the rest of rx is an incomplete chunk that needs more
    // input. Progress without a message means another chunk may follow, so the loop goes on.
    if (!progressed) return Result::Ok;
  }
}

// Walks the sub-messages in place. With a 40-byte payload and a first size of 10, data runs from
// 11 to 21; the 19 bytes left hold a back pointer and a header, so the next header starts at 25.
Result Client::on_aggregate(const chunk::state::MessageHeader &header,
                            std::span<const uint8_t> payload, uint64_t &counter) {
  using chunk::wire::load_u24be;
  const size_t total = payload.size();
  if (total < kAggregateHeaderBytes) return Result::Ok;
  const uint8_t *base = payload.data();
  uint32_t first_timestamp = 0;
  size_t offset = 0;
  for (bool first = true;; first = false) {
    const uint8_t *head = base + offset;
    const uint32_t size = load_u24be(head + 1);
    const size_t data_at = offset + kAggregateHeaderBytes;
    // The subtraction cannot wrap: the length check above, and the one at the loop's end for later
    // rounds, guarantee a whole header at offset.
    if (size == 0 || size > total - data_at) return Result::Protocol;
    // The high byte comes after the low three: bytes 4 to 7 of 00 00 10 01 give 0x01000010.
    const uint32_t own_timestamp = (uint32_t{head[7]} << 24) | load_u24be(head + 4);
    if (first) first_timestamp = own_timestamp;
    // What the budget leaves out is dropped with the message.
    if (counter >= kMessageBudget) return Result::Ok;
    // Counted even when no callback is set or the type is skipped, so the budget bounds the walk
    // itself.
    ++counter;
    if (on_frame != nullptr) {
      // Sub-messages keep their spacing from the first, which takes the
      // aggregate's own timestamp; the arithmetic wraps as timestamps do.
      const uint32_t timestamp = header.timestamp + (own_timestamp - first_timestamp);
      const std::span<const uint8_t> data = payload.subspan(data_at, size);
      switch (head[0]) {
        case type_id(MessageType::Audio):
        case type_id(MessageType::Video):
          KAVREL_TRY(
              deliver_media(head[0] == type_id(MessageType::Video), timestamp, data, counter));
          break;
        case type_id(MessageType::Data):
          deliver_data(timestamp, data);
          break;
        default:
          break;
      }
    }
    const size_t data_end = data_at + size;
    // A remainder too short for a back pointer and another header ends the walk quietly; a missing
    // last back pointer is accepted too.
    if (total - data_end < kAggregateBackPointerBytes + kAggregateHeaderBytes) return Result::Ok;
    offset = data_end + kAggregateBackPointerBytes;
  }
}

// Strips the ModEx prefix before testing for multitrack, since the track walk and the plain path
// both work on the bytes behind it. A multitrack packet becomes one callback per track delivered,
// any other packet a single one.
Result Client::deliver_media(bool video, uint32_t timestamp, std::span<const uint8_t> body,
                             uint64_t &counter) {
  if (on_frame == nullptr) return Result::Ok;
  const media::ModexStripped stripped =
      media::strip_modex(body.data(), body.size(), media::kCapsExModEx, video);
  const uint32_t kind = video ? media::kKindVideo : media::kKindAudio;
  if (ertmp::multitrack_media::is_multitrack_packet(kind, stripped.data(), stripped.size())) {
    auto on_track = [&](const ertmp::multitrack_media::Track &track) {
      deliver_track_frame(kind, timestamp, track.id, track.fourcc, track.packet_type,
                          track.frame_type, {track.body, track.body_length});
    };
    ertmp::multitrack_media::ClientWalk walk;
    // The walk shares the caller's counter, so tracks draw on the same message budget.
    walk.counter = &counter;
    walk.on_track = on_track;
    const bool well_formed = ertmp::multitrack_media::deliver_tracks_client(kind, stripped.data(),
                                                                            stripped.size(), walk);
    return well_formed ? Result::Ok : Result::Protocol;
  }
  // The frame is built over this reused buffer, which the next delivery overwrites: a callback
  // that keeps the bytes must copy them.
  frame_scratch.assign(stripped.bytes().begin(), stripped.bytes().end());
  FrameInfo info = media::preset_frame_info(kind, timestamp, frame_scratch.data(),
                                            static_cast<uint32_t>(frame_scratch.size()));
  media::fill_frame_info(&info, frame_scratch.data(), frame_scratch.size());
  on_frame(&info);
  return Result::Ok;
}

// Relies on deliver_media having checked on_frame. The codec details come from the track walk as
// arguments, because body holds the track's data alone and is not parsed again here.
void Client::deliver_track_frame(uint32_t kind, uint32_t timestamp, uint8_t track_id,
                                 const media::FourCc &fourcc, uint8_t packet_type,
                                 uint8_t frame_type, std::span<const uint8_t> body) {
  frame_scratch.assign(body.begin(), body.end());
  FrameInfo info = media::preset_frame_info(kind, timestamp, frame_scratch.data(),
                                            static_cast<uint32_t>(frame_scratch.size()));
  const bool video = kind == media::kKindVideo;
  // A FourCC with no known codec leaves the preset codec value in place; the callback can still
  // tell the format from the copied FourCC.
  const std::optional<uint32_t> codec = media::codec_for_fourcc(fourcc, video);
  if (video) {
    copy_fourcc(info.video_fourcc, fourcc);
    if (codec) info.video_codec = *codec;
    info.video_frame_type = frame_type;
    info.is_metadata = packet_type == 4 ? 1 : 0;
  } else {
    copy_fourcc(info.audio_fourcc, fourcc);
    if (codec) info.audio_codec = *codec;
    info.is_metadata = packet_type == 3 ? 1 : 0;
  }
  info.track_id = track_id;
  on_frame(&info);
}

void Client::deliver_data(uint32_t timestamp, std::span<const uint8_t> body) {
  if (on_frame == nullptr) return;
  frame_scratch.assign(body.begin(), body.end());
  FrameInfo info = media::preset_frame_info(media::kKindData, timestamp, frame_scratch.data(),
                                            static_cast<uint32_t>(frame_scratch.size()));
  // Data messages carry no packet type to go by, so the body itself is inspected.
  info.is_metadata =
      media::init_cache::is_metadata(frame_scratch.data(), frame_scratch.size()) ? 1 : 0;
  on_frame(&info);
}

}  // namespace kavrel::client
