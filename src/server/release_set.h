// ReleaseSet: the (stream, publisher id) pairs whose routes were released in
// one service pass; the relay asks it once per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "server/stream_key.h"

namespace kavrel::server {

struct StreamRelease {
  StreamKey key;
  int64_t publisher = 0;

  bool operator==(const StreamRelease &) const = default;
};

class ReleaseSet {
 public:
  // Returns whether the pair was new.
  bool insert(StreamKeyView key, int64_t publisher) {
    if (contains(key, publisher)) return false;
    set_.insert(StreamRelease{key.to_key(), publisher});
    return true;
  }
  // App, stream name and id must all match; no copy is made.
  bool contains(StreamKeyView key, int64_t publisher) const {
    return set_.find(Probe{key, publisher}) != set_.end();
  }
  void merge(const ReleaseSet &other) {
    for (const StreamRelease &r : other.set_) insert(r.key, r.publisher);
  }
  bool empty() const { return set_.empty(); }
  size_t size() const { return set_.size(); }

 private:
  struct Probe {
    StreamKeyView key;
    int64_t publisher;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Probe &p) const {
      return StreamKeyHash{}(p.key) ^ (static_cast<size_t>(p.publisher) * 0x9e3779b97f4a7c15ull);
    }
    size_t operator()(const StreamRelease &r) const { return (*this)(Probe{r.key, r.publisher}); }
  };
  struct Equal {
    using is_transparent = void;
    static Probe probe(const StreamRelease &r) { return Probe{r.key, r.publisher}; }
    static const Probe &probe(const Probe &p) { return p; }
    template <typename A, typename B>
    bool operator()(const A &a, const B &b) const {
      const Probe &pa = probe(a);
      const Probe &pb = probe(b);
      return pa.publisher == pb.publisher && pa.key == pb.key;
    }
  };

  std::unordered_set<StreamRelease, Hash, Equal> set_;
};

}  // namespace kavrel::server
