// Command head, property walk, command decoders and encoders: golden bytes,
// failure tables and round trips.
#include "message/command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/fixture.h"

namespace kavrel::message::command {
namespace {

using buffer::ByteBuffer;
using buffer::ByteReader;
using test::Amf;
using test::Exact;
using test::hex;
using test::to_hex;

// Copies the unread bytes into a vector, so the result stays valid after the buffer changes or
// goes away. Both iterators come from separate calls of unread_span, which works because the two
// spans cover the same memory.
std::vector<uint8_t> unread_of(const ByteBuffer &b) {
  return {b.unread_span().begin(), b.unread_span().end()};
}

// Bytes of a head: name, transaction id, Null.
Amf head(std::string_view name, double txn = 0) {
  // The builder calls change one Amf in place and chain on it. The move takes its contents into
  // the return value before the temporary dies at the end of the statement.
  return std::move(Amf().str(name).num(txn).null());
}

// ---------------------------------------------------------------- encoders

TEST(CommandEncodeTest, GoldenBytes) {
  struct Row {
    const char *name;
    // Wraps one encoder call with its arguments bound, so encoders with different parameter lists
    // can share one table and one loop.
    std::function<Result(ByteBuffer &)> encode;
    std::vector<uint8_t> expected;
  };
  // The short bodies are spelled out in hex, so they pin the wire format without relying on the
  // Amf builder. For createStream 2, after the name comes marker 00, then 40 00 00 00 00 00 00 00,
  // which is 2.0 as a big-endian double, then 05 for Null. An empty publish type writes nothing at
  // all, while an empty play name still writes 02 00 00.
  const std::vector<Row> rows = {
      {"play live", [](ByteBuffer &b) { return encode_play(b, "live"); },
       hex("02 00 04 70 6C 61 79 00 00 00 00 00 00 00 00 00 05 02 00 04 6C 69 76 65")},
      {"play empty name", [](ByteBuffer &b) { return encode_play(b, ""); },
       hex("02 00 04 70 6C 61 79 00 00 00 00 00 00 00 00 00 05 02 00 00")},
      {"publish with type", [](ByteBuffer &b) { return encode_publish(b, "cam", "live"); },
       hex("02 00 07 70 75 62 6C 69 73 68 00 00 00 00 00 00 00 00 00 05"
           "02 00 03 63 61 6D 02 00 04 6C 69 76 65")},
      {"publish without type", [](ByteBuffer &b) { return encode_publish(b, "cam", ""); },
       hex("02 00 07 70 75 62 6C 69 73 68 00 00 00 00 00 00 00 00 00 05 02 00 03 63 61 6D")},
      {"createStream 2", [](ByteBuffer &b) { return encode_create_stream(b, 2); },
       hex("02 00 0C 63 72 65 61 74 65 53 74 72 65 61 6D 00 40 00 00 00 00 00 00 00 05")},
      {"createStream result", [](ByteBuffer &b) { return encode_create_stream_result(b, 4, 1); },
       hex("02 00 07 5F 72 65 73 75 6C 74 00 40 10 00 00 00 00 00 00 05"
           "00 3F F0 00 00 00 00 00 00")},
      {"_error",
       [](ByteBuffer &b) { return encode_error(b, "NetStream.Publish.BadName", "taken", 5); },
       Amf()
           .str("_error")
           .num(5)
           .null()
           .obj()
           .prop_str("level", "error")
           .prop_str("code", "NetStream.Publish.BadName")
           .prop_str("description", "taken")
           .end()
           .bytes()},
      {"onStatus",
       [](ByteBuffer &b) {
         // Level, code and description go in this order, and the expected object lists its
         // properties in the same order. A reordering would be legal AMF0 but would fail the byte
         // comparison.
         return encode_on_status(b, "status", "NetStream.Play.Start", "Playing");
       },
       Amf()
           .str("onStatus")
           .num(0)
           .null()
           .obj()
           .prop_str("level", "status")
           .prop_str("code", "NetStream.Play.Start")
           .prop_str("description", "Playing")
           .end()
           .bytes()},
      {"connect as the client sends it",
       [](ByteBuffer &b) {
         // The two empty arguments are the page and SWF addresses. Empty ones are left out of the
         // object, so the expected bytes go straight from tcUrl to flashVer. The transaction id is
         // not a parameter here: connect comes out with 1.
         return encode_connect(b, "live", "rtmp://h/live", "", "", "FMLE/3.0", 0, 0, nullptr);
       },
       Amf()
           .str("connect")
           .num(1)
           .obj()
           .prop_str("app", "live")
           .prop_str("type", "nonprivate")
           .prop_str("tcUrl", "rtmp://h/live")
           .prop_str("flashVer", "FMLE/3.0")
           .prop_num("audioCodecs", 0)
           .prop_num("videoCodecs", 0)
           .end()
           .bytes()},
      {"connect with every text and negative codecs",
       [](ByteBuffer &b) {
         // app and tcUrl are written even when empty, unlike the optional texts. The codec values
         // are signed: -1 must become the double BF F0 00 00 00 00 00 00 and the smallest int32_t
         // must become -2147483648.0. Passing through an unsigned type would give large positive
         // numbers instead.
         return encode_connect(b, "", "", "http://p", "http://s.swf", "LNX", -1,
                               std::numeric_limits<int32_t>::min(), nullptr);
       },
       Amf()
           .str("connect")
           .num(1)
           .obj()
           .prop_str("app", "")
           .prop_str("type", "nonprivate")
           .prop_str("tcUrl", "")
           .prop_str("pageUrl", "http://p")
           .prop_str("swfUrl", "http://s.swf")
           .prop_str("flashVer", "LNX")
           .key("audioCodecs")
           .raw_hex("00 BF F0 00 00 00 00 00 00")
           .prop_num("videoCodecs", -2147483648.0)
           .end()
           .bytes()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ByteBuffer b = ByteBuffer::create();
    // Stops at the first encoder that fails, since comparing the bytes of a failed body would only
    // add noise.
    ASSERT_EQ(row.encode(b), Result::Ok);
    // Comparing hex text rather than vectors makes a mismatch readable in the test output.
    EXPECT_EQ(to_hex(unread_of(b)), to_hex(row.expected));
  }
}

TEST(CommandEncodeTest, ConnectAppendsCapsInsideTheCommandObject) {
  ertmp::ErtmpCaps caps;
  // A capability is written only if its has_ flag is set. The two set here must appear, and the
  // others must leave no trace in the expected bytes.
  caps.has_caps_ex = true;
  caps.caps_ex = 1;
  caps.has_reconnect = true;  // the pair (0, 0)
  ByteBuffer b = ByteBuffer::create();
  // The page, SWF and flashVer texts are empty, so none of the three shows up between tcUrl and
  // audioCodecs below.
  ASSERT_EQ(encode_connect(b, "a", "t", "", "", "", 0, 0, &caps), Result::Ok);
  // The capabilities follow videoCodecs and come before the end marker, so they are properties of
  // the command object and not a further argument. The reconnect value is a long string: marker
  // 0C, a four-byte length of 8, then eight zero bytes for the pair. A pair of zeros is still
  // written, because the flag decides and not the value.
  auto expected = Amf()
                      .str("connect")
                      .num(1)
                      .obj()
                      .prop_str("app", "a")
                      .prop_str("type", "nonprivate")
                      .prop_str("tcUrl", "t")
                      .prop_num("audioCodecs", 0)
                      .prop_num("videoCodecs", 0)
                      .prop_num("capsEx", 1)
                      .key("reconnect")
                      .raw_hex("0C 00 00 00 08 00 00 00 00 00 00 00 00")
                      .end()
                      .bytes();
  EXPECT_EQ(to_hex(unread_of(b)), to_hex(expected));
}

TEST(CommandEncodeTest, Failures) {
  // Longer than 65535 bytes, the most that the 16-bit length of an AMF0 String can state, so a
  // writer of short strings has to refuse it.
  const std::string long_text(70000, 'x');
  ertmp::ErtmpCaps bad_caps;  // a map FourCC that is not UTF-8 cannot be a key
  bad_caps.has_video_fourcc_info_map = true;
  bad_caps.video_fourcc_info_map.append(ertmp::FourCcEntry::of("\xFF\xFF\xFF\xFF"), 4);
  struct Row {
    const char *name;
    std::function<Result(ByteBuffer &)> encode;
    Result expected;
    // False only where the capability writer fails. That row makes no promise about what is left
    // in the buffer, so a caller has to drop the body after such a failure.
    bool appends_nothing;
  };
  // The lambdas capture long_text and bad_caps by reference. That holds because the rows are run
  // inside this function, while both locals are alive.
  const std::vector<Row> rows = {
      // connect reports its own values' failures as Invalid, whatever the writer said.
      {"connect tcUrl too long",
       [&](ByteBuffer &b) { return encode_connect(b, "a", long_text, "", "", "", 0, 0, nullptr); },
       Result::Invalid, true},
      {"connect app too long",
       [&](ByteBuffer &b) { return encode_connect(b, long_text, "t", "", "", "", 0, 0, nullptr); },
       Result::Invalid, true},
      // ...but passes the capability writer's code out as it is.
      {"connect caps fail",
       [&](ByteBuffer &b) { return encode_connect(b, "a", "t", "", "", "", 0, 0, &bad_caps); },
       Result::Amf, false},
      {"onStatus description too long",
       [&](ByteBuffer &b) { return encode_on_status(b, "status", "c", long_text); }, Result::Amf,
       true},
      {"_error code too long", [&](ByteBuffer &b) { return encode_error(b, long_text, "d", 1); },
       Result::Amf, true},
      {"publish name too long", [&](ByteBuffer &b) { return encode_publish(b, long_text, "live"); },
       Result::Amf, true},
      {"play name too long", [&](ByteBuffer &b) { return encode_play(b, long_text); }, Result::Amf,
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ByteBuffer b = ByteBuffer::create();
    EXPECT_EQ(row.encode(b), row.expected);
    if (row.appends_nothing) {
      // The name and transaction id come before the oversized text in the body, so a count of zero
      // shows that a refused command leaves no partial head behind.
      EXPECT_EQ(b.unread(), 0u);
    }
  }
}

TEST(CommandEncodeTest, FullBufferTakesNothing) {
  // A buffer one body short of its limit refuses the whole body up front.
  ByteBuffer b;
  // Reserving and then committing makes the buffer count as nearly full without writing real data.
  // Only the number of unread bytes matters here, not their contents.
  ASSERT_EQ(b.reserve(buffer::kMaxBufferBytes - 10), Result::Ok);
  b.commit(buffer::kMaxBufferBytes - 10);
  // The play body takes 24 bytes: 7 for the name, 9 for the number, 1 for Null and 7 for "live".
  // Ten bytes are free, so the name alone would fit, and an encoder that wrote piece by piece
  // would leave it behind. Lack of room is reported as Invalid, while an oversized text in play is
  // reported as Amf.
  EXPECT_EQ(encode_play(b, "live"), Result::Invalid);
  // The String "connect" takes 3 + 7 = 10 bytes, exactly the room left, so this call also catches
  // an encoder that writes the name before it checks the size of the rest.
  EXPECT_EQ(encode_connect(b, "a", "t", "", "", "", 0, 0, nullptr), Result::Invalid);
  EXPECT_EQ(b.unread(), buffer::kMaxBufferBytes - 10);
}

// ---------------------------------------------------------------- the head

struct Decoder {
  const char *name;
  std::function<Result(ByteReader &)> decode;
};

// A new decoder that begins by reading the command head belongs in this list, so that it is run
// against the shared failure table.
std::vector<Decoder> head_decoders() {
  return {
      {"decode_header",
       [](ByteReader &r) {
         std::optional<double> t;
         return decode_header(r, t);
       }},
      {"decode_flag_arg",
       [](ByteReader &r) {
         // Left uninitialised on purpose of the table: nothing reads it, because only the Result
         // leaves the lambda. The same goes for the other outputs in this list.
         bool f;
         return decode_flag_arg(r, f);
       }},
      {"decode_publish",
       [](ByteReader &r) {
         char n[kStreamNameCapacity], t[kPublishTypeCapacity];
         bool has_type;
         return decode_publish(r, n, t, has_type);
       }},
      {"decode_play",
       [](ByteReader &r) {
         char n[kStreamNameCapacity];
         return decode_play(r, n);
       }},
      {"decode_close_stream",
       [](ByteReader &r) {
         std::optional<uint32_t> id;
         return decode_close_stream(r, id);
       }},
      {"decode_seek",
       [](ByteReader &r) {
         double ms;
         return decode_seek(r, ms);
       }},
      {"decode_create_stream_result",
       [](ByteReader &r) {
         double t, s;
         return decode_create_stream_result(r, t, s);
       }},
      {"check_on_status",
       [](ByteReader &r) {
         // The expected code "x" has no influence, since the bodies fed to these decoders fail in
         // the head, before an information object is reached.
         bool m;
         return check_on_status(r, "x", m);
       }},
      {"decode_reconnect_request",
       [](ByteReader &r) {
         std::optional<ReconnectRequest> q;
         return decode_reconnect_request(r, q);
       }},
  };
}

// Every decoder starts with the same head and fails it the same way. The
// name is "onStatus" so decode_reconnect_request reads past it too.
TEST(CommandHeadTest, FailuresOfEveryDecoder) {
  // These two lengths sit on either side of the limit for a command name: 63 bytes are accepted
  // and 64 are refused with Amf.
  const std::string n63(63, 'n');
  const std::string n64(64, 'n');
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
  };
  // Io mostly means that the body ended too early and Amf that its content is wrong, with one
  // exception to keep in mind: a name whose length says 8 but which has only 3 bytes gives Amf,
  // while a cut in the length itself gives Io. For the command object, an unknown marker such as
  // 0x12 gives Amf, while 0x0D, the AMF0 "unsupported" marker, gives Unsupported.
  const std::vector<Row> rows = {
      {"empty body", {}, Result::Io},
      {"name is a Number", Amf().num(1).bytes(), Result::Amf},
      {"name length cut", hex("02 00"), Result::Io},
      {"name of 64 bytes", Amf().str(n64).num(0).null().bytes(), Result::Amf},
      {"name body cut", hex("02 00 08 6F 6E 53"), Result::Amf},
      {"ends after the name", Amf().str("onStatus").bytes(), Result::Io},
      {"transaction id as a String", Amf().str("onStatus").str("1").null().bytes(), Result::Amf},
      {"transaction id cut", Amf().str("onStatus").raw_hex("00 3F F0").bytes(), Result::Io},
      {"ends after the transaction id", Amf().str("onStatus").num(1).bytes(), Result::Io},
      {"command object marker 0x12", Amf().str("onStatus").num(1).u8(0x12).bytes(), Result::Amf},
      {"command object unsupported", Amf().str("onStatus").num(1).u8(0x0D).bytes(),
       Result::Unsupported},
      {"command object cut", Amf().str("onStatus").num(1).raw_hex("02 00 05 61").bytes(),
       Result::Io},
  };
  for (const Decoder &d : head_decoders()) {
    for (const Row &row : rows) {
      // Names both the decoder and the row, because the same row runs once per decoder and its
      // name alone would not tell which one failed.
      SCOPED_TRACE(std::string(d.name) + ": " + row.name);
      Exact body(row.body);
      // Each pair gets its own reader, since decoding moves the position even when it fails.
      ByteReader r = body.reader();
      EXPECT_EQ(d.decode(r), row.expected);
    }
  }
  // A name of exactly 63 bytes passes the head.
  Exact body(Amf().str(n63).num(7).null().bytes());
  ByteReader r = body.reader();
  std::optional<double> txn;
  EXPECT_EQ(decode_header(r, txn), Result::Ok);
  EXPECT_EQ(txn, 7.0);
  // The header decoder takes exactly the name, the number and the command object. Decoders that
  // read arguments after the head depend on it stopping there.
  EXPECT_TRUE(r.at_end());
}

TEST(CommandHeadTest, TransactionIdSurvivesALaterFailure) {
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
    // The id expected after the call, even when the call fails. It is empty only when no Number
    // could be read in that place.
    std::optional<double> txn;
  };
  // The id is stored as soon as it is read, before the command object is looked at. In the row
  // with id 4 the body ends right after the number, so the result is Io, yet the caller still gets
  // 4.0. Moving the store to the end of the decoder would break this.
  const std::vector<Row> rows = {
      {"whole head", Amf().str("createStream").num(2).null().bytes(), Result::Ok, 2.0},
      {"object as command object", Amf().str("createStream").num(3).obj().end().bytes(), Result::Ok,
       3.0},
      {"command object missing", Amf().str("createStream").num(4).bytes(), Result::Io, 4.0},
      {"command object bad", Amf().str("createStream").num(5).u8(0x09).bytes(), Result::Unsupported,
       5.0},
      {"no transaction id", Amf().str("createStream").str("x").bytes(), Result::Amf, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(row.body);
    ByteReader r = body.reader();
    // Starts empty, so a value found after a failed call can only come from the decoder.
    std::optional<double> txn;
    EXPECT_EQ(decode_header(r, txn), row.expected);
    EXPECT_EQ(txn, row.txn);
  }
}

// ---------------------------------------------------------------- per command

TEST(CommandDecodeTest, FlagArg) {
  struct Row {
    const char *name;
    // What follows the head in the body. An empty Amf stands for a missing argument.
    Amf tail;
    Result expected;
    bool flag;
  };
  // A Boolean is true for any byte other than zero, and a Number is true when it differs from
  // zero. So -0.0 is false, because it equals 0, and NaN is true, because it equals nothing. Other
  // types are refused with Amf and are not converted, not even the String "true".
  const std::vector<Row> rows = {
      {"Boolean false", Amf().boolean(false), Result::Ok, false},
      {"Boolean true", Amf().boolean(true), Result::Ok, true},
      {"Boolean byte 2", Amf().raw_hex("01 02"), Result::Ok, true},
      {"Number 0", Amf().num(0), Result::Ok, false},
      {"Number -0", Amf().num(-0.0), Result::Ok, false},
      {"Number 0.5", Amf().num(0.5), Result::Ok, true},
      {"NaN", Amf().num(std::nan("")), Result::Ok, true},
      {"milliseconds after it are not read", Amf().boolean(true).u8(0x12), Result::Ok, true},
      {"String", Amf().str("true"), Result::Amf, false},
      {"Null", Amf().null(), Result::Amf, false},
      {"marker 0x12", Amf().u8(0x12), Result::Amf, false},
      {"missing", Amf(), Result::Io, false},
      {"Boolean cut", Amf().u8(0x01), Result::Io, false},
      {"Number cut", Amf().raw_hex("00 3F F0 00"), Result::Io, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(head("pause").raw(row.tail.bytes()).bytes());
    ByteReader r = body.reader();
    // Starts as the opposite of the expected value, so a decoder that returns Ok without storing
    // the flag fails the check below.
    bool flag = !row.flag;
    ASSERT_EQ(decode_flag_arg(r, flag), row.expected);
    // The flag is compared only after success; its value after a failure is not part of the
    // contract tested here.
    if (row.expected == Result::Ok) {
      EXPECT_EQ(flag, row.flag);
    }
  }
}

TEST(CommandDecodeTest, CloseStream) {
  struct Row {
    const char *name;
    Amf tail;
    Result expected;
    std::optional<uint32_t> id;
    size_t unread;  // bytes left after the decoder
  };
  // The stream id is optional. A missing or differently typed argument is still Ok and gives no
  // id, but a bad marker or a cut Number is an error. Numbers are truncated and clamped to the
  // uint32_t range: 7.9 gives 7, -3 gives 0, 5e9 gives 4294967295 and NaN gives 0. The clamping
  // has to come before the cast, because converting an out-of-range double to an integer is
  // undefined in C++.
  const std::vector<Row> rows = {
      {"nothing after the head", Amf(), Result::Ok, std::nullopt, 0},
      {"Null stays unread", Amf().null(), Result::Ok, std::nullopt, 1},
      {"String stays unread", Amf().str("x"), Result::Ok, std::nullopt, 4},
      {"7.9", Amf().num(7.9), Result::Ok, 7u, 0},
      {"-3", Amf().num(-3), Result::Ok, 0u, 0},
      {"5e9", Amf().num(5e9), Result::Ok, 4294967295u, 0},
      {"4294967295", Amf().num(4294967295.0), Result::Ok, 4294967295u, 0},
      {"NaN", Amf().num(std::nan("")), Result::Ok, 0u, 0},
      {"-inf", Amf().num(-INFINITY), Result::Ok, 0u, 0},
      {"marker 0x12", Amf().u8(0x12), Result::Amf, std::nullopt, 0},
      {"Number cut", Amf().raw_hex("00 40"), Result::Io, std::nullopt, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(head("closeStream").raw(row.tail.bytes()).bytes());
    ByteReader r = body.reader();
    // Starts with a value that no row expects, so the rows without an id prove that the decoder
    // clears the output and does not just leave it alone.
    std::optional<uint32_t> id = 99u;
    ASSERT_EQ(decode_close_stream(r, id), row.expected);
    if (row.expected != Result::Ok) continue;
    EXPECT_EQ(id, row.id);
    // An argument that is not a Number is looked at but not consumed. Null leaves its 1 marker
    // byte, and the String "x" leaves 4: marker, two length bytes and one character.
    EXPECT_EQ(r.remaining(), row.unread);
  }
}

TEST(CommandDecodeTest, SeekAndCreateStreamResult) {
  // Both decoders read a single Number after the head, so one table of tails serves both.
  struct Row {
    const char *name;
    Amf tail;
    Result expected;
    double value;
  };
  // The value is passed through as it is, with no check of sign, range or whole numbers: -1.25 and
  // 1e300 both decode. Code that turns it into a time or a stream id has to do its own range
  // check.
  const std::vector<Row> rows = {
      {"as sent", Amf().num(-1.25), Result::Ok, -1.25},
      {"large", Amf().num(1e300), Result::Ok, 1e300},
      {"String", Amf().str("1"), Result::Amf, 0},
      {"missing", Amf(), Result::Io, 0},
      {"cut", Amf().raw_hex("00 00 00"), Result::Io, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    {
      Exact body(head("seek").raw(row.tail.bytes()).bytes());
      ByteReader r = body.reader();
      double ms = 0;
      ASSERT_EQ(decode_seek(r, ms), row.expected);
      if (row.expected == Result::Ok) {
        // Exact comparison is right here, because the double is only carried over as bits and no
        // arithmetic touches it.
        EXPECT_EQ(ms, row.value);
      }
    }
    {
      // The name is not compared: any name with this shape decodes.
      Exact body(head("_error", 9).raw(row.tail.bytes()).bytes());
      ByteReader r = body.reader();
      double txn = 0, id = 0;
      ASSERT_EQ(decode_create_stream_result(r, txn, id), row.expected);
      if (row.expected == Result::Ok) {
        // The 9 is the transaction id given to head above. It differs from the values in the
        // table, so mixing up the two outputs would show.
        EXPECT_EQ(txn, 9);
        EXPECT_EQ(id, row.value);
      }
    }
  }
}

TEST(CommandDecodeTest, PublishAndPlay) {
  struct Row {
    const char *name;
    Amf tail;
    Result expected;
    std::string stream;
    std::optional<std::string> type;  // publish only
  };
  // A bad name fails the command, but a bad type does not: a type that is too long or not a String
  // only leaves has_type false. The longest texts are 255 and 63 bytes, one less than the buffers,
  // because the terminator needs a place. A name with a NUL inside is refused, as it would look
  // shorter once read as a C string. A missing name gives Amf, but a cut one, with 5 of 10 bytes
  // present, gives Io.
  const std::vector<Row> rows = {
      {"name and type", Amf().str("cam").str("live"), Result::Ok, "cam", "live"},
      {"name only", Amf().str("cam"), Result::Ok, "cam", std::nullopt},
      {"type of 63 bytes", Amf().str("cam").str(std::string(63, 't')), Result::Ok, "cam",
       std::string(63, 't')},
      {"type of 64 bytes", Amf().str("cam").str(std::string(64, 't')), Result::Ok, "cam",
       std::nullopt},
      {"type as a Number", Amf().str("cam").num(1), Result::Ok, "cam", std::nullopt},
      {"name of 255 bytes", Amf().str(std::string(255, 's')), Result::Ok, std::string(255, 's'),
       std::nullopt},
      {"empty name", Amf().str(""), Result::Ok, "", std::nullopt},
      {"name of 256 bytes", Amf().str(std::string(256, 's')), Result::Amf, "", std::nullopt},
      {"name with a NUL", Amf().str(std::string("ca\0m", 4)), Result::Amf, "", std::nullopt},
      {"name cut", Amf().raw_hex("02 00 0A 61 62 63 64 65"), Result::Io, "", std::nullopt},
      {"name missing", Amf(), Result::Amf, "", std::nullopt},
      {"name as a Number", Amf().num(1), Result::Amf, "", std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(head("publish").raw(row.tail.bytes()).bytes());
    {
      ByteReader r = body.reader();
      char name[kStreamNameCapacity];
      char type[kPublishTypeCapacity];
      // Starts true, so a publish without a usable type has to clear it actively.
      bool has_type = true;
      ASSERT_EQ(decode_publish(r, name, type, has_type), row.expected);
      if (row.expected == Result::Ok) {
        EXPECT_EQ(std::string(name), row.stream);
        EXPECT_EQ(has_type, row.type.has_value());
        // The type buffer is read only when a type was reported. Otherwise it may hold
        // uninitialised bytes without a terminator.
        if (row.type) {
          EXPECT_EQ(std::string(type), *row.type);
        }
      }
    }
    {
      // A second reader starts again at the head of the same body. Play accepts it although the
      // command is named "publish", and it ignores whatever follows the stream name, so the type
      // column plays no part here.
      ByteReader r = body.reader();
      char name[kStreamNameCapacity];
      ASSERT_EQ(decode_play(r, name), row.expected);
      if (row.expected == Result::Ok) {
        EXPECT_EQ(std::string(name), row.stream);
      }
    }
  }
}

TEST(CommandDecodeTest, ReadStringField) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    size_t capacity;
    Result expected;
    // Tells how far a failed read got. A caller that wants to go on after an error needs this,
    // because the reader is not set back to the start of the field.
    size_t position;       // reader position afterwards
    std::string contents;  // first bytes of the buffer afterwards
  };
  // Capacity 4 holds three characters and the terminator. "abc" ends at position 1 + 2 + 3 = 6,
  // while "abcd" is skipped to 7 and refused. A cut length leaves the reader at 1, after the
  // marker, and gives Amf, whereas a missing body byte gives Io. That is the reverse of what a cut
  // command name gives.
  const std::vector<Row> rows = {
      {"fits", hex("02 00 03 61 62 63"), 4, Result::Ok, 6, std::string("abc\0", 4)},
      {"empty", hex("02 00 00"), 4, Result::Ok, 3, std::string("\0", 1)},
      {"no marker", {}, 4, Result::Amf, 0, "####"},
      {"wrong marker", hex("0C 00 00 00 01 61"), 4, Result::Amf, 1, "####"},
      {"length cut", hex("02 00"), 4, Result::Amf, 1, "####"},
      // A short body waits as Io; the reader stays after the length.
      {"body cut", hex("02 00 03 61 62"), 4, Result::Io, 3, "####"},
      // A text too long is skipped whole and the buffer left alone.
      {"length equals capacity", hex("02 00 04 61 62 63 64"), 4, Result::Amf, 7, "####"},
      // A NUL inside is copied but not terminated.
      {"NUL inside", hex("02 00 02 61 00"), 4, Result::Amf, 5, std::string("a\0##", 4)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact bytes(row.bytes);
    ByteReader r = bytes.reader();
    // The '#' fill makes writes visible: "####" means untouched. In the NUL row the third byte is
    // still '#', which shows that no terminator was added.
    std::vector<char> buffer(row.capacity, '#');
    EXPECT_EQ(read_string_field(r, buffer), row.expected);
    EXPECT_EQ(r.position(), row.position);
    // Built with an explicit size so that NUL bytes take part in the comparison. Only the first
    // contents.size() bytes are checked, and that must not exceed the capacity.
    EXPECT_EQ(std::string(buffer.data(), row.contents.size()), row.contents);
  }
}

TEST(CommandDecodeTest, BufferToString) {
  struct Row {
    const char *name;
    std::string buffer;
    Result expected;
    std::string text;
  };
  // The text ends at the first NUL or, without one, at the end of the buffer, and only that part
  // has to be valid UTF-8. C3 opens a two-byte sequence and 28 cannot continue it, so that row
  // fails, while FF after "ok" and its NUL is never judged.
  const std::vector<Row> rows = {
      {"up to the NUL", std::string("app\0junk", 8), Result::Ok, "app"},
      {"no NUL: all bytes", "abcd", Result::Ok, "abcd"},
      {"empty", std::string("\0\0", 2), Result::Ok, ""},
      {"UTF-8", "caf\xC3\xA9", Result::Ok, "caf\xC3\xA9"},
      {"not UTF-8", std::string("\xC3\x28\0", 3), Result::Amf, ""},
      {"bad bytes after the NUL do not count", std::string("ok\0\xFF", 4), Result::Ok, "ok"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Starts with old text, so the row that expects an empty string proves that the output is
    // replaced.
    std::string out = "old";
    EXPECT_EQ(buffer_to_string(std::span<const char>(row.buffer.data(), row.buffer.size()), out),
              row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(out, row.text);
    }
  }
}

// Bytes of an onStatus with the given information object properties.
std::vector<uint8_t> on_status_with(const Amf &properties) {
  // The finished property bytes are spliced between the object marker and the end marker, so the
  // caller passes bare properties and must not close them itself.
  return head("onStatus").obj().raw(properties.bytes()).end().bytes();
}

Amf many_properties(size_t n) {
  Amf a;
  // The keys are all different and the values are one-byte Nulls, so the count of properties is
  // the only thing that grows with n.
  for (size_t i = 0; i < n; ++i) a.key(fmt::format("k{}", i)).null();
  return a;
}

TEST(CommandDecodeTest, CheckOnStatus) {
  // Shared by several rows and therefore const. A row that needs more properties works on a copy
  // of it.
  const Amf play_start =
      std::move(Amf().prop_str("level", "status").prop_str("code", "NetStream.Play.Start"));
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    std::string expected_code;
    Result expected;
    bool matches;
  };
  // The level has to be exactly "status", with case counting; anything else gives Auth, whether
  // the code matches or not. The code is then compared in full, and a different one is still Ok
  // with matches false. A missing or non-UTF-8 code counts as empty and so matches "". Levels fit
  // up to 31 bytes and codes up to 127. A longer one gives Amf, so a level of 32 bytes is
  // malformed where one of 31 is merely refused.
  const std::vector<Row> rows = {
      {"expected code", on_status_with(play_start), "NetStream.Play.Start", Result::Ok, true},
      {"other code", on_status_with(play_start), "NetStream.Publish.Start", Result::Ok, false},
      {"prefix of the code", on_status_with(play_start), "NetStream.Play", Result::Ok, false},
      {"description and others skipped",
       on_status_with(Amf()
                          .prop_str("description", "d")
                          .key("x")
                          .obj()
                          .prop_num("y", 1)
                          .end()
                          .prop_str("code", "C")
                          .prop_str("level", "status")),
       "C", Result::Ok, true},
      {"later code replaces earlier", on_status_with(Amf(play_start).prop_str("code", "Second")),
       "Second", Result::Ok, true},
      {"no code matches empty", on_status_with(Amf().prop_str("level", "status")), "", Result::Ok,
       true},
      {"code not UTF-8 counts as empty",
       on_status_with(Amf().prop_str("level", "status").prop_str("code", "\xFF")), "", Result::Ok,
       true},
      {"level error", on_status_with(Amf().prop_str("level", "error").prop_str("code", "C")), "C",
       Result::Auth, false},
      {"no level", on_status_with(Amf().prop_str("code", "C")), "C", Result::Auth, false},
      {"level Status", on_status_with(Amf().prop_str("level", "Status")), "", Result::Auth, false},
      {"level of 31 bytes", on_status_with(Amf().prop_str("level", std::string(31, 'l'))), "",
       Result::Auth, false},
      {"level of 32 bytes", on_status_with(Amf().prop_str("level", std::string(32, 'l'))), "",
       Result::Amf, false},
      {"code of 127 bytes",
       on_status_with(Amf().prop_str("level", "status").prop_str("code", std::string(127, 'c'))),
       std::string(127, 'c'), Result::Ok, true},
      {"code of 128 bytes",
       on_status_with(Amf().prop_str("level", "status").prop_str("code", std::string(128, 'c'))),
       "", Result::Amf, false},
      {"level as a Number", on_status_with(Amf().prop_num("level", 1)), "", Result::Amf, false},
      {"information object is a Null", head("onStatus").null().bytes(), "", Result::Amf, false},
      {"information object missing", head("onStatus").bytes(), "", Result::Io, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(row.body);
    ByteReader r = body.reader();
    // Set to the opposite of the expected answer, so an Ok that leaves it unset is noticed.
    bool matches = !row.matches;
    ASSERT_EQ(check_on_status(r, row.expected_code, matches), row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(matches, row.matches);
    }
  }
}

// The walk's bounds, through the decoders that walk an object.
TEST(CommandDecodeTest, PropertyWalkLimits) {
  const Amf level = std::move(Amf().prop_str("level", "status"));
  struct Row {
    const char *name;
    Amf properties;  // followed by the end marker unless cut
    // False leaves the object open, so the body ends right after the given bytes and the walk runs
    // into the end of the data.
    bool close;
    Result expected;
  };
  // An object may hold 256 properties, counting the ones the decoder looks for: 255 others plus
  // level pass, 256 plus level do not. An empty key alone does not end an object. 00 00 05 is an
  // empty key with a Null value, and only 00 00 09 is the end. Most rows put a good level first,
  // so their failures show that the walk goes on to the end marker even when it already has what
  // it needs.
  const std::vector<Row> rows = {
      {"255 others and level: 256", Amf(many_properties(255)).raw(level.bytes()), true, Result::Ok},
      {"256 others and level: 257", Amf(many_properties(256)).raw(level.bytes()), true,
       Result::Amf},
      {"key of 255 bytes", Amf(level).key(std::string(255, 'k')).null(), true, Result::Ok},
      {"key of 256 bytes", Amf(level).key(std::string(256, 'k')).null(), true, Result::Amf},
      {"key cut", Amf(level).raw_hex("00 05 61 62"), false, Result::Amf},
      {"key length cut", Amf(level).u8(0x00), false, Result::Io},
      {"empty key, value missing", Amf(level).raw_hex("00 00"), false, Result::Io},
      {"empty key with a value is a property", Amf(level).raw_hex("00 00 05"), true, Result::Ok},
      {"other value marker 0x12", Amf(level).key("x").u8(0x12), false, Result::Amf},
      {"other value unsupported", Amf(level).key("x").u8(0x11), false, Result::Unsupported},
      {"no end marker", Amf(level), false, Result::Io},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Amf info = head("onStatus").obj().raw(row.properties.bytes());
    if (row.close) info.end();
    Exact body(info.bytes());
    ByteReader r = body.reader();
    bool matches;
    // The expected code is empty and the objects carry none, so the code cannot affect the outcome
    // and the result depends on the walk alone.
    EXPECT_EQ(check_on_status(r, "", matches), row.expected);
    ByteReader again = body.reader();
    std::optional<ReconnectRequest> q;
    // decode_reconnect_request does not care about the level.
    Result rc = decode_reconnect_request(again, q);
    // With no code in the object this decoder returns Ok and no request, so both decoders can
    // share one expected result per row.
    EXPECT_EQ(rc, row.expected);
  }
}

TEST(CommandDecodeTest, ReconnectRequest) {
  const std::string code(kReconnectRequestCode);
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
    std::optional<ReconnectRequest> request;
  };
  // Three outcomes have to be kept apart. A command with another name is an error, an onStatus
  // with another code or none is Ok without a request, and a matching code gives a request. An
  // empty tcUrl is treated like a missing one, which is why that row expects ReconnectRequest{}.
  // Broken text in tcUrl fails the call, unlike a broken code in check_on_status, which just
  // counts as empty.
  const std::vector<Row> rows = {
      {"_result is not one", Amf().str("_result").num(1).null().obj().end().bytes(), Result::Amf,
       std::nullopt},
      {"other onStatus code", on_status_with(Amf().prop_str("code", "NetStream.Play.Start")),
       Result::Ok, std::nullopt},
      {"no code", on_status_with(Amf().prop_str("tcUrl", "rtmp://x/a")), Result::Ok, std::nullopt},
      {"empty tcUrl, no description",
       on_status_with(Amf().prop_str("code", code).prop_str("tcUrl", "")), Result::Ok,
       ReconnectRequest{}},
      {"both texts",
       on_status_with(Amf()
                          .prop_str("level", "status")
                          .prop_str("code", code)
                          .prop_str("description", "move")
                          .prop_str("tcUrl", "rtmp://b/app")),
       Result::Ok, ReconnectRequest{"rtmp://b/app", "move"}},
      {"level is not read", on_status_with(Amf().prop_num("level", 3).prop_str("code", code)),
       Result::Ok, ReconnectRequest{}},
      {"tcUrl not UTF-8",
       on_status_with(Amf().prop_str("code", code).prop_str("tcUrl", "\xC3\x28")), Result::Amf,
       std::nullopt},
      {"description as a Number",
       on_status_with(Amf().prop_str("code", code).prop_num("description", 1)), Result::Amf,
       std::nullopt},
      {"code cut short of its length",
       head("onStatus").obj().key("code").raw_hex("02 00 26 4E 65 74").bytes(), Result::Amf,
       std::nullopt},
      {"information object a Null", head("onStatus").null().bytes(), Result::Amf, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact body(row.body);
    ByteReader r = body.reader();
    // Starts with a stale request, so the rows that expect none prove that the output is reset,
    // and the ones that expect an empty request prove that old texts do not linger.
    std::optional<ReconnectRequest> q = ReconnectRequest{"stale", "stale"};
    ASSERT_EQ(decode_reconnect_request(r, q), row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(q, row.request);
    }
  }
}

// ---------------------------------------------------------------- round trips

TEST(CommandRoundTripTest, EncodersDecodeBack) {
  // Covers both edges: an empty name, the longest name and type that the decoding buffers can
  // hold, and an empty type.
  const std::vector<std::pair<std::string, std::string>> publishes = {
      {"stream", "live"}, {"", "record"}, {std::string(255, 'n'), std::string(63, 't')}, {"x", ""}};
  for (const auto &[name, type] : publishes) {
    SCOPED_TRACE("publish " + name + " " + type);
    ByteBuffer b = ByteBuffer::create();
    ASSERT_EQ(encode_publish(b, name, type), Result::Ok);
    ByteReader r(b.unread_span());
    char n[kStreamNameCapacity], t[kPublishTypeCapacity];
    bool has_type;
    ASSERT_EQ(decode_publish(r, n, t, has_type), Result::Ok);
    EXPECT_EQ(std::string(n), name);
    // An empty type is not written, so it comes back as absent and not as an empty string. This is
    // the one case where the round trip does not return what was put in.
    EXPECT_EQ(has_type, !type.empty());
    if (has_type) {
      EXPECT_EQ(std::string(t), type);
    }
    // Nothing may be left over: a stray byte from the encoder would pass the comparisons above and
    // be caught only here.
    EXPECT_TRUE(r.at_end());

    ByteBuffer p = ByteBuffer::create();
    ASSERT_EQ(encode_play(p, name), Result::Ok);
    ByteReader pr(p.unread_span());
    ASSERT_EQ(decode_play(pr, n), Result::Ok);
    EXPECT_EQ(std::string(n), name);
    EXPECT_TRUE(pr.at_end());
  }
  // Zero, negative, fractional and large ids, since the id is carried as a double and not as an
  // integer. 1e15 + 1 is below 2^53 and therefore exact, so the equality checks further down hold.
  for (double txn : {0.0, 2.0, -1.5, 1e15}) {
    SCOPED_TRACE(txn);
    ByteBuffer b = ByteBuffer::create();
    ASSERT_EQ(encode_create_stream(b, txn), Result::Ok);
    ByteReader r(b.unread_span());
    std::optional<double> got;
    ASSERT_EQ(decode_header(r, got), Result::Ok);
    EXPECT_EQ(got, txn);
    EXPECT_TRUE(r.at_end());

    ByteBuffer res = ByteBuffer::create();
    // The stream id differs from the transaction id, so swapping the two in either the encoder or
    // the decoder would fail.
    ASSERT_EQ(encode_create_stream_result(res, txn, txn + 1), Result::Ok);
    ByteReader rr(res.unread_span());
    double t, id;
    ASSERT_EQ(decode_create_stream_result(rr, t, id), Result::Ok);
    EXPECT_EQ(t, txn);
    EXPECT_EQ(id, txn + 1);
  }
  // onStatus and _error as the client checks them.
  ByteBuffer status = ByteBuffer::create();
  ASSERT_EQ(encode_on_status(status, "status", "NetStream.Publish.Start", "Publishing"),
            Result::Ok);
  ByteReader sr(status.unread_span());
  bool matches = false;
  ASSERT_EQ(check_on_status(sr, "NetStream.Publish.Start", matches), Result::Ok);
  EXPECT_TRUE(matches);
  ByteBuffer refusal = ByteBuffer::create();
  ASSERT_EQ(encode_on_status(refusal, "error", "NetStream.Publish.BadName", "taken"), Result::Ok);
  ByteReader er(refusal.unread_span());
  // The code is the expected one, yet the result is Auth, because the level is "error". A caller
  // must test the result before it looks at matches.
  EXPECT_EQ(check_on_status(er, "NetStream.Publish.BadName", matches), Result::Auth);
  ByteBuffer reconnect = ByteBuffer::create();
  ASSERT_EQ(encode_on_status(reconnect, "status", kReconnectRequestCode, "go"), Result::Ok);
  ByteReader rr(reconnect.unread_span());
  std::optional<ReconnectRequest> q;
  ASSERT_EQ(decode_reconnect_request(rr, q), Result::Ok);
  // encode_on_status has no parameter for a tcUrl, so only the description comes back. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ(q, (ReconnectRequest{std::nullopt, "go"}));
}

// ---------------------------------------------------------------- ffmpeg

std::vector<uint8_t> fixture(const std::string &name) {
  return test::read_fixture("message/" + name);
}

TEST(CommandFfmpegTest, StreamCommandsAsFfmpegSendsThem) {
  struct Row {
    const char *file;
    // Null for createStream, which carries no argument after the head.
    const char *stream;  // decoded with decode_play (or decode_publish)
    double txn;
  };
  const std::vector<Row> rows = {
      {"ffmpeg-publish-2-releaseStream.bin", "stream", 2},
      {"ffmpeg-publish-3-FCPublish.bin", "stream", 3},
      {"ffmpeg-publish-4-createStream.bin", nullptr, 4},
      {"ffmpeg-publish-5-publish.bin", "stream", 5},
      {"ffmpeg-play-2-createStream.bin", nullptr, 2},
      {"ffmpeg-play-3-getStreamLength.bin", "clip", 3},
      {"ffmpeg-play-4-play.bin", "clip", 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.file);
    std::vector<uint8_t> bytes = fixture(row.file);
    // Gives a clear failure for an empty fixture, before the decoders report a less telling error
    // about a body that ends too early.
    ASSERT_FALSE(bytes.empty());
    Exact body(bytes);
    ByteReader h = body.reader();
    std::optional<double> txn;
    ASSERT_EQ(decode_header(h, txn), Result::Ok);
    EXPECT_EQ(txn, row.txn);
    if (row.stream == nullptr) {
      // The body has to end with the head; createStream has nothing more to read, so the stream
      // name check is skipped.
      EXPECT_TRUE(h.at_end());
      continue;
    }
    ByteReader r = body.reader();
    char name[kStreamNameCapacity];
    // One decoder serves releaseStream, FCPublish, getStreamLength, publish and play, because it
    // does not compare the command name and the bodies share one shape: head, then stream name.
    ASSERT_EQ(decode_play(r, name), Result::Ok);
    EXPECT_STREQ(name, row.stream);
  }
  // publish carries the type "live"; play carries start -2000 after the name.
  Exact publish(fixture("ffmpeg-publish-5-publish.bin"));
  ByteReader pr = publish.reader();
  char name[kStreamNameCapacity], type[kPublishTypeCapacity];
  bool has_type = false;
  ASSERT_EQ(decode_publish(pr, name, type, has_type), Result::Ok);
  // Must stop the test when it fails, since the type buffer is not initialised and the next line
  // would read it.
  ASSERT_TRUE(has_type);
  EXPECT_STREQ(type, "live");
  EXPECT_TRUE(pr.at_end());
}

}  // namespace
}  // namespace kavrel::message::command
