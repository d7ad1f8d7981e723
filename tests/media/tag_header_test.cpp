// Codec table, tag-header parsers and FrameInfo filling over hand-built tags.
#include "media/tag_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "media/codec_table.h"
#include "media/fixtures.h"
#include "media/frame_info.h"
#include "support/bytes.h"
#include "support/frame_info.h"

namespace kavrel::media {
namespace {

using test::ExactBytes;
using test::expect_same_record;
using test::hex;

// Copies all four bytes, so a cleared code becomes a string of four NULs and not an empty one. The
// tables below depend on that when they expect a zero fourcc.
std::string text_of(const FourCc &f) { return std::string(f.begin(), f.end()); }

// The same four bytes can be looked up as audio or as video, and the flag decides which rows are
// consulted. A miss is an empty optional, so a lookup that returned codec 0 instead would fail the
// rows that expect nullopt.
TEST(CodecTable, LooksUpEachRowByKindAndNothingElse) {
  struct Row {
    const char *fourcc;
    bool video;
    std::optional<uint32_t> codec;
  };
  const Row rows[] = {
      {"Opus", false, 14},
      {"mp4a", false, 10},
      {"mp3 ", false, 2},
      {".mp3", false, 2},
      {"ac-3", false, 10},
      {"ec-3", false, 10},
      {"fLaC", false, 10},
      {"avc1", true, 7},
      {"hvc1", true, 12},
      {"av01", true, 13},
      {"vp09", true, 14},
      // Each kind consults only its own rows.
      {"avc1", false, std::nullopt},
      {"Opus", true, std::nullopt},
      // No row: vvc1, a different case, a missing blank.
      {"vvc1", true, std::nullopt},
      {"OPUS", false, std::nullopt},
      {"Avc1", true, std::nullopt},
      {"mp3\0", false, std::nullopt},
  };
  for (const Row &row : rows) {
    // The explicit length 4 keeps the NUL of the last row in the trace; building from the bare
    // pointer would stop at it.
    SCOPED_TRACE(std::string(row.fourcc, 4) + (row.video ? " video" : " audio"));
    FourCc f{};
    // Four bytes are copied whatever they hold, so a literal used here needs at least four
    // characters. The last row writes its NUL out to meet that.
    std::memcpy(f.data(), row.fourcc, 4);
    EXPECT_EQ(codec_for_fourcc(f, row.video), row.codec);
  }
}

TEST(CodecTable, SoundFormatNames) {
  // Numbers 9, 12, 13 and 15 lie inside the four-bit range but have no name, and 1000 lies far
  // outside it. They all expect an empty name and no failure.
  const std::pair<uint32_t, const char *> rows[] = {
      {0, "Pcm"},   {1, "Adpcm"}, {2, "Mp3"},   {3, "PcmLe"}, {4, "Nelly16k"}, {5, "Nelly8k"},
      {6, "Nelly"}, {7, "G711A"}, {8, "G711U"}, {9, ""},      {10, "Aac"},     {11, "Speex"},
      {12, ""},     {13, ""},     {14, "Opus"}, {15, ""},     {1000, ""},
  };
  for (const auto &[number, name] : rows) {
    SCOPED_TRACE(number);
    EXPECT_EQ(sound_format_name(number), name);
  }
}

// One tag body and the header the parser should leave behind. Rows that expect a failure list
// zeros throughout, because a failed parse must not leave half-filled fields.
struct AudioRow {
  const char *name;
  std::vector<uint8_t> bytes;
  Result rc;
  uint8_t ex_header, packet_type;
  std::string fourcc;  // four bytes, or empty for all zero
  uint32_t codec;
  // For a legacy tag these come from the low nibble of the first byte: rate in bits 2-3, size in
  // bit 1, channels in bit 0. 0x2E is format 2 with low bits 1110, giving rate 3, size 1, channels
  // 0. Extended tags reuse the nibble as the packet type, so rate, size and channels stay 0.
  uint8_t rate, size, channels, aac_packet_type;
  // Bytes before the payload: 1 for a legacy tag, 2 for AAC when its packet type byte is present,
  // 5 for an extended tag (one byte plus the fourcc).
  uint64_t header_len;
};

TEST(AudioTagHeader, Table) {
  const auto b = [](std::string_view text) { return hex(text); };
  // A lone AF is accepted with packet type 0, the same value as a sequence header, so header_len
  // (1 against 2) is what tells them apart. An unknown or video fourcc is also accepted, with
  // codec 0, which is the legacy PCM number too; ex_header separates those. In the multitrack row
  // the four bytes after 95 are taken as the fourcc as they stand, hence a leading NUL.
  const AudioRow rows[] = {
      {"empty", {}, Result::Io, 0, 0, "", 0, 0, 0, 0, 0, 0},
      {"pcm 44k 16-bit stereo", b("0F"), Result::Ok, 0, 0, "", 0, 3, 1, 1, 0, 1},
      {"mp3 44k 16-bit mono", b("2E"), Result::Ok, 0, 0, "", 2, 3, 1, 0, 0, 1},
      {"format 14 is read as mp3", b("E2"), Result::Ok, 0, 0, "", 2, 0, 1, 0, 0, 1},
      {"speex 11k", b("B6 55"), Result::Ok, 0, 0, "", 11, 1, 1, 0, 0, 1},
      {"aac of one byte", b("AF"), Result::Ok, 0, 0, "", 10, 3, 1, 1, 0, 1},
      {"aac sequence header", b("AF 00 12 10"), Result::Ok, 0, 0, "", 10, 3, 1, 1, 0, 2},
      {"aac raw", b("AE 01 21"), Result::Ok, 0, 0, "", 10, 3, 1, 0, 1, 2},
      {"format 12", b("C0 00"), Result::Unsupported, 0, 0, "", 0, 0, 0, 0, 0, 0},
      {"format 13", b("D0"), Result::Unsupported, 0, 0, "", 0, 0, 0, 0, 0, 0},
      {"format 15", b("FF 00 00 00 00"), Result::Unsupported, 0, 0, "", 0, 0, 0, 0, 0, 0},
      {"opus sequence start", test::tag("90", "Opus"), Result::Ok, 1, 0, "Opus", 14, 0, 0, 0, 0, 5},
      {"flac coded frames", test::tag("91", "fLaC", "AA"), Result::Ok, 1, 1, "fLaC", 10, 0, 0, 0, 0,
       5},
      {"mp3 with a blank", test::tag("91", "mp3 "), Result::Ok, 1, 1, "mp3 ", 2, 0, 0, 0, 0, 5},
      {"dot mp3", test::tag("91", ".mp3"), Result::Ok, 1, 1, ".mp3", 2, 0, 0, 0, 0, 5},
      {"ac-3", test::tag("91", "ac-3"), Result::Ok, 1, 1, "ac-3", 10, 0, 0, 0, 0, 5},
      {"ec-3", test::tag("91", "ec-3"), Result::Ok, 1, 1, "ec-3", 10, 0, 0, 0, 0, 5},
      {"mp4a multichannel", test::tag("94", "mp4a"), Result::Ok, 1, 4, "mp4a", 10, 0, 0, 0, 0, 5},
      {"fourcc without a row", test::tag("91", "abcd"), Result::Ok, 1, 1, "abcd", 0, 0, 0, 0, 0, 5},
      {"video fourcc on audio", test::tag("90", "avc1"), Result::Ok, 1, 0, "avc1", 0, 0, 0, 0, 0,
       5},
      {"extended of 4 bytes", b("90 4F 70 75"), Result::Io, 0, 0, "", 0, 0, 0, 0, 0, 0},
      {"modex parses like others", test::tag("97", "Opus", "00"), Result::Ok, 1, 7, "Opus", 14, 0,
       0, 0, 0, 5},
      {"multitrack is not looked into", b("95 00 4F 70 75 73"), Result::Ok, 1, 5,
       std::string("\0Opu", 4), 0, 0, 0, 0, 0, 5},
  };
  for (const AudioRow &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    AudioTagHeader h;
    h.codec = 77;  // the parser resets the record, also on failure
    // The fields below are compared for failing rows as well, which is what checks the reset. A
    // wrong result here ends the whole test, so later rows do not run.
    ASSERT_EQ(parse_audio_tag_header(bytes.data(), bytes.size(), h), row.rc);
    EXPECT_EQ(h.ex_header, row.ex_header);
    EXPECT_EQ(h.packet_type, row.packet_type);
    EXPECT_EQ(text_of(h.fourcc), row.fourcc.empty() ? std::string(4, '\0') : row.fourcc);
    EXPECT_EQ(h.codec, row.codec);
    EXPECT_EQ(h.sound_rate, row.rate);
    EXPECT_EQ(h.sound_size, row.size);
    EXPECT_EQ(h.sound_channels, row.channels);
    EXPECT_EQ(h.aac_packet_type, row.aac_packet_type);
    EXPECT_EQ(h.header_len, row.header_len);
  }
}

// There is no codec column here. The mapping from a video tag to a codec number is checked through
// fill_frame_info in the FrameInfo tests further down.
struct VideoRow {
  const char *name;
  std::vector<uint8_t> bytes;
  Result rc;
  uint8_t ex_header, packet_type;
  std::string fourcc;
  // Four bits in a legacy tag, but three in an extended one, whose top bit is the flag. 0xA1 is 1
  // 010 0001: extended, frame type 2, packet type 1.
  uint8_t frame_type;
  // A signed 24-bit big-endian value widened to 32 bits: FF FF FE gives -2 and 80 00 00 gives
  // -8388608. Without sign extension these would come out as large positive times.
  int32_t composition_time;
  uint64_t header_len;
};

// In legacy tags the time is read for codec id 7 alone, and an AVC tag too short to hold it is
// still Ok with time 0 and header_len 1. Extended tags are stricter: packet type 1 of avc1, hvc1
// or vvc1 must hold the three time bytes or the parse fails with Io. A command frame (type 5) has
// a two-byte header and no fourcc, unless its packet type is 4 or 7.
TEST(VideoTagHeader, Table) {
  const auto b = [](std::string_view text) { return hex(text); };
  const VideoRow rows[] = {
      {"empty", {}, Result::Io, 0, 0, "", 0, 0, 0},
      {"legacy vp6 keyframe", b("14"), Result::Ok, 0, 0, "", 1, 0, 1},
      {"legacy avc of 4 bytes", b("17 01 00 00"), Result::Ok, 0, 0, "", 1, 0, 1},
      {"legacy avc negative time", b("17 01 FF FF FE"), Result::Ok, 0, 0, "", 1, -2, 5},
      {"legacy avc inter frame", b("27 01 00 01 00 AA"), Result::Ok, 0, 0, "", 2, 256, 5},
      {"legacy h263 has no time", b("22 00 00 10 00"), Result::Ok, 0, 0, "", 2, 0, 1},
      {"legacy hevc id has no time", b("1C 01 00 10 00"), Result::Ok, 0, 0, "", 1, 0, 1},
      {"avc1 coded frames", test::tag("91", "avc1", "00 00 21 65"), Result::Ok, 1, 1, "avc1", 1, 33,
       8},
      {"avc1 coded frames of 7 bytes", test::tag("91", "avc1", "00 00"), Result::Io, 0, 0, "", 0, 0,
       0},
      {"hvc1 coded frames", test::tag("A1", "hvc1", "80 00 00"), Result::Ok, 1, 1, "hvc1", 2,
       -8388608, 8},
      {"vvc1 coded frames", test::tag("91", "vvc1", "FF FF FF"), Result::Ok, 1, 1, "vvc1", 1, -1,
       8},
      {"vp09 coded frames of 5 bytes", test::tag("91", "vp09"), Result::Ok, 1, 1, "vp09", 1, 0, 5},
      {"av01 coded frames carry no time", test::tag("91", "av01", "00 00 05"), Result::Ok, 1, 1,
       "av01", 1, 0, 5},
      {"avc1 sequence start", test::tag("90", "avc1", "01 02 03"), Result::Ok, 1, 0, "avc1", 1, 0,
       5},
      {"avc1 coded frames without time", test::tag("93", "avc1", "01 02 03"), Result::Ok, 1, 3,
       "avc1", 1, 0, 5},
      {"extended of 4 bytes", b("91 61 76 63"), Result::Io, 0, 0, "", 0, 0, 0},
      {"command frame", b("D0 01"), Result::Ok, 1, 0, "", 5, 0, 2},
      {"command frame alone", b("D0"), Result::Io, 0, 0, "", 0, 0, 0},
      {"command metadata carries a fourcc", test::tag("D4", "avc1"), Result::Ok, 1, 4, "avc1", 5, 0,
       5},
      {"command modex carries a fourcc", test::tag("D7", "hvc1"), Result::Ok, 1, 7, "hvc1", 5, 0,
       5},
      {"command metadata of 2 bytes", b("D4 61"), Result::Io, 0, 0, "", 0, 0, 0},
      {"frame type 7", test::tag("F1", "vp09"), Result::Ok, 1, 1, "vp09", 7, 0, 5},
  };
  for (const VideoRow &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    VideoTagHeader h;
    // No row expects 9, so a parser that left the old value in place would fail even in the rows
    // that end in Io.
    h.frame_type = 9;
    ASSERT_EQ(parse_video_tag_header(bytes.data(), bytes.size(), h), row.rc);
    EXPECT_EQ(h.ex_header, row.ex_header);
    EXPECT_EQ(h.packet_type, row.packet_type);
    EXPECT_EQ(text_of(h.fourcc), row.fourcc.empty() ? std::string(4, '\0') : row.fourcc);
    EXPECT_EQ(h.frame_type, row.frame_type);
    EXPECT_EQ(h.composition_time, row.composition_time);
    EXPECT_EQ(h.header_len, row.header_len);
  }
}

// Every prefix of an extended avc1 frame: too short until the composition
// time is complete, and never a read past the prefix.
TEST(VideoTagHeader, EveryPrefixOfAnAvc1Frame) {
  // One flag byte, four for avc1, three for the time and two of payload: ten bytes in all.
  const std::vector<uint8_t> frame = hex("91 61766331 00 01 02 65 88");
  // The bound is inclusive, so the empty prefix and the complete frame are both tried.
  for (size_t n = 0; n <= frame.size(); ++n) {
    SCOPED_TRACE(n);
    ExactBytes bytes(std::span<const uint8_t>(frame).first(n));
    VideoTagHeader h;
    Result rc = parse_video_tag_header(bytes.data(), bytes.size(), h);
    // 1 + 4 + 3 = 8 bytes complete the header. Payload is not required, so the prefix that ends
    // right after the time already parses.
    if (n < 8) {
      EXPECT_EQ(rc, Result::Io);
    } else {
      EXPECT_EQ(rc, Result::Ok);
      // Bytes 00 01 02 read big-endian, which is 258. The value must stay the same as payload
      // bytes are added.
      EXPECT_EQ(h.composition_time, 0x102);
    }
  }
}

// The filling tests below start from this record and state just their differences from it, so a
// changed default shifts what their untouched fields mean.
TEST(FrameInfo, PresetIsTheDocumentedStartingPoint) {
  const uint8_t data[3] = {1, 2, 3};
  FrameInfo info = preset_frame_info(1, 4000, data, 3);
  EXPECT_EQ(info.kind, 1u);
  EXPECT_EQ(info.timestamp, 4000u);
  EXPECT_EQ(info.size, 3u);
  // Compares pointers, not contents: the record refers to the caller's buffer, which therefore has
  // to outlive it.
  EXPECT_EQ(info.data, data);
  EXPECT_EQ(info.composition_time, 0);
  EXPECT_EQ(info.audio_codec, 0u);
  EXPECT_EQ(info.audio_rate, 0u);
  EXPECT_EQ(info.audio_stereo, 0);
  EXPECT_EQ(info.audio_bits, 0);
  // All five bytes are compared, so the terminator after the four characters has to be zero as
  // well.
  EXPECT_EQ(std::memcmp(info.audio_fourcc, "\0\0\0\0\0", 5), 0);
  // The video default is 1 while the audio default is 0. 1 is also the number given to legacy
  // video ids without a codec of their own, as LegacyVideoCodecIds shows.
  EXPECT_EQ(info.video_codec, 1u);
  EXPECT_EQ(std::memcmp(info.video_fourcc, "\0\0\0\0\0", 5), 0);
  EXPECT_EQ(info.video_frame_type, 0);
  EXPECT_EQ(info.is_metadata, 0);
  EXPECT_EQ(info.track_id, 0xFF);
}

// Takes the array by reference, so a field of another size does not compile. The text must supply
// at least four characters, and the fifth byte closes the string.
void set_fourcc(char (&field)[5], const char *text) {
  std::memcpy(field, text, 4);
  field[4] = '\0';
}

struct FillRow {
  const char *name;
  // 0 is audio, 2 and 3 are data, and other values, such as 1 and 9 in the table, are handled as
  // video.
  uint32_t kind;
  std::vector<uint8_t> bytes;
  std::function<void(FrameInfo &)> before;  // changes to the preset before filling
  std::function<void(FrameInfo &)> after;   // the expected changes; none: untouched
};

// A tag that fails to parse must leave the record exactly as it was, including values set by an
// earlier step. The modex rows (packet type 7) are left untouched too, although the header parsers
// above accept the same kind of tag with Ok.
TEST(FrameInfo, FillTable) {
  const auto b = [](std::string_view text) { return hex(text); };
  const auto none = [](FrameInfo &) {};
  const FillRow rows[] = {
      {"audio empty", 0, {}, none, none},
      {"audio format 12", 0, b("C0 01"), none, none},
      {"audio format 13", 0, b("D0 01"), none, none},
      {"audio format 15", 0, b("F0 01"), none, none},
      {"audio format 14 is mp3", 0, b("E2"), none,
       [](FrameInfo &i) {
         i.audio_codec = 2;
         // The size bit is turned into a bit count: E2 has bit 1 set, which gives 16, while 00 in
         // the next row gives 8.
         i.audio_bits = 16;
       }},
      {"audio pcm 8-bit mono", 0, b("00"), none, [](FrameInfo &i) { i.audio_bits = 8; }},
      {"audio legacy aac clears a fourcc", 0, b("AF 01 21"),
       [](FrameInfo &i) { set_fourcc(i.audio_fourcc, "Opus"); },
       [](FrameInfo &i) {
         i.audio_codec = 10;
         // This is the two-bit index from the tag, not a rate in hertz.
         i.audio_rate = 3;
         i.audio_stereo = 1;
         i.audio_bits = 16;
         // A legacy tag has no fourcc, so one left by an earlier extended tag must go, or the
         // record would name two codecs at once.
         std::memset(i.audio_fourcc, 0, 5);
       }},
      {"audio mp4a config packet", 0, test::tag("93", "mp4a", "12 10"), none,
       [](FrameInfo &i) {
         i.audio_codec = 10;
         set_fourcc(i.audio_fourcc, "mp4a");
         // Packet type 3 marks audio metadata, while type 4 in the multichannel row further down
         // does not. For video it is type 4 that sets the flag.
         i.is_metadata = 1;
       }},
      {"audio extended clears legacy fields", 0, test::tag("91", "Opus", "FC"),
       [](FrameInfo &i) {
         // Non-zero starting values, since the preset is already zero here and could not show that
         // filling clears them.
         i.audio_rate = 3;
         i.audio_stereo = 1;
         i.audio_bits = 16;
       },
       [](FrameInfo &i) {
         i.audio_codec = 14;
         i.audio_rate = 0;
         i.audio_stereo = 0;
         i.audio_bits = 0;
         set_fourcc(i.audio_fourcc, "Opus");
       }},
      {"audio fourcc without a row keeps the codec", 0, test::tag("91", "abcd"),
       [](FrameInfo &i) { i.audio_codec = 7; },
       [](FrameInfo &i) { set_fourcc(i.audio_fourcc, "abcd"); }},
      {"audio multichannel config is not metadata", 0, test::tag("94", "mp4a"), none,
       [](FrameInfo &i) {
         i.audio_codec = 10;
         set_fourcc(i.audio_fourcc, "mp4a");
       }},
      {"audio extended of 4 bytes", 0, b("91 4F 70 75"), none, none},
      {"audio modex", 0, test::tag("97", "Opus", "00"), none, none},
      {"data kind 2", 2, {}, none, [](FrameInfo &i) { i.is_metadata = 1; }},
      {"data kind 3", 3, b("17 01 00 00 00"), none, [](FrameInfo &i) { i.is_metadata = 1; }},
      {"video empty", 1, {}, none, none},
      {"video legacy avc keyframe", 1, b("17 01 FF FF FE"), none,
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         i.composition_time = -2;
         i.video_codec = 7;
       }},
      {"video legacy avc of 4 bytes resets the time", 1, b("27 01 00 00"),
       [](FrameInfo &i) { i.composition_time = 5; },
       [](FrameInfo &i) {
         i.video_frame_type = 2;
         // The tag ends before its time is complete, which the parser reports as Ok with time 0.
         // That 0 has to replace the earlier 5.
         i.composition_time = 0;
         i.video_codec = 7;
       }},
      {"video legacy clears a fourcc", 1, b("1C"),
       [](FrameInfo &i) { set_fourcc(i.video_fourcc, "hvc1"); },
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         i.video_codec = 12;
         std::memset(i.video_fourcc, 0, 5);
       }},
      {"video avc1 coded frames", 1, test::tag("91", "avc1", "00 00 21"), none,
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         i.composition_time = 33;
         set_fourcc(i.video_fourcc, "avc1");
         i.video_codec = 7;
       }},
      {"video avc1 coded frames of 7 bytes", 1, test::tag("91", "avc1", "00 00"), none, none},
      {"video vvc1 has a time and no codec", 1, test::tag("91", "vvc1", "00 00 05"), none,
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         i.composition_time = 5;
         // vvc1 has no row in the codec table, so video_codec keeps its preset, yet its coded
         // frames do carry a time.
         set_fourcc(i.video_fourcc, "vvc1");
       }},
      {"video vp09 sequence start resets the time", 1, test::tag("90", "vp09", "00 00 09"),
       [](FrameInfo &i) { i.composition_time = 9; },
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         // Packet type 0 of vp09 carries no time. The 00 00 09 after the fourcc is payload, and
         // the earlier 9 must be replaced by 0.
         i.composition_time = 0;
         set_fourcc(i.video_fourcc, "vp09");
         i.video_codec = 14;
       }},
      {"video hvc1 metadata", 1, test::tag("A4", "hvc1", "02"), none,
       [](FrameInfo &i) {
         i.video_frame_type = 2;
         set_fourcc(i.video_fourcc, "hvc1");
         i.video_codec = 12;
         i.is_metadata = 1;
       }},
      {"video fourcc without a row keeps the codec", 1, test::tag("91", "abcd"),
       [](FrameInfo &i) { i.video_codec = 13; },
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         set_fourcc(i.video_fourcc, "abcd");
       }},
      {"video modex", 1, test::tag("97", "avc1", "00 00 00 00"), none, none},
      {"video extended of 4 bytes", 1, b("91 61 76 63"), none, none},
      {"video command frame", 1, b("D0 01"),
       [](FrameInfo &i) {
         // Leftovers of an earlier avc1 frame. The command frame clears the time and the fourcc,
         // but codec 7 is missing from the expected changes and so has to stay.
         i.composition_time = 7;
         set_fourcc(i.video_fourcc, "avc1");
         i.video_codec = 7;
       },
       [](FrameInfo &i) {
         i.composition_time = 0;
         i.video_frame_type = 5;
         std::memset(i.video_fourcc, 0, 5);
       }},
      {"video command frame alone", 1, b("D0"), none, none},
      {"video command metadata", 1, test::tag("D4", "avc1"), none,
       [](FrameInfo &i) {
         i.video_frame_type = 5;
         set_fourcc(i.video_fourcc, "avc1");
         i.video_codec = 7;
         i.is_metadata = 1;
       }},
      {"any other kind is video", 9, b("17 01 00 00 03"), none,
       [](FrameInfo &i) {
         i.video_frame_type = 1;
         i.composition_time = 3;
         i.video_codec = 7;
       }},
  };
  for (const FillRow &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    FrameInfo info =
        preset_frame_info(row.kind, 90, bytes.data(), static_cast<uint32_t>(bytes.size()));
    row.before(info);
    // Copied after the row's own changes and before filling. Any field that the expected changes
    // do not mention must therefore come through fill_frame_info with its old value.
    FrameInfo want = info;
    row.after(want);
    fill_frame_info(&info, bytes.data(), bytes.size());
    expect_same_record(info, want);
  }
}

TEST(FrameInfo, LegacyVideoCodecIds) {
  // Ids 2..7 and 12..14 are codec numbers as they are; every other id is 1.
  const uint32_t want[16] = {1, 1, 2, 3, 4, 5, 6, 7, 1, 1, 1, 1, 12, 13, 14, 1};
  for (uint8_t id = 0; id < 16; ++id) {
    SCOPED_TRACE(int{id});
    // High nibble 2 sets the frame type and keeps the extended bit clear, so the low nibble is
    // read as a legacy id: id 7 gives 0x27.
    const uint8_t byte = static_cast<uint8_t>(0x20 | id);
    FrameInfo info = preset_frame_info(1, 0, &byte, 1);
    // The preset is already 1, the answer for ids without a number of their own. Starting from 99
    // shows that 1 is really written for them.
    info.video_codec = 99;
    fill_frame_info(&info, &byte, 1);
    EXPECT_EQ(info.video_codec, want[id]);
    EXPECT_EQ(info.video_frame_type, 2);
  }
}

}  // namespace
}  // namespace kavrel::media
