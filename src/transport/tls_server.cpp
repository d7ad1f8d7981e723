// Server TLS context settings and the stepwise server handshake.
#include "transport/tls_server.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "check.h"
#include "net/log.h"
#include "transport/socket_bio.h"
#include "transport/unique_fd.h"

namespace kavrel::transport {

namespace {

// Mozilla's intermediate server configuration, version 4, in its order.
constexpr char kServerCipherList[] =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:"
    "EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

// The reason of the earliest error in the thread's queue, for a log line.
std::string openssl_reason() {
  // Peeking leaves the queue as it is, so the caller has to clear it after logging.
  unsigned long error = ERR_peek_error();
  if (error == 0) return "no reason given";
  // A system error carries an errno as its reason, so a missing file reads "No such file or
  // directory".
  if (ERR_SYSTEM_ERROR(error)) return std::strerror(ERR_GET_REASON(error));
  const char *reason = ERR_reason_error_string(error);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

// Stops at the first failing step with the reason logged and its errors still queued; create()
// clears them and frees the half-configured context.
Result configure_server_context(SSL_CTX *ctx, const std::string &chain_path,
                                const std::string &key_path) {
  SSL_CTX_set_options(ctx, SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                               SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_TLSEXT_PADDING);
  // Transport::send() depends on the moving-buffer mode: after a would-block the caller may offer
  // the same bytes from another address, which OpenSSL would otherwise reject as a bad write
  // retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The cipher list below governs TLS 1.2 and earlier only, so with 1.3 off it decides every suite
  // on offer.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_3);

  // A security policy above the default level refuses a 2048-bit group.
  // That costs the DHE suites only: the ECDHE ones serve every client
  // that matters, so the server goes on without DHE rather than not at all.
  std::string cipher_list = kServerCipherList;
  EvpPkeyPtr dh = ffdhe2048_parameters();
  // The context takes the key only when the call returns 1; on a refusal dh still owns it and
  // frees it.
  if (dh != nullptr && SSL_CTX_set0_tmp_dh_pkey(ctx, dh.get()) == 1) {
    dh.release();  // the context took it
  } else {
    KAVREL_LOG(INFO, "TLS: the 2048-bit DH group is refused ({}); no DHE suite is offered",
               openssl_reason());
    // openssl_reason() reports the earliest error, so a refusal left queued here would be logged
    // as the cause of a later certificate or key failure.
    clear_openssl_errors();
    cipher_list += ":!kDHE";
  }

  // Names this OpenSSL does not know are skipped; the call fails only when no suite is left.
  if (SSL_CTX_set_cipher_list(ctx, cipher_list.c_str()) != 1) {
    KAVREL_LOG(ERROR, "TLS: no cipher suite of the server's list is available: {}",
               openssl_reason());
    return Result::Invalid;
  }

  // Without this the default callback would prompt on the terminal for
  // an encrypted key.
  SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_path.c_str()) != 1) {
    KAVREL_LOG(ERROR, "TLS: cannot use the certificate chain {}: {}", chain_path, openssl_reason());
    return Result::Invalid;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    KAVREL_LOG(ERROR, "TLS: cannot use the private key {}: {}", key_path, openssl_reason());
    return Result::Invalid;
  }
  // A key of another type than the certificate, such as EC beside RSA, can load without complaint,
  // so the pair is compared here.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    KAVREL_LOG(ERROR, "TLS: the private key {} does not belong to the certificate {}: {}", key_path,
               chain_path, openssl_reason());
    return Result::Invalid;
  }
  return Result::Ok;
}

TlsAcceptResult failed(Result error) {
  TlsAcceptResult result;
  result.status = TlsAcceptResult::Status::Failed;
  result.error = error;
  return result;
}

// Owns the session for the length of the call, so a path that does not hand it on frees it and
// closes its socket.
TlsAcceptResult after_step(SslPtr ssl, HandshakeStep step) {
  TlsAcceptResult result;
  switch (step) {
    case HandshakeStep::Done:
      if (Transport::from_tls(std::move(ssl), result.transport) != Result::Ok) {
        return failed(Result::Io);
      }
      result.status = TlsAcceptResult::Status::Done;
      return result;
    case HandshakeStep::WantRead:
    case HandshakeStep::WantWrite:
      result.status = TlsAcceptResult::Status::InProgress;
      // The fd and the wanted direction are filled in before the move below, which leaves ssl
      // null.
      result.handshake.fd = socket_bio_fd(SSL_get_rbio(ssl.get()));
      result.handshake.wants_write = step == HandshakeStep::WantWrite;
      result.handshake.ssl = std::move(ssl);
      return result;
    case HandshakeStep::Failed:
      break;
  }
  return failed(Result::Handshake);  // ssl goes, and the socket with it
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

EvpPkeyPtr ffdhe2048_parameters() {
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx.get()) != 1) return nullptr;
  // The parameter points into this array rather than copying it, so it must live until
  // EVP_PKEY_fromdata() returns; the size 0 makes OpenSSL measure the string.
  char group[] = "ffdhe2048";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY *key = nullptr;
  // Only the group is imported, with no key pair.
  if (EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

Result TlsServerContext::create(std::string_view chain_path, std::string_view key_path,
                                TlsServerContext &out) {
  // The paths reach OpenSSL as C strings, which end at the first NUL: "a.pem", a NUL and "b" would
  // open "a.pem".
  if (has_nul(chain_path) || has_nul(key_path)) {
    KAVREL_LOG(ERROR, "TLS: a certificate or key path holds a NUL byte");
    return Result::Invalid;
  }
  init_openssl();
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (ctx == nullptr) {
    KAVREL_LOG(ERROR, "TLS: cannot create the server context: {}", openssl_reason());
    clear_openssl_errors();
    return Result::Invalid;
  }
  Result rc = configure_server_context(ctx.get(), std::string(chain_path), std::string(key_path));
  clear_openssl_errors();
  if (rc != Result::Ok) return rc;
  // Reached only on success, so a failed create() leaves out with whatever context it held before.
  out.ctx_ = std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
  return Result::Ok;
}

TlsAcceptResult accept_tls(const TlsServerContext &context, int32_t fd) {
  KAVREL_CHECK(context.valid());
  // Takes the descriptor before anything can fail, so each early return below closes it.
  UniqueFd socket(fd);
  int on = 1;
  // Must come before the first step, or SSL_accept would block the calling thread while waiting
  // for the client.
  if (::ioctl(socket.get(), FIONBIO, &on) == -1) return failed(Result::Io);
  SslPtr ssl(SSL_new(context.get()));
  if (ssl == nullptr || attach_socket(ssl.get(), socket) != Result::Ok) {
    clear_openssl_errors();
    return failed(Result::Handshake);
  }
  // SSL_accept also puts the session in server mode, which is why later steps can use the neutral
  // SSL_do_handshake.
  HandshakeStep step = run_handshake_step(ssl.get(), SSL_accept);
  return after_step(std::move(ssl), step);
}

// Call once the socket is ready in the direction wants_write gives, and again with each returned
// handshake while the status is InProgress. An empty or already moved-from handshake aborts.
TlsAcceptResult continue_tls_accept(TlsMidHandshake handshake) {
  KAVREL_CHECK(handshake.ssl != nullptr);
  HandshakeStep step = run_handshake_step(handshake.ssl.get(), SSL_do_handshake);
  return after_step(std::move(handshake.ssl), step);
}

}  // namespace kavrel::transport
