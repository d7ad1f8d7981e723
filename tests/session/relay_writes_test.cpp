// Relay writes to a player's Conn: whole messages into tx, the per-player
// chunk headers of the shared path with their compression and accounting,
// and gathered writes to real sockets (plain and TLS), checked by an
// independent chunk parser where bytes reach the peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "session/conn.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/chunk_parser.h"
#include "support/conn_harness.h"
#include "support/sockets.h"
#include "support/stream_slot.h"
#include "support/tls_peer.h"

namespace kavrel::session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::ParsedMessage;
using transport::ByteSlice;
using transport::Transport;

constexpr uint32_t kAudio = 0;
constexpr uint32_t kVideo = 1;
constexpr uint32_t kData = 2;
constexpr uint32_t kDataAlt = 3;

struct Route {
  uint8_t type_id;
  uint32_t chunk_stream_id;
};

Route route_of(uint32_t kind) {
  if (kind == kAudio) return {8, 4};
  if (kind == kVideo) return {9, 6};
  return {18, 5};
}

// One message staged the relay's way: the player's header, then the chunks
// encoded once for everyone (here right behind it, in the same buffer).
Result stage(Conn &conn, uint32_t kind, uint32_t timestamp, const Bytes &payload,
             buffer::ByteBuffer &out, size_t &header_length) {
  buffer::ByteBuffer encoded;
  const Route route = route_of(kind);
  EXPECT_EQ(chunk::writer::write_payload(encoded, route.chunk_stream_id, payload, conn.chunk_size,
                                         timestamp >= 0xFFFFFF, timestamp),
            Result::Ok);
  KAVREL_TRY(conn.write_relay_header(kind, timestamp, payload.size(), encoded.unread(), out,
                                     header_length));
  return out.append(encoded.unread_span());
}

struct Step {
  uint32_t kind;
  uint32_t timestamp;
  size_t length;
  uint8_t format;
};

// Header length of each format, plus 4 with an extended timestamp.
size_t header_length_of(const Step &s) {
  return 12 - 4 * size_t{s.format} + (s.format == 0 && s.timestamp >= 0xFFFFFF ? 4 : 0);
}

// Runs the steps through write_relay_header and checks each header's size
// and format, then the whole stream with the independent parser.
void expect_headers(Conn &conn, const std::vector<Step> &steps, uint32_t stream_id) {
  buffer::ByteBuffer wire;
  std::vector<ParsedMessage> sent;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step &s = steps[i];
    const Bytes payload = test::pattern(s.length, static_cast<uint8_t>(i));
    const size_t start = wire.unread();
    size_t header_length = 0;
    ASSERT_EQ(stage(conn, s.kind, s.timestamp, payload, wire, header_length), Result::Ok);
    EXPECT_EQ(header_length, header_length_of(s));
    const uint8_t basic = wire.read_ptr()[start];
    EXPECT_EQ(basic >> 6, s.format);
    EXPECT_EQ(basic & 0x3Fu, route_of(s.kind).chunk_stream_id);
    sent.push_back({route_of(s.kind).chunk_stream_id, route_of(s.kind).type_id, stream_id,
                    s.timestamp, s.format, payload});
  }
  test::ChunkParser parser(conn.chunk_size == 0 ? 128 : conn.chunk_size);
  ASSERT_TRUE(parser.feed(wire.unread_span())) << parser.error();
  EXPECT_TRUE(parser.at_message_boundary());
  EXPECT_EQ(parser.messages(), sent);
}

