// Relayed messages queued by reference (Conn::queue_relayed) among a
// connection's own bytes, and the flush that sends both: the byte stream a
// peer reads over plain TCP and TLS that take a little at a time is exactly
// the one whole copies in tx would make, with the ping, own-output and
// backlog counts kept on the way; gathered writes of 512 slices; failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "buffer/shared_buffer.h"
#include "chunk/writer.h"
#include "session/conn.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/chunk_parser.h"
#include "support/conn_harness.h"
#include "support/sockets.h"
#include "support/stream_slot.h"
#include "support/tls_peer.h"
#include "transport/poll.h"

namespace kavrel::session {
namespace {

using Bytes = std::vector<uint8_t>;
using transport::Transport;

constexpr uint32_t kAudio = 0;
constexpr uint32_t kVideo = 1;
constexpr uint32_t kData = 2;

// The chunks of a payload as the relay encodes them once for every player.
buffer::SharedRef encode(buffer::SharedBufferPool &pool, uint32_t kind, uint32_t timestamp,
                         const Bytes &payload, uint32_t chunk_size) {
  chunk::writer::MediaRoute route;
  EXPECT_EQ(chunk::writer::media_route(kind, route), Result::Ok);
  buffer::SharedRef chunks = pool.acquire(payload.size());
  EXPECT_EQ(chunk::writer::write_payload(chunks.bytes(), route.chunk_stream_id, payload, chunk_size,
                                         timestamp >= 0xFFFFFF, timestamp),
            Result::Ok);
  return chunks;
}

// One step that both the queuing Conn and a reference Conn take: the
// reference writes every relayed message whole into tx, so its tx is the
// stream the peer must read.
struct Op {
  enum Kind { Command, Reply, Relayed, Ping } what;
  uint32_t kind = 0;
  uint32_t timestamp = 0;
  Bytes payload;
};

struct Plan {
  Bytes expected;
  // Where the reply noted as own output lies in the stream.
  size_t reply_begin = 0;
  size_t reply_end = 0;
};

Plan queue_ops(Conn &conn, Conn &reference, buffer::SharedBufferPool &pool,
               const std::vector<Op> &ops) {
  Plan plan;
  buffer::ByteBuffer scratch = buffer::ByteBuffer::create();
  for (const Op &op : ops) {
    switch (op.what) {
      case Op::Command:
        EXPECT_EQ(conn.send_command(op.payload), Result::Ok);
        EXPECT_EQ(reference.send_command(op.payload), Result::Ok);
        break;
      case Op::Reply: {
        plan.reply_begin = reference.tx.unread();
        const uint64_t from = conn.tx_end();
        EXPECT_EQ(conn.send_command(op.payload), Result::Ok);
        conn.note_own_output(from);
        EXPECT_EQ(reference.send_command(op.payload), Result::Ok);
        plan.reply_end = reference.tx.unread();
        break;
      }
      case Op::Relayed: {
        const buffer::SharedRef chunks =
            encode(pool, op.kind, op.timestamp, op.payload, conn.chunk_size);
        EXPECT_EQ(conn.queue_relayed(op.kind, op.timestamp, op.payload.size(), chunks, scratch),
                  Result::Ok);
        EXPECT_EQ(reference.send_media(op.kind, op.timestamp, op.payload), Result::Ok);
        break;
      }
      case Op::Ping:
        EXPECT_EQ(conn.queue_ping(), Result::Ok);
        EXPECT_EQ(reference.queue_ping(), Result::Ok);
        break;
    }
  }
  plan.expected.assign(reference.tx.unread_span().begin(), reference.tx.unread_span().end());
  return plan;
}

std::vector<Op> mixed_ops() {
  return {
      {Op::Command, 0, 0, test::pattern(300, 1)},
      {Op::Relayed, kVideo, 40, test::pattern(200000, 2)},
      {Op::Relayed, kAudio, 41, test::pattern(12, 3)},  // smaller than a piece: copied
      {Op::Reply, 0, 0, test::pattern(5000, 4)},
      {Op::Relayed, kVideo, 80, test::pattern(100000, 5)},
      {Op::Relayed, kVideo, 120, test::pattern(100000, 6)},  // format 2 header
      {Op::Relayed, kData, 120, test::pattern(5000, 7)},
      {Op::Relayed, kAudio, 0x1000000, test::pattern(3000, 8)},  // extended timestamp
      {Op::Ping, 0, 0, {}},
  };
}

// What the peer can read now, at most max bytes, appended to out.
void read_some(Transport &peer, size_t max, Bytes &out) {
  uint8_t buf[4096];
  size_t got = 0;
  while (got < max) {
    transport::IoWant want = transport::IoWant::None;
    const int64_t n = peer.recv(buf, std::min(sizeof buf, max - got), want);
    if (n <= 0) return;
    out.insert(out.end(), buf, buf + n);
    got += static_cast<size_t>(n);
  }
}

TEST(RelayQueueTest, ThePeerReadsExactlyTheStreamOfWholeCopies) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    test::ConnHarness h(false);
    test::ConnHarness reference(false);
    std::unique_ptr<test::LocalTlsServer> tls_server;
    Transport peer;
    if (tls) {
      tls_server = std::make_unique<test::LocalTlsServer>();
      test::TlsClientOptions options;
      options.send_buffer = 8192;
      test::TlsLink link = tls_server->connect(options);
      ASSERT_EQ(link.client_result, Result::Ok);
      ASSERT_EQ(link.server.status, transport::TlsAcceptResult::Status::Done);
      h.conn->transport = std::move(link.server.transport);
      peer = std::move(link.client);
    } else {
      test::SocketPair pair = test::connected_pair();
      test::set_send_buffer(pair.server.get(), 8192);
      h.conn->transport = Transport::create_plain(pair.server.release());
      peer = Transport::create_plain(pair.client.release());
    }
    const int small = 8192;
    ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    h.conn->fd = h.conn->transport.fd();
    for (test::ConnHarness *c : {&h, &reference}) {
      c->conn->slot = test::playing_slot("cam");
      c->conn->chunk_size = 128;
      c->conn->state = ConnState::Playing;
    }
    buffer::SharedBufferPool::Owner pool(1 << 20);
    const Plan plan = queue_ops(*h.conn, *reference.conn, *pool, mixed_ops());
    EXPECT_EQ(h.conn->bytes_sent, reference.conn->bytes_sent);
    EXPECT_EQ(h.conn->last_headers, reference.conn->last_headers);
    // Six relayed messages, one copied: five held by reference, each once.
    EXPECT_EQ(h.conn->relay_queue.size(), 5u);
    EXPECT_EQ(pool->live(), 5u);
    EXPECT_EQ(h.conn->queued_bytes(), plan.expected.size());
    EXPECT_LT(h.conn->tx.unread(), 12000u);
    const uint32_t ping = h.conn->queued_ping->value;

