// GroupThread: the thread and the epoll set that drive one group of links
// (the fan-out benchmark's players or publishers).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "fanout/link.h"

namespace kavrel::fanout {

class GroupThread {
 public:
  GroupThread() = default;
  ~GroupThread();
  GroupThread(const GroupThread &) = delete;
  GroupThread &operator=(const GroupThread &) = delete;

  // Makes the epoll set, then runs body on the group's thread.
  void start(std::function<void()> body);
  // Waits for body to return (the owner tells it to first).
  void join();
  // CPU time of the thread so far, seconds; 0 before start and after join.
  double cpu_seconds() const;

  int epoll_fd() const { return epoll_fd_; }
  // Watches an opened link for reads and writes; index comes back with its
  // events.
  void add(const Link &link, size_t index, bool &watching_writes);
  // Watches for writes exactly while the link wants to write. A failed link
  // has closed its socket, which left the set with it.
  void follow_writes(const Link &link, size_t index, bool &watching_writes);

 private:
  int epoll_fd_ = -1;
  std::thread thread_;
  pthread_t native_{};
  std::atomic<bool> running_{false};
};

}  // namespace kavrel::fanout
