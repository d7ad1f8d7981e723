// The independent chunk parser: hand-made streams of every header form, the
// faults it must report, and agreement with the library's writer and reader
// over random traffic, however the bytes arrive.
#include "support/chunk_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "chunk/reader.h"
#include "chunk/writer.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/chunk.h"

namespace kavrel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the stream in the pieces `cuts` marks (offsets, ascending), each
// piece from a heap block of its own size.
ChunkParser parse_in_pieces(const Bytes &wire, const std::vector<size_t> &cuts,
                            uint32_t chunk_size = 128) {
  ChunkParser p(chunk_size);
  size_t from = 0;
  // Runs once more than there are cuts, the last time up to the end of the stream. With 5 bytes
  // and a cut at 2 the pieces are [0,2) and [2,5); without cuts the whole stream is one piece.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : wire.size();
    Exact piece(std::span<const uint8_t>(wire).subspan(from, to - from));
    p.feed(piece.span());
    from = to;
  }
  return p;
}

std::vector<size_t> every_byte(size_t n) {
  std::vector<size_t> cuts;
  // Cuts lie strictly inside the stream: n = 4 gives 1, 2, 3 and so four pieces, while n = 0 or 1
  // gives none.
  for (size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

std::vector<size_t> random_cuts(size_t n, std::mt19937 &rng) {
  std::vector<size_t> cuts;
  // Steps are 1 to 700 bytes, so cuts ascend strictly and no piece is empty. The same generator
  // state gives the same cuts again.
  for (size_t at = 1 + rng() % 700; at < n; at += 1 + rng() % 700) cuts.push_back(at);
  return cuts;
}

ParsedMessage msg(uint32_t csid, uint8_t type, uint32_t msid, uint32_t ts, uint8_t format,
                  Bytes payload) {
  return {csid, type, msid, ts, format, std::move(payload)};
}

// A format-0 header on a one-byte chunk stream id, timestamp below 0xFFFFFF.
Bytes fmt0(uint8_t csid, uint32_t ts, uint32_t length, uint8_t type, uint32_t msid) {
  // The chunk stream id must stay below 64, so that the top two bits of the first byte remain 0
  // for format 0. Length and timestamp go high byte first, but the message stream id goes low byte
  // first: 1 becomes 01 00 00 00. Only its lower 16 bits are written. The header takes 12 bytes.
  return Amf()
      .u8(csid)
      .u8(static_cast<uint8_t>(ts >> 16))
      .u16(static_cast<uint16_t>(ts))
      .u8(static_cast<uint8_t>(length >> 16))
      .u16(static_cast<uint16_t>(length))
      .u8(type)
      .u8(static_cast<uint8_t>(msid))
      .u8(static_cast<uint8_t>(msid >> 8))
      .u16(0)
      .bytes();
}

// The whole message: csid 2, message stream 0.
Bytes control(uint8_t type, Bytes body) {
  // No continuation headers are added, so the body must fit the chunk size in force at that point
  // of the stream.
  return concat({fmt0(2, 0, static_cast<uint32_t>(body.size()), type, 0), body});
}

// want lists messages in the order they complete, which can differ from the order they start. The
// chunk size afterwards stays at 128 unless the stream changes it.
struct Good {
  const char *name;
  Bytes wire;
  std::vector<ParsedMessage> want;
  uint32_t chunk_size_after = 128;
};

// Lets GoogleTest name the case in failure output and not dump its fields.
void PrintTo(const Good &c, std::ostream *os) { *os << c.name; }

std::vector<Good> good_cases() {
  // 129 and 130 are just over the default chunk size of 128, so they leave a continuation of 1 or
  // 2 bytes. The lengths all differ, so a payload given to the wrong message shows up.
  const Bytes p130 = pattern(130, 1), p129 = pattern(129, 2), p200 = pattern(200, 3),
              p300 = pattern(300, 4), p256 = pattern(256, 5);
  std::vector<Good> cases;
  // The low six bits of the first byte choose the form: 3 is the id itself, 0 means one more byte
  // follows and 1 means two more, low byte first. The third header therefore gives 64 + 0x0A + 256
  // * 0x01 = 330.
  cases.push_back({"three_basic_header_forms",
                   hex("03 00000A 000002 14 01000000 AABB"
                       "00 10 000014 000001 08 00000000 CC"      // 64 + 0x10
                       "01 0A01 00001E 000001 09 02000000 DD"),  // 64 + 10 + 256
                   {msg(3, 20, 1, 10, 0, hex("AABB")), msg(80, 8, 0, 20, 0, hex("CC")),
                    msg(330, 9, 2, 30, 0, hex("DD"))}});
  // The top two bits of the first byte hold the format, so 44, 84 and C4 are formats 1, 2 and 3 on
  // chunk stream 4. Its timestamps run 1000, 1020, 1030, 1040. On stream 5, format 3 directly
  // follows format 0, so 1000 is added to itself.
  cases.push_back({"deltas_of_formats_1_2_3",
                   hex("04 0003E8 000001 08 01000000 11"
                       "44 000014 000002 08 2233"  // +20, new length
                       "84 00000A 4455"            // +10, same length and type
                       "C4 6677"                   // starts a message: +10 again
                       "05 0003E8 000001 12 01000000 01"
                       "C5 02"),  // after format 0, the absolute value is the delta
                   {msg(4, 8, 1, 1000, 0, hex("11")), msg(4, 8, 1, 1020, 1, hex("2233")),
                    msg(4, 8, 1, 1030, 2, hex("4455")), msg(4, 8, 1, 1040, 3, hex("6677")),
                    msg(5, 18, 1, 1000, 0, hex("01")), msg(5, 18, 1, 2000, 3, hex("02"))}});
  // 47 is format 1 on stream 7, which has no history. The delta 5 then counts from timestamp 0,
  // and the message stream id is taken as 0.
  cases.push_back({"format_1_opens_a_chunk_stream",
                   hex("47 000005 000001 14 99"),
                   {msg(7, 20, 0, 5, 1, hex("99"))}});
  // Both messages are open at once, with 2 bytes of the first and 1 of the second outstanding.
  // Partial payloads and remembered headers must be kept apart by chunk stream id.
  cases.push_back({"interleaved_continuations",
                   concat({fmt0(3, 0, 130, 20, 0), part(p130, 0, 128), fmt0(4, 7, 129, 9, 1),
                           part(p129, 0, 128), hex("C3"), part(p130, 128, 130), hex("C4"),
                           part(p129, 128, 129)}),
                   {msg(3, 20, 0, 0, 0, p130), msg(4, 9, 1, 7, 0, p129)}});
  // FFFFFF in the timestamp field says that the real 32-bit value follows the header.
  // Continuations repeat those four bytes, which must not be taken for payload. The second message
  // adds 0x1000000 to 0x1000000 and gets 0x2000000.
  cases.push_back(
      {"extended_timestamp_on_every_continuation",
       concat({hex("06 FFFFFF 000082 09 01000000 01000000"), part(p130, 0, 128), hex("C6 01000000"),
               part(p130, 128, 130),
               // A new message in format 3 adds the extended value.
               hex("C6 01000000"), part(p130, 0, 128), hex("C6 01000000"), part(p130, 128, 130)}),
       {msg(6, 9, 1, 0x1000000, 0, p130), msg(6, 9, 1, 0x2000000, 3, p130)}});
  // Timestamps are added modulo 2^32: 4,294,967,000 + 1,000 - 4,294,967,296 = 704.
  cases.push_back({"timestamps_wrap",
                   hex("08 FFFFFF 000001 12 00000000 FFFFFED8 AA"  // 4,294,967,000
                       "88 0003E8 BB"),                            // + 1000
                   {msg(8, 18, 0, 4294967000u, 0, hex("AA")), msg(8, 18, 0, 704, 2, hex("BB"))}});
  // The abort on chunk stream 2 names stream 3 and drops its 128 collected bytes, but not its
  // header. The next C3 therefore starts a new message with the old length, and all 200 bytes have
  // to be sent again.
  cases.push_back({"abort_then_format_3_restarts",
                   concat({fmt0(3, 0, 200, 20, 0), part(p200, 0, 128), control(2, hex("00000003")),
                           hex("C3"), part(p200, 0, 128), hex("C3"), part(p200, 128, 200)}),
                   {msg(2, 2, 0, 0, 0, hex("00000003")), msg(3, 20, 0, 0, 3, p200)}});
  // 0xC8 is 200. The open message has 172 bytes left, which now fit in one chunk. A parser still
  // working with 128 would look for another header inside them.
  cases.push_back({"chunk_size_changes_inside_another_message",
                   concat({fmt0(4, 0, 300, 9, 1), part(p300, 0, 128), control(1, hex("000000C8")),
                           hex("C4"), part(p300, 128, 300)}),
                   {msg(2, 1, 0, 0, 0, hex("000000C8")), msg(4, 9, 1, 0, 0, p300)},
                   200});
  // With chunk size 1, a header byte stands before each payload byte after the first. The second
  // SetChunkSize has the body 00 00 01 00, or 256, and takes effect only after its fourth chunk,
  // so the last payload travels whole.
  cases.push_back(
      {"chunk_size_one_and_back",
       concat({control(1, hex("00000001")), fmt0(3, 0, 3, 20, 0), hex("AA C3 BB C3 CC"),
               // The SetChunkSize itself is cut into 1-byte chunks.
               fmt0(2, 0, 4, 1, 0), hex("00 C2 00 C2 01 C2 00"), fmt0(3, 0, 256, 20, 0), p256}),
       {msg(2, 1, 0, 0, 0, hex("00000001")), msg(3, 20, 0, 0, 0, hex("AABBCC")),
        msg(2, 1, 0, 0, 0, hex("00000100")), msg(3, 20, 0, 0, 0, p256)},
       256});
  // A message of length 0 is complete as soon as its header is. The C3 after it therefore opens
  // another message and continues nothing.
  cases.push_back(
      {"empty_messages",
       hex("03 000001 000000 14 00000000"
           "C3"                        // starts one more: timestamp 1 + 1
           "43 000001 000001 14 EE"),  // and format 1 adds 1 again
       {msg(3, 20, 0, 1, 0, {}), msg(3, 20, 0, 2, 3, {}), msg(3, 20, 0, 3, 1, hex("EE"))}});
  return cases;
}

class GoodStreamTest : public testing::TestWithParam<Good> {};

TEST_P(GoodStreamTest, SameMessagesWholeByteByByteAndSplitAnywhere) {
  const Good &c = GetParam();
  // Feeds the stream whole, then byte by byte, then with one split at each inner offset. A stream
  // of n bytes is thus parsed n + 1 times, and a header or payload broken at an awkward place
  // cannot hide.
  std::vector<std::vector<size_t>> feeds = {{}, every_byte(c.wire.size())};
  for (size_t at = 1; at < c.wire.size(); ++at) feeds.push_back({at});
  for (const auto &cuts : feeds) {
    SCOPED_TRACE(cuts.size() == 1 ? "split at " + std::to_string(cuts[0])
                                  : std::to_string(cuts.size() + 1) + " pieces");
    ChunkParser p = parse_in_pieces(c.wire, cuts);
    ASSERT_FALSE(p.failed()) << p.error();
    EXPECT_EQ(p.messages(), c.want);
    EXPECT_TRUE(p.at_message_boundary());
    // All input must be consumed: bytes held back at the end would mean the parser misjudged a
    // length.
    EXPECT_EQ(p.parsed_bytes(), c.wire.size());
    EXPECT_EQ(p.chunk_size(), c.chunk_size_after);
  }
  // Every case ends inside a chunk when its last byte is missing.
  ChunkParser cut = parse_in_pieces(Bytes(c.wire.begin(), c.wire.end() - 1), {});
  EXPECT_FALSE(cut.at_message_boundary());
  EXPECT_EQ(cut.messages().size(), c.want.size() - 1);
  // take_messages hands the list over and leaves the parser's own list empty, as the next check
  // shows.
  EXPECT_EQ(cut.take_messages().size(), c.want.size() - 1);
  EXPECT_TRUE(cut.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, GoodStreamTest, testing::ValuesIn(good_cases()),
                         [](const testing::TestParamInfo<Good> &i) { return i.param.name; });

// error is only a fragment, since the full text also carries the byte offset. messages_before
// counts what completed before the fault and must still be available.
struct Bad {
  const char *name;
  Bytes wire;
  const char *error;  // part of error()
  size_t messages_before = 0;
};

void PrintTo(const Bad &c, std::ostream *os) { *os << c.name; }

std::vector<Bad> bad_cases() {
  // Fills exactly one default chunk. Placed after a header announcing 200 bytes, it leaves 72
  // outstanding and the message open.
  const Bytes p = pattern(128, 9);
  // Formats 2 and 3 take their length from an earlier header, so a new stream cannot start with
  // them. Inside an open message only format 3 may continue it, with the extended timestamp
  // repeated unchanged: 0x01000001 is 16777217 where 16777216 was due. The 3-byte SetChunkSize
  // follows one complete message, hence the count of 1.
  return {
      {"format_2_on_a_new_stream", hex("82 000001"), "without an earlier"},
      {"format_3_on_a_new_stream", hex("C3"), "without an earlier"},
      {"format_2_inside_a_message", concat({fmt0(3, 0, 200, 20, 0), p, hex("83 000001")}),
       "inside an unfinished message of 128/200"},
      {"format_0_inside_a_message",
       concat({fmt0(3, 0, 200, 20, 0), p, fmt0(3, 0, 1, 20, 0), hex("00")}),
       "inside an unfinished message"},
      {"continuation_with_another_extended_value",
       concat({hex("06 FFFFFF 000082 09 01000000 01000000"), p, hex("C6 01000001 0000")}),
       "repeats extended timestamp 16777217"},
      {"set_chunk_size_0", control(1, hex("00000000")), "SetChunkSize 0"},
      {"set_chunk_size_top_bit", control(1, hex("80000000")), "SetChunkSize 2147483648"},
      {"set_chunk_size_of_3_bytes",
       concat({fmt0(3, 0, 1, 20, 0), hex("00"), control(1, hex("000080"))}), "with 3 body bytes",
       1},
  };
}

class BadStreamTest : public testing::TestWithParam<Bad> {};

TEST_P(BadStreamTest, ReportedAtTheFaultyChunkAndSticky) {
  const Bad &c = GetParam();
  // The fault must be reported alike whether its bytes arrive together or one at a time.
  for (const auto &cuts : {std::vector<size_t>{}, every_byte(c.wire.size())}) {
    SCOPED_TRACE(cuts.empty() ? "whole" : "byte by byte");
    ChunkParser p = parse_in_pieces(c.wire, cuts);
    ASSERT_TRUE(p.failed());
    EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    EXPECT_EQ(p.messages().size(), c.messages_before);
    // The offset is the faulty chunk's start: nothing of it counts as parsed.
    EXPECT_EQ(p.error().rfind("at byte " + std::to_string(p.parsed_bytes()) + ":", 0), 0u)
        << p.error();
    // These bytes form a valid one-byte message on their own. They are refused because a failed
    // parser stays failed, having lost its place in the stream.
    EXPECT_FALSE(p.feed(hex("03 000000 000001 14 00000000 00")));
    EXPECT_EQ(p.messages().size(), c.messages_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, BadStreamTest, testing::ValuesIn(bad_cases()),
                         [](const testing::TestParamInfo<Bad> &i) { return i.param.name; });

// The library's reader over the same bytes, applying SetChunkSize as a
// connection does.
std::vector<ParsedMessage> library_read(const Bytes &wire, uint32_t chunk_size) {
  chunk::state::ChunkStreams table;
  table.set_chunk_size(chunk_size);
  buffer::ByteBuffer rx = exact_buffer(wire);
  std::vector<ParsedMessage> out;
  for (;;) {
    // A chunk that does not finish its message uses up bytes without reporting one. The loop may
    // stop only when there is neither a message nor progress, so the count is taken before the
    // read.
    const size_t before = rx.unread();
    chunk::state::MessageHeader h;
    std::span<const uint8_t> payload;
    // An EXPECT is needed because ASSERT returns without a value, which this function's return
    // type does not allow.
    EXPECT_EQ(chunk::reader::read_chunk(rx, table, h, payload), Result::Ok);
    if (h.present) {
      // The format is set to 0 as a filler, which expect_agreement replaces before comparing.
      out.push_back({h.chunk_stream_id, h.type_id, h.message_stream_id, h.timestamp, 0,
                     table.find(h.chunk_stream_id)->take_last_message()});
      // The new size has to be in place before the next chunk is read. The body is taken high byte
      // first, so 00 00 10 00 gives 4096.
      if (h.type_id == 1) {
        const Bytes &b = out.back().payload;
        table.set_chunk_size(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
                             b[3]);
      }
    } else if (rx.unread() == before) {
      break;
    }
  }
  EXPECT_EQ(rx.unread(), 0u);
  return out;
}

// The parser's messages are the writer's input, stream by stream, each in
// the header format the writer chose; and in completion order they are the
// library reader's messages.
void expect_agreement(const ChunkParser &p,
                      const std::map<uint32_t, std::vector<SentMessage>> &sent,
                      const std::vector<ParsedMessage> &library) {
  ASSERT_FALSE(p.failed()) << p.error();
  EXPECT_TRUE(p.at_message_boundary());
  // Holds the position reached in the sent list of each chunk stream, starting at 0. Interleaving
  // changes the order between streams but not within one, so messages can only be matched per
  // stream.
  std::map<uint32_t, size_t> next;
  size_t total = 0;
  for (const auto &[id, list] : sent) total += list.size();
  // With both counts equal to the total, indexing the two lists by k below stays in range.
  ASSERT_EQ(p.messages().size(), total);
  ASSERT_EQ(library.size(), total);
  for (size_t k = 0; k < total; ++k) {
    const ParsedMessage &m = p.messages()[k];
    SCOPED_TRACE(testing::Message() << "message " << k << " " << m);
    const auto &list = sent.at(m.chunk_stream_id);
    size_t &i = next[m.chunk_stream_id];
    // Equal totals do not rule out one stream having too many messages and another too few, so the
    // position is checked before use.
    ASSERT_LT(i, list.size());
    const SentMessage &want = list[i++];
    EXPECT_EQ(m.timestamp, want.timestamp);
    EXPECT_EQ(m.message_stream_id, want.message_stream_id);
    EXPECT_EQ(m.type_id, want.type_id);
    EXPECT_EQ(m.format, want.format);
    EXPECT_EQ(m.payload, want.payload);
    ParsedMessage lib = library[k];
    lib.format = m.format;  // the reader reports the completing chunk's format
    EXPECT_EQ(lib, m);
  }
}

class AgreementTest : public testing::TestWithParam<TrafficConfig> {};

TEST_P(AgreementTest, RandomTrafficWholeByteByByteAndInRandomPieces) {
  const TrafficConfig c = GetParam();
  const Traffic t = make_traffic(c.seed, c.chunk_size, c.compression, 300, false);
  SCOPED_TRACE(testing::Message() << "formats " << t.formats[0] << "/" << t.formats[1] << "/"
                                  << t.formats[2] << " extended " << t.extended);
  // The traffic has every header form the writer makes.
  ASSERT_GT(t.extended, 10u);
  // Formats 1 and 2 are required only with header compression on. Without these minimum counts the
  // test could pass on traffic that hardly uses them.
  if (c.compression) {
    ASSERT_GT(t.formats[1], 5u);
    ASSERT_GT(t.formats[2], 5u);
  }
  const std::vector<ParsedMessage> library = library_read(t.wire, c.chunk_size);
  // Seeding from the configuration makes the random cuts repeat on the next run, so a failure can
  // be reproduced.
  std::mt19937 rng(c.seed);
  expect_agreement(parse_in_pieces(t.wire, {}, c.chunk_size), t.sent, library);
  expect_agreement(parse_in_pieces(t.wire, every_byte(t.wire.size()), c.chunk_size), t.sent,
                   library);
  expect_agreement(parse_in_pieces(t.wire, random_cuts(t.wire.size(), rng), c.chunk_size), t.sent,
                   library);
}

INSTANTIATE_TEST_SUITE_P(
    ChunkSizes, AgreementTest,
    testing::Values(TrafficConfig{128, true, 11}, TrafficConfig{128, false, 12},
                    TrafficConfig{128, true, 13}, TrafficConfig{4096, true, 14},
                    TrafficConfig{4096, false, 15}, TrafficConfig{4096, true, 16}),
    [](const auto &info) { return traffic_name(info.param); });

// Segments of random traffic at different chunk sizes, each announced by a
// SetChunkSize that the writer frames at the size before it.
TEST(ChunkParserTest, FollowsSetChunkSizeAcrossSegments) {
  // Starts at 128, the size the parser and the library reader begin with below, so the first
  // segment needs no announcement. The list moves both up and down and includes 1, where payloads
  // are cut into single bytes.
  const uint32_t sizes[] = {128, 4096, 1, 300, 20000, 129};
  Bytes wire;
  std::map<uint32_t, std::vector<SentMessage>> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const Traffic t = make_traffic(100 + static_cast<uint32_t>(i), sizes[i], true, 60, false);
    wire.insert(wire.end(), t.wire.begin(), t.wire.end());
    for (const auto &[id, list] : t.sent) sent[id].insert(sent[id].end(), list.begin(), list.end());
    // The last segment has no successor to announce, so six segments have five SetChunkSize
    // messages between them.
    if (i + 1 == std::size(sizes)) break;
    const Bytes body = Amf().u32(sizes[i + 1]).bytes();
    buffer::ByteBuffer enc = buffer::ByteBuffer::create();
    // Framed at the size still in force: after the segment of size 1, the four bytes announcing
    // 300 go out as four chunks.
    ASSERT_EQ(chunk::writer::write_message(enc, {2, 0, 4, 0, 0, 1, false}, body, sizes[i]),
              Result::Ok);
    wire.insert(wire.end(), enc.unread_span().begin(), enc.unread_span().end());
    // The announcement joins the expected messages of chunk stream 2 only after the segment before
    // it was appended, which keeps that stream's list in wire order.
    sent[2].push_back({0, 0, 1, body, 0});
  }
  // Only the starting size is passed. The reader has to pick up the later ones from the stream,
  // just as the parser does.
  const std::vector<ParsedMessage> library = library_read(wire, 128);
  std::mt19937 rng(7);
  expect_agreement(parse_in_pieces(wire, {}), sent, library);
  expect_agreement(parse_in_pieces(wire, every_byte(wire.size())), sent, library);
  expect_agreement(parse_in_pieces(wire, random_cuts(wire.size(), rng)), sent, library);
  // The size announced last must remain in force after the whole stream.
  EXPECT_EQ(parse_in_pieces(wire, {}).chunk_size(), 129u);
}

}  // namespace
}  // namespace kavrel::test
