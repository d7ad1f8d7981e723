// An internal Server on a manual clock for tests, with helpers to listen on
// loopback and to wait until clients are queued at a listener.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "clock.h"
#include "server/server.h"
#include "support/sockets.h"

namespace kavrel::test {

class ServerHarness {
 public:
  explicit ServerHarness(server::ServerConfig config = {},
                         const server::ServerSettings &settings = {}) {
    EXPECT_EQ(server::Server::create(config, clock, server, settings), Result::Ok);
  }

  // Listens on address and gives the port it got.
  uint16_t listen(const std::string &address = "127.0.0.1:0") {
    EXPECT_EQ(server->listen(address), Result::Ok);
    return server->listeners().empty() ? 0 : local_port(server->listeners().back().fd.get());
  }

  // Waits (bounded) until the listener has a connection to accept, so one
  // poll surely finds it.
  bool queued(size_t listener = 0) const {
    pollfd entry = {server->listeners().at(listener).fd.get(), POLLIN, 0};
    return ::poll(&entry, 1, 5000) == 1;
  }

  void poll() { EXPECT_EQ(server->poll(0), Result::Ok); }

  ManualClock clock;
  std::unique_ptr<server::Server> server;
};

}  // namespace kavrel::test
