// ConnEvent: one media or metadata message queued by a publishing connection
// for the server's relay; EventQueue: a connection's queue of them with its
// byte total.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/message_facts.h"
#include "server/stream_key.h"

namespace kavrel::session {

// A stream's key, shared by every event queued for it under one route: an
// event names its stream without a copy of the two texts. Never changed
// once made.
using StreamRef = std::shared_ptr<const server::StreamKey>;

inline StreamRef make_stream_ref(std::string_view app, std::string_view stream) {
  return std::make_shared<const server::StreamKey>(
      server::StreamKey{std::string(app), std::string(stream)});
}

struct ConnEvent {
  // The body as received (ModEx prefixes included): what is cached and sent.
  std::vector<uint8_t> payload;
  // The app and the route name (the publisher's stream name); null counts as
  // two empty texts.
  StreamRef key;
  // Worked out from the body after ModEx stripping when it was queued: what
  // classification and the tests of the relay and the cache look at.
  media::MessageFacts facts;
  int64_t conn_id = 0;
  // media::kKindAudio, kKindVideo or kKindData (kKindDataAlt is relayed alike).
  uint32_t kind = 0;
  uint32_t timestamp = 0;
  // The publisher's count of queued events, this one included (0: not
  // queued by a connection): places the event among its route ends.
  uint64_t serial = 0;

  std::string_view app() const { return key ? std::string_view(key->app) : std::string_view(); }
  std::string_view stream() const {
    return key ? std::string_view(key->stream) : std::string_view();
  }
  server::StreamKeyView key_view() const { return {app(), stream()}; }

  // Bytes counted against event budgets: the body and the two key texts,
  // saturating.
  uint64_t size() const {
    uint64_t total = 0;
    auto add = [&total](uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
    add(payload.size());
    add(app().size());
    add(stream().size());
    return total;
  }
};

// A connection's events in arrival order, with the sum of their sizes kept
// as they come and go, so that the limits need not add the queue up again.
// The events are read only through it; what changes the queue goes through
// its members.
class EventQueue {
 public:
  using List = std::vector<ConnEvent>;

  EventQueue() = default;
  EventQueue &operator=(List events) {
    events_ = std::move(events);
    recount();
    return *this;
  }

  void push_back(ConnEvent &&event) {
    bytes_ = add(bytes_, event.size());
    events_.push_back(std::move(event));
  }
  // Everything, oldest first; the queue is left empty, its storage given
  // away with the events.
  List take() {
    bytes_ = 0;
    return std::exchange(events_, {});
  }
  // Empties the queue and keeps its storage.
  void clear() {
    events_.clear();
    bytes_ = 0;
  }
  // Drops the events pred holds for; the others keep their order.
  template <typename Pred>
  void remove_if(Pred pred) {
    if (std::erase_if(events_, pred) > 0) recount();
  }
  // The events in place, for a relay list that moves them out in an order of
  // its own; clear() must follow before the queue is used again.
  std::span<ConnEvent> for_moving() { return events_; }

  size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  // Sum of ConnEvent::size() over the queue, saturating.
  uint64_t bytes() const { return bytes_; }
  const ConnEvent &operator[](size_t i) const { return events_[i]; }
  const ConnEvent &at(size_t i) const { return events_.at(i); }
  const ConnEvent &front() const { return events_.front(); }
  const ConnEvent &back() const { return events_.back(); }
  List::const_iterator begin() const { return events_.begin(); }
  List::const_iterator end() const { return events_.end(); }

 private:
  static uint64_t add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
  void recount() {
    bytes_ = 0;
    for (const ConnEvent &e : events_) bytes_ = add(bytes_, e.size());
  }

  List events_;
  uint64_t bytes_ = 0;
};

}  // namespace kavrel::session
