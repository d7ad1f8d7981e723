// Conn commands in memory: the connect reply byte by byte with and without
// Enhanced RTMP, the refusals with their texts, createStream, publish and
// play with their replies and route claims, and the stream controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"
#include "support/log_capture.h"
#include "support/session_harness.h"

namespace kavrel::session {
namespace {

using Bytes = std::vector<uint8_t>;
using net::LogLevel;
using test::Amf;
using test::ParsedMessage;
using test::SessionHarness;
using test::StatusInfo;

const std::string kPrefix = "RTMP conn 7 [192.0.2.1:5000]: ";

// The three control messages that open the connect reply, at chunk size 128.
const Bytes kConnectControls = test::hex(
    "02 000000 000004 05 00000000 00 26 25 A0"
    "02 000000 000005 06 00000000 00 26 25 A0 02"
    "02 000000 000004 01 00000000 00 00 10 00");

Amf connect_result_body(double txn, double object_encoding, const Amf &caps = {}) {
  Amf body;
  body.str("_result")
      .num(txn)
      .obj()
      .prop_str("fmsVer", "FMS/3,0,1,123")
      .prop_num("capabilities", 31)
      .prop_num("mode", 1)
      .end()
      .obj()
      .prop_str("level", "status")
      .prop_str("code", "NetConnection.Connect.Success")
      .prop_str("description", "Connection succeeded.")
      .prop_num("objectEncoding", object_encoding)
      .raw(caps.bytes())
      .end();
  return body;
}

// A whole command message on chunk stream 3 that fits one chunk.
Bytes command_message(uint32_t message_stream_id, const Bytes &payload) {
  Bytes out = {0x03,
               0,
               0,
               0,
               static_cast<uint8_t>(payload.size() >> 16),
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size()),
               20};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(message_stream_id >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ConnectTest, PlainReplyByteForByte) {
  test::LogCapture logs;
  SessionHarness h;
  ASSERT_EQ(h.connect(), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::AppConnected);
  EXPECT_EQ(h.conn->app, "live");
  EXPECT_EQ(h.conn->chunk_size, 4096u);
  EXPECT_TRUE(h.conn->connect_done);
  const Bytes result = connect_result_body(1, 0).bytes();
  ASSERT_GT(result.size(), 128u);  // so the chunk size it goes out at shows
  EXPECT_EQ(test::to_hex(h.tx()),
            test::to_hex(test::concat({kConnectControls, command_message(0, result)})));

  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 4u);
  const uint8_t types[] = {5, 6, 1, 20};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].type_id, types[i]);
    EXPECT_EQ(got[i].message_stream_id, 0u);
    EXPECT_EQ(got[i].timestamp, 0u);
    EXPECT_EQ(got[i].chunk_stream_id, i < 3 ? 2u : 3u);
  }
  EXPECT_EQ(got[3].payload, result);
  EXPECT_EQ(h.parser.chunk_size(), 4096u);

  auto lines = logs.matching("connect app=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::INFO);
  EXPECT_EQ(lines[0].message, kPrefix +
                                  "connect app=live tcUrl=rtmp://127.0.0.1/live flashVer=FMLE/3.0 "
                                  "objectEncoding=0 e-rtmp=false");
}

TEST(ConnectTest, EnhancedRtmpAnswerAndObjectEncodingEchoed) {
  test::LogCapture logs;
  SessionHarness h;
  const Bytes reconnect = test::hex("00000001 00000002");
  Amf request;
  request.key("fourCcList")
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
      .end()
      .key("reconnect")
      .long_str(std::string(reconnect.begin(), reconnect.end()))
      .prop_num("objectEncoding", 3);
  ASSERT_EQ(h.connect("live", request), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::AppConnected);
  EXPECT_EQ(h.conn->object_encoding, 3);
  EXPECT_TRUE(h.conn->caps.has_caps_ex);
  EXPECT_EQ(h.conn->caps.caps_ex, 0x0Fu);
  EXPECT_TRUE(h.conn->caps.multitrack);

  Amf answer;
  answer.key("fourCcList")
      .strict(3)
      .str("avc1")
      .str("*")
      .str("Opus")
      .prop_num("capsEx", 0x0F)
      .key("videoFourCcInfoMap")
      .obj()
      .prop_num("avc1", 4)
      .prop_num("*", 4)
      .end()
      .key("reconnect")
      .long_str(std::string(reconnect.begin(), reconnect.end()));
  const Bytes result = connect_result_body(1, 3, answer).bytes();
  EXPECT_EQ(test::to_hex(h.tx()),
            test::to_hex(test::concat({kConnectControls, command_message(0, result)})));
  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].payload, result);
  ASSERT_EQ(logs.matching("connect app=").size(), 1u);
  EXPECT_NE(logs.matching("connect app=")[0].message.find("objectEncoding=3 e-rtmp=true"),
            std::string::npos);
}

