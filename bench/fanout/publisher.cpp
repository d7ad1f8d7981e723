// The fan-out benchmark's real-time publisher.
#include "fanout/publisher.h"

#include <arpa/inet.h>
#include <poll.h>
#include <time.h>

#include <algorithm>

namespace kavrel::fanout {

namespace {

constexpr auto kIdleSlice = std::chrono::milliseconds(20);

timespec to_timespec(Duration d) {
  const auto ns =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

Publisher::Publisher(const Schedule &schedule, const sockaddr_in &server, std::string stream_name,
                     Duration setup_timeout)
    : schedule_(&schedule),
      server_(server),
      setup_timeout_(setup_timeout),
      link_(Link::Role::Publisher, std::move(stream_name)) {}

Publisher::~Publisher() { quit(); }

void Publisher::start() {
  thread_ = std::thread([this] { run(); });
}

void Publisher::quit() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::string Publisher::failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return failure_;
}

void Publisher::set_failed() {
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    failure_ = link_.failed() ? link_.failure() : "stopped before it could publish";
  }
  state_.store(State::Failed);
}

bool Publisher::serve_once(Duration max_wait) {
  if (quit_.load() || link_.failed()) return false;
  pollfd p{link_.fd(), static_cast<short>(POLLIN | (link_.wants_write() ? POLLOUT : 0)), 0};
  const timespec wait = to_timespec(max_wait);
  if (ppoll(&p, 1, &wait, nullptr) <= 0) return true;
  if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && link_.wants_write() &&
      link_.on_writable() != Result::Ok) {
    return false;
  }
  if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    size_t got = 0;
    while (link_.receive(got) == Result::Ok && got > 0) {
      // A publisher is sent nothing but control and command messages.
      Link::Message m;
      while (link_.next_message(m, std::chrono::steady_clock::now()) == Result::Ok &&
             m.header.present) {
      }
    }
  }
  if (!link_.failed() && link_.wants_write()) (void)link_.flush();
  return !link_.failed();
}

bool Publisher::serve_until(TimePoint until) {
  for (TimePoint now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    if (!serve_once(until - now)) return false;
  }
  return !quit_.load() && !link_.failed();
}

bool Publisher::drain() {
  while (link_.wants_write()) {
    if (!serve_once(kIdleSlice)) return false;
  }
  return true;
}

void Publisher::run() {
  const in_addr any{htonl(INADDR_ANY)};
  if (link_.open(server_, any, std::chrono::steady_clock::now()) != Result::Ok) {
    set_failed();
    return;
  }
  while (!link_.live()) {
    const TimePoint now = std::chrono::steady_clock::now();
    if (link_.check_setup_deadline(now, setup_timeout_) || !serve_until(now + kIdleSlice)) {
      set_failed();
      return;
    }
  }

  const std::span<const ScheduledMessage> messages = schedule_->messages();
  send_times_.assign(messages.size(), 0);
  const TimePoint start = std::chrono::steady_clock::now();
  first_send_ns_.store(to_ns(start));
  state_.store(State::Sending);
  for (size_t i = 0; i < messages.size() && !stop_sending_.load(); ++i) {
    const ScheduledMessage &m = messages[i];
    if (!serve_until(start + std::chrono::milliseconds(m.timestamp))) break;
    send_times_[i] = to_ns(std::chrono::steady_clock::now());
    if (link_.queue_media(m.kind, m.timestamp, m.payload) != Result::Ok) break;
    sent_ = i + 1;
    (void)link_.flush();
    // A server that does not keep up holds the publisher back, as a real
    // encoder's blocking socket would.
    if (!drain()) break;
  }
  if (link_.failed()) {
    set_failed();
    return;
  }
  while (serve_once(kIdleSlice)) {
  }
  if (link_.failed()) set_failed();
}

}  // namespace kavrel::fanout
