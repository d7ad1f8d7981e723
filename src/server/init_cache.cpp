// InitCache admission, eviction and the per-event update; PublisherStreams.
#include "server/init_cache.h"

#include <algorithm>
#include <utility>

#include "ertmp/multitrack_media.h"
#include "media/frame_class.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "media/modex.h"
#include "media/tag_header.h"
#include "server/orphan_queue.h"

namespace kavrel::server {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t sub0(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

uint64_t length_of(const std::optional<CachedBytes> &part) { return part ? part->size() : 0; }

uint64_t sum_of(const std::map<uint8_t, CachedBytes> &tracks) {
  uint64_t total = 0;
  for (const auto &[id, bytes] : tracks) total = sat_add(total, bytes.size());
  return total;
}

uint64_t length_of_track(const std::map<uint8_t, CachedBytes> &tracks, uint8_t id) {
  auto it = tracks.find(id);
  return it == tracks.end() ? 0 : it->second.size();
}

bool equals(const CachedBytes &stored, std::span<const uint8_t> bytes) {
  return std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end());
}

// Stores a copy into the part, reusing its storage (a keyframe per GOP).
void store(std::optional<CachedBytes> &part, std::span<const uint8_t> bytes) {
  if (!part) part.emplace();
  part->assign(bytes.begin(), bytes.end());
}

uint64_t key_bytes(StreamKeyView key) { return sat_add(key.app.size(), key.stream.size()); }

bool is_multitrack_video(const CachedBytes &message) {
  return is_multitrack_message(media::kKindVideo, message);
}

// Track ids named by a multitrack sequence start (none for anything else).
void track_ids_of(uint32_t kind, std::span<const uint8_t> effective, std::vector<uint8_t> &ids) {
  ids.clear();
  if (!ertmp::multitrack_media::is_multitrack_packet(kind, effective.data(), effective.size())) {
    return;
  }
  if (!ertmp::multitrack_media::sequence_start_track_ids(kind, effective.data(), effective.size(),
                                                         ids)) {
    ids.clear();
  }
}

}  // namespace

bool is_multitrack_message(uint32_t kind, std::span<const uint8_t> message) {
  const media::ModexStripped stripped = media::strip_modex(
      message.data(), message.size(), media::kCapsExModEx, kind == media::kKindVideo);
  return ertmp::multitrack_media::is_multitrack_packet(kind, stripped.data(), stripped.size());
}

// --- InitCacheEntry ---

bool InitCacheEntry::same_video_config(std::span<const uint8_t> track_ids,
                                       std::span<const uint8_t> payload) const {
  if (track_ids.size() == 1) {
    if (video_header || video_tracks.empty()) return false;
    auto it = video_tracks.find(track_ids[0]);
    return it != video_tracks.end() && equals(it->second, payload);
  }
  return video_header && video_tracks.empty() && equals(*video_header, payload);
}

uint64_t InitCacheEntry::cached_bytes(StreamKeyView key) const {
  uint64_t total = key_bytes(key);
  total = sat_add(total, length_of(video_header));
  total = sat_add(total, length_of(audio_header));
  total = sat_add(total, length_of(metadata));
  total = sat_add(total, length_of(keyframe));
  total = sat_add(total, sum_of(video_tracks));
  return sat_add(total, sum_of(audio_tracks));
}

bool InitCacheEntry::empty() const {
  return !video_header && !audio_header && !metadata && !keyframe && video_tracks.empty() &&
         audio_tracks.empty();
}

// --- PublisherStreams ---

void PublisherStreams::add(int64_t publisher, StreamKeyView key) {
  List &list = map_[publisher];
  for (const StreamKey &k : list) {
    if (StreamKeyView(k) == key) return;
  }
  list.push_back(key.to_key());
}

void PublisherStreams::drop_empty() {
  std::erase_if(map_, [](const auto &item) { return item.second.empty(); });
}

void PublisherStreams::remove_key(StreamKeyView key) {
  for (auto &[publisher, list] : map_) remove_stream_key(list, key);
}

const PublisherStreams::List *PublisherStreams::find(int64_t publisher) const {
  auto it = map_.find(publisher);
  return it == map_.end() ? nullptr : &it->second;
}

PublisherStreams::List *PublisherStreams::find(int64_t publisher) {
  auto it = map_.find(publisher);
  return it == map_.end() ? nullptr : &it->second;
}

