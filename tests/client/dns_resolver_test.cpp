// The resolver: literals, the system lookup, the process-wide thread, the
// 32-entry queue, reply deadlines and requests whose requester gave up;
// and a connect to an IP literal that never waits behind a lookup.
#include "client/dns_resolver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "message/connect.h"
#include "support/script_server.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;

// Tests name resolution at two levels: the literal parser, the system lookup and the shared
// instance run for real, while the ResolverTest cases give a resolver of their own the scripted
// fake_lookup. The fake's state is one static object used by both the worker and the test threads,
// so each access holds its mutex. A lookup first logs its host and then may block on the gate.
// Ordering tests close the gate, wait with asked_for until the worker is held there, line up
// requests behind it, then open the gate and compare results and the log.
uint16_t port_of(const SocketAddress &a) {
  return a.family() == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in *>(&a.storage)->sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6 *>(&a.storage)->sin6_port);
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists each thread of the process as a directory here, with its name in the comm file. If
  // the directory cannot be opened the list stays empty, so a test looking for a name fails
  // instead of passing.
  DIR *dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // getline drops the trailing newline, which lets callers compare names exactly.
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The lookup of the test resolvers: names starting with "slow" wait for the
// gate, "fail" fails, "empty" resolves to nothing, any other to 127.0.0.1.
struct FakeNames {
  std::mutex mutex;
  std::condition_variable changed;
  // Read by the worker inside its wait and changed by the test, both under mutex; a change to true
  // must also notify changed.
  bool gate_open = true;
  // Hosts in the order the lookups began, including those still held at the gate.
  std::vector<std::string> asked;
};

// The static outlives each test, so hosts and gate state would carry over if SetUp did not reset
// them.
FakeNames &fake() {
  static FakeNames names;
  return names;
}

Result fake_lookup(const std::string &host, uint16_t port, std::vector<SocketAddress> &out) {
  FakeNames &f = fake();
  std::unique_lock lock(f.mutex);
  // Logged before the gate wait, so that asked_for can see a lookup that is still blocked.
  f.asked.push_back(host);
  f.changed.notify_all();
  // The wait releases the mutex while blocked; otherwise the test could neither read the log nor
  // open the gate.
  if (host.starts_with("slow")) f.changed.wait(lock, [&] { return f.gate_open; });
  if (host.starts_with("fail")) return Result::Io;
  // Success with no addresses; LookupResults checks that resolve reports this as Io.
  if (host.starts_with("empty")) return Result::Ok;
  SocketAddress address;
  EXPECT_TRUE(literal_address("127.0.0.1", port, address));
  out.push_back(address);
  return Result::Ok;
}

class ResolverTest : public ::testing::Test {
 protected:
  // The fake is reset before the resolver starts, and each test gets a new resolver, so no queue
  // content passes from one test to the next.
  void SetUp() override {
    {
      std::lock_guard lock(fake().mutex);
      fake().asked.clear();
      fake().gate_open = true;
    }
    ASSERT_EQ(DnsResolver::start(&fake_lookup, resolver_), Result::Ok);
  }
  // Runs even when an ASSERT ended the test early, so a worker held at the gate is released before
  // the fixture lets go of the resolver.
  void TearDown() override { open_gate(); }

  void close_gate() {
    std::lock_guard lock(fake().mutex);
    fake().gate_open = false;
  }
  void open_gate() {
    std::lock_guard lock(fake().mutex);
    fake().gate_open = true;
    fake().changed.notify_all();
  }
  // Waits (bounded) until the worker has asked for name.
  bool asked_for(const std::string &name) {
    std::unique_lock lock(fake().mutex);
    // The predicate searches the whole log, so a name asked for before this call counts too.
    return fake().changed.wait_for(lock, 10s, [&] {
      return std::find(fake().asked.begin(), fake().asked.end(), name) != fake().asked.end();
    });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(fake().mutex);
    return fake().asked;
  }
  // Polls for at most 2000 x 5 ms = 10 s. The loop ends at n or more, but the result demands
  // exactly n, so an overfull queue fails.
  bool queue_reaches(size_t n) {
    for (int i = 0; i < 2000 && resolver_->queue_length() < n; ++i)
      std::this_thread::sleep_for(5ms);
    return resolver_->queue_length() == n;
  }
  TimePoint in(Duration d) const { return steady_clock().now() + d; }

  std::shared_ptr<DnsResolver> resolver_;
};

