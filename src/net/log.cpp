// Logger line building and output.
#include "net/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kavrel::net {

namespace {

// Each message becomes one escaped line that goes to the installed callback, or to stderr when
// there is none. This mutex keeps the callback and its user pointer a matching pair.
std::mutex g_slot_mutex;
LogCallback g_callback = nullptr;
void *g_user = nullptr;

constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

std::string_view level_name(LogLevel level) {
  uint32_t n = static_cast<uint32_t>(level);
  // A level above 3 is named ERROR instead of indexing past the table.
  return kLevelNames[n > 3 ? 3 : n];
}

// Peer text reaches messages, so a newline must not start a forged line.
void append_escaped(std::string &out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : message) {
    // Where char is signed, UTF-8 bytes would compare below 0x20 and be escaped without this cast.
    // A newline becomes \x0a.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

}  // namespace

namespace detail {

std::atomic<uint8_t> log_threshold{static_cast<uint8_t>(LogLevel::INFO)};

void write_line(LogLevel level, std::string_view file, uint32_t line, std::string_view message) {
  std::string text;
  text.reserve(message.size() + 32);
  fmt::format_to(std::back_inserter(text), "[{}] {}:{}: ", level_name(level), file_name_of(file),
                 line);
  append_escaped(text, message);

  LogCallback callback;
  void *user;
  {
    // The pair is copied and the lock released before the call, so a callback may itself log or
    // call set_log_callback without deadlock. The old callback can therefore still run after being
    // replaced, and its user data must remain valid.
    std::lock_guard lock(g_slot_mutex);
    callback = g_callback;
    user = g_user;
  }
  if (callback != nullptr) {
    callback(static_cast<uint32_t>(level), text.data(), text.size(), user);
  } else {
    // Only stderr gets the newline; a callback receives the bare line.
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace detail

void set_log_callback(LogCallback callback, void *user) {
  std::lock_guard lock(g_slot_mutex);
  g_callback = callback;
  g_user = user;
}

std::string_view file_name_of(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace kavrel::net
