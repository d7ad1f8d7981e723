// Peer texts for log lines: lossy reading of fixed fields, and URLs without
// their credentials and queries.
#include "session/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::session {
namespace {

TEST(RedactQueryTest, CutsAtTheFirstQuestionMarkAndDropsCredentials) {
  const std::pair<const char *, const char *> rows[] = {
      {"live", "live"},
      {"", ""},
      {"?", "?<redacted>"},
      {"?key=secret", "?<redacted>"},
      {"live?token=abc?x=y", "live?<redacted>"},
      {"rtmp://host:1935/live", "rtmp://host:1935/live"},
      {"rtmp://host/live?secret", "rtmp://host/live?<redacted>"},
      {"rtmp://user:secret@host/app", "rtmp://host/app"},
      {"rtmp://user:secret@host:1935/app?key=1", "rtmp://host:1935/app?<redacted>"},
      {"rtmps://user@[::1]:443/app", "rtmps://[::1]:443/app"},
      {"rtmp://user:se?cr@et@host/app", "rtmp://host/app"},  // raw '?' and '@' in the password
      {"rtmp://user:secret@host", "rtmp://host"},            // no path
      {"rtmp://host/app/user@name", "rtmp://host/app/user@name"},  // '@' in the path stays
  };
  for (const auto &[in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redact_query(in), out);
  }
}

TEST(RedactUserinfoTest, EveryUrlLosesItsUserinfoAndNothingElseChanges) {
  const std::pair<const char *, const char *> rows[] = {
      {"FMLE/3.0 (compatible; FMSc/1.0)", "FMLE/3.0 (compatible; FMSc/1.0)"},
      {"LNX 9,0,124,2", "LNX 9,0,124,2"},
      {"a?b=c", "a?b=c"},
      {"via rtmp://u:p@h/x and rtmp://v:q@i/y?z", "via rtmp://h/x and rtmp://i/y?z"},
      {"x://@host", "x://host"},
      {"user@host", "user@host"},  // not a URL
      {"://", "://"},
  };
  for (const auto &[in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redact_userinfo(in), out);
  }
}

// A cut text may end inside an authority, before its '@': that authority
// goes whole; every other text stays as it is.
TEST(DropOpenAuthorityTest, OnlyAnAuthorityRunningToTheEndGoes) {
  const std::pair<const char *, const char *> rows[] = {
      {"rtmp://bob:hunter", "rtmp://<redacted>"},
      {"rtmp://bob:hunter2@exam", "rtmp://<redacted>"},
      {"rtmp://host/live?token=ab", "rtmp://host/live?token=ab"},
      {"rtmp://a/x and rtmp://eve:p", "rtmp://a/x and rtmp://<redacted>"},
      {"rtmp://", "rtmp://<redacted>"},
      {"FMLE/3.0 (compatible", "FMLE/3.0 (compatible"},
      {"", ""},
  };
  for (const auto &[in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(drop_open_authority(in), out);
  }
}

TEST(TextFromFixedTest, StopsAtTheFirstZeroAndReplacesInvalidSequences) {
  struct Row {
    const char *name;
    std::string field;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"text and padding", std::string("live\0\0\0\0", 8), "live"},
      {"no zero byte: the whole field", "abcd", "abcd"},
      {"zero first", std::string("\0abc", 4), ""},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated three-byte sequence", "\xE2\x82z", fffd + "z"},
      {"overlong two-byte form", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"sequence cut by the field's end", "ab\xF0\x9F\x8E", "ab" + fffd},
      {"invalid lead bytes", "\xFF\xFE", fffd + fffd},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // An exact-size copy, so a read past the field shows under ASan.
    auto field = std::make_unique<char[]>(row.field.size());
    std::copy(row.field.begin(), row.field.end(), field.get());
    EXPECT_EQ(text_from_fixed(field.get(), row.field.size()), row.text);
  }
}

}  // namespace
}  // namespace kavrel::session