TEST(RelayHeaderTest, FormatChoicesAndLengths) {
  test::ConnHarness h(false);
  h.conn->slot = test::playing_slot("cam", 1);
  expect_headers(*h.conn,
                 {
                     {kVideo, 1000, 100, 0},  // first on its chunk stream
                     {kVideo, 1040, 100, 2},  // same length, later
                     {kVideo, 1080, 90, 1},   // another length
                     {kVideo, 1080, 90, 2},   // same timestamp again: delta 0
                     {kVideo, 1000, 90, 0},   // backwards
                     {kAudio, 0, 10, 0},      // audio has its own slot
                     {kAudio, 20, 10, 2},
                     {kData, 0, 0, 0},
                     {kData, 0, 0, 1},     // length 0 is never format 2
                     {kDataAlt, 5, 0, 1},  // kind 3 shares the data slot
                     {kDataAlt, 5, 7, 1},
                     {kData, 6, 7, 2},
                     {kDataAlt, 7, 7, 2},
                     {kVideo, 0xFFFFFE, 90, 2},    // the last timestamp with a delta
                     {kVideo, 0xFFFFFF, 90, 0},    // extended: only format 0
                     {kVideo, 0x1000000, 90, 0},   // above the slot's, still format 0
                     {kVideo, 0x1000001, 300, 0},  // extended across continuation chunks
                     {kVideo, 5, 90, 0},
                     {kVideo, 6, 90, 2},
                 },
                 1);
}

