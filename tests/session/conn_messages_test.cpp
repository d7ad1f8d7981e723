// Conn message processing in memory: the control messages and their
// limits, pings and their rate, the AMF3 wrappers, shared objects,
// aggregates (delivered whole across the message budget), the budget itself
// and the close reasons of failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"
#include "support/session_harness.h"

namespace kavrel::session {
namespace {

using Bytes = std::vector<uint8_t>;
using net::LogLevel;
using test::Amf;
using test::ParsedMessage;
using test::SessionHarness;

// What process_messages handed to its sink.
struct Delivered {
  // The message stream the message arrived on, as set in its chunk header.
  uint32_t stream;
  uint32_t kind;  // 0 audio, 1 video, 2 data
  uint32_t timestamp;
  Bytes body;
  // Stays 0 for data messages, because the data callback is not given the budget.
  uint32_t budget;  // the budget when it arrived

  // Memberwise equality lets a test compare a whole delivery, or a vector of them, in one
  // expectation.
  bool operator==(const Delivered &) const = default;
};

// Stands in for the connection's own media and data handling: it keeps a copy of each delivery in
// arrival order, so tests can check content, order and count together.
struct Recorder {
  std::vector<Delivered> got;
  // Returned from each media call, after the delivery has been recorded, so a test can make the
  // handler fail. Data deliveries return Ok whatever this holds.
  Result media_result = Result::Ok;

