// SharedBuffer: a ByteBuffer read by several owners through counted
// references, handed out by a pool that takes it back for reuse once the
// last reference is gone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "buffer/byte_buffer.h"

namespace kavrel::buffer {

class SharedBufferPool;

class SharedBuffer {
 public:
  ByteBuffer bytes;

 private:
  friend class SharedRef;
  friend class SharedBufferPool;
  SharedBufferPool *pool_ = nullptr;
  uint64_t refs_ = 0;
};

// One counted reference to a pooled buffer, or none. Single-threaded: the
// count is a plain integer.
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(const SharedRef &other) : buffer_(other.buffer_) {
    if (buffer_ != nullptr) ++buffer_->refs_;
  }
  SharedRef(SharedRef &&other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
  SharedRef &operator=(const SharedRef &other) {
    if (other.buffer_ != nullptr) ++other.buffer_->refs_;
    reset();
    buffer_ = other.buffer_;
    return *this;
  }
  SharedRef &operator=(SharedRef &&other) noexcept {
    if (this != &other) {
      reset();
      buffer_ = other.buffer_;
      other.buffer_ = nullptr;
    }
    return *this;
  }
  ~SharedRef() { reset(); }

  explicit operator bool() const { return buffer_ != nullptr; }
  // The buffer itself, for the one who fills it before sharing it.
  ByteBuffer &bytes() const { return buffer_->bytes; }
  std::span<const uint8_t> span() const { return buffer_->bytes.unread_span(); }
  const SharedBuffer *get() const { return buffer_; }
  uint64_t use_count() const { return buffer_ == nullptr ? 0 : buffer_->refs_; }
  // Drops the reference; the last one gives the buffer back to its pool.
  void reset();

 private:
  friend class SharedBufferPool;
  // Takes over a buffer whose count already holds this reference.
  explicit SharedRef(SharedBuffer *buffer) : buffer_(buffer) {}

  SharedBuffer *buffer_ = nullptr;
};

// Hands out buffers and keeps the returned ones (up to keep_bytes of their
// storage) for reuse, so that a steady flow of messages allocates nothing.
// The pool lives as long as its owner or any buffer it handed out, whichever
// is last, so references may outlive the owner.
class SharedBufferPool {
 public:
  // The owner's handle; dropping it lets the pool go once its buffers are back.
  class Owner {
   public:
    Owner() = default;
    explicit Owner(size_t keep_bytes);
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    Owner(Owner &&other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
    Owner &operator=(Owner &&other) noexcept;
    ~Owner();

    SharedBufferPool *operator->() const { return pool_; }
    SharedBufferPool &operator*() const { return *pool_; }

   private:
    SharedBufferPool *pool_ = nullptr;
  };

  // An empty buffer with room for at least n bytes: a kept one of about
  // that size, else a new one of exactly that (at least 4096 bytes; none
  // past 64 MiB, where every write is refused).
  SharedRef acquire(size_t n);

  // Buffers handed out and not back yet.
  size_t live() const { return live_; }
  // Buffers ever made (a reused one is not counted again).
  uint64_t created() const { return created_; }
  // Storage of the kept buffers.
  size_t kept_bytes() const { return kept_bytes_; }

  // Kept buffers by storage size: class k holds [4096 << k, 4096 << (k + 1)),
  // the last one up to 64 MiB.
  static constexpr size_t kClasses = 15;

 private:
  friend class SharedRef;

  explicit SharedBufferPool(size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  ~SharedBufferPool();
  void give_back(SharedBuffer *buffer);
  void abandon();

  std::array<std::vector<SharedBuffer *>, kClasses> kept_;
  size_t keep_bytes_;
  size_t kept_bytes_ = 0;
  size_t live_ = 0;
  uint64_t created_ = 0;
  bool abandoned_ = false;
};

inline void SharedRef::reset() {
  SharedBuffer *buffer = buffer_;
  buffer_ = nullptr;
  if (buffer != nullptr && --buffer->refs_ == 0) buffer->pool_->give_back(buffer);
}

}  // namespace kavrel::buffer
