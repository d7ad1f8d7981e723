// Loopback sockets by hand for tests and benchmarks: listeners, connections
// from a chosen source address, connected pairs, whole sends, bounded reads,
// closed-peer checks and resets, and the C0/C1 packets a plain or a
// digest-signing RTMP client sends, for conversations written byte by byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/unique_fd.h"

namespace kavrel::test {

using transport::UniqueFd;

struct LoopbackListener {
  UniqueFd fd;
  uint16_t port = 0;
};

// A blocking TCP listener on 127.0.0.1 with a kernel-chosen port.
LoopbackListener listen_loopback();

// A port of 127.0.0.1 that nothing listens on right now.
uint16_t free_loopback_port();

// The port a bound socket got.
uint16_t local_port(int32_t fd);

// A blocking TCP connection to ip:port (IPv4 or IPv6 literal), from
// source_ip when given (any 127.x.y.z works on Linux loopback). Invalid
// UniqueFd when the connection is refused.
UniqueFd connect_to(const std::string &ip, uint16_t port, const std::string &source_ip = {});

// A blocking TCP connection to 127.0.0.1:port; aborts when it is refused.
UniqueFd connect_loopback(uint16_t port);

// Blocking accept on a listener.
UniqueFd accept_one(int32_t listen_fd);

// Accept that gives up after about timeout_ms without a connection
// (invalid UniqueFd then), for helpers whose client may never come.
UniqueFd accept_within(int32_t listen_fd, int timeout_ms);

// Both ends of one loopback TCP connection, blocking.
struct SocketPair {
  UniqueFd client;
  UniqueFd server;
};
SocketPair connected_pair();

bool send_all(int32_t fd, std::span<const uint8_t> bytes);

// Bytes until n came, the peer closed or timeout_ms passed without data.
std::vector<uint8_t> read_up_to(int32_t fd, size_t n, int timeout_ms);

// What a non-blocking read finds right now.
enum class PeerState { Quiet, Data, Closed };
PeerState peer_state(int32_t fd);

// Waits at most timeout_ms for the peer to close (EOF or reset), dropping
// any bytes that come first. True when it closed.
bool wait_closed(int32_t fd, int timeout_ms);

// SO_SNDBUF (the kernel doubles it and keeps a floor of a few KiB).
void set_send_buffer(int32_t fd, int bytes);

// Closes with SO_LINGER 0, so the peer gets an RST instead of a FIN.
void reset_and_close(UniqueFd &fd);

// Waits until the peer's RST has arrived on fd, then takes the pending
// socket error (ECONNRESET), so that the next send on fd fails with EPIPE,
// the error that raises SIGPIPE. Aborts if the reset does not come.
void await_reset(int32_t fd);

// 0x03 followed by a C1 of zero version (time 0, random bytes from seed).
std::vector<uint8_t> plain_c0c1(uint64_t seed);
// C0 and a C1 that names version 9.0.124.2 and carries the client digest
// at the layout whose offset bytes start at base (772 or 8).
std::vector<uint8_t> digest_c0c1(uint64_t seed, uint32_t base);

}  // namespace kavrel::test
