// ByteBuffer growth, compaction and shrinking.
#include "buffer/byte_buffer.h"

#include <cstring>

namespace kavrel::buffer {

namespace {
constexpr size_t kGrowthCutover = 32u * 1024 * 1024;
}

ByteBuffer ByteBuffer::with_capacity(size_t n) {
  ByteBuffer b;
  b.storage_.resize(n);
  return b;
}

void ByteBuffer::compact() {
  if (read_pos_ == 0) return;
  size_t n = unread();
  // The ranges overlap when more is unread than was consumed, which memcpy does not allow.
  if (n != 0) std::memmove(storage_.data(), storage_.data() + read_pos_, n);
  read_pos_ = 0;
  write_end_ = n;
}

Result ByteBuffer::reserve(size_t n) {
  // A drained buffer rewinds without a copy, even when the request is then refused.
  if (read_pos_ != 0 && read_pos_ == write_end_) {
    read_pos_ = 0;
    write_end_ = 0;
  }
  // Checking n alone first keeps the sum from wrapping for a huge n.
  if (n > kMaxBufferBytes || unread() + n > kMaxBufferBytes) return Result::Invalid;
  if (free_space() >= n) return Result::Ok;
  compact();
  size_t need = unread() + n;
  if (storage_.size() >= need) return Result::Ok;

  size_t grown = storage_.size() > kDefaultBufferBytes ? storage_.size() : kDefaultBufferBytes;
  while (grown < need) {
    // For a need of 10000 bytes, 4096 becomes 8192, then 16384; above 32 MiB doubling would pass
    // the cap.
    grown = grown > kGrowthCutover ? kMaxBufferBytes : grown * 2;
  }
  // Exact allocation: a vector's own growth could overshoot the 64 MiB bound.
  storage_.reserve(grown);
  storage_.resize(grown);
  return Result::Ok;
}

Result ByteBuffer::append(const void *bytes, size_t n) {
  if (n == 0) return Result::Ok;
  KAVREL_TRY(reserve(n));
  std::memcpy(storage_.data() + write_end_, bytes, n);
  write_end_ += n;
  return Result::Ok;
}

void ByteBuffer::clear() {
  read_pos_ = 0;
  write_end_ = 0;
  if (storage_.size() > kDefaultBufferBytes) {
    storage_.resize(kDefaultBufferBytes);
    storage_.shrink_to_fit();
  }
}

void ByteBuffer::shrink_if_oversized(size_t threshold) {
  // At a threshold of 512 KiB, more than 256 KiB unread leaves the storage as it is.
  if (storage_.size() <= threshold || unread() > threshold / 2) return;
  compact();
  // After compact, write_end_ equals the unread count, so the cut loses no data.
  size_t keep = write_end_ > kDefaultBufferBytes ? write_end_ : kDefaultBufferBytes;
  storage_.resize(keep);
  storage_.shrink_to_fit();
}

std::vector<uint8_t> ByteBuffer::take_unread() {
  compact();
  // Trimmed so that the returned vector's size is exactly the unread count.
  storage_.resize(write_end_);
  std::vector<uint8_t> out = std::move(storage_);
  storage_ = {};
  read_pos_ = 0;
  write_end_ = 0;
  return out;
}

}  // namespace kavrel::buffer
