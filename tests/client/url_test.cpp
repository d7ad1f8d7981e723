// URL rules of the client and the tcUrl its connect carries.
#include "client/url.h"

#include <gtest/gtest.h>

namespace kavrel::client {
namespace {

// The defaults let a refused URL be written as just the text and false; the remaining fields are
// read only for valid rows.
struct UrlCase {
  const char *url;
  bool valid;
  bool tls = false;
  const char *host = "";
  uint16_t port = 0;
  const char *app = "";
  const char *stream = "";
};

TEST(ParseUrl, Table) {
  // Ports default to 1935, or 443 with TLS, and the scheme must be in lower case. The app ends at
  // the first slash and the stream keeps the rest, so app/s/t?k=v gives app and s/t?k=v. A port is
  // judged by its value: leading zeros and one plus sign pass, 65536 does not.
  const UrlCase cases[] = {
      {"rtmp://h/app/s", true, false, "h", 1935, "app", "s"},
      {"rtmps://h/app/s", true, true, "h", 443, "app", "s"},
      {"rtmp://h:1936/app/s", true, false, "h", 1936, "app", "s"},
      {"rtmps://h:8443/app/s", true, true, "h", 8443, "app", "s"},
      {"RTMP://h/app/s", false},
      {"rtmpS://h/app/s", false},
      {"rtmp:/h/app/s", false},
      {"http://h/app/s", false},
      {"rtmp:/", false},
      {"rtmp://", false},
      {"rtmp:///app/s", false},
      // Userinfo is dropped up to the last '@'.
      {"rtmp://user:pw@h/app/s", true, false, "h", 1935, "app", "s"},
      {"rtmp://a@b@h:99/app/s", true, false, "h", 99, "app", "s"},
      {"rtmp://user@/app/s", false},
      {"rtmp://@h/app/s", true, false, "h", 1935, "app", "s"},
      // IPv6 literals come in brackets; without them every colon is host.
      {"rtmp://[::1]:1936/app/s", true, false, "::1", 1936, "app", "s"},
      {"rtmp://[::1]/app/s", true, false, "::1", 1935, "app", "s"},
      {"rtmp://::1/app/s", true, false, "::1", 1935, "app", "s"},
      {"rtmp://[::1]x/app/s", false},
      {"rtmp://[::1/app/s", false},
      {"rtmp://[]:1935/app/s", false},
      // Ports.
      {"rtmp://h:+1935/app/s", true, false, "h", 1935, "app", "s"},
      {"rtmp://h:01935/app/s", true, false, "h", 1935, "app", "s"},
      {"rtmp://h:0/app/s", true, false, "h", 0, "app", "s"},
      {"rtmp://h:65535/app/s", true, false, "h", 65535, "app", "s"},
      {"rtmp://h:000000000000000065535/app/s", true, false, "h", 65535, "app", "s"},
      {"rtmp://h:65536/app/s", false},
      {"rtmp://h:99999999999999999999/app/s", false},
      {"rtmp://h:-1/app/s", false},
      {"rtmp://h:+/app/s", false},
      {"rtmp://h:-/app/s", false},
      {"rtmp://h:++1/app/s", false},
      {"rtmp://h:19a5/app/s", false},
      {"rtmp://h:/app/s", false},
      {"rtmp://:1935/app/s", false},
      // App and stream.
      {"rtmp://h:1935/app/s/t?k=v", true, false, "h", 1935, "app", "s/t?k=v"},
      {"rtmp://h/app/s%20x", true, false, "h", 1935, "app", "s%20x"},
      {"rtmp://h/app?x/s", true, false, "h", 1935, "app?x", "s"},
      {"rtmp://h", false},
      {"rtmp://h/", false},
      {"rtmp://h/app", false},
      {"rtmp://h/app/", false},
      {"rtmp://h//s", false},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl parsed;
    Result rc = parse_url(c.url, parsed);
    // A refused URL is checked by its result alone. Nothing is promised about what parsed holds
    // afterwards, so callers must not read it.
    if (!c.valid) {
      EXPECT_EQ(rc, Result::Invalid);
      continue;
    }
    // An ASSERT ends the whole table, because the fields mean nothing after a failure.
    ASSERT_EQ(rc, Result::Ok);
    EXPECT_EQ(parsed.tls, c.tls);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.app, c.app);
    EXPECT_EQ(parsed.stream, c.stream);
  }
}

TEST(TcUrl, PortAlwaysWrittenAndIpv6InBrackets) {
  // The port is written even when it is the default of the scheme. parse_url strips the brackets
  // of an IPv6 host, so tc_url has to put them back: without them the colons of ::1 would run into
  // the one before the port.
  EXPECT_EQ(tc_url(false, "h", 1935, "app"), "rtmp://h:1935/app");
  EXPECT_EQ(tc_url(true, "example.com", 443, "live"), "rtmps://example.com:443/live");
  EXPECT_EQ(tc_url(false, "::1", 1936, "app"), "rtmp://[::1]:1936/app");
  EXPECT_EQ(tc_url(false, "h", 1935, "app?x"), "rtmp://h:1935/app?x");
}

}  // namespace
}  // namespace kavrel::client
