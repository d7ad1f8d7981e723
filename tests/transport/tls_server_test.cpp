// Server TLS context creation and the stepwise server handshake, against
// in-memory and real OpenSSL clients on loopback sockets.
#include "transport/tls_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sockets.h"
#include "support/tls_certs.h"
#include "support/tls_features.h"
#include "support/tls_peer.h"

namespace kavrel::transport {
namespace {

using test::CertFiles;
using test::SocketPair;
using test::UniqueFd;
using Status = TlsAcceptResult::Status;

// A file that can't be opened gives an empty string rather than an error, so callers should look
// for text they expect to be there.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expects a single send to take everything, which suits the short first flights used here.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A failed ASSERT
// leaves only this helper; the calling test goes on.
void send_all(int fd, const std::vector<uint8_t> &bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// One server, with its certificates and context, is shared by the tests of a suite. The other
// three pointers refer to members of *server_, so they are valid only between SetUpTestSuite and
// TearDownTestSuite. Tests must leave the shared context as they found it.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::LocalTlsServer();
    pki_ = &server_->pki;
    files_ = &server_->files;
    context_ = &server_->context;
  }
  static void TearDownTestSuite() { delete server_; }

  static test::LocalTlsServer *server_;
  static test::TestPki *pki_;
  static const CertFiles *files_;
  static const TlsServerContext *context_;
};

test::LocalTlsServer *TlsServerTest::server_ = nullptr;
test::TestPki *TlsServerTest::pki_ = nullptr;
const CertFiles *TlsServerTest::files_ = nullptr;
const TlsServerContext *TlsServerTest::context_ = nullptr;

TEST_F(TlsServerTest, ContextCreationFailures) {
  // own_key gives this certificate a key that doesn't match the server's chain, which the "key of
  // another certificate" row depends on.
  const CertFiles other = pki_->issue(
      "other", {.common_name = "localhost", .dns_names = {"localhost"}, .own_key = true});
  const std::string junk = pki_->write("junk.pem", "nothing PEM here\n");
  const std::string empty = pki_->write("empty.pem", "");
  const std::string missing = pki_->dir() + "/missing.pem";
  struct Row {
    const char *name;
    std::string chain;
    std::string key;
    std::string logged;  // in the one ERROR line, with OpenSSL's reason
  };
  // Each row spoils one input and keeps the other usable, so the logged text shows which file was
  // blamed. Two key rows end at ": " and leave OpenSSL's reason open. The NUL row passes an
  // explicit length of 2, since a string built from the bare literal would stop at the NUL and add
  // nothing to the path.
  const Row rows[] = {
      {"chain file missing", missing, files_->key_path,
       "cannot use the certificate chain " + missing + ": No such file or directory"},
      {"chain file without a certificate", junk, files_->key_path,
       "cannot use the certificate chain " + junk + ": no start line"},
      {"chain file empty", empty, files_->key_path,
       "cannot use the certificate chain " + empty + ": no start line"},
      {"chain path empty", "", files_->key_path,
       "cannot use the certificate chain : No such file or directory"},
      {"key file missing", files_->chain_path, missing,
       "cannot use the private key " + missing + ": No such file or directory"},
      {"key file without a key", files_->chain_path, junk,
       "cannot use the private key " + junk + ": "},
      {"key of another certificate", files_->chain_path, other.key_path,
       "cannot use the private key " + other.key_path + ": key values mismatch"},
      {"certificate given as the key", files_->chain_path, files_->chain_path,
       "cannot use the private key " + files_->chain_path + ": "},
      {"path with a NUL byte", files_->chain_path + std::string("\0x", 2), files_->key_path,
       "a certificate or key path holds a NUL byte"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    TlsServerContext context;
    EXPECT_EQ(TlsServerContext::create(row.chain, row.key, context), Result::Invalid);
    EXPECT_FALSE(context.valid());
    // OpenSSL's error queue belongs to the thread. An entry left here could make a later,
    // unrelated SSL_get_error call report a failure.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Beside it, at most the INFO line of a policy that refuses DHE.
    std::vector<test::LogLine> errors;
    for (const test::LogLine &line : log.lines()) {
      if (line.level != net::LogLevel::INFO) errors.push_back(line);
    }
    // Asserted because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, net::LogLevel::ERROR);
    EXPECT_NE(errors[0].message.find(row.logged), std::string::npos) << errors[0].message;
  }
  // The other certificate with its own key is fine.
  TlsServerContext context;
  // Shows that the mismatch row failed because of the pairing and not because this certificate's
  // files were unusable.
  EXPECT_EQ(TlsServerContext::create(other.chain_path, other.key_path, context), Result::Ok);
  EXPECT_TRUE(context.valid());
}

TEST_F(TlsServerTest, ContextIsSharedAndOutlivedBySessions) {
  TlsServerContext context;
  ASSERT_EQ(TlsServerContext::create(files_->chain_path, files_->key_path, context), Result::Ok);
  TlsServerContext share = context;
  // Copying a context shares the same SSL_CTX instead of building a second one.
  EXPECT_EQ(share.get(), context.get());

  test::TlsClientOptions options;
  options.ca_file = pki_->ca_path();
  test::TlsLink link = test::connect_over_loopback(share, options);
  ASSERT_EQ(link.client_result, Result::Ok);
  ASSERT_EQ(link.server.status, Status::Done);
  // Every share gone: the session still holds the context.
  context = TlsServerContext();
  share = TlsServerContext();
  const char ping[] = "ping";
  IoWant want = IoWant::None;
  ASSERT_EQ(link.client.send(ping, 4, want), 4);
  EXPECT_EQ(test::recv_exactly(link.server.transport, 4), std::vector<uint8_t>(ping, ping + 4));
}

// An encrypted key must fail without asking anyone: run the creation in a
// child whose controlling terminal is a pty we read, where OpenSSL's
// default callback would print its prompt and wait for a reply.
TEST_F(TlsServerTest, PassphraseKeyFailsWithoutPrompting) {
  const std::string key = pki_->write_encrypted_key("locked", "secret");
  // Guards the test itself: with an unencrypted key there would be no passphrase to ask for, and
  // the rest would prove nothing.
  ASSERT_NE(read_file(key).find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TlsServerContext context;
    Result rc = TlsServerContext::create(files_->chain_path, key, context);
    // _exit skips the test runner's exit handlers and the flushing of stdio buffers copied by the
    // fork. The result travels back as the exit code, 0 for Invalid.
    _exit(rc == Result::Invalid ? 0 : 1);
  }
  UniqueFd terminal(master);
  std::string seen;
  int status = 0;
  bool ended = false;
  // Read what the terminal shows until the child lets go of it (read then
  // fails with EIO) or prints a prompt. Bounded: 300 quiet polls of 100 ms,
  // only reached by a child that hangs without a word.
  bool terminal_open = true;
  // Only silent polls count towards the limit, so 300 of them make about 30 seconds without
  // output. The whole of seen is searched each time because a prompt may arrive split over several
  // reads.
  for (int quiet = 0;
       terminal_open && quiet < 300 && seen.find("pass phrase") == std::string::npos;) {
    pollfd entry = {terminal.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) == 0) {
      ++quiet;
      continue;
    }
    char buf[256];
    ssize_t n = ::read(terminal.get(), buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      terminal_open = false;
    }
  }
  // A child that has closed its terminal is on its way out.
  if (!terminal_open) ended = ::waitpid(pid, &status, 0) == pid;
  // Reached after a prompt or after the quiet limit, when the child may still be waiting for
  // input. It is killed and then reaped, so the failed test leaves no process behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "context creation did not end; terminal showed: " << seen;
  }
  EXPECT_EQ(seen.find("pass phrase"), std::string::npos) << seen;
  // WEXITSTATUS is meaningful only after a normal exit, so a child ended by a signal must stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "create did not give Invalid";
}

