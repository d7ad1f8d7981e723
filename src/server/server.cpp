// Server creation with its TLS context, stop and release.
#include "server/server.h"

#include <cstring>

#include "boundary.h"
#include "net/log.h"

namespace kavrel::server {

// Construction goes through create, which settles the TLS files before any Server exists, so a
// failure leaves out untouched. stop and release both empty the connections together with the
// records that refer to them, the player index and the per-IP counts. stop keeps the TLS context
// and readiness descriptor for a later listen, while release gives those up too.
Server::Server(const ServerConfig &config, transport::TlsServerContext tls, const Clock &clock,
               const ServerSettings &settings)
    : clock_(clock), config_(config), settings_(settings), tls_context_(std::move(tls)) {
  // Handshake admission applies the limit only above 0, so a stored 0 would lift it there; a
  // negative value stays and means no limit.
  if (config_.max_connections == 0) config_.max_connections = kDefaultMaxConnections;
}

Result Server::create(const ServerConfig &config, const Clock &clock, std::unique_ptr<Server> &out,
                      const ServerSettings &settings) {
  transport::TlsServerContext tls;
  if (config.tls != 0) {
    // A string_view must not be built from a null pointer, so null becomes empty and one test
    // below rejects both.
    std::string_view cert(config.cert_file != nullptr ? config.cert_file : "");
    std::string_view key(config.key_file != nullptr ? config.key_file : "");
    if (cert.empty() || key.empty() || !boundary::valid_utf8(cert) || !boundary::valid_utf8(key)) {
      KAVREL_LOG(ERROR, "TLS: the certificate and key files must be named by UTF-8 paths");
      return Result::Invalid;
    }
    KAVREL_TRY(transport::TlsServerContext::create(cert, key, tls));
  }
  out = create_with_acceptor(config, std::move(tls), clock, settings);
  return Result::Ok;
}

std::unique_ptr<Server> Server::create_with_acceptor(const ServerConfig &config,
                                                     transport::TlsServerContext tls,
                                                     const Clock &clock,
                                                     const ServerSettings &settings) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(config, std::move(tls), clock, settings));
}

void Server::stop() {
  listening_ = false;
  listeners_.clear();
  accept_cursor_ = 0;
  pending_handshakes_.clear();
  // Closed before anything else happens to them: no close_notify, no
  // message and no close line reaches the peers.
  for (auto &conn : conns_) conn->close_transport();
  // The registry is shared and can outlive conns_, so its entries go while the ids are still at
  // hand.
  for (auto &conn : conns_) routes_->remove_owner(conn->id);
  conns_.clear();
  player_index_.clear();
  conns_per_ip_.clear();
  unwatched_.clear();
  release_all_streams();
  clear_stream_caches();
}

void Server::release() {
  listening_ = false;
  conns_.clear();
  player_index_.clear();
  conns_per_ip_.clear();
  unwatched_.clear();
  readiness_.reset();
  tls_context_ = {};
  listeners_.clear();
  pending_handshakes_.clear();
  clear_stream_caches();
}

}  // namespace kavrel::server