  // Static, so that it can be passed as a plain function; the Recorder comes back through context,
  // which sink() sets to this. The body is a view of bytes owned elsewhere, so it is copied before
  // the call returns.
  static Result media(Conn &, uint32_t stream, uint32_t kind, uint32_t timestamp,
                      std::span<const uint8_t> body, std::vector<uint8_t> *, uint32_t &budget,
                      void *context) {
    auto &self = *static_cast<Recorder *>(context);
    self.got.push_back({stream, kind, timestamp, Bytes(body.begin(), body.end()), budget});
    return self.media_result;
  }
  static Result data(Conn &, uint32_t stream, uint32_t timestamp, std::span<const uint8_t> body,
                     std::vector<uint8_t> *, void *context) {
    auto &self = *static_cast<Recorder *>(context);
    self.got.push_back({stream, 2, timestamp, Bytes(body.begin(), body.end()), 0});
    return Result::Ok;
  }
  // Carries a raw pointer to this Recorder, which therefore has to stay alive and in place for as
  // long as the sink is used.
  Conn::MessageSink sink() { return {&Recorder::media, &Recorder::data, this}; }
};

// Buffers the framed messages and runs one processing call with budget.
Result process(SessionHarness &h, Recorder &recorder, const std::vector<Bytes> &framed,
               uint32_t &budget) {
  // The bytes go straight into rx instead of through on_receive, so the call below is the one that
  // processes them, with the caller's budget and sink. What it does not consume stays in rx for a
  // later call.
  for (const Bytes &f : framed) EXPECT_EQ(h.conn->rx.append(f), Result::Ok);
  return h.conn->process_messages_with(budget, recorder.sink());
}

// Big-endian, the byte order of the control message fields here: be32(4096) gives 00 00 10 00.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The body is read as a signed 32-bit value. 128 and above is accepted and capped at 0xFFFFFF; a
// lower one, a negative one or a body under four bytes closes the connection.
TEST(ControlMessageTest, SetChunkSize) {
  struct Row {
    const char *body;
    bool accepted;
    uint32_t chunk_size;  // accepted
    const char *reason;   // refused
  };
  // The edges on both sides: 0x80 is the smallest size accepted and 0x7F (127) is refused.
  // 0x01000000 is one past the cap and is stored as 0xFFFFFF. 0x80000000 has the sign bit set, so
  // the reason shows it as -2147483648. Three bytes give no value at all, hence None.
  const Row rows[] = {
      {"00000080", true, 128, nullptr},
      {"00001000", true, 4096, nullptr},
      {"00FFFFFF", true, 0xFFFFFF, nullptr},
      {"01000000", true, 0xFFFFFF, nullptr},
      {"7FFFFFFF", true, 0xFFFFFF, nullptr},
      {"0000007F", false, 0, "invalid SetChunkSize Some(127) from peer"},
      {"00000000", false, 0, "invalid SetChunkSize Some(0) from peer"},
      {"80000000", false, 0, "invalid SetChunkSize Some(-2147483648) from peer"},
      {"FFFFFFFF", false, 0, "invalid SetChunkSize Some(-1) from peer"},
      {"000080", false, 0, "invalid SetChunkSize None from peer"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.body);
    SessionHarness h;
    Result rc = h.send(1, 0, 0, test::hex(row.body));
    if (row.accepted) {
      EXPECT_EQ(rc, Result::Ok);
      EXPECT_EQ(h.conn->chunks.chunk_size(), row.chunk_size);
      EXPECT_FALSE(h.conn->close_reason.text);
    } else {
      EXPECT_EQ(rc, Result::Protocol);
      // A refused size leaves the reader at the 128 it started with.
      EXPECT_EQ(h.conn->chunks.chunk_size(), 128u);
      EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
      EXPECT_EQ(h.conn->close_reason.text, row.reason);
    }
  }
}

TEST(ControlMessageTest, TheNewChunkSizeAppliesToTheNextChunks) {
  SessionHarness h;
  ASSERT_EQ(h.send(1, 0, 0, be32(4096)), Result::Ok);
  // A 300-byte command in one chunk, as a peer at 4096 sends it.
  Bytes body =
      SessionHarness::command_body("FCPublish", 1, Amf().str(std::string(260, 'x'))).bytes();
  // A format 0 header on chunk stream 3: three timestamp bytes, three length bytes, type 20 and
  // four stream id bytes. The length's top byte can be 0 because the body is far below 65536
  // bytes. No continuation header follows after 128 bytes, so a reader still at the old size would
  // take body bytes for a chunk header.
  Bytes wire = {
      0x03, 0, 0, 0, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()),
      20,   0, 0, 0, 0};
  wire.insert(wire.end(), body.begin(), body.end());
  ASSERT_EQ(h.conn->on_receive(wire), Result::Ok);
  // Nothing unread and no partial message together show that the body was taken as one complete
  // chunk.
  EXPECT_TRUE(h.conn->rx.drained());
  EXPECT_EQ(h.conn->chunks.partial_count(), 0u);
}

TEST(ControlMessageTest, WindowAckSize) {
  struct Row {
    const char *body;
    uint32_t window;
  };
  // 1024 is the smallest nonzero window taken: 0x3FF (1023) and 1 leave the window at 0, as does a
  // two-byte body. None of them is an error.
  const Row rows[] = {
      {"000003FF", 0}, {"00000400", 1024}, {"00000001", 0}, {"002625A0", 2'500'000}, {"0004", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.body);
    SessionHarness h;
    EXPECT_EQ(h.send(5, 0, 0, test::hex(row.body)), Result::Ok);
    EXPECT_EQ(h.conn->peer_window, row.window);
  }
  // 0 is taken too and turns Acknowledgements off.
  SessionHarness h;
  ASSERT_EQ(h.send(5, 0, 0, be32(2000)), Result::Ok);
  ASSERT_EQ(h.send(5, 0, 0, be32(0)), Result::Ok);
  EXPECT_EQ(h.conn->peer_window, 0u);
  // 5000 bytes is more than twice the 2000 announced first, so an Acknowledgement would be due if
  // that window still applied.
  ASSERT_EQ(h.send(18, 0, 0, Bytes(5000, 0)), Result::Ok);
  EXPECT_TRUE(h.replies().empty());
}

TEST(ControlMessageTest, AbortDropsThePartialMessageOfItsChunkStream) {
  SessionHarness h;
  Bytes first = SessionHarness::frame(20, 0, 0, Bytes(300, 0));
  // A 12-byte header and 128 of the 300 body bytes: the message is started but cannot complete,
  // which leaves one partial.
  first.resize(12 + 128);  // the first chunk only
  ASSERT_EQ(h.conn->on_receive(first), Result::Ok);
  EXPECT_EQ(h.conn->chunks.partial_count(), 1u);
  ASSERT_EQ(h.send(2, 0, 0, test::hex("0000")), Result::Ok);  // too short: ignored
  EXPECT_EQ(h.conn->chunks.partial_count(), 1u);
  // The body names the chunk stream to clear, here 3, the one the cut-off command was using.
  ASSERT_EQ(h.send(2, 0, 0, be32(3)), Result::Ok);
  EXPECT_EQ(h.conn->chunks.partial_count(), 0u);
}

TEST(ControlMessageTest, SetBufferLengthAndShortUserControlBodies) {
  SessionHarness h;
  // A full body has 10 bytes: two for the event type, four for the stream id and four for the
  // length. This one stops two bytes short, so the buffer keeps its initial 3000 ms.
  ASSERT_EQ(h.send(4, 0, 0, test::hex("0003 00000001 0000")), Result::Ok);  // 8 bytes
  EXPECT_EQ(h.conn->client_buffer_ms, 3000u);
  ASSERT_EQ(h.send(4, 0, 0, test::hex("0006 0000")), Result::Ok);  // shorter than 6
  EXPECT_TRUE(h.replies().empty());
  // 0x7D0 is 2000. The length is taken although no stream 9 was created, so it is kept per
  // connection and not per stream.
  ASSERT_EQ(h.send(4, 0, 0, test::hex("0003 00000009 000007D0")), Result::Ok);
  EXPECT_EQ(h.conn->client_buffer_ms, 2000u);
}

// The clock stands still while the first eight are handled, so they share one window. Each carries
// its own value, which shows that a reply echoes its own request and that replies keep the order
// of the requests.
TEST(PingTest, EightAnsweredPerSecondAndTheNinthCloses) {
  SessionHarness h;
  std::vector<Bytes> pings;
  for (uint32_t v = 1; v <= 8; ++v) {
    Bytes body = test::concat({test::hex("0006"), be32(v * 1000)});
    pings.push_back(SessionHarness::frame(4, 0, 0, body));
  }
  ASSERT_EQ(h.send_all(pings), Result::Ok);
  std::vector<ParsedMessage> got = h.replies();
  ASSERT_EQ(got.size(), 8u);
  for (uint32_t v = 1; v <= 8; ++v) {
    EXPECT_EQ(got[v - 1].type_id, 4);
    EXPECT_EQ(got[v - 1].chunk_stream_id, 2u);
    EXPECT_EQ(got[v - 1].payload, test::concat({test::hex("0007"), be32(v * 1000)}));
  }
  // One millisecond short of a full second, so the next ping still counts as the ninth of the same
  // window. It fails the connection and gets no reply.
  h.clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(h.send(4, 0, 0, test::hex("0006 00000009")), Result::Protocol);
  EXPECT_TRUE(h.replies().empty());
  EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
  EXPECT_EQ(h.conn->close_reason.text,
            "failed to handle message type 0x04 (6 bytes) on stream 0: Protocol error");
}

// Eight pings, then exactly 1000 ms, three times over: 24 pings pass because the count starts from
// zero once a full second has gone by. Together with the 999 ms case above this fixes the edge of
// the window.
TEST(PingTest, AWindowStartsAgainAfterASecond) {
  SessionHarness h;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(h.send(4, 0, 0, test::hex("0006 00000001")), Result::Ok);
    EXPECT_EQ(h.replies().size(), 8u);
    h.clock.advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(h.conn->close_reason.text);
}

TEST(PingTest, ResponseSettlesItsOutstandingPing) {
  SessionHarness h;
  h.conn->pings_outstanding[5] = h.clock.now();
  h.conn->pings_outstanding[6] = h.clock.now();
  ASSERT_EQ(h.send(4, 0, 0, test::hex("0007 00000005")), Result::Ok);
  // A response to a value that was never sent is ignored: it neither fails the connection nor
  // removes another ping, so 6 is still outstanding below.
  ASSERT_EQ(h.send(4, 0, 0, test::hex("0007 00000009")), Result::Ok);
  EXPECT_EQ(h.conn->pings_outstanding.size(), 1u);
  EXPECT_EQ(h.conn->pings_outstanding.count(6), 1u);
}

TEST(DispatchTest, IgnoredTypesAreCountedAndDropped) {
  SessionHarness h;
  Recorder recorder;
  std::vector<Bytes> framed;
  for (uint8_t type : {0, 3, 6, 7, 10, 14, 19, 21, 23, 200}) {
    framed.push_back(SessionHarness::frame(type, 0, 0, be32(7)));
  }
  uint32_t budget = 256;
  ASSERT_EQ(process(h, recorder, framed, budget), Result::Ok);
  // A message that is ignored still costs one unit: ten types leave 246. A peer cannot get
  // unlimited processing out of one call by sending types that do nothing.
  EXPECT_EQ(budget, 256u - framed.size());
  EXPECT_TRUE(recorder.got.empty());
  EXPECT_TRUE(h.replies().empty());
  EXPECT_TRUE(h.conn->rx.drained());
  EXPECT_FALSE(h.conn->more_input);
}

// Type 8 arrives as audio, 9 as video, and 18 and 15 both as data. For type 15 a leading 00 is the
// format byte and is removed; any other first byte belongs to the body and stays, and an empty
// body is delivered empty.
TEST(DispatchTest, MediaAndDataWithTheirStreamAndTimestamp) {
  SessionHarness h;
  Recorder recorder;
  uint32_t budget = 256;
  ASSERT_EQ(process(h, recorder,
                    {SessionHarness::frame(8, 1, 40, test::hex("AF01")),
                     SessionHarness::frame(9, 2, 80, test::hex("1701")),
                     SessionHarness::frame(18, 1, 90, test::hex("0200")),
                     SessionHarness::frame(15, 1, 91, test::hex("00 0200")),
                     SessionHarness::frame(15, 1, 92, test::hex("01 0200")),
                     SessionHarness::frame(15, 1, 93, {})},
                    budget),
            Result::Ok);
  // The first message sees 255 of 256, so the unit is taken before the sink is called. The zeros
  // are the Recorder's filler for data messages, not a spent budget: six messages leave 250.
  const std::vector<Delivered> expected = {
      {1, 0, 40, test::hex("AF01"), 255},  {2, 1, 80, test::hex("1701"), 254},
      {1, 2, 90, test::hex("0200"), 0},    {1, 2, 91, test::hex("0200"), 0},
      {1, 2, 92, test::hex("01 0200"), 0}, {1, 2, 93, {}, 0},
  };
  EXPECT_EQ(recorder.got, expected);
  EXPECT_EQ(budget, 250u);
}

TEST(DispatchTest, Amf3CommandIsTheSameCommandAfterItsFormatByte) {
  SessionHarness amf0, amf3;
  const Bytes body = SessionHarness::connect_body("live").bytes();
  ASSERT_EQ(amf0.send(20, 0, 0, body), Result::Ok);
  ASSERT_EQ(amf3.send(17, 0, 0, test::concat({test::hex("00"), body})), Result::Ok);
  EXPECT_EQ(amf3.conn->state, ConnState::AppConnected);
  // The replies match byte for byte, so the type 17 wrapper changes nothing beyond its one leading
  // byte.
  EXPECT_EQ(amf3.tx(), amf0.tx());
  // Without the format byte the body is handed on whole: it then has no name.
  SessionHarness other;
  ASSERT_EQ(other.send(17, 0, 0, test::concat({test::hex("01"), body})), Result::Ok);
  EXPECT_EQ(other.conn->state, ConnState::Connected);
  EXPECT_TRUE(other.tx().empty());
}

// A shared-object body: name "so", version 1, flags 0, reserved, one event.
const Bytes kSharedObject = test::hex("0002 736F 00000001 00000000 00000000 03 00000002 AABB");

TEST(DispatchTest, SharedObjectsReachOnlyAnInstalledHandlerAfterConnect) {
  SessionHarness h;
  std::vector<std::string> handled;
  h.conn->hooks.shared_object_handler = [&handled](int64_t id,
                                                   const message::SharedObjectMessage *m) {
    // One line for each call: connection id, name, version and number of events. The body above
    // gives "7 so 1 1".
    handled.push_back(fmt::format("{} {} {} {}", id, m->name, m->version, m->events.size()));
  };
  const Bytes amf3 = test::concat({test::hex("00"), kSharedObject});
  ASSERT_EQ(h.send(16, 0, 0, amf3), Result::Ok);  // before connect
  EXPECT_TRUE(handled.empty());
  ASSERT_EQ(h.connect(), Result::Ok);
  ASSERT_EQ(h.send(16, 0, 0, amf3), Result::Ok);
  // A first byte other than 0 is no format byte: here the high byte of a
  // 256-byte name's length.
  const Bytes long_name =
      test::concat({test::hex("0100"), Bytes(256, 'n'), test::hex("00000002 00000000 00000000")});
  ASSERT_EQ(h.send(16, 0, 0, long_name), Result::Ok);
  // A body that cannot be parsed is dropped without a call to the handler, and the connection
  // stays open.
  ASSERT_EQ(h.send(16, 0, 0, test::hex("00 0002 73")), Result::Ok);  // does not parse
  ASSERT_EQ(h.send(19, 0, 0, kSharedObject), Result::Ok);            // the AMF0 form is not read
  EXPECT_EQ(handled, (std::vector<std::string>{"7 so 1 1", "7 " + std::string(256, 'n') + " 2 0"}));
  EXPECT_FALSE(h.conn->close_reason.text);
}

using test::aggregate_part;

// A part's time is the aggregate's timestamp plus the part's distance from the first part: 5000 +
// (1040 - 1000) = 5040. Parts are delivered in the order they stand in, so the one at 5020 comes
// after 5040. The last part lies past 24 bits, which checks that the extended timestamp byte is
// read.
TEST(AggregateTest, PartsKeepTheirSpacingFromTheAggregatesTimestamp) {
  SessionHarness h;
  Recorder recorder;
  Bytes agg = test::concat({aggregate_part(9, 1000, test::hex("1701")),
                            aggregate_part(9, 1040, test::hex("2701")),
                            aggregate_part(8, 1020, test::hex("AF01")),
                            aggregate_part(20, 1030, test::hex("0200")),  // skipped
                            aggregate_part(18, 0x01000000 + 1000, test::hex("0201"))});
  uint32_t budget = 256;
  ASSERT_EQ(process(h, recorder, {SessionHarness::frame(22, 1, 5000, agg)}, budget), Result::Ok);
  ASSERT_EQ(recorder.got.size(), 4u);
  EXPECT_EQ(recorder.got[0], (Delivered{1, 1, 5000, test::hex("1701"), 255}));
  EXPECT_EQ(recorder.got[1], (Delivered{1, 1, 5040, test::hex("2701"), 254}));
  EXPECT_EQ(recorder.got[2], (Delivered{1, 0, 5020, test::hex("AF01"), 253}));
  EXPECT_EQ(recorder.got[3], (Delivered{1, 2, 5000 + 0x01000000, test::hex("0201"), 0}));
  // One unit per part, none for the aggregate itself.
  EXPECT_EQ(budget, 251u);
}

TEST(AggregateTest, TimestampsWrapLikeTimestamps) {
  SessionHarness h;
  Recorder recorder;
  Bytes agg = test::concat(
      {aggregate_part(9, 0xFFFFFFF0u, test::hex("17")), aggregate_part(9, 0x10, test::hex("27"))});
  uint32_t budget = 256;
  ASSERT_EQ(process(h, recorder, {SessionHarness::frame(22, 1, 100, agg)}, budget), Result::Ok);
  ASSERT_EQ(recorder.got.size(), 2u);
  // The distance is taken modulo 2^32: 0x10 - 0xFFFFFFF0 is 0x20, so the second part lands at 100
  // + 32 = 132.
  EXPECT_EQ(recorder.got[1].timestamp, 100u + 0x20);
}

// Parts are delivered as they are read, not after the whole aggregate has been checked. One bad
// second part therefore fails the message when the first has already reached the sink, which is
// why those rows expect both a failure and one delivery.
TEST(AggregateTest, MalformedOnesCloseShortOnesAreIgnored) {
  const Bytes part = aggregate_part(9, 0, test::hex("1701"));
  Bytes cut_back_pointer = part;
  // The back-pointer is the four-byte field that closes a part. Without it the last part's data is
  // still complete.
  cut_back_pointer.resize(part.size() - 4);  // the last back-pointer may be missing
  struct Row {
    const char *name;
    Bytes payload;
    bool fails;
    size_t delivered;
  };
  const Row rows[] = {
      {"shorter than one header", Bytes(10, 0), false, 0},
      {"first part of size 0", aggregate_part(9, 0, {}, 0), true, 0},
      {"first part running past the end", aggregate_part(9, 0, test::hex("17"), 9), true, 0},
      {"second part of size 0", test::concat({part, aggregate_part(9, 0, {}, 0)}), true, 1},
      {"second part running past the end",
       test::concat({part, aggregate_part(9, 0, test::hex("17"), 9)}), true, 1},
      {"a last part without its back-pointer", test::concat({part, cut_back_pointer}), false, 2},
      {"trailing bytes shorter than a header", test::concat({part, Bytes(10, 0xEE)}), false, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    Recorder recorder;
    uint32_t budget = 256;
    Result rc = process(h, recorder, {SessionHarness::frame(22, 1, 0, row.payload)}, budget);
    EXPECT_EQ(recorder.got.size(), row.delivered);
    if (row.fails) {
      EXPECT_EQ(rc, Result::Protocol);
      // The reason counts the bytes of the whole aggregate, not those of the bad part, and gives
      // the aggregate's type, 22, as 0x16.
      EXPECT_EQ(h.conn->close_reason.text,
                fmt::format("failed to handle message type 0x16 ({} bytes) on stream 1: "
                            "Protocol error",
                            row.payload.size()));
    } else {
      EXPECT_EQ(rc, Result::Ok);
      EXPECT_FALSE(h.conn->close_reason.text);
    }
  }
}

// The limit is checked while reading, so 4097 parts deliver 4096 and then fail. Both cases run far
// past the budget of 256, which does not stop an aggregate halfway.
TEST(AggregateTest, AtMost4096Parts) {
  for (size_t parts : {4096u, 4097u}) {
    SCOPED_TRACE(parts);
    Bytes agg;
    for (size_t i = 0; i < parts; ++i) {
      Bytes p = aggregate_part(9, static_cast<uint32_t>(i), test::hex("17"));
      agg.insert(agg.end(), p.begin(), p.end());
    }
    SessionHarness h;
    Recorder recorder;
    uint32_t budget = 256;
    Result rc = process(h, recorder, {SessionHarness::frame(22, 1, 0, agg)}, budget);
    EXPECT_EQ(rc, parts == 4096 ? Result::Ok : Result::Protocol);
    EXPECT_EQ(recorder.got.size(), 4096u);
  }
}

// The budget running out inside an aggregate used to drop the rest of it.
TEST(AggregateTest, CrossingTheBudgetDeliversItWholeAndStopsAfterIt) {
  SessionHarness h;
  Recorder recorder;
  std::vector<Bytes> framed;
  // 250 ignored messages use 250 of the 256 units and leave six for an aggregate of twenty parts.
  for (int i = 0; i < 250; ++i) framed.push_back(SessionHarness::frame(3, 0, 0, be32(1)));
  Bytes agg;
  for (uint32_t i = 0; i < 20; ++i) {
    Bytes p = aggregate_part(9, 1000 + i * 40, Bytes{0x27, static_cast<uint8_t>(i)});
    agg.insert(agg.end(), p.begin(), p.end());
  }
  framed.push_back(SessionHarness::frame(22, 1, 0, agg));
  const Bytes after = SessionHarness::frame(9, 1, 2000, test::hex("1701"));
  framed.push_back(after);
  uint32_t budget = 256;
  ASSERT_EQ(process(h, recorder, framed, budget), Result::Ok);
  ASSERT_EQ(recorder.got.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorder.got[i].body, (Bytes{0x27, static_cast<uint8_t>(i)}));
    EXPECT_EQ(recorder.got[i].timestamp, i * 40);
    // Parts 0 to 5 see 5 down to 0. The remaining fourteen see 0 because the budget stops there
    // and does not wrap below zero.
    EXPECT_EQ(recorder.got[i].budget, i < 6 ? 5 - i : 0u);
  }
  EXPECT_EQ(budget, 0u);
  // Tells the caller that rx still holds work, so it calls again without waiting for new bytes
  // from the peer.
  EXPECT_TRUE(h.conn->more_input);
  // The message after the aggregate waits for the next call.
  EXPECT_EQ(test::unread_of(h.conn->rx), after);
  budget = 256;
  ASSERT_EQ(h.conn->process_messages_with(budget, recorder.sink()), Result::Ok);
  ASSERT_EQ(recorder.got.size(), 21u);
  EXPECT_EQ(recorder.got[20].timestamp, 2000u);
}

TEST(BudgetTest, ThreeHundredMessagesTakeTwoCalls) {
  SessionHarness h;
  std::vector<Bytes> framed;
  for (int i = 0; i < 300; ++i) framed.push_back(SessionHarness::frame(3, 0, 0, be32(1)));
  const size_t each = framed[0].size();
  ASSERT_EQ(h.send_all(framed), Result::Ok);
  EXPECT_TRUE(h.conn->more_input);
  // on_receive handles 256 messages in one call, so 300 - 256 = 44 stay in rx.
  EXPECT_EQ(h.conn->rx.unread(), 44 * each);
  // An empty receive adds no bytes and only carries on with what is already buffered.
  ASSERT_EQ(h.conn->on_receive({}), Result::Ok);
  EXPECT_FALSE(h.conn->more_input);
  EXPECT_TRUE(h.conn->rx.drained());
}

TEST(BudgetTest, AnExhaustedBudgetTakesNothing) {
  SessionHarness h;
  Recorder recorder;
  uint32_t budget = 0;
  // A spent budget is not an error: the call returns Ok, leaves the message in rx and reports more
  // input.
  ASSERT_EQ(process(h, recorder, {SessionHarness::frame(9, 1, 0, test::hex("17"))}, budget),
            Result::Ok);
  EXPECT_TRUE(recorder.got.empty());
  EXPECT_TRUE(h.conn->more_input);
  EXPECT_FALSE(h.conn->rx.drained());
}

// Input waits in rx at the event queue's marks (count and bytes) and while
// too much of the connection's own output is unsent, and is taken again
// once the relay has taken the queue or the peer has read its replies.
TEST(InputWaitTest, AtTheEventQueueMarks) {
  struct Row {
    const char *name;
    size_t messages;
    size_t body;
    size_t queued;  // when input stops
  };
  const Row rows[] = {
      {"count mark", 600, 3, kEventQueueMark},
      // 1.5 MiB each: the third passes 4 MiB.
      {"byte mark", 5, 1536 * 1024, 3},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    h.publishing("cam");
    std::vector<Bytes> framed;
    for (size_t i = 0; i < row.messages; ++i) {
      Bytes body(row.body, static_cast<uint8_t>(i));
      body[0] = 0xAF;
      framed.push_back(SessionHarness::frame(8, 1, static_cast<uint32_t>(i), body));
    }
    ASSERT_EQ(h.send_all(framed), Result::Ok);
    // The message budget of one call may stop it first.
    for (int i = 0; i < 10 && h.conn->input_hold == InputHold::None; ++i) {
      ASSERT_EQ(h.conn->on_receive({}), Result::Ok);
    }
    // The mark is checked before each message, so input stops at exactly this count. In the byte
    // row two messages make 3 MiB, still under the mark, so a third is taken and brings the queue
    // to 4.5 MiB.
    EXPECT_EQ(h.conn->events.size(), row.queued);
    EXPECT_EQ(h.conn->input_hold, InputHold::Relay);
    EXPECT_TRUE(h.conn->more_input);
    EXPECT_EQ(h.conn->rx.unread(), (row.messages - row.queued) * framed[0].size());
    // Still at the mark: nothing is taken.
    ASSERT_EQ(h.conn->on_receive({}), Result::Ok);
    EXPECT_EQ(h.conn->events.size(), row.queued);

    // The relay takes the queue.
    std::vector<ConnEvent> taken = h.conn->events.take();
    // The queue is emptied after each call, since the next one may fill it to the mark again
    // before rx is drained.
    while (!h.conn->rx.drained()) {
      ASSERT_EQ(h.conn->on_receive({}), Result::Ok);
      for (ConnEvent &e : h.conn->events.take()) taken.push_back(std::move(e));
    }
    ASSERT_EQ(taken.size(), row.messages);
    // Timestamps were numbered from 0, so matching each to its index shows that nothing was lost,
    // repeated or reordered across the holds.
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].timestamp, i);
    EXPECT_EQ(h.conn->input_hold, InputHold::None);
  }
}

