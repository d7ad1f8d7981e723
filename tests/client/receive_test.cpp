// The client's receive pump against a scripted server: the message table
// (SetChunkSize bounds, WindowAckSize and Acknowledgements, pings,
// aggregates), the 256-message budget, the end of a played stream with few
// and many messages buffered, the frame and reconnect-request slots, and a
// flood of small messages that must slow the server instead of failing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/client.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/client_session.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;
using message::control::MessageType;
using test::Amf;
using test::ClientSession;
using test::FrameLog;
using test::SessionRole;

// Waits (bounded) until n bytes wait unread in the client's socket, so the
// next poll finds all of them.
bool socket_holds(int fd, size_t n) {
  // FIONREAD counts what the kernel has queued and takes nothing out; bytes the client has already
  // read into its own buffer no longer count. Call this after the server's send and before the
  // client's next poll. The bound is 4000 sleeps of 1 ms, a little over four seconds.
  for (int i = 0; i < 4000; ++i) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits (bounded) until the server's end of stream has reached the client.
bool peer_closed(int fd) {
  // POLLRDHUP is raised when the peer shuts down its sending half, even while data is still
  // unread, so this works with a full receive queue and consumes none of it.
  pollfd entry = {fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 10000) == 1 && (entry.revents & POLLRDHUP) != 0;
}

// n small audio messages in one buffer, timestamps first_ts, first_ts+1, ...
std::vector<uint8_t> audio_burst(test::ScriptConn &peer, size_t n, uint32_t first_ts = 0,
                                 size_t bytes = 8) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> body = test::pattern(bytes, static_cast<uint8_t>(i));
    // The first byte marks the body as legacy AAC, so the client takes it as an audio frame. bytes
    // must be at least 1 for this write to stay in range.
    body[0] = 0xAF;
    // The arguments are message type, chunk stream, message stream, timestamp and body, in the
    // same order as for send_message.
    auto framed = peer.frame(8, 4, 1, first_ts + static_cast<uint32_t>(i), body);
    out.insert(out.end(), framed.begin(), framed.end());
  }
  return out;
}

std::vector<uint32_t> timestamps(const FrameLog &log) {
  std::vector<uint32_t> out;
  for (const auto &f : log.frames) out.push_back(f.info.timestamp);
  return out;
}

