// SharedBufferPool: handing out, taking back and keeping shared buffers.
#include "buffer/shared_buffer.h"

#include <algorithm>

#include "check.h"

namespace kavrel::buffer {

namespace {

constexpr size_t kClasses = SharedBufferPool::kClasses;
// Kept buffers of the class below a need that acquire looks at.
constexpr size_t kLookBelow = 16;

// The class whose every buffer holds n bytes: the smallest k with
// 4096 << k >= n (kClasses when none does).
size_t fitting_class(size_t n) {
  size_t k = 0;
  while (k < kClasses && (kDefaultBufferBytes << k) < n) ++k;
  return k;
}

// The class of a buffer of that storage size (at least 4096 bytes).
size_t class_of(size_t size) {
  size_t k = 0;
  while (k + 1 < kClasses && (kDefaultBufferBytes << (k + 1)) <= size) ++k;
  return k;
}

}  // namespace

SharedBufferPool::Owner::Owner(size_t keep_bytes) : pool_(new SharedBufferPool(keep_bytes)) {}

SharedBufferPool::Owner &SharedBufferPool::Owner::operator=(Owner &&other) noexcept {
  if (this != &other) {
    if (pool_ != nullptr) pool_->abandon();
    pool_ = other.pool_;
    other.pool_ = nullptr;
  }
  return *this;
}

SharedBufferPool::Owner::~Owner() {
  if (pool_ != nullptr) pool_->abandon();
}

SharedBufferPool::~SharedBufferPool() {
  for (std::vector<SharedBuffer *> &kept : kept_) {
    for (SharedBuffer *buffer : kept) delete buffer;
  }
}

SharedRef SharedBufferPool::acquire(size_t n) {
  KAVREL_CHECK(!abandoned_);
  const size_t fitting = fitting_class(n);
  SharedBuffer *buffer = nullptr;
  // The class below may hold one big enough; the last ones kept there are
  // the likeliest (a steady flow gives back what it takes).
  if (fitting > 0 && fitting <= kClasses) {
    std::vector<SharedBuffer *> &below = kept_[fitting - 1];
    const size_t looked = std::min<size_t>(below.size(), kLookBelow);
    for (size_t i = below.size(); i-- > below.size() - looked;) {
      if (below[i]->bytes.size() < n) continue;
      buffer = below[i];
      below[i] = below.back();
      below.pop_back();
      break;
    }
  }
  for (size_t k = fitting; k < kClasses && buffer == nullptr; ++k) {
    if (kept_[k].empty()) continue;
    buffer = kept_[k].back();
    kept_[k].pop_back();
  }
  if (buffer != nullptr) {
    kept_bytes_ -= buffer->bytes.size();
  } else {
    buffer = new SharedBuffer;
    if (fitting < kClasses) {
      buffer->bytes = ByteBuffer::with_capacity(std::max(n, kDefaultBufferBytes));
    }
    buffer->pool_ = this;
    ++created_;
  }
  buffer->refs_ = 1;
  ++live_;
  return SharedRef(buffer);
}

void SharedBufferPool::give_back(SharedBuffer *buffer) {
  KAVREL_CHECK(live_ > 0);
  --live_;
  const size_t size = buffer->bytes.size();
  // What a burst grew is not kept, nor more than keep_bytes in all.
  if (abandoned_ || size < kDefaultBufferBytes || size > kShrinkThreshold ||
      kept_bytes_ + size > keep_bytes_) {
    delete buffer;
    if (abandoned_ && live_ == 0) delete this;
    return;
  }
  ByteBuffer &bytes = buffer->bytes;
  bytes.consume(bytes.unread());
  // With nothing unread, a reservation moves both positions back to 0.
  (void)bytes.reserve(0);
  std::vector<SharedBuffer *> &kept = kept_[class_of(size)];
  kept.push_back(buffer);
  kept_bytes_ += size;
}

void SharedBufferPool::abandon() {
  abandoned_ = true;
  if (live_ == 0) delete this;
}

}  // namespace kavrel::buffer
