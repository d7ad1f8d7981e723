// The rtmp:// and rtmps:// URLs a client connects to, and the tcUrl its
// connect command carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace kavrel::client {

struct ParsedUrl {
  bool tls = false;  // rtmps
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
  std::string app;
  std::string stream;  // the rest of the path, '/' and '?' included
};

// Scheme "rtmps://" (port 443) or "rtmp://" (port 1935), case-sensitive; an
// optional userinfo up to the authority's last '@' is dropped; host and
// optional port as net::split_host_port splits them; the app is the first
// path segment and the stream everything after it. Nothing is decoded.
// Invalid for any text that does not fit, an empty app or stream included.
Result parse_url(std::string_view url, ParsedUrl &out);

// "rtmp://host:port/app", the host in brackets when it holds a ':'; the port
// is always written.
std::string tc_url(bool tls, std::string_view host, uint16_t port, std::string_view app);

}  // namespace kavrel::client