TEST(InputWaitTest, WhileOwnRepliesAreUnsent) {
  // No socket: nothing leaves tx until the test takes it.
  SessionHarness h;
  h.set_up_stream();
  const Bytes seek = SessionHarness::frame(
      20, 1, 0, SessionHarness::command_body("seek", 0, Amf().num(0)).bytes());
  std::vector<Bytes> framed(3000, seek);
  ASSERT_EQ(h.send_all(framed), Result::Ok);
  // Twenty calls of 256 messages would cover 5120, more than the 3000 queued, so the loop ends at
  // the hold or, if none comes, fails the expectation below.
  for (int i = 0; i < 20 && h.conn->input_hold == InputHold::None; ++i) {
    ASSERT_EQ(h.conn->on_receive({}), Result::Ok);
  }
  EXPECT_EQ(h.conn->input_hold, InputHold::Output);
  const size_t unsent = h.conn->tx.unread();
  EXPECT_GT(unsent, kOwnOutputBound);
  const std::vector<ParsedMessage> first = h.replies();
  ASSERT_FALSE(first.empty());
  // The last reply took it past the bound, and only that one.
  EXPECT_LE(unsent - first.back().payload.size() - 12, kOwnOutputBound);
  // Each seek taken so far has had exactly one reply, so the unanswered ones are still whole in
  // rx.
  EXPECT_EQ(h.conn->rx.unread(), (framed.size() - first.size()) * seek.size());

  // Read by the peer, the rest is answered.
  size_t answered = first.size();
  for (int i = 0; i < 100 && !h.conn->rx.drained(); ++i) {
    ASSERT_EQ(h.conn->on_receive({}), Result::Ok);
    answered += h.replies().size();
  }
  EXPECT_EQ(answered, framed.size());
}

