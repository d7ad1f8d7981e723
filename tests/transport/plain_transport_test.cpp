// Plain transports on real loopback sockets: wrapping, reads and writes with
// their would-block and failure codes, vectored sends, closing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/chunk.h"
#include "support/digest.h"
#include "support/sockets.h"
#include "transport/poll.h"
#include "transport/transport.h"

namespace kavrel::transport {
namespace {

using test::SocketPair;
using test::UniqueFd;

bool is_nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Reads exactly n bytes from a blocking socket.
std::vector<uint8_t> read_exactly(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(PlainTransportTest, CreatePlainSetsNonBlockingAndOwnsTheSocket) {
  for (bool already_nonblocking : {false, true}) {
    SCOPED_TRACE(already_nonblocking ? "already non-blocking" : "blocking");
    SocketPair pair = test::connected_pair();
    if (already_nonblocking) {
      ASSERT_EQ(::fcntl(pair.client.get(), F_SETFL, O_NONBLOCK), 0);
    }
    int fd = pair.client.release();
    Transport t = Transport::create_plain(fd);
    EXPECT_TRUE(t.is_plain());
    EXPECT_EQ(t.fd(), fd);
    EXPECT_TRUE(is_nonblocking(fd));
    t.close();
    EXPECT_TRUE(t.is_gone());
    EXPECT_EQ(t.fd(), -1);
    EXPECT_FALSE(fd_is_open(fd));
  }
}

TEST(PlainTransportTest, UnusableDescriptorBecomesMinusOneAndFailsLater) {
  // Negative: kept as given, nothing called. Not a descriptor (beyond any
  // descriptor limit): fcntl fails, the transport carries -1.
  for (int fd : {-1, 1 << 30}) {
    SCOPED_TRACE(fd);
    Transport t = Transport::create_plain(fd);
    EXPECT_TRUE(t.is_plain());
    EXPECT_EQ(t.fd(), -1);
    uint8_t byte = 0;
    IoWant want = IoWant::None;
    EXPECT_EQ(t.recv(&byte, 1, want), -1);
    EXPECT_EQ(want, IoWant::None);  // a failure, not a would-block
    EXPECT_EQ(t.send(&byte, 1, want), -1);
    EXPECT_EQ(want, IoWant::None);
    t.close();  // calls nothing for fd -1
    EXPECT_TRUE(t.is_gone());
  }
}

TEST(PlainTransportTest, ReadsWritesAndTheirWouldBlocks) {
  SocketPair pair = test::connected_pair();
  Transport t = Transport::create_plain(pair.client.release());

  uint8_t buf[64];
  IoWant want = IoWant::None;
  EXPECT_EQ(t.recv(buf, sizeof buf, want), -1);
  EXPECT_EQ(want, IoWant::Readable);

  const char hello[] = "hello";
  want = IoWant::None;
  EXPECT_EQ(t.send(hello, 5, want), 5);
  EXPECT_EQ(want, IoWant::None);
  EXPECT_EQ(read_exactly(pair.server.get(), 5), std::vector<uint8_t>(hello, hello + 5));
  EXPECT_EQ(t.send(hello, 0, want), 0);  // nothing offered, nothing asked
  EXPECT_EQ(want, IoWant::None);

  ASSERT_EQ(::send(pair.server.get(), "abc", 3, 0), 3);
  ASSERT_EQ(poll_fd(t.fd(), false, 5000), PollOutcome::Ready);
  EXPECT_EQ(t.recv(buf, sizeof buf, want), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);

  // The peer ends the stream: its FIN reads as 0 once the bytes before it
  // are taken.
  pair.server.reset();
  ASSERT_EQ(poll_fd(t.fd(), false, 5000), PollOutcome::Ready);
  want = IoWant::None;
  EXPECT_EQ(t.recv(buf, sizeof buf, want), 0);
  EXPECT_EQ(want, IoWant::None);

  // Fill the send path until the kernel refuses: a would-block is 0 with
  // Writable, never a failure.
  SocketPair full = test::connected_pair();
  test::set_send_buffer(full.client.get(), 4096);
  t = Transport::create_plain(full.client.release());
  std::vector<uint8_t> block(65536, 0x5a);
  int64_t n = 0;
  for (int i = 0; i < 10000; ++i) {
    want = IoWant::None;
    n = t.send(block.data(), block.size(), want);
    ASSERT_GE(n, 0);
    if (n == 0) break;
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(want, IoWant::Writable);
}

TEST(PlainTransportTest, WriteToResetPeerFails) {
  SocketPair pair = test::connected_pair();
  Transport t = Transport::create_plain(pair.client.release());
  test::reset_and_close(pair.server);
  test::await_reset(t.fd());
  uint8_t byte = 1;
  IoWant want = IoWant::None;
  EXPECT_EQ(t.send(&byte, 1, want), -1);  // EPIPE, without SIGPIPE
  EXPECT_EQ(want, IoWant::None);
  std::vector<ByteSlice> slices = {ByteSlice(&byte, 1)};
  EXPECT_EQ(t.send_vectored(slices, 0, want), -1);
  EXPECT_EQ(want, IoWant::None);
}

TEST(PlainTransportTest, OrderlyEndOfTheWriteSide) {
  SocketPair pair = test::connected_pair();
  Transport t = Transport::create_plain(pair.client.release());
  // Until the socket takes no more: the peer's window is full and some of
  // it waits in the kernel, unacknowledged.
  const std::vector<uint8_t> piece = test::pattern(64 * 1024);
  std::vector<uint8_t> sent;
  IoWant want = IoWant::None;
  for (int64_t n = 1; n > 0;) {
    want = IoWant::None;
    n = t.send(piece.data(), piece.size(), want);
    if (n > 0) sent.insert(sent.end(), piece.begin(), piece.begin() + n);
  }
  EXPECT_GT(t.unacknowledged(), 0u);
  EXPECT_EQ(t.shutdown_write(want), 1);
  // The peer gets every byte taken, then the end; the other way stays open.
  EXPECT_EQ(read_exactly(pair.server.get(), sent.size() + 1), sent);
  const uint8_t reply[3] = {1, 2, 3};
  ASSERT_TRUE(test::send_all(pair.server.get(), reply));
  pair.server.reset();
  uint8_t buf[8];
  int64_t n = -1;
  for (int i = 0; i < 100 && n < 0; ++i) {
    want = IoWant::None;
    n = t.recv(buf, sizeof buf, want);
    if (n < 0) (void)poll_fd(t.fd(), false, 100);
  }
  EXPECT_EQ(n, 3);
  want = IoWant::None;
  EXPECT_EQ(t.recv(buf, sizeof buf, want), 0);
  EXPECT_EQ(t.unacknowledged(), 0u);
  // Nothing more can be written.
  EXPECT_EQ(t.send(buf, 1, want), -1);
}

struct VectoredRow {
  const char *name;
  std::vector<size_t> sizes;  // slice lengths; slice i is filled with byte i
  size_t skip;
  size_t expected_bytes;  // what one call takes (everything fits the socket)
};

TEST(PlainTransportTest, SendVectoredGathersSlices) {
  std::vector<size_t> many(600, 3);
  const VectoredRow rows[] = {
      {"three slices", {4, 5, 6}, 0, 15},
      {"skip inside the first", {4, 5, 6}, 3, 12},
      {"skip empties the first", {4, 5, 6}, 4, 11},
      {"skip beyond the first reaches no later slice", {4, 5, 6}, 9, 11},
      {"empty slices are left out", {0, 4, 0, 0, 5, 0}, 0, 9},
      {"all empty: nothing sent", {0, 0, 0}, 0, 0},
      {"no slices", {}, 0, 0},
      {"600 slices send only the first 512", many, 0, 512 * 3},
      {"empty slices do not count towards 512",
       [] {
         std::vector<size_t> v;
         for (int i = 0; i < 600; ++i) {
           v.push_back(0);
           v.push_back(2);
         }
         return v;
       }(),
       0, 512 * 2},
      {"513 slices with the first skipped away", std::vector<size_t>(513, 2), 2, 512 * 2},
  };
  for (const VectoredRow &row : rows) {
    SCOPED_TRACE(row.name);
    SocketPair pair = test::connected_pair();
    Transport t = Transport::create_plain(pair.client.release());
    std::vector<std::vector<uint8_t>> storage;
    std::vector<ByteSlice> slices;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      storage.emplace_back(row.sizes[i], static_cast<uint8_t>(i));
    }
    for (const auto &s : storage) slices.emplace_back(s.data(), s.size());
    // What the kernel should see: the slices in order, skip bytes off the
    // front of the first, cut where the call ends.
    for (size_t i = 0; i < storage.size(); ++i) {
      size_t from = i == 0 ? std::min(row.skip, storage[i].size()) : 0;
      expected.insert(expected.end(), storage[i].begin() + static_cast<ptrdiff_t>(from),
                      storage[i].end());
    }
    expected.resize(row.expected_bytes);

    IoWant want = IoWant::None;
    EXPECT_EQ(t.send_vectored(slices, row.skip, want), static_cast<int64_t>(row.expected_bytes));
    EXPECT_EQ(want, IoWant::None);
    // End the stream so the read below sees exactly what was sent.
    t.close();
    std::vector<uint8_t> received = read_exactly(pair.server.get(), expected.size() + 1);
    EXPECT_EQ(received, expected);
  }
}

// Several MiB through send_vectored into a small send buffer: partial
// writes resume at the right slice and offset, checked by SHA-256 at the
// receiver.
TEST(PlainTransportTest, VectoredStreamWithPartialWritesIsByteExact) {
  constexpr size_t kTotal = 6u << 20;
  const std::vector<uint8_t> data = test::random_bytes(kTotal, 42);
  // Slices of 0 to 9000 bytes, empty ones included, so that one call covers
  // more or fewer than 512 of them.
  std::vector<ByteSlice> slices;
  std::mt19937 gen(7);
  for (size_t at = 0; at < kTotal;) {
    size_t len = std::min<size_t>(gen() % 9001, kTotal - at);
    slices.emplace_back(data.data() + at, len);
    at += len;
  }
  ASSERT_GT(slices.size(), 2 * kMaxVectoredSlices);

  SocketPair pair = test::connected_pair();
  test::set_send_buffer(pair.client.get(), 65536);
  Transport t = Transport::create_plain(pair.client.release());

  test::Digest received_digest{};
  size_t received = 0;
  // Started at the first would-block, so the sender surely meets a full
  // path before anyone drains it.
  std::thread reader;
  auto read_all = [&] {
    test::Sha256Stream hash;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::recv(pair.server.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      hash.update({buf.data(), static_cast<size_t>(n)});
      received += static_cast<size_t>(n);
    }
    received_digest = hash.finish();
  };
  // Ends the stream and the reader on every way out, failed asserts too.
  struct Finish {
    Finish(Transport &transport, std::thread &thread) : t(transport), reader(thread) {}
    Transport &t;
    std::thread &reader;
    ~Finish() {
      t.close();
      if (reader.joinable()) reader.join();
    }
  };
  std::optional<Finish> finish(std::in_place, t, reader);

  size_t first = 0;  // index of the first slice not fully sent
  size_t skip = 0;   // bytes of it already sent
  size_t partial_calls = 0;
  size_t would_blocks = 0;
  while (first < slices.size()) {
    IoWant want = IoWant::None;
    int64_t n = t.send_vectored(std::span(slices).subspan(first), skip, want);
    ASSERT_GE(n, 0);
    if (n == 0) {
      if (want != IoWant::Writable) {  // only empty slices were left
        while (first < slices.size() && slices[first].size() == skip) {
          ++first;
          skip = 0;
        }
        continue;
      }
      if (would_blocks++ == 0) reader = std::thread(read_all);
      ASSERT_EQ(poll_fd(t.fd(), true, 10000), PollOutcome::Ready);
      continue;
    }
    // Advance over what was taken; a call that stops inside a slice or
    // before the 512th non-empty slice was partial.
    size_t left = static_cast<size_t>(n);
    size_t offered = 0;
    size_t counted = 0;
    for (size_t i = first; i < slices.size() && counted < kMaxVectoredSlices; ++i) {
      size_t len = slices[i].size() - (i == first ? std::min(skip, slices[i].size()) : 0);
      if (len == 0) continue;
      offered += len;
      ++counted;
    }
    if (left < offered) ++partial_calls;
    while (left > 0) {
      size_t rest = slices[first].size() - skip;
      if (left < rest) {
        skip += left;
        left = 0;
      } else {
        left -= rest;
        ++first;
        skip = 0;
      }
    }
    while (first < slices.size() && slices[first].size() == skip) {
      ++first;
      skip = 0;
    }
  }
  ASSERT_TRUE(reader.joinable());
  finish.reset();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(received_digest, test::sha256_of(data));
  EXPECT_GT(partial_calls, 0u);
  EXPECT_GT(would_blocks, 0u);
}

TEST(PlainTransportTest, PollFdOutcomes) {
  SocketPair pair = test::connected_pair();
  EXPECT_EQ(poll_fd(pair.client.get(), true, 1000), PollOutcome::Ready);  // writable at once
  EXPECT_EQ(poll_fd(pair.client.get(), false, 1), PollOutcome::TimedOut);
  ASSERT_EQ(::send(pair.server.get(), "x", 1, 0), 1);
  EXPECT_EQ(poll_fd(pair.client.get(), false, 5000), PollOutcome::Ready);
  // An invalid descriptor is reported (POLLNVAL) rather than failing poll.
  EXPECT_EQ(poll_fd(1 << 30, false, 0), PollOutcome::Ready);
}

}  // namespace
}  // namespace kavrel::transport
