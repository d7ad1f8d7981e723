// Collecting the library's log lines in a test through the internal
// callback slot, optionally with debug lines let through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/log.h"

namespace kavrel::test {

struct LogLine {
  net::LogLevel level = net::LogLevel::INFO;
  std::string message;  // the text after "[LEVEL] file:line: "
  std::string line;     // the whole line
};

// Installs itself as the log callback for its lifetime (one at a time) and
// restores the threshold it found.
class LogCapture {
 public:
  explicit LogCapture(bool with_debug = false);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogLine> &lines() const { return lines_; }
  // Messages that contain text.
  std::vector<LogLine> matching(const std::string &text) const;
  void clear() { lines_.clear(); }

 private:
  static void collect(uint32_t level, const char *line, size_t length, void *user);

  std::vector<LogLine> lines_;
  uint8_t saved_threshold_;
};

}  // namespace kavrel::test
