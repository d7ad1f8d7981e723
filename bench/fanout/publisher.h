// The fan-out benchmark's publishers: each Publisher publishes a stream of
// its own and sends the schedule on it at real time, noting when each
// message went out; a PublisherGroup drives many of them from one thread
// with epoll, so hundreds of streams need no thread each.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "fanout/group_thread.h"
#include "fanout/link.h"
#include "fanout/media.h"

namespace kavrel::fanout {

class Publisher {
 public:
  enum class State : uint8_t {
    Connecting,  // up to the createStream answer
    Held,        // connected; publish waits for the group's begin
    Publishing,  // publish sent, awaiting NetStream.Publish.Start
    Sending,     // sending the schedule, or done with it; still answering the server
    Failed,
  };

  Publisher(const Schedule &schedule, std::string stream_name);

  Link &link() { return link_; }
  // Readable from any thread.
  State state() const { return state_.load(); }
  // Why it failed; read once state() is Failed.
  const std::string &failure() const { return failure_; }
  // The schedule's time base, when the link went live: message i is due at
  // this plus its timestamp (steady clock ns). Read once Sending.
  int64_t first_send_ns() const { return first_send_ns_.load(); }

  // After the group has quit: how many messages of the schedule went out,
  // and when each did (steady clock ns, taken as it was handed to the
  // socket).
  size_t sent() const { return sent_; }
  const std::vector<int64_t> &send_times() const { return send_times_; }

  // For the loop that drives it.
  // Socket readiness: completes the connect, reads and answers what the
  // server sends (a publisher is sent only control and command messages)
  // and sends what is queued. Connecting turns Held once the link is, and
  // Publishing turns Sending once it is live: servers drop a publisher that
  // is slow to send media.
  void service(bool readable, bool writable);
  // From Held: sends publish.
  void publish();
  // While Sending and not stopped: sends, in order, the messages that are
  // due, each once the link has sent the one before (a server that does not
  // keep up holds the publisher back, as a real encoder's blocking socket
  // would). When the next one is due; nothing when it waits for the link's
  // queue to drain or has no more to send.
  std::optional<TimePoint> send_due(bool stopped);

  // Set by the owning group: whether the socket is watched for writability,
  // and whether the publisher waits in the group's timer queue.
  bool watching_writes = false;
  bool scheduled = false;

 private:
  void set_failed();

  const Schedule *schedule_;
  Link link_;
  std::atomic<State> state_{State::Connecting};
  std::string failure_;
  std::atomic<int64_t> first_send_ns_{0};
  TimePoint start_{};
  size_t sent_ = 0;
  std::vector<int64_t> send_times_;
};

// Publishers driven from one thread. Publishers are added before start; the
// thread connects them a few at a time, as PlayerGroup does, each up to the
// createStream answer, and serves them until quit. Each publishes its delay
// after begin, and starts sending as soon as it is live. Connecting first
// keeps the set-up of many streams off a server that is busy relaying the
// first ones (nginx accepts one connection per pass of its event loop).
class PublisherGroup {
 public:
  PublisherGroup(const Schedule &schedule, const sockaddr_in &server, Duration setup_timeout)
      : schedule_(&schedule), server_(server), setup_timeout_(setup_timeout) {}
  ~PublisherGroup();
  PublisherGroup(const PublisherGroup &) = delete;
  PublisherGroup &operator=(const PublisherGroup &) = delete;

  Publisher &add(std::string stream_name, in_addr source, Duration delay);
  void start();
  // Every publisher publishes at start plus its delay, or as soon as it is
  // Held when that is later.
  void begin(TimePoint start) { begin_ns_.store(to_ns(start)); }
  // No publisher sends another message of the schedule; all stay connected.
  void stop_sending() { stop_sending_.store(true); }
  // Ends the thread; the publishers keep their links and records.
  void quit();

  // Readable from any thread while it runs: publishers that got as far as
  // Held, those sending now (live), and those that failed.
  uint32_t connected() const { return connected_.load(std::memory_order_relaxed); }
  uint32_t sending() const { return sending_.load(std::memory_order_relaxed); }
  uint32_t failed() const { return failed_.load(std::memory_order_relaxed); }
  // CPU time of the group's thread so far, seconds; 0 once it has quit.
  double thread_cpu_seconds() const { return thread_.cpu_seconds(); }

  const std::vector<std::unique_ptr<Publisher>> &publishers() const { return publishers_; }

 private:
  void run();
  void open_next(TimePoint now);
  void begin_held(TimePoint start);
  void push_timer(TimePoint due, size_t index);
  // Sends what is due of publisher index and sets a timer for its next
  // message.
  void send_due(Publisher &p, size_t index);
  // Updates the counters and the epoll interest after a publisher was
  // served; before: its state before.
  void settle(Publisher &p, size_t index, Publisher::State before);

  const Schedule *schedule_;
  sockaddr_in server_;
  Duration setup_timeout_;
  std::vector<std::unique_ptr<Publisher>> publishers_;
  std::vector<in_addr> sources_;
  std::vector<Duration> delays_;
  // Min-heap of (due time in steady ns, publisher index): a Held
  // publisher's publish, or a Sending one's next message.
  std::vector<std::pair<int64_t, size_t>> timers_;
  size_t opened_ = 0;
  uint32_t in_setup_ = 0;
  bool begun_ = false;  // the thread has seen begin
  TimePoint begin_{};
  std::atomic<bool> quit_{false};
  std::atomic<bool> stop_sending_{false};
  std::atomic<int64_t> begin_ns_{0};
  std::atomic<uint32_t> connected_{0};
  std::atomic<uint32_t> sending_{0};
  std::atomic<uint32_t> failed_{0};
  // Last, so that its thread has ended before the members it uses go.
  GroupThread thread_;
};

}  // namespace kavrel::fanout
