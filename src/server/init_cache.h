// The server's stream cache: per stream, the init frames a late-joining player
// needs first (metadata, sequence headers, the last keyframe), under a byte
// budget and stream limits; and the streams cached on behalf of each
// publisher, which bound what one publisher may evict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/stream_key.h"
#include "session/conn_event.h"

namespace kavrel::server {

inline constexpr uint64_t kDefaultCacheBudget = 67'108'864;
inline constexpr size_t kMaxCachedStreams = 1024;
inline constexpr size_t kMaxStreamsPerPublisher = 64;
// Largest sequence header or metadata message that is cached.
inline constexpr size_t kMaxCachedHeaderBytes = 65'536;
inline constexpr size_t kMaxCachedKeyframeBytes = 2'097'152;

using CachedBytes = std::vector<uint8_t>;

// An Enhanced RTMP multitrack message as received, judged on a copy with
// its ModEx prefixes off.
bool is_multitrack_message(uint32_t kind, std::span<const uint8_t> message);

// Every part is a whole message body as the publisher sent it, ModEx
// prefixes included.
struct InitCacheEntry {
  // Single-track form, or a multitrack sequence start that does not name
  // exactly one track.
  std::optional<CachedBytes> video_header;
  std::optional<CachedBytes> audio_header;
  std::optional<CachedBytes> metadata;
  uint32_t keyframe_timestamp = 0;
  std::optional<CachedBytes> keyframe;
  // When the keyframe was stored, in the cache's own order of stores: the
  // oldest gives way first.
  uint64_t keyframe_stored = 0;
  // Multitrack sequence starts that name exactly one track, by track id.
  std::map<uint8_t, CachedBytes> video_tracks;
  std::map<uint8_t, CachedBytes> audio_tracks;
  // The last video metadata packet (the colour description) of the track
  // that video_header configures: single-track form, or a multitrack one
  // that does not name exactly one track.
  std::optional<CachedBytes> video_metadata;
  // Multitrack video metadata packets that name exactly one track, by id.
  std::map<uint8_t, CachedBytes> video_track_metadata;

  // Whether the cached keyframe stays valid when payload, a video sequence
  // header naming track_ids, is stored: only when it equals the header it
  // replaces, in the same (single or per-track) form.
  bool same_video_config(std::span<const uint8_t> track_ids,
                         std::span<const uint8_t> payload) const;
  // Bytes of the key's two texts and of every part, saturating.
  uint64_t cached_bytes(StreamKeyView key) const;
  // No part at all.
  bool empty() const;
};

// Publisher connection id -> the keys cached on its behalf, oldest first,
// without duplicates. A key may be listed under several publishers.
class PublisherStreams {
 public:
  using List = std::vector<StreamKey>;
  using Map = std::unordered_map<int64_t, List>;

  // Appends key to the publisher's list (created when absent) unless listed.
  void add(int64_t publisher, StreamKeyView key);
  // Removes every entry whose list is empty.
  void drop_empty();
  // remove_stream_key on every list; empty lists stay until drop_empty.
  void remove_key(StreamKeyView key);

  const List *find(int64_t publisher) const;
  List *find(int64_t publisher);
  // Whether any list other than the publisher's holds key.
  bool listed_by_other(StreamKeyView key, int64_t publisher) const;
  bool listed_anywhere(StreamKeyView key) const;

  Map &lists() { return map_; }
  const Map &lists() const { return map_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

 private:
  Map map_;
};

// What an update stores: a part that joiners cannot decode without
// (metadata, a sequence header, a track header), or a keyframe, which the
// stream's next keyframe replaces anyway.
enum class CachedPart : uint8_t { Config, Keyframe };

enum class VideoTrackMode : uint8_t {
  SingleTrack = 0,
  Multitrack = 1,
  Undetermined = 2,  // no video cached for the stream yet
};

class InitCache {
 public:
  using Map = std::unordered_map<StreamKey, InitCacheEntry, StreamKeyHash, StreamKeyEqual>;

  explicit InitCache(uint64_t budget = kDefaultCacheBudget) : budget_(budget) {}

  // The cache update for one relayed event; the relay decides when it runs.
  // Refusals and over-limit messages are silent.
  void record_event(PublisherStreams &publishers, const session::ConnEvent &event);

  InitCacheEntry &entry_or_default(StreamKeyView key);
  VideoTrackMode video_track_mode(StreamKeyView key) const;
  uint64_t total_bytes() const;
  // What repeated evict_own for the publisher could free: the entries, other
  // than key's, listed under the publisher and under no other.
  uint64_t evictable_bytes(const PublisherStreams &publishers, StreamKeyView key,
                           int64_t publisher) const;
  // Whether an update of key adding size bytes and freeing replaced bytes may
  // be stored, evicting the publisher's own streams to make room. For a
  // Config part, the keyframes of other streams (any publisher's) give way
  // first, oldest stored first. When that cannot make enough room, streams
  // over their fair share give way to one within it (trim_hoarders), so
  // that no publisher can fill the cache for every later stream. Nothing is
  // dropped or evicted when all that could not make enough room.
  bool admit(PublisherStreams &publishers, StreamKeyView key, uint64_t size, uint64_t replaced,
             int64_t publisher, CachedPart part);
  // Evicts the publisher's oldest stream that is not key and is listed under
  // no other publisher; false when there is none.
  bool evict_own(PublisherStreams &publishers, int64_t publisher, StreamKeyView key);
  // The same as evict_own: no stream is cached on behalf of anything but a
  // connection, so there is nothing further to try.
  bool evict_one(PublisherStreams &publishers, int64_t publisher, StreamKeyView key);

  const InitCacheEntry *find(StreamKeyView key) const;
  // Removes the stream's entry; the publisher lists are the caller's.
  bool erase(StreamKeyView key);
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }
  uint64_t budget() const { return budget_; }
  const Map &entries() const { return map_; }

 private:
  // Removes the entry and the key from every list, then the emptied lists.
  void remove_stream(PublisherStreams &publishers, StreamKeyView key);
  // What admit could free for key: the publisher's evictable streams and,
  // with keyframes set, the keyframes of every other stream.
  uint64_t freeable_bytes(const PublisherStreams &publishers, StreamKeyView key, int64_t publisher,
                          bool keyframes) const;
  // Drops the keyframes of streams other than key, oldest stored first, until
  // at least need bytes are freed or none is left; a stream left with
  // nothing goes.
  void drop_keyframes(PublisherStreams &publishers, StreamKeyView key, uint64_t need);
  // The last resort for an update that leaves key's stream within its fair
  // share (the budget split evenly over the streams, key's counted): the
  // streams over their share give way, the largest first, each its keyframe
  // and then its largest part, until need bytes are freed. Planned on sizes
  // first: false, with nothing dropped, when that cannot free enough.
  bool trim_hoarders(PublisherStreams &publishers, StreamKeyView key, uint64_t entry_after,
                     uint64_t need);
  void store_keyframe(InitCacheEntry &entry, std::span<const uint8_t> payload, uint32_t timestamp);
  // record_event for a video metadata packet: it replaces the last one of
  // its track.
  void record_video_metadata(PublisherStreams &publishers, const session::ConnEvent &event);

  uint64_t budget_;
  Map map_;
  // Stamps keyframe_stored; only its order matters.
  uint64_t keyframe_stores_ = 0;
};

}  // namespace kavrel::server
