// Frame classes and drop classes: (kind, bytes) to (class, drop class with
// and without known video) through every branch, which sequence headers
// failed their check, and over a real FLV stream.
#include "media/frame_class.h"

#include <gtest/gtest.h>

#include <string>

#include "media/fixtures.h"
#include "media/init_cache.h"
#include "support/bytes.h"

namespace kavrel::media {
namespace {

using test::concat;
using test::ExactBytes;
using test::hex;

// Gives the characters of s as bytes, so that a row can join a FourCC to hex bytes with concat.
// Letter case is kept, and it matters: ConfigValidForFourcc expects an empty body to pass for
// "Opus" but not for "opus".
std::vector<uint8_t> text(std::string_view s) { return test::bytes_of(s); }

// A reference to the shared record, not a copy. It is 13 bytes long, and the multitrack row with
// two codecs writes that length out as the track size 00000D, so a change to the record's length
// must be carried into that row.
const std::vector<uint8_t> &kAvcRecord = test::kMinimalAvcRecord;
// The minimal record without its PPS.
const std::vector<uint8_t> kAvcNoPps = hex("01 64 00 1F FF E1 00 01 67 00");
// A 23-byte head whose last byte announces 3 arrays, then VPS, SPS and PPS arrays of 7 bytes each:
// 23 + 3 * 7 = 44 bytes, written as the track size 00002C in the two-codec row. The rows that keep
// just the first 22 bytes cut the record right before the array count, so no array can be read and
// the check has to fail.
const std::vector<uint8_t> kHevcRecord =
    hex("01 01 60 00 00 00 90 00 00 00 00 00 1E F0 00 FC FD F8 F8 00 00 0F 03"
        " A0 00 01 00 02 40 01  A1 00 01 00 02 42 01  A2 00 01 00 02 44 01");

using FC = FrameClass;
using DC = DropClass;

// One input with the results of three calls. The columns follow a pattern that new rows should
// keep: a sequence header expects Never twice and a video keyframe expects Keyframe twice. Other
// video expects Droppable twice, except command frames and well-formed metadata, which expect
// Never. Data messages expect Never whatever their bytes look like.
struct Row {
  const char *name;
  // 0 is audio and 1 is video. The rows with 2, 3 and 7 expect other values to be handled as data,
  // even when the bytes would form a valid AVC sequence header.
  uint32_t kind;
  std::vector<uint8_t> bytes;
  FrameClass frame_class;
  // The two drop columns differ just for droppable audio, which expects Keyframe here and
  // Droppable once video is known. Video and data rows hold the same value in both columns.
  DropClass drop_unknown_video;  // video_known false
  DropClass drop_known_video;    // video_known true
};

// Byte 0 picks the form. In audio AF, the high nibble A is AAC; a high nibble of 9 means an
// extended header with the packet type in the low nibble and a FourCC after it. In video, the top
// bit marks the extended form and the next three bits are the frame type, so 91 is a keyframe, A1
// an inter frame and D0 a command frame. In legacy video, 17 is an AVC keyframe and 1C an HEVC
// one.
TEST(FrameAndDropClass, Table) {
  // Multitrack rows carry a second byte. In 95 10, the 5 says multitrack, the 1 many tracks of one
  // codec, and the 0 sequence start. After the FourCC, each track has an id, a 3-byte size and a
  // body, as in 01 000002 11 90. With 0 in the high nibble there is one track, no size, and the
  // body runs to the end. With 2, as in 96 20, each track brings its own FourCC. One bad track,
  // such as a size past the end or an empty mp4a config, makes the whole message Ordinary.
  const std::vector<Row> rows = {
      // Data messages, whatever their bytes; kinds without a meaning are data too.
      {"data kind 2", 2, hex("02 00 0A"), FC::Ordinary, DC::Never, DC::Never},
      {"data kind 3 with video bytes", 3, concat({hex("17 00 00 00 00"), kAvcRecord}), FC::Ordinary,
       DC::Never, DC::Never},
      {"data kind 2 empty", 2, {}, FC::Ordinary, DC::Never, DC::Never},
      {"kind 7", 7, hex("17 01"), FC::Ordinary, DC::Never, DC::Never},

      // Audio, multitrack.
      {"audio empty", 0, {}, FC::Ordinary, DC::Keyframe, DC::Droppable},
      {"audio mt opus sequence start, empty body", 0,
       concat({hex("95 00"), text("Opus"), hex("01")}), FC::AudioSequenceHeader, DC::Never,
       DC::Never},
      {"audio mt mp4a sequence start, two tracks", 0,
       concat({hex("95 10"), text("mp4a"), hex("00 000002 12 10  01 000002 11 90")}),
       FC::AudioSequenceHeader, DC::Never, DC::Never},
      {"audio mt sequence start, an empty mp4a body", 0,
       concat({hex("95 10"), text("mp4a"), hex("00 000002 12 10  01 000000")}), FC::Ordinary,
       DC::Keyframe, DC::Droppable},
      {"audio mt sequence start, malformed", 0,
       concat({hex("95 10"), text("mp4a"), hex("00 000003 12 10")}), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"audio mt config packet (3)", 0, concat({hex("95 03"), text("mp4a"), hex("01 12 10")}),
       FC::Ordinary, DC::Never, DC::Never},
      {"audio mt multichannel config (4)", 0, concat({hex("95 04"), text("mp4a"), hex("01 02")}),
       FC::Ordinary, DC::Never, DC::Never},
      {"audio mt multichannel config, malformed", 0, concat({hex("95 04"), text("mp4a")}),
       FC::Ordinary, DC::Keyframe, DC::Droppable},
      {"audio mt coded frames", 0, concat({hex("95 01"), text("Opus"), hex("01 FC")}), FC::Ordinary,
       DC::Keyframe, DC::Droppable},

      // Audio, legacy.
      {"aac sequence header", 0, hex("AF 00 12 10"), FC::AudioSequenceHeader, DC::Never, DC::Never},
      {"aac sequence header, frequency index 13", 0, hex("AF 00 16 80"), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"aac sequence header without a config", 0, hex("AF 00"), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"aac raw frame", 0, hex("AF 01 21 10"), FC::Ordinary, DC::Keyframe, DC::Droppable},
      {"aac of one byte", 0, hex("AF"), FC::Ordinary, DC::Keyframe, DC::Droppable},
      {"mp3", 0, hex("2F 00 FF FB"), FC::Ordinary, DC::Keyframe, DC::Droppable},
      {"speex byte 1 zero is no header", 0, hex("B6 00 12 10"), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"format 12", 0, hex("C0 00"), FC::Ordinary, DC::Keyframe, DC::Droppable},

      // Audio, extended.
      {"opus sequence start of 5 bytes", 0, concat({hex("90"), text("Opus")}),
       FC::AudioSequenceHeader, DC::Never, DC::Never},
      {"mp4a sequence start of 5 bytes", 0, concat({hex("90"), text("mp4a")}), FC::Ordinary,
       DC::Keyframe, DC::Droppable},
      {"mp4a sequence start, any config byte", 0, concat({hex("90"), text("mp4a"), hex("00")}),
       FC::AudioSequenceHeader, DC::Never, DC::Never},
      {"avc1 rule applies to an audio fourcc too", 0, concat({hex("90"), text("avc1"), kAvcNoPps}),
       FC::Ordinary, DC::Keyframe, DC::Droppable},
      {"sequence start of 4 bytes", 0, hex("90 4F 70 75"), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"config packet (3)", 0, concat({hex("93"), text("mp4a")}), FC::Ordinary, DC::Never,
       DC::Never},
      {"multichannel config (4)", 0, concat({hex("94"), text("Opus"), hex("02 01")}), FC::Ordinary,
       DC::Never, DC::Never},
      {"config packet of 4 bytes", 0, hex("93 6D 70 34"), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"sequence end", 0, concat({hex("92"), text("Opus")}), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"coded frames", 0, concat({hex("91"), text("Opus"), hex("FC")}), FC::Ordinary, DC::Keyframe,
       DC::Droppable},
      {"unstripped modex", 0, concat({hex("97 00 AA 00"), text("Opus")}), FC::Ordinary,
       DC::Keyframe, DC::Droppable},

      // Video, command frames: never dropped whatever their packet type.
      {"command frame", 1, hex("D0 00"), FC::Ordinary, DC::Never, DC::Never},
      {"command frame alone", 1, hex("D0"), FC::Ordinary, DC::Never, DC::Never},
      {"command metadata", 1, concat({hex("D4"), text("avc1")}), FC::Ordinary, DC::Never,
       DC::Never},
      {"command frame, multitrack packet type", 1, concat({hex("D6 00"), text("avc1"), hex("01")}),
       FC::Ordinary, DC::Never, DC::Never},

      // Video, multitrack.
      {"video mt avc1 sequence start", 1,
       concat({hex("96 00"), text("avc1"), hex("01"), kAvcRecord}), FC::VideoSequenceHeader,
       DC::Never, DC::Never},
      {"video mt sequence start, bad record", 1,
       concat({hex("96 00"), text("avc1"), hex("01"), kAvcNoPps}), FC::Ordinary, DC::Droppable,
       DC::Droppable},
      {"video mt opus sequence start, empty body", 1,
       concat({hex("96 00"), text("Opus"), hex("01")}), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"video mt two codecs sequence start", 1,
       concat({hex("96 20"), text("avc1"), hex("00 00000D"), kAvcRecord, text("hvc1"),
               hex("01 00002C"), kHevcRecord}),
       FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"video mt keyframe", 1,
       concat({hex("96 11"), text("avc1"), hex("00 000002 AA BB  01 000001 CC")}),
       FC::VideoKeyframe, DC::Keyframe, DC::Keyframe},
      {"video mt keyframe without composition time", 1,
       concat({hex("96 03"), text("vp09"), hex("00 AA")}), FC::VideoKeyframe, DC::Keyframe,
       DC::Keyframe},
      {"video mt inter frame", 1, concat({hex("A6 11"), text("avc1"), hex("00 000001 AA")}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"video mt keyframe, size past the end", 1,
       concat({hex("96 11"), text("avc1"), hex("00 000002 AA BB  01 000002 CC")}), FC::Ordinary,
       DC::Droppable, DC::Droppable},
      {"video mt metadata (4)", 1, concat({hex("96 04"), text("avc1"), hex("00 02")}), FC::Ordinary,
       DC::Never, DC::Never},
      {"video mt type 3 refused", 1, concat({hex("96 30"), text("avc1"), hex("00 AA")}),
       FC::Ordinary, DC::Droppable, DC::Droppable},

      // Video, legacy.
      {"avc sequence header", 1, concat({hex("17 00 00 00 00"), kAvcRecord}),
       FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"avc sequence header without pps", 1, concat({hex("17 00 00 00 00"), kAvcNoPps}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"avc sequence header of 4 bytes", 1, hex("17 00 00 00"), FC::Ordinary, DC::Droppable,
       DC::Droppable},
      {"avc inter-frame sequence header still counts", 1,
       concat({hex("27 00 00 00 00"), kAvcRecord}), FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"avc keyframe", 1, hex("17 01 00 00 00 65"), FC::VideoKeyframe, DC::Keyframe, DC::Keyframe},
      {"avc keyframe alone", 1, hex("17"), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"avc end of sequence", 1, hex("17 02 00 00 00"), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"avc inter frame", 1, hex("27 01"), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"vp6 keyframe", 1, hex("14"), FC::VideoKeyframe, DC::Keyframe, DC::Keyframe},
      {"vp6 inter frame", 1, hex("24"), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"avc sequence header with an hevc record", 1, concat({hex("17 00 00 00 00"), kHevcRecord}),
       FC::Ordinary, DC::Droppable, DC::Droppable},

      // Video, legacy HEVC (id 12): framed like AVC, checked as an HEVC record.
      {"hevc sequence header", 1, concat({hex("1C 00 00 00 00"), kHevcRecord}),
       FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"hevc inter-frame sequence header still counts", 1,
       concat({hex("2C 00 00 00 00"), kHevcRecord}), FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"hevc sequence header, 22-byte record", 1,
       concat({hex("1C 00 00 00 00"),
               std::vector<uint8_t>(kHevcRecord.begin(), kHevcRecord.begin() + 22)}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"hevc sequence header with an avc record", 1, concat({hex("1C 00 00 00 00"), kAvcRecord}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"hevc sequence header without a record", 1, hex("1C 00 00 00 00"), FC::Ordinary,
       DC::Droppable, DC::Droppable},
      {"hevc sequence header of 4 bytes", 1, hex("1C 00 00 00"), FC::Ordinary, DC::Droppable,
       DC::Droppable},
      {"hevc keyframe", 1, hex("1C 01 00 00 00 26 01"), FC::VideoKeyframe, DC::Keyframe,
       DC::Keyframe},
      {"hevc keyframe alone", 1, hex("1C"), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"hevc inter frame", 1, hex("2C 01 00 00 00 02 01"), FC::Ordinary, DC::Droppable,
       DC::Droppable},
      {"hevc end of sequence", 1, hex("1C 02 00 00 00"), FC::Ordinary, DC::Droppable,
       DC::Droppable},

      // Video, extended.
      {"vp09 coded keyframe of 5 bytes", 1, concat({hex("91"), text("vp09")}), FC::VideoKeyframe,
       DC::Keyframe, DC::Keyframe},
      {"avc1 coded keyframe of 7 bytes", 1, concat({hex("91"), text("avc1"), hex("00 00")}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"avc1 coded keyframe of 8 bytes", 1, concat({hex("91"), text("avc1"), hex("00 00 00")}),
       FC::VideoKeyframe, DC::Keyframe, DC::Keyframe},
      {"vvc1 coded keyframe of 7 bytes", 1, concat({hex("91"), text("vvc1"), hex("00 00")}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"hvc1 coded inter frame", 1, concat({hex("A1"), text("hvc1"), hex("00 00 00")}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"avc1 coded keyframe without time", 1, concat({hex("93"), text("avc1")}), FC::VideoKeyframe,
       DC::Keyframe, DC::Keyframe},
      {"av01 coded inter frame without time", 1, concat({hex("A3"), text("av01")}), FC::Ordinary,
       DC::Droppable, DC::Droppable},
      {"av01 sequence start, empty", 1, concat({hex("90"), text("av01")}), FC::Ordinary,
       DC::Droppable, DC::Droppable},
      {"av01 sequence start, any body", 1, concat({hex("90"), text("av01"), hex("0A")}),
       FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"avc1 sequence start", 1, concat({hex("90"), text("avc1"), kAvcRecord}),
       FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"avc1 sequence start without pps", 1, concat({hex("90"), text("avc1"), kAvcNoPps}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"hvc1 sequence start", 1, concat({hex("90"), text("hvc1"), kHevcRecord}),
       FC::VideoSequenceHeader, DC::Never, DC::Never},
      {"hvc1 sequence start, 22-byte record", 1,
       concat({hex("90"), text("hvc1"),
               std::vector<uint8_t>(kHevcRecord.begin(), kHevcRecord.begin() + 22)}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"opus sequence start as video, empty", 1, concat({hex("90"), text("Opus")}), FC::Ordinary,
       DC::Droppable, DC::Droppable},
      {"sequence end", 1, concat({hex("92"), text("avc1")}), FC::Ordinary, DC::Droppable,
       DC::Droppable},
      {"metadata", 1, concat({hex("94"), text("avc1"), hex("02")}), FC::Ordinary, DC::Never,
       DC::Never},
      {"metadata of 4 bytes", 1, hex("94 61 76 63"), FC::Ordinary, DC::Droppable, DC::Droppable},
      {"packet type 5", 1, concat({hex("95"), text("avc1")}), FC::Ordinary, DC::Droppable,
       DC::Droppable},
      {"unstripped modex", 1, concat({hex("97 00 AA 01"), text("avc1"), hex("00 00 00")}),
       FC::Ordinary, DC::Droppable, DC::Droppable},
      {"coded frames of 4 bytes", 1, hex("91 76 70 30"), FC::Ordinary, DC::Droppable,
       DC::Droppable},
  };
  // Many rows sit on either side of a length limit. An avc1 coded keyframe of packet type 1 needs
  // 1 header byte, 4 of FourCC and 3 of composition time, so 8 bytes pass and 7 do not. Packet
  // type 3 has no composition time, and 5 bytes are enough.
  for (const Row &row : rows) {
    // Puts the row's name into each failure message below. The checks are EXPECT, so a failing row
    // does not hide the results of the rows after it.
    SCOPED_TRACE(row.name);
    // The heap block ends where the row ends, so under AddressSanitizer a read past a truncated
    // header is reported. For a row without bytes the pointer is still not null, so those rows
    // test a size of 0 and not a null pointer.
    ExactBytes bytes(row.bytes);
    EXPECT_EQ(classify_frame(row.kind, bytes.data(), bytes.size()), row.frame_class);
    // The last argument is video_known. Both values are run on the same bytes, because a change to
    // the audio rule could break one and leave the other right.
    EXPECT_EQ(drop_class(row.kind, bytes.data(), bytes.size(), false), row.drop_unknown_video);
    EXPECT_EQ(drop_class(row.kind, bytes.data(), bytes.size(), true), row.drop_known_video);
  }
}

// Every sequence-header form whose record fails its check is told apart
// from a plain ordinary frame; nothing else is.
TEST(FrameClassDetail, FailedSequenceHeaders) {
  // Here a row expects two classes from one call. At most one of them is something other than
  // Ordinary: a header is either accepted, and shows in cls, or refused, and shows in failed.
  struct R {
    const char *name;
    uint32_t kind;
    std::vector<uint8_t> bytes;
    FrameClass cls;
    // The class the message would have had if its record had passed. Ordinary means that no
    // sequence header failed, which covers good headers as well as frames that are no header at
    // all.
    FrameClass failed;
  };
  // Rows come mostly in pairs that differ in the record alone. With kAvcRecord, 17 00 00 00 00
  // gives (VideoSequenceHeader, Ordinary); with kAvcNoPps it gives (Ordinary,
  // VideoSequenceHeader). A header cut to 17 00 00 00, too short to hold a record, still counts as
  // failed. The same bytes as a data message do not, since the kind is decided first.
  const R rows[] = {
      {"avc sequence header", 1, concat({hex("17 00 00 00 00"), kAvcRecord}),
       FC::VideoSequenceHeader, FC::Ordinary},
      {"avc sequence header without pps", 1, concat({hex("17 00 00 00 00"), kAvcNoPps}),
       FC::Ordinary, FC::VideoSequenceHeader},
      {"avc sequence header of 4 bytes", 1, hex("17 00 00 00"), FC::Ordinary,
       FC::VideoSequenceHeader},
      {"avc keyframe", 1, hex("17 01 00 00 00 65"), FC::VideoKeyframe, FC::Ordinary},
      {"avc inter frame", 1, hex("27 01"), FC::Ordinary, FC::Ordinary},
      {"hvc1 sequence start, 22-byte record", 1,
       concat({hex("90"), text("hvc1"),
               std::vector<uint8_t>(kHevcRecord.begin(), kHevcRecord.begin() + 22)}),
       FC::Ordinary, FC::VideoSequenceHeader},
      {"av01 sequence start, empty", 1, concat({hex("90"), text("av01")}), FC::Ordinary,
       FC::VideoSequenceHeader},
      {"sequence end", 1, concat({hex("92"), text("avc1")}), FC::Ordinary, FC::Ordinary},
      {"video mt sequence start, bad record", 1,
       concat({hex("96 00"), text("avc1"), hex("01"), kAvcNoPps}), FC::Ordinary,
       FC::VideoSequenceHeader},
      {"video mt inter frame", 1, concat({hex("A6 11"), text("avc1"), hex("00 000001 AA")}),
       FC::Ordinary, FC::Ordinary},
      {"command frame", 1, hex("D0 00"), FC::Ordinary, FC::Ordinary},
      {"aac sequence header", 0, hex("AF 00 12 10"), FC::AudioSequenceHeader, FC::Ordinary},
      {"aac sequence header, frequency index 13", 0, hex("AF 00 16 80"), FC::Ordinary,
       FC::AudioSequenceHeader},
      {"aac sequence header without a config", 0, hex("AF 00"), FC::Ordinary,
       FC::AudioSequenceHeader},
      {"aac raw frame", 0, hex("AF 01 21 10"), FC::Ordinary, FC::Ordinary},
      {"mp4a sequence start of 5 bytes", 0, concat({hex("90"), text("mp4a")}), FC::Ordinary,
       FC::AudioSequenceHeader},
      {"audio mt sequence start, an empty mp4a body", 0,
       concat({hex("95 10"), text("mp4a"), hex("00 000002 12 10  01 000000")}), FC::Ordinary,
       FC::AudioSequenceHeader},
      {"audio mt coded frames", 0, concat({hex("95 01"), text("Opus"), hex("01 FC")}), FC::Ordinary,
       FC::Ordinary},
      {"data", 2, concat({hex("17 00 00 00 00"), kAvcNoPps}), FC::Ordinary, FC::Ordinary},
      {"empty video", 1, {}, FC::Ordinary, FC::Ordinary},
  };
  for (const R &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    const FrameClassDetail d = classify_frame_detail(row.kind, bytes.data(), bytes.size());
    EXPECT_EQ(d.cls, row.cls);
    EXPECT_EQ(d.failed_header, row.failed);
    // classify_frame has to give the same class as the detailed call. This keeps the two entry
    // points from drifting apart when one of them is changed.
    EXPECT_EQ(classify_frame(row.kind, bytes.data(), bytes.size()), row.cls);
  }
}

// Tests the config check on its own, without tag bytes around it. The rows expect avc1 and hvc1
// bodies to be checked as full records, with avc1 treated alike for audio and video, while av01
// and mp4a need just one byte of any value. An empty body passes for Opus as audio and fails for
// Opus as video.
TEST(ConfigValidForFourcc, Table) {
  struct R {
    uint32_t kind;
    // Needs at least four characters, because the loop copies exactly four from it.
    const char *fourcc;
    std::vector<uint8_t> body;
    bool want;
  };
  const R rows[] = {
      {1, "avc1", kAvcRecord, true},  {1, "avc1", kAvcNoPps, false},  {0, "avc1", kAvcRecord, true},
      {1, "hvc1", kHevcRecord, true}, {1, "hvc1", kAvcRecord, false}, {1, "av01", hex("00"), true},
      {1, "av01", {}, false},         {0, "Opus", {}, true},          {1, "Opus", {}, false},
      {0, "mp4a", {}, false},         {0, "mp4a", hex("12"), true},   {0, "opus", {}, false},
  };
  for (const R &row : rows) {
    // The FourCC alone would not tell the rows apart, as avc1 and Opus occur under both kinds.
    // Some pairs still repeat, such as avc1 with kind 1; there the expected value in the failure
    // message shows which row it was.
    SCOPED_TRACE(std::string(row.fourcc) + " kind " + std::to_string(row.kind));
    FourCc f{};
    // Copies the four characters and leaves out the terminating null.
    std::memcpy(f.data(), row.fourcc, 4);
    ExactBytes body(row.body);
    EXPECT_EQ(config_valid_for_fourcc(row.kind, f, body.data(), body.size()), row.want);
  }
}

// An ffmpeg FLV (x264 High and AAC): the first video and audio tags are the
// sequence headers, video frames are keyframes or droppable, and the script
// tag is the stream's metadata.
TEST(FrameAndDropClass, RealFlvStream) {
  // A missing fixture is reported by media_data_file, which then returns no bytes, and flv_tags
  // turns that into an empty list. It also stops quietly at a tag that runs past the end of the
  // file, so a truncated fixture shows up as fewer tags.
  const std::vector<test::FlvTag> tags = test::flv_tags(test::media_data_file("x264_aac.flv"));
  // An ASSERT, because with an empty list the loop would check nothing.
  ASSERT_GT(tags.size(), 10u);
  // These counters do two jobs: video and audio pick out the first tag of their kind inside the
  // loop, and the totals prove afterwards that the branches were really reached.
  int video = 0, audio = 0, keyframes = 0, inter = 0, metadata = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    const test::FlvTag &tag = tags[i];
    ExactBytes body(tag.body);
    // Script tags are handled first and leave the loop early, so that the mapping below has to
    // tell just audio from video.
    if (tag.type == 18) {
      EXPECT_TRUE(init_cache::is_metadata(body.data(), body.size()));
      // The frame class does not single out metadata: as kind 2 it is Ordinary like other data.
      // Recognising it is left to init_cache::is_metadata, checked on the same body above.
      EXPECT_EQ(classify_frame(2, body.data(), body.size()), FC::Ordinary);
      ++metadata;
      continue;
    }
    // Maps FLV tag types to message kinds: 8 becomes 0 and 9 becomes 1. A tag of some other type
    // would also land on 1 and be held to the video expectations.
    const uint32_t kind = tag.type == 8 ? 0 : 1;
    const FrameClass fc = classify_frame(kind, body.data(), body.size());
    const DropClass dc = drop_class(kind, body.data(), body.size(), true);
    if (kind == 1) {
      // The increment comes after the comparison, so this branch is taken for the first video tag
      // alone. A sequence header repeated later in the stream would start with 17 00, fall into
      // the keyframe branch and fail there.
      if (video++ == 0) {
        EXPECT_EQ(fc, FC::VideoSequenceHeader);
        EXPECT_EQ(dc, DC::Never);
      } else if (tag.body[0] == 0x17 && tag.body[1] == 0x02) {
        // ffmpeg closes the stream with an AVC end-of-sequence tag.
        EXPECT_EQ(i, tags.size() - 1);
        // This tag starts with 17 like a keyframe, so its second byte has to be tested before the
        // plain 17 branch. It carries no picture, hence Ordinary and Droppable.
        EXPECT_EQ(fc, FC::Ordinary);
        EXPECT_EQ(dc, DC::Droppable);
      } else if (tag.body[0] == 0x17) {
        EXPECT_EQ(fc, FC::VideoKeyframe);
        EXPECT_EQ(dc, DC::Keyframe);
        ++keyframes;
      } else {
        // What is left must be an AVC inter frame. Checking the byte here makes a tag with an
        // unexpected first byte fail instead of passing as an inter frame.
        EXPECT_EQ(tag.body[0], 0x27);
        EXPECT_EQ(fc, FC::Ordinary);
        EXPECT_EQ(dc, DC::Droppable);
        ++inter;
      }
    } else {
      if (audio++ == 0) {
        EXPECT_EQ(fc, FC::AudioSequenceHeader);
        EXPECT_EQ(dc, DC::Never);
      } else {
        EXPECT_EQ(fc, FC::Ordinary);
        EXPECT_EQ(dc, DC::Droppable);
        // The same audio frame without known video: its drop class moves from Droppable to
        // Keyframe, as in the audio rows of the table.
        EXPECT_EQ(drop_class(kind, body.data(), body.size(), false), DC::Keyframe);
      }
    }
  }
  EXPECT_EQ(metadata, 1);
  // Exact for this fixture, which holds a single coded keyframe; the sequence header and the
  // closing tag are not counted although they start with 17 too. A longer replacement stream may
  // need another number.
  EXPECT_EQ(keyframes, 1);
  EXPECT_GT(inter, 0);
  // The count includes the sequence header, so more than 1 means that at least one raw audio frame
  // was checked.
  EXPECT_GT(audio, 1);
}

}  // namespace
}  // namespace kavrel::media