TEST(ConnectTest, EnhancedRtmpPassesThroughCapsNegotiated) {
  // The caps state is visible only to a hook that runs inside connect.
  SessionHarness h;
  ConnState seen = ConnState::Closed;
  Conn *conn = h.conn.get();
  h.conn->hooks.connect_done = [&seen, conn] { seen = conn->state; };
  ASSERT_EQ(h.connect("live", Amf().prop_num("capsEx", 2)), Result::Ok);
  EXPECT_EQ(seen, ConnState::AppConnected);
  EXPECT_TRUE(h.conn->caps.has_caps_ex);
  EXPECT_EQ(h.conn->caps.caps_ex, 2u);
}

TEST(ConnectTest, LogLineHidesQueriesAndPasswordsButTheAppIsKeptWhole) {
  test::LogCapture logs;
  SessionHarness h;
  Amf body;
  body.str("connect")
      .num(1)
      .obj()
      .prop_str("app", "live?key=secret")
      .prop_str("tcUrl", "rtmp://bob:hunter2@example.com/live?key=secret")
      .prop_str("flashVer", "FMLE/3.0 rtmp://eve:pw@example.com/x")
      .end();
  ASSERT_EQ(h.send(20, 0, 0, body.bytes()), Result::Ok);
  EXPECT_EQ(h.conn->app, "live?key=secret");
  auto lines = logs.matching("connect app=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, kPrefix +
                                  "connect app=live?<redacted> "
                                  "tcUrl=rtmp://example.com/live?<redacted> "
                                  "flashVer=FMLE/3.0 rtmp://example.com/x objectEncoding=0 "
                                  "e-rtmp=false");
}