TEST(LiteralAddress, Table) {
  struct Case {
    std::string host;
    int family;  // 0: not a literal
  };
  // The explicit length 11 keeps the NUL inside the string: 9 characters of address, the NUL and
  // one more. A check that stopped at the NUL would see a valid 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1", AF_INET},
      {"10.1.2.3", AF_INET},
      {"::1", AF_INET6},
      {"2001:db8::7", AF_INET6},
      {"::ffff:127.0.0.1", AF_INET6},
      {"localhost", 0},
      {"1.2.3", 0},
      {"127.0.0.1 ", 0},
      {std::string("127.0.0.1\0x", 11), 0},
      {"", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    SocketAddress a;
    ASSERT_EQ(literal_address(c.host, 1936, a), c.family != 0);
    if (c.family == 0) continue;
    EXPECT_EQ(a.family(), c.family);
    EXPECT_EQ(port_of(a), 1936);
  }
}

TEST(SystemLookup, LocalhostAndNulByte) {
  std::vector<SocketAddress> out;
  ASSERT_EQ(system_lookup("localhost", 1937, out), Result::Ok);
  ASSERT_FALSE(out.empty());
  for (const SocketAddress &a : out) EXPECT_EQ(port_of(a), 1937);
  // 9 + 1 + 4 = 14 bytes. Passed on as a C string, this name would end at the NUL and resolve as
  // localhost, so Io shows that the whole name was considered.
  EXPECT_EQ(system_lookup(std::string("localhost\0evil", 14), 1937, out), Result::Io);
}

TEST(ProcessResolver, OneNamedThreadServesEveryone) {
  std::shared_ptr<DnsResolver> first, second;
  ASSERT_EQ(DnsResolver::instance(first), Result::Ok);
  ASSERT_EQ(DnsResolver::instance(second), Result::Ok);
  EXPECT_EQ(first, second);
  std::vector<std::string> names = thread_names();
  EXPECT_GE(std::count(names.begin(), names.end(), "kavrel-dns"), 1);

  std::vector<SocketAddress> out;
  ASSERT_EQ(first->resolve("localhost", 1938, steady_clock().now() + 10s, steady_clock(), out),
            Result::Ok);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(port_of(out[0]), 1938);
  // A literal resolves without a lookup.
  ASSERT_EQ(first->resolve("::1", 5, steady_clock().now() + 10s, steady_clock(), out), Result::Ok);
  // out still held the localhost addresses, so a size of 1 also shows that resolve replaces the
  // content of the vector and does not append.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].family(), AF_INET6);
}

TEST_F(ResolverTest, LookupResults) {
  std::vector<SocketAddress> out;
  EXPECT_EQ(resolver_->resolve("name.test", 80, in(10s), steady_clock(), out), Result::Ok);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(port_of(out[0]), 80);
  EXPECT_EQ(resolver_->resolve("fail.test", 80, in(10s), steady_clock(), out), Result::Io);
  EXPECT_EQ(resolver_->resolve("empty.test", 80, in(10s), steady_clock(), out), Result::Io);
  // The log also shows one lookup per request, in request order, with no retry after a failure or
  // an empty answer.
  EXPECT_EQ(asked(), (std::vector<std::string>{"name.test", "fail.test", "empty.test"}));
}

TEST_F(ResolverTest, ReplyWaitEndsAtTheDeadline) {
  close_gate();
  std::vector<SocketAddress> out;
  const TimePoint start = steady_clock().now();
  // The deadline is computed after start was taken, so at least 200 ms must pass; the check below
  // leaves 1 ms of slack.
  EXPECT_EQ(resolver_->resolve("slow.test", 80, in(200ms), steady_clock(), out), Result::Timeout);
  EXPECT_GE(steady_clock().now() - start, 199ms);
  // The worker is still held by slow.test and the deadline is already reached, so the call has to
  // give up without an answer.
  EXPECT_EQ(resolver_->resolve("x.test", 80, steady_clock().now(), steady_clock(), out),
            Result::Timeout);
}

TEST_F(ResolverTest, RequestOfARequesterThatGaveUpIsSkipped) {
  close_gate();
  auto slow = std::async(std::launch::async, [&] {
    std::vector<SocketAddress> out;
    return resolver_->resolve("slow.test", 80, in(10s), steady_clock(), out);
  });
  // The worker must already hold slow.test; otherwise it could take given-up.test while its
  // requester is still waiting.
  ASSERT_TRUE(asked_for("slow.test"));
  std::vector<SocketAddress> out;
  EXPECT_EQ(resolver_->resolve("given-up.test", 80, in(100ms), steady_clock(), out),
            Result::Timeout);
  open_gate();
  EXPECT_EQ(slow.get(), Result::Ok);
  EXPECT_EQ(resolver_->resolve("after.test", 80, in(10s), steady_clock(), out), Result::Ok);
  // after.test was queued behind given-up.test, so once it is answered the worker has passed the
  // abandoned request, and its absence from the log is conclusive.
  EXPECT_EQ(asked(), (std::vector<std::string>{"slow.test", "after.test"}));
}

