// Multitrack messages: the three layouts and their limits, the tests built on
// the shared validation, and the walkers with their budget rules.
#include "ertmp/multitrack_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "media/fixtures.h"
#include "media/frame_class.h"
#include "support/bytes.h"

namespace kavrel::ertmp::multitrack_media {
namespace {

using test::concat;
using test::ExactBytes;
using test::hex;

std::vector<uint8_t> text(std::string_view s) { return test::bytes_of(s); }

const std::vector<uint8_t> &kAvcRecord = test::kMinimalAvcRecord;

// Sizes are three bytes, high byte first, so 258 becomes 00 01 02. Anything above 0xFFFFFF would
// lose its top bits.
std::vector<uint8_t> u24(size_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// ManyTracks: shared FourCC, then id, size, body per track.
std::vector<uint8_t> many_tracks(
    std::string_view head, const char *fourcc,
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> &tracks) {
  // The view takes exactly four bytes, so fourcc must point at four or more, and its terminator
  // stays out of the message.
  std::vector<uint8_t> out = concat({hex(head), text(std::string_view(fourcc, 4))});
  for (const auto &[id, body] : tracks) {
    out.push_back(id);
    auto size = u24(body.size());
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

struct CodecTrack {
  const char *fourcc;
  uint8_t id;
  std::vector<uint8_t> body;
};

// ManyTracksManyCodecs: FourCC, id, size, body per track.
std::vector<uint8_t> many_codecs(std::string_view head, const std::vector<CodecTrack> &tracks) {
  std::vector<uint8_t> out = hex(head);
  for (const CodecTrack &t : tracks) {
    auto f = text(std::string_view(t.fourcc, 4));
    out.insert(out.end(), f.begin(), f.end());
    out.push_back(t.id);
    auto size = u24(t.body.size());
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), t.body.begin(), t.body.end());
  }
  return out;
}

// What every test of the module answers for one message.
struct Want {
  bool well_formed;
  std::string first_fourcc;  // empty: none
  bool sequence_start, config_packet, keyframe;
  std::vector<uint8_t> ids;  // appended by sequence_start_track_ids
  bool valid_config;
};

struct Row {
  const char *name;
  // 0 is audio, 1 is video and 2 is data, which has no multitrack form.
  uint32_t kind;
  std::vector<uint8_t> bytes;
  Want want;
};

// In the first byte 96, the top bit is set, the next three bits give frame type 1 and the low four
// give packet type 6, which is multitrack for video. Audio needs 9 in the high half and 5 in the
// low half. The second byte holds the layout above and the inner packet type below: 96 21 is
// layout 2, many codecs, with inner type 1. Layouts 0 to 2 are accepted and 3 is refused.
TEST(Multitrack, Table) {
  using test::tag;
  // The last field is true even here: tracks_have_valid_config() objects to bad records in a
  // sequence start and leaves a malformed message alone, so a true result does not show that the
  // message is well formed.
  const Want malformed{false, "", false, false, false, {}, true};
  // clang-format off
  const std::vector<Row> rows = {
      {"audio one track opus, empty body", 0, tag("95 00", "Opus", "01"),
       {true, "Opus", true, false, false, {1}, true}},
      {"the same as video", 1, tag("96 00", "Opus", "01"),
       {true, "Opus", true, false, false, {1}, false}},
      {"video many tracks keyframe", 1,
       many_tracks("96 11", "avc1", {{0, hex("AA BB")}, {1, hex("CC")}}),
       {true, "avc1", false, false, true, {}, true}},
      {"last size one past the end", 1, tag("96 11", "avc1", "00 000002 AA BB  01 000002 CC"),
       malformed},
      {"byte 1 is 0x30", 1, tag("96 30", "avc1", "00 AA"), malformed},
      {"video command frame is not multitrack", 1, tag("D6 00", "avc1", "00 AA"), malformed},
      {"audio config packet (3)", 0, tag("95 03", "mp4a", "00 12 10"),
       {true, "mp4a", false, true, false, {}, true}},
      {"audio inner type 4 is no config packet", 0, tag("95 04", "mp4a", "00 02"),
       {true, "mp4a", false, false, false, {}, true}},
      {"video metadata (4) is a config packet", 1, tag("A6 04", "hvc1", "02 03"),
       {true, "hvc1", false, true, false, {}, true}},
      {"video inner type 3 is no config packet", 1, tag("96 03", "vp09", "00 01"),
       {true, "vp09", false, false, true, {}, true}},
      {"two codecs, first fourcc", 1,
       many_codecs("96 21", {{"avc1", 0, hex("00 00 00 65")}, {"hvc1", 1, hex("00 00 00 26")}}),
       {true, "avc1", false, false, true, {}, true}},
      {"one track without an id", 1, tag("96 00", "avc1"), malformed},
      {"many tracks without a track", 1, tag("96 10", "avc1"), malformed},
      {"many tracks fixed part cut short", 1, tag("96 10", "avc1", "00 00 00"), malformed},
      {"two codecs fixed part cut short", 1, tag("96 20", "avc1", "00 00 00"), malformed},
      {"two codecs of two bytes", 1, hex("96 20"), malformed},
      {"two bytes", 0, hex("95 00"), malformed},
      {"audio byte on video", 1, tag("95 00", "Opus", "01"), malformed},
      {"video byte on audio", 0, tag("96 00", "Opus", "01"), malformed},
      {"audio format 9, other packet type", 0, tag("94 00", "Opus", "01"), malformed},
      {"legacy video byte", 1, tag("06 00", "avc1", "01"), malformed},
      {"data kind", 2, tag("95 00", "Opus", "01"), malformed},
      {"video frame type 7 is multitrack", 1, tag("F6 01", "vp09", "00 AA"),
       {true, "vp09", false, false, false, {}, true}},
      {"keyframe sequence start is no keyframe", 1,
       concat({tag("96 00", "avc1", "05"), kAvcRecord}),
       {true, "avc1", true, false, false, {5}, true}},
      {"sequence start ids keep duplicates", 1,
       many_tracks("96 10", "avc1", {{3, kAvcRecord}, {3, kAvcRecord}, {7, kAvcRecord}}),
       {true, "avc1", true, false, false, {3, 3, 7}, true}},
      {"sequence start with one bad record", 1,
       many_tracks("96 10", "avc1", {{1, kAvcRecord}, {2, hex("01 64 00")}}),
       {true, "avc1", true, false, false, {1, 2}, false}},
      {"two codecs sequence start ids", 0,
       many_codecs("95 20", {{"Opus", 4, {}}, {"mp4a", 9, hex("12 10")}}),
       {true, "Opus", true, false, false, {4, 9}, true}},
      {"two codecs sequence start, empty mp4a", 0,
       many_codecs("95 20", {{"Opus", 4, {}}, {"mp4a", 9, {}}}),
       {true, "Opus", true, false, false, {4, 9}, false}},
      {"inner type 15", 1, many_codecs("96 2F", {{"abcd", 1, hex("00")}}),
       {true, "abcd", false, false, false, {}, true}},
  };
  // clang-format on
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    const uint8_t *b = bytes.data();
    const size_t n = bytes.size();
    const Want &want = row.want;
    EXPECT_EQ(is_well_formed(row.kind, b, n), want.well_formed);
    std::optional<media::FourCc> first = first_track_fourcc(row.kind, b, n);
    EXPECT_EQ(first ? std::string(first->begin(), first->end()) : "", want.first_fourcc);
    EXPECT_EQ(is_sequence_start(row.kind, b, n), want.sequence_start);
    EXPECT_EQ(is_config_packet(row.kind, b, n), want.config_packet);
    // This test gets no kind, so the bytes alone must rule audio out. 95 03 has the same frame
    // bits as the keyframe 96 03, and only the low half, 5 against 6, tells them apart.
    EXPECT_EQ(is_keyframe(b, n), want.keyframe);
    std::vector<uint8_t> ids = {0xEE};  // appended to, never cleared
    // The result tells whether the message is well formed, not whether ids were found: for the
    // coded frame 96 11 it is true and ids stays at EE alone.
    EXPECT_EQ(sequence_start_track_ids(row.kind, b, n, ids), want.well_formed);
    EXPECT_EQ(test::to_hex(ids), test::to_hex(concat({hex("EE"), want.ids})));
    EXPECT_EQ(tracks_have_valid_config(row.kind, b, n), want.valid_config);
  }
}

TEST(Multitrack, TrackLimit) {
  for (size_t count : {size_t{1}, size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> shared;
    std::vector<CodecTrack> own;
    for (size_t i = 0; i < count; ++i) {
      // The cast wraps after 255, so ids repeat in the large messages, which is fine because
      // duplicate ids are allowed. With an empty body a track takes four bytes, or eight with its
      // own FourCC.
      shared.push_back({static_cast<uint8_t>(i), {}});
      own.push_back({"vp09", static_cast<uint8_t>(i), {}});
    }
    for (const std::vector<uint8_t> &msg :
         {many_tracks("96 11", "vp09", shared), many_codecs("96 21", own)}) {
      ExactBytes bytes(msg);
      EXPECT_EQ(is_well_formed(1, bytes.data(), bytes.size()), count <= kMaxTracks);
      // With neither hook nor budget set, the walk just counts. A message over the limit is
      // refused whole, so its count is 0 and not the limit.
      ServerWalk walk;
      EXPECT_EQ(deliver_tracks(1, bytes.data(), bytes.size(), walk), count <= kMaxTracks);
      EXPECT_EQ(walk.count, count <= kMaxTracks ? count : 0u);
    }
  }
}

// Every prefix of a three-track message in an exact-size block: well-formed
// exactly where the prefix ends on a track boundary.
TEST(Multitrack, EveryPrefix) {
  const std::vector<uint8_t> msg = many_codecs(
      "96 21", {{"avc1", 0, hex("00 00 00 65 88")}, {"hvc1", 1, {}}, {"vp09", 2, hex("AA")}});
  // After the two-byte head a track takes 4 + 1 + 3 = 8 bytes before its body, so the boundaries
  // are 15, 23 and 32. The head alone is not one of them, since a message needs at least one
  // track.
  const size_t boundaries[] = {2 + 8 + 5, 2 + 8 + 5 + 8, 2 + 8 + 5 + 8 + 8 + 1};
  for (size_t n = 0; n <= msg.size(); ++n) {
    SCOPED_TRACE(n);
    // The block ends at n, so a parser that follows a size field too far leaves the allocation,
    // where a memory checker can catch it.
    ExactBytes bytes(std::span<const uint8_t>(msg).first(n));
    const bool boundary =
        std::find(std::begin(boundaries), std::end(boundaries), n) != std::end(boundaries);
    EXPECT_EQ(is_well_formed(1, bytes.data(), bytes.size()), boundary);
  }
}

TEST(Multitrack, RealRecordsPassTheConfigRule) {
  const std::vector<uint8_t> avcc = test::media_data_file("x264_high.avcc");
  const std::vector<uint8_t> hvcc = test::media_data_file("x265.hvcc");
  std::vector<uint8_t> cut = hvcc;
  // These two bytes are the unit's length, high byte first. The record keeps its total size, so
  // the track layout stays well formed and only a look inside the record can fail.
  cut[101] = 0x00;
  cut[102] = 0x08;  // the PPS unit one byte past the end
  const std::vector<uint8_t> good = many_codecs("96 20", {{"avc1", 0, avcc}, {"hvc1", 1, hvcc}});
  const std::vector<uint8_t> bad = many_codecs("96 20", {{"avc1", 0, avcc}, {"hvc1", 1, cut}});
  ExactBytes g(good), b(bad);
  EXPECT_TRUE(tracks_have_valid_config(1, g.data(), g.size()));
  EXPECT_EQ(media::classify_frame(1, g.data(), g.size()), media::FrameClass::VideoSequenceHeader);
  // The first track is still good: one bad record is enough to fail the message, and
  // classify_frame() then no longer reports a sequence header.
  EXPECT_FALSE(tracks_have_valid_config(1, b.data(), b.size()));
  EXPECT_EQ(media::classify_frame(1, b.data(), b.size()), media::FrameClass::Ordinary);
}

// Track holds a pointer into the message, so the body is copied out as hex text during the
// callback and can be compared after the walk.
struct Seen {
  uint8_t id;
  std::string fourcc;
  uint8_t packet_type, frame_type;
  std::string body;
};

Seen seen(const Track &t) {
  return {t.id, std::string(t.fourcc.begin(), t.fourcc.end()), t.packet_type, t.frame_type,
          test::to_hex({t.body, t.body_length})};
}

// Five tracks with one-byte bodies 0x10..0x14, ids 1..5.
std::vector<uint8_t> five_tracks() {
  return many_tracks(
      "A6 11", "avc1",
      {{1, hex("10")}, {2, hex("11")}, {3, hex("12")}, {4, hex("13")}, {5, hex("14")}});
}

TEST(DeliverTracks, HandsOnEveryTrackField) {
  const std::vector<uint8_t> msg =
      many_codecs("A6 23", {{"avc1", 7, hex("01 02")}, {"hvc1", 9, {}}});
  ExactBytes bytes(msg);
  std::vector<Seen> got;
  // The hook captures this pointer by reference, so pointing it at another buffer later lets the
  // same hook check the audio message.
  const ExactBytes *walked = &bytes;
  auto hook = [&](const Track &t) {
    EXPECT_GE(t.body, walked->data());
    // Equality is allowed because the hvc1 track is last and empty, so its body starts and ends at
    // the end of the buffer.
    EXPECT_LE(t.body + t.body_length, walked->data() + walked->size());
    got.push_back(seen(t));
  };
  ServerWalk walk;
  walk.on_track = hook;
  ASSERT_TRUE(deliver_tracks(1, bytes.data(), bytes.size(), walk));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 7);
  EXPECT_EQ(got[0].fourcc, "avc1");
  // This is the inner type, the 3 of 23, not the outer 6 of A6. The frame type 2 checked next
  // comes from the upper bits of A6.
  EXPECT_EQ(got[0].packet_type, 3);
  EXPECT_EQ(got[0].frame_type, 2);
  EXPECT_EQ(got[0].body, "01 02");
  EXPECT_EQ(got[1].id, 9);
  EXPECT_EQ(got[1].fourcc, "hvc1");
  EXPECT_EQ(got[1].body, "");

  // Audio tracks carry frame type 0; one-track bodies run to the end.
  const std::vector<uint8_t> audio = concat({hex("95 01"), text("Opus"), hex("02 FC FF")});
  ExactBytes a(audio);
  walked = &a;
  got.clear();
  ServerWalk audio_walk;
  audio_walk.on_track = hook;
  ASSERT_TRUE(deliver_tracks(0, a.data(), a.size(), audio_walk));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2);
  EXPECT_EQ(got[0].fourcc, "Opus");
  EXPECT_EQ(got[0].packet_type, 1);
  // The byte 95 has a 1 in the bits where video keeps its frame type, yet an audio track must
  // report 0.
  EXPECT_EQ(got[0].frame_type, 0);
  EXPECT_EQ(got[0].body, "fc ff");
}

// The first track is free and each later one takes 1 from the budget; a later track that finds it
// at 0 stops the walk. With budget 2, track 1 is free, tracks 2 and 3 bring it to 0 and track 4
// stops the walk, so count is 3. Budget 4 also ends at 0, but no track is left over, so stop stays
// false.
TEST(DeliverTracks, BudgetTable) {
  struct R {
    const char *name;
    std::optional<uint32_t> budget;  // none: no budget counter
    bool hook;
    std::vector<uint8_t> want_ids;
    uint32_t want_count;
    std::optional<uint32_t> want_budget;
    bool want_stop;
  };
  const R rows[] = {
      {"budget 2 of 5 tracks", 2, true, {1, 2, 3}, 3, 0, true},
      {"no budget counter", std::nullopt, true, {1, 2, 3, 4, 5}, 5, std::nullopt, false},
      {"budget 10", 10, true, {1, 2, 3, 4, 5}, 5, 6, false},
      {"budget 4 is just enough", 4, true, {1, 2, 3, 4, 5}, 5, 0, false},
      {"budget 0 still walks the first", 0, true, {1}, 1, 0, true},
      {"without a hook the budget is still taken", 2, false, {}, 3, 0, true},
  };
  ExactBytes bytes(five_tracks());
  for (const R &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> ids;
    auto hook = [&](const Track &t) { ids.push_back(t.id); };
    // For a row without a budget this 0 never reaches the walk, because walk.budget is left unset.
    // No counter means no limit, unlike a counter of 0.
    uint32_t budget = row.budget.value_or(0);
    ServerWalk walk;
    if (row.budget) walk.budget = &budget;
    if (row.hook) walk.on_track = hook;
    // The result is true even when the budget cuts the walk short, so a caller has to read stop to
    // learn of it.
    EXPECT_TRUE(deliver_tracks(1, bytes.data(), bytes.size(), walk));
    EXPECT_EQ(test::to_hex(ids), test::to_hex(row.want_ids));
    EXPECT_EQ(walk.count, row.want_count);
    if (row.want_budget) {
      EXPECT_EQ(budget, *row.want_budget);
    }
    EXPECT_EQ(walk.stop, row.want_stop);
  }
}

TEST(DeliverTracks, MalformedWalksNothing) {
  // The last track's size points one byte past the end: nothing is handed
  // on, not even the tracks before it, and no budget is taken.
  std::vector<uint8_t> msg = five_tracks();
  // The last byte is the body 14 and the one before it is the low byte of its size, so the size
  // goes from 1 to 2.
  msg[msg.size() - 2] = 0x02;
  ExactBytes bytes(msg);
  int calls = 0;
  auto count_calls = [&](const Track &) { ++calls; };
  auto admit = [&](const Track &) {
    ++calls;
    return true;
  };
  uint32_t budget = 10;
  uint64_t counter = 0;
  ServerWalk server;
  server.budget = &budget;
  server.on_track = count_calls;
  EXPECT_FALSE(deliver_tracks(1, bytes.data(), bytes.size(), server));
  AdmissionWalk admission;
  admission.budget = &budget;
  admission.admit = admit;
  EXPECT_FALSE(check_track_codecs(1, bytes.data(), bytes.size(), admission));
  ClientWalk client;
  client.counter = &counter;
  client.on_track = count_calls;
  EXPECT_FALSE(deliver_tracks_client(1, bytes.data(), bytes.size(), client));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(budget, 10u);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(server.count + admission.count, 0u);
}

// The first track is free here too, and a later one pays before admit is asked: with budget 10 and
// id 2 refused, 9 is left. With budget 1 and id 2 refused, the budget is 0 but the outcome is
// refused, not exhausted, because exhaustion needs a further track that finds nothing left.
TEST(CheckTrackCodecs, Table) {
  struct R {
    const char *name;
    uint32_t budget;
    // Works as a marker because the ids in five_tracks() start at 1.
    uint8_t refuse_id;  // 0: admit every track
    std::vector<uint8_t> want_asked;
    bool want_refused, want_exhausted;
    uint32_t want_budget;
  };
  const R rows[] = {
      {"all admitted", 10, 0, {1, 2, 3, 4, 5}, false, false, 6},
      {"second refused stops asking", 10, 2, {1, 2}, true, false, 9},
      {"first refused", 10, 1, {1}, true, false, 10},
      {"budget runs out", 1, 0, {1, 2}, false, true, 0},
      {"refusal before the budget runs out", 1, 2, {1, 2}, true, false, 0},
      {"budget 0", 0, 0, {1}, false, true, 0},
  };
  ExactBytes bytes(five_tracks());
  for (const R &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> asked;
    auto admit = [&](const Track &t) {
      asked.push_back(t.id);
      return t.id != row.refuse_id;
    };
    uint32_t budget = row.budget;
    AdmissionWalk walk;
    walk.budget = &budget;
    walk.admit = admit;
    // A refusal or a spent budget does not make this false; the two flags checked below carry that
    // outcome.
    EXPECT_TRUE(check_track_codecs(1, bytes.data(), bytes.size(), walk));
    EXPECT_EQ(test::to_hex(asked), test::to_hex(row.want_asked));
    EXPECT_EQ(walk.refused, row.want_refused);
    EXPECT_EQ(walk.budget_exhausted, row.want_exhausted);
    EXPECT_EQ(budget, row.want_budget);
  }
}

// The client counter rises towards 256 instead of falling to 0, again with the first track free.
// From 254, tracks 2 and 3 raise it to 256 and track 4 is not delivered; from 252 the four paid
// tracks just fit. A counter already past the limit, such as 300, still lets the first track
// through and stays at 300.
TEST(DeliverTracksClient, CounterTable) {
  struct R {
    uint64_t counter;
    std::vector<uint8_t> want_ids;
    uint64_t want_counter;
  };
  const R rows[] = {
      {0, {1, 2, 3, 4, 5}, 4}, {252, {1, 2, 3, 4, 5}, 256},
      {254, {1, 2, 3}, 256},   {255, {1, 2}, 256},
      {256, {1}, 256},         {300, {1}, 300},
  };
  ExactBytes bytes(five_tracks());
  for (const R &row : rows) {
    SCOPED_TRACE(row.counter);
    std::vector<uint8_t> ids;
    auto deliver = [&](const Track &t) { ids.push_back(t.id); };
    uint64_t counter = row.counter;
    ClientWalk walk;
    walk.counter = &counter;
    walk.on_track = deliver;
    EXPECT_TRUE(deliver_tracks_client(1, bytes.data(), bytes.size(), walk));
    EXPECT_TRUE(walk.first_delivered);
    EXPECT_EQ(test::to_hex(ids), test::to_hex(row.want_ids));
    EXPECT_EQ(counter, row.want_counter);
  }
}

}  // namespace
}  // namespace kavrel::ertmp::multitrack_media
