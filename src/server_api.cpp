// Exported server functions: argument checks at the C boundary around the
// Server.
#include "boundary.h"
#include "kavrel.h"
#include "server/server.h"

namespace {

// kavrel_server is never defined: the handle is the Server itself.
kavrel::server::Server *unwrap(kavrel_server *server) {
  return reinterpret_cast<kavrel::server::Server *>(server);
}

}  // namespace

extern "C" {

kavrel_server *kavrel_server_create(const kavrel_server_config *config) noexcept {
  if (config == nullptr) return nullptr;
  kavrel_server_config copy = *config;
  if (copy.max_connections == 0) copy.max_connections = kavrel::server::kDefaultMaxConnections;
  std::unique_ptr<kavrel::server::Server> server;
  if (kavrel::server::Server::create(copy, kavrel::steady_clock(), server) != kavrel::Result::Ok) {
    return nullptr;
  }
  return reinterpret_cast<kavrel_server *>(server.release());
}

int kavrel_server_listen(kavrel_server *server, const char *address) noexcept {
  if (!kavrel::boundary::present(server) || !kavrel::boundary::valid_text(address)) {
    return kavrel::boundary::kInvalid;
  }
  return kavrel::boundary::to_c(unwrap(server)->listen(address));
}

int kavrel_server_poll(kavrel_server *server, int timeout_ms) noexcept {
  if (server == nullptr) return kavrel::boundary::kInvalid;
  return kavrel::boundary::to_c(unwrap(server)->poll(timeout_ms));
}

void kavrel_server_stop(kavrel_server *server) noexcept {
  if (server != nullptr) unwrap(server)->stop();
}

void kavrel_server_destroy(kavrel_server *server) noexcept {
  // The destructor runs release() before the memory goes.
  delete unwrap(server);
}

}  // extern "C"