// tcUrl, pageUrl, swfUrl and flashVer are only logged: texts too long for
// their fields (a token in the query, a long client name) are cut for the
// log line, never inside a UTF-8 sequence, and the connect is answered with
// _result. The log line's redaction still applies to what was kept, and an
// authority cut before its '@' goes whole, since it may hold a password.
TEST(ConnectTest, LongLoggedTextsAreCutAndTheConnectIsAccepted) {
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += e_acute;
  struct Row {
    const char *name;
    std::string tc_url;
    std::string flash_ver;
    std::string logged_tc_url;
    std::string logged_flash_ver;
  };
  const Row rows[] = {
      {"a token in the query", "rtmp://127.0.0.1/live?token=" + std::string(600, 'k'),
       "FMLE/3.0 " + std::string(100, 'v'), "rtmp://127.0.0.1/live?<redacted>",
       "FMLE/3.0 " + std::string(54, 'v')},
      // 18 + 2 x 246 = 510 bytes: the 247th sequence would be cut in two.
      {"a cut at a UTF-8 boundary", "rtmp://127.0.0.1/x" + accents, "FMLE/3.0 x" + accents,
       "rtmp://127.0.0.1/x" + accents.substr(0, 2 * 246), "FMLE/3.0 x" + accents.substr(0, 2 * 26)},
      {"userinfo cut before its '@'", "rtmp://bob:" + std::string(600, 'p') + "@example.com/live",
       "FMLE/3.0 rtmp://eve:" + std::string(100, 'p') + "@example.com/x", "rtmp://<redacted>",
       "FMLE/3.0 rtmp://<redacted>"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture logs;
    SessionHarness h;
    Amf body;
    body.str("connect")
        .num(1)
        .obj()
        .prop_str("app", "live")
        .prop_str("tcUrl", row.tc_url)
        .prop_str("pageUrl", "http://example.com/" + std::string(600, 'p'))
        .prop_str("swfUrl", "http://example.com/" + std::string(493, 's'))  // 512 bytes
        .prop_str("flashVer", row.flash_ver)
        .end();
    ASSERT_EQ(h.send(20, 0, 0, body.bytes()), Result::Ok);
    EXPECT_FALSE(h.conn->close_reason.text);
    EXPECT_EQ(h.conn->state, ConnState::AppConnected);
    EXPECT_EQ(h.conn->app, "live");
    std::vector<ParsedMessage> got = h.replies();
    ASSERT_EQ(got.size(), 4u);
    StatusInfo status;
    ASSERT_EQ(test::decode_status(got[3].payload, status), Result::Ok);
    EXPECT_EQ(status.name, "_result");
    EXPECT_EQ(status.code, "NetConnection.Connect.Success");
    auto lines = logs.matching("connect app=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, kPrefix + "connect app=live tcUrl=" + row.logged_tc_url +
                                    " flashVer=" + row.logged_flash_ver +
                                    " objectEncoding=0 e-rtmp=false");
  }
}

TEST(ConnectTest, ConnectDoneHookOnceAndSecondConnectIgnored) {
  SessionHarness h;
  int calls = 0;
  h.conn->hooks.connect_done = [&calls] { ++calls; };
  ASSERT_EQ(h.connect(), Result::Ok);
  h.replies();
  ASSERT_EQ(h.connect("other"), Result::Ok);
  EXPECT_TRUE(h.replies().empty());
  EXPECT_EQ(h.conn->app, "live");
  EXPECT_EQ(calls, 1);
}

enum class Before { Fresh, Connected, StreamCreated };

void set_up(SessionHarness &h, Before setup) {
  if (setup == Before::Connected) {
    ASSERT_EQ(h.connect(), Result::Ok);
    h.replies();
  } else if (setup == Before::StreamCreated) {
    h.set_up_stream();
  }
}

TEST(RefusalTest, TextsAndTheConnectionCarriesOn) {
  struct Row {
    const char *name;
    Before setup;
    Bytes request;
    const char *reply;  // command name of the answer
    double txn;
    const char *code;
    const char *description;
    Bytes later;  // a valid command that then works
    const char *later_code;
  };
  const Bytes connect = SessionHarness::connect_body("live").bytes();
  const Bytes create_stream = SessionHarness::command_body("createStream", 2).bytes();
  const Bytes publish = SessionHarness::command_body("publish", 0, Amf().str("x")).bytes();
  const Bytes play = SessionHarness::command_body("play", 0, Amf().str("x")).bytes();
  auto with_name = [](const char *command, const std::string &name) {
    return SessionHarness::command_body(command, 0, Amf().str(name)).bytes();
  };
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const Row rows[] = {
      {"connect that does not decode", Before::Fresh, Amf().str("connect").num(5).null().bytes(),
       "_error", 5, "NetConnection.Connect.Rejected",
       "Invalid connect command or capability negotiation.", connect,
       "NetConnection.Connect.Success"},
      {"connect cut after its name", Before::Fresh, Amf().str("connect").bytes(), "_error", 0,
       "NetConnection.Connect.Rejected", "Invalid connect command or capability negotiation.",
       connect, "NetConnection.Connect.Success"},
      {"connect app not UTF-8", Before::Fresh, SessionHarness::connect_body("\xC3\x28").bytes(),
       "_error", 1, "NetConnection.Connect.Rejected", "Invalid connect app name.", connect,
       "NetConnection.Connect.Success"},
      {"connect app empty", Before::Fresh, SessionHarness::connect_body("").bytes(), "_error", 1,
       "NetConnection.Connect.Rejected", "Empty connect app name.", connect,
       "NetConnection.Connect.Success"},
      {"createStream before connect", Before::Fresh, create_stream, "onStatus", 0,
       "NetStream.Failed", "connect required before createStream", connect,
       "NetConnection.Connect.Success"},
      {"createStream without transaction id", Before::Connected, Amf().str("createStream").bytes(),
       "onStatus", 0, "NetStream.Failed", "Invalid createStream", create_stream, ""},
      {"createStream cut after its transaction id", Before::Connected,
       Amf().str("createStream").num(4).bytes(), "_error", 4, "NetStream.Failed",
       "Invalid createStream", create_stream, ""},
      {"publish without a stream", Before::Connected, publish, "onStatus", 0,
       "NetStream.Publish.BadConnection", "No stream created", create_stream, ""},
      {"play without a stream", Before::Connected, play, "onStatus", 0,
       "NetStream.Play.BadConnection", "No stream created", create_stream, ""},
      {"publish of an empty name", Before::StreamCreated, with_name("publish", ""), "onStatus", 0,
       "NetStream.Publish.BadName", "Empty stream name", publish, "NetStream.Publish.Start"},
      {"publish of a 256-byte name", Before::StreamCreated, with_name("publish", name256),
       "onStatus", 0, "NetStream.Publish.BadName", "Invalid stream name",
       with_name("publish", name255), "NetStream.Publish.Start"},
      {"publish of a name that is not UTF-8", Before::StreamCreated, with_name("publish", "\xFF"),
       "onStatus", 0, "NetStream.Publish.BadName", "Invalid stream name", publish,
       "NetStream.Publish.Start"},
      {"publish with a Number for the name", Before::StreamCreated,
       SessionHarness::command_body("publish", 0, Amf().num(1)).bytes(), "onStatus", 0,
       "NetStream.Publish.BadName", "Invalid stream name", publish, "NetStream.Publish.Start"},
      {"play of an empty name", Before::StreamCreated, with_name("play", ""), "onStatus", 0,
       "NetStream.Play.Failed", "Empty stream name", play, "NetStream.Play.Start"},
      {"play of a 256-byte name", Before::StreamCreated, with_name("play", name256), "onStatus", 0,
       "NetStream.Play.Failed", "Invalid stream name", with_name("play", name255),
       "NetStream.Play.Start"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture logs;
    SessionHarness h;
    set_up(h, row.setup);
    const ConnState before = h.conn->state;
    ASSERT_EQ(h.send(20, 0, 0, row.request), Result::Ok);
    StatusInfo status = h.status_reply();
    EXPECT_EQ(status.name, row.reply);
    EXPECT_EQ(status.transaction_id, row.txn);
    EXPECT_EQ(status.level, "error");
    EXPECT_EQ(status.code, row.code);
    EXPECT_EQ(status.description, row.description);
    EXPECT_EQ(h.conn->state, before);
    EXPECT_FALSE(h.conn->close_reason.text);
    std::string line =
        std::string(row.reply) == "_error"
            ? fmt::format("answering command (txn {}) with _error {}: {}", row.txn, row.code,
                          row.description)
            : fmt::format("onStatus error {} on stream 0: {}", row.code, row.description);
    auto lines = logs.matching(line);
    ASSERT_EQ(lines.size(), 1u) << line;
    EXPECT_EQ(lines[0].level, LogLevel::WARN);
    EXPECT_EQ(lines[0].message, kPrefix + line);

    // The next valid command is served as on a fresh connection.
    ASSERT_EQ(h.send(20, row.setup == Before::StreamCreated ? 1 : 0, 0, row.later), Result::Ok);
    EXPECT_FALSE(h.conn->close_reason.text);
    std::vector<ParsedMessage> got = h.replies();
    auto command = std::find_if(got.begin(), got.end(),
                                [](const ParsedMessage &m) { return m.type_id == 20; });
    ASSERT_NE(command, got.end());
    StatusInfo next;
    Result decoded = test::decode_status(command->payload, next);
    if (*row.later_code == '\0') {
      EXPECT_EQ(next.name, "_result");  // createStream's: a stream id, no info object
    } else {
      ASSERT_EQ(decoded, Result::Ok);
      EXPECT_EQ(next.code, row.later_code);
    }
  }
}

TEST(CreateStreamTest, IdsRiseAndEachSlotReplacesTheLast) {
  SessionHarness h;
  ASSERT_EQ(h.connect(), Result::Ok);
  h.replies();
  for (uint32_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(h.command("createStream", 1 + id), Result::Ok);
    std::vector<ParsedMessage> got = h.replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Amf().str("_result").num(1 + id).null().num(id).bytes());
    ASSERT_TRUE(h.conn->slot);
    EXPECT_EQ(h.conn->slot->stream_id, id);
    EXPECT_EQ(h.conn->state, ConnState::StreamCreated);
  }
}

TEST(CreateStreamTest, WhilePlayingKeepsTheStateButStopsTheStream) {
  SessionHarness h;
  h.playing("x");
  ASSERT_EQ(h.command("createStream", 5), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::Playing);
  EXPECT_FALSE(h.conn->slot->playing);
  EXPECT_FALSE(h.conn->stream_active);
  EXPECT_EQ(h.conn->slot->stream_id, 2u);
}

TEST(PublishTest, StartReplyOnTheSlotsStreamAndTheRouteIsHeld) {
  SessionHarness h;
  h.set_up_stream();
  h.clock.advance(std::chrono::seconds(3));
  ASSERT_EQ(h.command("publish", 0, Amf().str("x").str("live"), 1), Result::Ok);
  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_stream_id, 1u);
  EXPECT_EQ(got[0].payload, Amf()
                                .str("onStatus")
                                .num(0)
                                .null()
                                .obj()
                                .prop_str("level", "status")
                                .prop_str("code", "NetStream.Publish.Start")
                                .prop_str("description", "Publishing")
                                .end()
                                .bytes());
  EXPECT_EQ(h.conn->state, ConnState::Publishing);
  EXPECT_TRUE(h.conn->stream_active);
  EXPECT_TRUE(h.conn->slot->publishing);
  EXPECT_EQ(h.conn->claimed_route, "x");
  EXPECT_EQ(h.conn->last_publish_name, "x");
  EXPECT_EQ(h.conn->activity_mark, h.clock.now());
  EXPECT_EQ(h.registry->lock().owner_of("live", "x"), 7);
}

