// The fan-out benchmark's real-time publishers and their epoll loop.
#include "fanout/publisher.h"

#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <functional>

namespace kavrel::fanout {

namespace {

// Connections of one group in their set-up at a time, as for players.
constexpr uint32_t kSetupWindow = 32;
constexpr int kMaxEvents = 256;
// The longest the loop sleeps with nothing due, so it sees begin, stop and
// quit soon.
constexpr auto kMaxWait = std::chrono::milliseconds(5);
constexpr auto kDeadlineScan = std::chrono::milliseconds(100);

// Turns the nanosecond counts kept in begin_ns_ and the timers back into time points.
TimePoint from_ns(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns)));
}

// Times already past become 0, since a negative timeout is an error for epoll_pwait2. 5 ms gives
// {0, 5000000}.
timespec to_timespec(Duration d) {
  const auto ns =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// send_times_ gets one slot per scheduled message up front, and 0 marks a message not sent. The
// hold keeps the link from starting its stream until publish() asks for it.
Publisher::Publisher(const Schedule &schedule, std::string stream_name)
    : schedule_(&schedule),
      link_(Link::Role::Publisher, std::move(stream_name)),
      send_times_(schedule.messages().size(), 0) {
  link_.hold_stream_start();
}

void Publisher::set_failed() {
  if (state_.load() == State::Failed) return;
  failure_ = link_.failed() ? link_.failure() : "stopped before it could publish";
  state_.store(State::Failed);  // after failure_, which readers take once they see it
}

// Does the socket work, then moves the state on by at most one step: Connecting to Held,
// Publishing to Sending, or to Failed. With both flags false it reads nothing and serves to carry
// a link failure over into the state.
void Publisher::service(bool readable, bool writable) {
  if (state_.load() == State::Failed) return;
  if (writable && link_.wants_write()) (void)link_.on_writable();
  if (readable && !link_.failed()) {
    size_t got = 0;
    while (link_.receive(got) == Result::Ok && got > 0) {
      Link::Message m;
      // The messages are dropped; the loop runs so that the link works through all it has
      // received.
      while (link_.next_message(m, std::chrono::steady_clock::now()) == Result::Ok &&
             m.header.present) {
      }
    }
  }
  if (!link_.failed() && link_.wants_write()) (void)link_.flush();
  const State state = state_.load();
  if (link_.failed()) {
    set_failed();
  } else if (state == State::Connecting && link_.phase() == Link::Phase::Held) {
    state_.store(State::Held);
  } else if (state == State::Publishing && link_.live()) {
    // The schedule's time zero is the moment the link is seen live, not the moment publish() was
    // called.
    start_ = std::chrono::steady_clock::now();
    first_send_ns_.store(to_ns(start_));
    state_.store(State::Sending);
  }
}

void Publisher::publish() {
  if (state_.load() != State::Held) return;
  state_.store(State::Publishing);
  if (link_.start_stream(std::chrono::steady_clock::now()) != Result::Ok) set_failed();
}

// Returns a time only when the next message is not due yet. An empty result means no timer is
// needed: sending is stopped, finished or failed, or the link's queue must drain first and a
// writable event resumes it.
std::optional<TimePoint> Publisher::send_due(bool stopped) {
  if (state_.load() != State::Sending || stopped) return std::nullopt;
  const std::span<const ScheduledMessage> messages = schedule_->messages();
  while (sent_ < messages.size()) {
    if (link_.wants_write()) return std::nullopt;
    const ScheduledMessage &m = messages[sent_];
    // Due times count from start_, so delays do not add up. With messages at 33 and 66 ms and the
    // loop back at 40 ms, the first goes out at once and the second still waits for 66.
    const TimePoint due = start_ + std::chrono::milliseconds(m.timestamp);
    const TimePoint now = std::chrono::steady_clock::now();
    if (due > now) return due;
    send_times_[sent_] = to_ns(now);
    if (link_.queue_media(m.kind, m.timestamp, m.payload) != Result::Ok) break;
    ++sent_;
    if (link_.flush() != Result::Ok) break;
  }
  if (link_.failed()) set_failed();
  return std::nullopt;
}

PublisherGroup::~PublisherGroup() { quit(); }

Publisher &PublisherGroup::add(std::string stream_name, in_addr source, Duration delay) {
  publishers_.push_back(std::make_unique<Publisher>(*schedule_, std::move(stream_name)));
  sources_.push_back(source);
  delays_.push_back(delay);
  return *publishers_.back();
}

void PublisherGroup::start() {
  // The scheduled flag allows one timer per publisher, so the heap does not outgrow this
  // reservation.
  timers_.reserve(publishers_.size());
  thread_.start([this] { run(); });
}

void PublisherGroup::quit() {
  quit_.store(true);
  thread_.join();
}

void PublisherGroup::open_next(TimePoint now) {
  while (opened_ < publishers_.size() && in_setup_ < kSetupWindow) {
    const size_t index = opened_++;
    Publisher &p = *publishers_[index];
    if (p.link().open(server_, sources_[index], now) != Result::Ok) {
      p.service(false, false);  // turns the failed link into a failed publisher
      failed_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    thread_.add(p.link(), index, p.watching_writes);
    ++in_setup_;
  }
}

// std::greater turns the heap around so that the earliest time is in front; equal times go by
// lower index.
void PublisherGroup::push_timer(TimePoint due, size_t index) {
  timers_.emplace_back(to_ns(due), index);
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
  publishers_[index]->scheduled = true;
}

void PublisherGroup::begin_held(TimePoint start) {
  begun_ = true;
  begin_ = start;
  // Publishers still connecting are left out here; settle gives them a timer when they reach Held,
  // using the begin_ stored above.
  for (size_t i = 0; i < publishers_.size(); ++i) {
    if (publishers_[i]->state() == Publisher::State::Held) push_timer(start + delays_[i], i);
  }
}

void PublisherGroup::send_due(Publisher &p, size_t index) {
  // A socket event can come while a timer is pending; without this check it would add a second
  // timer for the same publisher.
  if (p.scheduled) return;
  const std::optional<TimePoint> next = p.send_due(stop_sending_.load(std::memory_order_relaxed));
  if (next) push_timer(*next, index);
}

// before must be read ahead of the call that may change the state. Leaving Connecting frees a
// set-up slot; later changes adjust the counters, so Sending to Failed lowers sending_ and raises
// failed_.
void PublisherGroup::settle(Publisher &p, size_t index, Publisher::State before) {
  using State = Publisher::State;
  const State now = p.state();
  if (before == State::Connecting && now != State::Connecting) {
    --in_setup_;
    (now == State::Failed ? failed_ : connected_).fetch_add(1, std::memory_order_relaxed);
    // Held after begin: publishes at its time, or at once when that has passed.
    if (now == State::Held && begun_) {
      push_timer(std::max(begin_ + delays_[index], std::chrono::steady_clock::now()), index);
    }
  } else if (before != now) {
    if (before == State::Sending) sending_.fetch_sub(1, std::memory_order_relaxed);
    if (now == State::Sending) sending_.fetch_add(1, std::memory_order_relaxed);
    if (now == State::Failed) failed_.fetch_add(1, std::memory_order_relaxed);
  }
  thread_.follow_writes(p.link(), index, p.watching_writes);
}

void PublisherGroup::run() {
  epoll_event events[kMaxEvents];
  TimePoint next_scan = std::chrono::steady_clock::now();
  while (!quit_.load(std::memory_order_relaxed)) {
    TimePoint now = std::chrono::steady_clock::now();
    open_next(now);
    const int64_t begin_ns = begin_ns_.load(std::memory_order_relaxed);
    if (!begun_ && begin_ns != 0) begin_held(from_ns(begin_ns));

    // What is due by now, earliest first: publish commands and messages.
    while (!timers_.empty() && timers_.front().first <= to_ns(std::chrono::steady_clock::now())) {
      const size_t index = timers_.front().second;
      std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
      timers_.pop_back();
      Publisher &p = *publishers_[index];
      const Publisher::State before = p.state();
      // Cleared before send_due, which would otherwise return at once and leave the publisher with
      // no timer.
      p.scheduled = false;
      if (before == Publisher::State::Held) {
        p.publish();
      } else {
        send_due(p, index);
      }
      settle(p, index, before);
    }

    now = std::chrono::steady_clock::now();
    // Sleeps until the next timer but at most 5 ms: a timer 2 ms away gives 2 ms, an overdue one
    // gives 0 and the sockets are only polled.
    TimePoint wake = now + kMaxWait;
    if (!timers_.empty()) wake = std::min(wake, from_ns(timers_.front().first));
    const timespec wait = to_timespec(wake - now);
    // Takes a timespec, so due times less than a millisecond away are not rounded as epoll_wait's
    // timeout would require.
    const int n = epoll_pwait2(thread_.epoll_fd(), events, kMaxEvents, &wait, nullptr);
    for (int i = 0; i < n; ++i) {
      const size_t index = events[i].data.u64;
      Publisher &p = *publishers_[index];
      const Publisher::State before = p.state();
      if (before == Publisher::State::Failed) continue;
      const uint32_t e = events[i].events;
      p.service((e & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0);
      // A publisher that just went live starts, and one held back by its
      // queue goes on once the queue drained.
      send_due(p, index);
      settle(p, index, before);
    }

    now = std::chrono::steady_clock::now();
    if (now < next_scan) continue;
    next_scan = now + kDeadlineScan;
    for (size_t i = 0; i < opened_; ++i) {
      Publisher &p = *publishers_[i];
      const Publisher::State before = p.state();
      // Held publishers wait for the begin time, not for the server, so no set-up deadline is
      // checked for them.
      if (before != Publisher::State::Connecting && before != Publisher::State::Publishing) {
        continue;
      }
      if (p.link().check_setup_deadline(now, setup_timeout_)) {
        // Moves the publisher to Failed if its link has failed, so that settle sees the change
        // from before.
        p.service(false, false);
        settle(p, i, before);
      }
    }
  }
}

}  // namespace kavrel::fanout
