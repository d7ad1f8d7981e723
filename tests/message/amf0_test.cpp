// AMF0: reader and skipper tables, container limits, writers' exact bytes.
#include "message/amf0.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/amf0_builder.h"
#include "support/bytes.h"

namespace kavrel::amf0 {
namespace {

using buffer::ByteBuffer;
using buffer::ByteReader;
using test::Exact;
using test::hex;

// A property has no marker for its key: a two-byte big-endian length, the key bytes, then the
// value, which must already be encoded with its marker. A 300-byte key would start with 01 2C. The
// length is cut to 16 bits, so keys must stay below 65536 bytes.
std::vector<uint8_t> property(const std::string &key, const std::vector<uint8_t> &value) {
  std::vector<uint8_t> out;
  out.reserve(2 + key.size() + value.size());
  out.push_back(static_cast<uint8_t>(key.size() >> 8));
  out.push_back(static_cast<uint8_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Keys k0, k1 and so on each hold a null, the shortest value, so the number of properties grows
// without nesting. The closing 00 00 09 is an empty key followed by the object end marker.
std::vector<uint8_t> object_with(size_t properties) {
  std::vector<uint8_t> out = {0x03};
  for (size_t i = 0; i < properties; ++i) {
    auto p = property(fmt::format("k{}", i), {0x05});
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), {0x00, 0x00, 0x09});
  return out;
}

// The declared count and the elements really written are separate, so a header can promise more
// than follows. A count of 257 is stored as 00 00 01 01.
std::vector<uint8_t> strict_array_of(uint32_t count, size_t elements) {
  std::vector<uint8_t> out = {0x0A, static_cast<uint8_t>(count >> 24),
                              static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count)};
  // The comma operator keeps both pushes in the unbraced loop body: marker 01 and value 01, a
  // boolean true.
  for (size_t i = 0; i < elements; ++i) out.push_back(0x01), out.push_back(0x01);
  return out;
}

// Two levels give 03 00 01 61 03 00 00 09 00 00 09. The outermost object stands alone, and each
// further one is the value of property a in the object around it.
std::vector<uint8_t> nested_objects(size_t levels) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < levels; ++i) {
    if (i == 0) {
      out.push_back(0x03);
    } else {
      out.insert(out.end(), {0x00, 0x01, 'a', 0x03});
    }
  }
  // One terminator per level, innermost first; they are identical, so the order does not show.
  for (size_t i = 0; i < levels; ++i) out.insert(out.end(), {0x00, 0x00, 0x09});
  return out;
}

TEST(Amf0SkipTest, Table) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    Result result;
    // Checked on failure too: the marker and any complete length stay consumed, while a field cut
    // short is not partly consumed. A string that promises three bytes and has one stops at 3,
    // after marker and length.
    size_t consumed;
  };
  // Io means the input ended, Unsupported a marker that is known but not handled, and Amf a marker
  // that does not exist or a broken limit. An empty key ends an object only when 09 follows it;
  // with another marker it is an ordinary property. The ECMA array declares 0 entries and is still
  // read through all three up to its terminator.
  const std::vector<Row> rows = {
      {"empty", {}, Result::Io, 0},
      {"null", hex("05"), Result::Ok, 1},
      {"undefined and movieclip", hex("06"), Result::Ok, 1},
      {"number", hex("00 3f f0 00 00 00 00 00 00"), Result::Ok, 9},
      {"short number", hex("00 3f f0 00"), Result::Io, 1},
      {"boolean", hex("01 00"), Result::Ok, 2},
      {"reference", hex("07 00 01"), Result::Ok, 3},
      {"date", hex("0b 00 00 00 00 00 00 00 00 00 00"), Result::Ok, 11},
      {"string", hex("02 00 03 61 62 63"), Result::Ok, 6},
      {"string short body keeps length consumed", hex("02 00 03 61"), Result::Io, 3},
      {"string short length", hex("02 00"), Result::Io, 1},
      {"long string", hex("0c 00 00 00 02 61 62"), Result::Ok, 7},
      {"xml document", hex("0f 00 00 00 01 3c"), Result::Ok, 6},
      {"object end alone", hex("09"), Result::Unsupported, 1},
      {"unsupported", hex("0d"), Result::Unsupported, 1},
      {"recordset", hex("0e"), Result::Unsupported, 1},
      {"avm+", hex("11 00"), Result::Unsupported, 1},
      {"no such marker", hex("12"), Result::Amf, 1},
      {"marker ff", hex("ff"), Result::Amf, 1},
      {"empty object", hex("03 00 00 09"), Result::Ok, 4},
      {"object with properties", hex("03 00 01 61 05 00 01 62 01 01 00 00 09"), Result::Ok, 13},
      {"empty key is an ordinary property", hex("03 00 00 05 00 00 09"), Result::Ok, 7},
      {"object stops after empty key", hex("03 00 00"), Result::Io, 3},
      {"object key cut", hex("03 00 05 61"), Result::Io, 3},
      {"object bad inner marker", hex("03 00 01 61 13"), Result::Amf, 5},
      {"ecma array count ignored",
       hex("08 00 00 00 00 00 01 61 05 00 01 62 05 00 01 63 05 00 00 09"), Result::Ok, 20},
      {"ecma array short count", hex("08 00 00"), Result::Io, 1},
      {"typed object", hex("10 00 02 43 6c 00 01 61 05 00 00 09"), Result::Ok, 12},
      {"typed object short class", hex("10 00 05 43"), Result::Io, 3},
      {"strict array", hex("0a 00 00 00 02 05 00 3f f0 00 00 00 00 00 00"), Result::Ok, 15},
      {"strict array missing element", hex("0a 00 00 00 02 05"), Result::Io, 6},
      {"strict array element bad marker", hex("0a 00 00 00 01 20"), Result::Amf, 6},
      {"strict array of unsupported", hex("0a 00 00 00 01 0d"), Result::Unsupported, 6},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact in(row.bytes);
    ByteReader r = in.reader();
    EXPECT_EQ(skip_next(r), row.result);
    EXPECT_EQ(r.position(), row.consumed);
  }
}

