// Listening sockets, peer address texts and their per-IP keys, and the
// admission of new connections under the server's limits.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/address.h"
#include "net/log.h"
#include "server/server.h"

namespace kavrel::server {

namespace {

// A decimal port, leading zeros allowed ("029462" is 29462).
bool parse_port(std::string_view text, uint16_t &port) {
  // Without this an empty text would pass as port 0.
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and cannot overflow however long the
    // text is.
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

bool is_ipv4_mapped(const uint8_t (&a)[16]) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

std::string ipv4_text(const uint8_t *a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::", IPv4-mapped addresses in mixed form.
std::string ipv6_text(const uint8_t (&a)[16]) {
  if (is_ipv4_mapped(a)) return "::ffff:" + ipv4_text(a + 12);
  uint16_t groups[8];
  // The bytes are in network order, high byte first: 0x20, 0x01 becomes 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins: groups 1 0 0 2 0 0 3 4 give
    // "1::2:0:0:3:4".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

// The address of an "a.b.c.d:port" or "[v6%scope]:port" text.
bool parse_socket_address(std::string_view text, std::string &key) {
  // The last colon, because an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint16_t port = 0;
  if (!parse_port(text.substr(colon + 1), port)) return false;
  std::string host(text.substr(0, colon));
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    // The scope is cut off before inet_pton and is not part of the key, so one address seen
    // through two scopes counts as one. A "%" with nothing after it is rejected.
    size_t scope = host.find('%');
    if (scope != std::string::npos) {
      if (scope + 1 == host.size()) return false;
      host.resize(scope);
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    uint8_t bytes[16];
    std::memcpy(bytes, &v6, sizeof bytes);
    // A mapped address gets the plain IPv4 key, so a peer has one count whether its text is in
    // IPv4 or IPv4-mapped form.
    key = is_ipv4_mapped(bytes) ? ipv4_text(bytes + 12) : ipv6_text(bytes);
    return true;
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  key = ipv4_text(reinterpret_cast<const uint8_t *>(&v4));
  return true;
}

// Lets a unique_ptr free the getaddrinfo list on every return path of bind_listener.
struct AddrInfoFree {
  void operator()(addrinfo *p) const { freeaddrinfo(p); }
};

}  // namespace

Result listen_address(std::string_view address, std::string &bind_text) {
  std::string host, port;
  KAVREL_TRY(net::split_host_port(address, kDefaultPort, host, port));
  if (host.empty()) {
    bind_text = fmt::format("0.0.0.0:{}", port);
  } else if (host.find(':') != std::string::npos) {
    // The brackets keep the host's colons apart from the one before the port, which bind_listener
    // finds by searching from the end.
    bind_text = fmt::format("[{}]:{}", host, port);
  } else {
    bind_text = fmt::format("{}:{}", host, port);
  }
  return Result::Ok;
}

// Text that does not parse is cut at its last colon, or kept whole if it has none.
// admit_connection and forget_peer both derive the key here, so the same peer text must keep
// giving the same key.
std::string peer_ip_key(std::string_view peer) {
  std::string key;
  if (parse_socket_address(peer, key)) return key;
  size_t colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

// Writes the forms that parse_socket_address reads back; a scope id of 0 means none and is left
// out.
std::string socket_address_text(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    return fmt::format("{}:{}", ipv4_text(reinterpret_cast<const uint8_t *>(&v4.sin_addr)),
                       ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    uint8_t bytes[16];
    std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
    if (v6.sin6_scope_id != 0) {
      return fmt::format("[{}%{}]:{}", ipv6_text(bytes), v6.sin6_scope_id, ntohs(v6.sin6_port));
    }
    return fmt::format("[{}]:{}", ipv6_text(bytes), ntohs(v6.sin6_port));
  }
  return "unknown";
}

Result Server::listen(std::string_view address) {
  std::string bind_text;
  KAVREL_TRY(listen_address(address, bind_text));
  int32_t fd = bind_listener(bind_text);
  if (fd < 0) return Result::Io;
  listeners_.push_back(Listener{tls_context_, transport::UniqueFd(fd)});
  return Result::Ok;
}

// Returns a listening, non-blocking descriptor that the caller owns, or -1. The first address from
// getaddrinfo that gets through every step is used, and the others are not tried.
int32_t Server::bind_listener(std::string_view bind_text) {
  size_t colon = bind_text.rfind(':');
  if (colon == std::string_view::npos) return -1;
  uint16_t port = 0;
  if (!parse_port(bind_text.substr(colon + 1), port)) return -1;
  std::string host(bind_text.substr(0, colon));
  // getaddrinfo takes an IPv6 host without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string service = std::to_string(port);

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    transport::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    int on = 1;
    // Has to be set before bind to have effect; it lets a restarted server bind while old
    // connections on the port are still in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) continue;
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) continue;
    if (::listen(fd.get(), kListenBacklog) != 0) continue;
    // The nonzero value in on also serves here, to switch non-blocking mode on. A failure ends the
    // search instead of moving to the next address.
    if (::ioctl(fd.get(), FIONBIO, &on) != 0) return -1;
    listening_ = true;
    return fd.release();
  }
  return -1;
}

bool Server::at_connection_limit() const {
  int32_t limit = config_.max_connections;
  // Handshakes in flight count as connections: with a limit of 100, 90 connections and 10
  // handshakes refuse the next one. A limit of zero or less means none, and is tested before the
  // cast to unsigned.
  return limit > 0 && conns_.size() + pending_handshakes_.size() >= static_cast<size_t>(limit);
}

// Both limits are tested before an id is taken or the address counted, so a refusal leaves those
// untouched.
void Server::admit_connection(transport::Transport transport, std::string peer) {
  // A refused connection's transport and peer text go with this frame.
  if (at_connection_limit()) {
    log_refusal(Refusal::ConnectionLimit, peer, config_.max_connections);
    return;
  }
  // Derived before peer is moved into the connection below.
  std::string key = peer_ip_key(peer);
  // Zero or a negative setting selects the default, so the per-address limit cannot be switched
  // off this way.
  int32_t per_ip = config_.max_conns_per_ip > 0 ? config_.max_conns_per_ip : kDefaultPerIpLimit;
  auto count = conns_per_ip_.find(key);
  if (count != conns_per_ip_.end() && count->second >= static_cast<uint32_t>(per_ip)) {
    log_refusal(Refusal::PerAddressLimit, peer, per_ip);
    return;
  }

  // Ids rise and connections are appended, so conns_ is filled in ascending id order, which
  // PlayerIndex::refresh relies on when it walks its lists side by side.
  int64_t id = next_conn_id_++;
  std::unique_ptr<session::Conn> conn = session::Conn::create(clock_);
  conn->chunks.set_max_buffered(kPartialMessageLimit);
  conn->event_budget = kEventBudget;
  int32_t chunk = config_.chunk_size;
  // The sign is tested before the cast: -1 turned unsigned would clamp to the largest chunk size,
  // not the smallest.
  conn->chunk_size_configured =
      chunk <= 0 ? kMinChunkSize
                 : std::clamp(static_cast<uint32_t>(chunk), kMinChunkSize, kMaxChunkSize);
  // Read while transport still holds the descriptor; it is moved away a few lines down.
  conn->fd = transport.fd();
  conn->id = id;
  conn->peer = std::move(peer);
  conn->header_compression = header_compression_;
  conn->hooks = hooks_;
  conn->routes = routes_;
  conn->transport = std::move(transport);
  KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: accepted", id, conn->peer);
  // A new address starts from zero here. forget_peer takes this count back.
  ++conns_per_ip_[std::move(key)];
  // Must precede the push_back, which leaves conn empty.
  watch_input(*conn);
  conns_.push_back(std::move(conn));
}

void Server::log_refusal(Refusal why, std::string_view peer, int64_t limit) {
  refusals_.refused(why, peer, limit, clock_.now());
}

// Undoes the counting for a departing connection, so it must run once for each: a second call
// would subtract its bytes and its address count again. The key is derived anew from conn.peer,
// which therefore must not change after admission.
void Server::forget_peer(const session::Conn &conn) {
  std::erase(unwatched_, conn.id);
  // Takes out the share that note_input_held last recorded; it is already zero for a connection
  // refused over the budget.
  input_held_total_ -= conn.input_held;
  auto count = conns_per_ip_.find(peer_ip_key(conn.peer));
  if (count == conns_per_ip_.end()) return;
  // The entry goes with its last connection, so the map does not grow with every address ever
  // seen.
  if (--count->second == 0) conns_per_ip_.erase(count);
}

}  // namespace kavrel::server
