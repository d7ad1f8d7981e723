// InitCache admission, eviction and the per-event update; PublisherStreams.
#include "server/init_cache.h"

#include <algorithm>
#include <tuple>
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

// Totals stick at UINT64_MAX instead of wrapping, because a wrapped sum would look small and pass
// the budget checks. The test subtracts first so that it cannot overflow itself: with a =
// UINT64_MAX - 1 and b = 5, 5 > 1 gives UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
// Stops at zero, so (3, 5) gives 0 and not a huge unsigned number that would read as far over
// budget.
uint64_t sub0(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// An absent part and a present one of zero length both count 0, so a length cannot tell whether a
// part exists; code that needs to know asks the optional itself.
uint64_t length_of(const std::optional<CachedBytes> &part) { return part ? part->size() : 0; }

uint64_t sum_of(const std::map<uint8_t, CachedBytes> &tracks) {
  uint64_t total = 0;
  for (const auto &[id, bytes] : tracks) total = sat_add(total, bytes.size());
  return total;
}

// A track that is not cached gives 0, which is what a first store of that track replaces.
uint64_t length_of_track(const std::map<uint8_t, CachedBytes> &tracks, uint8_t id) {
  auto it = tracks.find(id);
  return it == tracks.end() ? 0 : it->second.size();
}

// The form with both end iterators compares lengths too: a payload that is just a prefix of the
// stored bytes is unequal, and neither range is read past its end.
bool equals(const CachedBytes &stored, std::span<const uint8_t> bytes) {
  return std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end());
}

// Stores a copy that holds exactly its bytes: the budget counts lengths, so
// storage kept from a larger part it replaces would be memory nothing bounds.
// The old storage goes before the new is taken.
void store(CachedBytes &part, std::span<const uint8_t> bytes) {
  // A part of unchanged size keeps its storage and is overwritten in place. bytes must not view
  // part itself, since the swap frees what it would point to.
  if (part.capacity() != bytes.size()) CachedBytes().swap(part);
  part.assign(bytes.begin(), bytes.end());
}

void store(std::optional<CachedBytes> &part, std::span<const uint8_t> bytes) {
  if (!part) part.emplace();
  store(*part, bytes);
}

// What dropping the entry's keyframe frees: the whole entry with its key when
// the keyframe is all it holds, since the entry goes then.
uint64_t keyframe_drop_frees(StreamKeyView key, const InitCacheEntry &e) {
  if (!e.keyframe) return 0;
  // This lists every part except the keyframe. A part kind added to InitCacheEntry must be added
  // here as well, or the key's bytes would be counted as freed for an entry that stays.
  const bool keyframe_only = !e.video_header && !e.audio_header && !e.metadata &&
                             e.video_tracks.empty() && e.audio_tracks.empty() &&
                             !e.video_metadata && e.video_track_metadata.empty();
  // With a 10-byte key and a 500-byte keyframe, the result is 510 when nothing else is cached, but
  // 500 when an audio header keeps the entry alive.
  return keyframe_only ? e.cached_bytes(key) : e.keyframe->size();
}

bool listed_in(const PublisherStreams::List &list, StreamKeyView key) {
  for (const StreamKey &k : list) {
    if (StreamKeyView(k) == key) return true;
  }
  return false;
}

uint64_t key_bytes(StreamKeyView key) { return sat_add(key.app.size(), key.stream.size()); }

bool is_multitrack_video(const CachedBytes &message) {
  return is_multitrack_message(media::kKindVideo, message);
}

}  // namespace

bool is_multitrack_message(uint32_t kind, std::span<const uint8_t> message) {
  // The test reads byte 0 of the stripped message only, so nothing is
  // rebuilt for it.
  const media::ModexHead head = media::modex_head(message.data(), message.size(),
                                                  media::kCapsExModEx, kind == media::kKindVideo);
  // An empty message is not multitrack, whatever head.first holds. The packet test gets the one
  // byte that follows the prefixes, hence the length of 1.
  return !message.empty() && ertmp::multitrack_media::is_multitrack_packet(kind, &head.first, 1);
}

// --- InitCacheEntry ---

bool InitCacheEntry::same_video_config(std::span<const uint8_t> track_ids,
                                       std::span<const uint8_t> payload) const {
  // Exactly one id selects the per-track form; record_event passes an empty span for the other
  // form.
  if (track_ids.size() == 1) {
    // A cached video_header means the stream was last configured in the other form, so the new
    // track header is a change even if its bytes match.
    if (video_header || video_tracks.empty()) return false;
    auto it = video_tracks.find(track_ids[0]);
    return it != video_tracks.end() && equals(it->second, payload);
  }
  return video_header && video_tracks.empty() && equals(*video_header, payload);
}