TEST_F(TlsServerTest, SilentClientStaysInProgressWaitingToRead) {
  SocketPair pair = test::connected_pair();
  // A stale entry the application left in the queue must not turn a
  // would-block into a failure.
  ERR_raise(ERR_LIB_USER, 1);
  TlsAcceptResult result = accept_tls(*context_, pair.server.release());
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    // Must hold before the handshake is used or moved on, since the next step continues from it.
    ASSERT_EQ(result.status, Status::InProgress);
    EXPECT_FALSE(result.handshake.wants_write);
    EXPECT_GE(result.handshake.fd, 0);
    // Raised again before each step, because the step before may have emptied the queue.
    ERR_raise(ERR_LIB_USER, 2);
    // The handshake is moved in and comes back inside the new result, so there is one owner of the
    // socket at a time.
    result = continue_tls_accept(std::move(result.handshake));
  }
  ASSERT_EQ(result.status, Status::InProgress);
  // Dropping the handshake closes the socket: the client sees the end.
  result = TlsAcceptResult();
  char byte;
  // 0 is an orderly end of stream; -1 would be an error such as a reset. The client has sent
  // nothing, so no unread bytes on the server's side can turn the close into a reset.
  EXPECT_EQ(::recv(pair.client.get(), &byte, 1, 0), 0);
}

