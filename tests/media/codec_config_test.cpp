// Decoder configuration record checks: hand-built edge records, and real
// records from ffmpeg (x264 High avcC, AAC AudioSpecificConfig, x265 hvcC)
// with each of their length fields pushed one byte past the end.
#include "media/codec_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "media/fixtures.h"
#include "support/bytes.h"

namespace kavrel::media::codec_config {
namespace {

using test::ExactBytes;
using test::hex;

using Check = bool (*)(const uint8_t *, size_t);

struct Row {
  const char *name;
  std::vector<uint8_t> bytes;
  bool want;
};

void run_table(Check check, std::initializer_list<Row> rows) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    EXPECT_EQ(check(bytes.data(), bytes.size()), row.want) << test::to_hex(row.bytes);
  }
}

TEST(CheckAacAsc, Table) {
  run_table(check_aac_asc,
            {
                {"empty", {}, false},
                {"aac lc 44.1k stereo", hex("12 10"), true},
                {"one byte has no channel field", hex("12"), false},
                {"object type 0", hex("06 00"), false},
                {"frequency index 13", hex("16 80"), false},
                {"frequency index 14", hex("17 00"), false},
                {"frequency index 12", hex("16 00"), true},
                {"explicit frequency", hex("17 80 00 00 08"), true},
                {"explicit frequency cut short", hex("17 80 00 00"), false},
                {"escape object type", hex("F8 02 00"), true},
                {"escape needs 11 bits", hex("F8"), false},
                {"escape without its channel field", hex("F8 02"), false},
                {"escape and explicit frequency", hex("F8 1E 00 00 00 40"), true},
                {"escape and explicit frequency cut short", hex("F8 1E 00 00 00"), false},
                {"trailing bytes are ignored", hex("12 10 56 E5 00 FF FF"), true},
            });
}

// One SPS (67) and one PPS (68) of one byte each, empty tail.
const char *const kAvc = "01 64 00 1F FF E1 00 01 67 01 00 01 68";

TEST(CheckAvcConfig, Table) {
  run_table(
      check_avc_config,
      {
          {"minimal record", hex(kAvc), true},
          {"shorter than 7", hex("01 64 00 1F FF E1"), false},
          {"version 0", hex("00 64 00 1F FF E1 00 01 67 01 00 01 68"), false},
          {"sps length 0", hex("01 64 00 1F FF E1 00 00 67 01 00 01 68"), false},
          {"no sps", hex("01 64 00 1F FF E0 00 01 67 01 00 01 68"), false},
          {"sps count in the low 5 bits only", hex("01 64 00 1F FF 01 00 01 67 01 00 01 68"), true},
          {"two sps", hex("01 64 00 1F FF E2 00 01 67 00 02 67 67 01 00 01 68"), true},
          {"second sps missing", hex("01 64 00 1F FF E2 00 01 67 01 00 01 68"), false},
          {"pps count 0", hex("01 64 00 1F FF E1 00 01 67 00 00 01 68"), false},
          {"pps count missing", hex("01 64 00 1F FF E1 00 01 67"), false},
          {"pps length 0", hex("01 64 00 1F FF E1 00 01 67 01 00 00"), false},
          {"pps cut short", hex("01 64 00 1F FF E1 00 01 67 01 00 02 68"), false},
          {"all 8 bits count pps", hex("01 64 00 1F FF E1 00 01 67 81 00 01 68"), false},
          {"tail of 2 bytes", test::concat({hex(kAvc), hex("FD F8")}), false},
          {"tail without sps extensions", test::concat({hex(kAvc), hex("FD F8 F8 00")}), true},
          {"tail with one sps extension", test::concat({hex(kAvc), hex("FD F8 F8 01 00 02 6D 01")}),
           true},
          {"tail whose extension is cut short",
           test::concat({hex(kAvc), hex("FD F8 F8 01 00 02 6D")}), false},
      });
}

TEST(CheckAvcConfigExt, Table) {
  run_table(check_avc_config_ext,
            {
                {"empty", {}, true},
                {"1 byte", hex("FD"), false},
                {"3 bytes", hex("FD F8 F8"), false},
                {"no extensions", hex("FD F8 F8 00"), true},
                {"fields 0..2 are not examined", hex("00 00 00 00"), true},
                {"extension of length 0", hex("FD F8 F8 01 00 00"), false},
                {"two extensions", hex("FD F8 F8 02 00 01 6D 00 02 6D 6D"), true},
                {"second extension missing", hex("FD F8 F8 02 00 01 6D"), false},
                {"bytes after the last extension", hex("FD F8 F8 01 00 01 6D EE EE"), true},
            });
}

