// FourCC records: push, the packed Long String forms and the supported set.
#include "ertmp/connect_caps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/amf0_builder.h"
#include "support/bytes.h"

namespace kavrel::ertmp::connect_caps {
namespace {

using test::Amf;
using test::Exact;
using test::hex;

// Entries as texts: "*" for the wildcard, else the four bytes.
std::vector<std::string> texts(const FourCcList &list) {
  std::vector<std::string> out;
  for (const FourCcEntry &e : list.used()) out.emplace_back(e.is_wildcard() ? "*" : e.code());
  return out;
}

// Flags sit in an array parallel to the entries, so one index pairs each entry with its own flags,
// and count bounds the walk.
std::vector<std::pair<std::string, uint32_t>> texts(const FourCcInfoMap &map) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint64_t i = 0; i < map.count; ++i) {
    const FourCcEntry &e = map.fourccs[i];
    out.emplace_back(e.is_wildcard() ? "*" : std::string(e.code()), map.flags[i]);
  }
  return out;
}

TEST(FourCcListTest, Push) {
  struct Row {
    const char *name;
    std::string text;
    Result expected;
    std::string stored;
  };
  // The stored form is five bytes: the code and a zero, or the star padded with zeros. The
  // expected strings give the length 5 because the literal alone would end at its first zero. A
  // longer text keeps its first four bytes, so hvc1.1.6 is stored as hvc1, while shorter ones
  // other than the star are refused.
  const std::vector<Row> rows = {
      {"wildcard", "*", Result::Ok, std::string("*\0\0\0\0", 5)},
      {"four bytes", "avc1", Result::Ok, std::string("avc1\0", 5)},
      {"first four of more", "hvc1.1.6", Result::Ok, std::string("hvc1\0", 5)},
      {"one other byte", "x", Result::Io, ""},
      {"empty", "", Result::Io, ""},
      {"two bytes", "av", Result::Io, ""},
      {"three bytes", "mp3", Result::Io, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    FourCcList list;
    ASSERT_EQ(list.push(row.text), row.expected);
    ASSERT_EQ(list.count, row.expected == Result::Ok ? 1u : 0u);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(std::string(list.entries[0].bytes.data(), 5), row.stored);
    }
  }
  // Repeated avc1 entries fill the list, so duplicates count towards the limit. An empty list
  // accepts the star above, so its refusal here comes from the list being full.
  FourCcList full;
  for (size_t i = 0; i < kMaxEntries; ++i) ASSERT_EQ(full.push("avc1"), Result::Ok);
  EXPECT_EQ(full.push("*"), Result::Io);
  EXPECT_EQ(full.count, kMaxEntries);
}

// The first byte decides: *abc is a wildcard, while a*bc is not.
TEST(FourCcListTest, AnyStarEntryIsTheWildcard) {
  EXPECT_TRUE(FourCcEntry::wildcard().is_wildcard());
  EXPECT_TRUE(FourCcEntry::of("*abc").is_wildcard());
  EXPECT_FALSE(FourCcEntry::of("a*bc").is_wildcard());
}

// A packed list of `count` followed by entries of (length, bytes).
Amf packed(uint32_t count, const std::vector<std::string> &entries) {
  Amf a;
  // The count is written as given and not checked against entries.size(), so a row can promise
  // more entries than it carries, such as 5 with one.
  a.u32(count);
  for (const std::string &e : entries) {
    a.u16(static_cast<uint16_t>(e.size()));
    a.raw(test::bytes_of(e));
  }
  return a;
}

