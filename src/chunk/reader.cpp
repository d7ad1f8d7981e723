// Chunk reader: header parsing and every refusal, before anything is consumed.
#include "chunk/reader.h"

#include <algorithm>

#include "chunk/wire.h"

namespace kavrel::chunk::reader {

namespace {
// Message-header length by format.
constexpr size_t kMessageHeaderLen[4] = {11, 7, 3, 0};
constexpr uint32_t kTimestampEscape = 0xFFFFFF;
}  // namespace

Result read_chunk(buffer::ByteBuffer &rx, state::ChunkStreams &table, state::MessageHeader &header,
                  std::span<const uint8_t> &payload) {
  header.present = false;
  payload = {};
  const size_t avail = rx.unread();
  if (avail == 0) return Result::Ok;
  const uint8_t *p = rx.read_ptr();

  state::ChunkHead head;
  head.format = static_cast<uint8_t>(p[0] >> 6);
  size_t basic_len = 1;
  switch (p[0] & 0x3F) {
    case 0:
      if (avail < 2) return Result::Ok;
      head.chunk_stream_id = uint32_t{p[1]} + 64;
      basic_len = 2;
      break;
    case 1:
      if (avail < 3) return Result::Ok;
      head.chunk_stream_id = uint32_t{p[1]} + 256 * uint32_t{p[2]} + 64;
      basic_len = 3;
      break;
    default:
      head.chunk_stream_id = p[0] & 0x3F;
      break;
  }
  const uint8_t fmt = head.format;
  size_t header_len = basic_len + kMessageHeaderLen[fmt];
  if (avail < header_len) return Result::Ok;

  // Formats 2 and 3 refer to state that only an earlier header can set up.
  const uint32_t position = table.position_of(head.chunk_stream_id);
  const state::ChunkStream *entry =
      position == state::ChunkStreams::kNoEntry ? nullptr : &table.entries_[position];
  if (fmt >= 2 && entry == nullptr) return Result::Chunk;
  if (fmt == 2 && entry->received() != 0) return Result::Chunk;

  const uint8_t *mh = p + basic_len;
  bool extended = false;
  if (fmt == 3) {
    extended = entry->extended();
  } else {
    head.timestamp = wire::load_u24be(mh);
    extended = head.timestamp == kTimestampEscape;
  }
  if (extended) {
    if (avail < header_len + 4) return Result::Ok;
    // On format 3 the repeated value carries no information: the stream's
    // timestamp advances by its last delta.
    if (fmt != 3) head.timestamp = wire::load_u32be(p + header_len);
    header_len += 4;
  }
  head.has_extended = extended && fmt != 3;

  uint32_t length = fmt <= 1 ? wire::load_u24be(mh + 3) : entry->message_length();
  if (length > table.max_message()) return Result::Chunk;

  // A format 0/1 header drops whatever the stream held, so its payload and
  // the budget start from an empty message.
  uint32_t chunk_size = entry != nullptr ? entry->chunk_size() : table.chunk_size();
  uint32_t received = (fmt <= 1 || entry == nullptr) ? 0 : entry->received();
  size_t payload_len = std::min<uint32_t>(chunk_size, length - std::min(length, received));
  if (payload_len != 0) {
    uint64_t buffered = table.buffered_bytes();
    if (fmt <= 1 && entry != nullptr) buffered -= std::min<uint64_t>(buffered, entry->received());
    if (buffered + payload_len > table.max_buffered()) return Result::Chunk;
  }
  if (fmt >= 2 && !entry->has_header()) return Result::Chunk;
  if (!table.can_accept_entry(entry)) return Result::Chunk;
  if (avail - header_len < payload_len) return Result::Ok;

  if (fmt <= 1) {
    head.length = length;
    head.type_id = mh[6];
  }
  if (fmt == 0) head.message_stream_id = wire::load_u32le(mh + 7);
  table.take_chunk(position, head, p + header_len, payload_len, avail - header_len - payload_len,
                   header, payload);
  rx.consume(header_len + payload_len);
  return Result::Ok;
}

}  // namespace kavrel::chunk::reader
