// Host and port splitting.
#include "net/address.h"

#include <algorithm>

namespace kavrel::net {

// The default port is stored first and replaced only where the text has a port separator. Both
// outputs are overwritten before text is parsed, so text must not view either of them.
Result split_host_port(std::string_view text, std::string_view default_port, std::string &host,
                       std::string &port) {
  port.assign(default_port);
  host.clear();
  if (text.empty()) return Result::Ok;

  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Result::Invalid;
    // For "[::1]:1935" close is 4, giving host "::1" and rest ":1935".
    host.assign(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return Result::Ok;
    if (rest.front() != ':') return Result::Invalid;
    port.assign(rest.substr(1));
    return Result::Ok;
  }

  // "host:" lands here too and yields an empty port, not the default.
  if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t colon = text.find(':');
    host.assign(text.substr(0, colon));
    port.assign(text.substr(colon + 1));
    return Result::Ok;
  }
  host.assign(text);
  return Result::Ok;
}

}  // namespace kavrel::net