TEST(PublishTest, SecondPublisherOfAHeldNameIsRefusedUntilTheFirstStops) {
  SessionHarness first;
  SessionHarness second(first.registry, 8);
  first.publishing("x");
  second.set_up_stream();
  ASSERT_EQ(second.command("publish", 0, Amf().str("x"), 1), Result::Ok);
  StatusInfo status = second.status_reply();
  EXPECT_EQ(status.code, "NetStream.Publish.BadName");
  EXPECT_EQ(status.description, "Route already publishing");
  EXPECT_EQ(second.conn->state, ConnState::StreamCreated);
  EXPECT_FALSE(second.conn->slot->publishing);
  EXPECT_FALSE(second.conn->claimed_route);
  EXPECT_TRUE(first.conn->slot->publishing);
  EXPECT_EQ(first.registry->lock().owner_of("live", "x"), 7);

  ASSERT_EQ(first.command("deleteStream", 3, Amf().num(1)), Result::Ok);
  std::vector<ParsedMessage> eof = first.replies();
  ASSERT_EQ(eof.size(), 1u);  // StreamEOF, no onStatus
  EXPECT_EQ(eof[0].type_id, 4);
  EXPECT_EQ(eof[0].payload, test::hex("0001 00000001"));
  EXPECT_EQ(first.registry->lock().owner_of("live", "x"), 0);

  ASSERT_EQ(second.command("publish", 0, Amf().str("x"), 1), Result::Ok);
  EXPECT_EQ(second.status_reply().code, "NetStream.Publish.Start");
  EXPECT_EQ(first.registry->lock().owner_of("live", "x"), 8);
}

