// RouteRegistry operations, each under the registry's lock.
#include "server/route_registry.h"

#include <string>

namespace kavrel::server {

namespace {
// Keeps one publisher id per app and stream name, where the first claim wins until the key is
// freed. Methods of RouteRegistry that lock must not be called while a Locked is held, since
// std::mutex is not recursive; drop_owner_entries and owner_of rely on the caller's lock.
StreamKey key_of(std::string_view app, std::string_view stream) {
  return StreamKey{std::string(app), std::string(stream)};
}
}  // namespace

bool RouteRegistry::claim(int64_t owner, std::string_view app, std::string_view stream) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry alone: with 7 stored, a claim by 9 fails and a repeat by
  // 7 succeeds.
  auto [it, inserted] = map_.try_emplace(key_of(app, stream), owner);
  return inserted || it->second == owner;
}

void RouteRegistry::release(int64_t owner, std::string_view app, std::string_view stream) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key_of(app, stream));
  // A late release by a former owner must not free a key claimed since.
  if (it != map_.end() && it->second == owner) map_.erase(it);
}

void RouteRegistry::remove(std::string_view app, std::string_view stream) {
  std::lock_guard lock(mutex_);
  map_.erase(key_of(app, stream));
}

void RouteRegistry::remove_owner(int64_t owner) {
  std::lock_guard lock(mutex_);
  drop_owner_entries(map_, owner);
}

void RouteRegistry::drop_owner_entries(Map &map, int64_t owner) {
  std::erase_if(map, [owner](const auto &entry) { return entry.second == owner; });
}

size_t RouteRegistry::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

int64_t RouteRegistry::Locked::owner_of(std::string_view app, std::string_view stream) const {
  auto it = map_.find(key_of(app, stream));
  return it == map_.end() ? 0 : it->second;
}

}  // namespace kavrel::server
