// Bytes through TLS transports made by the library's client and server:
// several MiB each way through small socket buffers with moving send
// buffers, would-blocks, stale OpenSSL errors, and how a session ends.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "support/bytes.h"
#include "support/chunk.h"
#include "support/digest.h"
#include "support/sockets.h"
#include "support/tls_peer.h"
#include "transport/poll.h"
#include "transport/tls_server.h"

namespace kavrel::transport {
namespace {

using Status = TlsAcceptResult::Status;

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::LocalTlsServer(); }
  static void TearDownTestSuite() { delete server_; }

  static test::TlsLink connect(int send_buffer = 0) {
    test::TlsClientOptions options;
    options.send_buffer = send_buffer;
    test::TlsLink link = server_->connect(options);
    EXPECT_EQ(link.client_result, Result::Ok);
    EXPECT_EQ(link.server.status, Status::Done);
    return link;
  }

  static test::LocalTlsServer *server_;
};

test::LocalTlsServer *TlsStreamTest::server_ = nullptr;

struct PumpReport {
  bool ok = true;
  size_t received = 0;
  test::Digest digest{};
  size_t writes = 0;          // sends that took something
  size_t partial_writes = 0;  // of those, the ones that took less than offered
  size_t largest_write = 0;
  size_t retries = 0;  // sends that would block, offered again from a new address
  // partly_sent() after a would-block: the largest; any value above 0
  // after a send that took something is a fault.
  uint64_t largest_partly_sent = 0;
  bool partly_sent_after_write = false;
};

// Sends out and receives expect_in bytes on one transport, both without
// blocking, in the transport's one thread. Every attempt offers the unsent
// bytes from a fresh heap copy, so a retry after a would-block always comes
// from another address. Reading starts only after the first would-block (or
// the last send), so that each side fills the path and has to retry even
// when the other reads faster than it writes.
PumpReport pump(Transport &t, const std::vector<uint8_t> &out, size_t expect_in) {
  constexpr size_t kOffer = 48 * 1024;  // more than one TLS record
  PumpReport report;
  test::Sha256Stream hash;
  std::vector<uint8_t> in(16 * 1024);
  size_t sent = 0;
  bool reading = false;
  int idle_waits = 0;
  while (sent < out.size() || report.received < expect_in) {
    bool progress = false;
    IoWant send_want = IoWant::None;
    IoWant recv_want = IoWant::None;
    if (sent < out.size()) {
      size_t len = std::min(kOffer, out.size() - sent);
      auto copy = std::make_unique<uint8_t[]>(len);
      std::memcpy(copy.get(), out.data() + sent, len);
      int64_t n = t.send(copy.get(), len, send_want);
      if (n < 0) return report.ok = false, report;
      if (n > 0) {
        ++report.writes;
        if (static_cast<size_t>(n) < len) ++report.partial_writes;
        report.largest_write = std::max(report.largest_write, static_cast<size_t>(n));
        if (t.partly_sent() != 0) report.partly_sent_after_write = true;
        sent += static_cast<size_t>(n);
        progress = true;
      } else {
        if (send_want == IoWant::None) return report.ok = false, report;
        ++report.retries;
        report.largest_partly_sent = std::max(report.largest_partly_sent, t.partly_sent());
        reading = true;
      }
    }
    if (sent == out.size()) reading = true;
    if (reading && report.received < expect_in) {
      int64_t n = t.recv(in.data(), std::min(in.size(), expect_in - report.received), recv_want);
      if (n > 0) {
        hash.update({in.data(), static_cast<size_t>(n)});
        report.received += static_cast<size_t>(n);
        progress = true;
      } else if (n == 0 || recv_want == IoWant::None) {
        return report.ok = false, report;
      }
    }
    if (progress) {
      idle_waits = 0;
      continue;
    }
    short events = 0;
    for (IoWant w : {send_want, recv_want}) {
      if (w == IoWant::Readable) events |= POLLIN;
      if (w == IoWant::Writable) events |= POLLOUT;
    }
    pollfd entry = {t.fd(), events, 0};
    if (::poll(&entry, 1, 100) == 0 && ++idle_waits == 300) {
      return report.ok = false, report;  // 30 s without progress: a hung peer
    }
  }
  report.digest = hash.finish();
  return report;
}

