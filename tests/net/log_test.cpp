// Logger: line format, file-name rule, threshold, control-byte escaping.
#include "net/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::net {
namespace {

// Sends lines through log and compares the text that comes out, either in a callback that appends
// to a vector or on stderr. The fixture installs the callback for each of its tests and removes it
// afterwards, since the setting outlives a single test. The stderr test stands outside the fixture
// and depends on that removal.
struct Captured {
  uint32_t level;
  std::string line;
};

// user must be the vector passed to set_log_callback. The copy goes by length, so it does not
// depend on a terminating zero.
void capture(uint32_t level, const char *line, size_t length, void *user) {
  static_cast<std::vector<Captured> *>(user)->push_back({level, std::string(line, length)});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_callback(capture, &lines_); }
  // lines_ dies with the fixture, so a callback left installed would write through a dangling
  // pointer.
  void TearDown() override { set_log_callback(nullptr, nullptr); }
  std::vector<Captured> lines_;
};

// Counts how often it is formatted, so a suppressed line can be shown to
// format nothing.
struct Probe {
  int *count;
};

}  // namespace
}  // namespace kavrel::net

// A specialisation of an fmt template cannot be declared inside kavrel::net, which is why the
// namespaces close before it and open again after it.
template <>
struct fmt::formatter<kavrel::net::Probe> : fmt::formatter<std::string_view> {
  auto format(const kavrel::net::Probe &p, fmt::format_context &ctx) const {
    // The formatter gets a const Probe, so the count is reached through its pointer.
    ++*p.count;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace kavrel::net {
namespace {

TEST_F(LogTest, LineFormat) {
  log(LogLevel::INFO, "src/dir/f", 12, "x");
  log(LogLevel::WARN, "w.cpp", 7, "a {} b {}", 1, "two");
  // 4000000000 is above the largest signed 32-bit value, so a signed line number would print as
  // negative.
  log(LogLevel::ERROR, "e.cpp", 4000000000u, "{}", std::string("end"));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].line, "[INFO] f:12: x");
  EXPECT_EQ(lines_[0].level, 1u);
  EXPECT_EQ(lines_[1].line, "[WARN] w.cpp:7: a 1 b two");
  EXPECT_EQ(lines_[1].level, 2u);
  EXPECT_EQ(lines_[2].line, "[ERROR] e.cpp:4000000000: end");
  EXPECT_EQ(lines_[2].level, 3u);
}

TEST_F(LogTest, FileNameRule) {
  struct Row {
    const char *path;
    const char *line;
  };
  const Row rows[] = {
      {"a/b\\c", "[INFO] c:1: m"},
      {"a\\b/c", "[INFO] c:1: m"},
      {"plain.cpp", "[INFO] plain.cpp:1: m"},
      {"dir/", "[INFO] :1: m"},
      {"", "[INFO] :1: m"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path);
    lines_.clear();
    log(LogLevel::INFO, row.path, 1, "m");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].line, row.line);
  }
}

TEST_F(LogTest, DebugIsDroppedBeforeFormatting) {
  int formatted = 0;
  log(LogLevel::DEBUG, "f", 1, "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines_.empty());
  log(LogLevel::INFO, "f", 1, "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].line, "[INFO] f:1: probe");
}

TEST_F(LogTest, ControlBytesAreEscaped) {
  std::string peer = "app\n[ERROR] forged.cpp:1: owned\r\x01\x7f\x1f ok \xc3\xa9";
  log(LogLevel::INFO, "f", 3, "connect app={}", peer);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].line,
            "[INFO] f:3: connect app=app\\x0a[ERROR] forged.cpp:1: owned\\x0d\\x01\\x7f\\x1f ok "
            "\xc3\xa9");
  EXPECT_EQ(lines_[0].line.find('\n'), std::string::npos);
}

TEST_F(LogTest, MacroPassesCallSite) {
  KAVREL_LOG(INFO, "hello {}", 5);
  ASSERT_EQ(lines_.size(), 1u);
  // Only the start up to the colon is compared, so adding lines to the test does not break it.
  EXPECT_EQ(lines_[0].line.rfind("[INFO] log_test.cpp:", 0), 0u) << lines_[0].line;
  EXPECT_NE(lines_[0].line.find(": hello 5"), std::string::npos);
}

TEST(LogStderrTest, WritesLineAndNewline) {
  ::testing::internal::CaptureStderr();
  log(LogLevel::WARN, "x/y.cpp", 9, "two\nlines");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[WARN] y.cpp:9: two\\x0alines\n");
}

}  // namespace
}  // namespace kavrel::net
