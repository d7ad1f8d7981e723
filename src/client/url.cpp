// URL parsing and the tcUrl form.
#include "client/url.h"

#include <fmt/format.h>

#include "net/address.h"

namespace kavrel::client {

namespace {

constexpr std::string_view kRtmpsScheme = "rtmps://";
constexpr std::string_view kRtmpScheme = "rtmp://";
constexpr uint32_t kMaxPort = 65'535;

// One leading '+' is dropped, so "+80" gives 80, while "-1" and "++80" fail the digit test. Zero
// and leading zeros pass: "0080" is also 80. The port is written only on success.
Result parse_port(std::string_view text, uint16_t &port) {
  if (text == "+" || text == "-") return Result::Invalid;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Result::Invalid;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Result::Invalid;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked per digit, so a long run of digits cannot wrap.
    if (value > kMaxPort) return Result::Invalid;
  }
  port = static_cast<uint16_t>(value);
  return Result::Ok;
}

}  // namespace

Result parse_url(std::string_view url, ParsedUrl &out) {
  if (url.size() < kRtmpScheme.size()) return Result::Invalid;
  // Fields collect in a local, so out keeps its old content on every failure return below.
  ParsedUrl parsed;
  std::string_view rest;
  std::string_view default_port;
  if (url.starts_with(kRtmpsScheme)) {
    parsed.tls = true;
    rest = url.substr(kRtmpsScheme.size());
    default_port = "443";
  } else if (url.starts_with(kRtmpScheme)) {
    rest = url.substr(kRtmpScheme.size());
    default_port = "1935";
  } else {
    return Result::Invalid;
  }

  // Without a slash the whole rest is the authority and the path stays empty, which the app search
  // below turns into Invalid.
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

  // Searching only the authority leaves an '@' in the path alone; "u:p@x@host" comes down to
  // "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (at + 1 == authority.size()) return Result::Invalid;
    authority.remove_prefix(at + 1);
  } else if (authority.empty()) {
    return Result::Invalid;
  }

  std::string port_text;
  KAVREL_TRY(net::split_host_port(authority, default_port, parsed.host, port_text));
  if (parsed.host.empty() || port_text.empty()) return Result::Invalid;
  KAVREL_TRY(parse_port(port_text, parsed.port));

  const size_t app_end = path.find('/');
  if (app_end == std::string_view::npos) return Result::Invalid;
  // For the path "live/cam/1?k=v" the app is "live" and the stream "cam/1?k=v".
  parsed.app = path.substr(0, app_end);
  parsed.stream = path.substr(app_end + 1);
  if (parsed.app.empty() || parsed.stream.empty()) return Result::Invalid;
  out = std::move(parsed);
  return Result::Ok;
}

std::string tc_url(bool tls, std::string_view host, uint16_t port, std::string_view app) {
  const char *scheme = tls ? "rtmps" : "rtmp";
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("{}://[{}]:{}/{}", scheme, host, port, app);
  }
  return fmt::format("{}://{}:{}/{}", scheme, host, port, app);
}

}  // namespace kavrel::client
