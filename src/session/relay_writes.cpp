// How the server writes media to a player: whole messages into tx, the
// relay's per-player chunk headers with gathered socket writes, and relayed
// messages queued by reference to their shared chunks.
#include <cstring>

#include "session/conn.h"

namespace kavrel::session {

namespace writer = chunk::writer;

// Media without a stream of their own (no createStream yet) go out on
// message stream 1, the one a client's first createStream gets.
constexpr uint32_t kFallbackMediaStream = 1;

uint32_t Conn::media_stream_id() const { return slot ? slot->stream_id : kFallbackMediaStream; }

Result Conn::send_media(uint32_t kind, uint32_t timestamp, std::span<const uint8_t> payload) {
  const writer::MediaHeader media{kind, media_stream_id(), timestamp};
  KAVREL_TRY(writer::write_media_message(tx, last_headers, header_compression, media, payload,
                                         chunk_size));
  bytes_sent = saturating_add(bytes_sent, payload.size());
  return Result::Ok;
}

Result Conn::send_data_message(uint32_t timestamp, std::span<const uint8_t> payload) {
  return send_media(media::kKindData, timestamp, payload);
}

Result Conn::write_media_header(uint32_t kind, uint32_t timestamp, uint64_t message_length,
                                buffer::ByteBuffer &headers, size_t &header_length) {
  if (message_length > writer::kMaxMessageLength) return Result::Invalid;
  writer::MediaRoute route;
  KAVREL_TRY(writer::media_route(kind, route));
  const auto length = static_cast<uint32_t>(message_length);
  const uint32_t stream_id = media_stream_id();
  writer::LastChunkHeader &last = last_headers[route.slot];
  const writer::HeaderChoice choice =
      writer::choose_header(last, header_compression, stream_id, timestamp, length, route.type_id);
  KAVREL_TRY(writer::write_header(headers, route.chunk_stream_id, choice.format,
                                  choice.timestamp_field, length, route.type_id, stream_id));
  header_length = writer::header_size(route.chunk_stream_id, choice.format, choice.timestamp_field);
  last = {true, stream_id, timestamp, length, route.type_id};
  bytes_sent = saturating_add(bytes_sent, length);
  return Result::Ok;
}

Result Conn::write_relay_header(uint32_t kind, uint32_t timestamp, uint64_t message_length,
                                uint64_t encoded_size, buffer::ByteBuffer &headers,
                                size_t &header_length) {
  KAVREL_TRY(write_media_header(kind, timestamp, message_length, headers, header_length));
  relay_backlog = saturating_add(relay_backlog, saturating_add(encoded_size, header_length));
  return Result::Ok;
}

Result Conn::queue_relayed(uint32_t kind, uint32_t timestamp, uint64_t message_length,
                           const buffer::SharedRef &chunks, buffer::ByteBuffer &scratch) {
  const writer::LastChunkHeaders last_before = last_headers;
  const uint64_t sent_before = bytes_sent;
  size_t header_length = 0;
  KAVREL_TRY(scratch.reserve(RelayPiece::kMaxHeader));
  KAVREL_TRY(write_media_header(kind, timestamp, message_length, scratch, header_length));
  KAVREL_CHECK(header_length <= RelayPiece::kMaxHeader);
  const uint8_t *header = scratch.data() + scratch.write_end() - header_length;
  scratch.consume(scratch.unread());
  const std::span<const uint8_t> encoded = chunks.span();
  // A message smaller than a piece costs less copied than referred to.
  if (header_length + encoded.size() <= sizeof(RelayPiece)) {
    if (tx.reserve(header_length + encoded.size()) != Result::Ok) {
      last_headers = last_before;
      bytes_sent = sent_before;
      return Result::Invalid;
    }
    KAVREL_TRY(tx.append(header, header_length));
    KAVREL_TRY(tx.append(encoded));
    return Result::Ok;
  }
  RelayPiece piece;
  piece.chunks = chunks;
  piece.own_mark = tx_end();
  piece.header_length = static_cast<uint8_t>(header_length);
  std::memcpy(piece.header.data(), header, header_length);
  relay_queued = saturating_add(relay_queued, piece.size());
  relay_queue.push_back(std::move(piece));
  return Result::Ok;
}

Result Conn::write_vectored(std::span<const transport::ByteSlice> slices) {
  // What was staged is being written now, to the socket or into tx.
  relay_backlog = 0;
  const TimePoint now = clock_->now();
  size_t index = 0;
  size_t offset = 0;
  // Keeps the position on a byte still to write, past empty slices.
  auto settle = [&] {
    while (index < slices.size() && offset >= slices[index].size()) {
      offset -= slices[index].size();
      ++index;
    }
  };
  settle();
  while (index < slices.size()) {
    if (!transport.is_gone()) {
      transport::IoWant want = transport::IoWant::None;
      // At most 512 slices go out per call; a TLS transport takes none.
      const int64_t n = transport.send_vectored(slices.subspan(index), offset, want);
      if (n < 0) return Result::Io;
      if (n > 0) {
        note_sent(static_cast<uint64_t>(n), now);
        offset += static_cast<size_t>(n);
        settle();
        continue;
      }
    }
    // The socket takes nothing more now: the rest waits in tx for the
    // flush, exactly from the first unsent byte.
    size_t rest = slices[index].size() - offset;
    for (size_t i = index + 1; i < slices.size(); ++i) rest += slices[i].size();
    KAVREL_TRY(tx.reserve(rest));
    KAVREL_TRY(tx.append(slices[index].subspan(offset)));
    for (size_t i = index + 1; i < slices.size(); ++i) KAVREL_TRY(tx.append(slices[i]));
    break;
  }
  return Result::Ok;
}

}  // namespace kavrel::session