    Bytes received;
    size_t rounds = 0;
    size_t idle = 0;
    for (; !h.conn->output_drained() && idle < 500; ++rounds) {
      const size_t before = received.size();
      ASSERT_EQ(h.conn->flush(), Result::Ok);
      const size_t sent = plan.expected.size() - h.conn->queued_bytes();
      // TLS may report a record that went out only with its next write.
      if (!tls) {
        ASSERT_LE(received.size(), sent);
      }
      // The ping leaves last; its count is everything still queued.
      if (h.conn->queued_ping) {
        EXPECT_EQ(h.conn->queued_ping->bytes_ahead, h.conn->queued_bytes());
      }
      const size_t reply_left = plan.reply_end > std::max(sent, plan.reply_begin)
                                    ? plan.reply_end - std::max(sent, plan.reply_begin)
                                    : 0;
      EXPECT_EQ(h.conn->own_output_unsent(), reply_left);
      // A little at a time, so the socket keeps refusing. TLS may hold a
      // record it has not finished writing, which the peer must read too.
      read_some(peer, 7000, received);
      if (received.size() != before) {
        idle = 0;
      } else {
        // The kernel's window updates take their time.
        ++idle;
        (void)transport::poll_fd(peer.fd(), false, 10);
      }
    }
    const Bytes rest = test::recv_exactly(peer, plan.expected.size() - received.size());
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_GT(rounds, 10u) << "the socket took too much at once to test partial writes";
    EXPECT_EQ(received.size(), plan.expected.size());
    EXPECT_TRUE(received == plan.expected);
    EXPECT_EQ(h.conn->relay_queued, 0u);
    EXPECT_EQ(h.conn->tx_left_total, h.conn->tx_end());
    EXPECT_EQ(pool->live(), 0u);
    EXPECT_FALSE(h.conn->stall_since);
    EXPECT_TRUE(h.conn->pings_outstanding.contains(ping));
    test::ChunkParser parser(128);
    ASSERT_TRUE(parser.feed(received)) << parser.error();
    EXPECT_EQ(parser.messages().size(), mixed_ops().size());
  }
}

