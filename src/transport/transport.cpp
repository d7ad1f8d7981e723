// Plain and TLS byte operations, wrapping and closing.
#include "transport/transport.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "check.h"
#include "transport/socket_bio.h"

namespace kavrel::transport {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Queried and changed with sigaction rather than swapped with signal():
    // putting an application's handler back through signal() would drop
    // its SA_SIGINFO flag and mask.
    struct sigaction current = {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

namespace {

// After a failed write or shutdown: true with `want` set when the session
// only has to wait for the socket; false (errors cleared) when it is broken.
bool would_block(SSL *ssl, int rc, IoWant &want) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      want = IoWant::Readable;
      return true;
    case SSL_ERROR_WANT_WRITE:
      want = IoWant::Writable;
      return true;
    default:
      clear_openssl_errors();
      return false;
  }
}

}  // namespace

Transport::Transport(Transport &&other) noexcept
    : kind_(std::exchange(other.kind_, Kind::Gone)),
      write_pending_(std::exchange(other.write_pending_, false)),
      fd_(std::exchange(other.fd_, -1)),
      ssl_(std::move(other.ssl_)),
      written_before_pending_(std::exchange(other.written_before_pending_, 0)) {}

Transport &Transport::operator=(Transport &&other) noexcept {
  if (this != &other) {
    close();
    kind_ = std::exchange(other.kind_, Kind::Gone);
    write_pending_ = std::exchange(other.write_pending_, false);
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::move(other.ssl_);
    written_before_pending_ = std::exchange(other.written_before_pending_, 0);
  }
  return *this;
}

Transport Transport::create_plain(int32_t fd) {
  if (fd < 0) return Transport(Kind::Plain, fd, nullptr);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 ||
      ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)) {
    // Not reported here: the first read or write on fd -1 fails instead.
    ::close(fd);
    return Transport(Kind::Plain, -1, nullptr);
  }
  return Transport(Kind::Plain, fd, nullptr);
}

Result Transport::from_tls(SslPtr ssl, Transport &out) {
  KAVREL_CHECK(ssl != nullptr);
  ignore_sigpipe_once();
  int32_t fd = socket_bio_fd(SSL_get_rbio(ssl.get()));
  // Sessions only ever run over the library's own BIO (see attach_socket).
  KAVREL_CHECK(fd >= 0);
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) == -1) return Result::Io;  // ssl frees session and socket
  out = Transport(Kind::Tls, fd, std::move(ssl));
  return Result::Ok;
}

int64_t Transport::recv(void *buf, size_t len, IoWant &want) {
  KAVREL_CHECK(kind_ != Kind::Gone);
  if (kind_ == Kind::Tls) {
    // 0 would also mean close_notify; callers never read into nothing.
    if (len == 0) return 0;
    size_t n = 0;
    clear_openssl_errors();
    if (SSL_read_ex(ssl_.get(), buf, len, &n) == 1) return static_cast<int64_t>(n);
    switch (SSL_get_error(ssl_.get(), 0)) {
      case SSL_ERROR_WANT_READ:
        want = IoWant::Readable;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        want = IoWant::Writable;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        clear_openssl_errors();
        return -1;
    }
  }
  ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) want = IoWant::Readable;
  return -1;
}

int64_t Transport::send(const void *bytes, size_t len, IoWant &want) {
  KAVREL_CHECK(kind_ != Kind::Gone);
  if (len == 0) return 0;
  if (kind_ == Kind::Tls) {
    // One record a call: a longer write would report nothing taken until
    // its last record is out, so an owner's queue would not shrink as its
    // bytes leave, and would count them twice once they sit in the kernel.
    len = std::min(len, kTlsRecordBytes);
    if (!write_pending_) written_before_pending_ = BIO_number_written(SSL_get_wbio(ssl_.get()));
    size_t n = 0;
    clear_openssl_errors();
    if (SSL_write_ex(ssl_.get(), bytes, len, &n) == 1) {
      write_pending_ = false;
      return static_cast<int64_t>(n);
    }
    write_pending_ = would_block(ssl_.get(), 0, want);
    return write_pending_ ? 0 : -1;
  }
  ssize_t n = ::send(fd_, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    want = IoWant::Writable;
    return 0;
  }
  return -1;
}

int64_t Transport::send_vectored(std::span<const ByteSlice> slices, size_t skip, IoWant &want) {
  KAVREL_CHECK(kind_ != Kind::Gone);
  if (kind_ == Kind::Tls) return 0;

  std::array<iovec, kMaxVectoredSlices> entries;
  size_t count = 0;
  for (size_t i = 0; i < slices.size() && count < entries.size(); ++i) {
    ByteSlice slice = slices[i];
    if (i == 0) slice = skip < slice.size() ? slice.subspan(skip) : ByteSlice{};
    if (slice.empty()) continue;
    // iovec wants a non-const base; sendmsg only reads it.
    entries[count++] = {const_cast<uint8_t *>(slice.data()), slice.size()};
  }
  if (count == 0) return 0;

  msghdr message = {};
  message.msg_iov = entries.data();
  message.msg_iovlen = count;
  ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    want = IoWant::Writable;
    return 0;
  }
  return -1;
}

int Transport::shutdown_write(IoWant &want) {
  KAVREL_CHECK(kind_ != Kind::Gone);
  if (kind_ == Kind::Tls) {
    // Once our end is out, a peer that closes its socket without its own
    // close_notify has still ended in order as far as this side cares.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    clear_openssl_errors();
    const int rc = SSL_shutdown(ssl_.get());
    if (rc < 0) return would_block(ssl_.get(), rc, want) ? 0 : -1;
  }
  return ::shutdown(fd_, SHUT_WR) == 0 ? 1 : -1;
}

uint64_t Transport::unacknowledged() const {
  int queued = 0;
  if (kind_ == Kind::Gone || fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0)
    return 0;
  return static_cast<uint64_t>(queued);
}

uint64_t Transport::partly_sent() const {
  if (kind_ != Kind::Tls || !write_pending_) return 0;
  return BIO_number_written(SSL_get_wbio(ssl_.get())) - written_before_pending_;
}

void Transport::close() {
  // Freeing the session frees its BIO, which closes the socket; no
  // close_notify is sent.
  ssl_.reset();
  if (kind_ == Kind::Plain && fd_ >= 0) ::close(fd_);
  kind_ = Kind::Gone;
  write_pending_ = false;
  fd_ = -1;
}

}  // namespace kavrel::transport