std::vector<uint32_t> counting(uint32_t from, uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

// Messages the client sent of one type, read within timeout_ms.
std::vector<test::ParsedMessage> client_sent(test::ScriptConn &peer, uint8_t type,
                                             int timeout_ms = 300) {
  std::vector<test::ParsedMessage> out;
  test::ParsedMessage m;
  // The timeout applies to each read anew, so the loop ends only when a read gets no message
  // within timeout_ms. Messages of other types are read and dropped here; a later call with
  // another type cannot find them.
  while (peer.read_message(m, timeout_ms)) {
    if (m.type_id == type) out.push_back(m);
  }
  return out;
}

uint32_t u32_at(const std::vector<uint8_t> &p, size_t at) {
  // Big-endian, as RTMP control messages carry their numbers: {0, 0, 0x10, 0} gives 4096. p must
  // hold at least at + 4 bytes. The casts keep the shift of the top byte out of signed int.
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

TEST(ClientReceive, SetChunkSizeBounds) {
  struct Case {
    const char *name;
    std::vector<uint8_t> body;
    bool valid;
    uint32_t chunk_size = 0;  // the client's afterwards
  };
  // Sizes from 128 up are taken, and anything over 16,777,215, the largest length that fits in 24
  // bits, is cut to that. A set top bit is refused even though the remaining bits would read as
  // 4096.
  const Case cases[] = {
      {"128", {0, 0, 0, 128}, true, 128},
      {"4096", {0, 0, 0x10, 0}, true, 4096},
      {"16777215", {0, 0xFF, 0xFF, 0xFF}, true, 16'777'215},
      {"0x7FFFFFFF is capped", {0x7F, 0xFF, 0xFF, 0xFF}, true, 16'777'215},
      {"127", {0, 0, 0, 127}, false},
      {"0", {0, 0, 0, 0}, false},
      {"top bit set", {0x80, 0, 0x10, 0}, false},
      {"3-byte body", {0, 0, 0x10}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session(SessionRole::Playing);
    ASSERT_TRUE(session.ready());
    FrameLog log(*session.client);
    test::ScriptConn &peer = session.peer();
    ASSERT_TRUE(peer.send_message(1, 2, 0, 0, c.body));
    // Both ends must switch together, or the client would look for chunk headers in the wrong
    // places. At 128 the 1000-byte audio message below needs eight chunks; from 4096 up it fits in
    // one, so holding the server at 65536 changes nothing for the larger cases.
    if (c.valid) peer.use_chunk_size(std::min<uint32_t>(c.chunk_size, 65536));
    const std::vector<uint8_t> audio = test::pattern(1000);
    ASSERT_TRUE(peer.send_message(8, 4, 1, 5, audio));
    Result rc = Result::Ok;
    // Stops at the first frame or the first failure, and after at most 50 polls of 100 ms.
    for (int i = 0; i < 50 && log.frames.empty() && ok(rc); ++i) rc = session.client->poll(100);
    if (c.valid) {
      EXPECT_EQ(rc, Result::Ok);
      EXPECT_EQ(session.client->chunks.chunk_size(), c.chunk_size);
      ASSERT_EQ(log.frames.size(), 1u);
      EXPECT_EQ(log.frames[0].data, audio);
      continue;
    }
    EXPECT_EQ(rc, Result::Protocol);
    // The server's chunks can no longer be framed: the connection is closed
    // at once and every later poll fails until the next connect.
    EXPECT_TRUE(session.client->transport.is_gone());
    EXPECT_TRUE(log.frames.empty());
    // Protocol is reported once, by the poll that met the bad message; after that the client is
    // unconnected and answers Invalid.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(session.client->poll(0), Result::Invalid);
    EXPECT_TRUE(peer.wait_closed());
  }
}

TEST(ClientReceive, RefusedSetChunkSizeFailsLaterSendsOfAPublisher) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  ASSERT_TRUE(session.peer().send_control(MessageType::SetChunkSize, 100));
  // A one-byte basic header, an eleven-byte message header and the four-byte value make 16 bytes.
  // They must have arrived before the send below, or that send could still succeed.
  ASSERT_TRUE(socket_holds(session.client->fd, 16));
  const uint8_t tag[] = {0xAF, 0x01, 0x42};
  const FrameInfo frame = media::preset_frame_info(0, 0, tag, sizeof tag);
  // No poll comes before this, so it is send_frame itself that reads the waiting message and
  // reports the failure. A publisher that only sends still learns of it.
  EXPECT_EQ(session.client->send_frame(&frame), Result::Protocol);
  EXPECT_EQ(session.client->send_frame(&frame), Result::Invalid);
  EXPECT_EQ(session.client->poll(0), Result::Invalid);
  EXPECT_TRUE(session.peer().wait_closed());
}

TEST(ClientReceive, WindowAckSizeAndAcknowledgements) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  test::ScriptConn &peer = session.peer();
  // Takes a total counted from the start of the connection, which is why the server's own
  // bytes_sent can be passed in. The ASSERT macros need a function returning void, and a failing
  // one leaves just this lambda.
  auto poll_until_received = [&](uint64_t bytes) {
    for (int i = 0; i < 200 && client.bytes_received < bytes; ++i) {
      ASSERT_EQ(client.poll(50), Result::Ok);
    }
    ASSERT_GE(client.bytes_received, bytes);
    ASSERT_EQ(client.poll(0), Result::Ok);  // the acknowledgement leaves
  };

  // Too small a window is ignored.
  ASSERT_TRUE(peer.send_control(MessageType::WindowAckSize, 1000));
  poll_until_received(peer.bytes_sent());
  EXPECT_EQ(client.peer_window, 0u);

  ASSERT_TRUE(peer.send_control(MessageType::WindowAckSize, 2'500'000));
  const std::vector<uint8_t> body = test::pattern(60'000);
  // 45 bodies of 60,000 bytes are 2,700,000 bytes: enough to pass the window of 2,500,000 once and
  // far from passing it twice, hence exactly one Acknowledgement below.
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(peer.send_message(9, 6, 1, i, body));
  poll_until_received(peer.bytes_sent());
  EXPECT_EQ(client.peer_window, 2'500'000u);
  std::vector<test::ParsedMessage> acks = client_sent(peer, 3);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].chunk_stream_id, 2u);
  EXPECT_EQ(acks[0].message_stream_id, 0u);
  ASSERT_EQ(acks[0].payload.size(), 4u);
  EXPECT_GE(u32_at(acks[0].payload, 0), 2'500'000u);
  EXPECT_EQ(u32_at(acks[0].payload, 0), client.bytes_at_last_ack);

  // The count travels as its low 32 bits.
  client.bytes_received = 0xFFFF'FF00;
  client.bytes_at_last_ack = 0xFFFF'FF00 - 2'500'000;
  ASSERT_TRUE(peer.send_message(9, 6, 1, 100, test::pattern(1000)));
  poll_until_received(0xFFFF'FF00 + 1000);
  acks = client_sent(peer, 3);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(u32_at(acks[0].payload, 0), static_cast<uint32_t>(client.bytes_at_last_ack));
  // 1000 bytes of body carry the count 744 past 2^32, and the chunk headers add a little more, so
  // the low 32 bits are a small number.
  EXPECT_LT(u32_at(acks[0].payload, 0), 0x1000u);

  // A window of 0 turns acknowledgements off.
  ASSERT_TRUE(peer.send_control(MessageType::WindowAckSize, 0));
  // 3,000,000 bytes would be more than the former window, so an Acknowledgement would be due if
  // the old value were still in force.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(peer.send_message(9, 6, 1, 200 + i, body));
  poll_until_received(client.bytes_received + 50 * 60'000);
  EXPECT_EQ(client.peer_window, 0u);
  EXPECT_TRUE(client_sent(peer, 3).empty());
}

TEST(ClientReceive, EightPingsAWindowAreAnsweredAndTheNinthFails) {
  ManualClock clock;
  ClientSession session(SessionRole::Playing, clock);
  ASSERT_TRUE(session.ready());
  test::ScriptConn &peer = session.peer();
  std::vector<uint8_t> burst;
  for (uint8_t i = 0; i < 9; ++i) {
    // A user control message: event type 6 is a ping request, and the answer is event type 7 with
    // the same four bytes. The last byte numbers the pings, so that the answers can be matched to
    // them in order.
    const uint8_t ping[] = {0x00, 0x06, 0x10, 0x20, 0x30, i};
    auto framed = peer.frame(4, 2, 0, 0, ping);
    burst.insert(burst.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(peer.send(burst));
  ASSERT_TRUE(socket_holds(session.client->fd, burst.size()));
  // One poll meets all nine. The first eight are answered although the call as a whole reports
  // Protocol because of the ninth.
  EXPECT_EQ(session.client->poll(0), Result::Protocol);
  std::vector<test::ParsedMessage> answers = client_sent(peer, 4);
  ASSERT_EQ(answers.size(), 8u);
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i].chunk_stream_id, 2u);
    EXPECT_EQ(answers[i].payload, (std::vector<uint8_t>{0x00, 0x07, 0x10, 0x20, 0x30, i}));
  }
  // The message was taken, so the connection goes on; a new window starts
  // a second later.
  clock.advance(999ms);
  // The manual clock stands at 999 ms after the burst, so this tenth ping still falls into the
  // first window and is refused too. Protocol rather than Invalid shows that the connection is
  // still open. One more millisecond completes the second, and the same ping is then answered.
  const uint8_t ping[] = {0x00, 0x06, 0, 0, 0, 0x63};
  ASSERT_TRUE(peer.send_message(4, 2, 0, 0, ping));
  ASSERT_TRUE(socket_holds(session.client->fd, 18));
  EXPECT_EQ(session.client->poll(0), Result::Protocol);
  clock.advance(1ms);
  ASSERT_TRUE(peer.send_message(4, 2, 0, 0, ping));
  ASSERT_TRUE(socket_holds(session.client->fd, 18));
  EXPECT_EQ(session.client->poll(0), Result::Ok);
  answers = client_sent(peer, 4);
  // Just the last ping is answered; the refused ones are not made up for when the new window
  // opens.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].payload, (std::vector<uint8_t>{0x00, 0x07, 0, 0, 0, 0x63}));
}

TEST(ClientReceive, ThreeHundredMessagesTakeTwoPolls) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  FrameLog log(*session.client);
  const std::vector<uint8_t> burst = audio_burst(session.peer(), 300);
  ASSERT_TRUE(session.peer().send(burst));
  ASSERT_TRUE(socket_holds(session.client->fd, burst.size()));
  EXPECT_EQ(session.client->poll(0), Result::Ok);
  // The first poll stops after 256 messages although all 300 have arrived. The second delivers the
  // remaining 44 with nothing new sent in between; the log keeps growing, so it is compared from 0
  // again.
  EXPECT_EQ(timestamps(log), counting(0, 256));
  EXPECT_EQ(session.client->poll(0), Result::Ok);
  EXPECT_EQ(timestamps(log), counting(0, 300));
}

