// ChunkStreams: lookup across id ranges, the partial and entry limits,
// in-progress counting, chunk-size changes and clear.
#include "chunk/state.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrel::chunk::state {
namespace {

// The ids sit on the borders of the one-, two- and three-byte header forms, out of numeric order,
// so a position that followed the id instead of the order of arrival would show.
TEST(ChunkStreamsTest, LookupAcrossIdRanges) {
  ChunkStreams table;
  const std::vector<uint32_t> ids = {2, 63, 64, 65599, 3, 319, 320};
  for (size_t i = 0; i < ids.size(); ++i) {
    // A value no insertion here yields, so a call that leaves pos unset fails the comparison.
    size_t pos = 99;
    ASSERT_EQ(table.get_or_insert(ids[i], pos), Result::Ok);
    EXPECT_EQ(pos, i);  // order of first appearance
  }
  // Asking for a known id returns its old position and adds nothing, so the table still has 7
  // entries afterwards.
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    size_t pos = 99;
    ASSERT_EQ(table.get_or_insert(ids[i], pos), Result::Ok);
    EXPECT_EQ(pos, i);
    ASSERT_NE(table.find(ids[i]), nullptr);
    EXPECT_EQ(table.find(ids[i])->chunk_stream_id(), ids[i]);
    EXPECT_EQ(table.get(ids[i]), &table.entries()[i]);
  }
  EXPECT_EQ(table.entries().size(), ids.size());
  // Mostly direct neighbours of inserted ids, to catch a lookup that is off by one.
  for (uint32_t absent : {4u, 62u, 65u, 321u, 65598u}) {
    EXPECT_EQ(table.find(absent), nullptr);
    EXPECT_EQ(table.get(absent), nullptr);
  }
  const ChunkStream &e = table.entries()[0];
  EXPECT_EQ(e.chunk_size(), kDefaultChunkSize);
  EXPECT_EQ(e.received(), 0u);
  EXPECT_FALSE(e.has_header());
  EXPECT_FALSE(e.in_progress());
}

// Once kMaxPartial messages are in progress, only streams among them are accepted. An idle or new
// stream would begin another message and is refused.
TEST(ChunkStreamsTest, PartialLimit) {
  ChunkStreams table;
  size_t pos = 0;
  // Inserted first, because an idle entry could not be added once the limit is reached.
  ASSERT_EQ(table.get_or_insert(1000, pos), Result::Ok);  // idle
  for (uint32_t id = 2; id < 2 + kMaxPartial; ++id) {
    ASSERT_EQ(table.get_or_insert(id, pos), Result::Ok);
    table.set_in_progress(pos, true);
  }
  EXPECT_EQ(table.partial_count(), kMaxPartial);

  EXPECT_TRUE(table.can_accept(2));  // in progress
  EXPECT_EQ(table.get_or_insert(2, pos), Result::Ok);
  EXPECT_FALSE(table.can_accept(1000));  // idle
  EXPECT_EQ(table.get_or_insert(1000, pos), Result::Chunk);
  EXPECT_FALSE(table.can_accept(5000));  // new
  // A refused insertion must not leave an entry behind, so the size is kept for comparison.
  const size_t entries = table.entries().size();
  EXPECT_EQ(table.get_or_insert(5000, pos), Result::Chunk);
  EXPECT_EQ(table.entries().size(), entries);
  EXPECT_EQ(table.find(5000), nullptr);

  table.abort(2);
  EXPECT_EQ(table.partial_count(), kMaxPartial - 1);
  EXPECT_TRUE(table.can_accept(1000));
  EXPECT_TRUE(table.can_accept(5000));
}