bool PublisherStreams::listed_by_other(StreamKeyView key, int64_t publisher) const {
  for (const auto &[id, list] : map_) {
    if (id == publisher) continue;
    for (const StreamKey &k : list) {
      if (StreamKeyView(k) == key) return true;
    }
  }
  return false;
}

bool PublisherStreams::listed_anywhere(StreamKeyView key) const {
  for (const auto &[id, list] : map_) {
    for (const StreamKey &k : list) {
      if (StreamKeyView(k) == key) return true;
    }
  }
  return false;
}

// --- InitCache ---

InitCacheEntry &InitCache::entry_or_default(StreamKeyView key) {
  auto it = map_.find(key);
  if (it != map_.end()) return it->second;
  return map_.emplace(key.to_key(), InitCacheEntry{}).first->second;
}

const InitCacheEntry *InitCache::find(StreamKeyView key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

bool InitCache::erase(StreamKeyView key) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

VideoTrackMode InitCache::video_track_mode(StreamKeyView key) const {
  const InitCacheEntry *e = find(key);
  if (e == nullptr) return VideoTrackMode::Undetermined;
  const bool tracks = !e->video_tracks.empty();
  auto mode = [](bool multitrack) {
    return multitrack ? VideoTrackMode::Multitrack : VideoTrackMode::SingleTrack;
  };
  if (e->video_header) {
    if (tracks || is_multitrack_video(*e->video_header)) return VideoTrackMode::Multitrack;
    if (!e->keyframe) return VideoTrackMode::SingleTrack;
    return mode(is_multitrack_video(*e->keyframe));
  }
  if (!e->keyframe) return tracks ? VideoTrackMode::Multitrack : VideoTrackMode::Undetermined;
  return mode(tracks || is_multitrack_video(*e->keyframe));
}

uint64_t InitCache::total_bytes() const {
  uint64_t total = 0;
  for (const auto &[key, entry] : map_) total = sat_add(total, entry.cached_bytes(key));
  return total;
}

uint64_t InitCache::evictable_bytes(const PublisherStreams &publishers, StreamKeyView key,
                                    int64_t publisher) const {
  const PublisherStreams::List *own = publishers.find(publisher);
  if (own == nullptr) return 0;
  uint64_t total = 0;
  for (const StreamKey &k : *own) {
    if (StreamKeyView(k) == key || publishers.listed_by_other(k, publisher)) continue;
    if (const InitCacheEntry *e = find(k)) total = sat_add(total, e->cached_bytes(k));
  }
  return total;
}

void InitCache::remove_stream(PublisherStreams &publishers, StreamKeyView key) {
  erase(key);
  publishers.remove_key(key);
  publishers.drop_empty();
}

bool InitCache::evict_own(PublisherStreams &publishers, int64_t publisher, StreamKeyView key) {
  const PublisherStreams::List *own = publishers.find(publisher);
  if (own == nullptr) return false;
  for (const StreamKey &k : *own) {
    if (StreamKeyView(k) == key || publishers.listed_by_other(k, publisher)) continue;
    // A copy: removing the key from the lists moves the element it sits in.
    const StreamKey victim = k;
    remove_stream(publishers, victim);
    return true;
  }
  return false;
}

bool InitCache::evict_one(PublisherStreams &publishers, int64_t publisher, StreamKeyView key) {
  return evict_own(publishers, publisher, key);
}

bool InitCache::admit(PublisherStreams &publishers, StreamKeyView key, uint64_t size,
                      uint64_t replaced, int64_t publisher) {
  const InitCacheEntry *entry = find(key);
  const uint64_t g = entry != nullptr ? 0 : key_bytes(key);
  const uint64_t entry_after =
      entry != nullptr ? sat_add(sub0(entry->cached_bytes(key), replaced), size) : sat_add(g, size);
  if (entry_after > budget_) return false;

  // The projected total; g stays in it while the key has no entry.
  auto projected = [&] { return sub0(sat_add(sat_add(total_bytes(), size), g), replaced); };
  uint64_t t = projected();

  if (entry != nullptr) {
    if (t <= budget_) return true;
    if (sub0(t, evictable_bytes(publishers, key, publisher)) > budget_) return false;
    for (;;) {
      if (!evict_one(publishers, publisher, key)) return false;
      if (projected() <= budget_) return true;
    }
  }

  if (t > budget_ && sub0(t, evictable_bytes(publishers, key, publisher)) > budget_) return false;
  const PublisherStreams::List *own = publishers.find(publisher);
  if (own != nullptr && own->size() >= kMaxStreamsPerPublisher) {
    if (!evict_own(publishers, publisher, key)) return false;
    t = projected();
  }
  if (map_.size() >= kMaxCachedStreams) {
    if (!evict_one(publishers, publisher, key)) return false;
    t = projected();
  }
  while (t > budget_) {
    if (!evict_one(publishers, publisher, key)) return false;
    t = projected();
  }
  return true;
}

void InitCache::record_event(PublisherStreams &publishers, const session::ConnEvent &event) {
  const StreamKeyView key(event.app, event.stream);
  const std::span<const uint8_t> payload(event.payload);
  const uint64_t n = payload.size();
  const int64_t publisher = event.conn_id;

  if (media::is_data_kind(event.kind)) {
    if (n > kMaxCachedHeaderBytes || !media::init_cache::is_metadata(payload.data(), n)) return;
    const InitCacheEntry *current = find(key);
    const uint64_t replaced = current != nullptr ? length_of(current->metadata) : 0;
    if (!admit(publishers, key, n, replaced, publisher)) return;
    publishers.add(publisher, key);
    store(entry_or_default(key).metadata, payload);
    return;
  }

  const std::span<const uint8_t> effective = event.effective_payload();
  const media::FrameClass cls =
      media::classify_frame(event.kind, effective.data(), effective.size());
  if (cls == media::FrameClass::Ordinary) return;
  const uint64_t limit =
      cls == media::FrameClass::VideoKeyframe ? kMaxCachedKeyframeBytes : kMaxCachedHeaderBytes;
  std::vector<uint8_t> &ids = track_ids_;
  if (cls == media::FrameClass::VideoKeyframe) {
    ids.clear();
  } else {
    track_ids_of(event.kind, effective, ids);
  }
  const bool one_id = ids.size() == 1;

  auto it = map_.find(key);
  InitCacheEntry *current = it == map_.end() ? nullptr : &it->second;

  if (n > limit) {
    // Too big to cache: what it would have replaced is stale now.
    if (current == nullptr) return;
    switch (cls) {
      case media::FrameClass::VideoSequenceHeader:
        current->keyframe.reset();
        current->video_header.reset();
        if (one_id) {
          current->video_tracks.erase(ids[0]);
        } else {
          current->video_tracks.clear();
        }
        break;
      case media::FrameClass::AudioSequenceHeader:
        current->audio_header.reset();
        if (one_id) {
          current->audio_tracks.erase(ids[0]);
        } else {
          current->audio_tracks.clear();
        }
        break;
      default:
        current->keyframe.reset();
        break;
    }
    if (current->empty()) remove_stream(publishers, key);
    return;
  }

  uint64_t replaced = 0;
  bool keep_keyframe = false;
  if (current != nullptr) {
    switch (cls) {
      case media::FrameClass::VideoSequenceHeader:
        keep_keyframe = current->same_video_config(ids, payload);
        replaced = sat_add(length_of(current->video_header),
                           one_id ? length_of_track(current->video_tracks, ids[0])
                                  : sum_of(current->video_tracks));
        if (!keep_keyframe) replaced = sat_add(replaced, length_of(current->keyframe));
        break;
      case media::FrameClass::AudioSequenceHeader:
        replaced = sat_add(length_of(current->audio_header),
                           one_id ? length_of_track(current->audio_tracks, ids[0])
                                  : sum_of(current->audio_tracks));
        break;
      default:
        replaced = length_of(current->keyframe);
        break;
    }
  }
  if (!admit(publishers, key, n, replaced, publisher)) return;
  publishers.add(publisher, key);
  InitCacheEntry &entry = entry_or_default(key);
  switch (cls) {
    case media::FrameClass::VideoSequenceHeader:
      if (!keep_keyframe) entry.keyframe.reset();
      if (one_id) {
        entry.video_header.reset();
        entry.video_tracks[ids[0]].assign(payload.begin(), payload.end());
      } else {
        entry.video_tracks.clear();
        store(entry.video_header, payload);
      }
      break;
    case media::FrameClass::AudioSequenceHeader:
      if (one_id) {
        entry.audio_header.reset();
        entry.audio_tracks[ids[0]].assign(payload.begin(), payload.end());
      } else {
        entry.audio_tracks.clear();
        store(entry.audio_header, payload);
      }
      break;
    default:
      store(entry.keyframe, payload);
      entry.keyframe_timestamp = event.timestamp;
      break;
  }
}

}  // namespace kavrel::server