TEST(ClientReceive, EndOfStreamIsReportedOnceEveryMessageIsHandled) {
  // polls and frames_after run in step: the result of each poll and the total number of frames
  // logged after it.
  struct Case {
    size_t messages;
    std::vector<Result> polls;
    std::vector<size_t> frames_after;
  };
  // 600 messages are 256 + 256 + 88. The end is reported by the same poll that handles the last
  // message, not by one after it, and polling again repeats Io without adding frames.
  const Case cases[] = {
      {10, {Result::Io, Result::Io}, {10, 10}},
      {600, {Result::Ok, Result::Ok, Result::Io, Result::Io}, {256, 512, 600, 600}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.messages);
    ClientSession session(SessionRole::Playing);
    ASSERT_TRUE(session.ready());
    FrameLog log(*session.client);
    const std::vector<uint8_t> burst = audio_burst(session.peer(), c.messages);
    ASSERT_TRUE(session.peer().send(burst));
    session.peer().close();
    // Both the data and the end of stream must be there before the first poll; otherwise the
    // results would depend on timing.
    ASSERT_TRUE(socket_holds(session.client->fd, burst.size()));
    ASSERT_TRUE(peer_closed(session.client->fd));
    for (size_t i = 0; i < c.polls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(session.client->poll(0), c.polls[i]);
      EXPECT_EQ(log.frames.size(), c.frames_after[i]);
    }
    EXPECT_EQ(timestamps(log), counting(0, static_cast<uint32_t>(c.messages)));
  }
}