// Both sides of each limit: 256 entries in a container and 32 levels of nesting pass, one more is
// refused.
TEST(Amf0SkipTest, ContainerLimits) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    Result result;
  };
  const std::vector<Row> rows = {
      {"object of 256 properties", object_with(256), Result::Ok},
      {"object of 257 properties", object_with(257), Result::Amf},
      {"strict array of 256", strict_array_of(256, 256), Result::Ok},
      {"strict array count 257", strict_array_of(257, 257), Result::Amf},
      {"32 nested objects", nested_objects(32), Result::Ok},
      {"33 nested objects", nested_objects(33), Result::Amf},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact in(row.bytes);
    ByteReader r = in.reader();
    Result rc = skip_next(r);
    EXPECT_EQ(rc, row.result);
    // Where a refused value leaves the reader depends on the limit that was hit, so the end of
    // input is checked for accepted values alone.
    if (rc == Result::Ok) {
      EXPECT_TRUE(r.at_end());
    }
  }
  // A count of 257 is refused before any element is read.
  Exact in(strict_array_of(257, 0));
  ByteReader r = in.reader();
  EXPECT_EQ(skip_next(r), Result::Amf);
  // One marker byte plus the four count bytes. Had an element been tried first, the missing data
  // would have given Io instead of Amf.
  EXPECT_EQ(r.position(), 5u);
}

TEST(Amf0SkipTest, DeepNestingIsRefusedWithoutRecursingFar) {
  // 100,000 nested objects, and the same depth of strict arrays and ECMA
  // arrays mixed, would overflow an unbounded recursion.
  std::vector<uint8_t> objects = nested_objects(100000);
  // Left without terminators on purpose, as the depth limit has to stop the skipper long before it
  // could need them.
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 100000; ++i) {
    if (i % 2 == 0) {
      // A strict array that declares one element, which is the container added next.
      mixed.insert(mixed.end(), {0x0A, 0x00, 0x00, 0x00, 0x01});
    } else {
      // An ECMA array opened up to its key k, so that the next container becomes that property's
      // value.
      mixed.insert(mixed.end(), {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'k'});
    }
  }
  for (const auto *bytes : {&objects, &mixed}) {
    Exact in(*bytes);
    ByteReader r = in.reader();
    EXPECT_EQ(skip_next(r), Result::Amf);
    // 32 levels take 1 + 31 * 4 = 125 bytes of objects, or 16 * (5 + 8) = 208 bytes of the mixed
    // arrays. 400 leaves some room and still shows that the skipper stopped near the limit.
    EXPECT_LT(r.position(), 400u);
  }
}

