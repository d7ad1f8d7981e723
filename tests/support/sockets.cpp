// Loopback sockets by hand.
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/digest.h"

namespace kavrel::test {

namespace {

// Gives tests real TCP sockets on loopback and the client's opening handshake bytes. Listening,
// connecting and accepting share the address and bind helpers here, and descriptors are handed out
// as owning UniqueFd values. Failures of the setup calls print a message and abort, while outcomes
// a test may want to check, such as a refused connection, a timeout or a closed peer, come back as
// values. The reading and waiting helpers rest on poll, so a silent peer does not block them
// forever.
[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "test socket helper: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

socklen_t to_address(const std::string &ip, uint16_t port, sockaddr_storage &out) {
  // Cleared first, so fields not set below, such as the IPv6 scope and flow, are zero.
  std::memset(&out, 0, sizeof out);
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
  // inet_pton returns 1 only for a valid address of that family, so IPv4 is tried first and "::1"
  // falls through to IPv6.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof *v4;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  std::fprintf(stderr, "test socket helper: bad address %s\n", ip.c_str());
  std::abort();
}

// A socket bound to 127.0.0.1 with a kernel-chosen port.
UniqueFd bound_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) die("socket");
  sockaddr_storage address;
  const socklen_t length = to_address("127.0.0.1", 0, address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) die("bind");
  return fd;
}

bool wait_readable(int32_t fd, int timeout_ms) {
  for (;;) {
    pollfd entry = {fd, POLLIN, 0};
    int rc = ::poll(&entry, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    // A hang-up or socket error also makes poll return a positive count, so true means that a read
    // will not block, not that data came.
    return rc > 0;
  }
}

}  // namespace

LoopbackListener listen_loopback() {
  LoopbackListener listener;
  listener.fd = bound_loopback();
  // The backlog lets the kernel complete connections before anyone calls accept, which
  // connected_pair depends on.
  if (::listen(listener.fd.get(), 16) != 0) die("listen");
  listener.port = local_port(listener.fd.get());
  return listener;
}

// The temporary socket is closed at the end of this expression, so nothing of ours listens on the
// returned port.
uint16_t free_loopback_port() { return local_port(bound_loopback().get()); }

uint16_t local_port(int32_t fd) {
  sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) die("getsockname");
  // The storage is read by its own family, as the port may belong to an IPv4 or an IPv6 socket.
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
}

UniqueFd connect_to(const std::string &ip, uint16_t port, const std::string &source_ip) {
  sockaddr_storage address;
  socklen_t length = to_address(ip, port, address);
  UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) die("socket");
  if (!source_ip.empty()) {
    sockaddr_storage source;
    // Port 0 leaves the source port to the kernel; only the source address is fixed.
    socklen_t source_length = to_address(source_ip, 0, source);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&source), source_length) != 0) die("bind");
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), length);
  } while (rc != 0 && errno == EINTR);
  // A refused connection is a result the caller can test for, so it gives an empty UniqueFd;
  // connect_loopback aborts on it.
  if (rc != 0) return {};
  return fd;
}

UniqueFd connect_loopback(uint16_t port) {
  UniqueFd fd = connect_to("127.0.0.1", port);
  if (!fd.valid()) die("connect");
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
  if (!wait_readable(listen_fd, timeout_ms)) return UniqueFd();
  return accept_one(listen_fd);
}

SocketPair connected_pair() {
  LoopbackListener listener = listen_loopback();
  SocketPair pair;
  // Connecting before accepting works on a single thread, because the listener's backlog takes the
  // connection.
  pair.client = connect_loopback(listener.port);
  pair.server = accept_one(listener.fd.get());
  return pair;
}

bool send_all(int32_t fd, std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> read_up_to(int32_t fd, size_t n, int timeout_ms) {
  std::vector<uint8_t> out;
  // The timeout applies to each wait for more bytes, not to the whole read.
  while (out.size() < n && wait_readable(fd, timeout_ms)) {
    uint8_t buf[8192];
    // Never asks for more than is still missing, so later bytes stay in the socket. For n = 10000
    // the first read takes at most 8192, and if it is full the next at most 1808.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

PeerState peer_state(int32_t fd) {
  uint8_t byte;
  for (;;) {
    // MSG_PEEK leaves the byte in place, so looking does not disturb a later read.
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) return PeerState::Data;
    if (n == 0) return PeerState::Closed;
    if (errno == EINTR) continue;
    // Only "nothing there yet" is Quiet; other errors, such as a reset, count as Closed.
    return errno == EAGAIN || errno == EWOULDBLOCK ? PeerState::Quiet : PeerState::Closed;
  }
}

bool wait_closed(int32_t fd, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out again on each round, so a peer that keeps sending cannot
    // put off the deadline.
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return false;
    uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    // A reset ends the connection as surely as a FIN does, so hard errors also count as closed.
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
}

void set_send_buffer(int32_t fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) die("SO_SNDBUF");
}

void reset_and_close(UniqueFd &fd) {
  linger option = {};
  option.l_onoff = 1;
  // A linger time of 0 makes the close below drop unsent data and send an RST.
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
  // Reading SO_ERROR also clears it, so a second call on the same socket would not find the reset
  // again.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) die("SO_ERROR");
  if (err != ECONNRESET) {
    std::fprintf(stderr, "test socket helper: expected ECONNRESET, got %d\n", err);
    std::abort();
  }
}

std::vector<uint8_t> plain_c0c1(uint64_t seed) {
  std::vector<uint8_t> packet = random_bytes(1537, seed);
  packet[0] = 0x03;
  std::memset(packet.data() + 1, 0, 8);  // time and version zero
  return packet;
}

std::vector<uint8_t> digest_c0c1(uint64_t seed, uint32_t base) {
  static constexpr char kClientKey[] = "Genuine Adobe Flash Player 001";
  std::vector<uint8_t> c1 = random_bytes(1536, seed);
  const uint8_t version[4] = {9, 0, 124, 2};
  std::memcpy(c1.data() + 4, version, 4);
  // The sum of four bytes modulo 728 places the digest: four bytes of 200 give 800 and an offset
  // of 72, so with base 8 it starts at 84. The largest offset is 727, so base may be at most 773
  // for the 32 bytes to fit in C1.
  uint32_t offset = (uint32_t{c1[base]} + c1[base + 1] + c1[base + 2] + c1[base + 3]) % 728;
  size_t pos = base + 4 + offset;
  std::vector<uint8_t> message(c1.begin(), c1.begin() + static_cast<long>(pos));
  // The digest covers C1 without its own 32 bytes, which leaves 1504 bytes to sign.
  message.insert(message.end(), c1.begin() + static_cast<long>(pos + 32), c1.end());
  unsigned int mac_length = 0;
  // The key's length leaves out the terminating NUL, and the result is written straight into the
  // gap in c1.
  if (HMAC(EVP_sha256(), kClientKey, sizeof kClientKey - 1, message.data(), message.size(),
           c1.data() + pos, &mac_length) == nullptr ||
      mac_length != 32) {
    std::fprintf(stderr, "test socket helper: HMAC failed\n");
    std::abort();
  }
  std::vector<uint8_t> out;
  out.reserve(1 + c1.size());
  out.push_back(0x03);
  out.insert(out.end(), c1.begin(), c1.end());
  return out;
}

}  // namespace kavrel::test
