// Writer to reader: random messages on interleaved chunk streams come back
// unchanged however the bytes arrive.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunk/reader.h"
#include "support/bytes.h"
#include "support/chunk.h"

namespace kavrel::chunk {
namespace {

// Messages on different chunk streams may complete in another order than they were sent, so the
// order is checked within a stream only. The total is compared first, which also catches messages
// that went missing.
void expect_received(const test::Traffic &t, const std::vector<test::ReadMessage> &got) {
  std::map<uint32_t, size_t> next;
  size_t total = 0;
  for (const auto &[id, list] : t.sent) total += list.size();
  ASSERT_EQ(got.size(), total);
  for (const auto &m : got) {
    const auto &list = t.sent.at(m.header.chunk_stream_id);
    // A stream seen for the first time starts at index 0, because operator[] value-initializes the
    // new entry.
    size_t &i = next[m.header.chunk_stream_id];
    // Guards the index below when one stream returns more messages than it sent while another
    // returns fewer.
    ASSERT_LT(i, list.size());
    const test::SentMessage &want = list[i++];
    SCOPED_TRACE(testing::Message() << "stream " << m.header.chunk_stream_id << " message " << i);
    EXPECT_EQ(m.header.timestamp, want.timestamp);
    EXPECT_EQ(m.header.message_stream_id, want.message_stream_id);
    EXPECT_EQ(m.header.type_id, want.type_id);
    EXPECT_EQ(m.header.length, want.payload.size());
    EXPECT_EQ(m.payload, want.payload);
  }
}

class RoundTripTest : public testing::TestWithParam<test::TrafficConfig> {};

TEST_P(RoundTripTest, WholeByteAtATimeAndRandomSplits) {
  const test::TrafficConfig c = GetParam();
  const test::Traffic t = test::make_traffic(c.seed, c.chunk_size, c.compression, 200);
  // Seeded from the configuration, so a failing split can be repeated.
  std::mt19937 rng(c.seed * 7 + 1);
  // The traffic exercises every header format the writer has.
  SCOPED_TRACE(testing::Message() << "formats " << t.formats[0] << "/" << t.formats[1] << "/"
                                  << t.formats[2] << " extended " << t.extended);
  EXPECT_GT(t.formats[0], 10u);
  EXPECT_GT(t.extended, 10u);
  // With compression off the writer uses format 0 for media headers, so formats 1 and 2 are
  // required only when it is on.
  if (c.compression) {
    EXPECT_GT(t.formats[1], 5u);
    EXPECT_GT(t.formats[2], 5u);
  }

  // Each mode starts with a fresh table and result list over the same wire bytes.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode == 0 ? "whole" : mode == 1 ? "one byte at a time" : "random splits");
    state::ChunkStreams table;
    // The chunk size is not part of a chunk's header. The reader must be told the writer's value
    // or it would look for headers in the wrong places.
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
        // The random pieces are 1 to 600 bytes, cut to what is left, so they can end inside a
        // header or span several chunks of 128.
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

INSTANTIATE_TEST_SUITE_P(
    ChunkSizes, RoundTripTest,
    testing::Values(test::TrafficConfig{128, true, 1}, test::TrafficConfig{128, false, 2},
                    test::TrafficConfig{128, true, 3}, test::TrafficConfig{4096, true, 4},
                    test::TrafficConfig{4096, false, 5}, test::TrafficConfig{4096, true, 6}),
    [](const auto &info) { return test::traffic_name(info.param); });

}  // namespace
}  // namespace kavrel::chunk
