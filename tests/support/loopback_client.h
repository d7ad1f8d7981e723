// Test clients of a server on loopback: connections from a chosen source
// address, whole sends, bounded reads, closed-peer checks, and the C0/C1
// packets a plain or a digest-signing RTMP client sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/unique_fd.h"

namespace kavrel::test {

// A port of 127.0.0.1 that nothing listens on right now.
uint16_t free_loopback_port();

// The port a bound socket got.
uint16_t local_port(int32_t fd);

// A blocking TCP connection to ip:port (IPv4 or IPv6 literal), from
// source_ip when given (any 127.x.y.z works on Linux loopback). Invalid
// UniqueFd when the connection is refused.
transport::UniqueFd connect_to(const std::string &ip, uint16_t port,
                               const std::string &source_ip = {});

bool send_all(int32_t fd, std::span<const uint8_t> bytes);

// Bytes until n came, the peer closed or timeout_ms passed without data.
std::vector<uint8_t> read_up_to(int32_t fd, size_t n, int timeout_ms);

// What a non-blocking read finds right now.
enum class PeerState { Quiet, Data, Closed };
PeerState peer_state(int32_t fd);

// Waits at most timeout_ms for the peer to close (EOF or reset), dropping
// any bytes that come first. True when it closed.
bool wait_closed(int32_t fd, int timeout_ms);

// 0x03 followed by a C1 of zero version (time 0, random bytes from seed).
std::vector<uint8_t> plain_c0c1(uint64_t seed);
// C0 and a C1 that names version 9.0.124.2 and carries the client digest
// at the layout whose offset bytes start at base (772 or 8).
std::vector<uint8_t> digest_c0c1(uint64_t seed, uint32_t base);

}  // namespace kavrel::test