TEST(PublishTest, AnotherNameWhilePublishingEndsTheFirstRouteOnce) {
  SessionHarness h;
  h.publishing("a");
  ASSERT_EQ(h.command("publish", 0, Amf().str("b"), 1), Result::Ok);
  EXPECT_EQ(h.status_reply().code, "NetStream.Publish.Start");
  ASSERT_EQ(h.conn->ended_routes.size(), 1u);
  EXPECT_EQ(h.conn->ended_routes[0], (server::StreamKey{"live", "a"}));
  EXPECT_EQ(h.registry->lock().owner_of("live", "a"), 0);
  EXPECT_EQ(h.registry->lock().owner_of("live", "b"), 7);
  EXPECT_EQ(h.conn->slot->name, "b");
}

TEST(PublishTest, RepeatedPublishKeepsItsMediaDeadlineUnlessMediaCame) {
  SessionHarness h;
  h.publishing("x");
  TimePoint started = h.conn->activity_mark;
  h.clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(h.command("publish", 0, Amf().str("x"), 1), Result::Ok);
  EXPECT_EQ(h.conn->activity_mark, started);
  EXPECT_TRUE(h.conn->ended_routes.empty());

  // The slot stopped and media was counted since: the deadline is renewed.
  ASSERT_EQ(h.command("FCUnpublish", 4), Result::Ok);
  h.conn->media_bytes = 500;
  ASSERT_EQ(h.command("publish", 0, Amf().str("x"), 1), Result::Ok);
  EXPECT_EQ(h.conn->activity_mark, h.clock.now());
  EXPECT_EQ(h.conn->media_bytes_at_publish, 500u);
}

