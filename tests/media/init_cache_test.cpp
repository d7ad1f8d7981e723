// onMetaData recognition and colour information in video metadata packets,
// over AMF0 built with the library's own writers.
#include "media/init_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "buffer/byte_buffer.h"
#include "media/fixtures.h"
#include "message/amf0.h"
#include "support/bytes.h"

namespace kavrel::media::init_cache {
namespace {

using test::ExactBytes;
using test::hex;

// Appends AMF0 values; a refused write fails the test.
class Amf {
 public:
  // Appends bytes exactly as spelled in hex, with no check that they form a value. The malformed
  // rows depend on this: a marker no writer here offers, such as 0D or 12, a number cut short
  // after two of its eight payload bytes, or stray FF bytes after an object has closed.
  Amf &raw(std::string_view hex_text) {
    expect(out_.append(hex(hex_text)));
    return *this;
  }
  Amf &str(std::string_view s) { return expect(amf0::write_string(out_, s)); }
  Amf &long_str(std::string_view s) { return expect(amf0::write_long_string(out_, s)); }
  Amf &num(double v) { return expect(amf0::write_number(out_, v)); }
  Amf &boolean(bool v) { return expect(amf0::write_boolean(out_, v)); }
  // The AMF0 undefined value is a bare marker with no payload, so this single byte is the whole
  // value.
  Amf &undefined() { return raw("06"); }
  Amf &obj() { return expect(amf0::write_object_start(out_)); }
  // A property name carries a length but no type marker, so it only makes sense inside an object
  // and the next call must write its value. Calling this without obj() first is allowed, which the
  // read_color_object tests use to start inside an object.
  Amf &key(std::string_view k) { return expect(amf0::write_property_name(out_, k)); }
  // Closes the innermost open object only, so each obj() needs its own end(). The builder does not
  // track nesting, and leaving one out is how the row without an end marker is made.
  Amf &end() { return expect(amf0::write_object_end(out_)); }
  // Copies the bytes out, so the vector stays valid after the temporary builder it usually came
  // from is gone. Nothing is consumed from the buffer.
  std::vector<uint8_t> bytes() {
    auto span = out_.unread_span();
    return {span.begin(), span.end()};
  }

