// The C-boundary helpers: strict UTF-8, pointer checks, success as 0.
#include "boundary.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::boundary {
namespace {

TEST(BoundaryTest, Utf8Table) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"live/stream-1", true},
      {"\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xf0\x9f\x8e\xa5", true},   // U+1F3A5
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF, last before surrogates
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xe2\x82", false},
      {"a\xe2\x28\xa1", false},  // bad continuation
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(valid_utf8(row.text), row.valid);
    EXPECT_EQ(valid_text(row.text.c_str()), row.valid);
  }
  EXPECT_FALSE(valid_text(nullptr));
}

TEST(BoundaryTest, PointersAndResults) {
  int a = 0;
  const char *s = "x";
  EXPECT_TRUE(present(&a, s));
  EXPECT_FALSE(present(&a, static_cast<const char *>(nullptr)));
  EXPECT_EQ(to_c(Result::Ok), 0);
  EXPECT_EQ(to_c(Result::Io), -1);
  EXPECT_EQ(to_c(Result::Invalid), -9);
  EXPECT_EQ(kInvalid, -9);
}

}  // namespace
}  // namespace kavrel::boundary