// A SOCK_SEQPACKET pair shows the system calls: each gathered write is one
// record.
TEST(RelayQueueTest, AFlushGathersAtMost512Slices) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const int big = 4 << 20;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  transport::UniqueFd peer(sv[1]);
  test::ConnHarness h(false);
  test::ConnHarness reference(false);
  h.conn->transport = Transport::create_plain(sv[0]);
  h.conn->fd = h.conn->transport.fd();
  buffer::SharedBufferPool::Owner pool(1 << 20);
  // 300 messages of two slices each, with own bytes ahead of the first and
  // behind the last: 602 slices.
  std::vector<Op> ops = {{Op::Command, 0, 0, test::pattern(20, 1)}};
  for (uint32_t i = 0; i < 300; ++i) {
    ops.push_back({Op::Relayed, kVideo, i, test::pattern(60, static_cast<uint8_t>(i))});
  }
  ops.push_back({Op::Command, 0, 0, test::pattern(20, 2)});
  const Plan plan = queue_ops(*h.conn, *reference.conn, *pool, ops);
  ASSERT_EQ(h.conn->flush(), Result::Ok);
  EXPECT_TRUE(h.conn->output_drained());
  std::vector<Bytes> records;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    records.emplace_back(buf.begin(), buf.begin() + n);
  }
  ASSERT_EQ(records.size(), 2u);
  // The command, 255 whole messages and the next header: 512 slices.
  EXPECT_EQ(records[0].size(), (12u + 20) + (12 + 60) + 254 * (4 + 60) + 4);
  EXPECT_EQ(test::concat({records[0], records[1]}), plan.expected);
}

TEST(RelayQueueTest, ARefusedMessageChangesNothing) {
  buffer::SharedBufferPool::Owner pool(1 << 20);
  buffer::ByteBuffer scratch = buffer::ByteBuffer::create();
  test::ConnHarness h(false);
  h.conn->slot = test::playing_slot("cam");
  const buffer::SharedRef big = encode(*pool, kVideo, 0, test::pattern(1000), 128);
  const buffer::SharedRef tiny = encode(*pool, kAudio, 0, test::pattern(3), 128);
  ASSERT_EQ(h.conn->queue_relayed(kVideo, 0, 1000, big, scratch), Result::Ok);
  const chunk::writer::LastChunkHeaders headers = h.conn->last_headers;
  const uint64_t queued = h.conn->queued_bytes();
  struct Row {
    const char *name;
    uint32_t kind;
    uint64_t length;
    bool tx_full;
  };
  const Row rows[] = {
      {"length past 0xFFFFFF", kVideo, 0x1000000, false},
      {"kind out of range", 4, 3, false},
      {"copy refused by a full tx", kAudio, 3, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.tx_full) h.conn->tx = test::near_full_buffer(4);
    const size_t tx_before = h.conn->tx.unread();
    EXPECT_EQ(h.conn->queue_relayed(row.kind, 10, row.length, tiny, scratch), Result::Invalid);
    EXPECT_EQ(h.conn->last_headers, headers);
    EXPECT_EQ(h.conn->bytes_sent, 1000u);
    EXPECT_EQ(h.conn->relay_queue.size(), 1u);
    EXPECT_EQ(h.conn->tx.unread(), tx_before);
    EXPECT_EQ(h.conn->queued_bytes() - h.conn->tx.unread(), queued);
  }
  EXPECT_EQ(big.use_count(), 2u);
  EXPECT_EQ(tiny.use_count(), 1u);
}

}  // namespace
}  // namespace kavrel::session