uint64_t InitCacheEntry::cached_bytes(StreamKeyView key) const {
  // The key's text is charged once per entry, so many tiny streams with long names still count
  // against the budget. The parts summed here must stay the ones that giving_order lists, because
  // trim_hoarders subtracts part sizes from this total and takes the remainder for the key's
  // bytes.
  uint64_t total = key_bytes(key);
  total = sat_add(total, length_of(video_header));
  total = sat_add(total, length_of(audio_header));
  total = sat_add(total, length_of(metadata));
  total = sat_add(total, length_of(keyframe));
  total = sat_add(total, sum_of(video_tracks));
  total = sat_add(total, sum_of(audio_tracks));
  total = sat_add(total, length_of(video_metadata));
  return sat_add(total, sum_of(video_track_metadata));
}

bool InitCacheEntry::empty() const {
  // Tests presence, not length: an entry holding a zero-length part is not empty and stays in the
  // map.
  return !video_header && !audio_header && !metadata && !keyframe && video_tracks.empty() &&
         audio_tracks.empty() && !video_metadata && video_track_metadata.empty();
}

// --- PublisherStreams ---

void PublisherStreams::add(int64_t publisher, StreamKeyView key) {
  // Creates the list on first use, so callers add a publisher after admit has agreed; otherwise a
  // refused update would leave its key listed.
  List &list = map_[publisher];
  for (const StreamKey &k : list) {
    if (StreamKeyView(k) == key) return;
  }
  // Appending keeps the list in order of first caching, which evict_own relies on to find the
  // oldest stream. An update of a listed key does not move it to the back.
  list.push_back(key.to_key());
}

void PublisherStreams::drop_empty() {
  std::erase_if(map_, [](const auto &item) { return item.second.empty(); });
}

void PublisherStreams::remove_key(StreamKeyView key) {
  // Lists are emptied but not erased, since erasing from map_ would upset the loop running over
  // it; drop_empty does that as a second step.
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
    // The publisher's own list is skipped, so a key listed nowhere else gives false and counts as
    // the publisher's alone to evict.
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
  // The returned reference survives later insertions, as unordered_map does not move its elements,
  // but not the removal of this entry.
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

// Works from the cached bytes on each call and stores no mode. Evidence of multitrack in the
// tracks, the header or the keyframe outweighs a single-track header; video metadata alone leaves
// the mode undetermined.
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
    // A plain header followed by a multitrack keyframe counts as Multitrack: the keyframe shows
    // the form the frames are sent in.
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
    // The same test as in evict_own. The two must agree, or admit would count on bytes that
    // eviction then cannot free.
    if (StreamKeyView(k) == key || publishers.listed_by_other(k, publisher)) continue;
    // A listed key may have no entry, and then adds nothing.
    if (const InitCacheEntry *e = find(k)) total = sat_add(total, e->cached_bytes(k));
  }
  return total;
}

// key must not view text held by the entry or by a list, because the first two steps destroy both.
// Pointers got from publishers.find may also dangle afterwards, since an emptied list is erased.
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
    // Returns at once because the removal has invalidated own and the loop's iterators. Each
    // success shortens the publisher's list, so callers that repeat this come to an end.
    return true;
  }
  return false;
}

bool InitCache::evict_one(PublisherStreams &publishers, int64_t publisher, StreamKeyView key) {
  return evict_own(publishers, publisher, key);
}

// An upper bound worked out without changing anything, so that admit can refuse before it drops a
// part.
uint64_t InitCache::freeable_bytes(const PublisherStreams &publishers, StreamKeyView key,
                                   int64_t publisher, bool keyframes) const {
  uint64_t total = evictable_bytes(publishers, key, publisher);
  if (!keyframes) return total;
  const PublisherStreams::List *own = publishers.find(publisher);
  for (const auto &[k, e] : map_) {
    if (!e.keyframe || StreamKeyView(k) == key) continue;
    // An evictable stream is counted whole already.
    if (own != nullptr && listed_in(*own, k) && !publishers.listed_by_other(k, publisher)) {
      continue;
    }
    total = sat_add(total, keyframe_drop_frees(k, e));
  }
  return total;
}