TEST(ClientReceive, CloseNotYetReportedIsForgottenByTheNextConnect) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  const std::vector<uint8_t> burst = audio_burst(session.peer(), 600);
  ASSERT_TRUE(session.peer().send(burst));
  session.peer().close();
  ASSERT_TRUE(socket_holds(session.client->fd, burst.size()));
  ASSERT_TRUE(peer_closed(session.client->fd));
  ASSERT_EQ(session.client->poll(0), Result::Ok);
  // The client already knows of the end while poll still answers Ok, because 344 of the 600
  // messages are waiting ahead of it. This is the state that connect must clear.
  ASSERT_EQ(session.client->pending_close, -1);

  test::ScriptServer next;
  next.start([](test::ScriptConn &c) {
    EXPECT_TRUE(c.accept_session());
    EXPECT_TRUE(c.answer_play());
  });
  ASSERT_EQ(session.client->connect(next.url()), Result::Ok);
  ASSERT_EQ(session.client->play(), Result::Ok);
  next.join();
  // A leftover close or leftover messages of the old connection would show in these polls, the
  // close as Io.
  EXPECT_EQ(session.client->poll(0), Result::Ok);
  EXPECT_EQ(session.client->poll(0), Result::Ok);
}

TEST(ClientReceive, PingsWhileDrainingAreCountedButNotAnswered) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  const uint8_t ping[] = {0x00, 0x06, 0, 0, 0, 1};
  ASSERT_TRUE(session.peer().send_message(4, 2, 0, 0, ping));
  // Shuts down just the sending half, so the server can still read and the check for a missing
  // answer means something. TCP delivers the end after the data, so once peer_closed returns true
  // the ping has arrived as well.
  ASSERT_EQ(::shutdown(session.peer().fd(), SHUT_WR), 0);
  ASSERT_TRUE(peer_closed(session.client->fd));
  EXPECT_EQ(session.client->poll(0), Result::Io);
  EXPECT_EQ(session.client->ping_count, 1u);
  EXPECT_TRUE(client_sent(session.peer(), 4).empty());
}

