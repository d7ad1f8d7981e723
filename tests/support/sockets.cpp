// Loopback sockets for tests.
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavrel::test {

namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "test socket helper: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

LoopbackListener listen_loopback() {
  LoopbackListener listener;
  listener.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd.valid()) die("socket");
  sockaddr_in addr = loopback(0);
  if (::bind(listener.fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listener.fd.get(), 16) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    die("getsockname");
  }
  listener.port = ntohs(addr.sin_port);
  return listener;
}

UniqueFd connect_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) die("socket");
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("connect");
  return fd;
}

UniqueFd accept_one(int32_t listen_fd) {
  int fd;
  do {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) die("accept");
  return UniqueFd(fd);
}

UniqueFd accept_within(int32_t listen_fd, int timeout_ms) {
  pollfd entry = {listen_fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return UniqueFd();
  return accept_one(listen_fd);
}

SocketPair connected_pair() {
  LoopbackListener listener = listen_loopback();
  SocketPair pair;
  pair.client = connect_loopback(listener.port);
  pair.server = accept_one(listener.fd.get());
  return pair;
}

void set_send_buffer(int32_t fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) die("SO_SNDBUF");
}

void reset_and_close(UniqueFd &fd) {
  linger option = {};
  option.l_onoff = 1;
  option.l_linger = 0;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0) die("SO_LINGER");
  fd.reset();
}

void await_reset(int32_t fd) {
  // A reset socket reports POLLHUP/POLLERR; loopback delivers the RST at
  // once, the bound only keeps a broken test from hanging.
  pollfd entry = {fd, POLLIN, 0};
  for (int i = 0; i < 100; ++i) {
    entry.revents = 0;
    if (::poll(&entry, 1, 100) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) die("SO_ERROR");
  if (err != ECONNRESET) {
    std::fprintf(stderr, "test socket helper: expected ECONNRESET, got %d\n", err);
    std::abort();
  }
}

}  // namespace kavrel::test
