// ChunkStreams: the table of a peer's inbound chunk streams, with the limits
// that bound what one peer can make us buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "buffer/byte_buffer.h"
#include "result.h"

namespace kavrel::chunk::state {
class ChunkStreams;
struct MessageHeader;
}  // namespace kavrel::chunk::state

namespace kavrel::chunk::reader {
Result read_chunk(buffer::ByteBuffer &rx, state::ChunkStreams &table, state::MessageHeader &header,
                  std::span<const uint8_t> &payload);
}  // namespace kavrel::chunk::reader

namespace kavrel::chunk::state {

// Limits every table starts with; only max buffered is ever changed (by the
// server's admission).
inline constexpr uint64_t kMaxPartial = 256;
inline constexpr uint64_t kDefaultMaxBuffered = 32u * 1024 * 1024;
inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kMaxMessage = 4u * 1024 * 1024;
inline constexpr size_t kMaxEntries = 4096;
// Storage a message starts with (its whole length when smaller); it then
// doubles as bytes arrive, never beyond the declared length.
inline constexpr size_t kFirstReservation = 4096;

// The header of one RTMP message. The reader fills it for a completed
// message; the writer reads every field but present.
struct MessageHeader {
  uint32_t chunk_stream_id = 0;
  uint32_t timestamp = 0;
  uint32_t length = 0;
  uint32_t message_stream_id = 0;
  uint8_t format = 0;  // header format of the chunk that completed the message
  uint8_t type_id = 0;
  bool present = false;  // set when this call completed a message

  bool operator==(const MessageHeader &) const = default;
};

// One inbound chunk stream: the state compressed headers refer to, and the
// message being assembled. Only the table and the reader change it; callers
// read it and take completed payloads.
class ChunkStream {
 public:
  uint32_t chunk_stream_id() const { return chunk_stream_id_; }
  uint32_t chunk_size() const { return chunk_size_; }
  uint32_t timestamp() const { return timestamp_; }
  uint32_t message_length() const { return message_length_; }
  uint32_t message_stream_id() const { return message_stream_id_; }
  // Timestamp value of the last format 0/1/2 header (absolute for format 0,
  // else the delta); a format-3 chunk that starts a message adds it.
  uint32_t last_delta() const { return last_delta_; }
  uint32_t received() const { return received_; }
  bool has_header() const { return has_header_; }
  // The last format 0/1/2 header had an extended timestamp, so its format-3
  // chunks carry one too.
  bool extended() const { return extended_; }
  bool in_progress() const { return in_progress_; }
  uint8_t type_id() const { return type_id_; }

  // Bytes received so far of the message in progress.
  std::span<const uint8_t> assembly() const { return assembly_; }
  // Payload of the last completed message, until taken. The next completed
  // message on this stream replaces it.
  std::span<const uint8_t> last_message() const { return last_message_; }
  std::vector<uint8_t> take_last_message() { return std::move(last_message_); }

  bool operator==(const ChunkStream &) const = default;

 private:
  friend class ChunkStreams;

  // Holds exactly received_ bytes, in storage never larger than the message
  // length; the storage becomes the completed payload.
  std::vector<uint8_t> assembly_;
  std::vector<uint8_t> last_message_;
  uint32_t chunk_stream_id_ = 0;
  uint32_t chunk_size_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t message_length_ = 0;
  uint32_t message_stream_id_ = 0;
  uint32_t last_delta_ = 0;
  uint32_t received_ = 0;
  bool has_header_ = false;
  bool extended_ = false;
  bool in_progress_ = false;
  uint8_t type_id_ = 0;
};

// A chunk header as parsed from the wire, handed from the reader to the table.
struct ChunkHead {
  uint32_t chunk_stream_id = 0;
  uint8_t format = 0;
  uint32_t timestamp = 0;  // the 3-byte field, or the extended value that replaced it
  bool has_extended = false;
  uint32_t length = 0;             // formats 0 and 1
  uint8_t type_id = 0;             // formats 0 and 1
  uint32_t message_stream_id = 0;  // format 0
};

// Invariants: partial count = entries in progress <= max partial; buffered
// bytes = sum of the entries' received bytes; entries <= 4096; every
// in-progress entry has 0 < received < message length; spare bytes = sum of
// the entries' assembly capacity beyond their received bytes.
class ChunkStreams {
 public:
  ChunkStreams() = default;

