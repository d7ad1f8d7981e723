// GroupThread: starting, joining and measuring a group's thread, and its
// epoll interest in each link.
#include "fanout/group_thread.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <utility>

#include "support/process.h"

namespace kavrel::fanout {

GroupThread::~GroupThread() {
  // The thread is joined before the epoll descriptor closes, so a body still waiting on the set
  // never finds it closed under it or its number reused.
  join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void GroupThread::start(std::function<void()> body) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  thread_ = std::thread(std::move(body));
  native_ = thread_.native_handle();
  // Set last, so a thread that reads true in cpu_seconds also sees native_ written. Until then
  // cpu_seconds reports 0, even if body has already begun.
  running_.store(true);
}

void GroupThread::join() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

double GroupThread::cpu_seconds() const {
  return running_.load() ? test::thread_cpu_seconds_of(native_) : 0;
}

void GroupThread::add(const Link &link, size_t index, bool &watching_writes) {
  epoll_event ev{};
  // Writes are watched from the outset because epoll reports a finished connect as writability;
  // follow_writes drops the interest later.
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.u64 = index;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, link.fd(), &ev);
  watching_writes = true;
}

void GroupThread::follow_writes(const Link &link, size_t index, bool &watching_writes) {
  if (link.failed() || link.wants_write() == watching_writes) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (link.wants_write() ? EPOLLOUT : 0u);
  ev.data.u64 = index;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, link.fd(), &ev);
  watching_writes = link.wants_write();
}

}  // namespace kavrel::fanout