TEST_F(ResolverTest, QueueHoldsThirtyTwoAndRequestersWaitForRoom) {
  close_gate();
  auto slow = std::async(std::launch::async, [&] {
    std::vector<SocketAddress> out;
    return resolver_->resolve("slow.test", 80, in(30s), steady_clock(), out);
  });
  // slow.test has to leave the queue for the worker first, or it would take one of the places that
  // the loop below fills.
  ASSERT_TRUE(asked_for("slow.test"));
  std::vector<std::future<Result>> queued;
  for (size_t i = 0; i < kResolverQueueLimit; ++i) {
    // i is captured by value because the loop changes it while the tasks start; each task also has
    // its own out vector.
    queued.push_back(std::async(std::launch::async, [&, i] {
      std::vector<SocketAddress> out;
      return resolver_->resolve("q" + std::to_string(i), 80, in(30s), steady_clock(), out);
    }));
  }
  ASSERT_TRUE(queue_reaches(kResolverQueueLimit));
  // No room within its deadline.
  std::vector<SocketAddress> out;
  EXPECT_EQ(resolver_->resolve("no-room.test", 80, in(200ms), steady_clock(), out),
            Result::Timeout);
  // A request that timed out waiting for room has not taken a place.
  EXPECT_EQ(resolver_->queue_length(), kResolverQueueLimit);
  // One waiting for room gets in as soon as the worker takes a request.
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<SocketAddress> out;
    return resolver_->resolve("waited.test", 80, in(30s), steady_clock(), out);
  });
  open_gate();
  EXPECT_EQ(slow.get(), Result::Ok);
  for (auto &f : queued) EXPECT_EQ(f.get(), Result::Ok);
  EXPECT_EQ(waiting.get(), Result::Ok);
  std::vector<std::string> names = asked();
  // The full queue plus slow.test and waited.test: 32 + 2 = 34 lookups.
  EXPECT_EQ(names.size(), kResolverQueueLimit + 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "no-room.test"), 0);
}

// A connect to a literal never goes through the resolver, so a slow lookup
// of somebody else's cannot hold it.
TEST_F(ResolverTest, LiteralConnectDoesNotWaitBehindALookup) {
  close_gate();
  std::atomic<bool> named_done{false};
  auto named = std::async(std::launch::async, [&] {
    std::unique_ptr<Client> client = Client::create();
    client->resolver = resolver_;
    Result rc = client->connect("rtmp://slow.test:1/live/s");
    named_done = true;
    return rc;
  });
  ASSERT_TRUE(asked_for("slow.test"));

  test::ScriptServer server;
  server.start([](test::ScriptConn &c) { EXPECT_TRUE(c.accept_session()); });
  std::unique_ptr<Client> client = Client::create();
  client->resolver = resolver_;
  // Bounds the failure case: a literal sent through the resolver would sit behind the closed gate,
  // and this timeout is meant to end that connect.
  client->connect_timeout = 3s;
  EXPECT_EQ(client->connect(server.url()), Result::Ok);
  // The other connect is still held at the gate after this one succeeded, so the two did not run
  // one after the other.
  EXPECT_FALSE(named_done.load());
  server.join();

  open_gate();
  // The gated name resolves to 127.0.0.1 port 1, where nothing listens.
  EXPECT_EQ(named.get(), Result::Io);
}

TEST_F(ResolverTest, ConnectByNameUsesTheResolverAndNamesTheHostInTcUrl) {
  test::ScriptServer server;
  std::string tc_url;
  server.start([&](test::ScriptConn &c) {
    ASSERT_TRUE(c.handshake());
    test::ParsedMessage connect;
    ASSERT_TRUE(c.read_command("connect", connect));
    buffer::ByteReader r(connect.payload);
    message::command::ConnectRequest request;
    double object_encoding = 0;
    ASSERT_EQ(message::command::decode_connect(r, request, object_encoding), Result::Ok);
    tc_url = request.tc_url;
    // Closing without an answer to the connect command is what makes the client's connect return
    // Io below.
    c.close();
  });
  std::unique_ptr<Client> client = Client::create();
  client->resolver = resolver_;
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(client->connect("rtmp://user@name.test:" + port + "/live/s"), Result::Io);
  // The server thread writes tc_url, so it may be read only after the join.
  server.join();
  EXPECT_EQ(asked(), std::vector<std::string>{"name.test"});
  // The tcUrl keeps host and port but drops the user part and the stream name s.
  EXPECT_EQ(tc_url, "rtmp://name.test:" + port + "/live");
}

}  // namespace
}  // namespace kavrel::client
