// The deadline-bounded operations of the client's set-up calls, on loopback
// sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "client/client.h"
#include "support/chunk.h"
#include "support/sockets.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;

// Runs the client's blocking write, read and readiness helpers on one end of a connected socket
// pair while the test acts as the peer: it sends, stays silent or closes. The helpers take an
// absolute deadline and the clock to measure it with. Where a call should wait, the test checks
// the elapsed time as well as the Result, so returning too early fails too; those bounds sit 1 ms
// below the deadline.
Duration since(TimePoint start) { return steady_clock().now() - start; }

// A plain transport over the client end of a loopback pair whose server end
// the test holds.
struct Link {
  // release gives the client descriptor up to the transport, while the server end stays in a
  // UniqueFd that a test can reset to close the connection.
  Link() {
    test::SocketPair pair = test::connected_pair();
    transport = transport::Transport::create_plain(pair.client.release());
    server = std::move(pair.server);
  }
  transport::Transport transport;
  transport::UniqueFd server;
};

TEST(WriteAllUntil, NothingUnreadSucceedsEvenPastTheDeadline) {
  Link link;
  buffer::ByteBuffer empty = buffer::ByteBuffer::create();
  // With nothing to write the expired deadline does not matter. With 10 bytes left, below, it
  // gives Timeout even though a new socket would have room for them.
  EXPECT_EQ(write_all_until(link.transport, empty, steady_clock().now() - 1s, steady_clock()),
            Result::Ok);
  buffer::ByteBuffer some = buffer::ByteBuffer::create();
  ASSERT_EQ(some.append(test::pattern(10)), Result::Ok);
  EXPECT_EQ(write_all_until(link.transport, some, steady_clock().now() - 1s, steady_clock()),
            Result::Timeout);
}

TEST(WriteAllUntil, SocketThatTakesNothingTimesOutAtTheDeadline) {
  Link link;
  test::set_send_buffer(link.transport.fd(), 4096);
  buffer::ByteBuffer big = buffer::ByteBuffer::create();
  // 32 MiB against a 4096-byte send buffer and a peer that never reads: the kernel cannot absorb
  // it all, so the write must stall.
  ASSERT_EQ(big.append(test::pattern(32u << 20)), Result::Ok);
  const TimePoint start = steady_clock().now();
  EXPECT_EQ(write_all_until(link.transport, big, start + 300ms, steady_clock()), Result::Timeout);
  EXPECT_GE(since(start), 299ms);
  // Bytes the socket accepted before the timeout are consumed, so the buffer is left partly read
  // and not rewound.
  EXPECT_GT(big.read_pos(), 0u);
}

TEST(WriteAllUntil, LowersTheAcknowledgementInFlight) {
  Link link;
  std::unique_ptr<Client> client = Client::create();
  buffer::ByteBuffer bytes = buffer::ByteBuffer::create();
  ASSERT_EQ(bytes.append(test::pattern(100)), Result::Ok);
  // The first write of 100 bytes leaves 150 - 100 = 50 in flight. The second writes 60, more than
  // the 50 left, so the value is cleared; a plain subtraction would wrap around in an unsigned
  // count.
  client->ack_in_flight = 150;
  ASSERT_EQ(write_all_until(link.transport, bytes, steady_clock().now() + 5s, steady_clock(),
                            client.get()),
            Result::Ok);
  EXPECT_EQ(client->ack_in_flight, std::optional<uint64_t>(50));
  ASSERT_EQ(bytes.append(test::pattern(60)), Result::Ok);
  ASSERT_EQ(write_all_until(link.transport, bytes, steady_clock().now() + 5s, steady_clock(),
                            client.get()),
            Result::Ok);
  EXPECT_FALSE(client->ack_in_flight.has_value());
  EXPECT_EQ(test::read_up_to(link.server.get(), 160, 5000).size(), 160u);
}

TEST(ReadExactUntil, ShortStreamSilenceAndWholeReads) {
  {
    Link link;
    ASSERT_TRUE(test::send_all(link.server.get(), test::pattern(1000)));
    // End of stream after 1000 of 1536 bytes is Io. The next block leaves the socket open and
    // silent at the same point, which gives Timeout instead.
    link.server.reset();
    std::vector<uint8_t> out;
    EXPECT_EQ(
        read_exact_until(link.transport, 1536, steady_clock().now() + 5s, steady_clock(), out),
        Result::Io);
  }
  {
    Link link;
    ASSERT_TRUE(test::send_all(link.server.get(), test::pattern(1000)));
    std::vector<uint8_t> out;
    const TimePoint start = steady_clock().now();
    EXPECT_EQ(read_exact_until(link.transport, 1536, start + 200ms, steady_clock(), out),
              Result::Timeout);
    EXPECT_GE(since(start), 199ms);
  }
  {
    Link link;
    // 3000 bytes are read as 1536 + 1464. The second comparison expects just the later part, so
    // out is replaced on each call.
    const std::vector<uint8_t> sent = test::pattern(3000);
    ASSERT_TRUE(test::send_all(link.server.get(), sent));
    std::vector<uint8_t> out;
    ASSERT_EQ(
        read_exact_until(link.transport, 1536, steady_clock().now() + 5s, steady_clock(), out),
        Result::Ok);
    EXPECT_EQ(out, test::part(sent, 0, 1536));
    // No read-ahead: the rest is still in the socket.
    ASSERT_EQ(
        read_exact_until(link.transport, 1464, steady_clock().now() + 5s, steady_clock(), out),
        Result::Ok);
    EXPECT_EQ(out, test::part(sent, 1536, 3000));
  }
}

TEST(WaitReadyUntil, ExpiredDeadlineAndReadiness) {
  Link link;
  // A wait shorter than one millisecond must still end as Timeout and not as ready.
  EXPECT_EQ(wait_ready_until(link.transport.fd(), transport::IoWant::Readable,
                             steady_clock().now() + 500us, steady_clock()),
            Result::Timeout);
  // Nothing has been written to this socket, so its send buffer has room and the wait ends at
  // once.
  EXPECT_EQ(wait_ready_until(link.transport.fd(), transport::IoWant::Writable,
                             steady_clock().now() + 5s, steady_clock()),
            Result::Ok);
  const TimePoint start = steady_clock().now();
  EXPECT_EQ(wait_ready_until(link.transport.fd(), transport::IoWant::Readable, start + 100ms,
                             steady_clock()),
            Result::Timeout);
  EXPECT_GE(since(start), 99ms);
  // One byte is enough to turn the same wait from Timeout into Ok.
  ASSERT_TRUE(test::send_all(link.server.get(), test::pattern(1)));
  EXPECT_EQ(wait_ready_until(link.transport.fd(), transport::IoWant::Readable,
                             steady_clock().now() + 5s, steady_clock()),
            Result::Ok);
}

}  // namespace
}  // namespace kavrel::client
