// DnsResolver: the process-wide thread ("kavrel-dns") that resolves host
// names for client connects, with its bounded request queue and a reply
// channel per request.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "result.h"

namespace kavrel::client {

// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// Most requests waiting for the worker; more requesters wait for room.
inline constexpr size_t kResolverQueueLimit = 32;

// The address of an IPv4 or IPv6 literal (no lookup); false for any other
// host, one with a NUL byte included.
bool literal_address(std::string_view host, uint16_t port, SocketAddress &out);

// The system's lookup (getaddrinfo for stream sockets, the port on every
// result); Io when it fails or gives nothing.
Result system_lookup(const std::string &host, uint16_t port, std::vector<SocketAddress> &out);

class DnsResolver {
 public:
  // How the worker resolves one name.
  using Lookup = Result (*)(const std::string &host, uint16_t port,
                            std::vector<SocketAddress> &out);

  // The process-wide resolver, started on first use with system_lookup.
  // Invalid when its thread cannot start (a later call tries again).
  static Result instance(std::shared_ptr<DnsResolver> &out);
  // A resolver of its own with another lookup, for tests; its thread runs
  // for the rest of the process like the shared one's.
  static Result start(Lookup lookup, std::shared_ptr<DnsResolver> &out);

  // The addresses of host, in the order the lookup gave them. Timeout when
  // the deadline passes while waiting for room in the queue or for the
  // reply; Io when the lookup fails, gives nothing or the request is
  // dropped. Literals are the caller's business (literal_address), but
  // resolve any the same way.
  Result resolve(std::string_view host, uint16_t port, TimePoint deadline, const Clock &clock,
                 std::vector<SocketAddress> &out);

  // The thread's body; never returns.
  static void run_worker(std::shared_ptr<DnsResolver> self);

  // Requests waiting for the worker now.
  size_t queue_length();

 private:
  struct Reply;
  struct Request {
    std::shared_ptr<Reply> reply;
    std::string host;
    uint16_t port = 0;
  };

  explicit DnsResolver(Lookup lookup) : lookup_(lookup) {}

  const Lookup lookup_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Request> queue_;
};

}  // namespace kavrel::client
