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

// The two texts of a key, borrowed: what the per-event lookups take, so that
// finding a stream copies nothing.
struct StreamKeyView {
  std::string_view app;
  std::string_view stream;

  StreamKeyView(std::string_view a, std::string_view s) : app(a), stream(s) {}
  StreamKeyView(const StreamKey &key) : app(key.app), stream(key.stream) {}  // NOLINT: implicit

  bool operator==(const StreamKeyView &) const = default;
  StreamKey to_key() const { return StreamKey{std::string(app), std::string(stream)}; }
};

// Transparent, so that maps that also use StreamKeyEqual can be searched with
// a StreamKeyView.
struct StreamKeyHash {
  using is_transparent = void;
  size_t operator()(StreamKeyView key) const {
    size_t h = std::hash<std::string_view>{}(key.app);
    // Boost-style combine; the maps keyed by this are bounded by their users.
    return h ^ (std::hash<std::string_view>{}(key.stream) + 0x9e3779b97f4a7c15ull + (h << 6) +
                (h >> 2));
  }
};

struct StreamKeyEqual {
  using is_transparent = void;
  bool operator()(StreamKeyView a, StreamKeyView b) const { return a == b; }
};

}  // namespace kavrel::server