TEST_F(TlsStreamTest, SeveralMiBEachWayThroughSmallBuffers) {
  constexpr size_t kUp = 5u << 20;
  constexpr size_t kDown = 4u << 20;
  test::TlsLink link = connect(4096);
  ASSERT_TRUE(link.client.is_tls());
  const std::vector<uint8_t> up = test::random_bytes(kUp, 1);
  const std::vector<uint8_t> down = test::random_bytes(kDown, 2);

  PumpReport client_report;
  PumpReport server_report;
  std::thread server_side([&] { server_report = pump(link.server.transport, down, kUp); });
  client_report = pump(link.client, up, kDown);
  server_side.join();

  ASSERT_TRUE(client_report.ok);
  ASSERT_TRUE(server_report.ok);
  EXPECT_EQ(server_report.received, kUp);
  EXPECT_EQ(server_report.digest, test::sha256_of(up));
  EXPECT_EQ(client_report.received, kDown);
  EXPECT_EQ(client_report.digest, test::sha256_of(down));
  // Both sessions take at most one record of what is offered a call, so
  // that a sender's queue shrinks as records leave. Both had to retry from
  // moved buffers. While a record waits, the part of it already in the
  // kernel is never more than the record with its own bytes.
  for (const PumpReport *report : {&client_report, &server_report}) {
    EXPECT_GT(report->partial_writes, 0u);
    EXPECT_LE(report->largest_write, kTlsRecordBytes);
    EXPECT_GT(report->retries, 0u);
    EXPECT_LE(report->largest_partly_sent, kTlsRecordBytes + 256);
    EXPECT_FALSE(report->partly_sent_after_write);
  }
}

