// RouteRegistry: which connection publishes each StreamKey, shared under one
// mutex by the server and every connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "server/stream_key.h"

namespace kavrel::server {

class RouteRegistry {
 public:
  using Map = std::unordered_map<StreamKey, int64_t, StreamKeyHash>;

  // True when the key was free (now held by owner) or already held by owner.
  bool claim(int64_t owner, std::string_view app, std::string_view stream);
  // Removes the key only when owner holds it.
  void release(int64_t owner, std::string_view app, std::string_view stream);
  // Removes the key whoever holds it.
  void remove(std::string_view app, std::string_view stream);
  // Removes every key that owner holds.
  void remove_owner(int64_t owner);

  // For callers that test or purge several entries under one hold of the lock.
  class Locked {
   public:
    explicit Locked(RouteRegistry &registry) : lock_(registry.mutex_), map_(registry.map_) {}
    Map &map() { return map_; }
    // The owner of a key, or 0 when the key is free (ids start at 1).
    int64_t owner_of(std::string_view app, std::string_view stream) const;

   private:
    std::lock_guard<std::mutex> lock_;
    Map &map_;
  };
  Locked lock() { return Locked(*this); }

  // Removes every entry of owner; the caller holds the lock.
  static void drop_owner_entries(Map &map, int64_t owner);

  size_t size();

 private:
  std::mutex mutex_;
  Map map_;
};

}  // namespace kavrel::server
