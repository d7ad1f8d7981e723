// Listen addresses and binding, peer address texts and their per-IP keys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "server/server.h"
#include "support/server_harness.h"
#include "support/sockets.h"
#include "transport/unique_fd.h"

namespace kavrel::server {
namespace {

using test::ServerHarness;
using transport::UniqueFd;

// Follows addresses both ways: from configured text to a bound socket, and from a peer's socket
// address to the key for its IP. listen_address turns the text into host and port, the server's
// listen binds it, socket_address_text writes a sockaddr as text, and peer_ip_key cuts such a text
// down to the address. The binding tests use real loopback sockets, so two helpers first probe for
// IPv6 and for fixed ports, and rows that can't run on this machine are skipped with a printed
// note.
bool have_ipv6_loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is still 0 from the zeroed struct, so a port already in use can't make this bind
  // fail.
  return ::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Whether ip:port can be bound right now (nothing else holds it).
bool bindable(const std::string &ip, uint16_t port) {
  sockaddr_storage s = {};
  socklen_t len;
  // A colon occurs only in IPv6 texts. The address must be numeric, as inet_pton looks up no
  // names.
  if (ip.find(':') == std::string::npos) {
    auto &a = reinterpret_cast<sockaddr_in &>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    len = sizeof a;
  } else {
    auto &a = reinterpret_cast<sockaddr_in6 &>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    len = sizeof a;
  }
  UniqueFd fd(::socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // With SO_REUSEADDR, old connections in TIME_WAIT on the port don't make it look taken. The
  // probe socket closes on return, which leaves the port free for the server.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd.get(), reinterpret_cast<sockaddr *>(&s), len) == 0;
}

TEST(ListenAddressTest, BindTexts) {
  const std::pair<const char *, const char *> rows[] = {
      {"", "0.0.0.0:1935"},
      {":1936", "0.0.0.0:1936"},
      {"127.0.0.1", "127.0.0.1:1935"},
      {"127.0.0.1:1936", "127.0.0.1:1936"},
      {"localhost:8080", "localhost:8080"},
      {"[::1]:1936", "[::1]:1936"},
      {"::1", "[::1]:1935"},
      {"[::1]", "[::1]:1935"},
      {"[fe80::1%lo]:99", "[fe80::1%lo]:99"},
      {"localhost:abc", "localhost:abc"},  // the port is checked when binding
      {"127.0.0.1:", "127.0.0.1:"},
  };
  for (const auto &[in, out] : rows) {
    SCOPED_TRACE(in);
    std::string bind_text;
    EXPECT_EQ(listen_address(in, bind_text), Result::Ok);
    EXPECT_EQ(bind_text, out);
  }
  // A bracket must be closed, and only a colon with the port may follow it. Unlike a bad port,
  // this is refused here and not left to the bind.
  for (const char *bad : {"[::1", "[::1]x", "[::1]1935"}) {
    SCOPED_TRACE(bad);
    std::string bind_text;
    EXPECT_EQ(listen_address(bad, bind_text), Result::Invalid);
  }
}

TEST(ListenTest, BindsWhatTheAddressNames) {
  struct Row {
    const char *address;
    int family;
    const char *ip;  // null: either loopback address
    // A row with a fixed port also needs an ip, because bindable builds a std::string from it. The
    // localhost row has neither.
    uint16_t port;   // 0: any port the system chose
    bool ipv6;
  };
  const Row rows[] = {
      {"127.0.0.1:0", AF_INET, "127.0.0.1", 0, false},
      {"127.0.0.1", AF_INET, "127.0.0.1", 1935, false},
      {"localhost:0", 0, nullptr, 0, false},
      {"[::1]:0", AF_INET6, "::1", 0, true},
      {"::1", AF_INET6, "::1", 1935, true},
      {"[::1]", AF_INET6, "::1", 1935, true},
      // Leading zeros: the port is the decimal number written.
      {"127.0.0.1:029462", AF_INET, "127.0.0.1", 29462, false},
      {"127.0.0.1:0000000000001937", AF_INET, "127.0.0.1", 1937, false},
      {"127.0.0.1:00", AF_INET, "127.0.0.1", 0, false},
      {"[::1]:01938", AF_INET6, "::1", 1938, true},
  };
  bool ipv6 = have_ipv6_loopback();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.address);
    if (row.ipv6 && !ipv6) {
      std::printf("skipping %s: no IPv6 loopback address\n", row.address);
      continue;
    }
    if (row.port != 0 && !bindable(row.ip, row.port)) {
      std::printf("skipping %s: port %u is in use\n", row.address, row.port);
      continue;
    }
    // A new server for each row, so its listener is gone before the next row, which may use the
    // same port.
    ServerHarness h;
    ASSERT_EQ(h.server->listen(row.address), Result::Ok);
    ASSERT_EQ(h.server->listeners().size(), 1u);
    sockaddr_storage bound = {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(h.server->listeners()[0].fd.get(), reinterpret_cast<sockaddr *>(&bound),
                            &len),
              0);
    std::string text = socket_address_text(bound);
    // The family is 0 for localhost, which may resolve to either loopback address.
    if (row.family != 0) {
      EXPECT_EQ(bound.ss_family, row.family);
    }
    if (row.ip != nullptr) {
      // Cuts at the last colon, because an IPv6 text has more of them: "[::1]:1935" gives "[::1]".
      std::string host = text.substr(0, text.rfind(':'));
      EXPECT_EQ(host, row.family == AF_INET6 ? fmt::format("[{}]", row.ip) : row.ip);
    } else {
      EXPECT_TRUE(text.rfind("127.0.0.1:", 0) == 0 || text.rfind("[::1]:", 0) == 0) << text;
    }
    uint16_t port = test::local_port(h.server->listeners()[0].fd.get());
    if (row.port != 0) {
      EXPECT_EQ(port, row.port);
    } else {
      // For port 0 the system picks one, so the bound socket must report some real port.
      EXPECT_NE(port, 0);
    }
    EXPECT_TRUE(h.server->listening());
  }
}

TEST(ListenTest, BadAddressesFailAndChangeNothing) {
  ServerHarness h;
  // Broken brackets give Invalid; a bad port or a failed bind gives Io. 65536 would wrap to 0 in
  // 16 bits and 4294967296 in 32 bits, and port 0 would then bind to whatever the system picks
  // instead of failing.
  const std::pair<const char *, Result> rows[] = {
      {"localhost:abc", Result::Io},
      {"127.0.0.1:70000", Result::Io},
      {"127.0.0.1:", Result::Io},
      {"127.0.0.1:-1", Result::Io},
      {"127.0.0.1:19x", Result::Io},
      {"[::1", Result::Invalid},
      {"[::1]x", Result::Invalid},
      {"192.0.2.1:0", Result::Io},  // not an address of this machine
      {"127.0.0.1:065536", Result::Io},
      {"127.0.0.1:00000000004294967296", Result::Io},
      {"127.0.0.1:+80", Result::Io},
      {"127.0.0.1: 80", Result::Io},
      {"127.0.0.1:0x50", Result::Io},
  };
  for (const auto &[address, result] : rows) {
    SCOPED_TRACE(address);
    // One server takes all the rows, so anything a failed call left behind would show in the
    // checks after it.
    EXPECT_EQ(h.server->listen(address), result);
    EXPECT_FALSE(h.server->listening());
    EXPECT_TRUE(h.server->listeners().empty());
  }
  // Polling without a listener is an error, not an idle pass.
  EXPECT_EQ(h.server->poll(0), Result::Invalid);
}

TEST(ListenTest, PortInUseFailsAndTheFirstListenerKeepsServing) {
  ServerHarness h;
  uint16_t port = h.listen();
  // The second listen fails without touching the first listener, which the handshake below then
  // proves by answering.
  EXPECT_EQ(h.server->listen("127.0.0.1:" + std::to_string(port)), Result::Io);
  EXPECT_EQ(h.server->listeners().size(), 1u);
  EXPECT_TRUE(h.server->listening());
  UniqueFd client = test::connect_to("127.0.0.1", port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(test::send_all(client.get(), test::plain_c0c1(1)));
  ASSERT_TRUE(h.queued());
  h.poll();
  // 3073 bytes are S0, S1 and S2: 1 + 1536 + 1536.
  EXPECT_EQ(test::read_up_to(client.get(), 3073, 5000).size(), 3073u);
}

TEST(ListenTest, ListenersAreNonBlockingAndCloseOnExec) {
  ServerHarness h;
  h.listen();
  int fd = h.server->listeners()[0].fd.get();
  // Close-on-exec is a descriptor flag and non-blocking a file status flag, so they are read with
  // two different commands. Without the first a child process would inherit the port; without the
  // second an accept with no client waiting could block the loop.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(PeerIpKeyTest, AddressWithoutPort) {
  // Different spellings of one address must give one key, or a single peer would count as several.
  // The mapped form ::FFFF:7f00:1 holds the bytes 7f 00 00 01, so it becomes 127.0.0.1. Zone
  // suffixes such as %eth0 are dropped. "[::1]" has no port, so it is cut at its last colon and
  // gives "[:".
  const std::pair<const char *, const char *> rows[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"10.1.2.3:1", "10.1.2.3"},
      {"[::ffff:127.0.0.1]:5000", "127.0.0.1"},  // IPv4-mapped counts as IPv4
      {"[::FFFF:7f00:1]:5000", "127.0.0.1"},
      {"[::1]:5000", "::1"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "2001:db8::1"},
      {"[2001:db8:0:0:1:0:0:1]:80", "2001:db8::1:0:0:1"},     // the first of two longest runs
      {"[2001:db8:0:1:1:1:1:1]:80", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"[2001:db8::]:80", "2001:db8::"},
      {"[::]:80", "::"},
      {"[fe80::1%2]:80", "fe80::1"},
      {"[fe80::1%eth0]:80", "fe80::1"},
      {"[::2:3]:80", "::2:3"},
      // Not socket addresses: the text before the last ':'.
      {"host:80", "host"},
      {"a:b:c", "a:b"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4:99999", "1.2.3.4"},
      {"[::1]", "[:"},
      {"", ""},
  };
  for (const auto &[in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(peer_ip_key(in), out);
  }
}

TEST(SocketAddressTextTest, FormsOfPeerAddresses) {
  sockaddr_storage s = {};
  auto &v4 = reinterpret_cast<sockaddr_in &>(s);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(1935);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  EXPECT_EQ(socket_address_text(s), "192.0.2.7:1935");

  struct Row {
    const char *ip;
    uint32_t scope;
    const char *text;
    const char *key;
  };
  const Row rows[] = {
      {"::1", 0, "[::1]:443", "::1"},
      {"::ffff:10.0.0.1", 0, "[::ffff:10.0.0.1]:443", "10.0.0.1"},
      {"2001:db8:0:0:0:0:2:1", 0, "[2001:db8::2:1]:443", "2001:db8::2:1"},
      {"fe80::a:b", 3, "[fe80::a:b%3]:443", "fe80::a:b"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.ip);
    // Cleared for each row, as the storage still holds the IPv4 address or the row before, scope
    // id included.
    s = {};
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    // A scope other than 0 shows in the text as "%3" but not in the key.
    v6.sin6_scope_id = row.scope;
    ASSERT_EQ(inet_pton(AF_INET6, row.ip, &v6.sin6_addr), 1);
    EXPECT_EQ(socket_address_text(s), row.text);
    // The key is taken from the text checked just above, so the two functions are tested as the
    // pair they form.
    EXPECT_EQ(peer_ip_key(row.text), row.key);
  }
}

}  // namespace
}  // namespace kavrel::server
