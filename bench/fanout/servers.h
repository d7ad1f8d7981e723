// The servers under test, each started fresh on a free loopback port:
// kavrel-relay, and nginx with its RTMP module when Debian's packages are
// installed (one worker, a generated configuration in a temporary prefix).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/process.h"

namespace kavrel::fanout {

enum class ServerKind : uint8_t { Kavrel, Nginx };

// Both servers send at this chunk size, so their framing costs the same.
inline constexpr int kServerChunkSize = 4096;

// Players, and then publishers, connect from 127.0.0.2 to 127.0.0.254 in
// turn, so no one address needs thousands of connections; the server's
// per-address limit is raised to what that spread needs.
inline constexpr int kPlayerSourceAddresses = 253;
in_addr player_source(size_t player);

struct ServerPaths {
  std::string relay;  // kavrel-relay
  std::string nginx = "/usr/sbin/nginx";
  std::string rtmp_module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
};

const char *server_name(ServerKind kind);

// Whether nginx and its RTMP module are where paths says; the reason when
// they are not.
bool nginx_available(const ServerPaths &paths, std::string &why);

// Starts the server for a run of `clients` players and publishers, with its
// files (log, nginx prefix) under dir named after label, and waits until it
// accepts connections on 127.0.0.1:port. false with a reason when it does
// not come up.
bool start_server(ServerKind kind, const ServerPaths &paths, int clients, const std::string &label,
                  const std::string &dir, test::Process &process, uint16_t &port,
                  std::string &error);

}  // namespace kavrel::fanout
