// The non-blocking link under the test peer and the benchmarks, on its own:
// a server played by hand on the other end of a socketpair, what the link
// sends read back by the independent parser (acknowledgements of the
// server's window, answers to pings, framing at the chunk size it set), and
// a connection from a chosen source address.
#include "support/peer_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "chunk/writer.h"
#include "media/frame_info.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/chunk_parser.h"
#include "support/sockets.h"

namespace kavrel::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 5000;

// One message at the default chunk size, as the server sends it.
Bytes framed(uint8_t type, uint32_t chunk_stream_id, uint32_t message_stream_id,
             std::span<const uint8_t> body) {
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  const chunk::state::MessageHeader header{
      chunk_stream_id, 0, static_cast<uint32_t>(body.size()), message_stream_id, 0, type, false};
  EXPECT_EQ(chunk::writer::write_message(out, header, body, chunk::writer::kDefaultChunkSize),
            Result::Ok);
  return unread_of(out);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

// Receives until the link has read `total` bytes in all.
void receive_until(PeerLink &link, size_t &received, size_t total) {
  while (received < total) {
    ASSERT_TRUE(readable(link.fd()));
    size_t got = 0;
    ASSERT_EQ(link.receive(got), Result::Ok);
    received += got;
  }
}

TEST(PeerLinkTest, AcknowledgesTheWindowAnswersPingsAndFramesAtItsChunkSize) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd server(sv[1]);
  PeerLink link;
  link.set_acknowledge(true);
  link.set_answer_pings(true);
  Bytes sent_log, received_log;
  link.set_logs(&sent_log, &received_log);
  link.adopt(UniqueFd(sv[0]));

  ASSERT_EQ(link.start_handshake(), Result::Ok);
  ASSERT_EQ(link.flush(), Result::Ok);
  EXPECT_FALSE(link.wants_write());
  const Bytes c0c1 = read_up_to(server.get(), 1537, kWaitMs);
  ASSERT_EQ(c0c1.size(), 1537u);
  EXPECT_EQ(c0c1[0], 3);

  // S0, S1 and S2, then a window of 1000 bytes.
  const Bytes window = framed(5, 2, 0, hex("000003E8"));
  const Bytes greeting = concat({hex("03"), pattern(1536, 1), pattern(1536, 2), window});
  ASSERT_TRUE(send_all(server.get(), greeting));
  size_t received = 0;
  bool done = false;
  while (!done) {
    ASSERT_NO_FATAL_FAILURE(receive_until(link, received, received + 1));
    ASSERT_EQ(link.advance_handshake(done), Result::Ok);
  }
  ASSERT_NO_FATAL_FAILURE(receive_until(link, received, greeting.size()));
  PeerLink::Message m;
  ASSERT_EQ(link.next_message(m), Result::Ok);
  ASSERT_TRUE(m.header.present);
  EXPECT_EQ(m.header.type_id, 5);
  EXPECT_EQ(received_log, window);

  // More than the window, then a PingRequest.
  const Bytes frame = pattern(1500, 3);
  const Bytes later = concat({framed(9, 6, 1, frame), framed(4, 2, 0, hex("0006 0A0B0C0D"))});
  ASSERT_TRUE(send_all(server.get(), later));
  ASSERT_NO_FATAL_FAILURE(receive_until(link, received, greeting.size() + later.size()));
  ASSERT_EQ(link.next_message(m), Result::Ok);
  ASSERT_TRUE(m.header.present);
  EXPECT_EQ(m.header.type_id, 9);
  EXPECT_EQ(Bytes(m.payload.begin(), m.payload.end()), frame);
  ASSERT_EQ(link.next_message(m), Result::Ok);
  ASSERT_TRUE(m.header.present);
  EXPECT_EQ(m.header.type_id, 4);
  ASSERT_EQ(link.next_message(m), Result::Ok);
  EXPECT_FALSE(m.header.present);
  EXPECT_EQ(received_log, concat({window, later}));

  // Framed at the chunk size it set: one chunk for 1500 bytes.
  link.set_stream_id(1);
  ASSERT_EQ(link.set_chunk_size(4096), Result::Ok);
  ASSERT_EQ(link.queue_media(media::kKindVideo, 40, frame), Result::Ok);
  ASSERT_EQ(link.flush(), Result::Ok);
  EXPECT_FALSE(link.wants_write());

  ASSERT_EQ(read_up_to(server.get(), 1536, kWaitMs).size(), 1536u);  // C2
  // Everything after C2 is what the sent log holds.
  const Bytes rest = read_up_to(server.get(), sent_log.size(), kWaitMs);
  EXPECT_EQ(rest, sent_log);
  ChunkParser parser;
  ASSERT_TRUE(parser.feed(rest)) << parser.error();
  const uint32_t count = static_cast<uint32_t>(greeting.size() + later.size());
  const ParsedMessage want[] = {
      {2, 3, 0, 0, 0,
       concat({hex("00"), Bytes{uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)}})},
      {2, 4, 0, 0, 0, hex("0007 0A0B0C0D")},
      {2, 1, 0, 0, 0, hex("00001000")},
      {6, 9, 1, 40, 0, frame},
  };
  ASSERT_EQ(parser.messages().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parser.messages()[i], want[i]) << parser.messages()[i];
  }
  EXPECT_TRUE(parser.at_message_boundary());
}

TEST(PeerLinkTest, ConnectsFromTheSourceAddressItIsGiven) {
  LoopbackListener listener = listen_loopback();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(listener.port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.7", &source.sin_addr), 1);
  PeerLink link;
  ASSERT_EQ(link.open(reinterpret_cast<const sockaddr *>(&server), sizeof server, &source),
            Result::Ok);
  UniqueFd accepted = accept_within(listener.fd.get(), kWaitMs);
  ASSERT_TRUE(accepted.valid());
  pollfd p{link.fd(), POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  EXPECT_EQ(link.finish_connect(), Result::Ok);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr *>(&peer), &length), 0);
  char text[INET_ADDRSTRLEN] = {};
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.7");

  // The server going away shows as Io with its reason.
  accepted.reset();
  ASSERT_TRUE(readable(link.fd()));
  size_t got = 0;
  EXPECT_EQ(link.receive(got), Result::Io);
  EXPECT_EQ(link.error(), "closed by the server");
}

}  // namespace
}  // namespace kavrel::test
