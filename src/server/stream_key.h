// StreamKey: the (app, stream name) pair that names a published stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kavrel::server {

struct StreamKey {
  std::string app;
  std::string stream;

  bool operator==(const StreamKey &) const = default;
  bool matches(std::string_view a, std::string_view s) const { return app == a && stream == s; }
};

struct StreamKeyHash {
  size_t operator()(const StreamKey &key) const {
    size_t h = std::hash<std::string_view>{}(key.app);
    // Boost-style combine; the maps keyed by this are bounded by their users.
    return h ^ (std::hash<std::string_view>{}(key.stream) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

}  // namespace kavrel::server
