// The server-wide budget for partly received input, kept during the service
// pass's reads.
#include <malloc.h>

#include "server/server.h"

namespace kavrel::server {

bool Server::note_input_held(size_t position, std::vector<size_t> &removal) {
  session::Conn &conn = *conns_[position];
  const uint64_t held =
      conn.chunks.held_bytes() + conn.rx.unread() + conn.aggregate_rest.payload.capacity();
  input_held_total_ = input_held_total_ - conn.input_held + held;
  conn.input_held = held;
  const uint64_t budget = settings_.partial_message_budget;
  if (input_held_total_ <= budget) return false;

  std::vector<uint64_t> holdings(conns_.size());
  for (size_t i = 0; i < conns_.size(); ++i) holdings[i] = conns_[i]->input_held;
  bool refused_current = false;
  for (size_t victim : budget_refusals(holdings, input_held_total_, budget)) {
    session::Conn &c = *conns_[victim];
    c.record_close_reason(
        net::LogLevel::WARN,
        fmt::format("server-wide budget for partly received messages ({} bytes) reached: this "
                    "connection held the most, {} bytes",
                    budget, c.input_held));
    c.close_transport();
    // Freed now, not when the pass removes it: the budget is about memory.
    c.chunks.clear();
    c.rx.clear();
    c.aggregate_rest = {};
    c.more_input = false;
    input_held_total_ -= c.input_held;
    c.input_held = 0;
    if (victim == position) {
      refused_current = true;
      continue;
    }
    // As for a connection that failed its own turn; one that has not had it
    // yet finds its transport gone.
    removal.push_back(victim);
    auto locked = routes_->lock();
    RouteRegistry::drop_owner_entries(locked.map(), c.id);
  }
  // The allocator would keep what the refused held for later use, so the
  // process would stay as large as before the refusals.
  (void)malloc_trim(0);
  return refused_current;
}

}  // namespace kavrel::server
