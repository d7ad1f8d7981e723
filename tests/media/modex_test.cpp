// ModEx stripping over hand-built prefixes: both size forms, cut-short
// records and the 32-record limit, with modex_head describing each result.
#include "media/modex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "media/fixtures.h"
#include "support/bytes.h"

namespace kavrel::media {
namespace {

using test::ExactBytes;
using test::hex;

// n records of one data byte each; every type byte but the last names ModEx
// (0x07), the last names last_type.
std::vector<uint8_t> chained(uint8_t first, int n, uint8_t last_type, std::string_view tail) {
  // For example, first 97, two records, last type 01 and tail 4F give 97 00 A0 17 00 A1 01 4F.
  // Each record takes three bytes, so the last type byte sits at offset 3n.
  std::vector<uint8_t> out{first};
  for (int i = 0; i < n; ++i) {
    out.push_back(0x00);  // size 0: one data byte
    // Each record gets its own data byte, and the longest chain used, 33 records, ends at C0, well
    // inside a byte.
    out.push_back(static_cast<uint8_t>(0xA0 + i));
    out.push_back(i + 1 == n ? last_type : 0x17);  // a ModEx type in the high nibble is ignored
  }
  std::vector<uint8_t> rest = hex(tail);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A record with the 16-bit size form announcing size + 1 data bytes.
std::vector<uint8_t> wide_record(uint8_t first, uint16_t size, size_t data_present, uint8_t type,
                                 std::string_view tail) {
  // The filler covers the four header bytes as well, and these are overwritten next. The number of
  // data bytes present is separate from the announced size so that a row can fall short: size
  // 0x0100 announces 257, and with 256 present the type byte is taken as the last data byte and no
  // type is left.
  std::vector<uint8_t> out(4 + data_present, 0x5A);
  out[0] = first;
  // A size byte of FF selects the 16-bit form, so the short form reaches only up to FE, which is
  // 255 data bytes.
  out[1] = 0xFF;
  // The size is stored high byte first, so 0x0100 becomes 01 00.
  out[2] = static_cast<uint8_t>(size >> 8);
  out[3] = static_cast<uint8_t>(size);
  out.push_back(type);
  std::vector<uint8_t> rest = hex(tail);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

struct Row {
  const char *name;
  std::vector<uint8_t> bytes;
  // Only the bit with value 4 matters for stripping. Masks 0x03 and 0 leave the message alone,
  // while 0xFFFFFFFF strips it.
  uint32_t caps;
  // Decides how the first byte is read. 0x87 counts as ModEx only when this is true, while 0x97
  // does either way.
  bool video;
  std::optional<std::vector<uint8_t>> want;  // none: the input itself
};

// modex_head describes the message strip_modex builds, without building it.
void expect_head_describes(const ExactBytes &bytes, uint32_t caps, bool video,
                           const ModexStripped &out) {
  const ModexHead head = modex_head(bytes.data(), bytes.size(), caps, video);
  // An ASSERT in a helper returns from the helper only, so the calling test goes on with its own
  // checks after a mismatch.
  ASSERT_EQ(head.stripped(), out.rebuilt());
  if (!head.stripped()) {
    // An unstripped head reports the input's own first byte, or 0 for empty input. The size is
    // tested first because an empty input has no byte to read.
    EXPECT_EQ(head.first, bytes.size() == 0 ? 0 : bytes.data()[0]);
    return;
  }
  // The described message is the new first byte followed by the input from offset rest. For 97 00
  // AB 01 4F and so on, first is 91 and rest is 4, just past the type byte.
  std::vector<uint8_t> described = {head.first};
  described.insert(described.end(), bytes.data() + head.rest, bytes.data() + bytes.size());
  EXPECT_EQ(test::to_hex(described), test::to_hex(out.bytes()));
}

// The new first byte takes its high nibble from the old one and its low nibble from the last type
// byte, so A7 with type 03 becomes A3. In 97 00 11 07 01 22 33 01, the first record has one data
// byte and type 7, which announces another; the second has two data bytes and type 1, which ends
// the chain and gives 91. If a record is cut short anywhere, the whole message stays as it was,
// including records already walked.
TEST(StripModex, Table) {
  const std::vector<uint8_t> opus_frame = hex("4F707573 FC FF FE");
  const Row rows[] = {
      {"audio one record", hex("97 00 AB 01 4F707573 FC FF FE"), 4, false,
       test::concat({hex("91"), opus_frame})},
      {"audio with the video flag", hex("97 00 AB 01 4F707573 FC"), 4, true, hex("91 4F707573 FC")},
      {"video keyframe, two records", hex("97 00 11 07 01 22 33 01 61766331 000000 65"), 4, true,
       hex("91 61766331 000000 65")},
      {"video keeps its frame type", hex("A7 00 11 03 76703039 AA"), 4, true,
       hex("A3 76703039 AA")},
      {"type byte is the last byte", hex("97 00 11 01"), 4, false, hex("91")},
      {"data size counts one more", hex("97 02 11 22 33 00 4F707573"), 4, false,
       hex("90 4F707573")},
      {"ends inside the data", hex("97 02 11 22"), 4, false, std::nullopt},
      {"ends just before the type byte", hex("97 02 11 22 33"), 4, false, std::nullopt},
      {"ends after the first byte", hex("97"), 4, false, std::nullopt},
      {"second record missing", hex("97 00 11 07"), 4, false, std::nullopt},
      {"16-bit size cut short", hex("97 FF 01"), 4, false, std::nullopt},
      {"16-bit size with nothing after", hex("97 FF 00 00"), 4, false, std::nullopt},
      {"16-bit form", wide_record(0x97, 0x0100, 257, 0x01, "4F707573"), 4, false,
       hex("91 4F707573")},
      {"16-bit form one data byte short", wide_record(0x97, 0x0100, 256, 0x01, ""), 4, false,
       std::nullopt},
      {"31 modex records then a real one", chained(0x97, 32, 0x01, "4F707573 01"), 4, false,
       hex("91 4F707573 01")},
      {"32 records all modex", chained(0x97, 32, 0x07, "01 4F707573"), 4, false, std::nullopt},
      {"mask without the modex bit", hex("97 00 AB 01 4F707573"), 0x03, false, std::nullopt},
      {"mask 0", hex("97 00 AB 01 4F707573"), 0, true, std::nullopt},
      {"a mask with other bits too", hex("97 00 AB 01 4F707573"), 0xFFFFFFFF, false,
       hex("91 4F707573")},
      {"video byte without the video flag", hex("87 00 AB 01 61766331"), 4, false, std::nullopt},
      {"video byte with the video flag", hex("87 00 AB 01 61766331"), 4, true, hex("81 61766331")},
      {"not modex", hex("91 4F707573"), 4, false, std::nullopt},
      {"legacy byte 0x07", hex("07 00 AB 01"), 4, true, std::nullopt},
      {"empty", {}, 4, true, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ExactBytes bytes(row.bytes);
    ModexStripped out = strip_modex(bytes.data(), bytes.size(), row.caps, row.video);
    expect_head_describes(bytes, row.caps, row.video, out);
    EXPECT_LE(out.size(), bytes.size());
    if (!row.want) {
      EXPECT_FALSE(out.rebuilt());
      // An unchanged result points into the caller's buffer and holds no copy, so that buffer must
      // outlive it.
      EXPECT_EQ(out.data(), bytes.data());
      EXPECT_EQ(out.size(), bytes.size());
    } else {
      EXPECT_TRUE(out.rebuilt());
      EXPECT_EQ(test::to_hex(out.bytes()), test::to_hex(*row.want));
    }
  }
}

TEST(StripModex, ChainLengthsUpToTheLimit) {
  // Exactly 32 records are walked: 1..32 records ending in a real type strip,
  // a 33rd record is never reached.
  for (int n = 1; n <= 33; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> msg = chained(0x97, n, 0x01, "4F707573");
    ExactBytes bytes(msg);
    ModexStripped out = strip_modex(bytes.data(), bytes.size(), kCapsExModEx, false);
    expect_head_describes(bytes, kCapsExModEx, false, out);
    // The loop goes one past the limit to reach the other branch. If the limit is raised, the loop
    // bound has to grow with it, or the refusal is no longer tested.
    if (n <= kMaxModExRecords) {
      ASSERT_TRUE(out.rebuilt());
      // The result is the same for each length, since every record is removed and only the last
      // type reaches the first byte.
      EXPECT_EQ(test::to_hex(out.bytes()), "91 4f 70 75 73");
    } else {
      EXPECT_FALSE(out.rebuilt());
    }
  }
}

TEST(StripModex, EveryPrefixIsUnchangedUntilTheTypeByte) {
  // Mixes both size forms. Size 03 covers four data bytes and type 07 follows at offset 6; then FF
  // 00 01 covers two data bytes, and type 01 ends the chain.
  const std::vector<uint8_t> msg = hex("A7 03 01 02 03 04 07 FF 00 01 AA BB 01 61766331 0000 0065");
  // The last type byte sits at offset 12.
  for (size_t n = 0; n <= msg.size(); ++n) {
    SCOPED_TRACE(n);
    ExactBytes bytes(std::span<const uint8_t>(msg).first(n));
    ModexStripped out = strip_modex(bytes.data(), bytes.size(), kCapsExModEx, true);
    expect_head_describes(bytes, kCapsExModEx, true, out);
    // A prefix of 12 bytes stops just before the last type byte and stays unchanged. One of 13
    // bytes includes it and strips to the single byte A1.
    EXPECT_EQ(out.rebuilt(), n > 12);
    if (out.rebuilt()) {
      // Bytes 1 to 12 hold the records and are dropped, so the result is always 12 bytes shorter
      // than the prefix.
      EXPECT_EQ(out.size(), n - 12);
      EXPECT_EQ(out.bytes()[0], 0xA1);
    }
  }
}

TEST(StripModex, RebuiltBytesSurviveMovesAndCanBeTaken) {
  const std::vector<uint8_t> msg = hex("97 00 AB 01 4F707573 FC");
  ModexStripped out = strip_modex(msg.data(), msg.size(), kCapsExModEx, false);
  // The bytes must still be reachable through the new object after the move, so its view may not
  // refer to storage left behind in the old one.
  ModexStripped moved = std::move(out);
  ASSERT_TRUE(moved.rebuilt());
  EXPECT_EQ(test::to_hex(moved.bytes()), "91 4f 70 75 73 fc");
  // Taking the bytes needs an rvalue, which marks the object as given up; the vector is then the
  // caller's own.
  std::vector<uint8_t> kept = std::move(moved).take_rebuilt();
  EXPECT_EQ(test::to_hex(kept), "91 4f 70 75 73 fc");

  // Two bytes end before the first data byte, so nothing is rebuilt. Taking then gives an empty
  // vector and not a copy of the input. A stripped message has at least its first byte, so empty
  // can only mean unchanged.
  ModexStripped borrowed = strip_modex(msg.data(), 2, kCapsExModEx, false);
  EXPECT_TRUE(std::move(borrowed).take_rebuilt().empty());
}

}  // namespace
}  // namespace kavrel::media