TEST(InputWaitTest, RelayedOutputDoesNotCount) {
  SessionHarness h;
  h.set_up_stream();
  // 1 MiB of relayed media waiting in tx.
  ASSERT_EQ(h.conn->send_media(1, 0, Bytes(1024 * 1024, 0x27)), Result::Ok);
  // Measured before the command, so that what tx gains afterwards is the connection's own reply.
  const size_t relayed = h.conn->tx.unread();
  ASSERT_EQ(h.command("seek", 0, Amf().num(0), 1), Result::Ok);
  EXPECT_EQ(h.conn->input_hold, InputHold::None);
  EXPECT_GT(h.conn->tx.unread(), relayed);
  // Relayed media and own replies share tx, but only the reply's bytes count towards the bound. A
  // slow player's media backlog therefore does not stop its commands from being read.
  EXPECT_EQ(h.conn->own_output_unsent(), h.conn->tx.unread() - relayed);
}

// Below the marks, one message can still be bigger than the room left: it
// is refused, and the close line says that the queue was full.
TEST(InputWaitTest, AMessageBiggerThanTheRoomLeftNamesTheFullQueue) {
  SessionHarness h;
  h.publishing("cam");
  // 4 MiB less one byte in all, with the 7 bytes of "live" and "cam".
  const Bytes first(4u * 1024 * 1024 - 8, 0x27);
  // The body is 4194296 bytes and the two names add 7, which makes 4194303, one below the 4 MiB
  // mark. Input is therefore still accepted, and the next message is what meets the full queue.
  ASSERT_EQ(h.conn->queue_event(1, 0, first, first), Result::Ok);
  ASSERT_EQ(h.conn->input_waits(), InputHold::None);
  Bytes frame(4u * 1024 * 1024, 0x27);
  frame[0] = 0x17;
  EXPECT_EQ(h.send(9, 1, 40, frame), Result::Invalid);
  EXPECT_EQ(h.conn->events.size(), 1u);
  ASSERT_TRUE(h.conn->close_reason.text.has_value());
  // The counts describe the queue as it stood without the refused message.
  EXPECT_EQ(*h.conn->close_reason.text, "event queue full (1 events, 4194303 bytes)");
  EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
}