 private:
  // Returns the builder so that calls chain. The check has to be EXPECT, because ASSERT returns
  // without a value and cannot be used in a function that returns a reference; after a refused
  // write the chain therefore goes on and the test fails at its end.
  Amf &expect(Result rc) {
    EXPECT_EQ(rc, Result::Ok);
    return *this;
  }
  buffer::ByteBuffer out_ = buffer::ByteBuffer::create();
};

// The accepted forms are the text onMetaData as the first value, or @setDataFrame followed by
// onMetaData as the second. Either text may be a short or a long string, and nothing need follow
// the name. The match is exact, so another case or one extra NUL byte is refused, and input that
// is cut short gives false and no error.
TEST(IsMetadata, Table) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    bool want;
  };
  // Texts of 63 and 64 bytes probe both sides of a length boundary. Neither is a known name, so
  // both must give false, whichever string form holds them.
  const std::string text63(63, 'x');
  const std::string text64(64, 'x');
  const Row rows[] = {
      {"empty", {}, false},
      {"onMetaData", Amf().str("onMetaData").obj().end().bytes(), true},
      {"onMetaData alone", Amf().str("onMetaData").bytes(), true},
      {"onMetaData as a long string", hex("0C 0000000A 6F6E4D65746144617461"), true},
      {"set data frame", Amf().str("@setDataFrame").str("onMetaData").obj().end().bytes(), true},
      {"set data frame, long string", Amf().str("@setDataFrame").long_str("onMetaData").bytes(),
       true},
      {"set data frame as a long string", Amf().long_str("@setDataFrame").str("onMetaData").bytes(),
       true},
      {"set data frame, other text", Amf().str("@setDataFrame").str("onCuePoint").bytes(), false},
      {"set data frame alone", Amf().str("@setDataFrame").bytes(), false},
      {"set data frame, a number", Amf().str("@setDataFrame").num(1).bytes(), false},
      {"set data frame, 64-byte text", Amf().str("@setDataFrame").str(text64).bytes(), false},
      {"set data frame, cut short", hex("02 000D 40736574446174614672616D65 02 000A 6F6E4D65"),
       false},
      {"first text of 63 bytes", Amf().str(text63).bytes(), false},
      {"first text of 64 bytes", Amf().str(text64).bytes(), false},
      {"long string of 64 bytes", Amf().long_str(text64).bytes(), false},
      {"long string length past the end", hex("0C FFFFFFFF 6F6E"), false},
      {"other case", Amf().str("onmetadata").bytes(), false},
      {"trailing NUL", Amf().str(std::string("onMetaData\0", 11)).bytes(), false},
      {"onCuePoint", Amf().str("onCuePoint").bytes(), false},
      {"number first", Amf().num(1).str("onMetaData").bytes(), false},
      {"string cut short", hex("02 000A 6F6E4D657461"), false},
      {"length cut short", hex("02 00"), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    // The size is passed separately from the data, so a string whose length field runs past it,
    // such as FFFFFFFF with two bytes present, must be refused from the size alone.
    EXPECT_EQ(is_metadata(bytes.data(), bytes.size()), row.want);
  }
}

// A video metadata packet: header byte, FourCC, then the AMF0 data.
std::vector<uint8_t> packet(std::string_view head, Amf amf) {
  // The head is written in hex and is not checked, so a row can pick the header byte freely. With
  // the same data behind it, 94 and D4 are read as metadata while 90, 91 and 17 give no result.
  return test::concat({hex(head), amf.bytes()});
}

// "colorInfo" String then an Object holding "colorConfig" with the given numbers.
Amf with_config(std::initializer_list<std::pair<const char *, double>> values) {
  Amf a;
  // Leaves two objects open, the outer one and colorConfig, and both are closed further down. The
  // colour numbers thus sit one level below the object that follows the string.
  a.str("colorInfo").obj().key("colorConfig").obj();
  for (const auto &[k, v] : values) a.key(k).num(v);
  // The first end closes colorConfig and the second the outer object. The hdrCll property between
  // them makes the parser carry on in the outer object after the nested one and step over a value
  // it has no use for, without losing the nested result.
  a.end().key("hdrCll").boolean(true).end();
  return a;
}

// A field that is not given becomes 1, so primaries of 9 alone give 9, 1, 1. Undefined or an empty
// object gives 1, 1, 1, but an object with properties and none of them usable gives no result. A
// level's own values replace a nested result as a whole and are not merged with it: colorConfig
// with primaries 9 beside a matrix of 2 gives 1, 1, 2. With two nested results the later one
// stands, so 3 and then 4 gives 4.
TEST(ParseColorInfo, Table) {
  using C = ColorInfo;
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    // The order is primaries, transfer, matrix. An empty optional means the packet yields no
    // colour information, which is a different outcome from the defaults 1, 1, 1.
    std::optional<ColorInfo> want;
  };
  // Every ordered comparison with NaN is false, so a range check that only looks for values below
  // 0 or above 65535 would let it through, and converting it to an integer is undefined. The row
  // holds the parser to refusing it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinity must fail the upper bound. The bound applies before the fraction is dropped: 9.7
  // becomes 9, yet 65535.5 is refused although it would truncate to 65535. Negative zero counts as
  // 0 and passes.
  const double inf = std::numeric_limits<double>::infinity();
  // clang-format off
  std::vector<Row> rows = {
      {"empty", {}, std::nullopt},
      {"legacy tag", packet("17 61766331", Amf().str("colorInfo").undefined()), std::nullopt},
      {"header only", hex("94 61766331"), std::nullopt},
      {"header cut short", hex("94 6176"), std::nullopt},
      {"undefined", packet("94 61766331", Amf().str("colorInfo").undefined()), C{1, 1, 1}},
      {"command frame metadata", packet("D4 61766331", Amf().str("colorInfo").undefined()),
       C{1, 1, 1}},
      {"coded frames", packet("91 61766331", Amf().str("colorInfo").undefined()), std::nullopt},
      {"sequence start", packet("90 61766331", Amf().str("colorInfo").undefined()), std::nullopt},
      {"colour config", packet("94 68766331", with_config({{"colorPrimaries", 9},
                                                          {"transferCharacteristics", 16},
                                                          {"matrixCoefficients", 9}})),
       C{9, 16, 9}},
      {"out of range", packet("94 68766331", with_config({{"colorPrimaries", 9},
                                                         {"transferCharacteristics", 70000},
                                                         {"matrixCoefficients", 9}})),
       std::nullopt},
      {"only primaries", packet("94 68766331", with_config({{"colorPrimaries", 9}})), C{9, 1, 1}},
      {"fraction dropped",
       packet("94 68766331", with_config({{"colorPrimaries", 9.7}, {"matrixCoefficients", 0}})),
       C{9, 1, 0}},
      {"largest value", packet("94 68766331", with_config({{"colorPrimaries", 65535}})),
       C{65535, 1, 1}},
      {"just above the largest", packet("94 68766331", with_config({{"colorPrimaries", 65535.5}})),
       std::nullopt},
      {"negative zero", packet("94 68766331", with_config({{"colorPrimaries", -0.0}})), C{0, 1, 1}},
      {"negative", packet("94 68766331", with_config({{"colorPrimaries", -1}})), std::nullopt},
      {"65536", packet("94 68766331", with_config({{"colorPrimaries", 65536}})), std::nullopt},
      {"not a number", packet("94 68766331", with_config({{"colorPrimaries", nan}})), std::nullopt},
      {"infinite", packet("94 68766331",
                          with_config({{"colorPrimaries", inf}})),
       std::nullopt},
      {"empty object", packet("94 61766331", Amf().str("colorInfo").obj().end()), C{1, 1, 1}},
      {"a number after the string", packet("94 61766331", Amf().str("colorInfo").num(1)),
       std::nullopt},
      {"another string", packet("94 61766331", Amf().str("colorInfx").undefined()), std::nullopt},
      {"a number first", packet("94 61766331", Amf().num(9)), std::nullopt},
      {"not a marker", hex("94 61766331 12 00"), std::nullopt},
      {"three levels from an object",
       packet("94 61766331",
              Amf().obj().key("colorInfo").obj().key("colorConfig").obj()
                  .key("colorPrimaries").num(12)
                  .end().end().end()),
       C{12, 1, 1}},
      {"a fourth level is skipped",
       packet("94 61766331", Amf()
                                 .obj().key("colorInfo").obj().key("colorConfig").obj()
                                 .key("colorInfo")
                                 .obj().key("colorPrimaries").num(12).end().end().end().end()),
       std::nullopt},
      {"own values win over nested ones",
       packet("94 61766331", Amf().obj().key("colorConfig").obj().key("colorPrimaries").num(9).end()
                                 .key("matrixCoefficients").num(2).end()),
       C{1, 1, 2}},
      {"a later nested result replaces an earlier one",
       packet("94 61766331", Amf().obj().key("colorConfig").obj().key("colorPrimaries").num(3).end()
                                 .key("colorInfo").obj().key("colorPrimaries").num(4).end().end()),
       C{4, 1, 1}},
      {"colorInfo undefined ends the level",
       packet("94 61766331", Amf().obj().key("colorInfo").undefined().key("colorPrimaries").num(7)
                                 .end()),
       C{1, 1, 1}},
      {"colorInfo empty object ends the level",
       packet("94 61766331", Amf().obj().key("colorPrimaries").num(7).key("colorInfo").obj().end()
                                 .raw("FF FF")),
       C{1, 1, 1}},
      // A nested level that ends early skips the rest of its own object, so
      // its remaining keys are not read as the parent's.
      {"a nested early end is skipped to its end",
       packet("94 61766331", Amf().obj().key("colorInfo").obj().key("colorInfo").undefined()
                                 .key("colorPrimaries").num(5).end()
                                 .key("matrixCoefficients").num(7).end()),
       C{1, 1, 7}},
      {"a nested early end gives the defaults",
       packet("94 61766331", Amf().obj().key("colorConfig").obj().key("colorInfo").undefined()
                                 .key("colorPrimaries").num(5).end().end()),
       C{1, 1, 1}},
      {"a nested early end whose rest is malformed",
       packet("94 61766331", Amf().obj().key("colorConfig").obj().key("colorInfo").undefined()
                                 .key("x").raw("0D").end().end()),
       std::nullopt},
      {"a value of another type is skipped",
       packet("94 61766331", Amf().obj().key("colorPrimaries").str("9").key("matrixCoefficients")
                                 .num(6).end()),
       C{1, 1, 6}},
      {"nothing usable", packet("94 61766331", Amf().obj().key("width").num(1280).end()),
       std::nullopt},
      {"key of 64 bytes", packet("94 61766331", Amf().obj().key(std::string(64, 'k')).num(1).end()),
       std::nullopt},
      {"key of 63 bytes is skipped",
       packet("94 61766331", Amf().obj().key(std::string(63, 'k')).num(1)
                                 .key("colorPrimaries").num(2)
                                 .end()),
       C{2, 1, 1}},
      {"unskippable value", packet("94 61766331", Amf().obj().key("x").raw("0D").end()),
       std::nullopt},
      {"value marker out of range",
       packet("94 61766331", Amf().obj().key("colorPrimaries").raw("12").end()), std::nullopt},
      {"number cut short", packet("94 61766331", Amf().obj().key("colorPrimaries").raw("00 40 22")),
       std::nullopt},
      {"no end marker", packet("94 61766331", Amf().obj().key("colorPrimaries").num(2)),
       std::nullopt},
  };
  // clang-format on
  // 256 properties are read; a 257th ends the level with none.
  for (int filler : {255, 256}) {
    Amf a;
    a.obj();
    // The names k0, k1 and so on match no colour key, and false is a value the parser can skip, so
    // the fillers do nothing but use up the property count.
    for (int i = 0; i < filler; ++i) a.key(fmt::format("k{}", i)).boolean(false);
    // The colour value comes last on purpose. After 255 fillers it is property 256 and is read as
    // 3; after 256 fillers it is property 257, and the whole level gives no result.
    a.key("colorPrimaries").num(3).end();
    rows.push_back({filler == 255 ? "256 properties" : "257 properties", packet("94 61766331", a),
                    filler == 255 ? std::optional<ColorInfo>(C{3, 1, 1}) : std::nullopt});
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    std::optional<ColorInfo> got = parse_color_info(bytes.data(), bytes.size());
    // This must be ASSERT: the field checks below dereference the wanted value whenever a result
    // was returned, which would be undefined if the row wanted none. A mismatch here ends the
    // test, so later rows are not run.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      // The fields are compared one at a time so that a failure names the one that differs.
      EXPECT_EQ(got->color_primaries, row.want->color_primaries);
      EXPECT_EQ(got->transfer_characteristics, row.want->transfer_characteristics);
      EXPECT_EQ(got->matrix_coefficients, row.want->matrix_coefficients);
    }
  }
}

