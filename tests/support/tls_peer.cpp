// TLS handshake drivers for tests.
#include "support/tls_peer.h"

#include <cstdio>
#include <cstdlib>

#include "support/sockets.h"
#include "transport/poll.h"

namespace kavrel::test {

using transport::TlsAcceptResult;

// Runs the library's server and client handshakes against each other over loopback sockets. The
// server side needs a thread of its own because the client's connect call is made in the calling
// thread while the server answers; the outcome is handed over by joining that thread. Waits on the
// server handshake and on reads are cut into 100 ms polls with a bound, so a silent peer ends a
// test instead of hanging it. A separate helper produces a client's opening bytes with no socket
// at all.
TlsAcceptResult drive_tls_accept(const transport::TlsServerContext &context, int32_t fd) {
  TlsAcceptResult result = transport::accept_tls(context, fd);
  // 30 s in 100 ms waits: only a hung peer reaches the bound.
  for (int waits = 0; result.status == TlsAcceptResult::Status::InProgress; ++waits) {
    if (waits == 300) {
      TlsAcceptResult hung;
      hung.error = Result::Timeout;
      return hung;  // dropping the handshake closes the socket
    }
    transport::PollOutcome ready =
        transport::poll_fd(result.handshake.fd, result.handshake.wants_write, 100);
    if (ready == transport::PollOutcome::TimedOut) continue;
    // The handshake state moves into the step and comes back inside the new result, so the next
    // poll uses the descriptor and direction that step asked for.
    result = transport::continue_tls_accept(std::move(result.handshake));
  }
  return result;
}

// The context is captured by copy, while result_ is written through this. result_ is declared
// before thread_, so it exists before the thread can start.
TlsAcceptThread::TlsAcceptThread(const transport::TlsServerContext &context, int32_t listen_fd,
                                 int send_buffer)
    : thread_([this, context, listen_fd, send_buffer] {
        UniqueFd fd = accept_within(listen_fd, 30000);
        if (!fd.valid()) {
          result_.error = Result::Timeout;  // no client ever came
          return;
        }
        if (send_buffer > 0) set_send_buffer(fd.get(), send_buffer);
        result_ = drive_tls_accept(context, fd.release());
      }) {}

TlsAcceptThread::~TlsAcceptThread() {
  // Covers a caller that never called join(): destroying a thread that is still joinable would end
  // the process.
  if (thread_.joinable()) thread_.join();
}

TlsAcceptResult TlsAcceptThread::join() {
  // Joining makes the thread's write to result_ visible here without a lock. It can be done once;
  // a second call would throw from thread_.join().
  thread_.join();
  return std::move(result_);
}

TlsLink connect_over_loopback(const transport::TlsServerContext &context,
                              const TlsClientOptions &options) {
  LoopbackListener listener = listen_loopback();
  // The listener is declared first and so is destroyed after the accept thread has been joined,
  // even on an early exit.
  TlsAcceptThread server(context, listener.fd.get(), options.send_buffer);
  UniqueFd fd = connect_loopback(listener.port);
  if (options.send_buffer > 0) set_send_buffer(fd.get(), options.send_buffer);
  TlsLink link;
  // ca only views the string inside options, which outlives the connect call.
  std::optional<std::string_view> ca;
  if (options.ca_file.has_value()) ca = *options.ca_file;
  link.client_result =
      transport::Transport::connect_tls(fd.release(), options.host, ca, options.skip_verify,
                                        std::chrono::seconds(10), steady_clock(), link.client);
  link.server = server.join();
  return link;
}

// files is built from pki, so pki has to stay declared before it in the struct.
LocalTlsServer::LocalTlsServer(const CertSpec &spec) : files(pki.issue("server", spec)) {
  if (transport::TlsServerContext::create(files.chain_path, files.key_path, context) !=
      Result::Ok) {
    std::fprintf(stderr, "test TLS server: context creation failed\n");
    std::abort();
  }
}

TlsLink LocalTlsServer::connect(TlsClientOptions options) const {
  // options is a copy, so filling in the CA path does not touch the caller's value.
  if (!options.ca_file.has_value()) options.ca_file = pki.ca_path();
  return connect_over_loopback(context, options);
}

std::vector<uint8_t> recv_exactly(transport::Transport &t, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  // Bounded like drive_tls_accept: only a hung peer reaches it.
  for (int waits = 0; got < n && waits < 300;) {
    transport::IoWant want = transport::IoWant::None;
    int64_t r = t.recv(out.data() + got, n - got, want);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Zero is the end of the stream, and a negative result with nothing to wait for is a failure.
    // Both keep the bytes read so far.
    if (r == 0 || want == transport::IoWant::None) break;
    if (transport::poll_fd(t.fd(), want == transport::IoWant::Writable, 100) ==
        transport::PollOutcome::TimedOut) {
      // Only waits that time out count, so a slow peer that keeps sending does not use up the
      // bound.
      ++waits;
    }
  }
  out.resize(got);
  return out;
}

std::vector<uint8_t> tls_client_hello(int min_version) {
  transport::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1) std::abort();
  transport::SslPtr ssl(SSL_new(ctx.get()));
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) std::abort();
  // ssl takes ownership of both BIOs here. out stays readable below because ssl lives until the
  // function returns.
  SSL_set_bio(ssl.get(), in, out);
  // The empty input BIO makes OpenSSL ask for more data once its hello is written, so WANT_READ is
  // the expected outcome.
  if (SSL_connect(ssl.get()) == 1 || SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ) {
    std::abort();  // a client cannot finish before the server has spoken
  }
  char *data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  return std::vector<uint8_t>(data, data + len);
}

}  // namespace kavrel::test
