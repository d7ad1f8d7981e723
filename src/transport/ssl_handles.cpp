// OpenSSL set-up, error-queue handling and handshake steps.
#include "transport/ssl_handles.h"

#include <openssl/err.h>

namespace kavrel::transport {

void init_openssl() {
  // OpenSSL runs this once per process however often it is called. No
  // atexit handler: the host application decides when the process ends,
  // and sessions it still holds must not see a library torn down under
  // them.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

int no_passphrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*user*/) { return 0; }

void clear_openssl_errors() { ERR_clear_error(); }

HandshakeStep run_handshake_step(SSL *ssl, int (*step)(SSL *)) {
  clear_openssl_errors();
  int rc = step(ssl);
  if (rc == 1) return HandshakeStep::Done;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return HandshakeStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return HandshakeStep::WantWrite;
    default:
      clear_openssl_errors();
      return HandshakeStep::Failed;
  }
}

}  // namespace kavrel::transport