// A 23-byte HEVC record head announcing `arrays` arrays.
std::vector<uint8_t> hevc_head(uint8_t arrays) {
  std::vector<uint8_t> head =
      hex("01 01 60 00 00 00 90 00 00 00 00 00 1E F0 00 FC FD F8 F8 00 00 0F");
  head.push_back(arrays);
  return head;
}

TEST(CheckHevcConfig, Table) {
  const std::vector<uint8_t> vps = hex("A0 00 01 00 02 40 01");
  const std::vector<uint8_t> sps = hex("A1 00 01 00 02 42 01");
  const std::vector<uint8_t> pps = hex("A2 00 01 00 02 44 01");
  std::vector<uint8_t> head22 = hevc_head(0);
  head22.resize(22);
  run_table(
      check_hevc_config,
      {
          {"22 bytes", head22, false},
          {"no arrays", hevc_head(0), false},
          {"vps sps pps", test::concat({hevc_head(3), vps, sps, pps}), true},
          {"version 0",
           [&] {
             auto r = test::concat({hevc_head(3), vps, sps, pps});
             r[0] = 0;
             return r;
           }(),
           false},
          {"no pps array", test::concat({hevc_head(2), vps, sps}), false},
          {"no sps array", test::concat({hevc_head(2), vps, pps}), false},
          {"three announced, two present", test::concat({hevc_head(3), vps, sps}), false},
          {"array head cut short", test::concat({hevc_head(3), vps, sps, hex("A2 00")}), false},
          {"empty array counts as an array",
           test::concat({hevc_head(4), vps, hex("27 00 00"), sps, pps}), true},
          {"unit of length 0", test::concat({hevc_head(3), vps, sps, hex("A2 00 01 00 00")}),
           false},
          {"unit cut short", test::concat({hevc_head(3), vps, sps, hex("A2 00 01 00 03 44 01")}),
           false},
          {"nal type is the low 6 bits",
           test::concat({hevc_head(2), hex("E1 00 01 00 01 42"), hex("62 00 01 00 01 44")}), true},
          {"sps and pps in one array each with two units",
           test::concat(
               {hevc_head(2), hex("21 00 02 00 01 42 00 01 42"), hex("22 00 01 00 01 44")}),
           true},
          {"bytes after the last array", test::concat({hevc_head(2), sps, pps, hex("FF FF")}),
           true},
      });
}

// A length field in a real record: where it sits and how wide it is.
struct LengthField {
  std::string name;
  size_t offset;
  size_t width;  // 1 or 2 bytes, big-endian
};

// Sets the field so its entry reaches one byte past the end of the record
// and checks that the record then fails; the unchanged record must pass.
void expect_each_field_past_the_end_fails(
    Check check, const std::vector<uint8_t> &record, const std::vector<LengthField> &fields,
    const std::function<size_t(const LengthField &)> &needed) {
  {
    ExactBytes bytes(record);
    ASSERT_TRUE(check(bytes.data(), bytes.size()));
  }
  for (const LengthField &field : fields) {
    SCOPED_TRACE(field.name);
    std::vector<uint8_t> changed = record;
    const size_t value = needed(field);
    ASSERT_LT(value, size_t{1} << (8 * field.width));
    for (size_t i = 0; i < field.width; ++i) {
      changed[field.offset + i] = static_cast<uint8_t>(value >> (8 * (field.width - 1 - i)));
    }
    ExactBytes bytes(changed);
    EXPECT_FALSE(check(bytes.data(), bytes.size()));
  }
}

// Every proper prefix of a real record fails, without reading past it.
void expect_every_prefix_fails(Check check, const std::vector<uint8_t> &record, size_t from = 0) {
  for (size_t n = from; n < record.size(); ++n) {
    SCOPED_TRACE(n);
    ExactBytes bytes(std::span<const uint8_t>(record).first(n));
    EXPECT_FALSE(check(bytes.data(), bytes.size()));
  }
}

