// The library's TLS client against the library's server context on
// loopback, with certificates made by the test: trust anchors, host-name and
// IP checks, wildcards, SNI, insecure mode, deadlines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "support/sockets.h"
#include "support/tls_certs.h"
#include "support/tls_peer.h"
#include "transport/tls_server.h"
#include "transport/transport.h"

namespace kavrel::transport {
namespace {

using test::CertFiles;
using test::TlsClientOptions;
using test::TlsLink;
using Status = TlsAcceptResult::Status;

// The suite makes its certificates once and loads them into five server contexts, which the tests
// share. The table test picks a context, host, CA file and verify flag for each row, runs both
// ends of a handshake, and compares the client's result and the SNI the server saw. The other
// tests hand raw descriptors straight to connect_tls, with clocks they control where a deadline
// matters, and check the result and that the socket was closed. Enum values double as array
// indexes, so their order is part of the setup.
enum class Server { Good, DnsOnly, WrongName, PartialWildcard, SelfSigned };

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::TestPki();
    const CertFiles files[] = {
        pki_->issue("good", {.common_name = "localhost",
                             .dns_names = {"localhost", "rtmp.example.test", "*.wild.example.test"},
                             .ip_addresses = {"127.0.0.1", "::1"},
                             .via_intermediate = true}),
        pki_->issue("dnsonly", {.common_name = "127.0.0.1", .dns_names = {"localhost"}}),
        pki_->issue("wrong", {.common_name = "localhost", .dns_names = {"wrong.example.test"}}),
        pki_->issue("partial",
                    {.common_name = "f*.example.test", .dns_names = {"f*.example.test"}}),
        pki_->self_signed("self", {.common_name = "localhost",
                                   .dns_names = {"localhost"},
                                   .ip_addresses = {"127.0.0.1"}}),
    };
    // The list has five entries and contexts_ has five slots; a new certificate needs a new enum
    // value and a longer array in both the declaration and the definition, or this loop writes
    // past the end.
    for (size_t i = 0; i < std::size(files); ++i) {
      ASSERT_EQ(TlsServerContext::create(files[i].chain_path, files[i].key_path, contexts_[i]),
                Result::Ok);
    }
  }
  static void TearDownTestSuite() {
    // The contexts are static, so without this they would keep what they hold until static
    // destruction at process exit.
    for (TlsServerContext &c : contexts_) c = TlsServerContext();
    delete pki_;
    pki_ = nullptr;
  }

  static const TlsServerContext &server(Server s) { return contexts_[static_cast<size_t>(s)]; }

  static test::TestPki *pki_;
  static TlsServerContext contexts_[5];
};

test::TestPki *TlsClientTest::pki_ = nullptr;
TlsServerContext TlsClientTest::contexts_[5];

