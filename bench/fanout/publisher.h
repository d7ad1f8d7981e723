// The fan-out benchmark's publisher: one link on its own thread that sends
// the schedule at real time and notes when each message went out.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "fanout/link.h"
#include "fanout/media.h"

namespace kavrel::fanout {

class Publisher {
 public:
  enum class State : uint8_t { Starting, Sending, Failed };

  Publisher(const Schedule &schedule, const sockaddr_in &server, std::string stream_name,
            Duration setup_timeout);
  ~Publisher();
  Publisher(const Publisher &) = delete;
  Publisher &operator=(const Publisher &) = delete;

  // The thread connects and publishes, then sends message i of the
  // schedule at the first message's send time plus its timestamp, until the
  // schedule ends or stop_sending; it stays connected, answering the server,
  // until quit.
  void start();
  void stop_sending() { stop_sending_.store(true); }
  void quit();

  State state() const { return state_.load(); }
  // Why it failed; read once state() is Failed.
  std::string failure() const;
  // When the first message went out (steady clock ns); read once Sending.
  int64_t first_send_ns() const { return first_send_ns_.load(); }

  // After quit: how many messages of the schedule went out, and when each
  // did (steady clock ns, taken as it was handed to the socket).
  size_t sent() const { return sent_; }
  const std::vector<int64_t> &send_times() const { return send_times_; }

 private:
  void run();
  // Waits at most max_wait for the socket and serves what it is ready for;
  // false once the link has failed or quit was asked.
  bool serve_once(Duration max_wait);
  // Serves the socket until then.
  bool serve_until(TimePoint until);
  // Serves the socket until the send queue has drained.
  bool drain();
  void set_failed();

  const Schedule *schedule_;
  sockaddr_in server_;
  Duration setup_timeout_;
  Link link_;
  std::thread thread_;
  std::atomic<State> state_{State::Starting};
  std::atomic<bool> stop_sending_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int64_t> first_send_ns_{0};
  mutable std::mutex failure_mutex_;
  std::string failure_;
  size_t sent_ = 0;
  std::vector<int64_t> send_times_;
};

}  // namespace kavrel::fanout
