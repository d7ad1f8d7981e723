// host:port splitting: the whole table of forms, default ports, outputs
// overwritten.
#include "net/address.h"

#include <gtest/gtest.h>

namespace kavrel::net {
namespace {

// Runs split_host_port over a table of texts with default port 1935, then over three texts with
// default port 443. A missing port takes the caller's default, while a colon with nothing after it
// gives an empty port. More than one colon outside brackets makes the whole text the host.
struct Row {
  std::string_view text;
  Result result;
  std::string_view host;
  std::string_view port;
};

TEST(SplitHostPortTest, Table) {
  const Row rows[] = {
      {"", Result::Ok, "", "1935"},
      {"localhost", Result::Ok, "localhost", "1935"},
      {"127.0.0.1:8080", Result::Ok, "127.0.0.1", "8080"},
      {":8080", Result::Ok, "", "8080"},
      {"localhost:", Result::Ok, "localhost", ""},
      {"::1", Result::Ok, "::1", "1935"},
      {"a:b:c", Result::Ok, "a:b:c", "1935"},
      {"[::1]", Result::Ok, "::1", "1935"},
      {"[::1]:8080", Result::Ok, "::1", "8080"},
      {"[::1]:", Result::Ok, "::1", ""},
      {"[]", Result::Ok, "", "1935"},
      {"[::1", Result::Invalid, "", ""},
      {"[::1]8080", Result::Invalid, "", ""},
      {"[a]b]:1", Result::Invalid, "", ""},
      // Only splitting: blanks and letters stay where they are.
      {" host : port ", Result::Ok, " host ", " port "},
      {"[fe80::1%eth0]:x:y", Result::Ok, "fe80::1%eth0", "x:y"},
      {"host:[1]", Result::Ok, "host", "[1]"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "text \"" << row.text << "\"");
    // Stale outputs must not survive a successful split.
    std::string host = "stale-host";
    std::string port = "stale-port";
    Result rc = split_host_port(row.text, "1935", host, port);
    EXPECT_EQ(rc, row.result);
    // The outputs are compared for successful rows only, so the empty host and port in the Invalid
    // rows are fillers and say nothing about what a failed split leaves in the strings.
    if (rc == Result::Ok) {
      EXPECT_EQ(host, row.host);
      EXPECT_EQ(port, row.port);
    }
  }
}

TEST(SplitHostPortTest, DefaultPortIsTheCallers) {
  std::string host;
  std::string port;
  ASSERT_EQ(split_host_port("example.com", "443", host, port), Result::Ok);
  EXPECT_EQ(port, "443");
  // host still holds "example.com" from the call before, so this call must overwrite it as well as
  // strip the brackets.
  ASSERT_EQ(split_host_port("[2001:db8::2]", "443", host, port), Result::Ok);
  EXPECT_EQ(host, "2001:db8::2");
  EXPECT_EQ(port, "443");
  ASSERT_EQ(split_host_port("example.com:1936", "443", host, port), Result::Ok);
  EXPECT_EQ(port, "1936");
}

}  // namespace
}  // namespace kavrel::net