TEST(PlayTest, StartThenStreamBeginThenSetBufferLength) {
  for (uint32_t buffer_ms : {0u, 5000u}) {
    SCOPED_TRACE(buffer_ms);
    SessionHarness h;
    h.set_up_stream();
    if (buffer_ms != 0) {
      ASSERT_EQ(h.send(4, 0, 0, test::hex("0003 00000001 00001388")), Result::Ok);
    }
    ASSERT_EQ(h.command("play", 0, Amf().str("x").num(-2), 1), Result::Ok);
    std::vector<ParsedMessage> got = h.replies();
    ASSERT_EQ(got.size(), 3u);
    StatusInfo status;
    ASSERT_EQ(test::decode_status(got[0].payload, status), Result::Ok);
    EXPECT_EQ(status.level, "status");
    EXPECT_EQ(status.code, "NetStream.Play.Start");
    EXPECT_EQ(status.description, "Playing");
    EXPECT_EQ(got[0].message_stream_id, 1u);
    EXPECT_EQ(got[1].type_id, 4);
    EXPECT_EQ(got[1].chunk_stream_id, 2u);
    EXPECT_EQ(got[1].payload, test::hex("0000 00000001"));
    EXPECT_EQ(got[2].type_id, 4);
    EXPECT_EQ(got[2].payload,
              test::hex(buffer_ms == 0 ? "0003 00000001 00000BB8" : "0003 00000001 00001388"));
    EXPECT_EQ(h.conn->state, ConnState::Playing);
    EXPECT_TRUE(h.conn->slot->playing);
    EXPECT_TRUE(h.conn->stream_active);
    EXPECT_TRUE(h.conn->init_pending);
    EXPECT_EQ(h.conn->last_init_sent, h.clock.now());
  }
}

TEST(PlayTest, InitFramesAtMostOncePerSecond) {
  SessionHarness h;
  h.playing("x");
  h.conn->init_pending = false;  // as after the service pass sent them
  h.conn->bytes_sent = 100;
  // The same name again: answered again, nothing scheduled.
  ASSERT_EQ(h.command("play", 0, Amf().str("x"), 1), Result::Ok);
  EXPECT_EQ(h.replies().size(), 3u);
  EXPECT_FALSE(h.conn->init_pending);
  EXPECT_FALSE(h.conn->init_deferred);
  // Another name within the second: deferred.
  h.clock.advance(std::chrono::milliseconds(999));
  ASSERT_EQ(h.command("play", 0, Amf().str("y"), 1), Result::Ok);
  EXPECT_FALSE(h.conn->init_pending);
  EXPECT_TRUE(h.conn->init_deferred);
  EXPECT_EQ(h.conn->activity_bytes_sent, 100u);
  // A second after the last schedule: due at once.
  h.clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(h.command("play", 0, Amf().str("z"), 1), Result::Ok);
  EXPECT_TRUE(h.conn->init_pending);
  EXPECT_FALSE(h.conn->init_deferred);
}

