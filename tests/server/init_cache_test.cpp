// InitCache: what one relayed event changes in a stream's init frames, the
// size limits at their boundaries, sequence headers whose record fails its
// check, the storage a replaced part leaves, the byte budget and stream
// limits with their per-publisher eviction and the keyframes that give way
// to headers, and the video track mode.
#include "server/init_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/frame_class.h"
#include "media/frame_info.h"
#include "server/media_events.h"

namespace kavrel::server {
namespace {

using test::Bytes;
using FC = media::FrameClass;
// Feeds made-up publisher events to InitCache::record_event and checks which metadata, sequence
// headers, track headers and keyframe the stream's entry holds afterwards. A PublisherStreams
// object goes along with the cache and lists the streams of each connection in order; the two
// change together, and eviction reads the lists. A stream counts as its app and name texts plus
// the bytes of its parts, so "live"/"s" with 100 bytes of metadata is 105. The budget tests use a
// limit of 1000 bytes to keep such sums short.
constexpr uint32_t kAudio = media::kKindAudio;
constexpr uint32_t kVideo = media::kKindVideo;
constexpr uint32_t kData = media::kKindData;

// The fixtures must classify as what they stand for, not by accident.
TEST(MediaEventFixturesTest, ClassifyAsIntended) {
  struct Row {
    const char *name;
    uint32_t kind;
    Bytes payload;
    FC expected;
  };
  const std::vector<Row> rows = {
      {"legacy AVC sequence header", kVideo, test::avc_sequence_header(), FC::VideoSequenceHeader},
      {"large AVC sequence header", kVideo, test::avc_sequence_header(65'537),
       FC::VideoSequenceHeader},
      {"legacy AVC keyframe", kVideo, test::avc_keyframe(), FC::VideoKeyframe},
      {"extended avc1 keyframe", kVideo, test::ext_avc_keyframe(), FC::VideoKeyframe},
      {"legacy AVC inter frame", kVideo, test::avc_inter_frame(), FC::Ordinary},
      {"legacy AAC sequence header", kAudio, test::aac_sequence_header(), FC::AudioSequenceHeader},
      {"large AAC sequence header", kAudio, test::aac_sequence_header(65'537),
       FC::AudioSequenceHeader},
      {"legacy AAC frame", kAudio, test::aac_frame(), FC::Ordinary},
      {"multitrack video start, one id", kVideo, test::multitrack_video_start({1}),
       FC::VideoSequenceHeader},
      {"multitrack video start, two ids", kVideo, test::multitrack_video_start({1, 2}),
       FC::VideoSequenceHeader},
      {"multitrack video start, ManyTracks layout", kVideo,
       test::multitrack_video_start_many_layout(2), FC::VideoSequenceHeader},
      {"multitrack video keyframe", kVideo, test::multitrack_video_keyframe(), FC::VideoKeyframe},
      {"multitrack audio start, one id", kAudio, test::multitrack_audio_start({1}),
       FC::AudioSequenceHeader},
      {"multitrack audio start, two ids", kAudio, test::multitrack_audio_start({1, 2}),
       FC::AudioSequenceHeader},
      {"ModEx multitrack video start", kVideo,
       test::with_modex(test::multitrack_video_start({1, 2})), FC::VideoSequenceHeader},
      {"ModEx avc1 keyframe", kVideo, test::with_modex(test::ext_avc_keyframe()),
       FC::VideoKeyframe},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const session::ConnEvent e = test::event(1, "s", row.kind, row.payload);
    // classify_frame gets the body with its ModEx prefix removed, while the event keeps the body
    // as received. Both this result and the class inside the event must match the row, so a
    // fixture that drifts fails here and not in some cache test.
    const Bytes eff = test::stripped(row.kind, e.payload);
    EXPECT_EQ(media::classify_frame(row.kind, eff.data(), eff.size()), row.expected);
    // What the cache goes by: the class the event carries.
    EXPECT_EQ(e.facts.frame_class, row.expected);
  }
  const Bytes modex = test::with_modex(test::ext_avc_keyframe());
  // Stripping must change a prefixed body. If with_modex added nothing, the ModEx rows above would
  // pass without testing the prefix.
  EXPECT_NE(test::stripped(kVideo, modex), modex);
}

class InitCacheTest : public ::testing::Test {
 protected:
  // Builds the event and hands it to the cache together with the lists. The app is "live", which
  // entry() relies on for its lookup; a test that needs another app calls record_event itself.
  void record(int64_t conn, const std::string &stream, uint32_t kind, Bytes payload,
              uint32_t timestamp = 0) {
    cache_.record_event(pubs_, test::event(conn, stream, kind, std::move(payload), timestamp));
  }
  // Gives a pointer into the cache, or null when the stream has no entry. It dangles once the
  // stream is evicted or the cache is cleared, so tests look the stream up again after a step that
  // may remove it.
  const InitCacheEntry *entry(const std::string &stream) const {
    return cache_.find(StreamKeyView("live", stream));
  }
  // Returns stream names without their app, oldest first. A publisher with no list and one with an
  // empty list both give an empty vector, so tests that must tell them apart ask pubs_.find for
  // null.
  std::vector<std::string> listed(int64_t conn) const {
    std::vector<std::string> names;
    if (const PublisherStreams::List *list = pubs_.find(conn)) {
      for (const StreamKey &k : *list) names.push_back(k.stream);
    }
    return names;
  }
  static std::string name(int i) { return fmt::format("s{}", i); }

  InitCache cache_;
  PublisherStreams pubs_;
};

// Each part: unchanged, replaced by the event's payload, or gone.
enum class Part { Old, New, Gone };

// Compares whole contents, not just presence, so Old also fails when the part was swapped for
// other bytes. The ASSERTs leave this helper only, and the caller goes on to its next part.
void expect_part(const std::optional<CachedBytes> &part, Part state, const Bytes &old_bytes,
                 const Bytes &new_bytes, const char *what) {
  SCOPED_TRACE(what);
  switch (state) {
    case Part::Old:
      ASSERT_TRUE(part.has_value());
      EXPECT_TRUE(*part == old_bytes);
      break;
    case Part::New:
      ASSERT_TRUE(part.has_value());
      EXPECT_TRUE(*part == new_bytes);
      break;
    case Part::Gone:
      EXPECT_FALSE(part.has_value());
      break;
  }
}

// Starts each row from an entry with all four parts, sends one more event and states the fate of
// every part. The limits are inclusive: 65,536 bytes for headers and metadata, 2,097,152 for a
// keyframe. Over the limit the kinds differ: a header or keyframe that is too big removes the
// cached one, since it has been superseded, but metadata that is too big leaves the old metadata
// in place.
TEST_F(InitCacheTest, SizeLimitsAtTheirBoundaries) {
  const Bytes meta = test::metadata(40, 'a');
  const Bytes video = test::avc_sequence_header(20, 0);
  const Bytes audio = test::aac_sequence_header(4);
  const Bytes key = test::avc_keyframe(16);
  struct Row {
    const char *name;
    uint32_t kind;
    Bytes payload;
    Part meta, video, audio, key;
  };
  const std::vector<Row> rows = {
      {"video header of 65,536 bytes is cached, the keyframe goes with the old config", kVideo,
       test::avc_sequence_header(65'536, 1), Part::Old, Part::New, Part::Old, Part::Gone},
      {"video header of 65,537 bytes drops the header and the keyframe", kVideo,
       test::avc_sequence_header(65'537, 1), Part::Old, Part::Gone, Part::Old, Part::Gone},
      {"audio header of 65,536 bytes is cached", kAudio, test::aac_sequence_header(65'536),
       Part::Old, Part::Old, Part::New, Part::Old},
      {"audio header of 65,537 bytes drops the audio header only", kAudio,
       test::aac_sequence_header(65'537), Part::Old, Part::Old, Part::Gone, Part::Old},
      {"keyframe of 2,097,152 bytes is cached", kVideo, test::avc_keyframe(2'097'152), Part::Old,
       Part::Old, Part::Old, Part::New},
      {"keyframe of 2,097,153 bytes drops the keyframe", kVideo, test::avc_keyframe(2'097'153),
       Part::Old, Part::Old, Part::Old, Part::Gone},
      {"metadata of 65,536 bytes is cached", kData, test::metadata(65'536, 'b'), Part::New,
       Part::Old, Part::Old, Part::Old},
      {"metadata of 65,537 bytes leaves the cached one", kData, test::metadata(65'537, 'b'),
       Part::Old, Part::Old, Part::Old, Part::Old},
      {"a data message that is not onMetaData changes nothing", kData, test::cue_point(), Part::Old,
       Part::Old, Part::Old, Part::Old},
      {"an ordinary video frame changes nothing", kVideo, test::avc_inter_frame(), Part::Old,
       Part::Old, Part::Old, Part::Old},
      {"an ordinary audio frame changes nothing", kAudio, test::aac_frame(), Part::Old, Part::Old,
       Part::Old, Part::Old},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The lists must be cleared along with the cache, or the previous row's streams would still be
    // listed for a cache that no longer holds them.
    cache_.clear();
    pubs_.clear();
    record(1, "s", kData, meta);
    record(1, "s", kVideo, video);
    record(1, "s", kAudio, audio);
    // The keyframe has to follow the video header, because a changed header drops the keyframe.
    // Its timestamp 100 differs from the 777 of the tested event, so the check below can tell
    // which of the two the entry kept.
    record(1, "s", kVideo, key, 100);
    record(1, "s", row.kind, row.payload, 777);
    const InitCacheEntry *e = entry("s");
    ASSERT_NE(e, nullptr);
    expect_part(e->metadata, row.meta, meta, row.payload, "metadata");
    expect_part(e->video_header, row.video, video, row.payload, "video header");
    expect_part(e->audio_header, row.audio, audio, row.payload, "audio header");
    expect_part(e->keyframe, row.key, key, row.payload, "keyframe");
    // The timestamp means something only while a keyframe is cached, so rows that end without one
    // do not look at it.
    if (row.key != Part::Gone) {
      EXPECT_EQ(e->keyframe_timestamp, row.key == Part::New ? 777u : 100u);
    }
    // Five events for one stream still give one list item: a stream is listed once per publisher,
    // however many parts it sends.
    EXPECT_EQ(listed(1), std::vector<std::string>{"s"});
  }
}

// An over-limit message that leaves nothing removes the stream and its key
// from every publisher's list; an emptied list goes too.
TEST_F(InitCacheTest, OverLimitMessageThatEmptiesTheEntryRemovesTheStream) {
  struct Row {
    const char *name;
    std::vector<std::pair<uint32_t, Bytes>> cached;
    uint32_t kind;
    Bytes payload;
    // Tells whether some part is left after the oversized one was refused. With two video tracks,
    // losing track 1 leaves track 2, so the stream stays; with a lone keyframe nothing is left and
    // it goes.
    bool stream_stays;
  };
  const std::vector<Row> rows = {
      {"video header and keyframe, then a video header too big",
       {{kVideo, test::avc_sequence_header()}, {kVideo, test::avc_keyframe()}},
       kVideo,
       test::avc_sequence_header(65'537),
       false},
      {"keyframe only, then a keyframe too big",
       {{kVideo, test::avc_keyframe()}},
       kVideo,
       test::avc_keyframe(2'097'153),
       false},
      {"audio header only, then an audio header too big",
       {{kAudio, test::aac_sequence_header()}},
       kAudio,
       test::aac_sequence_header(65'537),
       false},
      {"one video track, then that track's start too big",
       {{kVideo, test::multitrack_video_start({1})}},
       kVideo,
       test::multitrack_video_start({1}, 0, 65'518),
       false},
      {"two video tracks, then one track's start too big",
       {{kVideo, test::multitrack_video_start({1})}, {kVideo, test::multitrack_video_start({2})}},
       kVideo,
       test::multitrack_video_start({1}, 0, 65'518),
       true},
      {"video header and keyframe, then a keyframe too big",
       {{kVideo, test::avc_sequence_header()}, {kVideo, test::avc_keyframe()}},
       kVideo,
       test::avc_keyframe(2'097'153),
       true},
  };
  // The track start adds 19 bytes around its body, so 65,518 gives 65,537, one byte over the
  // header limit. If the fixture's layout changed, the rows above would miss the boundary, and
  // this check would show it.
  ASSERT_EQ(test::multitrack_video_start({1}, 0, 65'518).size(), 65'537u);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    cache_.clear();
    pubs_.clear();
    for (const auto &[kind, payload] : row.cached) record(1, "s", kind, payload);
    // Publisher 2 lists the stream as well, and one of its own.
    pubs_.add(2, StreamKeyView("live", "s"));
    // The stream t is not touched by the tested event. It keeps publisher 2's list from becoming
    // empty, so the removal of s can be seen inside a list that stays.
    record(2, "t", kData, test::metadata());
    ASSERT_EQ(listed(2), (std::vector<std::string>{"s", "t"}));

    record(1, "s", row.kind, row.payload);
    EXPECT_EQ(entry("s") != nullptr, row.stream_stays);
    if (row.stream_stays) {
      EXPECT_EQ(listed(1), std::vector<std::string>{"s"});
      EXPECT_EQ(listed(2), (std::vector<std::string>{"s", "t"}));
    } else {
      // Publisher 1 had s alone, so its list must be gone altogether. listed(1) could not show
      // that, as it is empty for an emptied list too.
      EXPECT_EQ(pubs_.find(1), nullptr);
      EXPECT_EQ(listed(2), std::vector<std::string>{"t"});
    }
    EXPECT_NE(entry("t"), nullptr);
  }
}

// A keyframe can be decoded only with the configuration it was sent under, so it is kept when the
// new header is byte for byte the cached one and dropped otherwise. A start for another track
// counts as a change even though the first track's header stays as it was. Going from the
// single-track form to a one-track start, or back, is a change as well.
TEST_F(InitCacheTest, ChangedVideoConfigDropsTheKeyframeUntilTheNextOne) {
  struct Row {
    const char *name;
    Bytes first;
    Bytes second;
    bool keyframe_kept;
  };
  const std::vector<Row> rows = {
      {"the same legacy header again", test::avc_sequence_header(20, 5),
       test::avc_sequence_header(20, 5), true},
      {"a header with another SPS", test::avc_sequence_header(20, 5),
       test::avc_sequence_header(20, 6), false},
      {"a longer header", test::avc_sequence_header(20, 5), test::avc_sequence_header(21, 5),
       false},
      {"the same one-track start again", test::multitrack_video_start({1}, 3),
       test::multitrack_video_start({1}, 3), true},
      {"another track's start", test::multitrack_video_start({1}, 3),
       test::multitrack_video_start({2}, 3), false},
      {"a changed one-track start", test::multitrack_video_start({1}, 3),
       test::multitrack_video_start({1}, 4), false},
      {"the same two-track start again", test::multitrack_video_start({1, 2}),
       test::multitrack_video_start({1, 2}), true},
      {"single-track form, then a one-track start", test::avc_sequence_header(),
       test::multitrack_video_start({1}), false},
      {"one-track start, then the single-track form", test::multitrack_video_start({1}),
       test::avc_sequence_header(), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    cache_.clear();
    pubs_.clear();
    record(1, "s", kVideo, row.first);
    // The keyframes before and after the header have 30 and 31 bytes and timestamps 40 and 80, so
    // the last checks cannot pass on the old keyframe.
    record(1, "s", kVideo, test::avc_keyframe(30), 40);
    record(1, "s", kVideo, row.second);
    ASSERT_NE(entry("s"), nullptr);
    EXPECT_EQ(entry("s")->keyframe.has_value(), row.keyframe_kept);
    record(1, "s", kVideo, test::avc_keyframe(31), 80);
    ASSERT_TRUE(entry("s")->keyframe.has_value());
    EXPECT_EQ(entry("s")->keyframe->size(), 31u);
    EXPECT_EQ(entry("s")->keyframe_timestamp, 80u);
  }
}

// A sequence header whose record fails its check is not cached, but it
// replaces the configuration all the same: the header it follows must not
// stay in force, or a joiner would get it with the keyframes that follow.
TEST_F(InitCacheTest, AHeaderThatFailsItsCheckClearsWhatItWouldHaveReplaced) {
  using test::bytes_of;
  using test::concat;
  using test::hex;
  const Bytes no_pps = hex("01 64 00 1F FF E1 00 01 67 00");
  const Bytes hevc =
      hex("01 01 60 00 00 00 90 00 00 00 00 00 1E F0 00 FC FD F8 F8 00 00 0F 03"
          " A0 00 01 00 02 40 01  A1 00 01 00 02 42 01  A2 00 01 00 02 44 01");
  const Bytes avc = test::avc_sequence_header();
  const Bytes hvc1 = concat({hex("90"), bytes_of("hvc1"), hevc});
  const Bytes hvc1_short =
      concat({hex("90"), bytes_of("hvc1"), Bytes(hevc.begin(), hevc.end() - 7)});
  const Bytes av01 = concat({hex("90"), bytes_of("av01"), hex("0A")});
  const Bytes track1 = test::multitrack_video_start({1});
  const Bytes track2 = test::multitrack_video_start({2});
  // Made for track 1 like the good start in track1, but around the record that fails. The row
  // expects track 1's header to go and track 2's to stay, so the cache must still learn the track
  // id from a start whose record is bad.
  const Bytes track1_bad = concat({hex("96 00"), bytes_of("avc1"), hex("01"), no_pps});
  const Bytes aac = test::aac_sequence_header();
  const Bytes mp4a = concat({hex("90"), bytes_of("mp4a"), hex("12 10")});
  const Bytes audio1 = test::multitrack_audio_start({1});
  const Bytes audio2 = test::multitrack_audio_start({2});
  const Bytes audio1_empty = concat({hex("95 00"), bytes_of("mp4a"), hex("01")});
  // failed is the header that does not pass, gone lists the cached headers it must remove, and the
  // cached headers not in gone must survive. keyframe_goes is true for the video rows and false
  // for the audio rows, because an audio configuration has no bearing on a video keyframe.
  struct Row {
    const char *name;
    uint32_t kind;
    std::vector<Bytes> cached;  // headers cached before, then a keyframe
    Bytes failed;
    std::vector<Bytes> gone;  // what the failed header replaces
    bool keyframe_goes;
  };
  const Bytes avc_no_pps = concat({hex("17 00 00 00 00"), no_pps});
  const Bytes av01_empty = concat({hex("90"), bytes_of("av01")});
  const Bytes legacy_hevc = concat({hex("1C 00 00 00 00"), hevc});
  const Bytes legacy_hevc_short =
      concat({hex("1C 00 00 00 00"), Bytes(hevc.begin(), hevc.end() - 7)});
  const Bytes aac_index_13 = hex("AF 00 16 80");
  const Bytes mp4a_empty = concat({hex("90"), bytes_of("mp4a")});
  const std::vector<Row> rows = {
      {"legacy AVC without its PPS", kVideo, {avc}, avc_no_pps, {avc}, true},
      {"legacy AVC too short for a record", kVideo, {avc}, hex("17 00 00 00"), {avc}, true},
      {"hvc1 missing its PPS array", kVideo, {hvc1}, hvc1_short, {hvc1}, true},
      {"legacy HEVC missing its PPS array",
       kVideo,
       {legacy_hevc},
       legacy_hevc_short,
       {legacy_hevc},
       true},
      {"av01 with an empty body", kVideo, {av01}, av01_empty, {av01}, true},
      {"multitrack video, one track's record",
       kVideo,
       {track1, track2},
       track1_bad,
       {track1},
       true},
      {"legacy AAC, frequency index 13", kAudio, {aac}, aac_index_13, {aac}, false},
      {"mp4a without a config", kAudio, {mp4a}, mp4a_empty, {mp4a}, false},
      {"multitrack audio, one track's config",
       kAudio,
       {audio1, audio2},
       audio1_empty,
       {audio1},
       false},
  };
  // Searches each place a header may be stored, so the test need not know whether a row's header
  // sits in a single slot or under a track id. The keyframe is left out because it is checked on
  // its own.
  auto holds = [](const InitCacheEntry &e, const Bytes &b) {
    for (const auto *part : {&e.video_header, &e.audio_header, &e.metadata}) {
      if (*part && **part == b) return true;
    }
    for (const auto *tracks : {&e.video_tracks, &e.audio_tracks}) {
      for (const auto &[id, bytes] : *tracks) {
        if (bytes == b) return true;
      }
    }
    return false;
  };
  const Bytes first_keyframe = test::avc_keyframe(30);
  const Bytes next_keyframe = test::avc_keyframe(31);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    cache_.clear();
    pubs_.clear();
    // A header that fails its check is classed as Ordinary, the same class as a frame that changes
    // nothing. The cache therefore cannot go by the class alone: it must also notice that the
    // event was meant as a sequence header, or the old one would stay.
    ASSERT_EQ(media::classify_frame(row.kind, row.failed.data(), row.failed.size()), FC::Ordinary);
    // The metadata keeps the entry alive when a row loses both its header and its keyframe.
    // Without it the stream would be removed as empty, and e, used to the end of the row, would
    // dangle.
    record(1, "s", kData, test::metadata());
    for (const Bytes &header : row.cached) record(1, "s", row.kind, header);
    record(1, "s", kVideo, first_keyframe, 40);
    const InitCacheEntry *e = entry("s");
    ASSERT_NE(e, nullptr);
    for (const Bytes &header : row.cached) ASSERT_TRUE(holds(*e, header));

    record(1, "s", row.kind, row.failed, 60);
    // The entry must be the same object as before, which is what allows the following lines to go
    // on reading through e.
    ASSERT_EQ(entry("s"), e);
    EXPECT_FALSE(holds(*e, row.failed));
    for (const Bytes &header : row.cached) {
      const bool replaced = std::find(row.gone.begin(), row.gone.end(), header) != row.gone.end();
      EXPECT_EQ(holds(*e, header), !replaced);
    }
    EXPECT_EQ(e->keyframe.has_value(), !row.keyframe_goes);
    EXPECT_TRUE(e->metadata.has_value());

    // The next keyframe is not paired with the header that went.
    record(1, "s", kVideo, next_keyframe, 80);
    ASSERT_TRUE(e->keyframe.has_value());
    EXPECT_TRUE(*e->keyframe == next_keyframe);
    // Checked again after a new keyframe, because storing one must not bring back the header that
    // was cleared.
    for (const Bytes &header : row.gone) EXPECT_FALSE(holds(*e, header));
  }
}

// What a stream holds is what the budget counts: a part replaced by a
// smaller one keeps none of the larger one's storage.
TEST_F(InitCacheTest, ReplacedPartsHoldOnlyTheirOwnBytes) {
  // Adds up capacity where cached_bytes counts the bytes of the parts. A small part kept in the
  // buffer of a large one has the right size but a large capacity, so only this sum would show the
  // storage that was not returned.
  auto held = [](const StreamKey &key, const InitCacheEntry &e) {
    uint64_t total = key.app.size() + key.stream.size();
    for (const auto *part : {&e.video_header, &e.audio_header, &e.metadata, &e.keyframe}) {
      if (*part) total += (*part)->capacity();
    }
    for (const auto *tracks : {&e.video_tracks, &e.audio_tracks}) {
      for (const auto &[id, bytes] : *tracks) total += bytes.capacity();
    }
    return total;
  };
  // Checks each entry and then the total. The total catches a running sum that drifted from the
  // entries while every single entry was still right.
  auto expect_held_is_counted = [&] {
    uint64_t total = 0;
    for (const auto &[key, e] : cache_.entries()) {
      SCOPED_TRACE(key.stream);
      EXPECT_EQ(held(key, e), e.cached_bytes(key));
      total += held(key, e);
    }
    EXPECT_EQ(total, cache_.total_bytes());
  };
  record(1, "s", kData, test::metadata(65'536));
  record(1, "s", kVideo, test::avc_sequence_header(65'536));
  record(1, "s", kAudio, test::aac_sequence_header(65'536));
  record(1, "s", kVideo, test::avc_keyframe(kMaxCachedKeyframeBytes), 40);
  // 65,517 plus the 19 bytes around it is 65,536, the largest header that is still cached. It puts
  // a track header, which is stored per id, through the same test as the single parts.
  record(1, "t", kVideo, test::multitrack_video_start({1}, 0, 65'517));
  ASSERT_EQ(entry("t")->video_tracks.at(1).size(), 65'536u);
  expect_held_is_counted();

  record(1, "s", kData, test::metadata(23));
  record(1, "s", kVideo, test::avc_sequence_header(18));
  record(1, "s", kAudio, test::aac_sequence_header(4));
  // The new header dropped the keyframe: a 2 MiB one again, then a tiny one.
  record(1, "s", kVideo, test::avc_keyframe(kMaxCachedKeyframeBytes), 60);
  record(1, "s", kVideo, test::avc_keyframe(10), 80);
  record(1, "t", kVideo, test::multitrack_video_start({1}, 0, 1));
  ASSERT_EQ(entry("s")->keyframe->size(), 10u);
  // Stream s counts 5 for its key and 23, 18, 4 and 10 for its parts, 60 in all. Stream t counts 5
  // and a track header of 20, which is 19 bytes of framing around a body of 1. Together that is
  // 85, down from over 2 MiB.
  ASSERT_EQ(cache_.total_bytes(), (5u + 23 + 18 + 4 + 10) + (5u + 20));
  expect_held_is_counted();
}

// With exactly one id, the payload must equal the header cached under that id, and a single-track
// header cached next to it makes the answer false. With no id or two ids, the payload is compared
// with the single-track header instead; in the row without ids, cached track headers make the
// answer false. An empty cache is never the same configuration. Comparison covers the whole
// length, so a prefix does not match.
TEST(SameVideoConfigTest, Cases) {
  const Bytes h = test::avc_sequence_header(20, 1);
  const Bytes other = test::avc_sequence_header(20, 2);
  // Builds entries directly, without record_event, so combinations can be tested that recording
  // would not leave behind, such as a single header next to track headers.
  auto with = [](std::optional<Bytes> header, std::map<uint8_t, Bytes> tracks) {
    InitCacheEntry e;
    e.video_header = std::move(header);
    e.video_tracks = std::move(tracks);
    return e;
  };
  struct Row {
    const char *name;
    InitCacheEntry entry;
    std::vector<uint8_t> ids;
    Bytes payload;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"one id, equal track header", with(std::nullopt, {{1, h}}), {1}, h, true},
      {"one id, equal track header among others",
       with(std::nullopt, {{1, h}, {2, other}}),
       {1},
       h,
       true},
      {"one id, header of another id only", with(std::nullopt, {{2, h}}), {1}, h, false},
      {"one id, different track header", with(std::nullopt, {{1, other}}), {1}, h, false},
      {"one id, a single-track header is cached too", with(h, {{1, h}}), {1}, h, false},
      {"one id, nothing cached", with(std::nullopt, {}), {1}, h, false},
      {"no id, equal header", with(h, {}), {}, h, true},
      {"two ids, equal header", with(h, {}), {1, 2}, h, true},
      {"no id, equal header but track headers cached", with(h, {{1, other}}), {}, h, false},
      {"no id, different header", with(other, {}), {}, h, false},
      {"no id, a prefix of the header", with(h, {}), {}, Bytes(h.begin(), h.end() - 1), false},
      {"no id, nothing cached", with(std::nullopt, {}), {}, h, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.entry.same_video_config(row.ids, row.payload), row.expected);
  }
}

// Follows one entry through both ways of storing headers. A start that names one track is stored
// under its id and clears the single header; a start that names two tracks is stored whole as the
// single header and clears the track headers. So an entry has one form at a time, for video and,
// in the second half, for audio.
TEST_F(InitCacheTest, MultitrackSequenceStartsFormPerTrackOrSingleHeaders) {
  const Bytes single = test::avc_sequence_header();
  const Bytes track1 = test::multitrack_video_start({1}, 7);
  const Bytes track2 = test::multitrack_video_start_many_layout(2);
  const Bytes both = test::multitrack_video_start({1, 2});

  record(1, "s", kVideo, single);
  record(1, "s", kVideo, track1);
  // This pointer serves to the end of the test, which works because the stream keeps at least one
  // part throughout and its entry is not removed.
  const InitCacheEntry *e = entry("s");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->video_header.has_value());
  ASSERT_EQ(e->video_tracks.size(), 1u);
  EXPECT_TRUE(e->video_tracks.at(1) == track1);

  // One track in the ManyTracks layout is still one id.
  record(1, "s", kVideo, track2);
  ASSERT_EQ(e->video_tracks.size(), 2u);
  EXPECT_TRUE(e->video_tracks.at(2) == track2);

  record(1, "s", kVideo, test::multitrack_video_keyframe(1), 9);
  // Sending track 1's start again is no change, so the keyframe recorded just before stays, and so
  // does track 2's header.
  record(1, "s", kVideo, track1);
  EXPECT_TRUE(e->keyframe.has_value());
  EXPECT_EQ(e->video_tracks.size(), 2u);

  // Both tracks in one message replace the two separate headers. That changes the configuration,
  // so the keyframe goes as well.
  record(1, "s", kVideo, both);
  ASSERT_TRUE(e->video_header.has_value());
  EXPECT_TRUE(*e->video_header == both);
  EXPECT_TRUE(e->video_tracks.empty());
  EXPECT_FALSE(e->keyframe.has_value());

  const Bytes aac = test::aac_sequence_header();
  const Bytes audio1 = test::multitrack_audio_start({1});
  const Bytes audio12 = test::multitrack_audio_start({1, 2});
  // The two-track start dropped the last keyframe. A new one is needed here so that the audio
  // steps have something they could wrongly remove.
  record(1, "s", kVideo, test::avc_keyframe(), 5);
  record(1, "s", kAudio, aac);
  record(1, "s", kAudio, audio1);
  EXPECT_FALSE(e->audio_header.has_value());
  ASSERT_EQ(e->audio_tracks.size(), 1u);
  EXPECT_TRUE(e->audio_tracks.at(1) == audio1);
  record(1, "s", kAudio, audio12);
  ASSERT_TRUE(e->audio_header.has_value());
  EXPECT_TRUE(*e->audio_header == audio12);
  EXPECT_TRUE(e->audio_tracks.empty());
  // Audio headers never touch the keyframe.
  EXPECT_TRUE(e->keyframe.has_value());
}

// The body as received (ModEx prefix included) is what is stored and what
// the limits measure; the stripped body only classifies.
TEST_F(InitCacheTest, StoresAndMeasuresTheReceivedBody) {
  const Bytes prefixed = test::with_modex(test::ext_avc_keyframe());
  record(1, "s", kVideo, prefixed, 3);
  ASSERT_NE(entry("s"), nullptr);
  ASSERT_TRUE(entry("s")->keyframe.has_value());
  EXPECT_TRUE(*entry("s")->keyframe == prefixed);

  // 2,097,153 bytes received, 2,097,150 after stripping: too big.
  Bytes big = test::ext_avc_keyframe();
  // The stripped body is 2 bytes under the keyframe limit and the 3-byte prefix takes the received
  // one 1 byte over it. A cache that measured the stripped body would accept this frame.
  big.resize(2'097'150, 0x11);
  const session::ConnEvent e = test::event(1, "s", kVideo, test::with_modex(big));
  ASSERT_EQ(e.payload.size(), 2'097'153u);
  ASSERT_EQ(test::stripped(kVideo, e.payload).size(), 2'097'150u);
  ASSERT_EQ(e.facts.frame_class, media::FrameClass::VideoKeyframe);
  cache_.record_event(pubs_, e);
  // The earlier keyframe was the stream's only part, so the oversized one removes it and the
  // stream with it.
  EXPECT_EQ(entry("s"), nullptr);
}

TEST_F(InitCacheTest, SizesCountKeyTextsAndEveryPart) {
  record(1, "stream", kData, test::metadata(40));
  record(1, "stream", kVideo, test::avc_sequence_header(20));
  record(1, "stream", kAudio, test::multitrack_audio_start({1}));
  record(1, "stream", kAudio, test::multitrack_audio_start({2}));
  record(1, "stream", kVideo, test::avc_keyframe(16), 99);
  record(1, "x", kData, test::metadata(30));
  // The two starts differ in their track id and not in length, so one size is taken twice.
  const uint64_t tracks = 2 * test::multitrack_audio_start({1}).size();
  const StreamKey key{"live", "stream"};
  // 4 and 6 are the lengths of "live" and "stream"; 40, 20 and 16 are the metadata, video header
  // and keyframe. The timestamp 99 adds nothing to the count.
  EXPECT_EQ(entry("stream")->cached_bytes(key), 4u + 6u + 40u + 20u + tracks + 16u);
  EXPECT_EQ(cache_.total_bytes(), (4u + 6u + 40u + 20u + tracks + 16u) + (4u + 1u + 30u));
}

// Budget 1000; streams a, b, c of publisher 1, each 205 bytes (key 5, metadata 200).
class SmallBudgetTest : public InitCacheTest {
 protected:
  void SetUp() override {
    // Replaces the fixture's default cache before anything is recorded. The streams are recorded
    // in the order a, b, c, and that order makes a the oldest in publisher 1's list.
    cache_ = InitCache(1000);
    for (const char *s : {"a", "b", "c"}) record(1, s, kData, test::metadata(200));
    ASSERT_EQ(cache_.total_bytes(), 615u);
  }
};

TEST_F(SmallBudgetTest, NewStreamEvictsTheOldestOwnStreamsUntilItFits) {
  // 595 bytes more: 1210 > 1000, a and b must go, and no more.
  record(1, "d", kVideo, test::avc_keyframe(590));
  EXPECT_EQ(entry("a"), nullptr);
  EXPECT_EQ(entry("b"), nullptr);
  EXPECT_NE(entry("c"), nullptr);
  EXPECT_NE(entry("d"), nullptr);
  EXPECT_EQ(listed(1), (std::vector<std::string>{"c", "d"}));
  // Without a the total would be 1005, still 5 over the budget, so b has to go too: 1210 less 410
  // is 800. At that point eviction stops and c survives.
  EXPECT_EQ(cache_.total_bytes(), 800u);
}

TEST_F(SmallBudgetTest, GrowingStreamEvictsUnsharedOwnStreamsToExactlyTheBudget) {
  record(2, "b", kData, test::metadata(200));  // b is now shared
  // Only a counts: b is also listed by publisher 2, and c is the stream being written, which must
  // not be evicted to make room for itself.
  EXPECT_EQ(cache_.evictable_bytes(pubs_, StreamKeyView("live", "c"), 1), 205u);

  // c grows by 590: 1205, only a can go, which gives exactly 1000.
  record(1, "c", kVideo, test::avc_keyframe(590));
  EXPECT_EQ(entry("a"), nullptr);
  EXPECT_NE(entry("b"), nullptr);
  ASSERT_TRUE(entry("c")->keyframe.has_value());
  // c now counts 5 + 200 + 590 = 795, and b 205. A total equal to the budget is allowed.
  EXPECT_EQ(cache_.total_bytes(), 1000u);

  // One byte more has nothing left to evict: refused, nothing changes.
  record(1, "c", kVideo, test::avc_keyframe(591));
  // Replacing 590 bytes by 591 adds 1 byte and would give 1001. Unlike a keyframe over the size
  // limit, one refused for lack of room leaves the older keyframe cached.
  EXPECT_EQ(entry("c")->keyframe->size(), 590u);
  EXPECT_NE(entry("b"), nullptr);
  EXPECT_EQ(cache_.total_bytes(), 1000u);
}

TEST_F(SmallBudgetTest, GrowthThatEvictionCannotCoverEvictsNothing) {
  // c grows by 700: 1315, less the 205 of a (b is shared) is still over 1000.
  record(2, "b", kData, test::metadata(200));
  record(1, "c", kVideo, test::avc_keyframe(700));
  // Even without a, 1110 bytes would remain. The cache must work this out before it evicts, or a
  // would be lost for an update that is refused anyway.
  EXPECT_FALSE(entry("c")->keyframe.has_value());
  EXPECT_NE(entry("a"), nullptr);
  EXPECT_NE(entry("b"), nullptr);
  EXPECT_EQ(cache_.total_bytes(), 615u);
}

// A changed header counts the keyframe it drops as freed: 600 bytes fit in
// place of a 20-byte header and a 500-byte keyframe (525 with the key), not
// beside them (1105).
TEST(InitCacheAdmitTest, ChangedHeaderMayTakeTheRoomOfTheKeyframeItDrops) {
  InitCache cache(1000);
  PublisherStreams pubs;
  cache.record_event(pubs, test::event(1, "s", kVideo, test::avc_sequence_header(20, 1)));
  cache.record_event(pubs, test::event(1, "s", kVideo, test::avc_keyframe(500)));
  ASSERT_EQ(cache.total_bytes(), 525u);
  const Bytes next = test::avc_sequence_header(600, 2);
  cache.record_event(pubs, test::event(1, "s", kVideo, next));
  const InitCacheEntry *e = cache.find(StreamKeyView("live", "s"));
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->video_header.has_value());
  EXPECT_TRUE(*e->video_header == next);
  EXPECT_FALSE(e->keyframe.has_value());
  // 525 bytes, less the old 20-byte header and the 500-byte keyframe, plus the new 600 bytes. The
  // entry is the publisher's only stream, so the room can come from nowhere but its own parts.
  EXPECT_EQ(cache.total_bytes(), 605u);
}

TEST_F(SmallBudgetTest, UpdateThatCannotFitEvictsNothing) {
  // z alone fits the budget (1000), but 1615 less the 410 of a and c (b is
  // shared) is still over it.
  record(2, "b", kData, test::metadata(200));
  record(1, "z", kVideo, test::avc_keyframe(995));
  EXPECT_EQ(entry("z"), nullptr);
  // After evicting a and c, 1205 bytes would still be left, so the update is refused with all
  // three streams in place. Passing the check against the whole budget is not enough; what can be
  // evicted has to cover the rest.
  EXPECT_EQ(cache_.size(), 3u);
  EXPECT_EQ(cache_.total_bytes(), 615u);
}

TEST(InitCacheAdmitTest, EntryLargerThanTheBudgetIsRefused) {
  struct Row {
    const char *name;
    size_t keyframe;
    bool cached;
  };
  // Key "live"/"s" is 5 bytes: 995 is exactly the budget.
  const std::vector<Row> rows = {{"exactly the budget", 995, true}, {"one byte over", 996, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    InitCache cache(1000);
    PublisherStreams pubs;
    cache.record_event(pubs, test::event(1, "s", kVideo, test::avc_keyframe(row.keyframe)));
    EXPECT_EQ(cache.find(StreamKeyView("live", "s")) != nullptr, row.cached);
    // A refused first event must not leave a list behind for its publisher, so find gives null
    // here and not an empty list.
    EXPECT_EQ(pubs.find(1) != nullptr, row.cached);
  }
}

TEST_F(InitCacheTest, EvictableBytesCountOnlyUnsharedOwnStreamsOtherThanTheKey) {
  for (const char *s : {"a", "b", "c"}) record(1, s, kData, test::metadata(100));
  record(2, "b", kData, test::metadata(100));
  // Each stream is 105 bytes. For key c only a counts; for x, which is not cached, a and c both
  // count and give 210. Publisher 2 gets 0 because its one stream is shared, and publisher 3 gets
  // 0 because it has no list.
  EXPECT_EQ(cache_.evictable_bytes(pubs_, StreamKeyView("live", "c"), 1), 105u);
  EXPECT_EQ(cache_.evictable_bytes(pubs_, StreamKeyView("live", "x"), 1), 210u);
  EXPECT_EQ(cache_.evictable_bytes(pubs_, StreamKeyView("live", "x"), 2), 0u);
  EXPECT_EQ(cache_.evictable_bytes(pubs_, StreamKeyView("live", "x"), 3), 0u);

  // evict_own removes at most one stream and returns whether it did. A caller that needs more room
  // calls it again, and false tells it to stop.
  EXPECT_FALSE(cache_.evict_own(pubs_, 2, StreamKeyView("live", "x")));  // b is shared
  EXPECT_TRUE(cache_.evict_own(pubs_, 1, StreamKeyView("live", "a")));   // a is the key: c goes
  EXPECT_EQ(entry("c"), nullptr);
  EXPECT_NE(entry("a"), nullptr);
  EXPECT_EQ(listed(1), (std::vector<std::string>{"a", "b"}));
  // A publisher without a list is a normal case: the call returns false and removes nothing.
  EXPECT_FALSE(cache_.evict_one(pubs_, 3, StreamKeyView("live", "x")));
}

// A publisher may have 64 streams listed, and the next one pushes out the oldest that no other
// publisher lists. In the shared row s0 is passed over and s1 goes, because dropping s0 would take
// away a stream that publisher 2 also feeds.
TEST_F(InitCacheTest, SixtyFifthStreamOfOnePublisherEvictsItsOldest) {
  struct Row {
    const char *name;
    bool oldest_shared;
    const char *evicted;
  };
  const std::vector<Row> rows = {{"oldest listed only by this publisher", false, "s0"},
                                 {"oldest also listed by another publisher", true, "s1"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    cache_.clear();
    pubs_.clear();
    for (int i = 0; i < 64; ++i) record(1, name(i), kData, test::metadata());
    // Publisher 2 sends to the same app and name, so no second entry appears; s0 is now on two
    // lists.
    if (row.oldest_shared) record(2, "s0", kData, test::metadata());
    ASSERT_EQ(listed(1).size(), 64u);

    record(1, "s64", kData, test::metadata());
    EXPECT_EQ(entry(row.evicted), nullptr);
    EXPECT_NE(entry("s64"), nullptr);
    const std::vector<std::string> names = listed(1);
    EXPECT_EQ(names.size(), 64u);
    EXPECT_EQ(std::count(names.begin(), names.end(), row.evicted), 0);
    EXPECT_EQ(names.back(), "s64");
    // The new stream takes the place of the evicted one, so 64 remain in both rows.
    EXPECT_EQ(cache_.size(), 64u);
    if (row.oldest_shared) {
      EXPECT_NE(entry("s0"), nullptr);
      EXPECT_EQ(listed(2), std::vector<std::string>{"s0"});
    }
  }
}

// Publisher 1 fills the 64 MiB exactly with 2 MiB keyframes: 32 streams,
// each just over its fair share once a 33rd comes.
TEST_F(InitCacheTest, FullCacheOfLargeKeyframesMakesRoomForAPublisherWithNothingOfItsOwn) {
  uint64_t total = 0;
  int i = 0;
  for (;; ++i) {
    const uint64_t key = 4 + name(i).size();
    const uint64_t left = kDefaultCacheBudget - total;
    const uint64_t frame = std::min<uint64_t>(kMaxCachedKeyframeBytes, left - key);
    record(1, name(i), kVideo, test::avc_keyframe(frame));
    total += key + frame;
    if (total == kDefaultCacheBudget) break;
  }
  ASSERT_EQ(cache_.total_bytes(), kDefaultCacheBudget);
  const size_t streams = cache_.size();
  ASSERT_EQ(streams, static_cast<size_t>(i + 1));

  // A keyframe of a publisher with nothing of its own: before, it was
  // refused, and the stream never had one. Now the largest stream gives way
  // (s10 to s30 are the largest, by their names; s10's keyframe is the
  // oldest of them), and only it: its keyframe was all it held, so it goes.
  record(2, "new", kVideo, test::avc_keyframe());
  ASSERT_NE(entry("new"), nullptr);
  EXPECT_TRUE(entry("new")->keyframe.has_value());
  EXPECT_EQ(entry("s10"), nullptr);
  EXPECT_NE(entry("s0"), nullptr);
  EXPECT_NE(entry("s11"), nullptr);
  EXPECT_EQ(cache_.size(), streams);
  EXPECT_EQ(listed(2), std::vector<std::string>{"new"});

  // Its audio header fits in the room that was made; nothing else goes.
  record(2, "new", kAudio, test::aac_sequence_header());
  EXPECT_TRUE(entry("new")->audio_header.has_value());
  EXPECT_EQ(cache_.size(), streams);

  // Publisher 1 makes room for a keyframe by evicting its oldest stream, and only that.
  record(1, "more", kVideo, test::avc_keyframe(kMaxCachedKeyframeBytes));
  EXPECT_NE(entry("more"), nullptr);
  EXPECT_EQ(entry("s0"), nullptr);
  EXPECT_NE(entry("s1"), nullptr);
  EXPECT_NE(entry("new"), nullptr);
  EXPECT_EQ(cache_.size(), streams);
  EXPECT_LE(cache_.total_bytes(), kDefaultCacheBudget);
}

// Budget 1000: two hoarding streams of 100-byte track headers, h1 with six
// (606 bytes with its key), h2 with three (306), and an honest stream of 61
// bytes; 973 in all. A fourth stream's fair share is a quarter, 250.
class HoardTest : public InitCacheTest {
 protected:
  static constexpr uint64_t kFilled = 606 + 306 + 61;

  void SetUp() override {
    cache_ = InitCache(1000);
    pubs_.clear();
    for (uint8_t t = 1; t <= 6; ++t) record(1, "h1", kVideo, track_header(t));
    for (uint8_t t = 1; t <= 3; ++t) record(2, "h2", kVideo, track_header(t));
    record(3, "ok", kData, test::metadata(55));
    ASSERT_EQ(cache_.total_bytes(), kFilled);
  }
  // A multitrack video sequence start for one track, 100 bytes.
  static Bytes track_header(uint8_t track) { return test::multitrack_video_start({track}, 0, 81); }
  size_t tracks(const char *stream) const { return entry(stream)->video_tracks.size(); }
};

// Before, a full cache without keyframes refused every part of a new
// stream, so its players never got one.
TEST_F(HoardTest, TheLargestStreamGivesWayToAStreamWithinItsShare) {
  // 47 bytes, 20 over: h1, the largest, gives one header (all its parts are
  // of a size, so the first in its order goes).
  record(4, "cam", kData, test::metadata(40));
  ASSERT_NE(entry("cam"), nullptr);
  EXPECT_TRUE(entry("cam")->metadata.has_value());
  EXPECT_EQ(tracks("h1"), 5u);
  EXPECT_FALSE(entry("h1")->video_tracks.contains(1));
  EXPECT_EQ(cache_.total_bytes(), kFilled - 100 + 47);

  // 150 more (cam 197): h1, at 506 still the largest, gives another.
  record(4, "cam", kVideo, test::avc_sequence_header(150));
  EXPECT_TRUE(entry("cam")->video_header.has_value());
  EXPECT_EQ(tracks("h1"), 4u);

  // 50 more (cam 247, within 250): h1 at 406 again.
  record(4, "cam", kVideo, test::avc_keyframe(50));
  EXPECT_TRUE(entry("cam")->keyframe.has_value());
  EXPECT_EQ(tracks("h1"), 3u);
  EXPECT_EQ(cache_.total_bytes(), 306u + 306u + 61u + 247u);

  // Only the hoarders lost parts.
  EXPECT_EQ(tracks("h2"), 3u);
  EXPECT_TRUE(entry("ok")->metadata.has_value());
}

TEST_F(HoardTest, NothingGivesWayToAStreamPastItsShare) {
  struct Row {
    const char *name;
    int64_t publisher;
    const char *stream;
    uint32_t kind;
    Bytes payload;
  };
  const std::vector<Row> rows = {
      // A hoarder that grows is past its share (a third of the budget).
      {"h2 grows", 2, "h2", kVideo, track_header(4)},
      // A new stream that would end past its share (a quarter): 307 bytes.
      {"a new stream of 307 bytes", 4, "big", kVideo, test::avc_keyframe(300)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    record(row.publisher, row.stream, row.kind, row.payload);
    EXPECT_EQ(entry("big"), nullptr);
    EXPECT_EQ(tracks("h1"), 6u);
    EXPECT_EQ(tracks("h2"), 3u);
    EXPECT_EQ(cache_.total_bytes(), kFilled);
  }
}

// Budget 1000. Publisher 1's streams a, b and c hold 300-byte keyframes,
// stored b first, then a, then c; a also has a 20-byte header (935 bytes).
// Publisher 2, with nothing of its own to evict, brings a new stream n.
TEST(InitCacheGiveWayTest, KeyframesGiveWayOldestFirstToMetadataAndSequenceHeaders) {
  InitCache cache(1000);
  PublisherStreams pubs;
  // Same job as the fixture's helper, for this test's own cache and lists. Timestamps are not
  // passed, so age here can come only from the order of recording.
  auto record = [&](int64_t conn, const char *stream, uint32_t kind, Bytes payload) {
    cache.record_event(pubs, test::event(conn, stream, kind, std::move(payload)));
  };
  auto e = [&](const char *stream) { return cache.find(StreamKeyView("live", stream)); };
  record(1, "b", kVideo, test::avc_keyframe(300));
  record(1, "a", kVideo, test::avc_sequence_header(20));
  record(1, "a", kVideo, test::avc_keyframe(300));
  record(1, "c", kVideo, test::avc_keyframe(300));
  // b and c are 305 bytes each and a is 325 with its header. Since b was stored before a, the
  // order by name and the order by age differ, and the next step shows that age decides.
  ASSERT_EQ(cache.total_bytes(), 935u);

  // 105 bytes of metadata, 40 over: b's keyframe, the oldest, goes, and b
  // with it since nothing else was left.
  record(2, "n", kData, test::metadata(100));
  ASSERT_NE(e("n"), nullptr);
  EXPECT_TRUE(e("n")->metadata.has_value());
  EXPECT_EQ(e("b"), nullptr);
  EXPECT_TRUE(e("a")->keyframe.has_value());
  EXPECT_TRUE(e("c")->keyframe.has_value());
  ASSERT_NE(pubs.find(1), nullptr);
  // The stream that lost its last part is also taken off its own publisher's list, although the
  // event came from publisher 2.
  EXPECT_EQ(pubs.find(1)->size(), 2u);
  // 935 + 105 is 1040; taking out b's 305 bytes, key included, gives 735.
  EXPECT_EQ(cache.total_bytes(), 735u);

  // A 300-byte header for n, 35 over: a's keyframe goes, a's header stays.
  const Bytes header = test::avc_sequence_header(300);
  record(2, "n", kVideo, header);
  ASSERT_TRUE(e("n")->video_header.has_value());
  EXPECT_TRUE(*e("n")->video_header == header);
  EXPECT_FALSE(e("a")->keyframe.has_value());
  EXPECT_TRUE(e("a")->video_header.has_value());
  EXPECT_TRUE(e("c")->keyframe.has_value());
  // 735 + 300 is 1035, and dropping a's 300-byte keyframe brings it back to 735. a's key and
  // header still count, as that stream stays.
  EXPECT_EQ(cache.total_bytes(), 735u);

  // Keyframes do not give way to a keyframe.
  record(2, "n", kVideo, test::avc_keyframe(300));
  // It would take the total to 1035, and publisher 2 has no other stream to evict, so the new
  // keyframe is refused and c's stays.
  EXPECT_FALSE(e("n")->keyframe.has_value());
  EXPECT_TRUE(e("c")->keyframe.has_value());
  EXPECT_EQ(cache.total_bytes(), 735u);

  // A header that even every keyframe could not make room for drops none.
  record(2, "n", kAudio, test::aac_sequence_header(600));
  EXPECT_FALSE(e("n")->audio_header.has_value());
  EXPECT_TRUE(e("c")->keyframe.has_value());
  // 735 + 600 is 1335. The one keyframe left, c's, would free 300 and leave 1035, still over, so
  // it is not dropped for nothing.
  EXPECT_EQ(cache.total_bytes(), 735u);

  // Once there is room, a's next keyframe is cached again.
  record(2, "n", kData, test::metadata(23));
  record(1, "a", kVideo, test::avc_keyframe(60));
  EXPECT_TRUE(e("a")->keyframe.has_value());
  // n's metadata shrinks from 100 to 23 bytes, which gives 658, and a's keyframe brings it to 718.
  EXPECT_LE(cache.total_bytes(), 1000u);
}

TEST_F(InitCacheTest, StreamLimitAdmitsA1025thOnlyAgainstAnOwnStream) {
  // 15 publishers with 64 streams, publisher 16 with 63, publisher 17 with 1.
  int n = 0;
  for (int p = 1; p <= 15; ++p) {
    // The counter runs on across publishers, so every name is new and no stream is shared. A
    // repeated name would give fewer entries than events.
    for (int i = 0; i < 64; ++i) record(p, name(n++), kData, test::metadata(23));
  }
  for (int i = 0; i < 63; ++i) record(16, name(n++), kData, test::metadata(23));
  record(17, name(n++), kData, test::metadata(23));
  // 15 times 64, plus 63, plus 1, makes 1024.
  ASSERT_EQ(cache_.size(), kMaxCachedStreams);

  record(18, "stranger", kData, test::metadata(23));
  // Publisher 18 has no stream to give up, so its first one is refused. Metadata makes keyframes
  // give way when bytes run short, but there are no keyframes here, and no other publisher loses a
  // stream.
  EXPECT_EQ(entry("stranger"), nullptr);
  EXPECT_EQ(cache_.size(), kMaxCachedStreams);

  const std::string oldest16 = listed(16).front();
  record(16, "more16", kData, test::metadata(23));
  EXPECT_NE(entry("more16"), nullptr);
  EXPECT_EQ(entry(oldest16), nullptr);
  // Publisher 16 is one short of its own limit of 64, so it is the limit on the whole cache that
  // costs it a stream. It stays at 63 because the new one replaces the oldest.
  EXPECT_EQ(listed(16).size(), 63u);
  EXPECT_EQ(cache_.size(), kMaxCachedStreams);

  const std::string only17 = listed(17).front();
  record(17, "more17", kData, test::metadata(23));
  EXPECT_NE(entry("more17"), nullptr);
  EXPECT_EQ(entry(only17), nullptr);
  // A publisher with one stream gives up that one. Its list must survive being emptied on the way
  // and end up with the new stream.
  EXPECT_EQ(listed(17), std::vector<std::string>{"more17"});
  EXPECT_EQ(cache_.size(), kMaxCachedStreams);
}

// The colour description of each video track: the latest metadata packet of
// the single-track form (or of a multitrack one naming several tracks), and
// per track one of a multitrack one naming exactly one, each replaced by the
// next, dropped by one too big to cache, counted in the entry's size.
TEST_F(InitCacheTest, KeepsTheLatestVideoMetadataPacketOfEachTrack) {
  const Bytes single1 = test::video_metadata_packet(9);
  const Bytes single2 = test::video_metadata_packet(12);
  const Bytes both = test::video_metadata_packet(1, {1, 2});
  const Bytes track1 = test::video_metadata_packet(9, {1});
  const Bytes track1_again = test::video_metadata_packet(10, {1});
  const Bytes track2 = test::video_metadata_packet(11, {2});
  const session::ConnEvent probe = test::event(1, "s", kVideo, single1);
  ASSERT_TRUE(probe.facts.video_metadata);
  ASSERT_EQ(probe.facts.frame_class, FC::Ordinary);

  // Alone it makes the entry, on the publisher's behalf; the video layout
  // stays undetermined.
  record(1, "s", kVideo, single1);
  ASSERT_NE(entry("s"), nullptr);
  EXPECT_TRUE(*entry("s")->video_metadata == single1);
  EXPECT_EQ(listed(1), std::vector<std::string>{"s"});
  EXPECT_EQ(cache_.video_track_mode({"live", "s"}), VideoTrackMode::Undetermined);
  record(1, "s", kVideo, test::av1_sequence_start());
  record(1, "s", kVideo, single2);
  record(1, "s", kVideo, track1);
  record(1, "s", kVideo, track2);
  record(1, "s", kVideo, track1_again);
  const InitCacheEntry *e = entry("s");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(*e->video_metadata == single2);
  ASSERT_EQ(e->video_track_metadata.size(), 2u);
  EXPECT_TRUE(e->video_track_metadata.at(1) == track1_again);
  EXPECT_TRUE(e->video_track_metadata.at(2) == track2);
  // Neither a header nor a keyframe changed.
  EXPECT_TRUE(*e->video_header == test::av1_sequence_start());
  EXPECT_FALSE(e->keyframe.has_value());
  const uint64_t parts =
      test::av1_sequence_start().size() + single2.size() + track1_again.size() + track2.size();
  EXPECT_EQ(e->cached_bytes({"live", "s"}), 5u + parts);
  EXPECT_EQ(cache_.total_bytes(), 5u + parts);

  // A packet naming two tracks is the single-form one.
  record(1, "s", kVideo, both);
  EXPECT_TRUE(*entry("s")->video_metadata == both);

  // At the limit it is kept; one byte more drops the one it would replace,
  // and the stream with it when nothing else is left.
  const Bytes largest = test::video_metadata_packet(9, {}, 65'536);
  record(1, "t", kVideo, largest);
  ASSERT_NE(entry("t"), nullptr);
  EXPECT_TRUE(*entry("t")->video_metadata == largest);
  record(1, "t", kVideo, test::video_metadata_packet(9, {}, 65'537));
  EXPECT_EQ(entry("t"), nullptr);
  EXPECT_EQ(listed(1), std::vector<std::string>{"s"});
  record(1, "s", kVideo, test::video_metadata_packet(9, {}, 65'537));
  ASSERT_NE(entry("s"), nullptr);
  EXPECT_FALSE(entry("s")->video_metadata.has_value());
  EXPECT_EQ(entry("s")->video_track_metadata.size(), 2u);
}

// The metadata packets are admitted under the budget like headers.
TEST_F(SmallBudgetTest, AVideoMetadataPacketThatCannotFitEvictsNothing) {
  record(2, "other", kVideo, test::video_metadata_packet(9, {}, 400));
  EXPECT_EQ(entry("other"), nullptr);
  EXPECT_EQ(cache_.total_bytes(), 615u);
  record(1, "own", kVideo, test::video_metadata_packet(9, {}, 400));
  ASSERT_NE(entry("own"), nullptr);
  EXPECT_EQ(entry("a"), nullptr);
  EXPECT_EQ(cache_.total_bytes(), 410u + 407u);
}

TEST_F(InitCacheTest, MetadataIsOnlyOnMetaData) {
  const Bytes first = test::metadata(40, 'a');
  // The same kind of message with "@setDataFrame" in front. It counts as metadata too, and the
  // last check expects it stored whole, with that prefix.
  const Bytes framed =
      test::concat({test::Amf().str("@setDataFrame").bytes(), test::metadata(40, 'c')});
  record(1, "s", kData, test::cue_point());
  // A data message that is not metadata must not create an entry, not even an empty one.
  EXPECT_EQ(entry("s"), nullptr);
  record(1, "s", kData, first);
  EXPECT_TRUE(*entry("s")->metadata == first);
  record(1, "s", kData, test::cue_point());
  EXPECT_TRUE(*entry("s")->metadata == first);
  // Uses the second data message kind, so both kinds must reach the metadata slot.
  record(1, "s", media::kKindDataAlt, framed);
  EXPECT_TRUE(*entry("s")->metadata == framed);
}

// Multitrack wins as soon as one video part is multitrack: the header, a track header or the
// keyframe. A legacy keyframe after a one-track start does not change that. With only single-track
// video parts the mode is SingleTrack, and without any video part it is Undetermined, the same as
// for a stream that is not cached. Rows with a ModEx prefix show that the mode looks behind it.
TEST_F(InitCacheTest, VideoTrackMode) {
  using M = VideoTrackMode;
  struct Row {
    const char *name;
    std::vector<std::pair<uint32_t, Bytes>> events;
    M expected;
  };
  const std::vector<Row> rows = {
      {"no entry", {}, M::Undetermined},
      {"audio only", {{kAudio, test::aac_sequence_header()}}, M::Undetermined},
      {"metadata only", {{kData, test::metadata()}}, M::Undetermined},
      {"single-track header", {{kVideo, test::avc_sequence_header()}}, M::SingleTrack},
      {"single-track header and keyframe",
       {{kVideo, test::avc_sequence_header()}, {kVideo, test::avc_keyframe()}},
       M::SingleTrack},
      {"single-track header, multitrack keyframe",
       {{kVideo, test::avc_sequence_header()}, {kVideo, test::multitrack_video_keyframe()}},
       M::Multitrack},
      {"two-track start as the header",
       {{kVideo, test::multitrack_video_start({1, 2})}},
       M::Multitrack},
      {"ModEx-prefixed two-track start as the header",
       {{kVideo, test::with_modex(test::multitrack_video_start({1, 2}))}},
       M::Multitrack},
      {"one-track start", {{kVideo, test::multitrack_video_start({1})}}, M::Multitrack},
      {"one-track start and a legacy keyframe",
       {{kVideo, test::multitrack_video_start({1})}, {kVideo, test::avc_keyframe()}},
       M::Multitrack},
      {"legacy keyframe only", {{kVideo, test::avc_keyframe()}}, M::SingleTrack},
      {"extended keyframe only", {{kVideo, test::ext_avc_keyframe()}}, M::SingleTrack},
      {"ModEx-prefixed extended keyframe only",
       {{kVideo, test::with_modex(test::ext_avc_keyframe())}},
       M::SingleTrack},
      {"multitrack keyframe only", {{kVideo, test::multitrack_video_keyframe()}}, M::Multitrack},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    cache_.clear();
    pubs_.clear();
    for (const auto &[kind, payload] : row.events) record(1, "s", kind, payload);
    EXPECT_EQ(cache_.video_track_mode(StreamKeyView("live", "s")), row.expected);
  }
}

TEST_F(InitCacheTest, StreamsAreKeyedByAppAndName) {
  record(1, "s", kData, test::metadata());
  // Same name under another app, which must make a second entry. It is recorded directly because
  // the helper uses the default app.
  cache_.record_event(pubs_, test::event(1, "s", kData, test::metadata(), 0, "other"));
  // Publisher 2 adds a keyframe to the stream publisher 1 began. Parts from different publishers
  // meet in one entry, so the count stays at two and both lists name it.
  record(2, "s", kVideo, test::avc_keyframe());
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_TRUE(entry("s")->keyframe.has_value());
  EXPECT_FALSE(cache_.find(StreamKeyView("other", "s"))->keyframe.has_value());
  // The two items are "live"/"s" and "other"/"s"; they look alike because listed drops the app.
  EXPECT_EQ(listed(1), (std::vector<std::string>{"s", "s"}));
  EXPECT_EQ(listed(2), std::vector<std::string>{"s"});
  // Empties the list by hand, which leaves it in place with nothing in it. drop_empty then removes
  // it and keeps publisher 2's, which still has an item.
  pubs_.find(1)->clear();
  pubs_.drop_empty();
  EXPECT_EQ(pubs_.find(1), nullptr);
  EXPECT_NE(pubs_.find(2), nullptr);
}

}  // namespace
}  // namespace kavrel::server
