// Asking the running OpenSSL for suites and groups.
#include "support/tls_features.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "transport/ssl_handles.h"
#include "transport/tls_server.h"

namespace kavrel::test {

namespace {

std::string missing_ffdhe2048() {
  transport::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  transport::EvpPkeyPtr dh = transport::ffdhe2048_parameters();
  const bool usable =
      ctx != nullptr && dh != nullptr && SSL_CTX_set0_tmp_dh_pkey(ctx.get(), dh.get()) == 1;
  if (usable) dh.release();  // the context took it
  ERR_clear_error();
  if (usable) return {};
  return "this OpenSSL (its build or the security level in force) refuses the 2048-bit DH group "
         "ffdhe2048";
}

}  // namespace

std::string missing_tls12(const std::vector<std::string> &suites, bool ffdhe2048) {
  for (const std::string &suite : suites) {
    transport::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // A name the build does not have fails here; one that the security
    // level turns off is left out of what a session would offer.
    bool offered = false;
    if (ctx != nullptr && SSL_CTX_set_cipher_list(ctx.get(), suite.c_str()) == 1) {
      transport::SslPtr ssl(SSL_new(ctx.get()));
      STACK_OF(SSL_CIPHER) *ciphers =
          ssl != nullptr ? SSL_get1_supported_ciphers(ssl.get()) : nullptr;
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        offered = offered || suite == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
      }
      sk_SSL_CIPHER_free(ciphers);
    }
    ERR_clear_error();
    if (!offered) {
      return "this OpenSSL (its build or the security policy in force) offers no " + suite +
             " suite";
    }
  }
  return ffdhe2048 ? missing_ffdhe2048() : std::string();
}

}  // namespace kavrel::test