// AMF, I/O and unsupported failures all reach the caller as Protocol, while Auth and Invalid pass
// through unchanged. The close reason keeps the handler's own cause in each case, so the log can
// tell apart what the return code merges.
TEST(FailureTest, HandlerFailuresAndTheirCodes) {
  struct Row {
    Result handler;
    Result returned;
    const char *text;
  };
  const Row rows[] = {
      {Result::Amf, Result::Protocol, "AMF error"},
      {Result::Io, Result::Protocol, "I/O error"},
      {Result::Unsupported, Result::Protocol, "Unsupported"},
      {Result::Auth, Result::Auth, "Authentication error"},
      {Result::Invalid, Result::Invalid, "Internal error"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    SessionHarness h;
    Recorder recorder;
    recorder.media_result = row.handler;
    uint32_t budget = 256;
    Result rc = process(h, recorder,
                        {SessionHarness::frame(9, 1, 0, test::hex("170100")),
                         SessionHarness::frame(9, 1, 40, test::hex("2701"))},
                        budget);
    EXPECT_EQ(rc, row.returned);
    EXPECT_EQ(recorder.got.size(), 1u);  // nothing after the failed message
    EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
    EXPECT_EQ(
        h.conn->close_reason.text,
        fmt::format("failed to handle message type 0x09 (3 bytes) on stream 1: {}", row.text));
  }
}

TEST(FailureTest, ChunkHeaderTheReaderRefuses) {
  SessionHarness h;
  // Set by hand so that the close reason has a state other than the initial one to name.
  h.conn->state = ConnState::StreamCreated;
  // Format 2 on a chunk stream that has had no header yet.
  EXPECT_EQ(h.conn->on_receive(test::hex("85 000000 17")), Result::Chunk);
  EXPECT_EQ(h.conn->close_reason.level, LogLevel::WARN);
  EXPECT_EQ(h.conn->close_reason.text,
            "malformed or unsupported chunk header (fmt 2, csid 5) in state StreamCreated");
}

// Fed one byte at a time, the command is cut at each possible point, inside the chunk headers as
// well as the body. Each call must return Ok and leave the state alone until the last byte
// completes the message.
TEST(FailureTest, APartialChunkWaitsForItsBytes) {
  SessionHarness h;
  Bytes framed = SessionHarness::connect_body("live").bytes();
  framed = SessionHarness::frame(20, 0, 0, framed);
  for (size_t i = 0; i < framed.size(); ++i) {
    ASSERT_EQ(h.conn->on_receive(std::span<const uint8_t>(&framed[i], 1)), Result::Ok) << i;
    if (i + 1 < framed.size()) {
      ASSERT_EQ(h.conn->state, ConnState::Connected) << i;
    }
  }
  EXPECT_EQ(h.conn->state, ConnState::AppConnected);
}

TEST(FlushTest, RepliesLeaveAfterEachMessageUnlessInitFramesArePending) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    // Created with a socket, so that replies can really leave tx and be read at the peer end.
    SessionHarness h(nullptr, 7, true);
    h.conn->init_pending = pending;
    ASSERT_EQ(h.connect(), Result::Ok);
    Bytes sent = h.drain_peer();
    // While init frames are pending the connect reply stays in tx and the peer reads nothing;
    // otherwise the reply has left by the time the call returns.
    EXPECT_EQ(sent.empty(), pending);
    EXPECT_EQ(h.conn->tx.drained(), !pending);
  }
}

}  // namespace
}  // namespace kavrel::session
