// ByteBuffer: the library's one growable byte container, with a read
// position and a write end, capped at 64 MiB of unread plus new data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "result.h"

namespace kavrel::buffer {

// Most bytes one buffer may hold unread (plus what is being added).
inline constexpr size_t kMaxBufferBytes = 64u * 1024 * 1024;
inline constexpr size_t kDefaultBufferBytes = 4096;
// What callers give shrink_if_oversized after a burst.
inline constexpr size_t kShrinkThreshold = 512u * 1024;

// Invariant: read_pos() <= write_end() <= size(). The unread window is
// [read_pos, write_end); the free space is [write_end, size).
class ByteBuffer {
 public:
  // 4096 zero bytes of storage, positions 0.
  static ByteBuffer create() { return with_capacity(kDefaultBufferBytes); }
  static ByteBuffer with_capacity(size_t n);

  ByteBuffer() = default;  // no storage yet; the first reserve grows it

  // Make at least n bytes of free space after the write end. Invalid when
  // unread + n would pass 64 MiB; the unread bytes are untouched then.
  Result reserve(size_t n);
  Result append(const void *bytes, size_t n);
  Result append(std::span<const uint8_t> bytes) { return append(bytes.data(), bytes.size()); }

  // Positions to 0; storage above 4096 bytes is given back.
  void clear();
  // Gives back storage of a buffer that grew for a burst.
  void shrink_if_oversized(size_t threshold);
  // The unread window as an owned array; the buffer is left with no storage.
  std::vector<uint8_t> take_unread();

  size_t size() const { return storage_.size(); }
  size_t write_end() const { return write_end_; }
  size_t read_pos() const { return read_pos_; }
  size_t unread() const { return write_end_ - read_pos_; }
  size_t free_space() const { return storage_.size() - write_end_; }
  bool drained() const { return read_pos_ == write_end_; }

  // Direct writes: after reserve(n), write up to n bytes at write_ptr() and
  // commit what was written.
  uint8_t *write_ptr() { return storage_.data() + write_end_; }
  void commit(size_t n) {
    KAVREL_CHECK(n <= free_space());
    write_end_ += n;
  }

  // Direct reads: use the unread window and consume what was used.
  const uint8_t *read_ptr() const { return storage_.data() + read_pos_; }
  std::span<const uint8_t> unread_span() const { return {read_ptr(), unread()}; }
  void consume(size_t n) {
    KAVREL_CHECK(n <= unread());
    read_pos_ += n;
  }

  // Whole storage, for writers that patch bytes already written.
  uint8_t *data() { return storage_.data(); }
  const uint8_t *data() const { return storage_.data(); }

 private:
  void compact();

  std::vector<uint8_t> storage_;
  size_t write_end_ = 0;
  size_t read_pos_ = 0;
};

}  // namespace kavrel::buffer
