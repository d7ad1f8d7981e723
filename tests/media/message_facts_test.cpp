// The facts of one message: each field for the forms that set it, their
// agreement with the classifiers they come from over a real FLV stream, and
// drop classes that depend on the video layout for audio only.
#include "media/message_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ertmp/multitrack_media.h"
#include "media/fixtures.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"

namespace kavrel::media {
namespace {

using test::concat;
using test::ExactBytes;
using test::hex;
using FC = FrameClass;
using DC = DropClass;

// Gives the characters of a FourCC as bytes, so that a row can join them through concat to the
// header and payload bytes it writes in hex.
std::vector<uint8_t> text(std::string_view s) { return test::bytes_of(s); }

// Sets only the frame class and the two drop classes. The other fields keep the defaults of
// MessageFacts, so a row that expects a flag, a track or a picture has to add it through with or
// video.
MessageFacts facts(FC cls, DC known, DC unknown) {
  MessageFacts f;
  f.frame_class = cls;
  f.drop_video_known = known;
  f.drop_video_unknown = unknown;
  return f;
}

// Works on its own copy of the facts and returns it, so calls can be nested inside a row. The
// change is a plain function pointer, which only a lambda without captures converts to; each
// lambda therefore writes its values as literals.
MessageFacts with(MessageFacts f, void (*change)(MessageFacts &)) {
  change(f);
  return f;
}

// The facts of a video message: what it is to a decoder and its tracks
// besides its classes.
MessageFacts video(MessageFacts f, VideoPicture picture,
                   std::initializer_list<uint8_t> tracks = {0}) {
  // The tracks default to {0} because a video message without a multitrack header counts as track
  // 0. This set is separate from the field track: the multitrack keyframe row expects the set {7}
  // but leaves one_track and track at their defaults.
  f.picture = picture;
  for (uint8_t id : tracks) f.tracks.add(id);
  return f;
}

// Each row states the complete facts of one message body, so a field that is set without reason
// fails the row just as a missing one does.
TEST(MessageFacts, Table) {
  struct Row {
    const char *name;
    uint32_t kind;
    std::vector<uint8_t> bytes;
    MessageFacts expected;
  };
  // A record that passes its check, 13 bytes long, which is the size 00000D written before each
  // record in the two-track row. A record that fails, such as the single byte 01, turns the
  // expected class into Ordinary and moves VideoSequenceHeader to failed_header.
  const std::vector<uint8_t> avc = test::kMinimalAvcRecord;
  // Shared by the rows for kKindData and kKindDataAlt, which must both report metadata for the
  // same bytes.
  const std::vector<uint8_t> onmeta = test::Amf().str("onMetaData").obj().end().bytes();
  // In the extended video forms the first byte holds a high marker bit, three bits of frame type
  // and four bits of packet type: 96 is a keyframe with packet type 6, multitrack, and A1 an inter
  // frame with packet type 1, coded frames. In the HEVC row with an SEI, 4E is NAL type 39, so its
  // 3 bytes have to be stepped over by their length to reach 12, which is type 9.
  const std::vector<Row> rows = {
      {"legacy AVC sequence header", kKindVideo, concat({hex("17 00 000000"), avc}),
       video(facts(FC::VideoSequenceHeader, DC::Never, DC::Never), VideoPicture::None)},
      {"legacy AVC keyframe", kKindVideo, hex("17 01 000000 00000002 6588"),
       video(facts(FC::VideoKeyframe, DC::Keyframe, DC::Keyframe), VideoPicture::Keyframe)},
      {"legacy AVC inter frame", kKindVideo, hex("27 01 000000 00000002 419A"),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
      {"a sequence header whose record fails", kKindVideo, hex("17 00 000000 01"),
       video(with(facts(FC::Ordinary, DC::Droppable, DC::Droppable),
                  [](MessageFacts &f) { f.failed_header = FC::VideoSequenceHeader; }),
             VideoPicture::Dependent)},
      {"AAC frame: its drop class waits for the video layout", kKindAudio, hex("AF 01 2110"),
       facts(FC::Ordinary, DC::Droppable, DC::Keyframe)},
      {"AAC sequence header", kKindAudio, hex("AF 00 1210"),
       facts(FC::AudioSequenceHeader, DC::Never, DC::Never)},
      {"multitrack video start naming one track", kKindVideo,
       concat({hex("96 00"), text("avc1"), hex("05"), avc}),
       video(with(facts(FC::VideoSequenceHeader, DC::Never, DC::Never),
                  [](MessageFacts &f) {
                    // The second byte 00 holds the one-track form in its high half and sequence
                    // start in its low half, so the track id 05 follows the FourCC and the record
                    // comes right after it, without a size. With 10, as in the next row, several
                    // tracks follow and one_track stays unset.
                    f.multitrack = true;
                    f.one_track = true;
                    f.track = 5;
                  }),
             VideoPicture::None, {5})},
      {"multitrack video start naming two tracks", kKindVideo,
       concat({hex("96 10"), text("avc1"), hex("01 00000D"), avc, hex("02 00000D"), avc}),
       video(with(facts(FC::VideoSequenceHeader, DC::Never, DC::Never),
                  [](MessageFacts &f) { f.multitrack = true; }),
             VideoPicture::None, {1, 2})},
      {"multitrack audio start naming one track, failing its check", kKindAudio,
       concat({hex("95 00"), text("mp4a"), hex("03")}),
       with(facts(FC::Ordinary, DC::Droppable, DC::Keyframe),
            [](MessageFacts &f) {
              // Nothing follows the track id 03, so the record is empty and fails its check. The
              // track is still expected, beside the header class that failed.
              f.failed_header = FC::AudioSequenceHeader;
              f.multitrack = true;
              f.one_track = true;
              f.track = 3;
            })},
      {"multitrack keyframe: no track is kept for it", kKindVideo,
       concat({hex("96 01"), text("avc1"), hex("07 000000 00000002 6588")}),
       video(with(facts(FC::VideoKeyframe, DC::Keyframe, DC::Keyframe),
                  [](MessageFacts &f) { f.multitrack = true; }),
             VideoPicture::Keyframe, {7})},
      {"multitrack inter frames of two tracks", kKindVideo,
       concat({hex("A6 11"), text("avc1"), hex("01 000009 000000 00000002 419A"),
               hex("02 000009 000000 00000002 419A")}),
       video(with(facts(FC::Ordinary, DC::Droppable, DC::Droppable),
                  [](MessageFacts &f) { f.multitrack = true; }),
             VideoPicture::Dependent, {1, 2})},
      // HEVC pictures by their first picture NAL unit (type in bits 1-6 of
      // its first byte): RASL (8, 9) lead their keyframe and refer to the
      // group before it.
      {"HEVC RASL picture, extended form", kKindVideo,
       concat({hex("A1"), text("hvc1"), hex("000000 00000003 1001 AA")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Leading)},
      {"HEVC RASL_R picture without composition time, after an SEI", kKindVideo,
       concat({hex("A3"), text("hvc1"), hex("00000003 4E01 05  00000003 1201 AA")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Leading)},
      {"HEVC RASL picture, legacy form", kKindVideo, hex("2C 01 000000 00000003 1001 AA"),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Leading)},
      {"HEVC trailing picture", kKindVideo,
       concat({hex("A1"), text("hvc1"), hex("000000 00000003 0201 AA")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
      {"HEVC RADL picture: decodable from its keyframe", kKindVideo,
       concat({hex("A1"), text("hvc1"), hex("000000 00000003 0E01 AA")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::DecodableLeading)},
      {"HEVC NAL unit length past the end", kKindVideo,
       concat({hex("A1"), text("hvc1"), hex("000000 00000009 1001 AA")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
      {"HEVC coded frames cut short before the NAL units", kKindVideo,
       concat({hex("A1"), text("hvc1"), hex("0000")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
      {"a RASL-like NAL header in another codec", kKindVideo,
       concat({hex("A1"), text("avc1"), hex("000000 00000003 1001 AA")}),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
      {"video metadata packet", kKindVideo,
       concat({hex("94"), text("hvc1"), test::Amf().str("colorInfo").undefined().bytes()}),
       video(with(facts(FC::Ordinary, DC::Never, DC::Never),
                  [](MessageFacts &f) { f.video_metadata = true; }),
             VideoPicture::None)},
      {"video metadata packet type without its FourCC", kKindVideo, hex("94 6876 63"),
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
      {"multitrack video metadata packet of one track", kKindVideo,
       concat({hex("96 04"), text("hvc1"), hex("02"),
               test::Amf().str("colorInfo").undefined().bytes()}),
       video(with(facts(FC::Ordinary, DC::Never, DC::Never),
                  [](MessageFacts &f) {
                    // The low half of 04 is the metadata packet type. Such a packet names its
                    // single track as a sequence start does, while the coded frames in the other
                    // multitrack rows set neither one_track nor track.
                    f.multitrack = true;
                    f.video_metadata = true;
                    f.one_track = true;
                    f.track = 2;
                  }),
             VideoPicture::None, {2})},
      {"multitrack audio frame", kKindAudio, concat({hex("95 01"), text("Opus"), hex("01 FC")}),
       with(facts(FC::Ordinary, DC::Droppable, DC::Keyframe),
            [](MessageFacts &f) { f.multitrack = true; })},
      {"command frame with the multitrack packet type is no multitrack packet", kKindVideo,
       concat({hex("D6 00"), text("avc1"), hex("01")}),
       video(facts(FC::Ordinary, DC::Never, DC::Never), VideoPicture::None)},
      {"onMetaData", kKindData, onmeta,
       with(MessageFacts{}, [](MessageFacts &f) { f.metadata = true; })},
      {"another data message", kKindData, test::Amf().str("onCuePoint").bytes(), MessageFacts{}},
      {"kind 3 onMetaData", kKindDataAlt, onmeta,
       with(MessageFacts{}, [](MessageFacts &f) { f.metadata = true; })},
      {"empty video",
       kKindVideo,
       {},
       video(facts(FC::Ordinary, DC::Droppable, DC::Droppable), VideoPicture::Dependent)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The copy has exactly the size of the row, so a read past the end of one of the truncated
    // bodies shows under AddressSanitizer.
    const ExactBytes body(row.bytes);
    EXPECT_EQ(message_facts(row.kind, body.data(), body.size()), row.expected);
  }
}

// Each fact is what its classifier says, and the drop class of anything but
// audio is the same whether or not the stream's video layout is known: the
// relay looks the layout up for audio only.
TEST(MessageFacts, AgreeWithTheClassifiersOverARealStream) {
  const std::vector<test::FlvTag> tags = test::flv_tags(test::media_data_file("x264_aac.flv"));
  // flv_tags stops at the first incomplete tag and gives an empty list for an empty file. Without
  // this check the loop could run over nothing and the test would still pass.
  ASSERT_GT(tags.size(), 10u);
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    const ExactBytes body(tags[i].body);
    const uint32_t kind = tags[i].type == 8   ? kKindAudio
                          : tags[i].type == 9 ? kKindVideo
                                              : kKindData;
    const MessageFacts f = message_facts(kind, body.data(), body.size());
    const FrameClassDetail detail = classify_frame_detail(kind, body.data(), body.size());
    EXPECT_EQ(f.frame_class, detail.cls);
    EXPECT_EQ(f.failed_header, detail.failed_header);
    // The last argument tells drop_class whether the video layout is known; the two calls must
    // match the two stored classes in this order.
    EXPECT_EQ(f.drop_video_known, drop_class(kind, body.data(), body.size(), true));
    EXPECT_EQ(f.drop_video_unknown, drop_class(kind, body.data(), body.size(), false));
    EXPECT_EQ(f.multitrack,
              ertmp::multitrack_media::is_multitrack_packet(kind, body.data(), body.size()));
    // is_metadata is not told the kind, so the kind is tested first and an audio or video body
    // must never be reported as metadata.
    EXPECT_EQ(f.metadata, kind == kKindData && init_cache::is_metadata(body.data(), body.size()));
    // Audio is left out because its classes may differ: the AAC frame in the table is Droppable
    // with a known layout and Keyframe without one.
    if (kind != kKindAudio) {
      EXPECT_EQ(f.drop_video_known, f.drop_video_unknown);
    }
    // Video is one track here: keyframes start it, sequence headers are no
    // picture, every other frame depends on the ones before.
    if (kind == kKindVideo) {
      // Deriving the picture from the class works for this stream only because its Ordinary video
      // frames are all dependent. In the table, metadata packets and HEVC leading pictures are
      // Ordinary too, yet expect None and Leading.
      const VideoPicture want = f.frame_class == FC::VideoKeyframe ? VideoPicture::Keyframe
                                : f.frame_class == FC::VideoSequenceHeader
                                    ? VideoPicture::None
                                    : VideoPicture::Dependent;
      EXPECT_EQ(f.picture, want);
      TrackSet zero;
      zero.add(0);
      EXPECT_EQ(f.tracks, zero);
    } else {
      // The track set is for video alone. Even the multitrack audio rows of the table expect it
      // empty, including the one whose field track is 3.
      EXPECT_EQ(f.picture, VideoPicture::None);
      EXPECT_TRUE(f.tracks.empty());
    }
  }
}

}  // namespace
}  // namespace kavrel::media
