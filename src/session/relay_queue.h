// RelayQueue: the relayed messages a connection still owes its peer, each
// its own chunk header and a reference to chunks shared with other players,
// placed among the connection's own bytes in tx.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "buffer/shared_buffer.h"
#include "check.h"

namespace kavrel::session {

// One relayed message: after the own bytes counted up to own_mark (a
// Conn::tx_end value) come its header, then its shared chunks.
struct RelayPiece {
  // A format 0 header with extended timestamp and a three-byte basic header.
  static constexpr size_t kMaxHeader = 18;

  buffer::SharedRef chunks;
  uint64_t own_mark = 0;
  // Bytes of header and chunks that have left.
  uint32_t sent = 0;
  uint8_t header_length = 0;
  std::array<uint8_t, kMaxHeader> header{};

  uint64_t size() const { return header_length + (chunks ? chunks.span().size() : 0); }
};

// A ring of pieces in send order. It grows by doubling and keeps its room,
// so a steady flow makes no allocation; trim gives back what a burst grew.
class RelayQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  RelayPiece &front() { return at(0); }
  const RelayPiece &front() const { return at(0); }
  RelayPiece &at(size_t i) {
    KAVREL_CHECK(i < count_);
    return ring_[(head_ + i) % ring_.size()];
  }
  const RelayPiece &at(size_t i) const {
    KAVREL_CHECK(i < count_);
    return ring_[(head_ + i) % ring_.size()];
  }
  const RelayPiece &back() const { return at(count_ - 1); }

  void push_back(RelayPiece piece) {
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) % ring_.size()] = std::move(piece);
    ++count_;
  }
  // Drops the first piece, and its reference with it.
  void pop_front() {
    KAVREL_CHECK(count_ > 0);
    ring_[head_] = RelayPiece{};
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  void clear() {
    while (count_ > 0) pop_front();
    head_ = 0;
  }
  // Gives the room back when an empty queue holds more than keep pieces.
  void trim(size_t keep) {
    if (count_ == 0 && ring_.size() > keep) {
      ring_ = {};
      head_ = 0;
    }
  }

 private:
  void grow() {
    std::vector<RelayPiece> grown(ring_.empty() ? 16 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(at(i));
    ring_ = std::move(grown);
    head_ = 0;
  }

  std::vector<RelayPiece> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace kavrel::session
