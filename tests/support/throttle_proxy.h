// A loopback TCP proxy that passes what a client sends on to a server at a
// limited rate (a slow uplink), and the server's bytes back at full speed.
// It hands each side's end on as it came, a FIN as a half-close and a reset
// as a reset, so that the server sees the client's way of closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace kavrel::test {

class ThrottleProxy {
 public:
  // Listens on 127.0.0.1 (port()) and forwards each connection to
  // 127.0.0.1:upstream_port, at most bytes_per_second from the client. With
  // stall_after set, it stops reading the client for good after that many
  // bytes (a server that stops reading).
  ThrottleProxy(uint16_t upstream_port, uint64_t bytes_per_second, uint64_t stall_after = 0);
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy &) = delete;
  ThrottleProxy &operator=(const ThrottleProxy &) = delete;

  uint16_t port() const { return listener_.port; }
  // Bytes of the client passed on so far, over every connection.
  uint64_t forwarded() const { return forwarded_.load(); }

 private:
  void accept_loop();
  void relay(UniqueFd client);

  LoopbackListener listener_;
  uint16_t upstream_port_;
  uint64_t rate_;
  uint64_t stall_after_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kavrel::test