TEST_F(TlsServerTest, FirstFlightsThatFail) {
  // One byte of C0 plus 1536 bytes of C1 make 1537. C0 holds version 3, where a TLS handshake
  // record would begin with content type 22.
  std::vector<uint8_t> rtmp_c0c1(1537, 0);
  rtmp_c0c1[0] = 3;
  struct Row {
    const char *name;
    std::vector<uint8_t> first_flight;
  };
  const Row rows[] = {
      {"plain RTMP C0 and C1 on the TLS port", rtmp_c0c1},
      {"a client that offers only TLS 1.3", test::tls_client_hello(TLS1_3_VERSION)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SocketPair pair = test::connected_pair();
    send_all(pair.client.get(), row.first_flight);
    TlsAcceptResult result = test::drive_tls_accept(*context_, pair.server.release());
    EXPECT_EQ(result.status, Status::Failed);
    EXPECT_EQ(result.error, Result::Handshake);
    // A failed accept must not hand out a transport.
    EXPECT_TRUE(result.transport.is_gone());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // The client went away before its ClientHello ended.
  SocketPair pair = test::connected_pair();
  std::vector<uint8_t> hello = test::tls_client_hello();
  // Half a ClientHello is not wrong in itself, and the server would go on waiting for the rest.
  // The failure comes from the client's close below, which ends the stream in the middle of the
  // message.
  hello.resize(hello.size() / 2);
  send_all(pair.client.get(), hello);
  pair.client.reset();
  TlsAcceptResult result = test::drive_tls_accept(*context_, pair.server.release());
  EXPECT_EQ(result.status, Status::Failed);
  EXPECT_EQ(result.error, Result::Handshake);
}

TEST_F(TlsServerTest, UnusableSocketFailsWithIo) {
  // The number is beyond any descriptor limit. Io keeps a socket that can't be used apart from a
  // peer that fails the handshake.
  TlsAcceptResult result = accept_tls(*context_, 1 << 30);
  EXPECT_EQ(result.status, Status::Failed);
  EXPECT_EQ(result.error, Result::Io);
}

// An OpenSSL client with its own settings, on OpenSSL's socket BIO, against
// accept_tls, both stepped in this thread.
struct RawHandshake {
  transport::SslPtr client;
  bool client_done = false;
  TlsAcceptResult server;
};

// Steps the client and the server in turn until both have settled. A stall isn't reported here:
// after the last round the result simply shows a client not done or a server still InProgress, and
// the caller's checks must catch it.
RawHandshake handshake_with_openssl_client(const TlsServerContext &context, SSL_CTX *client_ctx) {
  SocketPair pair = test::connected_pair();
  RawHandshake h;
  int client_fd = pair.client.release();
  // Both ends run in this thread, so a blocking SSL_connect would wait for an answer that the
  // server can write only after the call returns.
  if (::fcntl(client_fd, F_SETFL, O_NONBLOCK) != 0) std::abort();
  h.client.reset(SSL_new(client_ctx));
  // BIO_CLOSE makes the BIO the owner of the released descriptor, so freeing the SSL closes the
  // socket.
  BIO *bio = BIO_new_socket(client_fd, BIO_CLOSE);
  if (h.client == nullptr || bio == nullptr) std::abort();
  // The same BIO serves reading and writing. SSL_set_bio then takes over the single reference, and
  // there is nothing left to free here.
  SSL_set_bio(h.client.get(), bio, bio);
  // Kept as a plain number for poll, because accept_tls receives the descriptor on the next line.
  int server_fd = pair.server.get();
  h.server = accept_tls(context, pair.server.release());
  bool client_failed = false;
  // Each round waits at most 10 ms in poll, so a stalled handshake ends after roughly 10 seconds.
  for (int round = 0; round < 1000; ++round) {
    if (!h.client_done && !client_failed) {
      int rc = SSL_connect(h.client.get());
      // SSL_get_error looks at the thread's error queue as well as rc, so it has to come before
      // the server's step, which uses the same queue.
      int err = SSL_get_error(h.client.get(), rc);
      h.client_done = rc == 1;
      // The two WANT results only mean that the socket isn't ready yet; the client is stepped
      // again next round.
      client_failed = rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
    }
    if (h.server.status == Status::InProgress) {
      h.server = continue_tls_accept(std::move(h.server.handshake));
    }
    // Both sides must have settled. When the server refuses, for example, it is Failed first, and
    // the client may need another round to read the alert.
    if ((h.client_done || client_failed) && h.server.status != Status::InProgress) break;
    pollfd entries[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
    ::poll(entries, 2, 10);
  }
  // A refused client leaves its own errors in the queue, which would otherwise leak into the next
  // test on this thread.
  ERR_clear_error();
  return h;
}

// One client configuration and its expected outcome. A max_version of 0 sets no upper limit, and a
// null server_picks accepts whichever suite is negotiated.
struct SuiteRow {
  const char *name;
  const char *client_ciphers;
  int max_version;
  bool succeeds;
  const char *server_picks;
  std::vector<std::string> needs_suites = {};
  bool needs_ffdhe2048 = false;
};

void PrintTo(const SuiteRow &row, std::ostream *out) { *out << row.name; }

// Inherits the shared server, but as a suite of its own it runs SetUpTestSuite again and so gets a
// new one.
class TlsServerSuiteTest : public TlsServerTest, public ::testing::WithParamInterface<SuiteRow> {};

TEST_P(TlsServerSuiteTest, NegotiatedSettingsWithOpenSslClients) {
  const SuiteRow &row = GetParam();
  // Checked before the client is configured: a cipher list naming only suites that this OpenSSL
  // lacks would make SSL_CTX_set_cipher_list fail, and the row would look broken instead of being
  // skipped.
  const std::string missing = test::missing_tls12(row.needs_suites, row.needs_ffdhe2048);
  if (!missing.empty()) GTEST_SKIP() << missing;

  transport::SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(client_ctx, nullptr);
  // This list governs TLS 1.2 and below. TLS 1.3 suites are set separately, so the last row still
  // offers them.
  ASSERT_EQ(SSL_CTX_set_cipher_list(client_ctx.get(), row.client_ciphers), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(client_ctx.get(), row.max_version), 1);
  RawHandshake h = handshake_with_openssl_client(*context_, client_ctx.get());
  if (!row.succeeds) {
    EXPECT_FALSE(h.client_done);
    EXPECT_EQ(h.server.status, Status::Failed);
    EXPECT_EQ(h.server.error, Result::Handshake);
    return;
  }
  ASSERT_TRUE(h.client_done);
  ASSERT_EQ(h.server.status, Status::Done);
  SSL *server = h.server.transport.ssl();
  EXPECT_EQ(SSL_version(server), TLS1_2_VERSION);
  if (row.server_picks != nullptr) {
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(server)), row.server_picks);
  }
  // A null method means that no compression was negotiated.
  EXPECT_EQ(SSL_get_current_compression(server), nullptr);
  // The client received the whole chain: server certificate and the
  // intermediate.
  EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(h.client.get())), 2);
  if (row.needs_ffdhe2048) {
    EVP_PKEY *tmp = nullptr;
    ASSERT_EQ(SSL_get_peer_tmp_key(h.client.get(), &tmp), 1);
    // SSL_get_peer_tmp_key hands over a reference that the caller must free; the holder does so
    // even when an ASSERT below returns early.
    EvpPkeyPtr key(tmp);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                             sizeof group, nullptr),
              1);
    // The name is checked as well as the size, since 2048 bits alone would also fit other groups.
    EXPECT_STREQ(group, "ffdhe2048");
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  }
}

