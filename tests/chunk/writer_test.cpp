// Chunk writer: exact bytes of headers, chunk splitting and media header
// compression; size helpers; refusals that leave nothing behind.
#include "chunk/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"

namespace kavrel::chunk::writer {
namespace {

using test::concat;
using test::hex;
using test::part;
using test::pattern;
using test::to_hex;
using test::unread_of;

// The format is left at its default, which write_message accepts. ArgumentRefusals sets it to 1 to
// be refused. Type 20 appears as 14 in the expected bytes.
state::MessageHeader command_header(uint32_t csid, uint32_t length, uint32_t timestamp = 0) {
  state::MessageHeader h;
  h.chunk_stream_id = csid;
  h.timestamp = timestamp;
  h.length = length;
  h.message_stream_id = 0;
  h.type_id = 20;
  return h;
}

struct BytesCase {
  std::string name;
  // Writes into a fresh buffer, so expected is the entire output and not just its end.
  std::function<Result(buffer::ByteBuffer &)> write;
  std::vector<uint8_t> expected;
};

void run_bytes_cases(const std::vector<BytesCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    buffer::ByteBuffer out = buffer::ByteBuffer::create();
    ASSERT_EQ(c.write(out), Result::Ok);
    // Compared as hex text, so a failure prints both byte strings in readable form.
    EXPECT_EQ(to_hex(unread_of(out)), to_hex(c.expected));
  }
}

TEST(WriterTest, WholeMessagesExactBytes) {
  const auto p300 = pattern(300);
  const auto p130 = pattern(130, 9);
  const auto p128 = pattern(128, 3);
  const auto p129 = pattern(129, 3);
  auto message = [](uint32_t csid, uint32_t ts, const std::vector<uint8_t> &payload,
                    uint32_t chunk_size) {
    // The captures are copies because the returned function runs after message() has ended. The
    // empty case passes a temporary vector, and a reference to it would dangle by then.
    return [=](buffer::ByteBuffer &out) {
      return write_message(out, command_header(csid, static_cast<uint32_t>(payload.size()), ts),
                           payload, chunk_size);
    };
  };
  // The basic header follows the id: 63 is 3f, 319 is 00 and 319 - 64 = ff, and 320 is 01 and 256
  // with the low byte first, 00 01. Continuations set the top two bits, so 3f becomes ff. From
  // timestamp 0xffffff on, the three-byte field holds ffffff and the value follows in four bytes,
  // also after the basic header of each continuation.
  const std::vector<BytesCase> cases = {
      {"300-byte command on 3, chunk size 128", message(3, 0, p300, 128),
       concat({hex("03 000000 00012c 14 00000000"), part(p300, 0, 128), hex("c3"),
               part(p300, 128, 256), hex("c3"), part(p300, 256, 300)})},
      {"chunk size 0 means 128", message(3, 0, p300, 0),
       concat({hex("03 000000 00012c 14 00000000"), part(p300, 0, 128), hex("c3"),
               part(p300, 128, 256), hex("c3"), part(p300, 256, 300)})},
      {"id 63, the last one-byte form", message(63, 0, p130, 128),
       concat({hex("3f 000000 000082 14 00000000"), part(p130, 0, 128), hex("ff"),
               part(p130, 128, 130)})},
      {"id 64, two-byte form", message(64, 0, p130, 128),
       concat({hex("00 00 000000 000082 14 00000000"), part(p130, 0, 128), hex("c0 00"),
               part(p130, 128, 130)})},
      {"id 319, last two-byte form", message(319, 0, p130, 128),
       concat({hex("00 ff 000000 000082 14 00000000"), part(p130, 0, 128), hex("c0 ff"),
               part(p130, 128, 130)})},
      {"id 320, three-byte form", message(320, 0, p130, 128),
       concat({hex("01 00 01 000000 000082 14 00000000"), part(p130, 0, 128), hex("c1 00 01"),
               part(p130, 128, 130)})},
      {"id 65599, last three-byte form", message(65599, 0, p130, 128),
       concat({hex("01 ff ff 000000 000082 14 00000000"), part(p130, 0, 128), hex("c1 ff ff"),
               part(p130, 128, 130)})},
      {"timestamp 0xfffffe fits the field", message(3, 0xFFFFFE, p130, 128),
       concat({hex("03 fffffe 000082 14 00000000"), part(p130, 0, 128), hex("c3"),
               part(p130, 128, 130)})},
      {"timestamp 0xffffff is extended, repeated on continuations", message(3, 0xFFFFFF, p300, 128),
       concat({hex("03 ffffff 00012c 14 00000000 00ffffff"), part(p300, 0, 128), hex("c3 00ffffff"),
               part(p300, 128, 256), hex("c3 00ffffff"), part(p300, 256, 300)})},
      {"payload of exactly one chunk", message(3, 0, p128, 128),
       concat({hex("03 000000 000080 14 00000000"), p128})},
      {"one byte more than a chunk", message(3, 0, p129, 128),
       concat({hex("03 000000 000081 14 00000000"), part(p129, 0, 128), hex("c3"),
               part(p129, 128, 129)})},
      {"empty message is its header alone", message(3, 0, {}, 128),
       hex("03 000000 000000 14 00000000")},
      {"message stream id is little-endian",
       [](buffer::ByteBuffer &out) {
         // The timestamp goes out high byte first as 010203, while the message stream id on the
         // next line is reversed to 0d0c0b0a.
         state::MessageHeader h = command_header(5, 1, 0x00010203);
         h.message_stream_id = 0x0A0B0C0D;
         h.type_id = 18;
         const uint8_t b = 0x77;
         return write_message(out, h, {&b, 1}, 128);
       },
       hex("05 010203 000001 12 0d0c0b0a 77")},
  };
  run_bytes_cases(cases);
}

// Tests the two building blocks by themselves. Format 1 leaves out the message stream id, which is
// why the 7 does not appear, and format 2 leaves out length and type too.
TEST(WriterTest, HeaderAndPayloadExactBytes) {
  const auto p5 = pattern(5);
  // write_payload puts nothing before the first piece, since the header is written separately.
  // Five bytes at chunk size 2 become 2, c6, 2, c6, 1. For the truncated length, 0x01000005 keeps
  // its low 24 bits, 000005.
  const std::vector<BytesCase> cases = {
      {"format 0", [](auto &out) { return write_header(out, 3, 0, 1000, 10, 8, 1); },
       hex("03 0003e8 00000a 08 01000000")},
      {"format 1", [](auto &out) { return write_header(out, 4, 1, 20, 11, 8, 7); },
       hex("44 000014 00000b 08")},
      {"format 2", [](auto &out) { return write_header(out, 4, 2, 20, 11, 8, 7); },
       hex("84 000014")},
      {"format 2 with extended delta",
       [](auto &out) { return write_header(out, 4, 2, 0x01000000, 0, 0, 0); },
       hex("84 ffffff 01000000")},
      {"format 1 on id 320", [](auto &out) { return write_header(out, 320, 1, 0, 5, 9, 0); },
       hex("41 00 01 000000 000005 09")},
      {"only the low 24 bits of the length",
       [](auto &out) { return write_header(out, 3, 1, 0, 0x01000005, 9, 0); },
       hex("43 000000 000005 09")},
      {"payload pieces", [&](auto &out) { return write_payload(out, 6, p5, 2, false, 0); },
       concat({part(p5, 0, 2), hex("c6"), part(p5, 2, 4), hex("c6"), part(p5, 4, 5)})},
      {"extended payload pieces repeat the timestamp",
       [&](auto &out) { return write_payload(out, 64, p5, 4, true, 0x01020304); },
       concat({part(p5, 0, 4), hex("c0 00 01020304"), part(p5, 4, 5)})},
      {"empty payload appends nothing",
       [](auto &out) { return write_payload(out, 3, {}, 128, true, 0x01000000); },
       {}},
  };
  run_bytes_cases(cases);
}

// One media message of a sequence written against the same three slots.
struct MediaStep {
  // Selects chunk stream, type and slot: 0 goes out on id 4 with type 8, 1 on id 6 with type 9,
  // and 2 and 3 on id 5 with type 18.
  uint32_t kind;
  uint32_t stream;
  // Absolute time. Turning it into a delta is the writer's task.
  uint32_t timestamp;
  size_t length;
  std::string expected_header;  // the bytes before the payload
};

struct MediaCase {
  std::string name;
  bool compression;
  std::vector<MediaStep> steps;
};

// The steps of a case share one set of slots, so each header depends on the messages before it.
// The test checks the bytes and also the slot left for the next step.
TEST(WriterTest, MediaHeaderCompression) {
  // The deltas are plain differences: 1020 - 1000 is 0x14, 150 - 100 is 0x32, and 0xfffffe -
  // 0xfffff0 is 0x0e. Going from 5000 back to 4000 cannot be a delta, so format 0 is sent, and
  // 4040 is then measured against 4000 as 0x28.
  const std::vector<MediaCase> cases = {
      {"same type and length: format 2 with the delta",
       true,
       {{0, 1, 1000, 10, "04 0003e8 00000a 08 01000000"}, {0, 1, 1020, 10, "84 000014"}}},
      {"new length: format 1",
       true,
       {{0, 1, 1000, 10, "04 0003e8 00000a 08 01000000"}, {0, 1, 1020, 11, "44 000014 00000b 08"}}},
      {"compression off: format 0 every time",
       false,
       {{0, 1, 1000, 10, "04 0003e8 00000a 08 01000000"},
        {0, 1, 1020, 10, "04 0003fc 00000a 08 01000000"}}},
      {"timestamp going backwards: format 0, then compress against it",
       true,
       {{1, 1, 5000, 3, "06 001388 000003 09 01000000"},
        {1, 1, 4000, 3, "06 000fa0 000003 09 01000000"},
        {1, 1, 4040, 3, "86 000028"}}},
      {"new message stream: format 0",
       true,
       {{1, 1, 0, 3, "06 000000 000003 09 01000000"},
        {1, 2, 10, 3, "06 00000a 000003 09 02000000"}}},
      {"two empty messages: format 1, never 2",
       true,
       {{2, 1, 7, 0, "05 000007 000000 12 01000000"}, {2, 1, 7, 0, "45 000000 000000 12"}}},
      {"data kinds 2 and 3 share one slot",
       true,
       {{2, 1, 100, 4, "05 000064 000004 12 01000000"}, {3, 1, 150, 4, "85 000032"}}},
      {"kinds keep separate slots",
       true,
       {{0, 1, 100, 4, "04 000064 000004 08 01000000"},
        {1, 1, 100, 4, "06 000064 000004 09 01000000"},
        {0, 1, 130, 4, "84 00001e"},
        {1, 1, 140, 4, "86 000028"}}},
      {"timestamp 0xfffffe still compresses",
       true,
       {{0, 1, 0xFFFFF0, 2, "04 fffff0 000002 08 01000000"}, {0, 1, 0xFFFFFE, 2, "84 00000e"}}},
      {"timestamp 0xffffff: format 0 extended, then never compressed above it",
       true,
       {{0, 1, 0xFFFFF0, 2, "04 fffff0 000002 08 01000000"},
        {0, 1, 0xFFFFFF, 2, "04 ffffff 000002 08 01000000 00ffffff"},
        {0, 1, 0x01000010, 2, "04 ffffff 000002 08 01000000 01000010"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh slots for each case, so its first message has nothing to compress against and gets
    // format 0.
    LastChunkHeaders last;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const MediaStep &s = c.steps[i];
      const auto payload = pattern(s.length, static_cast<uint8_t>(i));
      buffer::ByteBuffer out = buffer::ByteBuffer::create();
      ASSERT_EQ(write_media_message(out, last, c.compression, {s.kind, s.stream, s.timestamp},
                                    payload, 128),
                Result::Ok);
      EXPECT_EQ(to_hex(unread_of(out)), to_hex(concat({hex(s.expected_header), payload})));
      MediaRoute route;
      ASSERT_EQ(media_route(s.kind, route), Result::Ok);
      // The slot stores the absolute timestamp even when a delta was written, so the next delta
      // counts from this message and not from the last format-0 one.
      const LastChunkHeader want{true, s.stream, s.timestamp, static_cast<uint32_t>(s.length),
                                 route.type_id};
      EXPECT_EQ(last[route.slot], want);
    }
  }
}

// 16777216 is 0x01000000 and does not fit three bytes. The four-byte value follows the first
// header and is repeated after both c4 bytes of the 128 + 128 + 44 split.
TEST(WriterTest, ExtendedMediaTimestampOnEveryPiece) {
  const auto payload = pattern(300);
  LastChunkHeaders last;
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  ASSERT_EQ(write_media_message(out, last, true, {0, 1, 16777216}, payload, 128), Result::Ok);
  EXPECT_EQ(to_hex(unread_of(out)),
            to_hex(concat({hex("04 ffffff 00012c 08 01000000 01000000"), part(payload, 0, 128),
                           hex("c4 01000000"), part(payload, 128, 256), hex("c4 01000000"),
                           part(payload, 256, 300)})));
}

TEST(WriterTest, MessageHeadWritesSliceUnchanged) {
  // The relay frames a payload once with write_payload and puts each
  // player's own header in front of it.
  const auto payload = pattern(300);
  buffer::ByteBuffer framed = buffer::ByteBuffer::create();
  // With the extended flag off, the timestamp 40 is not written. The same framed bytes therefore
  // serve both heads below, at 20 and at 40.
  ASSERT_EQ(write_payload(framed, 6, payload, 128, false, 40), Result::Ok);
  const auto framed_bytes = unread_of(framed);

  LastChunkHeaders last;
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  // The length 300 is passed by itself because the framed bytes are 302 long: they already contain
  // the two c6 bytes between the pieces.
  ASSERT_EQ(write_message_head(out, last, true, {1, 1, 20}, 300, framed_bytes), Result::Ok);
  ASSERT_EQ(write_message_head(out, last, true, {1, 1, 40}, 300, framed_bytes), Result::Ok);

  // Separate slots that also start empty, so both ways of writing make the same choices: format 0
  // for the first message and format 2 with delta 20 for the second.
  LastChunkHeaders direct_last;
  buffer::ByteBuffer direct = buffer::ByteBuffer::create();
  ASSERT_EQ(write_media_message(direct, direct_last, true, {1, 1, 20}, payload, 128), Result::Ok);
  ASSERT_EQ(write_media_message(direct, direct_last, true, {1, 1, 40}, payload, 128), Result::Ok);
  EXPECT_EQ(to_hex(unread_of(out)), to_hex(unread_of(direct)));
  EXPECT_EQ(last, direct_last);
  EXPECT_EQ(to_hex(part(unread_of(out), 0, 12)), "06 00 00 14 00 01 2c 09 01 00 00 00");
}

// Varies one condition at a time against a slot with timestamp 1000, length 10 and type 9. The
// returned field is the absolute timestamp for format 0 and the difference from the slot for
// formats 1 and 2.
TEST(WriterTest, ChooseHeaderRules) {
  const LastChunkHeader slot{true, 1, 1000, 10, 9};
  struct Case {
    std::string name;
    LastChunkHeader last;
    bool compression;
    uint32_t stream, timestamp, length;
    uint8_t type;
    uint8_t format;
    uint32_t field;
  };
  // Compression needs a valid slot, the same message stream, and a timestamp that is neither below
  // the slot's nor above 0xfffffe. Format 2 further needs equal type and length and a length above
  // 0, so the empty message gets format 1. For 1033 the delta is 33.
  const std::vector<Case> cases = {
      {"repeat: format 2", slot, true, 1, 1033, 10, 9, 2, 33},
      {"same timestamp: delta 0", slot, true, 1, 1000, 10, 9, 2, 0},
      {"compression off", slot, false, 1, 1033, 10, 9, 0, 1033},
      {"slot not valid", {false, 1, 1000, 10, 9}, true, 1, 1033, 10, 9, 0, 1033},
      {"other message stream", slot, true, 2, 1033, 10, 9, 0, 1033},
      {"timestamp below the slot's", slot, true, 1, 999, 10, 9, 0, 999},
      {"timestamp 0xffffff", slot, true, 1, 0xFFFFFF, 10, 9, 0, 0xFFFFFF},
      {"timestamp 0xfffffe", slot, true, 1, 0xFFFFFE, 10, 9, 2, 0xFFFFFE - 1000},
      {"other length", slot, true, 1, 1033, 11, 9, 1, 33},
      {"other type", slot, true, 1, 1033, 10, 8, 1, 33},
      {"empty message", {true, 1, 1000, 0, 9}, true, 1, 1033, 0, 9, 1, 33},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeaderChoice got =
        choose_header(c.last, c.compression, c.stream, c.timestamp, c.length, c.type);
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.timestamp_field, c.field);
  }
}

// Keeps the size helpers in step with the writers across id forms, formats and chunk sizes, by
// comparing them with the bytes that really land in the buffer.
TEST(WriterTest, SizeHelpersMatchWhatIsWritten) {
  for (uint32_t id : {2u, 63u, 64u, 319u, 320u, 65599u}) {
    // Format 3 is missing because write_header refuses it.
    for (uint8_t format : {0, 1, 2}) {
      // The middle two values stand on either side of the extended limit: on id 2, format 0 takes
      // 12 bytes for 0xfffffe and 16 for 0xffffff.
      for (uint32_t field : {0u, 0xFFFFFEu, 0xFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message()
                     << "id " << id << " format " << int{format} << " field " << field);
        buffer::ByteBuffer out = buffer::ByteBuffer::create();
        ASSERT_EQ(write_header(out, id, format, field, 1, 8, 1), Result::Ok);
        EXPECT_EQ(out.unread(), header_size(id, format, field));
      }
    }
    for (size_t length : {0, 1, 127, 128, 129, 256, 257, 1000}) {
      // Size 0 stands for 128. Size 1 puts a basic header before every byte but the first, so 1000
      // bytes on id 2 take 1999, or 5995 when four timestamp bytes accompany each of those 999
      // headers.
      for (uint32_t chunk_size : {0u, 1u, 128u, 4096u}) {
        for (bool extended : {false, true}) {
          SCOPED_TRACE(testing::Message() << "id " << id << " length " << length << " chunk "
                                          << chunk_size << " extended " << extended);
          buffer::ByteBuffer out = buffer::ByteBuffer::create();
          ASSERT_EQ(write_payload(out, id, pattern(length), chunk_size, extended, 7), Result::Ok);
          EXPECT_EQ(out.unread(), payload_size(id, length, chunk_size, extended));
        }
      }
    }
  }
}

// Ids outside 2 to 65599 give Chunk, and the other bad arguments give Invalid. In both cases the
// buffer stays empty and the slots stay as they were.
TEST(WriterTest, ArgumentRefusals) {
  const auto p10 = pattern(10);
  // The media cases capture this by reference, and it is shared by the whole list. It must still
  // equal fresh slots after each one.
  LastChunkHeaders last;
  struct Case {
    std::string name;
    std::function<Result(buffer::ByteBuffer &)> write;
    Result expected;
  };
  const std::vector<Case> cases = {
      {"header format 3", [](auto &out) { return write_header(out, 3, 3, 0, 0, 0, 0); },
       Result::Invalid},
      {"header id 1", [](auto &out) { return write_header(out, 1, 0, 0, 0, 0, 0); }, Result::Chunk},
      {"header id 65600", [](auto &out) { return write_header(out, 65600, 0, 0, 0, 0, 0); },
       Result::Chunk},
      {"payload id 1", [&](auto &out) { return write_payload(out, 1, p10, 128, false, 0); },
       Result::Chunk},
      {"payload id 65600", [&](auto &out) { return write_payload(out, 65600, p10, 128, false, 0); },
       Result::Chunk},
      {"message id 1",
       [&](auto &out) { return write_message(out, command_header(1, 10), p10, 128); },
       Result::Chunk},
      {"message id 65600",
       [&](auto &out) { return write_message(out, command_header(65600, 10), p10, 128); },
       Result::Chunk},
      {"message id is checked before the format",
       [&](auto &out) {
         // Both the id and the format are wrong here, so the result Chunk shows which check comes
         // first.
         auto h = command_header(1, 10);
         h.format = 1;
         return write_message(out, h, p10, 128);
       },
       Result::Chunk},
      {"message header of format 1",
       [&](auto &out) {
         auto h = command_header(3, 10);
         h.format = 1;
         return write_message(out, h, p10, 128);
       },
       Result::Invalid},
      {"message length 11 for 10 bytes",
       [&](auto &out) { return write_message(out, command_header(3, 11), p10, 128); },
       Result::Invalid},
      {"message of 16 MiB",
       [](auto &out) {
         // 0x1000000 is one more than the 24-bit length field can hold. The vector really has that
         // size, so the length matches the payload and the refusal is due to the limit.
         std::vector<uint8_t> big(0x1000000);
         return write_message(out, command_header(3, 0x1000000), big, 4096);
       },
       Result::Invalid},
      {"media payload of 16 MiB",
       [&](auto &out) {
         std::vector<uint8_t> big(0x1000000);
         return write_media_message(out, last, true, {1, 1, 0}, big, 4096);
       },
       Result::Invalid},
      {"media kind 4",
       [&](auto &out) {
         return write_media_message(out, last, true, {4, 1, 0}, p10, 128);
       },
       Result::Invalid},
      {"head length of 16 MiB",
       [&](auto &out) {
         // The length is refused on its own account, even though the payload slice passed with it
         // has just 10 bytes.
         return write_message_head(out, last, true, {1, 1, 0}, 0x1000000, p10);
       },
       Result::Invalid},
      {"head kind 4",
       [&](auto &out) {
         return write_message_head(out, last, true, {4, 1, 0}, 10, p10);
       },
       Result::Invalid},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    buffer::ByteBuffer out = buffer::ByteBuffer::create();
    EXPECT_EQ(c.write(out), c.expected);
    EXPECT_EQ(out.unread(), 0u);
    EXPECT_EQ(last, LastChunkHeaders{});
  }
}

// The largest length the 24-bit field can carry is accepted by the writer, although the reader's
// own message limit is lower.
TEST(WriterTest, MessageLength0xFFFFFFIsAccepted) {
  std::vector<uint8_t> big(0xFFFFFF, 0x5A);
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  ASSERT_EQ(write_message(out, command_header(3, 0xFFFFFF), big, 65536), Result::Ok);
  // 16,777,215 bytes in chunks of 65,536 make 256 pieces, so 255 one-byte continuation headers.
  // The rounded-down division gives that 255 because the length is not a multiple of the chunk
  // size.
  EXPECT_EQ(out.unread(), 12u + 0xFFFFFF + 0xFFFFFF / 65536);
  EXPECT_EQ(to_hex(part(unread_of(out), 0, 12)), "03 00 00 00 ff ff ff 14 00 00 00 00");
}

// A writer whose whole message does not fit writes none of it: not even
// into the free space behind the committed bytes.
TEST(WriterTest, RefusedReservationLeavesNothing) {
  const auto p300 = pattern(300);
  struct Case {
    std::string name;
    size_t room;  // one byte short of what the writer needs
    std::function<Result(buffer::ByteBuffer &, LastChunkHeaders &)> write;
  };
  // The sizes behind room: the extended header needs 12 + 4 = 16, the payload 300 plus two
  // continuation bytes = 302, and the message 12 + 302 = 314. The media message compresses to a
  // 4-byte format-2 header and needs 306. The head takes its 300 bytes as they are and needs 304.
  const std::vector<Case> cases = {
      {"write_header with its extended timestamp", 15,
       [](auto &out, auto &) { return write_header(out, 3, 0, 0x01000000, 0, 0, 0); }},
      {"write_payload", 301,
       [&](auto &out, auto &) { return write_payload(out, 3, p300, 128, false, 0); }},
      {"write_message", 313,
       [&](auto &out, auto &) { return write_message(out, command_header(3, 300), p300, 128); }},
      {"write_media_message", 305,
       [&](auto &out, auto &last) {
         return write_media_message(out, last, true, {1, 1, 33}, p300, 128);
       }},
      {"write_message_head", 303,
       [&](auto &out, auto &last) {
         return write_message_head(out, last, true, {1, 1, 33}, 300, p300);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t room = c.room;
    buffer::ByteBuffer out = test::near_full_buffer(room);
    const size_t end = out.write_end();
    // Marks the free space, so a writer that put down some bytes before noticing the lack of room
    // is caught even if it did not commit them.
    std::fill(out.write_ptr(), out.write_ptr() + room, uint8_t{0xEE});
    LastChunkHeaders last;
    // Gives the media writers something to compress against. The same length and type as in the
    // cases lead to format 2, on which the room values for them depend.
    last[kVideoSlot] = {true, 1, 20, 300, 9};
    const LastChunkHeaders before = last;
    EXPECT_EQ(c.write(out, last), Result::Invalid);
    EXPECT_EQ(out.write_end(), end);
    EXPECT_TRUE(
        std::all_of(out.write_ptr(), out.write_ptr() + room, [](uint8_t b) { return b == 0xEE; }));
    // The slot must keep timestamp 20: had it moved to 33, the next delta would count from a
    // message that was not written.
    EXPECT_EQ(last, before);

    // One byte more and it fits exactly.
    buffer::ByteBuffer roomy = test::near_full_buffer(room + 1);
    // Shows that the refusal above was due to the one missing byte and not to the arguments, which
    // are the same here.
    EXPECT_EQ(c.write(roomy, last), Result::Ok);
    EXPECT_EQ(roomy.free_space(), 0u);
  }
}

}  // namespace
}  // namespace kavrel::chunk::writer
