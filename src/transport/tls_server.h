// The server's TLS context and the non-blocking server handshake that
// turns an accepted socket into a Tls transport, one step at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "result.h"
#include "transport/ssl_handles.h"
#include "transport/transport.h"

namespace kavrel::transport {

// A shared handle to one server SSL_CTX: copies are shares, and the
// context is freed with the last one. Sessions made from it hold OpenSSL's
// own reference, so they outlive every share. Never changed once made.
class TlsServerContext {
 public:
  TlsServerContext() = default;  // no context

  // Loads the PEM certificate chain (server certificate first, then
  // intermediates) and the PEM private key, which must match. Settings:
  // TLS 1.2 at most, server cipher preference, ffdhe2048 for DHE (no DHE
  // suite where the security policy refuses that group), partial writes.
  // Invalid when any step fails, including a key protected by a passphrase
  // (none is ever asked for); an ERROR line then gives OpenSSL's reason.
  static Result create(std::string_view chain_path, std::string_view key_path,
                       TlsServerContext &out);

  SSL_CTX *get() const { return ctx_.get(); }
  bool valid() const { return ctx_ != nullptr; }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

// The RFC 7919 group ffdhe2048 as DH parameters, for the DHE suites; null
// when this OpenSSL cannot make it.
EvpPkeyPtr ffdhe2048_parameters();

// A server handshake that would block. Dropping it frees the session
// without close_notify, which closes the socket.
struct TlsMidHandshake {
  SslPtr ssl;                // owns the socket through its BIO
  int32_t fd = -1;           // copy of the session's socket
  bool wants_write = false;  // the last step asked for writability
};

struct TlsAcceptResult {
  enum class Status : uint8_t { Done, InProgress, Failed };

  Status status = Status::Failed;
  Transport transport;        // Done: the Tls transport
  TlsMidHandshake handshake;  // InProgress: resume with continue_tls_accept
  Result error = Result::Io;  // Failed: Io or Handshake; the socket is closed
};

// Starts the server handshake on an accepted socket; owns fd from the
// start. Failed(Io) when the socket cannot be made non-blocking (here or
// when the finished session is wrapped), Failed(Handshake) when no session
// can be made or the handshake fails.
TlsAcceptResult accept_tls(const TlsServerContext &context, int32_t fd);

// Resumes a handshake that would have blocked, with the same outcomes.
TlsAcceptResult continue_tls_accept(TlsMidHandshake handshake);

}  // namespace kavrel::transport
