// Writer to reader: random messages on interleaved chunk streams come back
// unchanged however the bytes arrive.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "chunk/reader.h"
#include "chunk/writer.h"
#include "support/bytes.h"
#include "support/chunk.h"

namespace kavrel::chunk {
namespace {

struct Sent {
  uint32_t timestamp;
  uint32_t message_stream_id;
  uint8_t type_id;
  std::vector<uint8_t> payload;
};

struct Traffic {
  std::vector<uint8_t> wire;
  std::map<uint32_t, std::vector<Sent>> sent;  // by chunk stream id
  std::array<size_t, 3> formats{};  // messages sent with header format 0, 1, 2
  size_t extended = 0;               // messages with an extended timestamp
};

// Cuts one message's encoding into its chunks, from the sizes the writer
// reports: the header, then a continuation header before every piece after
// the first.
std::vector<std::vector<uint8_t>> split_chunks(std::span<const uint8_t> encoded, uint32_t csid,
                                               size_t length, uint32_t chunk_size, bool extended) {
  const size_t header = encoded.size() - writer::payload_size(csid, length, chunk_size, extended);
  const size_t continuation = writer::basic_header_size(csid) + (extended ? 4 : 0);
  std::vector<std::vector<uint8_t>> chunks;
  size_t off = 0, left = length, head = header;
  do {
    const size_t piece = std::min<size_t>(left, chunk_size);
    chunks.emplace_back(encoded.begin() + static_cast<ptrdiff_t>(off),
                        encoded.begin() + static_cast<ptrdiff_t>(off + head + piece));
    off += head + piece;
    left -= piece;
    head = continuation;
  } while (left != 0);
  EXPECT_EQ(off, encoded.size());
  return chunks;
}

uint32_t next_timestamp(std::mt19937 &rng, uint32_t previous) {
  switch (rng() % 10) {
    case 0:
      return 0xFFFFF0 + rng() % 0x20;  // both sides of the extended threshold
    case 1:
      return previous - rng() % 50;  // backwards
    case 2:
      return static_cast<uint32_t>(rng());
    case 3:
      return static_cast<uint32_t>(rng() % 0xFFFFFF);
    default:
      return previous + rng() % 40;
  }
}

Traffic make_traffic(uint32_t seed, uint32_t chunk_size, bool compression, size_t messages) {
  std::mt19937 rng(seed);
  writer::LastChunkHeaders last;
  std::map<uint32_t, std::deque<std::vector<uint8_t>>> queues;
  std::map<uint32_t, uint32_t> clock;
  std::map<uint32_t, size_t> previous_length;
  Traffic t;
  const uint32_t command_ids[] = {3, 64, 319, 320, 65599};
  for (size_t i = 0; i < messages; ++i) {
    const bool media = rng() % 3 != 0;
    const auto kind = static_cast<uint32_t>(rng() % 4);
    writer::MediaRoute route;
    EXPECT_EQ(writer::media_route(kind, route), Result::Ok);
    const uint32_t csid = media ? route.chunk_stream_id : command_ids[rng() % 5];
    // Repeated lengths and a steady message stream let headers compress.
    const size_t length =
        rng() % 2 == 0 ? previous_length[csid] : rng() % (3 * chunk_size + 2);
    previous_length[csid] = length;
    const uint32_t ts = next_timestamp(rng, clock[csid]);
    clock[csid] = ts;
    const uint32_t msid = rng() % 8 == 0 ? rng() % 3 : 1;
    const auto payload = test::pattern(length, static_cast<uint8_t>(i));

    buffer::ByteBuffer enc = buffer::ByteBuffer::create();
    uint8_t type = route.type_id;
    if (media) {
      EXPECT_EQ(writer::write_media_message(enc, last, compression, {kind, msid, ts}, payload,
                                            chunk_size),
                Result::Ok);
    } else {
      type = static_cast<uint8_t>(rng() % 2 == 0 ? 20 : 1 + rng() % 6);
      state::MessageHeader h{csid, ts, static_cast<uint32_t>(length), msid, 0, type, false};
      EXPECT_EQ(writer::write_message(enc, h, payload, chunk_size), Result::Ok);
    }
    t.formats[enc.unread_span()[0] >> 6] += 1;
    t.extended += ts >= 0xFFFFFF ? 1 : 0;
    for (auto &c : split_chunks(enc.unread_span(), csid, length, chunk_size, ts >= 0xFFFFFF)) {
      queues[csid].push_back(std::move(c));
    }
    t.sent[csid].push_back({ts, msid, type, payload});
  }
  // Interleave the streams chunk by chunk, each stream keeping its order.
  std::vector<uint32_t> open;
  for (auto &[id, q] : queues) open.push_back(id);
  while (!open.empty()) {
    const size_t pick = rng() % open.size();
    auto &q = queues[open[pick]];
    t.wire.insert(t.wire.end(), q.front().begin(), q.front().end());
    q.pop_front();
    if (q.empty()) open.erase(open.begin() + static_cast<ptrdiff_t>(pick));
  }
  return t;
}

void expect_received(const Traffic &t, const std::vector<test::ReadMessage> &got) {
  std::map<uint32_t, size_t> next;
  size_t total = 0;
  for (const auto &[id, list] : t.sent) total += list.size();
  ASSERT_EQ(got.size(), total);
  for (const auto &m : got) {
    const auto &list = t.sent.at(m.header.chunk_stream_id);
    size_t &i = next[m.header.chunk_stream_id];
    ASSERT_LT(i, list.size());
    const Sent &want = list[i++];
    SCOPED_TRACE(testing::Message() << "stream " << m.header.chunk_stream_id << " message " << i);
    EXPECT_EQ(m.header.timestamp, want.timestamp);
    EXPECT_EQ(m.header.message_stream_id, want.message_stream_id);
    EXPECT_EQ(m.header.type_id, want.type_id);
    EXPECT_EQ(m.header.length, want.payload.size());
    EXPECT_EQ(m.payload, want.payload);
  }
}

struct Config {
  uint32_t chunk_size;
  bool compression;
  uint32_t seed;
};

void PrintTo(const Config &c, std::ostream *os) {
  *os << "chunk size " << c.chunk_size << (c.compression ? ", compressed" : ", full headers")
      << ", seed " << c.seed;
}

class RoundTripTest : public testing::TestWithParam<Config> {};

TEST_P(RoundTripTest, WholeByteAtATimeAndRandomSplits) {
  const Config c = GetParam();
  const Traffic t = make_traffic(c.seed, c.chunk_size, c.compression, 200);
  std::mt19937 rng(c.seed * 7 + 1);
  // The traffic exercises every header format the writer has.
  SCOPED_TRACE(testing::Message() << "formats " << t.formats[0] << "/" << t.formats[1] << "/"
                                  << t.formats[2] << " extended " << t.extended);
  EXPECT_GT(t.formats[0], 10u);
  EXPECT_GT(t.extended, 10u);
  if (c.compression) {
    EXPECT_GT(t.formats[1], 5u);
    EXPECT_GT(t.formats[2], 5u);
  }

  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode == 0 ? "whole" : mode == 1 ? "one byte at a time" : "random splits");
    state::ChunkStreams table;
    table.set_chunk_size(c.chunk_size);
    std::vector<test::ReadMessage> got;
    if (mode == 0) {
      buffer::ByteBuffer rx = test::exact_buffer(t.wire);
      ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
      EXPECT_EQ(rx.unread(), 0u);
    } else {
      buffer::ByteBuffer rx = buffer::ByteBuffer::create();
      size_t off = 0;
      while (off < t.wire.size()) {
        const size_t n = mode == 1 ? 1 : std::min<size_t>(1 + rng() % 600, t.wire.size() - off);
        ASSERT_EQ(rx.append(t.wire.data() + off, n), Result::Ok);
        off += n;
        ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
      }
      EXPECT_EQ(rx.unread(), 0u);
    }
    expect_received(t, got);
    EXPECT_EQ(table.buffered_bytes(), 0u);
    EXPECT_EQ(table.partial_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, RoundTripTest,
                         testing::Values(Config{128, true, 1}, Config{128, false, 2},
                                         Config{128, true, 3}, Config{4096, true, 4},
                                         Config{4096, false, 5}, Config{4096, true, 6}),
                         [](const testing::TestParamInfo<Config> &info) {
                           return "chunk" + std::to_string(info.param.chunk_size) +
                                  (info.param.compression ? "_compressed" : "_full") + "_seed" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace kavrel::chunk
