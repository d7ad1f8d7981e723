// The resolver thread, its queue and the per-request reply channels.
#include "client/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "client/client.h"

namespace kavrel::client {

// One request's answer. The requester waits on it until its deadline; once
// it has given up, the worker neither resolves nor answers.
struct DnsResolver::Reply {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool abandoned = false;
  Result result = Result::Io;
  std::vector<SocketAddress> addresses;
};

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<DnsResolver> resolver;
};

Slot &process_slot() {
  static Slot slot;
  return slot;
}

void *worker_main(void *arg) {
  std::unique_ptr<std::shared_ptr<DnsResolver>> self(
      static_cast<std::shared_ptr<DnsResolver> *>(arg));
  DnsResolver::run_worker(std::move(*self));
  return nullptr;
}

// Waits on cv for at most the time left; false once less than a millisecond
// is left (the set-up calls count that as expired).
bool wait_some(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, TimePoint deadline,
               const Clock &clock) {
  int32_t left = millis_left(deadline, clock);
  if (left == 0) return false;
  cv.wait_for(lock, std::chrono::milliseconds(left));
  return true;
}

}  // namespace

bool literal_address(std::string_view host, uint16_t port, SocketAddress &out) {
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  SocketAddress address;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    out = address;
    return true;
  }
  address = SocketAddress{};
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    out = address;
    return true;
  }
  return false;
}

Result system_lookup(const std::string &host, uint16_t port, std::vector<SocketAddress> &out) {
  if (host.find('\0') != std::string::npos) return Result::Io;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return Result::Io;
  out.clear();
  for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&address.storage, a->ai_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in *>(&address.storage)->sin_port = htons(port);
      address.length = sizeof(sockaddr_in);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(&address.storage, a->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6 *>(&address.storage)->sin6_port = htons(port);
      address.length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out.empty() ? Result::Io : Result::Ok;
}

Result DnsResolver::instance(std::shared_ptr<DnsResolver> &out) {
  Slot &slot = process_slot();
  // Held while the thread starts, so two first connects start one resolver.
  std::lock_guard lock(slot.mutex);
  if (slot.resolver == nullptr) KAVREL_TRY(start(&system_lookup, slot.resolver));
  out = slot.resolver;
  return Result::Ok;
}

Result DnsResolver::start(Lookup lookup, std::shared_ptr<DnsResolver> &out) {
  std::shared_ptr<DnsResolver> resolver(new DnsResolver(lookup));
  auto arg = std::make_unique<std::shared_ptr<DnsResolver>>(resolver);

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return Result::Invalid;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread takes no signal of the application's: they stay with the
  // threads that expect them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, &worker_main, arg.get());
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return Result::Invalid;
  (void)arg.release();  // the thread owns it now
  ::pthread_setname_np(thread, "kavrel-dns");
  out = std::move(resolver);
  return Result::Ok;
}

Result DnsResolver::resolve(std::string_view host, uint16_t port, TimePoint deadline,
                            const Clock &clock, std::vector<SocketAddress> &out) {
  auto reply = std::make_shared<Reply>();
  {
    std::unique_lock lock(mutex_);
    while (queue_.size() >= kResolverQueueLimit) {
      if (!wait_some(not_full_, lock, deadline, clock)) {
        // A wake-up meant for a requester may have come to this one, which
        // no longer wants it: hand it on.
        if (queue_.size() < kResolverQueueLimit) not_full_.notify_one();
        return Result::Timeout;
      }
    }
    if (millis_left(deadline, clock) == 0) {
      if (queue_.size() < kResolverQueueLimit) not_full_.notify_one();
      return Result::Timeout;
    }
    queue_.push_back(Request{reply, std::string(host), port});
  }
  not_empty_.notify_one();

  std::unique_lock lock(reply->mutex);
  while (!reply->done) {
    if (!wait_some(reply->ready, lock, deadline, clock)) {
      reply->abandoned = true;
      return Result::Timeout;
    }
  }
  if (reply->result != Result::Ok) return Result::Io;
  out = std::move(reply->addresses);
  return out.empty() ? Result::Io : Result::Ok;
}

size_t DnsResolver::queue_length() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void DnsResolver::run_worker(std::shared_ptr<DnsResolver> self) {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(self->mutex_);
      self->not_empty_.wait(lock, [&] { return !self->queue_.empty(); });
      request = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    self->not_full_.notify_one();

    Reply &reply = *request.reply;
    {
      std::lock_guard lock(reply.mutex);
      // Nobody waits for it any more: the lookup would only delay the
      // requests behind it.
      if (reply.abandoned) continue;
    }
    std::vector<SocketAddress> addresses;
    SocketAddress literal;
    Result result;
    if (literal_address(request.host, request.port, literal)) {
      addresses.push_back(literal);
      result = Result::Ok;
    } else {
      result = self->lookup_(request.host, request.port, addresses);
    }
    {
      std::lock_guard lock(reply.mutex);
      if (reply.abandoned) continue;
      reply.result = result;
      reply.addresses = std::move(addresses);
      reply.done = true;
    }
    reply.ready.notify_one();
  }
}

}  // namespace kavrel::client