TEST(PlayTest, PlayAfterPublishingFreesTheRoute) {
  SessionHarness h;
  h.publishing("x");
  ASSERT_EQ(h.command("play", 0, Amf().str("y"), 1), Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::Playing);
  EXPECT_FALSE(h.conn->slot->publishing);
  EXPECT_FALSE(h.conn->claimed_route);
  EXPECT_EQ(h.registry->lock().owner_of("live", "x"), 0);
  ASSERT_EQ(h.conn->ended_routes.size(), 1u);
  EXPECT_EQ(h.conn->ended_routes[0], (server::StreamKey{"live", "x"}));
}

TEST(StreamControlTest, PauseSeekAndReceiveFlags) {
  SessionHarness h;
  h.playing("x");
  h.conn->congested_since = h.clock.now();
  h.conn->bytes_sent = 10;
  h.clock.advance(std::chrono::seconds(4));
  ASSERT_EQ(h.command("pause", 0, Amf().boolean(true).num(0), 1), Result::Ok);
  StatusInfo paused = h.status_reply();
  EXPECT_EQ(paused.code, "NetStream.Pause.Notify");
  EXPECT_EQ(paused.description, "Paused");
  EXPECT_TRUE(h.conn->slot->paused);
  EXPECT_EQ(h.conn->activity_mark, h.clock.now());
  EXPECT_EQ(h.conn->activity_bytes_sent, 10u);
  EXPECT_TRUE(h.conn->congested_since);

  ASSERT_EQ(h.command("pause", 0, Amf().boolean(false).num(0), 1), Result::Ok);
  StatusInfo unpaused = h.status_reply();
  EXPECT_EQ(unpaused.code, "NetStream.Unpause.Notify");
  EXPECT_EQ(unpaused.description, "Unpaused");
  EXPECT_FALSE(h.conn->slot->paused);
  EXPECT_FALSE(h.conn->congested_since);

  ASSERT_EQ(h.command("pause", 0, Amf().str("yes"), 1), Result::Ok);  // undecodable
  EXPECT_TRUE(h.replies().empty());

  ASSERT_EQ(h.command("seek", 0, Amf().num(1000), 1), Result::Ok);
  std::vector<ParsedMessage> seek = h.replies();
  ASSERT_EQ(seek.size(), 1u);
  EXPECT_EQ(seek[0].message_stream_id, 1u);
  StatusInfo seeking;
  ASSERT_EQ(test::decode_status(seek[0].payload, seeking), Result::Ok);
  EXPECT_EQ(seeking.code, "NetStream.Seek.Notify");
  EXPECT_EQ(seeking.description, "Seeking");

  ASSERT_EQ(h.command("receiveVideo", 0, Amf().boolean(false)), Result::Ok);
  ASSERT_EQ(h.command("receiveAudio", 0, Amf().num(0)), Result::Ok);
  EXPECT_FALSE(h.conn->slot->receive_video);
  EXPECT_FALSE(h.conn->slot->receive_audio);
  ASSERT_EQ(h.command("receiveAudio", 0, Amf().null()), Result::Ok);  // undecodable
  EXPECT_FALSE(h.conn->slot->receive_audio);
  EXPECT_TRUE(h.replies().empty());
}

TEST(StreamControlTest, SeekWithoutAStreamAnswersOnStreamZero) {
  SessionHarness h;
  ASSERT_EQ(h.connect(), Result::Ok);
  h.replies();
  ASSERT_EQ(h.command("seek", 0, Amf().str("not a number")), Result::Ok);
  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_stream_id, 0u);
}

