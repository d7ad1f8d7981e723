// Owning handles for OpenSSL objects and the small steps every TLS session
// of the library shares: one-time library set-up, the error-queue rules and
// one handshake step.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace kavrel::transport {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T *p) const {
    Free(p);
  }
};

using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;

// OpenSSL's process-wide initialisation, run before the first context is
// made. Safe to call from any thread, any number of times.
void init_openssl();

// Passphrase callback that supplies none: an encrypted PEM block then fails
// to load instead of OpenSSL prompting on the process's terminal.
int no_passphrase(char *buf, int size, int rwflag, void *user);

// Empties the calling thread's OpenSSL error queue. SSL_get_error reports
// SSL_ERROR_SSL whenever the queue holds anything, so it runs before every
// call whose outcome is classified; after a failure it drops the details,
// which the library never reports.
void clear_openssl_errors();

enum class HandshakeStep { Done, WantRead, WantWrite, Failed };

// One non-blocking handshake step (SSL_connect, SSL_accept or
// SSL_do_handshake) with its outcome classified. A failure leaves the
// error queue empty.
HandshakeStep run_handshake_step(SSL *ssl, int (*step)(SSL *));

}  // namespace kavrel::transport
