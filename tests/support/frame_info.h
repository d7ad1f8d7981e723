// FrameInfo comparisons for tests: field by field, so padding never matters
// and a failure names the field.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "media/frame_info.h"

namespace kavrel::test {

// Every field, so a check fails on anything it did not expect to change.
inline void expect_same_record(const FrameInfo &got, const FrameInfo &want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.timestamp, want.timestamp);
  EXPECT_EQ(got.composition_time, want.composition_time);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.data, want.data);
  EXPECT_EQ(got.audio_codec, want.audio_codec);
  EXPECT_EQ(got.audio_rate, want.audio_rate);
  EXPECT_EQ(got.audio_stereo, want.audio_stereo);
  EXPECT_EQ(got.audio_bits, want.audio_bits);
  EXPECT_EQ(std::string(got.audio_fourcc, 5), std::string(want.audio_fourcc, 5));
  EXPECT_EQ(got.video_codec, want.video_codec);
  EXPECT_EQ(std::string(got.video_fourcc, 5), std::string(want.video_fourcc, 5));
  EXPECT_EQ(got.video_frame_type, want.video_frame_type);
  EXPECT_EQ(got.is_metadata, want.is_metadata);
  EXPECT_EQ(got.track_id, want.track_id);
}

}  // namespace kavrel::test