void InitCache::drop_keyframes(PublisherStreams &publishers, StreamKeyView key, uint64_t need) {
  // Rare (a full cache), so a sorted list of candidates is fine here.
  std::vector<std::pair<uint64_t, const StreamKey *>> order;
  for (const auto &[k, e] : map_) {
    // The pointers refer to keys inside map_, which stay put until their own entry is erased.
    // key's stream is left out because admit's figures assume its entry does not change.
    if (e.keyframe && StreamKeyView(k) != key) order.emplace_back(e.keyframe_stored, &k);
  }
  // Comparing the stamp alone is enough: store_keyframe gives each keyframe a new, higher one.
  std::sort(order.begin(), order.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  uint64_t freed = 0;
  // Erasing one entry leaves the keys of the others where they are.
  for (const auto &[stored, k] : order) {
    if (freed >= need) break;
    InitCacheEntry &e = map_.find(*k)->second;
    // Must come before the reset, as the size is read from the keyframe and depends on what else
    // the entry holds.
    freed = sat_add(freed, keyframe_drop_frees(*k, e));
    e.keyframe.reset();
    if (e.empty()) {
      // k points into the entry that remove_stream erases first, so the key has to be copied to be
      // found in the lists afterwards.
      const StreamKey victim = *k;
      remove_stream(publishers, victim);
    }
  }
}

namespace {

// One part of an entry that may give way, and its size.
struct GivingPart {
  enum class Kind : uint8_t {
    Keyframe,
    VideoHeader,
    AudioHeader,
    Metadata,
    VideoTrack,
    AudioTrack,
    VideoMetadata,
    VideoTrackMetadata
  };
  Kind kind = Kind::Keyframe;
  // Meaningful for the three per-track kinds; the others carry 0, which is also a valid track id,
  // so kind must be checked first.
  uint8_t track = 0;
  uint64_t size = 0;
};

// The order in which an entry's parts give way: its keyframe, which its
// next one replaces, then its parts from the largest down.
std::vector<GivingPart> giving_order(const InitCacheEntry &e) {
  using Kind = GivingPart::Kind;
  // Example: a 500-byte keyframe, a 40-byte video header, 300 bytes of metadata and a 10-byte
  // audio header give way as 500, 300, 40, 10.
  std::vector<GivingPart> parts;
  if (e.video_header) parts.push_back({Kind::VideoHeader, 0, e.video_header->size()});
  if (e.audio_header) parts.push_back({Kind::AudioHeader, 0, e.audio_header->size()});
  if (e.metadata) parts.push_back({Kind::Metadata, 0, e.metadata->size()});
  for (const auto &[id, bytes] : e.video_tracks)
    parts.push_back({Kind::VideoTrack, id, bytes.size()});
  for (const auto &[id, bytes] : e.audio_tracks)
    parts.push_back({Kind::AudioTrack, id, bytes.size()});
  if (e.video_metadata) parts.push_back({Kind::VideoMetadata, 0, e.video_metadata->size()});
  for (const auto &[id, bytes] : e.video_track_metadata)
    parts.push_back({Kind::VideoTrackMetadata, id, bytes.size()});
  // Parts of equal size keep the order in which they were added above, so the same entry gives the
  // same plan.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const GivingPart &a, const GivingPart &b) { return a.size > b.size; });
  // Inserted after the sort, so the keyframe leads even when it is smaller than another part. It
  // therefore never outlasts a header that is trimmed.
  if (e.keyframe) parts.insert(parts.begin(), {Kind::Keyframe, 0, e.keyframe->size()});
  return parts;
}

// Finds the part by kind and track, not by position, so dropping one does not disturb the rest of
// a plan. An entry left empty is the caller's to remove.
void drop_part(InitCacheEntry &e, const GivingPart &part) {
  using Kind = GivingPart::Kind;
  switch (part.kind) {
    case Kind::Keyframe:
      e.keyframe.reset();
      break;
    case Kind::VideoHeader:
      e.video_header.reset();
      break;
    case Kind::AudioHeader:
      e.audio_header.reset();
      break;
    case Kind::Metadata:
      e.metadata.reset();
      break;
    case Kind::VideoTrack:
      e.video_tracks.erase(part.track);
      break;
    case Kind::AudioTrack:
      e.audio_tracks.erase(part.track);
      break;
    case Kind::VideoMetadata:
      e.video_metadata.reset();
      break;
    case Kind::VideoTrackMetadata:
      e.video_track_metadata.erase(part.track);
      break;
  }
}

}  // namespace

bool InitCache::trim_hoarders(PublisherStreams &publishers, StreamKeyView key, uint64_t entry_after,
                              uint64_t need) {
  // Counting key's stream before it has an entry keeps the divisor at 1 or more, even for an empty
  // cache. With a budget of 100 and four other streams, the share is 20.
  const uint64_t streams = map_.size() + (find(key) == nullptr ? 1 : 0);
  const uint64_t share = budget_ / streams;
  // A stream past its own share takes nothing from others: two that hoard
  // cannot trim each other in turn.
  if (entry_after > share) return false;

  // Rare (a full cache that keyframes could not relieve), so the plan may
  // copy the sizes of the streams over their share.
  struct Hoard {
    const StreamKey *key;
    std::vector<GivingPart> parts;
    uint64_t size;
    size_t given = 0;
    // UINT64_MAX stands for no keyframe, so among streams of equal size those without one are
    // taken last. It stays as it was when the plan gives the keyframe away.
    uint64_t age;
  };
  std::vector<Hoard> over;
  for (const auto &[k, e] : map_) {
    if (StreamKeyView(k) == key) continue;
    const uint64_t size = e.cached_bytes(k);
    if (size <= share) continue;
    over.push_back({&k, giving_order(e), size, 0, e.keyframe ? e.keyframe_stored : UINT64_MAX});
  }
  // The largest first; of equal ones, the one whose keyframe is oldest.
  auto before = [](const Hoard &a, const Hoard &b) {
    if (a.size != b.size) return a.size > b.size;
    if (a.age != b.age) return a.age < b.age;
    // The key's text settles full ties, so the choice does not depend on the hash map's iteration
    // order.
    return std::tie(a.key->app, a.key->stream) < std::tie(b.key->app, b.key->stream);
  };
  uint64_t freed = 0;
  // Example: share 100, need 60, streams of 160 and 130 bytes whose keyframes are 50 and 40. The
  // first gives 50 and falls to 110; the second is now the largest and gives 40, so freed is 90
  // and the loop ends with both streams keeping their other parts.
  while (freed < need) {
    auto largest = std::min_element(over.begin(), over.end(), before);
    // A stream already at or under its share is not cut further, though its last cut may have
    // taken it well below. Nothing in the cache has changed yet, so returning here leaves it as it
    // was.
    if (largest == over.end() || largest->size <= share) return false;
    Hoard &h = *largest;
    const uint64_t part = h.parts[h.given++].size;
    h.size -= part;
    freed = sat_add(freed, part);
    if (h.given == h.parts.size()) {
      // Nothing left: the entry goes, with its key's bytes.
      freed = sat_add(freed, h.size);
      // Zero is never above the share, so a used-up stream is not picked again and its parts are
      // not indexed past their end.
      h.size = 0;
    }
  }

  // The plan is carried out only now that it is known to free enough. Removing one stream leaves
  // the key pointers of the others valid.
  for (const Hoard &h : over) {
    if (h.given == 0) continue;
    InitCacheEntry &e = map_.find(*h.key)->second;
    for (size_t i = 0; i < h.given; ++i) drop_part(e, h.parts[i]);
    if (e.empty()) {
      const StreamKey victim = *h.key;
      remove_stream(publishers, victim);
    }
  }
  return true;
}

// Decides and makes room but stores nothing: on true the caller lists the key and writes the part.
// size, replaced and key's entry stay fixed throughout, because every step that frees memory
// passes over key.
bool InitCache::admit(PublisherStreams &publishers, StreamKeyView key, uint64_t size,
                      uint64_t replaced, int64_t publisher, CachedPart part) {
  const InitCacheEntry *entry = find(key);
  // A new stream also has to pay for its key's text; for an existing one that is already in the
  // totals.
  const uint64_t g = entry != nullptr ? 0 : key_bytes(key);
  const uint64_t entry_after =
      entry != nullptr ? sat_add(sub0(entry->cached_bytes(key), replaced), size) : sat_add(g, size);
  // An entry that would exceed the budget on its own is refused first, as no eviction of other
  // streams could help it.
  if (entry_after > budget_) return false;

  // The projected total; g stays in it while the key has no entry.
  auto projected = [&] { return sub0(sat_add(sat_add(total_bytes(), size), g), replaced); };
  uint64_t t = projected();
  const bool give_way = part == CachedPart::Config;
  // Keyframes go before any stream is evicted: the stream's next keyframe
  // brings one back, while its headers would not come again.
  auto make_room = [&] {
    if (give_way && t > budget_) {
      drop_keyframes(publishers, key, t - budget_);
      // Measured afresh from the map rather than by subtracting what was freed, so the loop below
      // evicts no more streams than the real total calls for.
      t = projected();
    }
    while (t > budget_) {
      if (!evict_one(publishers, publisher, key)) return false;
      t = projected();
    }
    return true;
  };

  if (entry != nullptr) {
    if (t <= budget_) return true;
    // Checked before make_room so that a hopeless update costs no stream its data. A keyframe
    // update counts just the publisher's own evictable streams here, as give_way is false.
    if (sub0(t, freeable_bytes(publishers, key, publisher, give_way)) > budget_) {
      return trim_hoarders(publishers, key, entry_after, t - budget_);
    }
    return make_room();
  }

  const PublisherStreams::List *own = publishers.find(publisher);
  // The same check for a stream without an entry. When t already fits the budget, the stream
  // limits below still apply.
  if (t > budget_ && sub0(t, freeable_bytes(publishers, key, publisher, give_way)) > budget_) {
    // The stream limits are met by evicting whole streams, as below.
    if ((own != nullptr && own->size() >= kMaxStreamsPerPublisher) ||
        map_.size() >= kMaxCachedStreams) {
      return false;
    }
    return trim_hoarders(publishers, key, entry_after, t - budget_);
  }
  // At the limit of 64 one stream is evicted to leave 63, and the caller's add brings the list
  // back to 64.
  if (own != nullptr && own->size() >= kMaxStreamsPerPublisher) {
    if (!evict_own(publishers, publisher, key)) return false;
    t = projected();
  }
  if (map_.size() >= kMaxCachedStreams) {
    if (!evict_one(publishers, publisher, key)) return false;
    t = projected();
  }
  // Evictions for the limits may already have brought t within the budget, in which case this
  // drops nothing more.
  return make_room();
}

void InitCache::store_keyframe(InitCacheEntry &entry, std::span<const uint8_t> payload,
                               uint32_t timestamp) {
  store(entry.keyframe, payload);
  entry.keyframe_timestamp = timestamp;
  // Incremented before use, so stamps start at 1. Replacing a keyframe renews its stamp and moves
  // the stream to the back of the queue in drop_keyframes.
  entry.keyframe_stored = ++keyframe_stores_;
}

void InitCache::record_video_metadata(PublisherStreams &publishers,
                                      const session::ConnEvent &event) {
  const StreamKeyView key = event.key_view();
  const std::span<const uint8_t> payload(event.payload);
  const media::MessageFacts &facts = event.facts;
  auto it = map_.find(key);
  InitCacheEntry *current = it == map_.end() ? nullptr : &it->second;
  if (payload.size() > kMaxCachedHeaderBytes) {
    // Not cached: the one it replaces is stale all the same.
    if (current == nullptr) return;
    if (facts.one_track) {
      current->video_track_metadata.erase(facts.track);
    } else {
      current->video_metadata.reset();
    }
    // The entry may have held nothing but the stale packet. remove_stream then destroys what
    // current points to, so it must not be used after this.
    if (current->empty()) remove_stream(publishers, key);
    return;
  }
  uint64_t replaced = 0;
  if (current != nullptr) {
    // Must name the same slot that the store below overwrites, or admit would project a wrong
    // total.
    replaced = facts.one_track ? length_of_track(current->video_track_metadata, facts.track)
                               : length_of(current->video_metadata);
  }
  // admit runs first because it may erase streams and lists; the entry is looked up again after
  // it, and created if the stream is new.
  if (!admit(publishers, key, payload.size(), replaced, event.conn_id, CachedPart::Config)) return;
  publishers.add(event.conn_id, key);
  InitCacheEntry &entry = entry_or_default(key);
  if (facts.one_track) {
    store(entry.video_track_metadata[facts.track], payload);
  } else {
    store(entry.video_metadata, payload);
  }
}

void InitCache::record_event(PublisherStreams &publishers, const session::ConnEvent &event) {
  const StreamKeyView key = event.key_view();
  const std::span<const uint8_t> payload(event.payload);
  const uint64_t n = payload.size();
  const int64_t publisher = event.conn_id;
  const media::MessageFacts &facts = event.facts;

  if (media::is_data_kind(event.kind)) {
    if (n > kMaxCachedHeaderBytes || !facts.metadata) return;
    const InitCacheEntry *current = find(key);
    const uint64_t replaced = current != nullptr ? length_of(current->metadata) : 0;
    if (!admit(publishers, key, n, replaced, publisher, CachedPart::Config)) return;
    publishers.add(publisher, key);
    store(entry_or_default(key).metadata, payload);
    return;
  }

  if (facts.video_metadata) {
    record_video_metadata(publishers, event);
    return;
  }

  // A sequence header whose record fails its check is not cached, but the
  // publisher has replaced its configuration all the same: like one too big
  // to cache, it makes what it would have replaced stale.
  const bool failed_header = facts.failed_header != media::FrameClass::Ordinary;
  // From here a failed header takes the class it would have had, so both cases share the choice of
  // what becomes stale.
  const media::FrameClass cls = failed_header ? facts.failed_header : facts.frame_class;
  if (cls == media::FrameClass::Ordinary) return;
  // Example: a 100,000-byte keyframe is under its limit of 2,097,152 and may be cached, while a
  // sequence header of that size exceeds 65,536 and takes the stale path below.
  const uint64_t limit =
      cls == media::FrameClass::VideoKeyframe ? kMaxCachedKeyframeBytes : kMaxCachedHeaderBytes;
  // A keyframe names no track here: only sequence starts are kept per track.
  const bool one_id = cls != media::FrameClass::VideoKeyframe && facts.one_track;
  // ids views this array, so it has to live as long as ids does. ids[0] may be read only when
  // one_id is set, as the span is empty otherwise.
  const uint8_t one[1] = {facts.track};
  const std::span<const uint8_t> ids =
      one_id ? std::span<const uint8_t>(one) : std::span<const uint8_t>();

  auto it = map_.find(key);
  InitCacheEntry *current = it == map_.end() ? nullptr : &it->second;

  if (failed_header || n > limit) {
    // Not cached: what it would have replaced is stale now.
    if (current == nullptr) return;
    switch (cls) {
      case media::FrameClass::VideoSequenceHeader:
        // The keyframe was coded for the configuration that has just been replaced, so it goes
        // along with the header.
        current->keyframe.reset();
        current->video_header.reset();
        if (one_id) {
          // Other tracks keep their headers, since this message configured a single track; one
          // that names no single track clears them all.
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
  // replaced has to add up exactly what the second switch will drop or overwrite. Change one and
  // the other must follow, or the budget check works on a wrong size.
  if (current != nullptr) {
    switch (cls) {
      case media::FrameClass::VideoSequenceHeader:
        // Decided before admit and used again when storing, so that the accounting and the store
        // agree on whether the keyframe survives.
        keep_keyframe = current->same_video_config(ids, payload);
        replaced = sat_add(length_of(current->video_header),
                           one_id ? length_of_track(current->video_tracks, ids[0])
                                  : sum_of(current->video_tracks));
        // Example: a 50-byte video header and a 9000-byte keyframe are cached. The same header
        // sent again replaces 50 and keeps the keyframe; a different one replaces 9050.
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
  const CachedPart part =
      cls == media::FrameClass::VideoKeyframe ? CachedPart::Keyframe : CachedPart::Config;
  if (!admit(publishers, key, n, replaced, publisher, part)) return;
  publishers.add(publisher, key);
  InitCacheEntry &entry = entry_or_default(key);
  switch (cls) {
    case media::FrameClass::VideoSequenceHeader:
      if (!keep_keyframe) entry.keyframe.reset();
      if (one_id) {
        // The two forms exclude each other: storing a track header drops the whole-stream one, and
        // the other branch clears the tracks. A joining player is thus not sent two configurations
        // for the same video.
        entry.video_header.reset();
        store(entry.video_tracks[ids[0]], payload);
      } else {
        entry.video_tracks.clear();
        store(entry.video_header, payload);
      }
      break;
    case media::FrameClass::AudioSequenceHeader:
      // Audio follows the same rule as video, but leaves the keyframe alone because that depends
      // on the video configuration.
      if (one_id) {
        entry.audio_header.reset();
        store(entry.audio_tracks[ids[0]], payload);
      } else {
        entry.audio_tracks.clear();
        store(entry.audio_header, payload);
      }
      break;
    default:
      store_keyframe(entry, payload, event.timestamp);
      break;
  }
}

}  // namespace kavrel::server
