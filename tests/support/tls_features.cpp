// Asking the running OpenSSL for suites and groups.
#include "support/tls_features.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "transport/ssl_handles.h"

namespace kavrel::test {

std::string missing_tls12_suites(const std::vector<std::string> &suites) {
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
  return {};
}

std::string missing_ffdhe2048() {
  transport::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  transport::EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *key = nullptr;
  char group[] = "ffdhe2048";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end(),
  };
  bool usable = ctx != nullptr && pctx != nullptr && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
                EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params) == 1;
  if (usable) {
    usable = SSL_CTX_set0_tmp_dh_pkey(ctx.get(), key) == 1;
    if (!usable) EVP_PKEY_free(key);  // taken only on success
  }
  ERR_clear_error();
  if (usable) return {};
  return "this OpenSSL (its build or the security level in force) refuses the 2048-bit DH group "
         "ffdhe2048";
}

}  // namespace kavrel::test