// Appends one sub-message of an aggregate; claimed_size 0 is the data's size.
void sub_message(std::vector<uint8_t> &out, uint8_t type, uint32_t timestamp,
                 std::span<const uint8_t> data, uint32_t claimed_size = 0) {
  // claimed_size goes into the sub-message's size field in place of the real length, which lets a
  // case announce more data than it holds.
  const std::vector<uint8_t> part = test::aggregate_part(type, timestamp, data, claimed_size);
  out.insert(out.end(), part.begin(), part.end());
}

TEST(ClientReceive, Aggregates) {
  const std::vector<uint8_t> audio = {0xAF, 0x01, 0x11};
  const std::vector<uint8_t> video = {0x27, 0x01, 0, 0, 0, 0x22};
  const std::vector<uint8_t> data = Amf().str("onMetaData").null().bytes();
  struct Case {
    const char *name;
    std::vector<uint8_t> body;
    uint32_t timestamp;  // of the aggregate message
    Result expected;
    // The client's frame kinds: 0 for audio (type 8), 1 for video (type 9), 2 for data (type 18).
    std::vector<uint32_t> kinds;
    std::vector<uint32_t> times;
  };
  std::vector<Case> cases;
  {
    // The first sub-message takes the aggregate's own timestamp and the others keep their distance
    // from it: 5040 - 5000 + 1000 = 1040, and 5041 becomes 1041.
    Case c{"three kinds, spacing kept from the first",
           {},
           1000,
           Result::Ok,
           {0, 1, 2},
           {1000, 1040, 1041}};
    sub_message(c.body, 8, 5000, audio);
    sub_message(c.body, 9, 5040, video);
    sub_message(c.body, 18, 5041, data);
    cases.push_back(c);
  }
  {
    // The distance is taken modulo 2^32: 0x10 - 0xFFFFFFF0 is 32, so the second frame lands at 10
    // + 32 = 42.
    Case c{"timestamps wrap", {}, 10, Result::Ok, {0, 0}, {10, 42}};
    sub_message(c.body, 8, 0xFFFF'FFF0, audio);
    sub_message(c.body, 8, 0x10, audio);
    cases.push_back(c);
  }
  {
    Case c{"other types skipped, a short tail ignored", {}, 0, Result::Ok, {0}, {0}};
    sub_message(c.body, 20, 0, audio);
    sub_message(c.body, 8, 0, audio);
    c.body.insert(c.body.end(), 10, 0xEE);  // with the back pointer, 14 bytes
    cases.push_back(c);
  }
  {
    Case c{"first claims more than the body", {}, 0, Result::Protocol, {}, {}};
    sub_message(c.body, 8, 0, audio, 100);
    cases.push_back(c);
  }
  {
    // Sub-messages are delivered as they are met, so the good first one reaches the log before the
    // second fails the poll; it is not taken back.
    Case c{"a later one claims more than the body", {}, 0, Result::Protocol, {0}, {0}};
    sub_message(c.body, 8, 0, audio);
    sub_message(c.body, 8, 0, audio, 20);
    cases.push_back(c);
  }
  {
    Case c{"zero size", {}, 0, Result::Protocol, {}, {}};
    sub_message(c.body, 8, 0, {}, 0);
    cases.push_back(c);
  }
  // Ten bytes, each of value 8, begin like an audio sub-message but are too short for its header.
  // They are ignored rather than refused.
  cases.push_back({"shorter than a header", std::vector<uint8_t>(10, 8), 0, Result::Ok, {}, {}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session(SessionRole::Playing);
    ASSERT_TRUE(session.ready());
    FrameLog log(*session.client);
    auto framed = session.peer().frame(22, 6, 1, c.timestamp, c.body);
    ASSERT_TRUE(session.peer().send(framed));
    ASSERT_TRUE(socket_holds(session.client->fd, framed.size()));
    EXPECT_EQ(session.client->poll(0), c.expected);
    std::vector<uint32_t> kinds;
    for (const auto &f : log.frames) kinds.push_back(f.info.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(timestamps(log), c.times);
    // In each case that ends with Ok and delivers something, the first frame is the audio one. Its
    // data must be the bare body, without the sub-message header.
    if (c.expected == Result::Ok && !log.frames.empty()) {
      EXPECT_EQ(log.frames[0].data, audio);
    }
  }
}

TEST(ClientReceive, AggregateOfThreeHundredIsCutAtTheBudget) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  FrameLog log(*session.client);
  std::vector<uint8_t> body;
  const std::vector<uint8_t> audio = {0xAF, 0x01, 0x11};
  // Sub-messages count one by one against the budget of 256, although they travel in a single
  // message.
  for (uint32_t i = 0; i < 300; ++i) sub_message(body, 8, i, audio);
  std::vector<uint8_t> wire = session.peer().frame(22, 6, 1, 0, body);
  // Timestamp 1000 lies outside the 0 to 299 of the sub-messages, so this plain message can be
  // told from a late part of the aggregate.
  const auto after = audio_burst(session.peer(), 1, 1000);
  wire.insert(wire.end(), after.begin(), after.end());
  ASSERT_TRUE(session.peer().send(wire));
  ASSERT_TRUE(socket_holds(session.client->fd, wire.size()));
  EXPECT_EQ(session.client->poll(0), Result::Ok);
  EXPECT_EQ(timestamps(log), counting(0, 256));
  // The other 44 went with the message; the next poll goes on after it.
  EXPECT_EQ(session.client->poll(0), Result::Ok);
  ASSERT_EQ(log.frames.size(), 257u);
  EXPECT_EQ(log.frames.back().info.timestamp, 1000u);
}

TEST(ClientReceive, FrameSlotGetsFramesTracksAndData) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  FrameLog log(*session.client);
  test::ScriptConn &peer = session.peer();
  // Legacy AVC keyframe, legacy AAC, an AMF3 data message with onMetaData,
  // and a multitrack audio message of two Opus tracks (one-codec form).
  const std::vector<uint8_t> avc = {0x17, 0x01, 0x00, 0x00, 0x21, 0xAB, 0xCD};
  const std::vector<uint8_t> aac = {0xAF, 0x01, 0x21, 0x10};
  // An AMF3 data message starts with one extra byte before its values. The client removes it,
  // which is why the frame is compared with amf below and not with meta.
  std::vector<uint8_t> meta = {0x00};
  const auto amf = Amf().str("onMetaData").ecma(0).end().bytes();
  meta.insert(meta.end(), amf.begin(), amf.end());
  // After the codec name each track has an id byte, a three-byte size and its data: 00, 00 00 02,
  // A1 A2, then 01, 00 00 01, B1.
  const std::vector<uint8_t> tracks = {0x95, 0x11, 'O',  'p',  'u',  's',  0x00, 0x00, 0x00,
                                       0x02, 0xA1, 0xA2, 0x01, 0x00, 0x00, 0x01, 0xB1};
  ASSERT_TRUE(peer.send_message(9, 6, 1, 40, avc));
  ASSERT_TRUE(peer.send_message(8, 4, 1, 41, aac));
  ASSERT_TRUE(peer.send_message(15, 5, 1, 42, meta));
  ASSERT_TRUE(peer.send_message(8, 4, 1, 43, tracks));
  // Four messages give five frames, as the multitrack one yields a frame for each track.
  for (int i = 0; i < 50 && log.frames.size() < 5; ++i)
    ASSERT_EQ(session.client->poll(100), Result::Ok);
  ASSERT_EQ(log.frames.size(), 5u);

  const FrameInfo &v = log.frames[0].info;
  EXPECT_EQ(v.kind, 1u);
  EXPECT_EQ(v.timestamp, 40u);
  // Legacy video packs both values into its first byte: 0x17 is frame type 1 and codec 7. In the
  // same way 0xAF gives audio codec 10 below.
  EXPECT_EQ(v.video_codec, 7u);
  EXPECT_EQ(v.video_frame_type, 1u);
  EXPECT_EQ(v.composition_time, 0x21);
  // 0xFF marks a frame that did not come from a multitrack message; track ids there start at 0.
  EXPECT_EQ(v.track_id, 0xFF);
  EXPECT_EQ(log.frames[0].data, avc);

  const FrameInfo &a = log.frames[1].info;
  EXPECT_EQ(a.kind, 0u);
  EXPECT_EQ(a.audio_codec, 10u);
  EXPECT_EQ(log.frames[1].data, aac);

  const FrameInfo &d = log.frames[2].info;
  EXPECT_EQ(d.kind, 2u);
  EXPECT_EQ(d.timestamp, 42u);
  EXPECT_EQ(d.is_metadata, 1);
  EXPECT_EQ(d.track_id, 0xFF);
  EXPECT_EQ(log.frames[2].data, amf);

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const FrameInfo &t = log.frames[3 + i].info;
    EXPECT_EQ(t.kind, 0u);
    EXPECT_EQ(t.timestamp, 43u);
    EXPECT_STREQ(t.audio_fourcc, "Opus");
    EXPECT_EQ(t.audio_codec, 14u);
    EXPECT_EQ(t.is_metadata, 0);
  }
  EXPECT_EQ(log.frames[3].info.track_id, 0);
  // Track frames carry the track's data alone, whereas the legacy frames above keep their tag
  // bytes.
  EXPECT_EQ(log.frames[3].data, (std::vector<uint8_t>{0xA1, 0xA2}));
  EXPECT_EQ(log.frames[4].info.track_id, 1);
  EXPECT_EQ(log.frames[4].data, (std::vector<uint8_t>{0xB1}));

  // A multitrack message whose layout does not add up.
  const std::vector<uint8_t> broken = {0x95, 0x11, 'O',  'p',  'u', 's',
                                       0x00, 0x00, 0x00, 0x09, 0xA1};
  // The track announces nine bytes and one follows.
  ASSERT_TRUE(peer.send_message(8, 4, 1, 44, broken));
  Result rc = Result::Ok;
  for (int i = 0; i < 50 && ok(rc); ++i) rc = session.client->poll(100);
  EXPECT_EQ(rc, Result::Protocol);
}

