// Driving the library's TLS handshakes in tests: the server side stepped in
// a thread of its own, the client against it over loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tls_certs.h"
#include "transport/tls_server.h"
#include "transport/transport.h"

namespace kavrel::test {

// Runs accept_tls and then continue_tls_accept, waiting with poll for what
// each step asked, until the handshake is Done or Failed. A handshake still
// unfinished after a generous bound (a hung peer) comes back Failed with
// Timeout.
transport::TlsAcceptResult drive_tls_accept(const transport::TlsServerContext &context, int32_t fd);

// Accepts one connection on a listener in a thread of its own and drives
// its server handshake there; join() hands back the outcome (Failed with
// Timeout when no client connected within 30 s).
class TlsAcceptThread {
 public:
  // send_buffer > 0 sets SO_SNDBUF on the accepted socket first.
  TlsAcceptThread(const transport::TlsServerContext &context, int32_t listen_fd,
                  int send_buffer = 0);
  ~TlsAcceptThread();
  TlsAcceptThread(const TlsAcceptThread &) = delete;
  TlsAcceptThread &operator=(const TlsAcceptThread &) = delete;

  transport::TlsAcceptResult join();

 private:
  transport::TlsAcceptResult result_;
  std::thread thread_;
};

struct TlsClientOptions {
  std::string host = "localhost";
  std::optional<std::string> ca_file;
  bool skip_verify = false;
  int send_buffer = 0;  // > 0: SO_SNDBUF on both sockets before the handshake
};

struct TlsLink {
  Result client_result = Result::Invalid;
  transport::Transport client;
  transport::TlsAcceptResult server;
};

// The library's client (connect_tls, 10 s deadline on the steady clock)
// against the library's server context on a fresh loopback listener.
TlsLink connect_over_loopback(const transport::TlsServerContext &context,
                              const TlsClientOptions &options);

// A throwaway PKI with one server certificate (by default for localhost
// and 127.0.0.1, issued through the intermediate CA) and the library's
// server context for it. Aborts when the context cannot be made.
struct LocalTlsServer {
  explicit LocalTlsServer(const CertSpec &spec = {.common_name = "localhost",
                                                  .dns_names = {"localhost"},
                                                  .ip_addresses = {"127.0.0.1"},
                                                  .via_intermediate = true});

  // connect_over_loopback, trusting the PKI's CA unless options name a CA
  // file.
  TlsLink connect(TlsClientOptions options = {}) const;

  TestPki pki;
  CertFiles files;
  transport::TlsServerContext context;
};

// Reads from a transport, waiting with poll between would-blocks, until n
// bytes came or the stream ended or failed; returns what came.
std::vector<uint8_t> recv_exactly(transport::Transport &t, size_t n);

// The first flight of an OpenSSL client, made in memory: what a real client
// sends before the server answers. min_version 0 keeps OpenSSL's default;
// TLS1_3_VERSION makes a client that offers nothing older.
std::vector<uint8_t> tls_client_hello(int min_version = 0);

}  // namespace kavrel::test