// Fills the table with ids 2 to 4097 and no message in progress, so that the entry limit alone
// decides. Known ids remain usable, and 4097 sits in the last position, 4095.
TEST(ChunkStreamsTest, EntryLimit) {
  ChunkStreams table;
  size_t pos = 0;
  for (uint32_t id = 2; id < 2 + kMaxEntries; ++id)
    ASSERT_EQ(table.get_or_insert(id, pos), Result::Ok);
  EXPECT_EQ(table.entries().size(), kMaxEntries);
  EXPECT_FALSE(table.can_accept(65599));
  EXPECT_EQ(table.get_or_insert(65599, pos), Result::Chunk);
  EXPECT_TRUE(table.can_accept(2));
  EXPECT_EQ(table.get_or_insert(4097, pos), Result::Ok);
  EXPECT_EQ(pos, 4095u);
}

// The count follows changes of the flag, not calls: setting it twice adds one, and clearing it
// twice takes one away.
TEST(ChunkStreamsTest, InProgressCountsEachEntryOnce) {
  ChunkStreams table;
  size_t a = 0, b = 0;
  ASSERT_EQ(table.get_or_insert(3, a), Result::Ok);
  ASSERT_EQ(table.get_or_insert(4, b), Result::Ok);
  table.set_in_progress(a, true);
  table.set_in_progress(a, true);
  EXPECT_EQ(table.partial_count(), 1u);
  table.set_in_progress(b, true);
  EXPECT_EQ(table.partial_count(), 2u);
  table.set_in_progress(a, false);
  table.set_in_progress(a, false);
  EXPECT_EQ(table.partial_count(), 1u);
  EXPECT_TRUE(table.entries()[b].in_progress());
  EXPECT_FALSE(table.entries()[a].in_progress());
}

// A new chunk size reaches existing entries as well as those added later. clear() empties the
// entries and counts but keeps the configured chunk size and budget.
TEST(ChunkStreamsTest, ChunkSizeAndClear) {
  ChunkStreams table;
  size_t pos = 0;
  ASSERT_EQ(table.get_or_insert(3, pos), Result::Ok);
  ASSERT_EQ(table.get_or_insert(400, pos), Result::Ok);
  // Id 400 is left in progress, so clear() has a partial count to reset.
  table.set_in_progress(pos, true);
  table.set_chunk_size(4096);
  table.set_max_buffered(1000);
  for (const ChunkStream &e : table.entries()) EXPECT_EQ(e.chunk_size(), 4096u);
  ASSERT_EQ(table.get_or_insert(5, pos), Result::Ok);
  EXPECT_EQ(table.entries()[pos].chunk_size(), 4096u);

  table.clear();
  EXPECT_TRUE(table.entries().empty());
  EXPECT_EQ(table.find(3), nullptr);
  EXPECT_EQ(table.find(400), nullptr);
  EXPECT_EQ(table.partial_count(), 0u);
  EXPECT_EQ(table.buffered_bytes(), 0u);
  EXPECT_EQ(table.chunk_size(), 4096u);
  EXPECT_EQ(table.max_buffered(), 1000u);
  EXPECT_EQ(table.max_partial(), kMaxPartial);
  EXPECT_EQ(table.max_message(), kMaxMessage);
  // Positions start again from 0 for ids of both lookup paths.
  ASSERT_EQ(table.get_or_insert(400, pos), Result::Ok);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(table.get_or_insert(5, pos), Result::Ok);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(table.find(5)->chunk_stream_id(), 5u);
}

// The limits as plain numbers, so a changed constant is noticed: 32 * 1024 * 1024 bytes of budget
// and 4 * 1024 * 1024 per message.
TEST(ChunkStreamsTest, FreshTableLimits) {
  ChunkStreams table;
  EXPECT_EQ(table.max_partial(), 256u);
  EXPECT_EQ(table.max_buffered(), 33554432u);
  EXPECT_EQ(table.chunk_size(), 128u);
  EXPECT_EQ(table.max_message(), 4194304u);
  EXPECT_EQ(kMaxEntries, 4096u);
}

}  // namespace
}  // namespace kavrel::chunk::state
