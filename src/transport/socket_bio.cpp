// Socket BIO: non-blocking send/recv on a TCP socket for OpenSSL.
#include "transport/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "check.h"

namespace kavrel::transport {

namespace {

// Socket state lives in the BIO itself: the descriptor in its data slot,
// ownership in its shutdown flag, end of stream in BIO_FLAGS_IN_EOF.
int32_t fd_of(BIO *bio) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

bool is_retry(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOTCONN;
}

int bio_write(BIO *bio, const char *data, size_t len, size_t *written) {
  BIO_clear_retry_flags(bio);
  *written = 0;
  ssize_t n = ::send(fd_of(bio), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (is_retry(errno)) BIO_set_retry_write(bio);
  return 0;
}

int bio_read(BIO *bio, char *data, size_t len, size_t *read_bytes) {
  BIO_clear_retry_flags(bio);
  *read_bytes = 0;
  if (len == 0) return 0;
  ssize_t n = ::recv(fd_of(bio), data, len, MSG_DONTWAIT);
  if (n > 0) {
    *read_bytes = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Lets OpenSSL tell an end of stream without close_notify from a
    // socket error.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (is_retry(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long bio_ctrl(BIO *bio, int cmd, long num, void *ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Nothing is buffered: every write goes straight to the socket.
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      if (ptr != nullptr) *static_cast<int *>(ptr) = fd_of(bio);
      return fd_of(bio);
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(num));
      return 1;
    default:
      return 0;
  }
}

int bio_create(BIO *bio) {
  BIO_set_data(bio, reinterpret_cast<void *>(intptr_t{-1}));
  BIO_set_init(bio, 0);
  return 1;
}

int bio_destroy(BIO *bio) {
  if (bio == nullptr) return 0;
  if (BIO_get_init(bio) && BIO_get_shutdown(bio)) {
    UniqueFd owned(fd_of(bio));  // closes
  }
  BIO_set_init(bio, 0);
  BIO_set_data(bio, reinterpret_cast<void *>(intptr_t{-1}));
  return 1;
}

// One method for the whole process, made on first use and kept until the
// process ends: sessions in any owner's hands may still point at it.
struct SharedMethod {
  int type;
  BIO_METHOD *method;
};

const SharedMethod &shared_method() {
  static const SharedMethod shared = [] {
    int type = BIO_get_new_index();
    KAVREL_CHECK(type != -1);
    type |= BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    BIO_METHOD *m = BIO_meth_new(type, "kavrel socket");
    KAVREL_CHECK(m != nullptr);
    KAVREL_CHECK(BIO_meth_set_write_ex(m, bio_write) == 1);
    KAVREL_CHECK(BIO_meth_set_read_ex(m, bio_read) == 1);
    KAVREL_CHECK(BIO_meth_set_ctrl(m, bio_ctrl) == 1);
    KAVREL_CHECK(BIO_meth_set_create(m, bio_create) == 1);
    KAVREL_CHECK(BIO_meth_set_destroy(m, bio_destroy) == 1);
    return SharedMethod{type, m};
  }();
  return shared;
}

}  // namespace

Result attach_socket(SSL *ssl, UniqueFd &fd) {
  BIO *bio = BIO_new(shared_method().method);
  if (bio == nullptr) return Result::Invalid;
  BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd.release())));
  BIO_set_shutdown(bio, 1);
  BIO_set_init(bio, 1);
  // With the same BIO for both directions the session takes one reference.
  SSL_set_bio(ssl, bio, bio);
  return Result::Ok;
}

int32_t socket_bio_fd(BIO *bio) {
  if (bio == nullptr || BIO_method_type(bio) != shared_method().type) return -1;
  return fd_of(bio);
}

}  // namespace kavrel::transport