TEST(RelayHeaderTest, CompressionOffAndMessageStreams) {
  struct Row {
    const char *name;
    bool compression;
    std::optional<uint32_t> slot_stream;
    uint32_t chunk_size;
    uint8_t second_format;
    uint32_t stream_on_wire;
  };
  const Row rows[] = {
      {"compression off: every header is format 0", false, 1, 128, 0, 1},
      {"no slot: message stream 1", true, std::nullopt, 128, 2, 1},
      {"the slot's message stream", true, 5, 128, 2, 5},
      {"chunk size 0 counts as 128", true, 1, 0, 2, 1},
      {"chunk size 4096", true, 1, 4096, 2, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::ConnHarness h(false);
    h.conn->header_compression = row.compression;
    h.conn->chunk_size = row.chunk_size;
    if (row.slot_stream) h.conn->slot = test::playing_slot("cam", *row.slot_stream);
    expect_headers(*h.conn,
                   {{kVideo, 10, 500, 0},
                    {kVideo, 50, 500, row.second_format},
                    {kAudio, 60, 5000, 0},
                    {kAudio, 70, 5000, row.second_format}},
                   row.stream_on_wire);
  }
}

TEST(RelayHeaderTest, AnotherMessageStreamGetsAFullHeader) {
  test::ConnHarness h(false);
  h.conn->slot = test::playing_slot("cam", 1);
  buffer::ByteBuffer wire;
  size_t n = 0;
  ASSERT_EQ(h.conn->write_relay_header(kVideo, 10, 50, 50, wire, n), Result::Ok);
  h.conn->slot->stream_id = 2;  // a new createStream
  ASSERT_EQ(h.conn->write_relay_header(kVideo, 20, 50, 50, wire, n), Result::Ok);
  EXPECT_EQ(n, 12u);
  const uint8_t *second = wire.read_ptr() + 12;
  EXPECT_EQ(second[0] >> 6, 0);
  EXPECT_EQ(test::to_hex({second + 8, 4}), "02 00 00 00");  // little-endian stream id
}

TEST(RelayHeaderTest, CountersAndRefusals) {
  test::ConnHarness h(false);
  buffer::ByteBuffer headers;
  size_t n = 0;
  ASSERT_EQ(h.conn->write_relay_header(kVideo, 0, 1000, 1007, headers, n), Result::Ok);
  ASSERT_EQ(h.conn->write_relay_header(kVideo, 40, 1000, 1007, headers, n), Result::Ok);
  EXPECT_EQ(h.conn->bytes_sent, 2000u);
  EXPECT_EQ(h.conn->relay_backlog, 2030u);  // both encodings and both headers
  EXPECT_EQ(headers.unread(), 16u);

  const auto slots = h.conn->last_headers;
  struct Row {
    const char *name;
    uint32_t kind;
    uint64_t length;
    size_t room;  // free bytes the header buffer may still take
  };
  const Row rows[] = {
      {"message longer than 0xFFFFFF", kVideo, 0x1000000, 64},
      {"kind 4", 4, 10, 64},
      {"a header buffer at its limit", kAudio, 10, 11},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    buffer::ByteBuffer full = test::near_full_buffer(row.room);
    const size_t before = full.unread();
    EXPECT_EQ(h.conn->write_relay_header(row.kind, 80, row.length, 10, full, n), Result::Invalid);
    EXPECT_EQ(full.unread(), before);
    EXPECT_EQ(h.conn->last_headers, slots);
    EXPECT_EQ(h.conn->bytes_sent, 2000u);
    EXPECT_EQ(h.conn->relay_backlog, 2030u);
  }
  // 0xFFFFFF itself is a valid length.
  ASSERT_EQ(h.conn->write_relay_header(kAudio, 0, 0xFFFFFF, 0, headers, n), Result::Ok);
  EXPECT_EQ(n, 12u);
}

TEST(SendMediaTest, WholeMessagesIntoTx) {
  test::ConnHarness h(false);
  h.conn->slot = test::playing_slot("cam", 3);
  const Bytes seq = test::pattern(300, 1);
  const Bytes frame = test::pattern(300, 2);
  const Bytes meta = test::pattern(20, 3);
  ASSERT_EQ(h.conn->send_data_message(0, meta), Result::Ok);
  ASSERT_EQ(h.conn->send_media(kVideo, 0, seq), Result::Ok);
  ASSERT_EQ(h.conn->send_media(kVideo, 33, frame), Result::Ok);
  ASSERT_EQ(h.conn->send_media(kDataAlt, 33, meta), Result::Ok);
  EXPECT_EQ(h.conn->bytes_sent, 20u + 300 + 300 + 20);

  // A refused message leaves tx and the counters alone.
  const size_t queued = h.conn->tx.unread();
  const Bytes huge(0x1000000);
  EXPECT_EQ(h.conn->send_media(kVideo, 66, huge), Result::Invalid);
  EXPECT_EQ(h.conn->send_media(4, 66, frame), Result::Invalid);
  EXPECT_EQ(h.conn->tx.unread(), queued);
  EXPECT_EQ(h.conn->bytes_sent, 640u);

  test::ChunkParser parser;
  ASSERT_TRUE(parser.feed(h.tx())) << parser.error();
  const std::vector<ParsedMessage> want = {
      {5, 18, 3, 0, 0, meta},
      {6, 9, 3, 0, 0, seq},
      {6, 9, 3, 33, 2, frame},
      {5, 18, 3, 33, 2, meta},  // kind 3 compressed against the kind-2 message
  };
  EXPECT_EQ(parser.messages(), want);
}

// Init frames go through tx and the relay's headers follow them on the same
// slots: the player's stream must parse as one.
TEST(RelayPathTest, PeerReceivesInitFramesAndRelayedMessages) {
  for (uint32_t chunk_size : {128u, 4096u}) {
    SCOPED_TRACE(chunk_size);
    test::ConnHarness h;
    h.conn->chunk_size = chunk_size;
    h.conn->slot = test::playing_slot("cam", 1);

    const Bytes keyframe = test::pattern(5000, 9);
    ASSERT_EQ(h.conn->send_media(kVideo, 1000, keyframe), Result::Ok);
    ASSERT_EQ(h.conn->flush(), Result::Ok);
    EXPECT_TRUE(h.conn->tx.drained());

    struct Message {
      uint32_t kind;
      uint32_t timestamp;
      Bytes payload;
    };
    const std::vector<Message> relayed = {
        {kVideo, 1033, test::pattern(5000, 10)},  // format 2 against the init frame
        {kAudio, 1040, test::pattern(200, 11)},     {kData, 1040, test::pattern(30, 12)},
        {kVideo, 0xFFFFFF, test::pattern(700, 13)}, {kVideo, 0x1000010, test::pattern(700, 14)},
        {kAudio, 1060, test::pattern(201, 15)},  // another length: format 1
    };
    // The relay encodes each payload once and hands the player its headers
    // and those shared pieces as slices.
    buffer::ByteBuffer headers;
    std::vector<buffer::ByteBuffer> encodings(relayed.size());
    std::vector<std::pair<size_t, size_t>> header_spans;
    uint64_t staged = 0;
    for (size_t i = 0; i < relayed.size(); ++i) {
      const Message &m = relayed[i];
      ASSERT_EQ(
          chunk::writer::write_payload(encodings[i], route_of(m.kind).chunk_stream_id, m.payload,
                                       chunk_size, m.timestamp >= 0xFFFFFF, m.timestamp),
          Result::Ok);
      size_t n = 0;
      const size_t start = headers.unread();
      ASSERT_EQ(h.conn->write_relay_header(m.kind, m.timestamp, m.payload.size(),
                                           encodings[i].unread(), headers, n),
                Result::Ok);
      header_spans.emplace_back(start, n);
      staged += n + encodings[i].unread();
    }
    EXPECT_EQ(h.conn->relay_backlog, staged);
    std::vector<ByteSlice> slices;
    for (size_t i = 0; i < relayed.size(); ++i) {
      slices.emplace_back(headers.read_ptr() + header_spans[i].first, header_spans[i].second);
      slices.emplace_back(encodings[i].unread_span());
    }
    ASSERT_EQ(h.conn->write_vectored(slices), Result::Ok);
    EXPECT_EQ(h.conn->relay_backlog, 0u);
    EXPECT_TRUE(h.conn->tx.drained());

    test::ChunkParser parser(chunk_size);
    ASSERT_TRUE(parser.feed(h.drain_peer())) << parser.error();
    EXPECT_TRUE(parser.at_message_boundary());
    std::vector<ParsedMessage> want = {{6, 9, 1, 1000, 0, keyframe}};
    const uint8_t formats[] = {2, 0, 0, 0, 0, 1};
    for (size_t i = 0; i < relayed.size(); ++i) {
      const Route r = route_of(relayed[i].kind);
      want.push_back(
          {r.chunk_stream_id, r.type_id, 1, relayed[i].timestamp, formats[i], relayed[i].payload});
    }
    EXPECT_EQ(parser.messages(), want);
    uint64_t total = keyframe.size();
    for (const Message &m : relayed) total += m.payload.size();
    EXPECT_EQ(h.conn->bytes_sent, total);
  }
}

// n slices of size bytes each, distinct contents.
std::vector<Bytes> make_pieces(size_t n, size_t size) {
  std::vector<Bytes> pieces;
  for (size_t i = 0; i < n; ++i) pieces.push_back(test::pattern(size, static_cast<uint8_t>(i)));
  return pieces;
}

std::vector<ByteSlice> slices_of(const std::vector<Bytes> &pieces) {
  return {pieces.begin(), pieces.end()};
}

Bytes joined(const std::vector<Bytes> &pieces, size_t from, size_t to) {
  Bytes out;
  for (size_t i = from; i < to; ++i) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
  return out;
}

// A Conn on one end of a Unix SOCK_SEQPACKET pair: every sendmsg arrives as
// one record, so the peer sees the number and contents of the system calls.
struct RecordPeer {
  RecordPeer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    h.conn->transport = Transport::create_plain(sv[0]);
    h.conn->fd = h.conn->transport.fd();
    peer.reset(sv[1]);
  }

  std::vector<Bytes> records() {
    std::vector<Bytes> out;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

  test::ConnHarness h{false};
  transport::UniqueFd peer;
};

TEST(WriteVectoredTest, SixHundredSlicesTakeTwoSystemCalls) {
  RecordPeer p;
  p.h.clock.advance(5s);
  p.h.conn->relay_backlog = 6000;
  p.h.conn->stall_since = p.h.clock.now();
  const std::vector<Bytes> pieces = make_pieces(600, 10);
  ASSERT_EQ(p.h.conn->write_vectored(slices_of(pieces)), Result::Ok);
  const std::vector<Bytes> records = p.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], joined(pieces, 0, 512));
  EXPECT_EQ(records[1], joined(pieces, 512, 600));
  EXPECT_TRUE(p.h.conn->tx.drained());
  EXPECT_EQ(p.h.conn->relay_backlog, 0u);
  EXPECT_FALSE(p.h.conn->stall_since);
  // The first call passed 4096 bytes and restarted the count; the second
  // left its 880 bytes counted.
  EXPECT_EQ(p.h.conn->tx_progress_mark, p.h.clock.now());
  EXPECT_EQ(p.h.conn->bytes_since_tx_mark, 880u);
}

