// Enhanced RTMP capability readers in every form, the writers' exact bytes,
// write/read round trips and the server's answer.
#include "ertmp/connect_amf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/amf0_builder.h"
#include "support/bytes.h"

namespace kavrel::ertmp::connect_amf {
namespace {

using buffer::ByteBuffer;
using buffer::ByteReader;
using connect_caps::CodecHints;
using connect_caps::ReconnectPair;
using message::command::ConnectRequest;
using test::Amf;
using test::Exact;
using test::hex;
using test::to_hex;

std::vector<std::string> texts(const FourCcList &list) {
  std::vector<std::string> out;
  // The wildcard is shown as a single star, so the tables below can state expected lists as plain
  // strings.
  for (const FourCcEntry &e : list.used()) out.emplace_back(e.is_wildcard() ? "*" : e.code());
  return out;
}

using MapEntries = std::vector<std::pair<std::string, uint32_t>>;

MapEntries texts(const FourCcInfoMap &map) {
  MapEntries out;
  // Only the first count slots are in use; fourccs and flags are parallel arrays, and the same
  // index in both makes one entry.
  for (uint64_t i = 0; i < map.count; ++i) {
    const FourCcEntry &e = map.fourccs[i];
    out.emplace_back(e.is_wildcard() ? "*" : std::string(e.code()), map.flags[i]);
  }
  return out;
}

// Every reader takes the whole value and nothing after it.
constexpr uint8_t kTrailer = 0xEE;

TEST(CapsExReadTest, Table) {
  // The two odd values mark fields that a reader has not written. In the rows below, {1, 7,
  // 0xBBBB} therefore means that the video hint was set and the audio hint left alone.
  const CodecHints untouched{0, 0xAAAA, 0xBBBB};
  struct Row {
    const char *name;
    Amf value;
    Result expected;
    uint32_t caps_ex;
    CodecHints hints;
  };
  // A Number is the capsEx value itself and leaves the hints alone. An object or a Long String
  // gives 14 and sets the first hint member to 1. A text hint becomes its first four bytes as a
  // number: mp4a is 0x6D703461. The Long String holds two 32-bit numbers, video then audio, and
  // bytes after the eighth are ignored. A fraction is Amf as a plain Number but Protocol as a
  // hint.
  const std::vector<Row> rows = {
      {"Number 3", Amf().num(3), Result::Ok, 3, untouched},
      {"Number 0", Amf().num(0), Result::Ok, 0, untouched},
      {"negative zero", Amf().num(-0.0), Result::Ok, 0, untouched},
      {"Number 4294967295", Amf().num(4294967295.0), Result::Ok, 0xFFFFFFFF, untouched},
      {"Number 3.5", Amf().num(3.5), Result::Amf, 0, {}},
      {"Number -1", Amf().num(-1), Result::Amf, 0, {}},
      {"Number 4294967296", Amf().num(4294967296.0), Result::Amf, 0, {}},
      {"NaN", Amf().num(std::nan("")), Result::Amf, 0, {}},
      {"infinity", Amf().num(INFINITY), Result::Amf, 0, {}},
      {"Number cut", Amf().raw_hex("00 40 08"), Result::Io, 0, {}},
      {"object videoCodecId 7",
       Amf().obj().prop_num("videoCodecId", 7).end(),
       Result::Ok,
       14,
       {1, 7, 0xBBBB}},
      {"object audioCodecFourCC mp4a",
       Amf().obj().prop_str("audioCodecFourCC", "mp4a").end(),
       Result::Ok,
       14,
       {1, 0xAAAA, 0x6D703461}},
      {"object audioCodecId 10",
       Amf().obj().prop_num("audioCodecId", 10).end(),
       Result::Ok,
       14,
       {1, 0xAAAA, 10}},
      {"object videoCodecFourCC of 8 bytes",
       Amf().obj().prop_str("videoCodecFourCC", "hvc1.1.6").end(),
       Result::Ok,
       14,
       {1, 0x68766331, 0xBBBB}},
      {"object String hint of 4096 bytes",
       Amf().obj().prop_str("videoCodecId", "av01" + std::string(4092, 'x')).end(),
       Result::Ok,
       14,
       {1, 0x61763031, 0xBBBB}},
      {"object other keys skipped",
       Amf().obj().prop_str("x", "y").key("z").obj().end().prop_num("videoCodecId", 12).end(),
       Result::Ok,
       14,
       {1, 12, 0xBBBB}},
      {"empty object", Amf().obj().end(), Result::Ok, 14, {1, 0xAAAA, 0xBBBB}},
      {"object videoCodecId 7.5",
       Amf().obj().prop_num("videoCodecId", 7.5).end(),
       Result::Protocol,
       0,
       {}},
      {"object videoCodecId -1",
       Amf().obj().prop_num("videoCodecId", -1).end(),
       Result::Protocol,
       0,
       {}},
      {"object hint String of 2 bytes",
       Amf().obj().prop_str("videoCodecId", "av").end(),
       Result::Amf,
       0,
       {}},
      {"object hint String of 4097 bytes",
       Amf().obj().prop_str("videoCodecId", std::string(4097, 'x')).end(),
       Result::Amf,
       0,
       {}},
      {"object hint String cut",
       Amf().obj().key("videoCodecId").raw_hex("02 00 08 61 76"),
       Result::Amf,
       0,
       {}},
      {"object hint String length cut",
       Amf().obj().key("videoCodecId").raw_hex("02 00"),
       Result::Amf,
       0,
       {}},
      {"object hint Boolean",
       Amf().obj().key("audioCodecId").boolean(true).end(),
       Result::Amf,
       0,
       {}},
      {"object hint missing", Amf().obj().key("audioCodecId"), Result::Io, 0, {}},
      {"object of 257 properties",
       [] {
         // The keys differ, k0 to k256, and none is a hint, so the row fails because of the number
         // of properties and not because of a key or a value.
         Amf a = Amf().obj();
         for (int i = 0; i < 257; ++i) a.key(fmt::format("k{}", i)).null();
         return a.end();
       }(),
       Result::Amf,
       0,
       {}},
      {"Long String of 8 bytes",
       Amf().long_str(std::string("\0\0\0\x07\0\0\0\x0A", 8)),
       Result::Ok,
       14,
       {1, 7, 10}},
      {"Long String of 9 bytes",
       Amf().long_str(std::string("\0\0\0\x07\0\0\0\x0A\xFF", 9)),
       Result::Ok,
       14,
       {1, 7, 10}},
      {"Long String of 7 bytes", Amf().long_str("1234567"), Result::Io, 0, {}},
      {"Long String of 4097 bytes", Amf().long_str(std::string(4097, 'x')), Result::Amf, 0, {}},
      {"Long String cut", Amf().raw_hex("0C 00 00 00 08 00 00"), Result::Amf, 0, {}},
      {"String", Amf().str("12345678"), Result::Amf, 0, {}},
      {"Boolean", Amf().boolean(true), Result::Amf, 0, {}},
      {"marker 0x12", Amf().u8(0x12), Result::Amf, 0, {}},
      {"nothing", Amf(), Result::Io, 0, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Amf bytes = row.value;
    // The extra byte is added only where success is expected. In a failing row it would change the
    // input: the empty value would become an unknown marker and give Amf instead of Io.
    if (row.expected == Result::Ok) bytes.u8(kTrailer);
    Exact body(bytes.bytes());
    ByteReader r = body.reader();
    CodecHints hints = untouched;
    // Starts from a value that no row expects, so a reader that returned Ok without setting it
    // would be noticed.
    uint32_t caps_ex = 0x5555;
    ASSERT_EQ(read_caps_ex(r, hints, caps_ex), row.expected);
    // After a failure the outputs are not looked at, so these rows promise nothing about what
    // caps_ex and the hints hold then.
    if (row.expected != Result::Ok) continue;
    EXPECT_EQ(caps_ex, row.caps_ex);
    EXPECT_EQ(hints, row.hints);
    // Just the trailer is left. A reader that stopped early would leave more than one byte, and
    // one that read too far would leave none.
    EXPECT_EQ(r.remaining(), 1u);
  }
}

TEST(ReconnectReadTest, Table) {
  struct Row {
    const char *name;
    Amf value;
    Result expected;
    ReconnectPair pair;
  };
  // The pair is two 32-bit numbers in network byte order, in a String or a Long String of exactly
  // 8 bytes. Nine bytes are refused here, although the Long String form of capsEx puts up with a
  // ninth. A wrong length gives Io, but a text over the size limit or cut short gives Amf.
  const std::vector<Row> rows = {
      {"String of 8",
       Amf().str(std::string("\x01\x02\x03\x04\0\0\0\x05", 8)),
       Result::Ok,
       {0x01020304, 5}},
      {"Long String of 8",
       Amf().long_str(std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8)),
       Result::Ok,
       {0xFFFFFFFF, 0}},
      {"String of 9", Amf().str("123456789"), Result::Io, {}},
      {"empty String", Amf().str(""), Result::Io, {}},
      {"String of 4097", Amf().str(std::string(4097, 'x')), Result::Amf, {}},
      {"String cut", Amf().raw_hex("02 00 08 00 00"), Result::Amf, {}},
      {"Number", Amf().num(1), Result::Amf, {}},
      {"Object", Amf().obj().end(), Result::Amf, {}},
      {"marker 0x12", Amf().u8(0x12), Result::Amf, {}},
      {"nothing", Amf(), Result::Io, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Amf bytes = row.value;
    if (row.expected == Result::Ok) bytes.u8(kTrailer);
    Exact body(bytes.bytes());
    ByteReader r = body.reader();
    ReconnectPair pair;
    ASSERT_EQ(read_reconnect(r, pair), row.expected);
    if (row.expected != Result::Ok) continue;
    EXPECT_EQ(pair, row.pair);
    EXPECT_EQ(r.remaining(), 1u);
  }
}

Amf strict_of(const std::vector<std::string> &elements) {
  // The count is written first and must match the number of elements that follow. The rows that
  // need a wrong count build their array by hand.
  Amf a = Amf().strict(static_cast<uint32_t>(elements.size()));
  for (const std::string &e : elements) a.str(e);
  return a;
}

TEST(FourCcListReadTest, Table) {
  struct Row {
    const char *name;
    Amf value;
    Result expected;
    std::vector<std::string> entries;
  };
  // Elements under four bytes are passed over, except the star. Five to seven bytes are cut to
  // four, so hvc1x is read as hvc1, and eight bytes fail the whole list. The packed form is a
  // 32-bit count and then a 16-bit length and text per entry: 4 + 2 + 4 + 2 + 1 = 13 bytes for
  // hvc1 and the star.
  const std::vector<Row> rows = {
      {"avc1, *, x, hvc1x",
       strict_of({"avc1", "*", "x", "hvc1x"}),
       Result::Ok,
       {"avc1", "*", "hvc1"}},
      {"short elements passed over", strict_of({"", "ab", "mp3", "Opus"}), Result::Ok, {"Opus"}},
      {"element of 8 bytes", strict_of({"av01.0.1"}), Result::Amf, {}},
      {"element of 7", strict_of({"av01.01"}), Result::Ok, {"av01"}},
      {"16 elements", strict_of(std::vector<std::string>(16, "vp09")), Result::Ok,
       std::vector<std::string>(16, "vp09")},
      {"17 elements", strict_of(std::vector<std::string>(17, "vp09")), Result::Amf, {}},
      {"count 0", Amf().strict(0), Result::Ok, {}},
      {"count cut", Amf().raw_hex("0A 00 00"), Result::Amf, {}},
      {"element a Number", Amf().strict(1).num(1), Result::Amf, {}},
      {"element a Long String", Amf().strict(1).long_str("avc1"), Result::Amf, {}},
      {"element missing", Amf().strict(2).str("avc1"), Result::Io, {}},
      {"packed",
       Amf().long_str(std::string("\0\0\0\x02\0\x04hvc1\0\x01*", 13)),
       Result::Ok,
       {"hvc1", "*"}},
      {"packed with a bad 1-byte entry",
       Amf().long_str(std::string("\0\0\0\x01\0\x01x", 7)),
       Result::Io,
       {}},
      {"packed of 4097 bytes", Amf().long_str(std::string(4097, '\0')), Result::Amf, {}},
      {"String", Amf().str("avc1"), Result::Amf, {}},
      {"Object", Amf().obj().end(), Result::Amf, {}},
      {"nothing", Amf(), Result::Io, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Amf bytes = row.value;
    if (row.expected == Result::Ok) bytes.u8(kTrailer);
    Exact body(bytes.bytes());
    ByteReader r = body.reader();
    FourCcList list;
    // The list is not empty before the read. A reader that appended instead of starting afresh
    // would return old! in front of the expected entries.
    ASSERT_EQ(list.push("old!"), Result::Ok);
    ASSERT_EQ(read_fourcc_list(r, list), row.expected);
    if (row.expected != Result::Ok) continue;
    EXPECT_EQ(texts(list), row.entries);
    EXPECT_EQ(r.remaining(), 1u);
  }
}

TEST(FourCcInfoMapReadTest, Table) {
  Amf seventeen = Amf().obj();
  Amf sixteen = Amf().obj();
  for (int i = 0; i < 17; ++i) {
    // The same key is repeated on purpose. The map does not merge duplicates: sixteen times avc1
    // are sixteen entries with their own flags, and the limit counts entries, not different codes.
    seventeen.prop_num("avc1", i);
    if (i < 16) sixteen.prop_num("avc1", i);
  }
  seventeen.end();
  sixteen.end();
  MapEntries sixteen_entries;
  for (uint32_t i = 0; i < 16; ++i) sixteen_entries.emplace_back("avc1", i);
  struct Row {
    const char *name;
    Amf value;
    Result expected;
    MapEntries entries;
  };
  // The map is stricter than the list: a key under four bytes other than the star is refused, not
  // passed over. Flags are cut toward zero, so 2.9 gives 2, where capsEx refuses 3.5. A strict
  // array has no flags of its own, so each entry gets 7. In the packed form a 32-bit flags value
  // follows each code: 4 + 2 + 4 + 4 = 14 bytes.
  const std::vector<Row> rows = {
      {"object",
       Amf().obj().prop_num("avc1", 7).prop_num("*", 4).end(),
       Result::Ok,
       {{"avc1", 7}, {"*", 4}}},
      {"flags cut toward zero", Amf().obj().prop_num("avc1", 2.9).end(), Result::Ok, {{"avc1", 2}}},
      {"flags 4294967295",
       Amf().obj().prop_num("vp09", 4294967295.0).end(),
       Result::Ok,
       {{"vp09", 0xFFFFFFFF}}},
      {"negative zero", Amf().obj().prop_num("vp09", -0.0).end(), Result::Ok, {{"vp09", 0}}},
      {"key of 5 bytes", Amf().obj().prop_num("hvc1x", 1).end(), Result::Ok, {{"hvc1", 1}}},
      {"key not UTF-8",
       Amf().obj().prop_num("\xFF\xFE\xFD\xFC", 4).end(),
       Result::Ok,
       {{"\xFF\xFE\xFD\xFC", 4}}},
      {"empty object", Amf().obj().end(), Result::Ok, {}},
      {"16 entries", sixteen, Result::Ok, sixteen_entries},
      {"17 entries", seventeen, Result::Amf, {}},
      {"2-byte key", Amf().obj().prop_num("av", 4).end(), Result::Amf, {}},
      {"1-byte key other than *", Amf().obj().prop_num("a", 4).end(), Result::Amf, {}},
      {"empty key with a Number", Amf().obj().prop_num("", 4).end(), Result::Amf, {}},
      {"flags -1", Amf().obj().prop_num("avc1", -1).end(), Result::Amf, {}},
      {"flags 4294967296", Amf().obj().prop_num("avc1", 4294967296.0).end(), Result::Amf, {}},
      {"flags NaN", Amf().obj().prop_num("avc1", std::nan("")).end(), Result::Amf, {}},
      {"flags a String", Amf().obj().prop_str("avc1", "7").end(), Result::Amf, {}},
      // The value is read before the key is judged: a cut value under a bad key is Io.
      {"bad key, value cut", Amf().obj().key("av").raw_hex("00 40"), Result::Io, {}},
      {"value marker missing", Amf().obj().key("avc1"), Result::Io, {}},
      {"key length cut", Amf().obj().u8(0x00), Result::Io, {}},
      {"key length above 255",
       Amf().obj().key(std::string(256, 'k')).num(1).end(),
       Result::Amf,
       {}},
      {"key cut", Amf().obj().raw_hex("00 04 61 76"), Result::Amf, {}},
      {"ECMA array, count ignored",
       Amf().ecma(0).prop_num("Opus", 4).end(),
       Result::Ok,
       {{"Opus", 4}}},
      {"ECMA count cut", Amf().raw_hex("08 00 00"), Result::Amf, {}},
      {"strict array",
       strict_of({"avc1", "*", "hvc1.1"}),
       Result::Ok,
       {{"avc1", 7}, {"*", 7}, {"hvc1", 7}}},
      {"strict array with a 1-byte element", strict_of({"x"}), Result::Amf, {}},
      {"strict array with a 3-byte element", strict_of({"mp3"}), Result::Amf, {}},
      {"strict array of 17", strict_of(std::vector<std::string>(17, "avc1")), Result::Amf, {}},
      {"strict count cut", Amf().raw_hex("0A 00"), Result::Amf, {}},
      {"packed",
       Amf().long_str(std::string("\0\0\0\x01\0\x04"
                                  "avc1\0\0\0\x05",
                                  14)),
       Result::Ok,
       {{"avc1", 5}}},
      {"Number", Amf().num(7), Result::Amf, {}},
      {"Null", Amf().null(), Result::Amf, {}},
      {"marker 0x12", Amf().u8(0x12), Result::Amf, {}},
      {"nothing", Amf(), Result::Io, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Amf bytes = row.value;
    if (row.expected == Result::Ok) bytes.u8(kTrailer);
    Exact body(bytes.bytes());
    ByteReader r = body.reader();
    FourCcInfoMap map;
    // As with the list, an entry from before the read must be gone afterwards, or the comparison
    // of the entries fails.
    map.append(FourCcEntry::of("old!"), 1);
    ASSERT_EQ(read_fourcc_info_map(r, map), row.expected);
    if (row.expected != Result::Ok) continue;
    EXPECT_EQ(texts(map), row.entries);
    EXPECT_EQ(r.remaining(), 1u);
  }
}

TEST(CapsWriteTest, GoldenBytes) {
  FourCcList list;
  ASSERT_EQ(list.push("avc1"), Result::Ok);
  ASSERT_EQ(list.push("*"), Result::Ok);
  ASSERT_EQ(list.push("\xFF\xFF\xFF\xFF"), Result::Ok);
  ASSERT_EQ(list.push("*abc"), Result::Ok);
  ByteBuffer b = ByteBuffer::create();
  ASSERT_EQ(write_fourcc_list(b, list), Result::Ok);
  // The last entry, *abc, is written as the bare star: a code that begins with a star counts as
  // the wildcard.
  EXPECT_EQ(to_hex(b.unread_span()), to_hex(strict_of({"avc1", "*", "????", "*"}).bytes()));

  FourCcInfoMap map;
  map.append(FourCcEntry::of("avc1"), 7);
  map.append(FourCcEntry::wildcard(), 4);
  ByteBuffer m = ByteBuffer::create();
  ASSERT_EQ(write_fourcc_info_map(m, map), Result::Ok);
  // 03 opens the object. Each entry is a 16-bit key length, the key, the Number marker 00 and
  // eight bytes of a double: 40 1C and zeros is 7, 40 10 and zeros is 4. 00 00 09 closes the
  // object.
  EXPECT_EQ(to_hex(m.unread_span()), to_hex(hex("03 00 04 61 76 63 31 00 40 1C 00 00 00 00 00 00"
                                                "00 01 2A 00 40 10 00 00 00 00 00 00 00 00 09")));

  FourCcInfoMap bad;
  bad.append(FourCcEntry::of("avc1"), 1);
  bad.append(FourCcEntry::of("\xFF\xFF\xFF\xFF"), 4);
  ByteBuffer f = ByteBuffer::create();
  // The map refuses the bytes that the list replaces with question marks. The reader does accept
  // such a key, so a map that was read is not always one that can be written.
  EXPECT_EQ(write_fourcc_info_map(f, bad), Result::Amf);
}

TEST(CapsWriteTest, PresentPropertiesOnly) {
  const ErtmpCaps none;
  ErtmpCaps empty_list;  // has fourCcList but nothing in it: no property
  empty_list.has_fourcc_list = true;
  empty_list.has_video_fourcc_info_map = true;
  ErtmpCaps unflagged;  // content without flags is not written
  ASSERT_EQ(unflagged.fourcc_list.push("avc1"), Result::Ok);
  unflagged.video_fourcc_info_map.append(FourCcEntry::of("avc1"), 4);
  unflagged.caps_ex = 3;
  unflagged.reconnect = {1, 2};
  unflagged.codec_hints = {1, 2, 3};
  // The flags alone decide: with them set, a capsEx of 0 and a reconnect pair of zeros are both
  // written, not treated as absent.
  ErtmpCaps zeros;
  zeros.has_caps_ex = true;
  zeros.has_reconnect = true;
  ErtmpCaps wide;
  wide.has_caps_ex = true;
  // The largest 32-bit value, which would come out as -1 if it were turned into a Number by way of
  // a signed type.
  wide.caps_ex = 0xFFFFFFFF;
  wide.codec_hints = {1, 2, 3};  // never written
  struct Row {
    const char *name;
    // The row holds a reference, so the caps objects are declared above the table and have to
    // outlive it.
    const ErtmpCaps &caps;
    std::vector<uint8_t> expected;
  };
  const std::vector<Row> rows = {
      {"nothing set", none, {}},
      {"empty list and map", empty_list, {}},
      {"content without flags", unflagged, {}},
      {"capsEx 0 and reconnect (0, 0)", zeros,
       Amf().prop_num("capsEx", 0).key("reconnect").long_str(std::string(8, '\0')).bytes()},
      {"capsEx as an unsigned value", wide, Amf().prop_num("capsEx", 4294967295.0).bytes()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ByteBuffer b = ByteBuffer::create();
    // The expected bytes hold bare properties, with no object marker in front and no end marker
    // behind. The caller of write_caps has to open and close the object around them.
    ASSERT_EQ(write_caps(b, row.caps), Result::Ok);
    EXPECT_EQ(to_hex(b.unread_span()), to_hex(row.expected));
  }
}

TEST(CapsWriteTest, WriteThenRead) {
  FourCcList list;
  for (const char *code : {"avc1", "*", "hvc1", "Opus", "ac-3"})
    ASSERT_EQ(list.push(code), Result::Ok);
  ByteBuffer b = ByteBuffer::create();
  ASSERT_EQ(write_fourcc_list(b, list), Result::Ok);
  ByteReader r(b.unread_span());
  FourCcList back;
  ASSERT_EQ(read_fourcc_list(r, back), Result::Ok);
  EXPECT_EQ(back, list);
  // The writer must leave nothing that the reader does not take, since stray bytes would be parsed
  // as the next value.
  EXPECT_TRUE(r.at_end());

  FourCcInfoMap map;
  // Fills the map to its limit, so the largest map that can be held must also pass the reader's
  // own limit.
  for (uint32_t i = 0; i < connect_caps::kMaxEntries; ++i) {
    // Codes alternate and repeat, while the factor gives each entry different flags. A lost,
    // merged or swapped entry therefore breaks the comparison.
    map.append(i % 2 ? FourCcEntry::wildcard() : FourCcEntry::of("av01"), i * 1000003u);
  }
  ByteBuffer m = ByteBuffer::create();
  ASSERT_EQ(write_fourcc_info_map(m, map), Result::Ok);
  ByteReader mr(m.unread_span());
  FourCcInfoMap map_back;
  ASSERT_EQ(read_fourcc_info_map(mr, map_back), Result::Ok);
  EXPECT_EQ(map_back, map);
  EXPECT_TRUE(mr.at_end());
}

FourCcEntry entry_of(const std::string &text) {
  // Only the exact text * becomes the wildcard here. A longer text such as *abc goes in as an
  // ordinary code, so answer_caps has to recognise the star itself.
  return text == "*" ? FourCcEntry::wildcard() : FourCcEntry::of(text);
}

ConnectRequest request_with(const std::vector<std::string> &list, std::optional<uint32_t> caps_ex,
                            const MapEntries &map, std::optional<ReconnectPair> reconnect) {
  ConnectRequest q;
  // An empty list or map, or an empty optional, leaves its flag clear. A set flag with nothing
  // behind it cannot be built with this helper.
  if (!list.empty()) {
    q.has_fourcc_list = true;
    // Writes straight into the array and moves the count by hand instead of calling push, so the
    // list passed in must fit the array.
    for (const std::string &e : list) q.fourcc_list.entries[q.fourcc_list.count++] = entry_of(e);
  }
  if (caps_ex) {
    q.has_caps_ex = true;
    q.caps_ex = *caps_ex;
  }
  if (!map.empty()) {
    q.has_video_fourcc_info_map = true;
    for (const auto &[e, flags] : map) q.video_fourcc_info_map.append(entry_of(e), flags);
  }
  if (reconnect) {
    q.has_reconnect = true;
    q.reconnect = *reconnect;
  }
  q.codec_hints = {1, 7, 10};  // never carried over
  return q;
}

TEST(AnswerCapsTest, Table) {
  struct Row {
    const char *name;
    ConnectRequest request;
    std::vector<std::string> list;  // empty: has fourCcList clear
    std::optional<uint32_t> caps_ex;
    bool multitrack;
    MapEntries map;  // empty: has videoFourCcInfoMap clear
    std::optional<ReconnectPair> reconnect;
  };
  // The answer keeps what both sides can do. Of capsEx 0xFF the bits 0x0E remain, and 0x01 joins
  // them only when the request has a reconnect pair, giving 0x0F. Multitrack is on if capsEx is
  // absent, but off for 0x01 and 0x100. A map entry needs a supported code and bit 0x04 in its
  // flags: avc1 with 7 is answered with 4, hvc1 with 3 is dropped.
  const std::vector<Row> rows = {
      {"supported list entries in order",
       request_with({"avc1", "xxxx", std::string("*\0\0\0", 4), "Opus"}, std::nullopt, {},
                    std::nullopt),
       {"avc1", "*", "Opus"},
       std::nullopt,
       true,
       {},
       std::nullopt},
      {"any star entry answers as the wildcard",
       request_with({"*abc"}, std::nullopt, {}, std::nullopt),
       {"*"},
       std::nullopt,
       true,
       {},
       std::nullopt},
      {"capital letters are not supported",
       request_with({"AVC1"}, std::nullopt, {}, std::nullopt),
       {},
       std::nullopt,
       true,
       {},
       std::nullopt},
      {"capsEx 0xFF", request_with({}, 0xFF, {}, std::nullopt), {}, 0x0E, true, {}, std::nullopt},
      {"capsEx 0xFF with reconnect",
       request_with({}, 0xFF, {}, ReconnectPair{3, 4}),
       {},
       0x0F,
       true,
       {},
       ReconnectPair{3, 4}},
      {"capsEx 0x01", request_with({}, 0x01, {}, std::nullopt), {}, 0, false, {}, std::nullopt},
      {"capsEx 0x100", request_with({}, 0x100, {}, std::nullopt), {}, 0, false, {}, std::nullopt},
      {"reconnect only",
       request_with({}, std::nullopt, {}, ReconnectPair{0xFFFFFFFF, 0}),
       {},
       std::nullopt,
       true,
       {},
       ReconnectPair{0xFFFFFFFF, 0}},
      {"map: forwardable supported entries, flags 4",
       request_with({}, std::nullopt, {{"avc1", 7}, {"hvc1", 3}, {"*", 4}, {"xxxx", 4}},
                    std::nullopt),
       {},
       std::nullopt,
       true,
       {{"avc1", 4}, {"*", 4}},
       std::nullopt},
      {"map without the bit 0x04",
       request_with({}, std::nullopt, {{"avc1", 3}, {"*", 0x0B}}, std::nullopt),
       {},
       std::nullopt,
       true,
       {},
       std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ErtmpCaps a = answer_caps(row.request);
    // The flag follows from what is left, not from what was asked. A request with only AVC1 had
    // its flag set, but no entry survives, so the answer has no list at all.
    EXPECT_EQ(a.has_fourcc_list, !row.list.empty());
    EXPECT_EQ(texts(a.fourcc_list), row.list);
    EXPECT_EQ(a.has_caps_ex, row.caps_ex.has_value());
    // Where no capsEx is answered, the value must be 0 as well as the flag clear. This also tells
    // an answered 0 from an absent one, since the flag is checked on its own.
    EXPECT_EQ(a.caps_ex, row.caps_ex.value_or(0));
    EXPECT_EQ(a.multitrack, row.multitrack);
    EXPECT_EQ(a.has_video_fourcc_info_map, !row.map.empty());
    EXPECT_EQ(texts(a.video_fourcc_info_map), row.map);
    EXPECT_EQ(a.has_reconnect, row.reconnect.has_value());
    EXPECT_EQ(a.reconnect, row.reconnect.value_or(ReconnectPair{}));
    // The request always carries hints of {1, 7, 10}, so default hints here show that the answer
    // does not copy them.
    EXPECT_EQ(a.codec_hints, CodecHints{});
  }
  // Content behind a clear flag is not looked at.
  ConnectRequest stale = request_with({"avc1"}, 3, {{"avc1", 4}}, ReconnectPair{1, 1});
  stale.has_fourcc_list = stale.has_caps_ex = stale.has_video_fourcc_info_map =
      stale.has_reconnect = false;
  ErtmpCaps a = answer_caps(stale);
  EXPECT_EQ(a, [] {
    ErtmpCaps expected;
    // With capsEx absent, multitrack is the one field that differs from a default ErtmpCaps;
    // comparing the whole object catches leftovers in the other fields.
    expected.multitrack = true;
    return expected;
  }());
}

}  // namespace
}  // namespace kavrel::ertmp::connect_amf
