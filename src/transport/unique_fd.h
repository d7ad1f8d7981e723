// UniqueFd: sole owner of one file descriptor, closed when the owner goes.
#pragma once

#include <cstdint>
#include <utility>

namespace kavrel::transport {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int32_t fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int32_t get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int32_t release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes fd.
  void reset(int32_t fd = -1);

 private:
  int32_t fd_ = -1;
};

}  // namespace kavrel::transport