// In the server's order row the client puts AES128-SHA first, yet ECDHE-RSA-AES256-GCM-SHA384 is
// expected, so the client's preference can't be what decides. The two refused rows offer a single
// suite, which leaves nothing to fall back on. The last row allows newer versions and still has to
// end at TLS 1.2.
INSTANTIATE_TEST_SUITE_P(
    Rows, TlsServerSuiteTest,
    ::testing::Values(SuiteRow{"EcdheRsaAes128GcmWithTheRsaCertificate",
                               "ECDHE-RSA-AES128-GCM-SHA256",
                               TLS1_2_VERSION,
                               true,
                               "ECDHE-RSA-AES128-GCM-SHA256",
                               {"ECDHE-RSA-AES128-GCM-SHA256"}},
                      SuiteRow{"TheServersOrderWinsOverTheClients",
                               "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384",
                               TLS1_2_VERSION,
                               true,
                               "ECDHE-RSA-AES256-GCM-SHA384",
                               {"AES128-SHA", "ECDHE-RSA-AES256-GCM-SHA384"}},
                      SuiteRow{"DheSuiteWithThe2048BitGroup",
                               "DHE-RSA-AES128-GCM-SHA256",
                               TLS1_2_VERSION,
                               true,
                               "DHE-RSA-AES128-GCM-SHA256",
                               {"DHE-RSA-AES128-GCM-SHA256"},
                               true},
                      SuiteRow{"ASuiteTheServerDoesNotList",
                               "ECDHE-RSA-CAMELLIA256-SHA384",
                               TLS1_2_VERSION,
                               false,
                               nullptr,
                               {"ECDHE-RSA-CAMELLIA256-SHA384"}},
                      SuiteRow{"OnlyEcdsaSuitesAgainstAnRsaCertificate",
                               "ECDHE-ECDSA-AES128-GCM-SHA256",
                               TLS1_2_VERSION,
                               false,
                               nullptr,
                               {"ECDHE-ECDSA-AES128-GCM-SHA256"}},
                      SuiteRow{"AClientWithTls13AsWellEndsUpOn12", "DEFAULT", 0, true, nullptr}),
    [](const ::testing::TestParamInfo<SuiteRow> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::transport