TEST(ReadColorObject, StopsAfterTheEndMarker) {
  // The bytes begin at the first property name, with no object marker, because read_color_object
  // expects its caller to have read that marker already.
  std::vector<uint8_t> bytes = Amf().key("colorPrimaries").num(4).end().str("after").bytes();
  ExactBytes exact(bytes);
  buffer::ByteReader r(exact.data(), exact.size());
  std::optional<ColorInfo> got = read_color_object(r, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (ColorInfo{4, 1, 1}));
  std::string after;
  // This succeeds only if the reader stands exactly behind the end marker. The name takes 16
  // bytes, the number 9 and the end marker 3, so the string must start at offset 28; stopping
  // early or reading ahead would make this read fail or return other text.
  EXPECT_EQ(amf0::read_string(r, after), Result::Ok);
  EXPECT_EQ(after, "after");
}

// The second argument is the number of further nested levels that may be entered. At 0 a nested
// colorConfig is skipped like any other value.
TEST(ReadColorObject, DepthZeroSkipsNestedObjects) {
  std::vector<uint8_t> bytes = Amf()
                                   .key("colorConfig")
                                   .obj()
                                   .key("colorPrimaries")
                                   .num(4)
                                   .end()
                                   .key("matrixCoefficients")
                                   .num(5)
                                   .end()
                                   .bytes();
  ExactBytes exact(bytes);
  buffer::ByteReader r0(exact.data(), exact.size());
  // The nested 4 is ignored and the defaults stay in its place. Reading the 5 behind it shows that
  // skipping an object leaves the reader at the next property name.
  EXPECT_EQ(read_color_object(r0, 0), (ColorInfo{1, 1, 5}));
  std::vector<uint8_t> nested_only =
      Amf().key("colorConfig").obj().key("colorPrimaries").num(4).end().end().bytes();
  ExactBytes exact_nested(nested_only);
  buffer::ByteReader r1(exact_nested.data(), exact_nested.size());
  // Skipping the only property leaves nothing usable, so the result is empty and not the defaults.
  EXPECT_EQ(read_color_object(r1, 0), std::nullopt);
  // The earlier call has already moved r1 forward, so the same bytes need a fresh reader. With one
  // level allowed, the nested 4 is now found.
  buffer::ByteReader r2(exact_nested.data(), exact_nested.size());
  EXPECT_EQ(read_color_object(r2, 1), (ColorInfo{4, 1, 1}));
}

}  // namespace
}  // namespace kavrel::media::init_cache
