// PlayerIndex: the players of each stream by their positions in the server's
// connection list, so that the relay finds an event's players without
// walking every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/stream_key.h"
#include "session/conn.h"

namespace kavrel::server {

// The connections whose slot plays one stream, in connection order.
struct PlayerGroup {
  StreamKey key;
  std::vector<size_t> positions;
};

// Built again from the connections' own fields at every refresh, so that it
// cannot disagree with them however a connection started or stopped playing,
// and positions are those of the list as it is then. It files a connection
// whose slot is playing under (its app, the slot's stream name) and looks at
// nothing else: the relay still tests each candidate (active, paused,
// authorization, receive flags, capabilities, ...) per event.
class PlayerIndex {
 public:
  // Files every connection of conns, which must be in ascending id order as
  // the server keeps it (another order stays correct, only slower). A
  // connection filed under the same key as at the last refresh costs a
  // comparison of the two texts; only a new or changed one is looked up.
  // Groups left without players go. Allocates nothing once the players and
  // their streams stay the same.
  void refresh(std::span<const std::unique_ptr<session::Conn>> conns);

  // The positions filed under key at the last refresh, in connection order.
  std::span<const size_t> players_of(StreamKeyView key) const;

  // Forgets everything; the next refresh starts from nothing.
  void clear();
  // Streams with at least one player at the last refresh.
  size_t stream_count() const { return groups_.size(); }

 private:
  // A connection's id and the group it was filed under at the last refresh.
  struct Filed {
    int64_t id = 0;
    PlayerGroup *group = nullptr;
  };

  PlayerGroup &group_for(StreamKeyView key);

  // The map's keys view the texts of their groups, which do not move.
  std::unordered_map<StreamKeyView, std::unique_ptr<PlayerGroup>, StreamKeyHash, StreamKeyEqual>
      groups_;
  // Every group of groups_, which had players at the last refresh.
  std::vector<PlayerGroup *> filled_;
  // The filed players of the last refresh, in connection (id) order.
  std::vector<Filed> filed_;
  // The same lists of the refresh being made, swapped in at its end.
  std::vector<PlayerGroup *> next_filled_;
  std::vector<Filed> next_filed_;
};

}  // namespace kavrel::server
