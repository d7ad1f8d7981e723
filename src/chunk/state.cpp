// ChunkStreams: entry lookup, limits, aborts, and the per-chunk state update.
#include "chunk/state.h"

#include <algorithm>
#include <utility>

#include "check.h"

namespace kavrel::chunk::state {

uint32_t ChunkStreams::position_of(uint32_t chunk_stream_id) const {
  if (chunk_stream_id < kSmallIds) return small_lookup_[chunk_stream_id];
  auto it = lookup_.find(chunk_stream_id);
  return it == lookup_.end() ? kNoEntry : it->second;
}

ChunkStream *ChunkStreams::find(uint32_t chunk_stream_id) {
  uint32_t pos = position_of(chunk_stream_id);
  return pos == kNoEntry ? nullptr : &entries_[pos];
}

const ChunkStream *ChunkStreams::get(uint32_t chunk_stream_id) const {
  uint32_t pos = position_of(chunk_stream_id);
  return pos == kNoEntry ? nullptr : &entries_[pos];
}

bool ChunkStreams::can_accept_entry(const ChunkStream *entry) const {
  if (entry != nullptr) return entry->in_progress_ || partial_count_ < max_partial_;
  return partial_count_ < max_partial_ && entries_.size() < kMaxEntries;
}

bool ChunkStreams::can_accept(uint32_t chunk_stream_id) const {
  return can_accept_entry(get(chunk_stream_id));
}

Result ChunkStreams::get_or_insert(uint32_t chunk_stream_id, size_t &position) {
  uint32_t pos = position_of(chunk_stream_id);
  if (pos != kNoEntry) {
    if (!entries_[pos].in_progress_ && partial_count_ >= max_partial_) return Result::Chunk;
    position = pos;
    return Result::Ok;
  }
  if (partial_count_ >= max_partial_ || entries_.size() >= kMaxEntries) return Result::Chunk;
  pos = static_cast<uint32_t>(entries_.size());
  ChunkStream &entry = entries_.emplace_back();
  entry.chunk_stream_id_ = chunk_stream_id;
  entry.chunk_size_ = chunk_size_;
  if (chunk_stream_id < kSmallIds) {
    small_lookup_[chunk_stream_id] = pos;
  } else {
    lookup_.emplace(chunk_stream_id, pos);
  }
  position = pos;
  return Result::Ok;
}

void ChunkStreams::set_in_progress(size_t position, bool flag) {
  KAVREL_CHECK(position < entries_.size());
  ChunkStream &entry = entries_[position];
  if (entry.in_progress_ == flag) return;
  entry.in_progress_ = flag;
  if (flag) {
    ++partial_count_;
  } else if (partial_count_ != 0) {
    --partial_count_;
  }
}

void ChunkStreams::drop_message(ChunkStream &entry) {
  buffered_bytes_ -= std::min<uint64_t>(buffered_bytes_, entry.assembly_.size());
  spare_bytes_ -= entry.assembly_.capacity() - entry.assembly_.size();
  // Freed, not kept: an idle entry must not hold storage the budget no
  // longer counts. (Assigning {} would keep the capacity.)
  entry.assembly_ = std::vector<uint8_t>();
  entry.received_ = 0;
  set_in_progress(static_cast<size_t>(&entry - entries_.data()), false);
}

void ChunkStreams::abort(uint32_t chunk_stream_id) {
  ChunkStream *entry = find(chunk_stream_id);
  if (entry != nullptr) drop_message(*entry);
}

void ChunkStreams::clear() {
  entries_ = std::vector<ChunkStream>();
  lookup_ = std::unordered_map<uint32_t, uint32_t>();
  small_lookup_ = empty_small_lookup();
  buffered_bytes_ = 0;
  partial_count_ = 0;
  spare_bytes_ = 0;
}

void ChunkStreams::set_chunk_size(uint32_t size) {
  KAVREL_CHECK(size != 0);
  chunk_size_ = size;
  for (ChunkStream &entry : entries_) entry.chunk_size_ = size;
}

void ChunkStreams::grow_assembly(ChunkStream &e, size_t need, size_t behind) {
  const size_t capacity = e.assembly_.capacity();
  const size_t missing = e.message_length_ - need;
  size_t grown;
  if (spare_bytes_ + missing <= behind) {
    // The rest of the message may already be here: room for all of it at
    // once, as long as all storage set aside ahead of bytes stays within
    // what has really arrived.
    grown = e.message_length_;
  } else {
    // Grow with what arrived, not with what the header declares. Doubling
    // keeps a large message to O(log n) reallocations; the cap leaves the
    // payload without idle storage.
    grown = std::min<size_t>(std::max({need, 2 * capacity, kFirstReservation}), e.message_length_);
  }
  e.assembly_.reserve(grown);
  spare_bytes_ += e.assembly_.capacity() - capacity;
}

void ChunkStreams::take_chunk(uint32_t position, const ChunkHead &head, const uint8_t *payload,
                              size_t payload_len, size_t behind, MessageHeader &header,
                              std::span<const uint8_t> &payload_out) {
  size_t pos = position;
  if (position == kNoEntry) {
    // The reader's can_accept tested the same limits.
    const Result inserted = get_or_insert(head.chunk_stream_id, pos);
    KAVREL_CHECK(inserted == Result::Ok);
  }
  ChunkStream &e = entries_[pos];

  // A format 0 or 1 header always starts a new message.
  if (head.format <= 1) drop_message(e);

  if (head.format == 0) {
    e.timestamp_ = head.timestamp;
    e.message_stream_id_ = head.message_stream_id;
  } else if (head.format <= 2) {
    e.timestamp_ += head.timestamp;  // modulo 2^32
  } else if (e.received_ == 0) {
    e.timestamp_ += e.last_delta_;  // format 3 starting a message repeats the last delta
  }
  if (head.format <= 1) {
    e.has_header_ = true;
    e.message_length_ = head.length;
    e.type_id_ = head.type_id;
  }
  if (head.format <= 2) {
    e.extended_ = head.has_extended;
    e.last_delta_ = head.timestamp;
  }

  KAVREL_CHECK(payload_len == std::min<size_t>(e.chunk_size_, e.message_length_ - e.received_));
  const size_t need = e.assembly_.size() + payload_len;
  if (need > e.assembly_.capacity()) grow_assembly(e, need, behind);
  spare_bytes_ -= payload_len;
  e.assembly_.insert(e.assembly_.end(), payload, payload + payload_len);
  e.received_ += static_cast<uint32_t>(payload_len);
  uint64_t room = UINT64_MAX - buffered_bytes_;
  buffered_bytes_ += std::min<uint64_t>(room, payload_len);
  set_in_progress(pos, e.received_ < e.message_length_);

  if (e.received_ < e.message_length_) {
    header.present = false;
    return;
  }

  header.chunk_stream_id = e.chunk_stream_id_;
  header.timestamp = e.timestamp_;
  header.length = e.message_length_;
  header.message_stream_id = e.message_stream_id_;
  header.format = head.format;
  header.type_id = e.type_id_;
  header.present = true;
  // The assembly's storage becomes the payload; an untaken earlier one goes.
  spare_bytes_ -= e.assembly_.capacity() - e.assembly_.size();
  e.last_message_ = std::exchange(e.assembly_, std::vector<uint8_t>());
  e.received_ = 0;
  buffered_bytes_ -= std::min<uint64_t>(buffered_bytes_, e.message_length_);
  payload_out = e.last_message_;
}

}  // namespace kavrel::chunk::state
