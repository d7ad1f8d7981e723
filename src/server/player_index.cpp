// PlayerIndex: filing the players of each stream once per relay.
#include "server/player_index.h"

#include <utility>

namespace kavrel::server {

PlayerGroup &PlayerIndex::group_for(StreamKeyView key) {
  auto it = groups_.find(key);
  if (it != groups_.end()) return *it->second;
  auto group = std::make_unique<PlayerGroup>();
  group->key = key.to_key();
  PlayerGroup &added = *group;
  groups_.emplace(StreamKeyView(added.key), std::move(group));
  return added;
}

void PlayerIndex::refresh(std::span<const std::unique_ptr<session::Conn>> conns) {
  for (PlayerGroup *group : filled_) group->positions.clear();
  next_filled_.clear();
  next_filed_.clear();
  // Room for every connection in both generations of each list, which are
  // swapped below: the steady state then never grows one.
  for (auto *list : {&filled_, &next_filled_}) list->reserve(conns.size());
  for (auto *list : {&filed_, &next_filed_}) list->reserve(conns.size());
  size_t last = 0;
  for (size_t position = 0; position < conns.size(); ++position) {
    const session::Conn &conn = *conns[position];
    if (!conn.slot || !conn.slot->playing) continue;
    const StreamKeyView key(conn.app, conn.slot->name);
    // The last refresh's entry for this id, if any: both lists ascend.
    while (last < filed_.size() && filed_[last].id < conn.id) ++last;
    PlayerGroup *group = nullptr;
    if (last < filed_.size() && filed_[last].id == conn.id &&
        StreamKeyView(filed_[last].group->key) == key) {
      group = filed_[last].group;
    } else {
      group = &group_for(key);
    }
    if (group->positions.empty()) next_filled_.push_back(group);
    group->positions.push_back(position);
    next_filed_.push_back({conn.id, group});
  }
  // A group that had players and has none now goes; nothing refers to it
  // any more (the filed list is the new one).
  for (PlayerGroup *group : filled_) {
    if (group->positions.empty()) groups_.erase(groups_.find(StreamKeyView(group->key)));
  }
  std::swap(filled_, next_filled_);
  std::swap(filed_, next_filed_);
}

std::span<const size_t> PlayerIndex::players_of(StreamKeyView key) const {
  auto it = groups_.find(key);
  if (it == groups_.end()) return {};
  return it->second->positions;
}

void PlayerIndex::clear() {
  filled_.clear();
  filed_.clear();
  next_filled_.clear();
  next_filed_.clear();
  groups_.clear();
}

}  // namespace kavrel::server