// The slot takes a plain function without a context argument, so the log has to be static. It
// outlives a test, and whoever uses it must clear it first.
struct ReconnectLog {
  static inline std::vector<std::string> calls;
  static void take(const uint8_t *tc_url, uint64_t tc_length, const uint8_t *description,
                   uint64_t description_length) {
    auto text = [](const uint8_t *p, uint64_t n) {
      return p == nullptr ? std::string("(none)")
                          : std::string(reinterpret_cast<const char *>(p), n);
    };
    calls.push_back(text(tc_url, tc_length) + "|" + text(description, description_length));
  }
};

TEST(ClientReceive, ReconnectRequestReachesItsSlot) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  ReconnectLog::calls.clear();
  session.client->on_reconnect_request = &ReconnectLog::take;
  test::ScriptConn &peer = session.peer();
  auto request = [](std::string_view tc_url, std::string_view description) {
    Amf info;
    info.null()
        .obj()
        .prop_str("level", "status")
        .prop_str("code", "NetConnection.Connect.ReconnectRequest");
    // An empty argument leaves the property out altogether, which is what reaches the slot as a
    // null pointer and is logged as "(none)".
    if (!tc_url.empty()) info.prop_str("tcUrl", tc_url);
    if (!description.empty()) info.prop_str("description", description);
    info.end();
    return info;
  };
  ASSERT_TRUE(peer.send_command("onStatus", 0, request("rtmp://other/live", "move")));
  ASSERT_TRUE(peer.send_command("onStatus", 0, request("", "")));
  ASSERT_TRUE(peer.send_command("onStatus", 0, Amf().null().obj().prop_str("code", "x").end()));
  ASSERT_TRUE(peer.send_command("somethingElse", 0, Amf().null()));
  for (int i = 0; i < 20 && ReconnectLog::calls.size() < 2; ++i) {
    ASSERT_EQ(session.client->poll(50), Result::Ok);
  }
  // The loop may stop before the last two messages are handled. This further poll gives them the
  // chance to call the slot wrongly, and checks that they are not errors.
  EXPECT_EQ(session.client->poll(100), Result::Ok);
  EXPECT_EQ(ReconnectLog::calls,
            (std::vector<std::string>{"rtmp://other/live|move", "(none)|(none)"}));
}