TEST(StreamControlTest, CloseStreamActsOnlyOnItsOwnStream) {
  SessionHarness h;
  h.publishing("x");
  ASSERT_EQ(h.command("closeStream", 0, Amf().num(2)), Result::Ok);
  EXPECT_TRUE(h.replies().empty());
  EXPECT_TRUE(h.conn->slot->publishing);
  EXPECT_EQ(h.registry->lock().owner_of("live", "x"), 7);

  ASSERT_EQ(h.command("closeStream", 0, Amf().num(1)), Result::Ok);
  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, test::hex("0001 00000001"));
  EXPECT_FALSE(h.conn->slot->publishing);
  EXPECT_FALSE(h.conn->stream_active);
  EXPECT_EQ(h.conn->state, ConnState::Publishing);  // stopping keeps the state
  EXPECT_EQ(h.registry->lock().owner_of("live", "x"), 0);

  // Without an id it applies to the slot; without a slot it is ignored.
  SessionHarness bare;
  ASSERT_EQ(bare.connect(), Result::Ok);
  bare.replies();
  ASSERT_EQ(bare.command("closeStream", 0), Result::Ok);
  EXPECT_TRUE(bare.replies().empty());
}

TEST(StreamControlTest, ReleaseStreamUsesOnlyItsHook) {
  SessionHarness owner;
  SessionHarness other(owner.registry, 8);
  owner.publishing("x");
  other.set_up_stream();
  ASSERT_EQ(other.command("releaseStream", 2, Amf().str("x")), Result::Ok);
  EXPECT_EQ(owner.registry->lock().owner_of("live", "x"), 7);
  EXPECT_TRUE(other.replies().empty());

  std::vector<std::string> offered;
  other.conn->hooks.release_stream = [&offered](int64_t id, std::string_view app,
                                                std::string_view stream) {
    offered.push_back(fmt::format("{} {} {}", id, app, stream));
    return true;
  };
  ASSERT_EQ(other.command("releaseStream", 3, Amf().str("")), Result::Ok);
  ASSERT_EQ(other.command("releaseStream", 3, Amf().str("x")), Result::Ok);
  EXPECT_EQ(offered, (std::vector<std::string>{"8 live x"}));
  EXPECT_EQ(owner.registry->lock().owner_of("live", "x"), 0);
  EXPECT_TRUE(other.replies().empty());
}

TEST(CommandTest, UnknownAndUnreadableNamesGetNoReply) {
  test::LogCapture logs(true);
  SessionHarness h;
  ASSERT_EQ(h.connect(), Result::Ok);
  h.replies();
  ASSERT_EQ(h.command("FCPublish", 2, Amf().str("x")), Result::Ok);
  ASSERT_EQ(h.command("\xFF\xFE", 3), Result::Ok);
  ASSERT_EQ(h.send(20, 0, 0, Amf().num(1).bytes()), Result::Ok);  // no name at all
  EXPECT_TRUE(h.replies().empty());
  EXPECT_EQ(logs.matching("command FCPublish in state AppConnected").size(), 1u);
  auto empty = logs.matching(kPrefix + "command  in state AppConnected");
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(h.conn->state, ConnState::AppConnected);
  EXPECT_FALSE(h.conn->close_reason.text);
}

TEST(CommandTest, TrailingNulsOfTheNameAreDropped) {
  SessionHarness h;
  ASSERT_EQ(h.send(20, 0, 0,
                   Amf()
                       .str(std::string("connect\0\0", 9))
                       .num(1)
                       .obj()
                       .prop_str("app", "live")
                       .end()
                       .bytes()),
            Result::Ok);
  EXPECT_EQ(h.conn->state, ConnState::AppConnected);
}

TEST(CommandTest, AReplyThatCannotBeQueuedClosesTheConnection) {
  SessionHarness h;
  h.conn->tx = test::near_full_buffer(100);
  const size_t before = h.conn->tx.unread();
  const Bytes body = SessionHarness::connect_body("live").bytes();
  EXPECT_EQ(h.send(20, 0, 0, body), Result::Invalid);
  EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
  EXPECT_EQ(*h.conn->close_reason.text,
            fmt::format("failed to handle message type 0x14 ({} bytes) on stream 0: Internal error",
                        body.size()));
  // The three small control messages fit; the _result did not.
  EXPECT_EQ(h.conn->tx.unread(), before + kConnectControls.size());
}

}  // namespace
}  // namespace kavrel::session