TEST_F(TlsStreamTest, WouldBlocksSurviveStaleErrors) {
  test::TlsLink link = connect();
  uint8_t buf[64];
  for (Transport *t : {&link.client, &link.server.transport}) {
    SCOPED_TRACE(t == &link.client ? "client" : "server");
    // An entry the application left in the thread's queue: without the
    // queue cleared first, SSL_get_error would call the would-block fatal.
    ERR_raise(ERR_LIB_USER, 1);
    IoWant want = IoWant::None;
    EXPECT_EQ(t->recv(buf, sizeof buf, want), -1);
    EXPECT_EQ(want, IoWant::Readable);
    // A read of nothing is 0 without OpenSSL, and the stale entry stays.
    ERR_raise(ERR_LIB_USER, 2);
    want = IoWant::None;
    EXPECT_EQ(t->recv(buf, 0, want), 0);
    EXPECT_EQ(want, IoWant::None);
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();
  }

  // Fill the client's path until a write would block, with a stale entry
  // before every write.
  test::set_send_buffer(link.client.fd(), 4096);
  std::vector<uint8_t> block(16384, 0x33);
  int64_t n = 1;
  IoWant want = IoWant::None;
  for (int i = 0; i < 10000 && n > 0; ++i) {
    ERR_raise(ERR_LIB_USER, 3);
    want = IoWant::None;
    n = link.client.send(block.data(), block.size(), want);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(want, IoWant::Writable);
  EXPECT_EQ(link.client.send(block.data(), 0, want), 0);
}

TEST_F(TlsStreamTest, SendVectoredOnTlsSendsNothing) {
  test::TlsLink link = connect();
  const uint8_t bytes[] = {1, 2, 3};
  const ByteSlice slices[] = {ByteSlice(bytes, 3)};
  IoWant want = IoWant::None;
  EXPECT_EQ(link.client.send_vectored(slices, 0, want), 0);
  EXPECT_EQ(want, IoWant::None);
  // Nothing reached the peer: the next bytes it reads are these.
  ASSERT_EQ(link.client.send("xyz", 3, want), 3);
  EXPECT_EQ(test::recv_exactly(link.server.transport, 3), test::bytes_of("xyz"));
}

TEST_F(TlsStreamTest, EndsOfASession) {
  {
    // close() sends no close_notify: the peer sees an end of stream
    // without it, which is a failure, not 0.
    test::TlsLink link = connect();
    link.client.close();
    EXPECT_TRUE(link.client.is_gone());
    EXPECT_EQ(link.client.fd(), -1);
    uint8_t buf[16];
    int64_t n = 0;
    IoWant want = IoWant::None;
    for (int i = 0; i < 300; ++i) {
      want = IoWant::None;
      n = link.server.transport.recv(buf, sizeof buf, want);
      if (n != -1 || want == IoWant::None) break;
      (void)poll_fd(link.server.transport.fd(), false, 100);
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(want, IoWant::None);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  {
    // A peer that does send close_notify ends the stream with 0.
    test::TlsLink link = connect();
    ASSERT_EQ(SSL_shutdown(link.server.transport.ssl()), 0);  // sent, none received yet
    uint8_t buf[16];
    int64_t n = -1;
    for (int i = 0; i < 300 && n == -1; ++i) {
      IoWant want = IoWant::None;
      n = link.client.recv(buf, sizeof buf, want);
      if (n == -1) {
        ASSERT_EQ(want, IoWant::Readable);
        (void)poll_fd(link.client.fd(), false, 100);
      }
    }
    EXPECT_EQ(n, 0);
  }
}

// Reads from t until it ends or fails, waiting (bounded) for input: the
// last result (0 for an end, -1 for a failure) and the bytes before it.
int64_t read_to_end(Transport &t, std::vector<uint8_t> &got) {
  uint8_t buf[4096];
  for (int i = 0; i < 300; ++i) {
    IoWant want = IoWant::None;
    const int64_t n = t.recv(buf, sizeof buf, want);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
      continue;
    }
    if (n == 0 || want == IoWant::None) return n;
    (void)poll_fd(t.fd(), want == IoWant::Writable, 100);
  }
  return -2;
}

TEST_F(TlsStreamTest, OrderlyEndOfTheWriteSide) {
  test::TlsLink link = connect();
  // More than one record: it goes out in two writes.
  const std::vector<uint8_t> last = test::pattern(20'000);
  IoWant want = IoWant::None;
  size_t sent = 0;
  for (int i = 0; i < 300 && sent < last.size(); ++i) {
    want = IoWant::None;
    const int64_t n = link.client.send(last.data() + sent, last.size() - sent, want);
    ASSERT_GE(n, 0);
    sent += static_cast<size_t>(n);
    if (n == 0) (void)poll_fd(link.client.fd(), want == IoWant::Writable, 100);
  }
  ASSERT_EQ(sent, last.size());
  int done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    want = IoWant::None;
    done = link.client.shutdown_write(want);
    if (done == 0) (void)poll_fd(link.client.fd(), want == IoWant::Writable, 100);
  }
  ASSERT_EQ(done, 1);
  // The server reads everything, then the close_notify as an end of 0.
  std::vector<uint8_t> got;
  EXPECT_EQ(read_to_end(link.server.transport, got), 0);
  EXPECT_EQ(got, last);
  // The client still reads what the server sends after its end, and a
  // server that closes without close_notify of its own ends in order too.
  const std::vector<uint8_t> reply = test::pattern(300, 7);
  want = IoWant::None;
  ASSERT_EQ(link.server.transport.send(reply.data(), reply.size(), want),
            static_cast<int64_t>(reply.size()));
  link.server.transport.close();
  got.clear();
  EXPECT_EQ(read_to_end(link.client, got), 0);
  EXPECT_EQ(got, reply);
  EXPECT_EQ(link.client.unacknowledged(), 0u);
}

TEST_F(TlsStreamTest, TransportIsMoveOnly) {
  static_assert(!std::is_copy_constructible_v<Transport>);
  static_assert(std::is_nothrow_move_constructible_v<Transport>);
  test::TlsLink link = connect();
  const int fd = link.client.fd();
  Transport moved = std::move(link.client);
  EXPECT_TRUE(link.client.is_gone());
  EXPECT_EQ(link.client.fd(), -1);
  EXPECT_TRUE(moved.is_tls());
  EXPECT_EQ(moved.fd(), fd);
  IoWant want = IoWant::None;
  ASSERT_EQ(moved.send("ab", 2, want), 2);
  EXPECT_EQ(test::recv_exactly(link.server.transport, 2), test::bytes_of("ab"));
  // Move-assigning over a live transport closes the old one.
  Transport other = Transport::create_plain(test::connected_pair().client.release());
  other = std::move(moved);
  EXPECT_EQ(other.fd(), fd);
}

}  // namespace
}  // namespace kavrel::transport
