// Process-wide logger: leveled one-line messages to standard error or to an
// internal callback.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavrel::net {

enum class LogLevel : uint32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Receives each written line (not NUL-terminated, valid only for the call).
using LogCallback = void (*)(uint32_t level, const char *line, size_t length, void *user);

namespace detail {
// One byte holding the threshold's number; any byte above 2 counts as ERROR.
extern std::atomic<uint8_t> log_threshold;

void write_line(LogLevel level, std::string_view file, uint32_t line, std::string_view message);
}  // namespace detail

inline bool log_enabled(LogLevel level) {
  uint32_t threshold = detail::log_threshold.load(std::memory_order_relaxed);
  if (threshold > 3) threshold = 3;
  return static_cast<uint32_t>(level) >= threshold;
}

// Internal slot; nothing in the library fills it, so through the C interface
// every line goes to standard error.
void set_log_callback(LogCallback callback, void *user);

// The file name of a source path: the text after the last '/' or '\'.
std::string_view file_name_of(std::string_view path);

// Formats only when the level passes the threshold. Control bytes of the
// message are written as \xNN so one call is always exactly one line.
template <typename... Args>
void log(LogLevel level, std::string_view file, uint32_t line, fmt::format_string<Args...> templ,
         Args &&...args) {
  if (!log_enabled(level)) return;
  detail::write_line(level, file, line, fmt::vformat(templ, fmt::make_format_args(args...)));
}

}  // namespace kavrel::net

#define KAVREL_LOG(level, ...) \
  ::kavrel::net::log(::kavrel::net::LogLevel::level, __FILE__, __LINE__, __VA_ARGS__)