TEST(WriteVectoredTest, EmptySlicesAreNotCounted) {
  RecordPeer p;
  const std::vector<Bytes> pieces = make_pieces(600, 3);
  std::vector<ByteSlice> slices = {ByteSlice{}};
  for (const Bytes &piece : pieces) {
    slices.emplace_back(piece);
    slices.emplace_back();
  }
  ASSERT_EQ(slices.size(), 1201u);
  ASSERT_EQ(p.h.conn->write_vectored(slices), Result::Ok);
  const std::vector<Bytes> records = p.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], joined(pieces, 0, 512));
  EXPECT_EQ(records[1], joined(pieces, 512, 600));
  EXPECT_TRUE(p.h.conn->tx.drained());
  EXPECT_FALSE(p.h.conn->tx_progress_mark);
  EXPECT_EQ(p.h.conn->bytes_since_tx_mark, 1800u);

  // Nothing to send at all is no write.
  const std::vector<ByteSlice> empties(3);
  p.h.conn->relay_backlog = 9;
  ASSERT_EQ(p.h.conn->write_vectored(empties), Result::Ok);
  ASSERT_EQ(p.h.conn->write_vectored({}), Result::Ok);
  EXPECT_EQ(p.h.conn->relay_backlog, 0u);
  EXPECT_TRUE(p.records().empty());
  EXPECT_TRUE(p.h.conn->tx.drained());
}

