// Log capture for tests.
#include "support/log_capture.h"

namespace kavrel::test {

// Records the log lines emitted while the object lives, split into level and message. The
// constructor saves the threshold before it may lower it to DEBUG, then registers the static
// collect with this as the user pointer. The destructor removes the callback first, then puts the
// threshold back.
LogCapture::LogCapture(bool with_debug) : saved_threshold_(net::detail::log_threshold.load()) {
  if (with_debug) net::detail::log_threshold.store(static_cast<uint8_t>(net::LogLevel::DEBUG));
  net::set_log_callback(&LogCapture::collect, this);
}

LogCapture::~LogCapture() {
  net::set_log_callback(nullptr, nullptr);
  net::detail::log_threshold.store(saved_threshold_);
}

void LogCapture::collect(uint32_t level, const char *line, size_t length, void *user) {
  auto *self = static_cast<LogCapture *>(user);
  LogLine entry;
  entry.level = static_cast<net::LogLevel>(level);
  entry.line.assign(line, length);
  // "[LEVEL] file:line: message": the first ": " follows the line number.
  size_t cut = entry.line.find(": ");
  // The + 2 skips the ": " itself; a line without one is kept whole.
  entry.message = cut == std::string::npos ? entry.line : entry.line.substr(cut + 2);
  self->lines_.push_back(std::move(entry));
}

std::vector<LogLine> LogCapture::matching(const std::string &text) const {
  std::vector<LogLine> out;
  for (const LogLine &l : lines_) {
    // Searches the message only, so a file name in the prefix cannot match.
    if (l.message.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace kavrel::test