TEST(PackedFourCcListTest, Table) {
  std::vector<std::string> seventeen(17, "avc1");
  seventeen[16] = "hvc1";
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
    std::vector<std::string> entries;
  };
  // A cut or odd entry is not always an error. A length of 3 ends the parse with Ok and the
  // entries read so far, and so does data that runs out, be it half a length field or a length of
  // 4 with two bytes behind it. A one-byte entry other than the star is Io, as is a body too short
  // for the four-byte count.
  const std::vector<Row> rows = {
      {"three bytes", hex("00 00 00"), Result::Io, {}},
      {"count 0", hex("00 00 00 00"), Result::Ok, {}},
      {"count 0 with bytes after", hex("00 00 00 00 00 04 61 76 63 31"), Result::Ok, {}},
      {"two entries", packed(2, {"avc1", "*"}).bytes(), Result::Ok, {"avc1", "*"}},
      {"count 20 with 17 entries: the first 16", packed(20, seventeen).bytes(), Result::Ok,
       std::vector<std::string>(16, "avc1")},
      {"1-byte entry other than *", packed(2, {"avc1", "x"}).bytes(), Result::Io, {}},
      {"entry of length 3 ends the list",
       packed(3, {"avc1", "mp3", "hvc1"}).bytes(),
       Result::Ok,
       {"avc1"}},
      {"fewer entries than the count", packed(5, {"Opus"}).bytes(), Result::Ok, {"Opus"}},
      {"length field cut", Amf(packed(2, {"Opus"})).u8(0).bytes(), Result::Ok, {"Opus"}},
      {"entry bytes cut",
       Amf(packed(2, {"Opus"})).raw_hex("00 04 61 76").bytes(),
       Result::Ok,
       {"Opus"}},
      {"bytes after the entries ignored",
       Amf(packed(1, {"vp09"})).raw_hex("FF FF").bytes(),
       Result::Ok,
       {"vp09"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(row.body);
    FourCcList list;
    // An entry put in beforehand shows that the parser empties the list: old! is missing from the
    // expected entries, even for count 0.
    ASSERT_EQ(list.push("old!"), Result::Ok);
    ASSERT_EQ(parse_packed_fourcc_list(body.span(), list), row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(texts(list), row.entries);
    }
  }
}

// A packed map with flags after each entry.
Amf packed_flags(uint32_t count, const std::vector<std::pair<std::string, uint32_t>> &entries) {
  Amf a;
  a.u32(count);
  for (const auto &[e, flags] : entries) {
    a.u16(static_cast<uint16_t>(e.size()));
    a.raw(test::bytes_of(e));
    // These four bytes are the sole difference from packed(), whose output the map parser also
    // takes, as the form without flags.
    a.u32(flags);
  }
  return a;
}

TEST(PackedFourCcInfoMapTest, Table) {
  using Entries = std::vector<std::pair<std::string, uint32_t>>;
  Entries seventeen(17, {"avc1", 4});
  Entries sixteen(16, {"avc1", 4});
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
    Entries entries;
  };
  // The exact length tells the two forms apart. For one avc1 entry, 4 + 2 + 4 = 10 bytes means no
  // flags and yields 7, 14 bytes means flags are present, and 11 or 15 is Io. With count 17 at
  // most 16 entries are taken, so a seventeenth leaves bytes over and fails, while a body of just
  // sixteen ends in the right place.
  const std::vector<Row> rows = {
      {"with flags", hex("00 00 00 01 00 04 61 76 63 31 00 00 00 05"), Result::Ok, {{"avc1", 5}}},
      {"without flags", hex("00 00 00 01 00 04 61 76 63 31"), Result::Ok, {{"avc1", 7}}},
      {"empty", hex("00 00 00 00"), Result::Ok, {}},
      {"empty with a byte more", hex("00 00 00 00 00"), Result::Io, {}},
      {"one byte more than with flags",
       hex("00 00 00 01 00 04 61 76 63 31 00 00 00 05 00"),
       Result::Io,
       {}},
      {"one byte more than without", hex("00 00 00 01 00 04 61 76 63 31 00"), Result::Io, {}},
      {"fewer than 4 bytes", hex("00 00 01"), Result::Io, {}},
      {"wildcard and a FourCC",
       packed_flags(2, {{"*", 4}, {"hvc1", 3}}).bytes(),
       Result::Ok,
       {{"*", 4}, {"hvc1", 3}}},
      {"wildcard without flags", packed(1, {"*"}).bytes(), Result::Ok, {{"*", 7}}},
      {"1-byte entry other than *", packed_flags(1, {{"x", 4}}).bytes(), Result::Io, {}},
      {"entry of length 2", packed_flags(1, {{"av", 4}}).bytes(), Result::Io, {}},
      // Unlike a list, a map must end where its entries end.
      {"count 17 with 17 entries", packed_flags(17, seventeen).bytes(), Result::Io, {}},
      {"count 17 with 16 entries", packed_flags(17, sixteen).bytes(), Result::Ok, sixteen},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(row.body);
    FourCcInfoMap map;
    map.append(FourCcEntry::of("old!"), 1);
    ASSERT_EQ(parse_packed_fourcc_info_map(body.span(), map), row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(texts(map), row.entries);
    }
  }
  // A bad entry after good ones keeps the good ones (the caller ignores them).
  Exact body(packed_flags(2, {{"avc1", 4}, {"x", 4}}).bytes());
  FourCcInfoMap map;
  ASSERT_EQ(parse_packed_fourcc_info_map(body.span(), map), Result::Io);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(texts(map), (Entries{{"avc1", 4}}));
}

TEST(SupportedFourCcTest, Table) {
  for (const char *yes :
       {".mp3", "Opus", "ac-3", "ec-3", "fLaC", "mp4a", "av01", "avc1", "hvc1", "vp09", "*"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_supported_fourcc(yes));
  }
  // Length and case must match exactly, so avc1 with a trailing space fails, as does opus. The
  // star counts only when alone: *a is refused here although is_wildcard() accepts an entry by its
  // first byte.
  for (const char *no :
       {"mp3 ", "opus", "AVC1", "Hvc1", "avc", "avc1 ", "", "**", "*a", "flac", "vp08", "av1"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_supported_fourcc(no));
  }
}

}  // namespace
}  // namespace kavrel::ertmp::connect_caps
