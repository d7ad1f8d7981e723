// Chunk writer: frames outgoing messages into chunks in a send buffer, with
// header compression for the three media chunk streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "buffer/byte_buffer.h"
#include "chunk/state.h"
#include "result.h"

namespace kavrel::chunk::writer {

inline constexpr uint32_t kMinChunkStreamId = 2;
inline constexpr uint32_t kMaxChunkStreamId = 65599;
// Lengths travel in 3 bytes.
inline constexpr uint32_t kMaxMessageLength = 0xFFFFFF;
// A timestamp field value from here on is sent as 0xFFFFFF plus 4 bytes.
inline constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
// What a chunk size of 0 stands for.
inline constexpr uint32_t kDefaultChunkSize = 128;

// An audio, video or data message to send. Kind: 0 audio, 1 video, 2 and 3
// data (3 is sent exactly as 2).
struct MediaHeader {
  uint32_t kind = 0;
  uint32_t message_stream_id = 0;
  uint32_t timestamp = 0;
};

// The last header sent on one media chunk stream, for header compression.
struct LastChunkHeader {
  bool valid = false;
  uint32_t message_stream_id = 0;
  uint32_t timestamp = 0;  // absolute
  uint32_t length = 0;
  uint8_t type_id = 0;

  bool operator==(const LastChunkHeader &) const = default;
};

// One connection's three media slots, indexed by MediaRoute::slot.
inline constexpr size_t kAudioSlot = 0;
inline constexpr size_t kDataSlot = 1;
inline constexpr size_t kVideoSlot = 2;
using LastChunkHeaders = std::array<LastChunkHeader, 3>;

// Where a media kind goes: type 8 on chunk stream 4 (audio), 9 on 6
// (video), 18 on 5 (data).
struct MediaRoute {
  uint8_t type_id = 0;
  uint32_t chunk_stream_id = 0;
  size_t slot = 0;
};
// Invalid for a kind above 3.
Result media_route(uint32_t kind, MediaRoute &route);

struct HeaderChoice {
  uint8_t format = 0;            // 0, 1 or 2
  uint32_t timestamp_field = 0;  // absolute for format 0, else the delta
};

// The one rule for compressing a media header against the last header sent
// on its chunk stream. Format 0 with the absolute timestamp unless
// compression is allowed, the slot is valid, on the same message stream,
// the timestamp is at most 0xFFFFFE and not below the slot's; then the delta,
// in format 2 when type and a non-zero length repeat, else format 1.
HeaderChoice choose_header(const LastChunkHeader &last, bool compression,
                           uint32_t message_stream_id, uint32_t timestamp, uint32_t length,
                           uint8_t type_id);

// Encoded sizes, for callers that reserve or account for bytes themselves.
// Basic header: 1 byte for ids 2-63, 2 for 64-319, 3 for 320-65599.
size_t basic_header_size(uint32_t chunk_stream_id);
// Basic and message header of format 0-2, with the extended timestamp when
// the field value needs one.
size_t header_size(uint32_t chunk_stream_id, uint8_t format, uint32_t timestamp_field);
// A payload of that length in pieces of chunk_size (0 means 128), each piece
// after the first behind a format-3 header (with 4 timestamp bytes when
// extended).
size_t payload_size(uint32_t chunk_stream_id, size_t length, uint32_t chunk_size, bool extended);

// Every writer reserves what it writes first, so a refusal (Invalid from the
// buffer) leaves nothing of the message in it. Chunk for a chunk stream id
// outside 2-65599.

// A basic header and a message header of format 0, 1 or 2 (Invalid above 2)
// with its extended timestamp. The length's low 24 bits are written.
Result write_header(buffer::ByteBuffer &out, uint32_t chunk_stream_id, uint8_t format,
                    uint32_t timestamp_field, uint32_t length, uint8_t type_id,
                    uint32_t message_stream_id);

// The payload in pieces, each after the first behind a format-3 header that
// repeats the timestamp when extended is set. An empty payload appends
// nothing.
Result write_payload(buffer::ByteBuffer &out, uint32_t chunk_stream_id,
                     std::span<const uint8_t> payload, uint32_t chunk_size, bool extended,
                     uint32_t timestamp);

// A whole message with a format-0 header: control and command messages.
// Invalid when the header's format is not 0, its length differs from the
// payload's or passes 0xFFFFFF.
Result write_message(buffer::ByteBuffer &out, const state::MessageHeader &header,
                     std::span<const uint8_t> payload, uint32_t chunk_size);

// A whole audio, video or data message on its kind's chunk stream, its
// header chosen by choose_header. Invalid for a payload above 0xFFFFFF bytes
// or a kind above 3. The kind's slot is updated on success only.
Result write_media_message(buffer::ByteBuffer &out, LastChunkHeaders &last, bool compression,
                           const MediaHeader &media, std::span<const uint8_t> payload,
                           uint32_t chunk_size);

// The header of a media message of message_length bytes, chosen and
// recorded as by write_media_message, followed by the slice unchanged (of
// any length: a first piece, or a payload already framed by write_payload).
// Invalid for a length above 0xFFFFFF or a kind above 3.
Result write_message_head(buffer::ByteBuffer &out, LastChunkHeaders &last, bool compression,
                          const MediaHeader &media, uint32_t message_length,
                          std::span<const uint8_t> slice);

}  // namespace kavrel::chunk::writer