TEST(Amf0ReadTest, StringIntoTable) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    // Counts the terminator, so 63 characters are the longest text that fits in 64.
    size_t capacity;
    Result result;
    std::string text;
  };
  std::vector<uint8_t> s63 = hex("02 00 3f"), s64 = hex("02 00 40");
  s63.insert(s63.end(), 63, 'x');
  s64.insert(s64.end(), 64, 'x');
  // A missing marker or length is Io, but a body shorter than its length is Amf here, whereas
  // skip_next reports Io for the same kind of input.
  const std::vector<Row> rows = {
      {"fits", hex("02 00 03 61 62 63"), 64, Result::Ok, "abc"},
      {"empty", hex("02 00 00"), 64, Result::Ok, ""},
      {"63 bytes in 64", s63, 64, Result::Ok, std::string(63, 'x')},
      {"64 bytes in 64", s64, 64, Result::Amf, ""},
      {"short body is malformed", hex("02 00 0a 61 62 63 64 65"), 64, Result::Amf, ""},
      {"marker only", hex("02"), 64, Result::Io, ""},
      {"one length byte", hex("02 00"), 64, Result::Io, ""},
      {"nothing", {}, 64, Result::Io, ""},
      {"wrong marker", hex("0c 00 00 00 00"), 64, Result::Amf, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact in(row.bytes);
    ByteReader r = in.reader();
    // Filled with a visible character, so the terminator check below cannot pass on a zero that
    // was already there.
    std::vector<char> dest(row.capacity, '#');
    // A value no row produces, so the empty string has to set the length to 0 itself.
    size_t length = 999;
    EXPECT_EQ(read_string_into(r, dest.data(), row.capacity, length), row.result);
    if (row.result == Result::Ok) {
      EXPECT_EQ(std::string(dest.data(), length), row.text);
      // For the 63-byte row this is index 63, the last slot of the buffer.
      EXPECT_EQ(dest[length], '\0');
      EXPECT_TRUE(r.at_end());
    }
  }
}