TEST(WriteVectoredTest, SocketThatStopsMidSliceLeavesTheExactRest) {
  test::SocketPair pair = test::connected_pair();
  const int small = 16 * 1024;
  test::set_send_buffer(pair.server.get(), small);
  ASSERT_EQ(::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  test::ConnHarness h(false);
  h.conn->transport = Transport::create_plain(pair.server.release());
  h.conn->fd = h.conn->transport.fd();
  Transport peer = Transport::create_plain(pair.client.release());

  // The socket cannot take the 4 MiB slice whole: it stops inside it.
  const std::vector<Bytes> pieces = {test::pattern(10, 1), test::pattern(4u << 20, 2),
                                     test::pattern(20, 3), test::pattern(30, 4)};
  const Bytes all = joined(pieces, 0, pieces.size());
  h.conn->queued_ping = QueuedPing{h.clock.now(), 5, 7};
  ASSERT_EQ(h.conn->write_vectored(slices_of(pieces)), Result::Ok);
  const size_t sent = all.size() - h.conn->tx.unread();
  ASSERT_GT(sent, 10u);
  ASSERT_LT(sent, 10u + pieces[1].size());
  EXPECT_EQ(h.tx(), Bytes(all.begin() + static_cast<std::ptrdiff_t>(sent), all.end()));
  EXPECT_EQ(h.conn->queued_ping->bytes_ahead, 0u);  // lowered, not below 0

  // With tx holding bytes already, this write goes behind them (the socket
  // may take a few bytes of it first, should it have drained meanwhile).
  const std::vector<Bytes> more = make_pieces(3, 5);
  const Bytes tail = joined(more, 0, more.size());
  const Bytes whole = test::concat({all, tail});
  ASSERT_EQ(h.conn->write_vectored(slices_of(more)), Result::Ok);
  const size_t sent_in_all = whole.size() - h.conn->tx.unread();
  ASSERT_GE(sent_in_all, sent);
  EXPECT_EQ(h.tx(), Bytes(whole.begin() + static_cast<std::ptrdiff_t>(sent_in_all), whole.end()));

  // What the peer reads is the start of the stream, and flushing tx
  // completes it without a gap or a repeat.
  Bytes received = test::recv_exactly(peer, sent_in_all);
  ASSERT_EQ(received.size(), sent_in_all);
  for (int rounds = 0; !h.conn->tx.drained() && rounds < 100000; ++rounds) {
    ASSERT_EQ(h.conn->flush(), Result::Ok);
    const size_t want = whole.size() - received.size() - h.conn->tx.unread();
    const Bytes got = test::recv_exactly(peer, want);
    ASSERT_EQ(got.size(), want);
    received.insert(received.end(), got.begin(), got.end());
  }
  EXPECT_EQ(received, whole);
}

TEST(WriteVectoredTest, PartialProgressLowersThePingCount) {
  RecordPeer p;
  p.h.conn->queued_ping = QueuedPing{p.h.clock.now(), 100, 7};
  const std::vector<Bytes> pieces = make_pieces(6, 10);
  ASSERT_EQ(p.h.conn->write_vectored(slices_of(pieces)), Result::Ok);
  EXPECT_EQ(p.h.conn->queued_ping->bytes_ahead, 40u);
  // The ping is finished by flush, not here.
  EXPECT_TRUE(p.h.conn->pings_outstanding.empty());
}

TEST(WriteVectoredTest, TlsAndGoneTransportsQueueEverything) {
  const std::vector<Bytes> pieces = make_pieces(700, 7);
  const Bytes all = joined(pieces, 0, pieces.size());
  {
    SCOPED_TRACE("gone");
    test::ConnHarness h(false);
    ASSERT_EQ(h.conn->tx.append(test::bytes_of("ahead")), Result::Ok);
    h.conn->relay_backlog = 100;
    ASSERT_EQ(h.conn->write_vectored(slices_of(pieces)), Result::Ok);
    EXPECT_EQ(h.tx(), test::concat({test::bytes_of("ahead"), all}));
    EXPECT_EQ(h.conn->relay_backlog, 0u);
    EXPECT_EQ(h.conn->bytes_since_tx_mark, 0u);
  }
  {
    SCOPED_TRACE("TLS");
    test::LocalTlsServer tls;
    test::TlsLink link = tls.connect();
    ASSERT_EQ(link.client_result, Result::Ok);
    ASSERT_EQ(link.server.status, transport::TlsAcceptResult::Status::Done);
    test::ConnHarness h(false);
    h.conn->transport = std::move(link.server.transport);
    h.conn->fd = h.conn->transport.fd();
    ASSERT_EQ(h.conn->write_vectored(slices_of(pieces)), Result::Ok);
    EXPECT_EQ(h.tx(), all);
    EXPECT_EQ(h.conn->bytes_since_tx_mark, 0u);
    // The flush then sends it through the session.
    Bytes received;
    for (int rounds = 0; received.size() < all.size() && rounds < 1000; ++rounds) {
      ASSERT_EQ(h.conn->flush(), Result::Ok);
      const size_t want = all.size() - received.size() - h.conn->tx.unread();
      const Bytes got = test::recv_exactly(link.client, want);
      ASSERT_EQ(got.size(), want);
      received.insert(received.end(), got.begin(), got.end());
    }
    EXPECT_EQ(received, all);
  }
}

TEST(WriteVectoredTest, FailuresCopyNothing) {
  {
    SCOPED_TRACE("peer gone");
    test::ConnHarness h;
    h.peer.reset();
    const std::vector<Bytes> pieces = make_pieces(4, 10);
    h.conn->relay_backlog = 40;
    EXPECT_EQ(h.conn->write_vectored(slices_of(pieces)), Result::Io);
    EXPECT_TRUE(h.conn->tx.drained());
    EXPECT_EQ(h.conn->relay_backlog, 0u);
  }
  {
    SCOPED_TRACE("tx at its limit");
    test::ConnHarness h(false);
    h.conn->tx = test::near_full_buffer(5);
    const size_t before = h.conn->tx.unread();
    const Bytes three = test::pattern(3);
    const std::vector<ByteSlice> too_much = {three, three};
    EXPECT_EQ(h.conn->write_vectored(too_much), Result::Invalid);
    EXPECT_EQ(h.conn->tx.unread(), before);
    const std::vector<ByteSlice> fits = {three, ByteSlice(three).first(2)};
    EXPECT_EQ(h.conn->write_vectored(fits), Result::Ok);
    EXPECT_EQ(h.conn->tx.unread(), before + 5);
  }
}

}  // namespace
}  // namespace kavrel::session
