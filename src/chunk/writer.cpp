// Chunk writer: header encoding, payload splitting and media header choice.
#include "chunk/writer.h"

#include <cstring>

#include "check.h"
#include "chunk/wire.h"

namespace kavrel::chunk::writer {

namespace {

// Indexed by formats 0 to 2. Format 3 has no message header, and put_payload builds those headers
// on its own.
constexpr size_t kMessageHeaderLen[3] = {11, 7, 3};
// Basic header plus 4 extended-timestamp bytes.
constexpr size_t kMaxContinuationHeader = 7;

bool valid_chunk_stream_id(uint32_t id) {
  return id >= kMinChunkStreamId && id <= kMaxChunkStreamId;
}

// Zero selects the default. This also keeps payload_size from dividing by zero and put_payload
// from looping without progress. Resolving an already resolved size changes nothing, so callers
// may pass either.
uint32_t effective_chunk_size(uint32_t chunk_size) {
  return chunk_size == 0 ? kDefaultChunkSize : chunk_size;
}

// Ids 64-319 always take the two-byte form, even though the three-byte one
// could carry them.
size_t put_basic_header(uint8_t *out, uint8_t format, uint32_t id) {
  const auto high = static_cast<uint8_t>(format << 6);
  if (id < 64) {
    out[0] = static_cast<uint8_t>(high | id);
    return 1;
  }
  // The second byte holds id - 64, so 319 is the last id that fits, as 255.
  if (id < 320) {
    out[0] = high;
    out[1] = static_cast<uint8_t>(id - 64);
    return 2;
  }
  out[0] = static_cast<uint8_t>(high | 1);
  // The one little-endian 16-bit field of the format.
  out[1] = static_cast<uint8_t>((id - 64) & 0xFF);
  // Id 1000 gives 936, written as 0xA8 then 0x03; the reader gets back 168 + 256 * 3 + 64 = 1000.
  out[2] = static_cast<uint8_t>((id - 64) >> 8);
  return 3;
}

// Writes without any bounds check and returns the bytes written, which must equal header_size()
// for the same id, format and timestamp field, since callers reserve by that figure.
size_t put_header(uint8_t *out, uint32_t id, uint8_t format, uint32_t timestamp_field,
                  uint32_t length, uint8_t type_id, uint32_t message_stream_id) {
  size_t n = put_basic_header(out, format, id);
  // A value equal to the marker is escaped too, because a reader seeing the marker in the 3-byte
  // field expects four more bytes. Those go last, after all the other header fields.
  const bool extended = timestamp_field >= kExtendedTimestamp;
  wire::store_u24be(out + n, extended ? kExtendedTimestamp : timestamp_field);
  n += 3;
  if (format <= 1) {
    wire::store_u24be(out + n, length & 0xFFFFFF);
    out[n + 3] = type_id;
    n += 4;
  }
  if (format == 0) {
    wire::store_u32le(out + n, message_stream_id);
    n += 4;
  }
  if (extended) {
    wire::store_u32be(out + n, timestamp_field);
    n += 4;
  }
  return n;
}

// The first piece goes right after the message header; the caller has
// reserved payload_size() bytes.
size_t put_payload(uint8_t *out, uint32_t id, std::span<const uint8_t> payload, uint32_t chunk_size,
                   bool extended, uint32_t timestamp) {
  if (payload.empty()) return 0;
  uint8_t continuation[kMaxContinuationHeader];
  // Every piece after the first has the same format-3 header, so it is built once and copied in.
  // With an extended timestamp it must repeat the 4 bytes, because the reader skips them on each
  // format-3 chunk of such a stream.
  size_t cont_len = put_basic_header(continuation, 3, id);
  if (extended) {
    wire::store_u32be(continuation + cont_len, timestamp);
    cont_len += 4;
  }
  const uint8_t *src = payload.data();
  size_t left = payload.size();
  // For 300 bytes in chunks of 128 on id 4, the pieces are 128, 128 and 44. Two 1-byte
  // continuation headers make 302 bytes in all.
  size_t piece = left < chunk_size ? left : chunk_size;
  std::memcpy(out, src, piece);
  uint8_t *dst = out + piece;
  src += piece;
  left -= piece;
  while (left != 0) {
    piece = left < chunk_size ? left : chunk_size;
    std::memcpy(dst, continuation, cont_len);
    std::memcpy(dst + cont_len, src, piece);
    dst += cont_len + piece;
    src += piece;
    left -= piece;
  }
  return static_cast<size_t>(dst - out);
}

// Keeps the absolute timestamp even when a delta was sent, so that the next delta is measured from
// this message. Callers record only after the commit, so a message that failed earlier does not
// become a base for later headers.
void record(LastChunkHeader &slot, const MediaHeader &media, uint32_t length, uint8_t type_id) {
  slot.valid = true;
  slot.message_stream_id = media.message_stream_id;
  slot.timestamp = media.timestamp;
  slot.length = length;
  slot.type_id = type_id;
}

}  // namespace

// Each route pairs a chunk stream with its own slot, because the receiver resolves compressed
// headers per chunk stream. Kinds 2 and 3 share both, so either can be compressed against the
// other. An unknown kind leaves route untouched.
Result media_route(uint32_t kind, MediaRoute &route) {
  switch (kind) {
    case 0:
      route = {8, 4, kAudioSlot};
      return Result::Ok;
    case 1:
      route = {9, 6, kVideoSlot};
      return Result::Ok;
    case 2:
    case 3:
      route = {18, 5, kDataSlot};
      return Result::Ok;
    default:
      return Result::Invalid;
  }
}

// Picks the shortest header the receiver can resolve from the last one. After timestamp 1000 and
// length 50, a message at 1040 with the same type and length gets format 2 with delta 40; with
// length 60 it gets format 1. A timestamp that goes backwards, or a different message stream,
// forces format 0 with the absolute time.
HeaderChoice choose_header(const LastChunkHeader &last, bool compression,
                           uint32_t message_stream_id, uint32_t timestamp, uint32_t length,
                           uint8_t type_id) {
  // A delta only ever follows a timestamp that fits the 3-byte field, so
  // formats 1 and 2 never carry an extended timestamp.
  if (!compression || !last.valid || last.message_stream_id != message_stream_id ||
      timestamp >= kExtendedTimestamp || timestamp < last.timestamp) {
    return {0, timestamp};
  }
  const uint32_t delta = timestamp - last.timestamp;
  // Empty messages always carry their length and type (format 1).
  if (last.type_id == type_id && last.length == length && length != 0) return {2, delta};
  return {1, delta};
}

// The thresholds must match those in put_basic_header, or the reserved size and the written size
// part ways.
size_t basic_header_size(uint32_t chunk_stream_id) {
  return chunk_stream_id < 64 ? 1 : chunk_stream_id < 320 ? 2 : 3;
}

size_t header_size(uint32_t chunk_stream_id, uint8_t format, uint32_t timestamp_field) {
  // Checked before the table is indexed, as it has no entry for format 3.
  KAVREL_CHECK(format <= 2);
  return basic_header_size(chunk_stream_id) + kMessageHeaderLen[format] +
         (timestamp_field >= kExtendedTimestamp ? 4 : 0);
}

size_t payload_size(uint32_t chunk_stream_id, size_t length, uint32_t chunk_size, bool extended) {
  if (length == 0) return 0;
  // Subtracting 1 first keeps an exact multiple from counting an extra chunk: 256 bytes at size
  // 128 give 255 / 128 = 1 continuation header, not 2. The zero-length return above keeps this
  // from wrapping.
  const size_t pieces_after_first = (length - 1) / effective_chunk_size(chunk_size);
  return length + pieces_after_first * (basic_header_size(chunk_stream_id) + (extended ? 4 : 0));
}

// Writes one header with the format and timestamp field as given, without consulting or updating
// any LastChunkHeader.
Result write_header(buffer::ByteBuffer &out, uint32_t chunk_stream_id, uint8_t format,
                    uint32_t timestamp_field, uint32_t length, uint8_t type_id,
                    uint32_t message_stream_id) {
  if (format > 2) return Result::Invalid;
  if (!valid_chunk_stream_id(chunk_stream_id)) return Result::Chunk;
  KAVREL_TRY(out.reserve(header_size(chunk_stream_id, format, timestamp_field)));
  out.commit(put_header(out.write_ptr(), chunk_stream_id, format, timestamp_field, length, type_id,
                        message_stream_id));
  return Result::Ok;
}

// Continues a message whose header is already written. The extended flag and timestamp must be
// those of that header, since they decide what each continuation header carries.
Result write_payload(buffer::ByteBuffer &out, uint32_t chunk_stream_id,
                     std::span<const uint8_t> payload, uint32_t chunk_size, bool extended,
                     uint32_t timestamp) {
  if (!valid_chunk_stream_id(chunk_stream_id)) return Result::Chunk;
  if (payload.empty()) return Result::Ok;
  // Past the buffer's own limit anyway; refusing here also keeps the size
  // arithmetic far from overflow.
  if (payload.size() > buffer::kMaxBufferBytes) return Result::Invalid;
  const uint32_t size = effective_chunk_size(chunk_size);
  KAVREL_TRY(out.reserve(payload_size(chunk_stream_id, payload.size(), size, extended)));
  out.commit(put_payload(out.write_ptr(), chunk_stream_id, payload, size, extended, timestamp));
  return Result::Ok;
}

// Sends a whole message under a full header, so it depends on no earlier one. It takes no
// LastChunkHeaders, and later compression choices do not take this message into account.
Result write_message(buffer::ByteBuffer &out, const state::MessageHeader &header,
                     std::span<const uint8_t> payload, uint32_t chunk_size) {
  const uint32_t id = header.chunk_stream_id;
  if (!valid_chunk_stream_id(id)) return Result::Chunk;
  if (header.format != 0) return Result::Invalid;
  if (payload.size() != header.length || header.length > kMaxMessageLength) return Result::Invalid;
  const uint32_t size = effective_chunk_size(chunk_size);
  const bool extended = header.timestamp >= kExtendedTimestamp;
  // Header and all pieces are reserved together, before the write pointer is fetched, so the two
  // put functions can write straight through.
  KAVREL_TRY(out.reserve(header_size(id, 0, header.timestamp) +
                         payload_size(id, payload.size(), size, extended)));
  uint8_t *dst = out.write_ptr();
  size_t n = put_header(dst, id, 0, header.timestamp, header.length, header.type_id,
                        header.message_stream_id);
  n += put_payload(dst + n, id, payload, size, extended, header.timestamp);
  out.commit(n);
  return Result::Ok;
}

// Routes the message by kind, picks a header against that route's slot, writes header and payload
// under one reservation, then updates the slot.
Result write_media_message(buffer::ByteBuffer &out, LastChunkHeaders &last, bool compression,
                           const MediaHeader &media, std::span<const uint8_t> payload,
                           uint32_t chunk_size) {
  if (payload.size() > kMaxMessageLength) return Result::Invalid;
  MediaRoute route;
  KAVREL_TRY(media_route(media.kind, route));
  const auto length = static_cast<uint32_t>(payload.size());
  LastChunkHeader &slot = last[route.slot];
  const HeaderChoice choice = choose_header(slot, compression, media.message_stream_id,
                                            media.timestamp, length, route.type_id);
  const uint32_t size = effective_chunk_size(chunk_size);
  // Only a format-0 header can carry an extended (absolute) timestamp.
  const bool extended = media.timestamp >= kExtendedTimestamp;
  const uint32_t id = route.chunk_stream_id;
  KAVREL_TRY(out.reserve(header_size(id, choice.format, choice.timestamp_field) +
                         payload_size(id, length, size, extended)));
  uint8_t *dst = out.write_ptr();
  size_t n = put_header(dst, id, choice.format, choice.timestamp_field, length, route.type_id,
                        media.message_stream_id);
  n += put_payload(dst + n, id, payload, size, extended, media.timestamp);
  out.commit(n);
  record(slot, media, length, route.type_id);
  return Result::Ok;
}

// Starts a message whose header declares message_length while only slice is written. The slice is
// copied as it is, with no continuation headers, so chunk framing beyond it is the caller's job.
Result write_message_head(buffer::ByteBuffer &out, LastChunkHeaders &last, bool compression,
                          const MediaHeader &media, uint32_t message_length,
                          std::span<const uint8_t> slice) {
  if (message_length > kMaxMessageLength) return Result::Invalid;
  MediaRoute route;
  KAVREL_TRY(media_route(media.kind, route));
  // Bounds the slice before its size is added to the header size below.
  if (slice.size() > buffer::kMaxBufferBytes) return Result::Invalid;
  LastChunkHeader &slot = last[route.slot];
  const HeaderChoice choice = choose_header(slot, compression, media.message_stream_id,
                                            media.timestamp, message_length, route.type_id);
  const uint32_t id = route.chunk_stream_id;
  KAVREL_TRY(out.reserve(header_size(id, choice.format, choice.timestamp_field) + slice.size()));
  uint8_t *dst = out.write_ptr();
  size_t n = put_header(dst, id, choice.format, choice.timestamp_field, message_length,
                        route.type_id, media.message_stream_id);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!slice.empty()) std::memcpy(dst + n, slice.data(), slice.size());
  out.commit(n + slice.size());
  // Records the full declared length, not the slice's, because that is what the receiver compares
  // later format-2 headers with.
  record(slot, media, message_length, route.type_id);
  return Result::Ok;
}

}  // namespace kavrel::chunk::writer
