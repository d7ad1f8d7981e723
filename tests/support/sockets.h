// Loopback sockets for tests: listeners, connected pairs, resets.
#pragma once

#include <cstdint>

#include "transport/unique_fd.h"

namespace kavrel::test {

using transport::UniqueFd;

struct LoopbackListener {
  UniqueFd fd;
  uint16_t port = 0;
};

// A blocking TCP listener on 127.0.0.1 with a kernel-chosen port.
LoopbackListener listen_loopback();

// A blocking TCP connection to 127.0.0.1:port.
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

// SO_SNDBUF (the kernel doubles it and keeps a floor of a few KiB).
void set_send_buffer(int32_t fd, int bytes);

// Closes with SO_LINGER 0, so the peer gets an RST instead of a FIN.
void reset_and_close(UniqueFd &fd);

// Waits until the peer's RST has arrived on fd, then takes the pending
// socket error (ECONNRESET), so that the next send on fd fails with EPIPE,
// the error that raises SIGPIPE. Aborts if the reset does not come.
void await_reset(int32_t fd);

}  // namespace kavrel::test
