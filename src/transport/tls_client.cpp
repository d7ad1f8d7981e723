// Client side of a TLS handshake on a connected socket, within a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "transport/poll.h"
#include "transport/socket_bio.h"
#include "transport/transport.h"
#include "transport/unique_fd.h"

namespace kavrel::transport {

namespace {

// Runs a TLS client handshake on a connected descriptor and hands the session out as a Transport.
// The deadline is fixed first; then a context and a session are built, the socket is attached, and
// handshake steps alternate with waits in poll until one succeeds, fails or time runs out. The
// descriptor belongs to a UniqueFd and later to the session, so an early return closes it.
constexpr char kClientCipherList[] =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Takes bare addresses only: "::1" counts, "[::1]" does not.
bool is_ip_literal(const std::string &host) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// On a read error out holds the part read so far, so it is meaningful only after Ok.
Result read_whole_file(const std::string &path, std::string &out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Result::Invalid;
  out.clear();
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return Result::Ok;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::Invalid;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

// Every certificate of the file becomes a trust anchor of a fresh store, so
// the system's anchors play no part. A file without any certificate makes
// an empty store: the handshake then fails verification.
Result install_ca_file(SSL_CTX *ctx, const std::string &path) {
  std::string pem;
  KAVREL_TRY(read_whole_file(path, pem));
  // The length is passed as an int, and OpenSSL takes a negative one to mean zero-terminated text.
  if (pem.size() > INT_MAX) return Result::Invalid;
  // The BIO reads pem in place without copying, so pem must outlive it.
  BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509StorePtr store(X509_STORE_new());
  if (source == nullptr || store == nullptr) return Result::Invalid;
  // The error peeked at below must come from this loop's reads, not from earlier calls.
  clear_openssl_errors();
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(source.get(), nullptr, no_passphrase, nullptr));
    if (cert == nullptr) {
      unsigned long err = ERR_peek_last_error();
      clear_openssl_errors();
      // Running out of certificates is also reported as an error. After two good ones the third
      // read fails with this reason, which ends the loop normally.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return Result::Invalid;  // a damaged block
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return Result::Invalid;
  }
  // The context takes ownership of the store, hence release; this happens only once the whole file
  // has been read.
  SSL_CTX_set_cert_store(ctx, store.release());
  return Result::Ok;
}

Result make_client_context(const std::optional<std::string> &ca_file, bool skip_verify,
                           SslCtxPtr &out) {
  init_openssl();
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (ctx == nullptr) return Result::Invalid;
  if (SSL_CTX_set_cipher_list(ctx.get(), kClientCipherList) != 1) return Result::Invalid;
  // A write returns as soon as one record is out, so the sender's queue
  // shrinks as its bytes leave; a retried write may pass the same bytes
  // from another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
  if (skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (ca_file.has_value()) {
      KAVREL_TRY(install_ca_file(ctx.get(), *ca_file));
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Result::Invalid;
    }
  }
  out = std::move(ctx);
  return Result::Ok;
}

Result configure_session(SSL *ssl, const std::string &host, bool skip_verify) {
  bool ip = is_ip_literal(host);
  if (!skip_verify) {
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // A wildcard must fill a whole label: "*" can match, "www*" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
    if (set != 1) return Result::Invalid;
  }
  // The server name extension carries DNS names only, so addresses are left out. It is sent
  // without verification too, since a server may choose its certificate by it.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Result::Invalid;
  return Result::Ok;
}

// Whole milliseconds left, rounded down and capped at INT32_MAX; 0 when
// less than one is left.
int32_t millis_left(TimePoint now, TimePoint deadline) {
  // Never negative, because poll would then wait without limit. With 1.5 ms left the result is 1,
  // with 0.9 ms it is 0.
  if (now >= deadline) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result run_client_handshake(UniqueFd socket, std::string_view host,
                            std::optional<std::string_view> ca_file, bool skip_verify,
                            Duration timeout, const Clock &clock, Transport &out) {
  if (timeout <= Duration::zero()) return Result::Timeout;
  TimePoint start = clock.now();
  Duration::rep deadline_ticks;
  // A huge timeout is refused here, as the signed addition would otherwise overflow.
  if (__builtin_add_overflow(start.time_since_epoch().count(), timeout.count(), &deadline_ticks)) {
    return Result::Invalid;
  }
  const TimePoint deadline{Duration(deadline_ticks)};

  int on = 1;
  // The mode belongs to the socket itself and stays on after the handshake.
  if (::ioctl(socket.get(), FIONBIO, &on) == -1) return Result::Io;

  // C functions stop at the first zero byte, so anything after one would be silently ignored.
  if (has_nul(host) || (ca_file.has_value() && has_nul(*ca_file))) return Result::Invalid;
  const std::string host_text(host);
  std::optional<std::string> ca_path;
  if (ca_file.has_value()) ca_path.emplace(*ca_file);

  SslCtxPtr ctx;
  KAVREL_TRY(make_client_context(ca_path, skip_verify, ctx));
  // The session keeps its own reference; ours goes at the end of the call.
  SslPtr ssl(SSL_new(ctx.get()));
  if (ssl == nullptr) return Result::Invalid;
  KAVREL_TRY(configure_session(ssl.get(), host_text, skip_verify));

  // From here the session owns the socket: freeing it closes the socket.
  KAVREL_TRY(attach_socket(ssl.get(), socket));
  // attach_socket has emptied socket, so the descriptor to wait on is read back from the session.
  const int32_t session_fd = socket_bio_fd(SSL_get_rbio(ssl.get()));

  HandshakeStep step = run_handshake_step(ssl.get(), SSL_connect);
  for (;;) {
    if (step == HandshakeStep::Done) return Transport::from_tls(std::move(ssl), out);
    if (step == HandshakeStep::Failed) return Result::Handshake;
    // Only Ready leads to another handshake step. After an interruption or a wait that ended
    // early, the remaining time is computed afresh, so signals cannot stretch the deadline.
    for (;;) {
      int32_t ms = millis_left(clock.now(), deadline);
      if (ms == 0) return Result::Timeout;
      PollOutcome waited = poll_fd(session_fd, step == HandshakeStep::WantWrite, ms);
      if (waited == PollOutcome::Ready) break;
      if (waited == PollOutcome::Failed) return Result::Io;
      if (waited == PollOutcome::TimedOut && clock.now() >= deadline) return Result::Timeout;
    }
    // Continues in the client role that SSL_connect set.
    step = run_handshake_step(ssl.get(), SSL_do_handshake);
  }
}

}  // namespace

// Takes fd over whatever the result: on failure it is closed, so the caller must not use or close
// it afterwards.
Result Transport::connect_tls(int32_t fd, std::string_view host,
                              std::optional<std::string_view> ca_file, bool skip_verify,
                              Duration timeout, const Clock &clock, Transport &out) {
  Result rc = run_client_handshake(UniqueFd(fd), host, ca_file, skip_verify, timeout, clock, out);
  // Set-up failures leave details in the queue; they are never reported.
  if (rc != Result::Ok) clear_openssl_errors();
  return rc;
}

}  // namespace kavrel::transport
