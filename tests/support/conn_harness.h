// A server-side Conn on a manual clock for tests, optionally on one end of
// a Unix socketpair whose other end the test reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "session/conn.h"
#include "transport/unique_fd.h"

namespace kavrel::test {

class ConnHarness {
 public:
  explicit ConnHarness(bool with_socket = true, int64_t id = 7,
                       std::string peer_text = "192.0.2.1:5000")
      : conn(session::Conn::create(clock)) {
    conn->id = id;
    conn->peer = std::move(peer_text);
    if (!with_socket) return;
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn->transport = transport::Transport::create_plain(sv[0]);
    conn->fd = conn->transport.fd();
    peer.reset(sv[1]);
  }

  // Everything the peer end can read right now.
  std::vector<uint8_t> drain_peer() {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  std::vector<uint8_t> tx() const {
    return {conn->tx.unread_span().begin(), conn->tx.unread_span().end()};
  }

  ManualClock clock;
  std::unique_ptr<session::Conn> conn;
  transport::UniqueFd peer;
};

}  // namespace kavrel::test