// Asks the server's end of the link, where SSL_get_servername gives the name the client sent. It
// returns null when there was no SNI; that becomes "(none)" so rows can compare plain strings.
std::string server_name_seen(const TlsLink &link) {
  const char *name = SSL_get_servername(link.server.transport.ssl(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "(none)";
}

enum class Ca { Test, None, NoCertificate, Damaged, EmptyPath, Missing, KeyThenCa, OthersThenCa };

struct VerifyRow {
  const char *name;
  Server server;
  std::string host;
  Ca ca;
  bool skip_verify;
  Result expected;
  // Read only when expected is Ok, so failing rows leave it null. An Ok row must set it, since it
  // is compared with a std::string.
  const char *sni;  // what the server saw; "(none)" for no SNI
};

TEST_F(TlsClientTest, VerificationTable) {
  const std::string junk = pki_->write("junk.pem", "no certificate in here\n");
  const std::string damaged =
      pki_->write("damaged.pem",
                  "-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n");
  auto read = [](const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f != nullptr) std::fclose(f);
    return out;
  };
  const std::string ca_pem = read(pki_->ca_path());
  // In this bundle and the next the CA comes last. A loader that stopped at the first PEM block,
  // or gave up on one that is not a certificate, would never reach it, and the rows that expect Ok
  // would fail.
  const std::string key_then_ca =
      pki_->write("key_then_ca.pem", read(pki_->dir() + "/good.key") + ca_pem);
  const std::string others_then_ca =
      pki_->write("others_then_ca.pem", read(pki_->dir() + "/self.crt") + ca_pem);

  // Ca::None gives nullopt, meaning no CA file at all, while the other values give a string, even
  // for a file that does not exist.
  auto ca_path = [&](Ca ca) -> std::optional<std::string> {
    switch (ca) {
      case Ca::Test:
        return pki_->ca_path();
      case Ca::None:
        return std::nullopt;
      case Ca::NoCertificate:
        return junk;
      case Ca::Damaged:
        return damaged;
      case Ca::EmptyPath:
        return std::string();
      case Ca::Missing:
        return pki_->dir() + "/missing.pem";
      case Ca::KeyThenCa:
        return key_then_ca;
      case Ca::OthersThenCa:
        return others_then_ca;
    }
    // The switch handles all eight values and has no default, so compilers that check enum
    // switches can point out a new one; this return covers the path after it.
    return std::nullopt;
  };

  // The expected codes separate two kinds of failure: Invalid for input that cannot be used, such
  // as a damaged or missing CA file, and Handshake for a peer that does not verify, which includes
  // a CA file that holds no certificate. The NUL row passes its length explicitly: 9 bytes of
  // "localhost", the NUL and 5 bytes of ".evil" make 15. Without the length the string would end
  // at the NUL and be a valid host.
  const VerifyRow rows[] = {
      {"host name in the chain's DNS names", Server::Good, "localhost", Ca::Test, false, Result::Ok,
       "localhost"},
      {"another DNS name", Server::Good, "rtmp.example.test", Ca::Test, false, Result::Ok,
       "rtmp.example.test"},
      {"IPv4 literal in the IP names, no SNI", Server::Good, "127.0.0.1", Ca::Test, false,
       Result::Ok, "(none)"},
      {"IPv6 literal in the IP names, no SNI", Server::Good, "::1", Ca::Test, false, Result::Ok,
       "(none)"},
      {"wildcard for one label", Server::Good, "a.wild.example.test", Ca::Test, false, Result::Ok,
       "a.wild.example.test"},
      {"wildcard does not cover two labels", Server::Good, "a.b.wild.example.test", Ca::Test, false,
       Result::Handshake, nullptr},
      {"wildcard does not cover its parent", Server::Good, "wild.example.test", Ca::Test, false,
       Result::Handshake, nullptr},
      {"host not in the certificate", Server::Good, "other.example.test", Ca::Test, false,
       Result::Handshake, nullptr},
      {"wrong-name certificate", Server::WrongName, "localhost", Ca::Test, false, Result::Handshake,
       nullptr},
      {"IP literal, certificate without IP names", Server::DnsOnly, "127.0.0.1", Ca::Test, false,
       Result::Handshake, nullptr},
      {"partial-label wildcard matches nothing", Server::PartialWildcard, "foo.example.test",
       Ca::Test, false, Result::Handshake, nullptr},
      {"partial-label wildcard, shortest host", Server::PartialWildcard, "f.example.test", Ca::Test,
       false, Result::Handshake, nullptr},
      {"insecure: wrong name accepted, SNI still sent", Server::WrongName, "localhost", Ca::Test,
       true, Result::Ok, "localhost"},
      {"insecure: self-signed accepted without a CA file", Server::SelfSigned, "localhost",
       Ca::None, true, Result::Ok, "localhost"},
      {"insecure: IP literal sends no SNI", Server::SelfSigned, "127.0.0.1", Ca::None, true,
       Result::Ok, "(none)"},
      {"self-signed is not under the test CA", Server::SelfSigned, "localhost", Ca::Test, false,
       Result::Handshake, nullptr},
      {"default trust store lacks the test CA", Server::Good, "localhost", Ca::None, false,
       Result::Handshake, nullptr},
      {"CA file without a certificate", Server::Good, "localhost", Ca::NoCertificate, false,
       Result::Handshake, nullptr},
      {"CA file with a damaged block", Server::Good, "localhost", Ca::Damaged, false,
       Result::Invalid, nullptr},
      {"CA file as the empty path", Server::Good, "localhost", Ca::EmptyPath, false,
       Result::Invalid, nullptr},
      {"CA file missing", Server::Good, "localhost", Ca::Missing, false, Result::Invalid, nullptr},
      {"CA file with a key block before the CA", Server::Good, "localhost", Ca::KeyThenCa, false,
       Result::Ok, "localhost"},
      {"CA file with another certificate before the CA", Server::Good, "localhost",
       Ca::OthersThenCa, false, Result::Ok, "localhost"},
      {"host with a NUL byte", Server::Good, std::string("localhost\0.evil", 15), Ca::Test, false,
       Result::Invalid, nullptr},
      {"empty host cannot be checked or named", Server::Good, "", Ca::Test, false, Result::Invalid,
       nullptr},
  };
  for (const VerifyRow &row : rows) {
    SCOPED_TRACE(row.name);
    TlsClientOptions options;
    options.host = row.host;
    options.ca_file = ca_path(row.ca);
    options.skip_verify = row.skip_verify;
    TlsLink link = test::connect_over_loopback(server(row.server), options);
    EXPECT_EQ(link.client_result, row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_TRUE(link.client.is_tls());
      EXPECT_GE(link.client.fd(), 0);
      // An ASSERT because the next line uses the server's SSL object, which needs a finished
      // handshake. A failure here ends the whole table, not just this row.
      ASSERT_EQ(link.server.status, Status::Done);
      EXPECT_EQ(server_name_seen(link), row.sni);
      EXPECT_EQ(SSL_version(link.client.ssl()), TLS1_2_VERSION);
    } else {
      EXPECT_TRUE(link.client.is_gone());
      // A TLS 1.2 server is done only after the client's Finished, so a client that turns down the
      // certificate makes the server fail as well.
      EXPECT_EQ(link.server.status, Status::Failed);
    }
    // OpenSSL keeps this queue per thread, and an entry left in it can make SSL_get_error misjudge
    // a later, unrelated call on the same thread.
    EXPECT_EQ(ERR_peek_error(), 0u);  // details dropped, nothing left behind
  }
}

// Moves on by a fixed step each time it is read, so a wait loop that reads
// it reaches its deadline without the test sleeping for it.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  TimePoint now() const override {
    // Steps before returning, so no two readings are equal. The member is mutable because now() is
    // const in Clock.
    now_ += step_;
    return now_;
  }

 private:
  Duration step_;
  mutable TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

