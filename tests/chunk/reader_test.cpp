// Chunk reader: waiting for whole chunks, header formats and timestamps,
// reassembly, limits, and refusals that change nothing.
#include "chunk/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"

namespace kavrel::chunk {
namespace {

using state::ChunkStreams;
using state::MessageHeader;
using test::concat;
using test::hex;
using test::part;
using test::pattern;
using test::ReadMessage;

// One call of the reader on rx, with what it consumed.
struct Step {
  // Ok covers both a chunk that was read and one still short of bytes, so tests also look at
  // consumed and header.present to tell them apart.
  Result rc;
  size_t consumed;
  // A call that reads a chunk without finishing its message leaves present false.
  MessageHeader header;
  // A copy of what the span showed right after the call, so later calls on the same table cannot
  // change what a test compares.
  std::vector<uint8_t> payload;
};

// Works out the consumption as the drop in unread() across the call. Nothing is appended in
// between, so the difference is exactly what the reader took, and it is 0 when the reader waits or
// refuses.
Step step(buffer::ByteBuffer &rx, ChunkStreams &table) {
  const size_t before = rx.unread();
  Step s{};
  std::span<const uint8_t> payload;
  s.rc = reader::read_chunk(rx, table, s.header, payload);
  s.consumed = before - rx.unread();
  // The span refers to storage the reader does not hand over, so the bytes are copied out before
  // the step is returned.
  s.payload.assign(payload.begin(), payload.end());
  return s;
}

// The expected format is that of the chunk that finished the message, not the one that began it: a
// message opened by format 0 and ended by a continuation reports 3. The checks are EXPECTs, so one
// call shows every field that differs.
void expect_header(const MessageHeader &h, uint32_t csid, uint32_t ts, uint32_t len, uint32_t msid,
                   uint8_t format, uint8_t type) {
  EXPECT_TRUE(h.present);
  EXPECT_EQ(h.chunk_stream_id, csid);
  EXPECT_EQ(h.timestamp, ts);
  EXPECT_EQ(h.length, len);
  EXPECT_EQ(h.message_stream_id, msid);
  EXPECT_EQ(h.format, format);
  EXPECT_EQ(h.type_id, type);
}

// An incomplete chunk is not an error: the reader returns Ok, takes no bytes and can be called
// again once more have arrived. The inputs stop inside the basic header, the message header, the
// extended timestamp and the payload. In the last case the length 0x12c is 300, so the first chunk
// needs 128 payload bytes and finds 127.
TEST(ReaderTest, WaitsForAWholeChunk) {
  const struct {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"nothing", {}},
      {"one basic-header byte", hex("03")},
      {"two-byte basic header, one byte", hex("00")},
      {"three-byte basic header, two bytes", hex("41 0a")},
      {"format-0 header one byte short", hex("03 000000 00012c 14 000000")},
      {"format-1 header one byte short", hex("43 000000 00012c")},
      {"extended timestamp three bytes short", hex("03 ffffff 000010 14 00000000 01")},
      {"payload one byte short", concat({hex("03 000000 000010 14 00000000"), pattern(15)})},
      {"payload of a 300-byte message one byte short of its first chunk",
       concat({hex("03 000000 00012c 14 00000000"), pattern(127)})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    buffer::ByteBuffer rx = test::exact_buffer(c.bytes);
    ChunkStreams table;
    Step s = step(rx, table);
    EXPECT_EQ(s.rc, Result::Ok);
    EXPECT_EQ(s.consumed, 0u);
    EXPECT_FALSE(s.header.present);
    // Equality with a fresh table also rules out an entry added early. In the payload cases the
    // whole header is readable, yet the stream must stay unknown until its chunk is complete.
    EXPECT_TRUE(table == ChunkStreams{});
  }
}

// A 300-byte message at the default chunk size splits into 128 + 128 + 44. The test follows the
// byte count and the partial count after each chunk, then the hand-over of the payload.
TEST(ReaderTest, ThreeChunkMessage) {
  const auto payload = pattern(300);
  buffer::ByteBuffer rx = test::exact_buffer(
      concat({hex("03 0003e8 00012c 14 01000000"), part(payload, 0, 128), hex("c3"),
              part(payload, 128, 256), hex("c3"), part(payload, 256, 300)}));
  ChunkStreams table;

  Step s = step(rx, table);
  EXPECT_EQ(s.rc, Result::Ok);
  // The format-0 header takes 12 bytes: 1 of basic header, 3 of timestamp, 3 of length, 1 of type
  // and 4 of message stream id.
  EXPECT_EQ(s.consumed, 12u + 128);
  EXPECT_FALSE(s.header.present);
  EXPECT_EQ(table.buffered_bytes(), 128u);
  EXPECT_EQ(table.partial_count(), 1u);

  s = step(rx, table);
  // A continuation on stream 3 carries the single byte c3 before its payload, since the other
  // fields come from the stored header.
  EXPECT_EQ(s.consumed, 1u + 128);
  EXPECT_FALSE(s.header.present);
  EXPECT_EQ(table.buffered_bytes(), 256u);
  EXPECT_EQ(table.get(3)->received(), 256u);

  s = step(rx, table);
  EXPECT_EQ(s.rc, Result::Ok);
  EXPECT_EQ(s.consumed, 1u + 44);
  // Timestamp 0x3e8 is 1000, type 0x14 is 20, and the id bytes 01 00 00 00 read as 1 with the low
  // byte first. The format is 3 because a continuation ended the message.
  expect_header(s.header, 3, 1000, 300, 1, 3, 20);
  EXPECT_EQ(s.payload, payload);
  // Finishing a message removes its bytes from the budget at once, although the payload can still
  // be fetched from the entry afterwards.
  EXPECT_EQ(table.buffered_bytes(), 0u);
  EXPECT_EQ(table.partial_count(), 0u);
  EXPECT_EQ(rx.unread(), 0u);

  // The payload stays in the stream's slot until taken.
  state::ChunkStream *entry = table.find(3);
  ASSERT_NE(entry, nullptr);
  // Taking the payload empties the slot, which the next check confirms, so it can be taken once
  // per message.
  EXPECT_EQ(entry->take_last_message(), payload);
  EXPECT_TRUE(entry->last_message().empty());
}

// One table serves all four buffers, so the order matters: the chunks on stream 69 build on the
// header left by the one before. Id 69 comes from the two-byte form, 5 + 64.
TEST(ReaderTest, HeaderFieldsAndForms) {
  ChunkStreams table;
  // Format 1 on a stream never seen: message stream 0, timestamp = delta.
  // Basic header 41 0a 01 names 10 + 256 + 64 = 330.
  buffer::ByteBuffer rx = test::exact_buffer(hex("41 0a 01 000005 000002 08 aa bb"));
  Step s = step(rx, table);
  expect_header(s.header, 330, 5, 2, 0, 1, 8);
  EXPECT_EQ(s.payload, hex("aa bb"));

  // Two-byte form, little-endian message stream id, empty message.
  rx = test::exact_buffer(hex("00 05 000000 000000 14 01000000"));
  s = step(rx, table);
  // The two-byte basic header adds one byte to the usual 12, and a message of length 0 has no
  // payload to wait for.
  EXPECT_EQ(s.consumed, 13u);
  expect_header(s.header, 69, 0, 0, 1, 0, 20);
  EXPECT_TRUE(s.payload.empty());
  // The empty message begins and ends within one call, so it leaves no partial message behind.
  EXPECT_EQ(table.partial_count(), 0u);

  // Format 1 keeps the message stream id, replaces length and type, adds
  // the delta.
  rx = test::exact_buffer(hex("40 05 000010 000001 09 cc"));
  s = step(rx, table);
  // The stored timestamp 0 plus the delta 0x10 gives 16, while message stream 1 is carried over
  // from the format-0 chunk.
  expect_header(s.header, 69, 16, 1, 1, 1, 9);

  // Format 2 keeps length and type.
  rx = test::exact_buffer(hex("80 05 000004 dd"));
  s = step(rx, table);
  // 16 plus the delta 4 gives 20. Length 1 and type 9 are those the format-1 chunk stored, which
  // is why a single payload byte completes the message.
  expect_header(s.header, 69, 20, 1, 1, 2, 9);
  EXPECT_EQ(s.payload, hex("dd"));
}

// Covers how a timestamp follows from the stored one: format 0 sets it, formats 1 and 2 add their
// delta, and a format-3 chunk that starts a message adds the last timestamp field again, whether
// that was absolute or a delta.
TEST(ReaderTest, TimestampsAndDeltas) {
  const auto p200 = pattern(200);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> timestamps;  // of the messages, in order
  };
  // In the wrapping case 0xfffffed8 is 4294967000, and adding 1000 gives 4294968000, which less
  // 2^32 is 704. In the last case the second message starts with format 3 and four zero bytes.
  // Those are skipped and the stored 0x01000000 is added, giving 0x02000000.
  const std::vector<Case> cases = {
      {"format 3 starting a message repeats an absolute timestamp as the delta",
       hex("03 0003e8 000001 14 00000000 01 c3 02 c3 03"),
       {1000, 2000, 3000}},
      {"format 3 repeats the last format-2 delta",
       hex("03 0003e8 000001 14 00000000 01 83 00000a 02 c3 03"),
       {1000, 1010, 1020}},
      {"timestamps wrap modulo 2^32",
       hex("03 ffffff 000001 14 00000000 fffffed8 01 83 0003e8 02"),
       {4294967000u, 704}},
      {"extended delta on format 1",
       hex("03 000001 000001 14 00000000 01 43 ffffff 000001 14 01000000 02"),
       {1, 0x01000001}},
      // The 4 bytes after a continuation's basic header are read and not
      // used; a format-3 chunk that starts a message adds the extended
      // value as its delta.
      {"extended timestamp on continuations",
       concat({hex("06 ffffff 0000c8 09 00000000 01000000"), part(p200, 0, 128), hex("c6 deadbeef"),
               part(p200, 128, 200), hex("c6 00000000"), part(p200, 0, 128), hex("c6 00000000"),
               part(p200, 128, 200)}),
       {0x01000000, 0x02000000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    buffer::ByteBuffer rx = test::exact_buffer(c.bytes);
    // A fresh table for each case keeps a delta stored by one from leaking into the next.
    ChunkStreams table;
    std::vector<ReadMessage> got;
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(rx.unread(), 0u);
    // The counts must agree before the loop, because it indexes the expected timestamps by the
    // position in got.
    ASSERT_EQ(got.size(), c.timestamps.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].header.timestamp, c.timestamps[i]);
  }
}

// A chunk with a header of its own, arriving in the middle of a message, discards what was
// gathered and starts over. The stream counts as one partial message throughout, until the 3-byte
// message completes.
TEST(ReaderTest, NewHeaderDropsUnfinishedMessage) {
  ChunkStreams table;
  // With chunk size 200 the first chunk of a 300-byte message leaves 200 bytes buffered and 100
  // still to come.
  table.set_chunk_size(200);
  buffer::ByteBuffer rx =
      test::exact_buffer(concat({hex("03 000000 00012c 14 00000000"), pattern(200)}));
  ASSERT_FALSE(step(rx, table).header.present);
  EXPECT_EQ(table.buffered_bytes(), 200u);

  // A format-0 chunk starts over; a format-1 one likewise.
  rx = test::exact_buffer(concat({hex("03 000000 0000fa 14 00000000"), pattern(200, 1)}));
  ASSERT_FALSE(step(rx, table).header.present);
  // The new message announces 0xfa, or 250, bytes and brings 200. The count is 200 rather than 400
  // because the old bytes are released.
  EXPECT_EQ(table.buffered_bytes(), 200u);
  EXPECT_EQ(table.partial_count(), 1u);
  rx = test::exact_buffer(hex("43 000000 000003 08 01 02 03"));
  Step s = step(rx, table);
  expect_header(s.header, 3, 0, 3, 0, 1, 8);
  EXPECT_EQ(s.payload, hex("01 02 03"));
  EXPECT_EQ(table.buffered_bytes(), 0u);
  EXPECT_EQ(table.partial_count(), 0u);
}

// Abort drops the gathered bytes but keeps the stream's header. A following format-3 chunk is
// therefore read as the start of a new message with the old length, type and message stream, not
// as a continuation.
TEST(ReaderTest, AbortThenFormat3StartsANewMessage) {
  ChunkStreams table;
  const auto payload = pattern(300, 5);
  buffer::ByteBuffer rx =
      test::exact_buffer(concat({hex("05 000064 00012c 12 01000000"), part(payload, 0, 128)}));
  ASSERT_FALSE(step(rx, table).header.present);
  table.abort(5);
  EXPECT_EQ(table.buffered_bytes(), 0u);
  EXPECT_EQ(table.partial_count(), 0u);
  // The entry itself survives the abort, so get() still finds it, with nothing received.
  EXPECT_EQ(table.get(5)->received(), 0u);
  table.abort(99);  // unknown stream: nothing

  rx = test::exact_buffer(concat({hex("c5"), part(payload, 0, 128), hex("c5"),
                                  part(payload, 128, 256), hex("c5"), part(payload, 256, 300)}));
  std::vector<ReadMessage> got;
  ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
  ASSERT_EQ(got.size(), 1u);
  // The stored timestamp 0x64, or 100, came from format 0 and is now applied as the delta: 100 +
  // 100 = 200. Type 0x12 is 18.
  expect_header(got[0].header, 5, 200, 300, 1, 3, 18);
  EXPECT_EQ(got[0].payload, payload);
}

// A message of exactly kMaxMessage, 4,194,304 bytes or 0x400000, is accepted. One byte more is
// refused in RefusalsChangeNothing.
TEST(ReaderTest, LargestMessage) {
  ChunkStreams table;
  table.set_chunk_size(1u << 20);
  const auto payload = pattern(state::kMaxMessage);
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  ASSERT_EQ(rx.append(hex("06 000000 400000 09 01000000")), Result::Ok);
  // Four passes of 1 MiB. The first piece follows the format-0 header and the other three get a c6
  // in front. The append length is fixed, so kMaxMessage has to stay a multiple of 1 << 20, or the
  // last pass would read beyond the payload.
  for (size_t off = 0; off < payload.size(); off += 1u << 20) {
    if (off != 0) {
      ASSERT_EQ(rx.append(hex("c6")), Result::Ok);
    }
    ASSERT_EQ(rx.append(payload.data() + off, 1u << 20), Result::Ok);
  }
  std::vector<ReadMessage> got;
  ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.length, state::kMaxMessage);
  EXPECT_EQ(got[0].payload, payload);
}

// A completed message on each of n streams starting at first_id, one chunk
// each, leaving every stream idle.
std::vector<uint8_t> idle_streams(uint32_t first_id, uint32_t n) {
  std::vector<uint8_t> out;
  for (uint32_t id = first_id; id < first_id + n; ++id) {
    std::vector<uint8_t> h;
    // Ids 2 to 63 fit in the basic header itself. first_id must be at least 2, because the values
    // 0 and 1 announce the longer forms.
    if (id < 64) {
      h = {static_cast<uint8_t>(id)};
    } else if (id < 320) {
      h = {0x00, static_cast<uint8_t>(id - 64)};
    } else {
      // The offset from 64 is written low byte first: id 330 gives 266, or 0x010a, and so the
      // bytes 01 0a 01.
      h = {0x01, static_cast<uint8_t>((id - 64) & 0xFF), static_cast<uint8_t>((id - 64) >> 8)};
    }
    // Length 0 lets the header alone complete the message. The stream then has a stored header but
    // holds no bytes and no partial slot.
    const auto rest = hex("000000 000000 14 00000000");
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

// Streams first_id.. each holding the first 128 bytes of a 300-byte message.
std::vector<uint8_t> partial_streams(uint32_t first_id, uint32_t n) {
  std::vector<uint8_t> out;
  for (uint32_t id = first_id; id < first_id + n; ++id) {
    // There is no one-byte form here, so first_id must be at least 64. A smaller id would wrap in
    // the subtraction and name another stream.
    std::vector<uint8_t> h =
        id < 320 ? std::vector<uint8_t>{0x00, static_cast<uint8_t>(id - 64)}
                 : std::vector<uint8_t>{0x01, static_cast<uint8_t>((id - 64) & 0xFF),
                                        static_cast<uint8_t>((id - 64) >> 8)};
    // The 128 payload bytes match the default chunk size. On a table with a larger one the reader
    // would take the next stream's header for payload.
    const auto rest = concat({hex("000000 00012c 09 01000000"), pattern(128)});
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

struct RefusalCase {
  std::string name;
  // Runs on the fresh table before setup is read. Null keeps the default limits.
  std::function<void(ChunkStreams &)> configure;
  std::vector<uint8_t> setup;  // read first, must be accepted whole
  std::vector<uint8_t> chunk;  // refused with Chunk
};

// Brings a table to the edge of a limit with setup, appends one offending chunk, and checks that
// the refusal leaves the table, the read position and the unread bytes as they were.
TEST(ReaderTest, RefusalsChangeNothing) {
  constexpr uint32_t kBig = state::kMaxMessage;
  // Eight streams each holding kBig - 1 bytes leave 8 bytes of the 32 MiB
  // budget.
  auto eight_near_full = [&] {
    std::vector<uint8_t> out;
    // Ids 10 to 17 are written as they are: a value from 2 to 63 with the top two bits clear is a
    // complete basic header of format 0.
    for (uint8_t id = 10; id < 18; ++id) {
      const auto h = concat({std::vector<uint8_t>{id}, hex("000000 400000 09 00000000")});
      out.insert(out.end(), h.begin(), h.end());
      // One byte less than the announced length, so the message stays partial. Eight times
      // 4,194,303 is 33,554,424, which is 8 below the budget of 33,554,432.
      out.insert(out.end(), kBig - 1, id);
    }
    return out;
  };
  // The chunk size must equal the bytes eight_near_full sends per stream, so that each run is one
  // whole chunk with one byte of its message outstanding.
  auto big_chunks = [](ChunkStreams &t) { t.set_chunk_size(state::kMaxMessage - 1); };
  // Several refusals come before the chunk is complete: the budget is checked from the announced
  // length, and format 2 inside a message is refused without its extended timestamp. A message of
  // length 0 still needs a partial slot for a moment, so it fails when 256 are taken. For the
  // stream limit, setup uses ids 2 to 4097, and 01 ff 0f names 4095 + 64 = 4159, a new one.
  const std::vector<RefusalCase> cases = {
      {"format 2 on an unknown stream", nullptr, {}, hex("82 000000")},
      {"format 3 on an unknown stream, one byte", nullptr, {}, hex("c3")},
      {"format 3 on an unknown two-byte id", nullptr, idle_streams(3, 1), hex("c0 05")},
      {"format 2 inside a message", nullptr, partial_streams(64, 1),
       concat({hex("80 00 00000a"), pattern(128)})},
      {"format 2 inside a message, before its timestamp bytes", nullptr,
       concat({hex("06 ffffff 00012c 09 00000000 00000005"), pattern(128)}), hex("86 ffffff")},
      {"message length 4,194,305",
       nullptr,
       {},
       concat({hex("03 000000 400001 09 00000000"), pattern(128)})},
      {"message length 4,194,305 on a known stream", nullptr, idle_streams(3, 1),
       hex("43 000000 400001 09")},
      {"the 257th partial message, new stream", nullptr, partial_streams(64, 256),
       hex("02 000000 000000 14 00000000")},
      {"the 257th partial message, idle stream completing at once", nullptr,
       concat({idle_streams(2, 1), partial_streams(64, 256)}), hex("02 000000 000000 14 00000000")},
      {"the 257th partial message, format 3 on an idle stream", nullptr,
       concat({idle_streams(2, 1), partial_streams(64, 256)}), hex("c2")},
      {"the 4097th chunk stream", nullptr, idle_streams(2, 4096),
       hex("01 ff 0f 000000 000000 14 00000000")},
      {"the 32 MiB budget, passed by one byte", big_chunks, eight_near_full(),
       concat({hex("02 000000 000009 09 00000000"), pattern(9)})},
      {"the 32 MiB budget, before the payload has arrived", big_chunks, eight_near_full(),
       hex("02 000000 000009 09 00000000")},
      {"the 32 MiB budget, format 3 starting a message", big_chunks,
       concat({hex("02 000000 000009 09 00000000"), pattern(9), eight_near_full()}), hex("c2")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChunkStreams table;
    if (c.configure) c.configure(table);
    buffer::ByteBuffer rx = buffer::ByteBuffer::create();
    ASSERT_EQ(rx.append(c.setup), Result::Ok);
    std::vector<ReadMessage> ignored;
    ASSERT_EQ(test::read_all(rx, table, ignored), Result::Ok);
    // Leftover setup bytes would stand in front of the chunk under test, and the refusal would
    // then be about something else.
    ASSERT_EQ(rx.unread(), 0u);
    ASSERT_EQ(rx.append(c.chunk), Result::Ok);

    // The snapshots are taken after the append, so whatever the append does to the buffer is not
    // counted as a change made by the reader.
    const ChunkStreams before = table;
    const size_t read_pos = rx.read_pos();
    const auto unread = test::unread_of(rx);
    Step s = step(rx, table);
    // The code tells a refusal apart from waiting, which also consumes nothing but returns Ok.
    EXPECT_EQ(s.rc, Result::Chunk);
    EXPECT_FALSE(s.header.present);
    EXPECT_TRUE(table == before);
    EXPECT_EQ(rx.read_pos(), read_pos);
    EXPECT_EQ(test::unread_of(rx), unread);
  }
}

// The counterpart of the refusals: what is still accepted with a limit exactly reached, and what
// becomes possible again once something is released.
TEST(ReaderTest, LimitsAtTheirEdges) {
  {
    SCOPED_TRACE("256 partial messages continue; an idle stream may go again once one ends");
    ChunkStreams table;
    buffer::ByteBuffer rx = buffer::ByteBuffer::create();
    ASSERT_EQ(rx.append(concat({idle_streams(2, 1), partial_streams(64, 256)})), Result::Ok);
    std::vector<ReadMessage> got;
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(table.partial_count(), 256u);
    // Both chunks go to id 64, written c0 00. Its message had 128 bytes, and 128 + 44 more make
    // 300, so it ends and the partial count falls from 256 to 255.
    ASSERT_EQ(rx.append(concat({hex("c0 00"), pattern(128), hex("c0 00"), pattern(44)})),
              Result::Ok);
    got.clear();
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(table.partial_count(), 255u);
    // Stream 2 would have been refused while 256 messages were partial. With one slot free its
    // empty message goes through.
    ASSERT_EQ(rx.append(hex("02 000000 000000 14 00000000")), Result::Ok);
    got.clear();
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(got.size(), 1u);
  }
  {
    SCOPED_TRACE("the budget filled exactly; a new header releases the bytes it replaces");
    ChunkStreams table;
    table.set_chunk_size(state::kMaxMessage - 1);
    buffer::ByteBuffer rx = buffer::ByteBuffer::create();
    for (uint8_t id = 10; id < 18; ++id) {
      ASSERT_EQ(rx.append(concat({std::vector<uint8_t>{id}, hex("000000 400000 09 00000000")})),
                Result::Ok);
      ASSERT_EQ(rx.append(pattern(state::kMaxMessage - 1)), Result::Ok);
    }
    std::vector<ReadMessage> got;
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(table.buffered_bytes(), state::kDefaultMaxBuffered - 8);
    // 33,554,424 + 8 meets the budget exactly, which is allowed. The message completes in the same
    // chunk, so its 8 bytes are released again.
    ASSERT_EQ(rx.append(concat({hex("02 000000 000008 09 00000000"), pattern(8)})), Result::Ok);
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(got.size(), 1u);
    // Id 10 already holds 4,194,303 bytes. They have to be subtracted before the new chunk is
    // weighed, as adding the two would give 37,748,727 and break the budget.
    ASSERT_EQ(
        rx.append(concat({hex("0a 000000 400000 09 00000000"), pattern(state::kMaxMessage - 1)})),
        Result::Ok);
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(rx.unread(), 0u);
    EXPECT_EQ(table.buffered_bytes(), state::kDefaultMaxBuffered - 8);
  }
  {
    SCOPED_TRACE("a lowered budget, as admission may set it");
    ChunkStreams table;
    // Stream 3 holds 128 bytes. The 72 on stream 4 bring the sum to exactly 200 and complete,
    // while the 73 on stream 5 would make 201.
    table.set_max_buffered(200);
    buffer::ByteBuffer rx = test::exact_buffer(concat(
        {hex("03 000000 00012c 14 00000000"), pattern(128), hex("04 000000 000048 14 00000000"),
         pattern(72), hex("05 000000 000049 14 00000000"), pattern(73)}));
    std::vector<ReadMessage> got;
    EXPECT_EQ(test::read_all(rx, table, got), Result::Chunk);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(table.buffered_bytes(), 128u);
    // The refused chunk stays unread in full, its 12 header bytes and 73 of payload.
    EXPECT_EQ(rx.unread(), 12u + 73);
  }
}

// A stream mixing every header format and basic-header form, chunks of
// several streams interleaved, extended timestamps on continuations.
struct Fixture {
  // One element per chunk in wire order, so the tests can work out where chunks end from the
  // sizes.
  std::vector<std::vector<uint8_t>> chunks;
  // In the order they complete, which differs from the order they begin.
  std::vector<ReadMessage> messages;
  std::vector<size_t> completes_after;  // chunk index completing each message
};

Fixture mixed_fixture() {
  const auto a = pattern(300, 1), b1 = pattern(10, 2), b2 = pattern(10, 3), b3 = pattern(10, 4);
  const auto c = pattern(150, 5), d = pattern(3, 6);
  Fixture f;
  // Stream 4 shows the deltas adding up: 16, then 0x14 more is 36, format 3 repeats that for 56,
  // and format 1 adds 1 for 57. On id 320 the length 0x96 is 150, split into 128 + 22, and the
  // continuation repeats the four timestamp bytes.
  f.chunks = {
      concat({hex("03 0003e8 00012c 14 00000000"), part(a, 0, 128)}),
      concat({hex("04 000010 00000a 08 01000000"), b1}),
      concat({hex("c3"), part(a, 128, 256)}),
      concat({hex("01 00 01 ffffff 000096 09 02000000 01000000"), part(c, 0, 128)}),
      concat({hex("84 000014"), b2}),
      concat({hex("c3"), part(a, 256, 300)}),
      concat({hex("c1 00 01 01000000"), part(c, 128, 150)}),
      concat({hex("c4"), b3}),
      concat({hex("41 ff ff 000005 000003 12"), d}),
      hex("44 000001 000000 09"),
  };
  // Derives the length from the payload, so the two cannot disagree. The initializer depends on
  // the member order of MessageHeader.
  auto msg = [](uint32_t csid, uint32_t ts, uint32_t msid, uint8_t fmt, uint8_t type,
                std::vector<uint8_t> payload) {
    MessageHeader h{csid, ts, static_cast<uint32_t>(payload.size()), msid, fmt, type, true};
    return ReadMessage{h, std::move(payload)};
  };
  f.messages = {
      msg(4, 16, 1, 0, 8, b1),          msg(4, 36, 1, 2, 8, b2), msg(3, 1000, 0, 3, 20, a),
      msg(320, 0x01000000, 2, 3, 9, c), msg(4, 56, 1, 3, 8, b3), msg(65599, 5, 0, 1, 18, d),
      msg(4, 57, 1, 1, 9, {}),
  };
  // The message on stream 3 opens in chunk 0 but ends in chunk 5, so the first two on stream 4,
  // ending in chunks 1 and 4, come out ahead of it.
  f.completes_after = {1, 4, 5, 6, 7, 8, 9};
  return f;
}

// Compares got with the first count entries of want, so count must not exceed want.size(). A
// failed ASSERT leaves this helper but not the test that called it.
void expect_messages(const std::vector<ReadMessage> &got, const std::vector<ReadMessage> &want,
                     size_t count) {
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].header, want[i].header);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
}

// Cuts the stream after every possible number of bytes and computes from the fixture how much must
// have been read: the chunks that lie wholly inside the prefix, and nothing of the next.
TEST(ReaderTest, EveryPrefixConsumesWholeChunksOnly) {
  const Fixture f = mixed_fixture();
  std::vector<uint8_t> all;
  std::vector<size_t> ends;
  for (const auto &c : f.chunks) {
    all = concat({all, c});
    ends.push_back(all.size());
  }
  for (size_t k = 0; k <= all.size(); ++k) {
    SCOPED_TRACE(k);
    // Number of chunks ending at or before byte k. The first two are 140 and 22 bytes long, so k =
    // 161 gives 1 and k = 162 gives 2.
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= k) ++whole;
    // Chunk i has arrived once whole exceeds i. With whole = 2 the message completed by chunk 1
    // counts, so done is 1.
    size_t done = 0;
    while (done < f.completes_after.size() && f.completes_after[done] < whole) ++done;

    // Exact-size storage: a read past the prefix shows under the sanitizer.
    buffer::ByteBuffer rx = test::exact_buffer(part(all, 0, k));
    ChunkStreams table;
    std::vector<ReadMessage> got;
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
    EXPECT_EQ(k - rx.unread(), whole == 0 ? 0 : ends[whole - 1]);
    expect_messages(got, f.messages, done);
  }
}

// Repeated attempts on an incomplete chunk must leave no trace: both ways of feeding have to give
// the same messages and also equal tables.
TEST(ReaderTest, WholeAndByteAtATimeAgree) {
  const Fixture f = mixed_fixture();
  std::vector<uint8_t> all;
  for (const auto &c : f.chunks) all = concat({all, c});

  ChunkStreams whole_table;
  buffer::ByteBuffer whole_rx = test::exact_buffer(all);
  std::vector<ReadMessage> whole;
  ASSERT_EQ(test::read_all(whole_rx, whole_table, whole), Result::Ok);
  expect_messages(whole, f.messages, f.messages.size());

  ChunkStreams table;
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  std::vector<ReadMessage> got;
  for (uint8_t byte : all) {
    // The reader runs after each single byte, so it meets every unfinished state. read_all adds to
    // got, which is why the list is not cleared between calls.
    ASSERT_EQ(rx.append(&byte, 1), Result::Ok);
    ASSERT_EQ(test::read_all(rx, table, got), Result::Ok);
  }
  EXPECT_EQ(rx.unread(), 0u);
  expect_messages(got, f.messages, f.messages.size());
  EXPECT_TRUE(table == whole_table);
}

}  // namespace
}  // namespace kavrel::chunk
