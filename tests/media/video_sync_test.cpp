// VideoSync: which frames of a stream's video a player may be sent after its
// video started or restarted inside a group of pictures, per track, with
// HEVC leading pictures and frames lost to congestion.
#include "media/video_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::media {
namespace {

// A video frame of some tracks, by what it is to a decoder.
MessageFacts frame(VideoPicture picture, std::initializer_list<uint8_t> tracks = {0}) {
  // Only the picture and the track set are filled in, so two frames in these tests differ in
  // nothing else.
  MessageFacts f;
  f.picture = picture;
  for (uint8_t id : tracks) f.tracks.add(id);
  return f;
}

// The letter gives the picture and the digits the track ids: D12 is one frame of tracks 1 and 2,
// while K200 is a frame of the single track 200. The steps below point at these constants, so they
// must outlive the rows.
const MessageFacts K0 = frame(VideoPicture::Keyframe);
const MessageFacts D0 = frame(VideoPicture::Dependent);
const MessageFacts L0 = frame(VideoPicture::Leading);
const MessageFacts R0 = frame(VideoPicture::DecodableLeading);
const MessageFacts H0 = frame(VideoPicture::None);  // a sequence header, a metadata packet
const MessageFacts K1 = frame(VideoPicture::Keyframe, {1});
const MessageFacts K2 = frame(VideoPicture::Keyframe, {2});
const MessageFacts D1 = frame(VideoPicture::Dependent, {1});
const MessageFacts D2 = frame(VideoPicture::Dependent, {2});
const MessageFacts D12 = frame(VideoPicture::Dependent, {1, 2});
// The row that uses these ends with D0 refused: starting track 200 must not start track 0.
const MessageFacts K200 = frame(VideoPicture::Keyframe, {200});
const MessageFacts D200 = frame(VideoPicture::Dependent, {200});

// One frame offered to the player: sent when it may be, or lost to
// congestion instead.
struct Step {
  const MessageFacts *facts;
  // The answer expected of may_send(); not read when skipped is set.
  bool sent;
  bool skipped = false;
};

TEST(VideoSyncTest, FramesAPlayerCanDecode) {
  struct Row {
    const char *name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"from the next keyframe on; headers always",
       {{&H0, true}, {&D0, false}, {&D0, false}, {&K0, true}, {&D0, true}, {&H0, true}}},
      {"leading pictures of the keyframe it started at are held, those of later ones are not",
       {{&K0, true},
        {&L0, false},
        {&L0, false},
        {&D0, true},
        {&K0, true},
        {&L0, true},
        {&D0, true}}},
      {"a leading picture before any keyframe", {{&L0, false}, {&K0, true}, {&D0, true}}},
      {"decodable leading pictures are sent and end no run of leading pictures",
       {{&R0, false},
        {&K0, true},
        {&R0, true},
        {&L0, false},
        {&R0, true},
        {&D0, true},
        {&K0, true},
        {&R0, true},
        {&L0, true}}},
      {"a skipped frame: the rest waits for the next keyframe",
       {{&K0, true}, {&D0, true}, {&D0, false, true}, {&D0, false}, {&K0, true}, {&D0, true}}},
      {"a skipped keyframe", {{&K0, true}, {&K0, false, true}, {&D0, false}, {&K0, true}}},
      {"a skipped leading picture: the group's other leading pictures are held",
       {{&K0, true},
        {&D0, true},
        {&K0, true},
        {&L0, false, true},
        {&L0, false},
        {&D0, true},
        {&K0, true},
        {&L0, true}}},
      {"per track",
       {{&D1, false},
        {&K2, true},
        {&D2, true},
        {&D1, false},
        {&K1, true},
        {&D1, true},
        {&D2, true}}},
      {"a frame of two tracks while one has not started holds both back",
       {{&K2, true},
        {&D12, false},
        {&D2, false},
        {&K1, true},
        {&D2, false},
        {&K2, true},
        {&D12, true}}},
      {"a track id above 63", {{&D200, false}, {&K200, true}, {&D200, true}, {&D0, false}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new object for each row, so no track started in one row carries over to the next.
    VideoSync sync;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step &step = row.steps[i];
      if (step.skipped) {
        // A lost frame is reported without asking may_send() first, so its step checks nothing
        // itself; the steps after it show the effect.
        sync.lost(*step.facts);
        continue;
      }
      // Asking is not a pure query. In the two-track row K2 starts track 2, then D12 is refused
      // because track 1 has not started; the D2 after it is refused too, with no lost() call
      // between, until the next K2.
      const bool may = sync.may_send(*step.facts);
      EXPECT_EQ(may, step.sent);
      // Follows the actual answer, not the expected one, so after one mismatch later steps of the
      // row may fail as a consequence.
      if (may) sync.sent(*step.facts);
    }
  }
}

TEST(VideoSyncTest, ARestartWaitsForTheNextKeyframeOfEveryTrack) {
  VideoSync sync;
  // All three tracks are started first, so that the refusals after restart() can only come from
  // the restart.
  for (const MessageFacts *f : {&K0, &K1, &K2}) {
    ASSERT_TRUE(sync.may_send(*f));
    sync.sent(*f);
  }
  ASSERT_TRUE(sync.may_send(D12));
  sync.sent(D12);
  sync.restart();
  EXPECT_TRUE(sync.started().empty());
  EXPECT_TRUE(sync.fresh().empty());
  for (const MessageFacts *f : {&D0, &D1, &D2, &L0}) EXPECT_FALSE(sync.may_send(*f));
  // Only track 1 gets its keyframe: D1 may go again while D0 still waits for one of track 0.
  sync.sent(K1);
  EXPECT_TRUE(sync.may_send(D1));
  EXPECT_FALSE(sync.may_send(D0));
}

}  // namespace
}  // namespace kavrel::media