// F_GETFD fails on a closed descriptor. The kernel reuses numbers, so ask before anything else in
// the process opens a file or socket.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(TlsClientTest, SilentPeerTimesOut) {
  // The kernel completes the TCP handshake; nobody ever reads the
  // ClientHello.
  test::LoopbackListener listener = test::listen_loopback();
  test::UniqueFd fd = test::connect_loopback(listener.port);
  // Ownership passes to connect_tls, which closes the socket on failure too; if fd still held it,
  // it would be closed twice.
  int raw = fd.release();
  SteppingClock clock(std::chrono::milliseconds(20));
  Transport out;
  // With 20 ms a reading and a 100 ms timeout, a deadline set from one reading is reached five
  // readings later, so the wait ends by the clock's steps rather than by real time.
  EXPECT_EQ(Transport::connect_tls(raw, "localhost", pki_->ca_path(), false,
                                   std::chrono::milliseconds(100), clock, out),
            Result::Timeout);
  EXPECT_TRUE(out.is_gone());
  EXPECT_FALSE(fd_is_open(raw));
}

TEST_F(TlsClientTest, EarlyFailuresCloseTheSocket) {
  struct Row {
    const char *name;
    Duration timeout;
    Result expected;
  };
  const Row rows[] = {
      {"zero timeout", Duration::zero(), Result::Timeout},
      {"negative timeout", -std::chrono::seconds(1), Result::Timeout},
      {"deadline overflow", Duration::max(), Result::Invalid},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::SocketPair pair = test::connected_pair();
    int raw = pair.client.release();
    // Nothing moves this clock, so the zero and negative timeouts must be seen as expired from the
    // start, not after a wait.
    ManualClock clock;
    Transport out;
    EXPECT_EQ(
        Transport::connect_tls(raw, "localhost", std::nullopt, false, row.timeout, clock, out),
        row.expected);
    EXPECT_FALSE(fd_is_open(raw));
    // Nothing was sent: the peer sees the end of the stream at once.
    char byte;
    // A result of 0 proves two things: a ClientHello would have given 1, and a socket still open
    // would have left this blocking read waiting.
    EXPECT_EQ(::recv(pair.server.get(), &byte, 1, 0), 0);
  }
  // Not a socket at all: the non-blocking step fails.
  Transport out;
  // The timeout is a valid one here, so Io cannot be mistaken for the deadline failures in the
  // table above.
  EXPECT_EQ(Transport::connect_tls(1 << 30, "localhost", std::nullopt, false,
                                   std::chrono::seconds(1), steady_clock(), out),
            Result::Io);
}

}  // namespace
}  // namespace kavrel::transport
