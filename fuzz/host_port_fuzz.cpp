// host:port splitting: the parts put back together give the text again, and
// only the bracket form can fail.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  constexpr std::string_view kDefault = "1935";
  std::string host = "x";
  std::string port = "y";
  kavrel::Result rc = kavrel::net::split_host_port(text, kDefault, host, port);
  const bool bracketed = !text.empty() && text.front() == '[';
  if (rc != kavrel::Result::Ok) {
    if (rc != kavrel::Result::Invalid || !bracketed) std::abort();
    return 0;
  }
  if (bracketed) {
    // "[host]" with the default port, or "[host]:port"; host holds no ']'.
    if (host.find(']') != std::string::npos) std::abort();
    std::string plain = "[" + host + "]";
    if (text != plain && text != plain + ":" + port) std::abort();
    if (text == plain && port != kDefault) std::abort();
    return 0;
  }
  size_t colons = 0;
  for (char c : text) colons += c == ':';
  if (colons == 1) {
    if (text != host + ":" + port) std::abort();
  } else if (host != text || port != kDefault) {
    std::abort();
  }
  return 0;
}
