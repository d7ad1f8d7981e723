// connect and its _result: field limits, capability keys that fail and are
// skipped, ffmpeg's own connect commands, the Enhanced RTMP negotiation end
// to end, and round trips through the encoder.
#include "message/connect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ertmp/connect_amf.h"
#include "message/command.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/fixture.h"

namespace kavrel::message::command {
namespace {

using buffer::ByteBuffer;
using buffer::ByteReader;
using ertmp::ErtmpCaps;
using ertmp::FourCcEntry;
using test::Amf;
using test::Exact;
using test::hex;
using test::to_hex;

// Builds AMF0 bodies one value at a time, runs them through decode_connect or
// decode_connect_result, and compares the result code and decoded fields with hand-written
// expectations. connect_head leaves the command object open, so a test can add properties and
// close it through connect_with, or stop early to get a body that is cut. The _result builders
// split the same way: result_head ends after the first object and result_with_info adds the
// second. The tests share these builders but no state, so their order does not matter.
Amf connect_head(double txn = 1) { return std::move(Amf().str("connect").num(txn).obj()); }

// properties must hold key and value pairs only: the object marker comes from connect_head and the
// end marker is added here. A value cut short inside properties is therefore still followed by the
// three end-marker bytes, 00 00 09.
std::vector<uint8_t> connect_with(const Amf &properties) {
  return connect_head().raw(properties.bytes()).end().bytes();
}

// object_encoding starts at -1, a value the tables do not use, so a row that expects 0 for an
// absent objectEncoding also proves that the decoder wrote the 0 itself.
struct Decoded {
  Result rc;
  ConnectRequest request;
  double object_encoding = -1;
};

// The exact-size copy is destroyed on return, so the tests read the request after its input is
// gone. The texts in it have to be held by the request, not point into the body.
Decoded decode(std::span<const uint8_t> bytes) {
  Exact body(bytes);
  ByteReader r = body.reader();
  Decoded d;
  d.rc = decode_connect(r, d.request, d.object_encoding);
  return d;
}

// Callers assert that the returned bytes are not empty before they decode, so an unusable fixture
// shows up as such and not as a decoder failure.
std::vector<uint8_t> fixture(const std::string &name) {
  return test::read_fixture("message/" + name);
}

TEST(ConnectDecodeTest, TextFieldLimits) {
  struct Row {
    const char *name;
    Amf properties;
    Result expected;
  };
  // A length field cut short: the body ends there.
  EXPECT_EQ(decode(connect_head().key("app").raw_hex("02 00").bytes()).rc, Result::Amf);
  const std::vector<Row> rows = {
      {"app of 255 bytes", Amf().prop_str("app", std::string(255, 'a')), Result::Ok},
      {"app of 256 bytes", Amf().prop_str("app", std::string(256, 'a')), Result::Amf},
      {"app with a NUL", Amf().prop_str("app", std::string("li\0ve", 5)), Result::Amf},
      {"app cut", Amf().key("app").raw_hex("02 00 10 61 62"), Result::Io},
      {"tcUrl of 511 bytes", Amf().prop_str("tcUrl", std::string(511, 't')), Result::Ok},
      // Texts that are only logged are cut to fit (LoggedTextsKeepWhatFits).
      {"tcUrl of 512 bytes", Amf().prop_str("tcUrl", std::string(512, 't')), Result::Ok},
      {"pageUrl of 512 bytes", Amf().prop_str("pageUrl", std::string(512, 'p')), Result::Ok},
      {"swfUrl of 512 bytes", Amf().prop_str("swfUrl", std::string(512, 's')), Result::Ok},
      {"flashVer of 63 bytes", Amf().prop_str("flashVer", std::string(63, 'f')), Result::Ok},
      {"flashVer of 64 bytes", Amf().prop_str("flashVer", std::string(64, 'f')), Result::Ok},
      {"tcUrl with a NUL", Amf().prop_str("tcUrl", std::string("rtmp://h/\0x", 11)), Result::Amf},
      {"tcUrl with a NUL past where it is cut",
       Amf().prop_str("tcUrl", std::string(600, 't') + std::string(1, '\0')), Result::Amf},
      {"flashVer cut", Amf().key("flashVer").raw_hex("02 00 50 61 62"), Result::Io},
      // Unknown Strings are skipped, whatever they hold.
      {"unknown String of 4000 bytes", Amf().prop_str("other", std::string(4000, 'o')), Result::Ok},
      {"unknown String with a NUL", Amf().prop_str("type", std::string("a\0b", 3)), Result::Ok},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(connect_with(row.properties)).rc, row.expected);
  }
}

// tcUrl, pageUrl, swfUrl and flashVer are only logged: a text too long for
// its field keeps what fits, never half a UTF-8 sequence, and says it was
// cut. app keeps its limit (TextFieldLimits).
TEST(ConnectDecodeTest, LoggedTextsKeepWhatFits) {
  // text is what goes on the wire under key, kept is what the request must hold afterwards, and
  // cut is the flag expected for that one field.
  struct Row {
    const char *name;
    const char *key;
    std::string text;
    std::string kept;
    bool cut;
  };
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  // The fill constructor of std::string repeats a single byte, so multi-byte sequences need their
  // own loop.
  auto times = [](const std::string &s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The part before the token value is 20 bytes, so the whole text is 620 bytes and the 511 that
  // are kept end after 491 of the 600 k's.
  const std::string token = "rtmp://h/live?token=" + std::string(600, 'k');
  // The limits are 511 bytes for the three URLs and 63 for flashVer. The pairs around a cut differ
  // by one byte of prefix: 9 + 2 x 251 = 511 and 9 + 3 x 18 = 63 fill the field exactly, while a
  // 10-byte prefix makes the last sequence straddle the limit, so it is dropped whole. In the
  // stray-byte row 62 + 1 = 63 bytes stay, since a continuation byte without a lead byte is not a
  // sequence to step back over.
  const Row rows[] = {
      {"tcUrl that fits", "tcUrl", std::string(511, 't'), std::string(511, 't'), false},
      {"tcUrl one byte too long", "tcUrl", std::string(512, 't'), std::string(511, 't'), true},
      {"tcUrl with a token", "tcUrl", token, token.substr(0, 511), true},
      {"tcUrl of 65535 bytes", "tcUrl", std::string(65535, 't'), std::string(511, 't'), true},
      {"pageUrl", "pageUrl", std::string(700, 'p'), std::string(511, 'p'), true},
      {"swfUrl", "swfUrl", std::string(512, 's'), std::string(511, 's'), true},
      {"flashVer", "flashVer", std::string(64, 'f'), std::string(63, 'f'), true},
      // 10 + 2 x 250 bytes: the 511th byte would start the 251st sequence.
      {"2-byte sequence at the cut", "tcUrl", "rtmp://h/x" + times(e_acute, 300),
       "rtmp://h/x" + times(e_acute, 250), true},
      {"2-byte sequence ending at the cut", "tcUrl", "rtmp://h/" + times(e_acute, 300),
       "rtmp://h/" + times(e_acute, 251), true},
      // 10 + 3 x 17 = 61 bytes; the 18th sequence would end at byte 64.
      {"3-byte sequence cut after its second byte", "flashVer", "FMLE/3.0 x" + times(euro, 20),
       "FMLE/3.0 x" + times(euro, 17), true},
      {"3-byte sequence ending at the cut", "flashVer", "FMLE/3.0 " + times(euro, 20),
       "FMLE/3.0 " + times(euro, 18), true},
      // 10 + 4 x 13 = 62 bytes.
      {"4-byte sequence cut after its first byte", "flashVer", "FMLE/3.0 x" + times(clef, 20),
       "FMLE/3.0 x" + times(clef, 13), true},
      // Invalid bytes are kept as they are; the log line replaces them.
      {"stray continuation bytes at the cut", "flashVer", std::string(62, 'f') + "\x80\x80\x80",
       std::string(62, 'f') + "\x80", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // app goes in first, so the check on it below would also catch a long text that spilled over
    // into another field.
    Decoded d = decode(connect_with(Amf().prop_str("app", "live").prop_str(row.key, row.text)));
    ASSERT_EQ(d.rc, Result::Ok);
    EXPECT_STREQ(d.request.app, "live");
    const std::string key = row.key;
    // The chain ends in flash_ver without testing for it, so a row with a new key needs a branch
    // here or it is compared with the wrong field.
    const char *field = key == "tcUrl"     ? d.request.tc_url
                        : key == "pageUrl" ? d.request.page_url
                        : key == "swfUrl"  ? d.request.swf_url
                                           : d.request.flash_ver;
    EXPECT_EQ(std::string(field), row.kept);
    // A row sets just one of the four texts, so the other three flags must stay false. This
    // catches a cut that is recorded under the wrong field.
    EXPECT_EQ(d.request.tc_url_cut, key == "tcUrl" && row.cut);
    EXPECT_EQ(d.request.page_url_cut, key == "pageUrl" && row.cut);
    EXPECT_EQ(d.request.swf_url_cut, key == "swfUrl" && row.cut);
    EXPECT_EQ(d.request.flash_ver_cut, key == "flashVer" && row.cut);
  }
  // A later text replaces an earlier one, its flag too.
  Decoded d = decode(connect_with(
      Amf().prop_str("tcUrl", std::string(600, 't')).prop_str("tcUrl", "rtmp://h/live")));
  ASSERT_EQ(d.rc, Result::Ok);
  EXPECT_STREQ(d.request.tc_url, "rtmp://h/live");
  EXPECT_FALSE(d.request.tc_url_cut);
}

TEST(ConnectDecodeTest, FieldsAndTypes) {
  // The values differ from field to field, so two keys stored in each other's place would fail.
  // objectEncoding is not part of the request and comes back through its own output parameter.
  Decoded d = decode(connect_with(Amf()
                                      .prop_str("app", "live")
                                      .prop_str("tcUrl", "rtmp://h/live")
                                      .prop_str("pageUrl", "http://p")
                                      .prop_str("swfUrl", "http://s")
                                      .prop_str("flashVer", "FMLE/3.0")
                                      .prop_num("audioCodecs", 3191)
                                      .prop_num("videoCodecs", 252)
                                      .prop_num("objectEncoding", 3)));
  ASSERT_EQ(d.rc, Result::Ok);
  EXPECT_STREQ(d.request.name, "connect");
  EXPECT_EQ(d.request.transaction_id, 1);
  EXPECT_STREQ(d.request.app, "live");
  EXPECT_STREQ(d.request.tc_url, "rtmp://h/live");
  EXPECT_STREQ(d.request.page_url, "http://p");
  EXPECT_STREQ(d.request.swf_url, "http://s");
  EXPECT_STREQ(d.request.flash_ver, "FMLE/3.0");
  EXPECT_EQ(d.request.audio_codecs, 3191);
  EXPECT_EQ(d.request.video_codecs, 252);
  EXPECT_EQ(d.object_encoding, 3);
  EXPECT_FALSE(d.request.has_ertmp());

  struct Row {
    const char *name;
    Amf properties;
    std::string app;
    double object_encoding;
  };
  // Keys match by exact case, a value of the wrong type is skipped without failing the connect,
  // and the last of two equal keys wins. The nested row holds an object with an array inside it:
  // app is found afterwards only if the skip consumes both levels, including the inner end marker.
  const std::vector<Row> rows = {
      {"app as a Number leaves it empty", Amf().prop_num("app", 5), "", 0},
      {"App is another key", Amf().prop_str("App", "x"), "", 0},
      {"later app replaces earlier", Amf().prop_str("app", "one").prop_str("app", "two"), "two", 0},
      {"objectEncoding as a String is skipped", Amf().prop_str("objectEncoding", "3"), "", 0},
      {"later objectEncoding replaces earlier",
       Amf().prop_num("objectEncoding", 3).prop_num("objectEncoding", 0), "", 0},
      {"nested values skipped",
       Amf().key("x").obj().key("y").strict(1).num(1).end().prop_str("app", "after"), "after", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Decoded r = decode(connect_with(row.properties));
    ASSERT_EQ(r.rc, Result::Ok);
    EXPECT_EQ(std::string(r.request.app), row.app);
    EXPECT_EQ(r.object_encoding, row.object_encoding);
  }
}

TEST(ConnectDecodeTest, CodecNumbers) {
  struct Row {
    double value;
    int32_t expected;
  };
  const std::vector<Row> rows = {
      {7.9, 7},
      {-7.9, -7},
      {-1e10, INT32_MIN},
      {1e10, INT32_MAX},
      {std::nan(""), 0},
      {INFINITY, INT32_MAX},
      {-INFINITY, INT32_MIN},
      {2147483647.0, INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-0.0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.value);
    // Both codec fields get the same number, so one pass over the table shows that they follow the
    // same conversion.
    Decoded d = decode(
        connect_with(Amf().prop_num("audioCodecs", row.value).prop_num("videoCodecs", row.value)));
    ASSERT_EQ(d.rc, Result::Ok);
    EXPECT_EQ(d.request.audio_codecs, row.expected);
    EXPECT_EQ(d.request.video_codecs, row.expected);
  }
  // Not a Number: the field stays zero.
  Decoded d = decode(connect_with(Amf().prop_str("audioCodecs", "7")));
  ASSERT_EQ(d.rc, Result::Ok);
  EXPECT_EQ(d.request.audio_codecs, 0);
}

TEST(ConnectDecodeTest, StructuralFailures) {
  // The keys are distinct and unknown to the decoder, so the two objects differ only in their
  // count. 256 properties are the most that pass, and skipped ones count as well.
  Amf props257;
  for (int i = 0; i < 257; ++i) props257.key(fmt::format("k{}", i)).null();
  Amf props256;
  for (int i = 0; i < 256; ++i) props256.key(fmt::format("k{}", i)).null();
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
    double txn;  // as left in the request
  };
  // The transaction id is stored as soon as it is read and survives a later failure, so rows that
  // break inside the command object still show 6. It stays 0 when the name or the id itself is
  // refused. Bodies that stop short give Io: "00 40" is a Number marker with one of its eight
  // bytes. Bad markers, wrong types and exceeded limits give Amf.
  const std::vector<Row> rows = {
      {"256 properties", connect_with(props256), Result::Ok, 1},
      {"257 properties", connect_with(props257), Result::Amf, 1},
      {"ends after the transaction id", Amf().str("connect").num(6).bytes(), Result::Io, 6},
      {"command object a Null", Amf().str("connect").num(6).null().bytes(), Result::Amf, 6},
      {"no end marker", connect_head(6).prop_str("app", "a").bytes(), Result::Io, 6},
      {"key of 256 bytes", connect_with(Amf().key(std::string(256, 'k')).null()), Result::Amf, 1},
      {"value marker 0x12", connect_with(Amf().key("app").u8(0x12)), Result::Amf, 1},
      {"value missing", connect_head(6).key("app").bytes(), Result::Io, 6},
      {"unknown Number cut", connect_head(6).key("objectEncoding").raw_hex("00 40").bytes(),
       Result::Io, 6},
      {"transaction id a String", Amf().str("connect").str("1").obj().end().bytes(), Result::Amf,
       0},
      {"name of 64 bytes", Amf().str(std::string(64, 'c')).num(1).obj().end().bytes(), Result::Amf,
       0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Decoded d = decode(row.body);
    EXPECT_EQ(d.rc, row.expected);
    EXPECT_EQ(d.request.transaction_id, row.txn);
  }
}

// Every prefix of a sound connect is refused: nothing is taken from bytes
// that did not arrive (exact-size copies catch an over-read).
TEST(ConnectDecodeTest, EveryTruncationFails) {
  // One body mixes the shapes that can be cut: String, Number, strict array, nested object and
  // Long String. The Long String for reconnect has exactly 8 bytes, the length that reads.
  std::vector<uint8_t> whole = connect_with(Amf()
                                                .prop_str("app", "live")
                                                .key("fourCcList")
                                                .strict(2)
                                                .str("avc1")
                                                .str("*")
                                                .prop_num("capsEx", 3)
                                                .key("videoFourCcInfoMap")
                                                .obj()
                                                .prop_num("hvc1", 4)
                                                .end()
                                                .key("reconnect")
                                                .long_str(std::string(8, '\1')));
  // The full body must decode first; otherwise the prefixes could fail for an unrelated reason and
  // the loop would prove nothing.
  ASSERT_EQ(decode(whole).rc, Result::Ok);
  // n stops one short of the full size, so the last prefix lacks only the final 09 of the end
  // marker. That one must fail too, although all properties have arrived.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(decode(std::span<const uint8_t>(whole.data(), n)).rc, Result::Ok);
  }
}

// A capability value that does not read is skipped; the key counts as absent
// and the properties after it still decode.
TEST(ConnectDecodeTest, MalformedCapabilitiesAreSkipped) {
  struct Row {
    const char *name;
    Amf property;
    Result expected;
  };
  // The lambda is called on the spot because a loop cannot stand inside an initializer list. The
  // three failing rows show where tolerance ends: a value can be skipped only if its extent can be
  // worked out. In the cut list the element announces 0x00FF = 255 bytes, more than the rest of
  // the body holds, so the skip gives Io. An unsupported type and an unknown marker keep their own
  // codes.
  const std::vector<Row> rows = {
      {"fourCcList as a Number", Amf().key("fourCcList").num(5), Result::Ok},
      {"fourCcList of 17",
       [] {
         Amf a = Amf().key("fourCcList").strict(17);
         for (int i = 0; i < 17; ++i) a.str("avc1");
         return a;
       }(),
       Result::Ok},
      {"fourCcList element of 8 bytes", Amf().key("fourCcList").strict(1).str("avc1avc1"),
       Result::Ok},
      {"capsEx as a Long String of 7 bytes", Amf().key("capsEx").long_str("1234567"), Result::Ok},
      {"capsEx as a Long String of 5000 bytes",
       Amf().key("capsEx").long_str(std::string(5000, 'x')), Result::Ok},
      {"capsEx as a String", Amf().key("capsEx").str("3"), Result::Ok},
      {"capsEx 3.5", Amf().key("capsEx").num(3.5), Result::Ok},
      {"capsEx object with a bad hint",
       Amf().key("capsEx").obj().prop_num("videoCodecId", 7.5).end(), Result::Ok},
      {"reconnect of 9 bytes", Amf().key("reconnect").str("123456789"), Result::Ok},
      {"reconnect as a Number", Amf().key("reconnect").num(1), Result::Ok},
      {"map with a 2-byte key", Amf().key("videoFourCcInfoMap").obj().prop_num("av", 4).end(),
       Result::Ok},
      {"map as a Null", Amf().key("videoFourCcInfoMap").null(), Result::Ok},
      // Skipping then fails by itself: those still fail the connect.
      {"fourCcList cut while skipping", Amf().key("fourCcList").raw_hex("0A 00 00 00 01 02 00 FF"),
       Result::Io},
      {"capsEx unsupported type", Amf().key("capsEx").u8(0x0D), Result::Unsupported},
      {"capsEx marker 0x12", Amf().key("capsEx").u8(0x12), Result::Amf},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Amf props;
    // The bad property comes first and app second. app reads as "after" only if the skip lands
    // right behind the bad value, wherever the capability reader gave up inside it.
    props.raw(row.property.bytes()).prop_str("app", "after");
    Decoded d = decode(connect_with(props));
    ASSERT_EQ(d.rc, row.expected);
    // A connect that fails makes no promise about its other fields here, so only the result code
    // is compared for those rows.
    if (row.expected != Result::Ok) continue;
    EXPECT_FALSE(d.request.has_ertmp());
    EXPECT_STREQ(d.request.app, "after");
  }
  // A later bad value of a key that read well before counts as absent too.
  Decoded d = decode(connect_with(Amf().prop_num("capsEx", 3).key("capsEx").str("x")));
  ASSERT_EQ(d.rc, Result::Ok);
  EXPECT_FALSE(d.request.has_caps_ex);
}

TEST(ConnectDecodeTest, FfmpegPublisher) {
  std::vector<uint8_t> bytes = fixture("ffmpeg-publish-1-connect.bin");
  ASSERT_FALSE(bytes.empty());
  Decoded d = decode(bytes);
  ASSERT_EQ(d.rc, Result::Ok);
  EXPECT_STREQ(d.request.name, "connect");
  EXPECT_EQ(d.request.transaction_id, 1);
  EXPECT_STREQ(d.request.app, "live");
  EXPECT_STREQ(d.request.flash_ver, "FMLE/3.0 (compatible; Lavf59.27.100)");
  std::string tc_url = d.request.tc_url;
  // Only the start and the end of tcUrl are compared, which leaves the port between them open.
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(tc_url.rfind("rtmp://127.0.0.1:", 0), 0u) << tc_url;
  EXPECT_EQ(tc_url.substr(tc_url.size() - 5), "/live") << tc_url;
  EXPECT_STREQ(d.request.page_url, "");
  EXPECT_STREQ(d.request.swf_url, "");
  // Zero is also what the fields hold when the keys do not appear, so these checks do not tell an
  // absent codec number from one sent as 0.
  EXPECT_EQ(d.request.audio_codecs, 0);
  EXPECT_EQ(d.request.video_codecs, 0);
  EXPECT_EQ(d.object_encoding, 0);
  EXPECT_FALSE(d.request.has_ertmp());
  std::string app;
  // The fixed-size field also has to convert to a std::string without an error, and with the same
  // text.
  ASSERT_EQ(buffer_to_string(d.request.app, app), Result::Ok);
  EXPECT_EQ(app, "live");
}

TEST(ConnectDecodeTest, FfmpegPlayer) {
  // The player's connect also carries fpad (a Boolean), capabilities and videoFunction.
  std::vector<uint8_t> bytes = fixture("ffmpeg-play-1-connect.bin");
  ASSERT_FALSE(bytes.empty());
  Decoded d = decode(bytes);
  ASSERT_EQ(d.rc, Result::Ok);
  EXPECT_STREQ(d.request.app, "vod");
  EXPECT_STREQ(d.request.flash_ver, "LNX 9,0,124,2");
  std::string tc_url = d.request.tc_url;
  EXPECT_EQ(tc_url.rfind("rtmp://127.0.0.1:", 0), 0u) << tc_url;
  // Unlike the publisher's connect, this one yields codec numbers other than zero, so the
  // conversion also runs on bytes that did not come from the test builder.
  EXPECT_EQ(d.request.audio_codecs, 4071);
  EXPECT_EQ(d.request.video_codecs, 252);
  EXPECT_EQ(d.object_encoding, 0);
  EXPECT_FALSE(d.request.has_ertmp());
}

// The client's own connect decodes to what it was given.
TEST(ConnectRoundTripTest, EncodeThenDecode) {
  // All four capability keys are set, so the second pass of the loop covers each branch of the
  // encoder that depends on them.
  ErtmpCaps caps;
  caps.has_fourcc_list = true;
  ASSERT_EQ(caps.fourcc_list.push("avc1"), Result::Ok);
  ASSERT_EQ(caps.fourcc_list.push("*"), Result::Ok);
  caps.has_caps_ex = true;
  caps.caps_ex = 0x0F;
  caps.has_video_fourcc_info_map = true;
  caps.video_fourcc_info_map.append(FourCcEntry::of("hvc1"), 6);
  caps.has_reconnect = true;
  // The first value has its top bit set and four different bytes, so a sign extension or a swapped
  // byte order would change it on the way through.
  caps.reconnect = {0xDEADBEEF, 7};
  // The casts give both elements one type; a braced list of nullptr and a plain pointer would not
  // deduce. The null pass runs first and checks a connect without capabilities.
  for (const ErtmpCaps *given :
       {static_cast<const ErtmpCaps *>(nullptr), static_cast<const ErtmpCaps *>(&caps)}) {
    SCOPED_TRACE(given ? "with caps" : "without caps");
    ByteBuffer b = ByteBuffer::create();
    // The codec numbers travel as AMF0 Numbers, which are doubles and hold any int32_t exactly, so
    // -5 and INT32_MAX must come back unchanged.
    ASSERT_EQ(encode_connect(b, "app", "rtmp://h/app", "http://page", "", "FMLE/3.0", -5, INT32_MAX,
                             given),
              Result::Ok);
    Decoded d = decode(b.unread_span());
    ASSERT_EQ(d.rc, Result::Ok);
    EXPECT_STREQ(d.request.app, "app");
    EXPECT_STREQ(d.request.tc_url, "rtmp://h/app");
    EXPECT_STREQ(d.request.page_url, "http://page");
    EXPECT_STREQ(d.request.swf_url, "");
    EXPECT_STREQ(d.request.flash_ver, "FMLE/3.0");
    EXPECT_EQ(d.request.audio_codecs, -5);
    EXPECT_EQ(d.request.video_codecs, INT32_MAX);
    // A null record must leave no capability key in the body, not even an empty one that would
    // read as present.
    EXPECT_EQ(d.request.has_ertmp(), given != nullptr);
    if (given == nullptr) continue;
    EXPECT_TRUE(d.request.has_fourcc_list);
    EXPECT_EQ(d.request.fourcc_list, caps.fourcc_list);
    EXPECT_TRUE(d.request.has_caps_ex);
    EXPECT_EQ(d.request.caps_ex, 0x0Fu);
    EXPECT_TRUE(d.request.has_video_fourcc_info_map);
    EXPECT_EQ(d.request.video_fourcc_info_map, caps.video_fourcc_info_map);
    EXPECT_TRUE(d.request.has_reconnect);
    EXPECT_EQ(d.request.reconnect, caps.reconnect);
  }
}

// The negotiation end to end: a peer's connect, the server's answer and the
// bytes that answer becomes inside the _result.
TEST(ConnectNegotiationTest, PeerCapsAreAnsweredAndWritten) {
  // The peer offers more than the answer grants: an unknown FourCC "xxxx", all eight low bits in
  // capsEx, and masks with bits other than 4. It sends no reconnect, so the answer can be checked
  // for not inventing one.
  std::vector<uint8_t> body = connect_with(Amf()
                                               .prop_str("app", "live")
                                               .key("fourCcList")
                                               .strict(4)
                                               .str("avc1")
                                               .str("xxxx")
                                               .str("*")
                                               .str("Opus")
                                               .prop_num("capsEx", 0xFF)
                                               .key("videoFourCcInfoMap")
                                               .obj()
                                               .prop_num("avc1", 7)
                                               .prop_num("hvc1", 3)
                                               .prop_num("*", 4)
                                               .end());
  Decoded d = decode(body);
  ASSERT_EQ(d.rc, Result::Ok);
  ASSERT_TRUE(d.request.has_fourcc_list);
  // The decoder keeps "xxxx" and counts four entries, and the map below keeps all three. Narrowing
  // is left to answer_caps, so the request still shows what the peer really sent.
  ASSERT_EQ(d.request.fourcc_list.count, 4u);
  ASSERT_TRUE(d.request.has_caps_ex);
  EXPECT_EQ(d.request.caps_ex, 0xFFu);
  ASSERT_TRUE(d.request.has_video_fourcc_info_map);
  ASSERT_EQ(d.request.video_fourcc_info_map.count, 3u);
  EXPECT_FALSE(d.request.has_reconnect);

  // Of the peer's 0xFF the answer keeps 0x0E, so bit 0 is off, and bit 1 also turns on the
  // separate multitrack flag.
  ErtmpCaps answer = ertmp::connect_amf::answer_caps(d.request);
  EXPECT_EQ(answer.caps_ex, 0x0Eu);
  EXPECT_TRUE(answer.multitrack);

  ByteBuffer out = ByteBuffer::create();
  ASSERT_EQ(ertmp::connect_amf::write_caps(out, answer), Result::Ok);
  // write_caps emits bare properties with no enclosing object, so its caller has to open and close
  // one. "xxxx" is gone and the order of the rest is kept. In the map avc1 goes from 7 to 4 and
  // the wildcard stays 4, while hvc1 with 3 shares no bit with 4 and is left out. No reconnect key
  // follows.
  const std::vector<uint8_t> expected = hex(
      // "fourCcList": strict array of 3: "avc1", "*", "Opus"
      "00 0A 66 6F 75 72 43 63 4C 69 73 74"
      "0A 00 00 00 03"
      "02 00 04 61 76 63 31"
      "02 00 01 2A"
      "02 00 04 4F 70 75 73"
      // "capsEx": Number 14
      "00 06 63 61 70 73 45 78"
      "00 40 2C 00 00 00 00 00 00"
      // "videoFourCcInfoMap": {"avc1": 4, "*": 4}
      "00 12 76 69 64 65 6F 46 6F 75 72 43 63 49 6E 66 6F 4D 61 70"
      "03"
      "00 04 61 76 63 31 00 40 10 00 00 00 00 00 00"
      "00 01 2A 00 40 10 00 00 00 00 00 00"
      "00 00 09");
  EXPECT_EQ(to_hex(out.unread_span()), to_hex(expected));
}

// caps is compared only in rows that expect Ok; the failing rows leave it empty.
struct ResultRow {
  const char *name;
  std::vector<uint8_t> body;
  Result expected;
  ErtmpCaps caps;
};

// Stops after the first of the two values that follow the transaction id. Used alone it is a
// _result that ends too early, and a test can append something other than an object in the second
// place.
Amf result_head() {
  return std::move(Amf()
                       .str("_result")
                       .num(1)
                       .obj()
                       .prop_str("fmsVer", "FMS/3,0,1,123")
                       .prop_num("capabilities", 31)
                       .end());
}

// The capability keys belong in this second object, next to level and code. properties must again
// be bare pairs, since the object is opened and closed here.
std::vector<uint8_t> result_with_info(const Amf &properties) {
  return result_head()
      .obj()
      .prop_str("level", "status")
      .prop_str("code", "NetConnection.Connect.Success")
      .raw(properties.bytes())
      .end()
      .bytes();
}

TEST(ConnectResultDecodeTest, Table) {
  // multitrack is derived from bit 1 of caps_ex and is part of the comparison, so the expected
  // records must set both. 2 and 0x0F turn it on; 1 leaves it off.
  ErtmpCaps multitrack;
  multitrack.has_caps_ex = true;
  multitrack.caps_ex = 2;
  multitrack.multitrack = true;
  ErtmpCaps reconnect_only;
  reconnect_only.has_caps_ex = true;
  reconnect_only.caps_ex = 1;
  ErtmpCaps all;
  all.has_caps_ex = true;
  all.caps_ex = 0x0F;
  all.multitrack = true;
  all.has_fourcc_list = true;
  all.fourcc_list.entries[0] = FourCcEntry::of("av01");
  all.fourcc_list.count = 1;
  all.has_video_fourcc_info_map = true;
  all.video_fourcc_info_map.append(FourCcEntry::wildcard(), 4);
  all.has_reconnect = true;
  // Matches the eight bytes 00 00 00 01 00 00 00 02 in the row below, read as two big-endian
  // 32-bit values.
  all.reconnect = {1, 2};
  ErtmpCaps hints;  // the hints of a capsEx object are recorded
  hints.has_caps_ex = true;
  hints.caps_ex = 0x0E;
  hints.multitrack = true;
  hints.codec_hints = {1, 7, 0};
  // Capabilities are optional, so a second value that is a Null or a String still gives Ok with an
  // empty record, and so does a capsEx of -1. The value itself is required: a body that ends
  // before it, or inside it, gives Io. The information object has the same limit of 256 properties
  // as the connect object.
  const std::vector<ResultRow> rows = {
      {"capsEx 2", result_with_info(Amf().prop_num("capsEx", 2)), Result::Ok, multitrack},
      {"capsEx 1", result_with_info(Amf().prop_num("capsEx", 1)), Result::Ok, reconnect_only},
      {"every key",
       result_with_info(Amf()
                            .prop_num("objectEncoding", 0)
                            .prop_num("capsEx", 15)
                            .key("fourCcList")
                            .strict(1)
                            .str("av01")
                            .key("videoFourCcInfoMap")
                            .obj()
                            .prop_num("*", 4)
                            .end()
                            .key("reconnect")
                            .str(std::string("\0\0\0\1\0\0\0\2", 8))),
       Result::Ok, all},
      {"capsEx object",
       result_with_info(Amf().key("capsEx").obj().prop_num("videoCodecId", 7).end()), Result::Ok,
       hints},
      {"no E-RTMP keys", result_with_info(Amf().prop_num("objectEncoding", 3)), Result::Ok, {}},
      {"bad capsEx counts as absent",
       result_with_info(Amf().prop_num("capsEx", -1)),
       Result::Ok,
       {}},
      {"Null in place of the information", result_head().null().bytes(), Result::Ok, {}},
      {"String in place of the information", result_head().str("x").bytes(), Result::Ok, {}},
      {"ends after the server's properties", result_head().bytes(), Result::Io, {}},
      {"information cut", result_head().obj().prop_num("capsEx", 2).bytes(), Result::Io, {}},
      {"257 information properties",
       [] {
         Amf a;
         for (int i = 0; i < 257; ++i) a.key(fmt::format("k{}", i)).null();
         return result_head().obj().raw(a.bytes()).end().bytes();
       }(),
       Result::Amf,
       {}},
  };
  for (const ResultRow &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(row.body);
    ByteReader r = body.reader();
    ErtmpCaps caps;
    caps.caps_ex = 99;  // zeroed by the decoder
    double txn = 0;
    ASSERT_EQ(decode_connect_result(r, &caps, txn), row.expected);
    if (row.expected != Result::Ok) continue;
    EXPECT_EQ(txn, 1);
    // Compares the whole record, so a field set without its key in the body fails the row as well
    // as a wrong value does.
    EXPECT_EQ(caps, row.caps);
    // Without a record the information value is only skipped.
    ByteReader again = body.reader();
    EXPECT_EQ(decode_connect_result(again, nullptr, txn), Result::Ok);
    // Reaching the end proves that the second value was consumed in full, not left unread behind
    // an early Ok.
    EXPECT_TRUE(again.at_end());
  }
  // A capsEx that read well and a later one that did not: absent, no multitrack.
  Exact twice(result_with_info(Amf().prop_num("capsEx", 2).prop_str("capsEx", "x")));
  ByteReader tr = twice.reader();
  ErtmpCaps caps;
  double twice_txn;
  ASSERT_EQ(decode_connect_result(tr, &caps, twice_txn), Result::Ok);
  // Both must be reset together: a multitrack flag left over from the first capsEx would
  // contradict the absent key.
  EXPECT_FALSE(caps.has_caps_ex);
  EXPECT_FALSE(caps.multitrack);
  // A _result that ends after the server's properties is short either way.
  Exact cut(result_head().bytes());
  ByteReader r = cut.reader();
  double txn;
  EXPECT_EQ(decode_connect_result(r, nullptr, txn), Result::Io);
}

}  // namespace
}  // namespace kavrel::message::command