TEST(Amf0ReadTest, LongAndAnyString) {
  {
    Exact in(hex("0c 00 00 00 02 68 69"));
    ByteReader r = in.reader();
    char dest[8];
    size_t length = 0;
    ASSERT_EQ(read_long_string_into(r, dest, sizeof dest, length), Result::Ok);
    EXPECT_EQ(std::string(dest, length), "hi");
  }
  struct Row {
    std::vector<uint8_t> bytes;
    bool is_string;
    bool ok;
  };
  // Length 0x40 announces 64 characters, which are expected to be refused for a destination of
  // kShortStringCapacity.
  std::vector<uint8_t> long64 = hex("0c 00 00 00 40");
  long64.insert(long64.end(), 64, 'y');
  const Row rows[] = {
      {hex("02 00 02 61 62"), true, true},
      {hex("0c 00 00 00 02 61 62"), false, true},
      {hex("0c 00 00 00 02 61 62"), true, false},  // caller's peek and the marker disagree
      {hex("0c 00 00"), false, false},
      {long64, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(test::to_hex(row.bytes));
    Exact in(row.bytes);
    ByteReader r = in.reader();
    char dest[kShortStringCapacity];
    size_t length = 0;
    // The result is a plain bool, so a wrong marker, a cut length and a text that does not fit all
    // look the same to the caller.
    EXPECT_EQ(read_any_string_into(r, row.is_string, dest, length), row.ok);
    if (row.ok) {
      EXPECT_EQ(std::string(dest, length), "ab");
    }
  }
}

// C3 opens a two-byte UTF-8 sequence and needs a continuation byte: A9 is one, 28 is not. The
// string is then refused although its length is right.
TEST(Amf0ReadTest, OwnedStringAndScalars) {
  struct Row {
    std::vector<uint8_t> bytes;
    Result result;
  };
  const Row rows[] = {
      {hex("02 00 02 c3 a9"), Result::Ok},
      {hex("02 00 02 c3 28"), Result::Amf},  // not UTF-8
      {hex("02 00 04 61"), Result::Amf},
      {hex("02 00"), Result::Io},
      {hex("05"), Result::Amf},
  };
  for (const Row &row : rows) {
    Exact in(row.bytes);
    ByteReader r = in.reader();
    std::string out;
    EXPECT_EQ(read_string(r, out), row.result) << test::to_hex(row.bytes);
    if (row.result == Result::Ok) {
      EXPECT_EQ(out, "\xc3\xa9");
    }
  }

  // The payload readers start after the marker, so the eight number bytes and the boolean byte
  // follow each other with no 00 or 01 marker between them.
  Exact number(hex("40 09 21 fb 54 44 2d 18 01"));
  ByteReader r = number.reader();
  double d = 0;
  ASSERT_EQ(read_number_payload(r, d), Result::Ok);
  EXPECT_DOUBLE_EQ(d, 3.141592653589793);
  bool b = false;
  ASSERT_EQ(read_boolean_payload(r, b), Result::Ok);
  EXPECT_TRUE(b);
  EXPECT_EQ(read_boolean_payload(r, b), Result::Io);
  Exact short_number(hex("40 09 21"));
  ByteReader sr = short_number.reader();
  EXPECT_EQ(read_number_payload(sr, d), Result::Io);
  // A number cut short consumes nothing, so the three bytes are still there to be read.
  EXPECT_EQ(sr.position(), 0u);

  uint8_t marker = 0;
  Exact markers(hex("0a 12"));
  ByteReader mr = markers.reader();
  EXPECT_EQ(read_marker(mr, marker), Result::Ok);
  EXPECT_EQ(marker, 0x0a);
  EXPECT_EQ(read_marker(mr, marker), Result::Amf);
  // The unknown marker 12 was consumed although it was refused, which is why the next read finds
  // the input empty.
  EXPECT_EQ(mr.position(), 2u);
  EXPECT_EQ(read_marker(mr, marker), Result::Io);

  Exact objects(hex("03 02"));
  ByteReader orr = objects.reader();
  EXPECT_EQ(expect_object(orr), Result::Ok);
  EXPECT_EQ(expect_object(orr), Result::Amf);
  // Io here shows that the refused 02 was consumed by the call before; otherwise it would be Amf
  // again.
  EXPECT_EQ(expect_object(orr), Result::Io);
}

// All three bytes must match. 00 00 05 begins like an end but is an empty key with a null value,
// and bytes after a complete end do not matter.
TEST(Amf0ReadTest, AtObjectEnd) {
  const std::pair<std::vector<uint8_t>, bool> rows[] = {
      {hex("00 00 09"), true},
      {hex("00 00 09 05"), true},
      {hex("00 00"), false},
      {hex("00 00 05"), false},
      {{}, false},
  };
  for (const auto &[bytes, end] : rows) {
    Exact in(bytes);
    EXPECT_EQ(at_object_end(in.reader()), end) << test::to_hex(bytes);
  }
}

// The writers append to one buffer, so the expected text is their output in call order. The
// property name k appears as 00 01 6b with no marker, unlike the string ab, which starts with 02.
TEST(Amf0WriteTest, ExactBytes) {
  ByteBuffer out = ByteBuffer::create();
  ASSERT_EQ(write_number(out, 1.0), Result::Ok);
  ASSERT_EQ(write_boolean(out, true), Result::Ok);
  ASSERT_EQ(write_null(out), Result::Ok);
  ASSERT_EQ(write_string(out, "ab"), Result::Ok);
  ASSERT_EQ(write_long_string(out, "c"), Result::Ok);
  ASSERT_EQ(write_object_start(out), Result::Ok);
  ASSERT_EQ(write_property_name(out, "k"), Result::Ok);
  ASSERT_EQ(write_number(out, 0.0), Result::Ok);
  ASSERT_EQ(write_object_end(out), Result::Ok);
  EXPECT_EQ(test::to_hex(out.unread_span()),
            "00 3f f0 00 00 00 00 00 00 01 01 05 02 00 02 61 62 0c 00 00 00 01 63 03 00 01 6b "
            "00 00 00 00 00 00 00 00 00 00 00 09");
}

// The length field has 16 bits, which makes 65535 the longest string or key. One byte more is
// refused and not switched to the long form.
TEST(Amf0WriteTest, LengthLimits) {
  ByteBuffer out = ByteBuffer::create();
  std::string max(65535, 'a');
  ASSERT_EQ(write_string(out, max), Result::Ok);
  // Marker, two length bytes and the text: 1 + 2 + 65535.
  EXPECT_EQ(out.unread(), 65538u);
  EXPECT_EQ(write_string(out, max + "b"), Result::Amf);
  EXPECT_EQ(write_property_name(out, max + "b"), Result::Amf);
  // Neither refused call may leave bytes behind, since half a value would corrupt what is written
  // after it.
  EXPECT_EQ(out.unread(), 65538u);
  ASSERT_EQ(write_property_name(out, max), Result::Ok);
  // A property name has no marker, so it adds 2 + 65535 bytes.
  EXPECT_EQ(out.unread(), 65538u + 65537u);
}

TEST(Amf0WriteTest, WrittenValuesSkipAndReadBack) {
  ByteBuffer out = ByteBuffer::create();
  ASSERT_EQ(write_object_start(out), Result::Ok);
  ASSERT_EQ(write_property_name(out, "name"), Result::Ok);
  ASSERT_EQ(write_string(out, "live"), Result::Ok);
  ASSERT_EQ(write_property_name(out, "n"), Result::Ok);
  ASSERT_EQ(write_number(out, -2.5), Result::Ok);
  ASSERT_EQ(write_object_end(out), Result::Ok);
  // Written behind the object so that it reads back correctly only if skipping stopped exactly
  // after the object's terminator.
  ASSERT_EQ(write_string(out, "after"), Result::Ok);
  ByteReader r(out.unread_span());
  ASSERT_EQ(skip_next(r), Result::Ok);
  std::string after;
  ASSERT_EQ(read_string(r, after), Result::Ok);
  EXPECT_EQ(after, "after");
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace kavrel::amf0