// A server that sends much more than a slow player handles per poll: the
// client reads only what it has room to handle, so TCP slows the server
// down; nothing fails and every byte is read.
TEST(ClientReceive, FloodOfSmallMessagesSlowsTheServerInsteadOfFailing) {
  ClientSession session(SessionRole::Playing);
  ASSERT_TRUE(session.ready());
  FrameLog log(*session.client);
  // At 256 messages a poll this takes at least 625 polls.
  constexpr uint32_t kMessages = 160'000;
  constexpr uint32_t kWindow = 100'000;
  // The script runs on the server's thread while this one polls. sent and last_ack are plain
  // variables, so the test reads them only after join.
  std::atomic<bool> done{false};
  uint64_t sent = 0;
  uint32_t last_ack = 0;
  session.server.run([&](test::ScriptConn &peer) {
    EXPECT_TRUE(peer.send_control(MessageType::WindowAckSize, kWindow));
    const std::vector<uint8_t> burst = audio_burst(peer, kMessages, 0, 60);
    EXPECT_TRUE(peer.send(burst, 120'000));
    // Until the client has acknowledged everything: each round's filler
    // makes a window's worth for the next Acknowledgement.
    for (int round = 0; round < 100 && last_ack != peer.bytes_sent(); ++round) {
      test::ParsedMessage m;
      while (peer.read_message(m, 200)) {
        // The total stays far below 2^32, so the 32-bit count can be compared with bytes_sent
        // directly.
        if (m.type_id == 3) last_ack = u32_at(m.payload, 0);
      }
      if (last_ack == peer.bytes_sent()) break;
      // Acknowledgements come only after a full window of bytes, so the tail of the burst would
      // stay unacknowledged. This message fills a window by itself; being data and not audio, it
      // is left out of the comparison at the end.
      EXPECT_TRUE(peer.send_message(18, 5, 1, 0, std::vector<uint8_t>(kWindow, 0x05)));
    }
    sent = peer.bytes_sent();
    done = true;
  });
  Result rc = Result::Ok;
  size_t max_unread = 0;
  while (!done && ok(rc)) {
    rc = session.client->poll(10);
    // Sampled after each poll, the largest backlog shows that the client's buffer stays within
    // kReceiveLimit however much the server has ready.
    max_unread = std::max(max_unread, session.client->rx.unread());
  }
  session.server.join();
  EXPECT_EQ(rc, Result::Ok);
  EXPECT_LE(max_unread, kReceiveLimit);
  EXPECT_EQ(last_ack, sent);
  EXPECT_EQ(session.client->bytes_received, sent);
  std::vector<uint32_t> audio_times;
  for (const auto &f : log.frames) {
    if (f.info.kind == 0) audio_times.push_back(f.info.timestamp);
  }
  EXPECT_EQ(audio_times, counting(0, kMessages));
}

}  // namespace
}  // namespace kavrel::client