TEST(RealRecords, X264HighProfileAvcC) {
  const std::vector<uint8_t> avcc = test::media_data_file("x264_high.avcc");
  ASSERT_EQ(avcc.size(), 46u);
  ASSERT_EQ(avcc[1], 100) << "High profile";
  // 01 64 00 0A FF E1 | SPS length at 6 (25 bytes) | PPS count at 33 | PPS length
  // at 34 (6 bytes) | tail at 42: FD F8 F8 00 (no SPS extensions).
  const std::vector<LengthField> fields = {
      {"sps length", 6, 2}, {"pps length", 34, 2}, {"sps extension count", 45, 1}};
  expect_each_field_past_the_end_fails(check_avc_config, avcc, fields, [&](const LengthField &f) {
    if (f.width == 1) return size_t{1};  // one extension announced, none present
    return avcc.size() - (f.offset + 2) + 1;
  });
  // A prefix that ends exactly after the PPS has an empty tail and is a
  // complete record; every other prefix is cut short.
  for (size_t n = 0; n < avcc.size(); ++n) {
    SCOPED_TRACE(n);
    ExactBytes bytes(std::span<const uint8_t>(avcc).first(n));
    EXPECT_EQ(check_avc_config(bytes.data(), bytes.size()), n == 42);
  }
  // More SPS than present.
  std::vector<uint8_t> more_sps = avcc;
  more_sps[5] = 0xE2;
  ExactBytes bytes(more_sps);
  EXPECT_FALSE(check_avc_config(bytes.data(), bytes.size()));
}

TEST(RealRecords, AacAudioSpecificConfig) {
  const std::vector<uint8_t> asc = test::media_data_file("aac_lc.asc");
  ASSERT_EQ(test::to_hex(asc), "12 10 56 e5 00");
  ExactBytes whole(asc);
  EXPECT_TRUE(check_aac_asc(whole.data(), whole.size()));
  // 13 bits are all the check needs: 1 byte fails, 2 and more pass.
  for (size_t n = 0; n <= asc.size(); ++n) {
    SCOPED_TRACE(n);
    ExactBytes bytes(std::span<const uint8_t>(asc).first(n));
    EXPECT_EQ(check_aac_asc(bytes.data(), bytes.size()), n >= 2);
  }
  // With frequency index 15 the record needs 37 bits: its 5 bytes hold them,
  // 4 bytes do not.
  std::vector<uint8_t> explicit_frequency = asc;
  explicit_frequency[0] = 0x17;
  explicit_frequency[1] = 0x90;
  ExactBytes five(explicit_frequency);
  EXPECT_TRUE(check_aac_asc(five.data(), five.size()));
  ExactBytes four(std::span<const uint8_t>(explicit_frequency).first(4));
  EXPECT_FALSE(check_aac_asc(four.data(), four.size()));
}

TEST(RealRecords, X265HvcC) {
  const std::vector<uint8_t> hvcc = test::media_data_file("x265.hvcc");
  ASSERT_EQ(hvcc.size(), 110u);
  ASSERT_EQ(hvcc[22], 3) << "VPS, SPS and PPS arrays";
  // Arrays at 23: VPS (numNalus at 24, unit length at 26, 24 bytes), SPS
  // (numNalus at 53, length at 55, 41 bytes), PPS (numNalus at 99, length at
  // 101, 7 bytes), ending at 110.
  const std::vector<LengthField> fields = {
      {"vps unit length", 26, 2}, {"sps unit length", 55, 2}, {"pps unit length", 101, 2},
      {"vps count", 24, 2},       {"sps count", 53, 2},       {"pps count", 99, 2},
      {"array count", 22, 1},
  };
  const std::vector<size_t> unit_length_at = {26, 55, 101};
  expect_each_field_past_the_end_fails(check_hevc_config, hvcc, fields, [&](const LengthField &f) {
    if (f.name == "array count") return size_t{4};  // a fourth array, not present
    if (f.name.find("count") != std::string::npos) {
      // One unit more than present: the next unit's length field starts at
      // the following array (or at the end) and the walk runs out.
      return size_t{2};
    }
    return hvcc.size() - (f.offset + 2) + 1;
  });
  expect_every_prefix_fails(check_hevc_config, hvcc);
}

}  // namespace
}  // namespace kavrel::media::codec_config