  // The entry of that chunk stream, or null. Callers take a completed
  // payload with take_last_message() on it. Valid until the next call that
  // may add an entry (read_chunk, get_or_insert) or clear.
  ChunkStream *find(uint32_t chunk_stream_id);
  const ChunkStream *get(uint32_t chunk_stream_id) const;
  // Position of the entry, created when absent. Chunk when a limit refuses
  // it (see can_accept).
  Result get_or_insert(uint32_t chunk_stream_id, size_t &position);
  // Whether a chunk of that stream may be buffered now: an existing stream
  // with a message in progress always, any other only while fewer than 256
  // streams hold partial messages (and, for a new one, fewer than 4096 exist).
  bool can_accept(uint32_t chunk_stream_id) const;
  void set_in_progress(size_t position, bool flag);
  // Abort Message: drop the stream's partly received message, keeping its
  // header state so later format-2/3 chunks can start a new one.
  void abort(uint32_t chunk_stream_id);
  // Drops every entry; the chunk size and the limits stay.
  void clear();

  // SetChunkSize from the peer: the table's and every entry's chunk size.
  // The caller has checked the value (never 0).
  void set_chunk_size(uint32_t size);
  void set_max_buffered(uint64_t bytes) { max_buffered_ = bytes; }

  std::span<const ChunkStream> entries() const { return entries_; }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  // Storage held for messages in progress: their bytes received and the
  // room set aside for the rest.
  uint64_t held_bytes() const { return buffered_bytes_ + spare_bytes_; }
  uint64_t partial_count() const { return partial_count_; }
  uint64_t max_partial() const { return max_partial_; }
  uint64_t max_buffered() const { return max_buffered_; }
  uint32_t chunk_size() const { return chunk_size_; }
  uint32_t max_message() const { return max_message_; }

  bool operator==(const ChunkStreams &) const = default;

 private:
  friend Result reader::read_chunk(buffer::ByteBuffer &, state::ChunkStreams &,
                                   state::MessageHeader &, std::span<const uint8_t> &);

  static constexpr uint32_t kSmallIds = 64;
  static constexpr uint32_t kNoEntry = UINT32_MAX;

  static constexpr std::array<uint32_t, kSmallIds> empty_small_lookup() {
    std::array<uint32_t, kSmallIds> a{};
    for (auto &v : a) v = kNoEntry;
    return a;
  }

  uint32_t position_of(uint32_t chunk_stream_id) const;
  // can_accept for an entry already looked up (null: a new stream).
  bool can_accept_entry(const ChunkStream *entry) const;
  // The reader's steps after its checks have passed: the chunk's header and
  // payload go into the entry at position (kNoEntry: a new one). behind:
  // bytes already received after this chunk.
  void take_chunk(uint32_t position, const ChunkHead &head, const uint8_t *payload,
                  size_t payload_len, size_t behind, MessageHeader &header,
                  std::span<const uint8_t> &payload_out);
  // Makes room in the entry's assembly for need bytes.
  void grow_assembly(ChunkStream &entry, size_t need, size_t behind);
  // Forgets the message in progress on an entry and frees its storage.
  void drop_message(ChunkStream &entry);

  std::vector<ChunkStream> entries_;
  // Chunk stream ids 2-63 (one-byte basic headers, nearly all traffic) are
  // looked up directly; larger ids go through the map.
  std::array<uint32_t, kSmallIds> small_lookup_ = empty_small_lookup();
  std::unordered_map<uint32_t, uint32_t> lookup_;
  uint64_t buffered_bytes_ = 0;
  uint64_t partial_count_ = 0;
  uint64_t max_partial_ = kMaxPartial;
  uint64_t max_buffered_ = kDefaultMaxBuffered;
  // Storage set aside beyond the bytes received, over all entries. Storage
  // for a message's missing bytes is granted ahead of them only while this
  // stays within bytes that have arrived, so declared lengths cannot
  // inflate it.
  uint64_t spare_bytes_ = 0;
  uint32_t chunk_size_ = kDefaultChunkSize;
  uint32_t max_message_ = kMaxMessage;
};

}  // namespace kavrel::chunk::state
