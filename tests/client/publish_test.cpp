// Publish, play and send_frame against a scripted server: the states they
// need, the onStatus answers, the SetChunkSize ahead of the first frame,
// the frame checks and kinds, the send queue at 64 MiB on a socket that
// takes nothing, a publishing poll interrupted by signals, and the end of
// the connection.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/client.h"
#include "support/amf0_builder.h"
#include "support/chunk.h"
#include "support/client_session.h"
#include "support/sockets.h"
#include "transport/poll.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;
using test::Amf;
using test::ClientSession;
using test::SessionRole;

// Drives a Client through publish, play, send_frame and poll while a scripted peer answers, reads,
// ignores it or closes. Frames pass through the client's tx queue to the socket, with poll moving
// what is still unsent, and the tests compare what the peer parsed with what was sent. Which calls
// are accepted depends on client.state, so sessions are first brought to a role. Frames built by
// frame_of only borrow their payload, so the byte vector must outlive the send.
FrameInfo frame_of(uint32_t kind, uint32_t timestamp, const std::vector<uint8_t> &bytes) {
  FrameInfo f{};
  f.kind = kind;
  f.timestamp = timestamp;
  f.size = static_cast<uint32_t>(bytes.size());
  f.data = bytes.empty() ? nullptr : bytes.data();
  return f;
}

// The messages of the client's stream after the set-up, parsed by the
// independent parser, read until the client goes quiet.
std::vector<test::ParsedMessage> messages_after_setup(test::ScriptConn &peer, int quiet_ms = 300) {
  test::ParsedMessage m;
  // Reading here only fills the peer's received list; the loop ends when no further message comes
  // within quiet_ms.
  while (peer.read_message(m, quiet_ms)) {
  }
  std::vector<test::ParsedMessage> out;
  bool after = false;
  for (const auto &r : peer.received()) {
    if (after) out.push_back(r);
    // Type 20 is an AMF0 command. Its payload starts with a string marker and a two-byte length,
    // so index 3 is the first letter of the name, and 'p' matches both publish and play. The flag
    // is set after the push, which keeps that command itself out of the result.
    if (r.type_id == 20 && (r.payload.size() > 3 && r.payload[3] == 'p')) after = true;
  }
  return out;
}

TEST(ClientPublish, PublishAndPlayNeedAFreshStream) {
  // A client that was never connected refuses all three calls with Protocol, without needing a
  // socket.
  std::unique_ptr<Client> idle = Client::create();
  EXPECT_EQ(idle->publish(), Result::Protocol);
  EXPECT_EQ(idle->play(), Result::Protocol);
  EXPECT_EQ(idle->poll(0), Result::Protocol);

  for (SessionRole role : {SessionRole::Connected, SessionRole::Publishing, SessionRole::Playing}) {
    ClientSession session(role);
    ASSERT_TRUE(session.ready());
    Client &client = *session.client;
    const uint8_t tag[] = {0xAF, 0x01};
    const FrameInfo frame = media::preset_frame_info(0, 0, tag, 2);
    if (role == SessionRole::Connected) {
      EXPECT_EQ(client.poll(0), Result::Protocol);
      EXPECT_EQ(client.send_frame(&frame), Result::Protocol);
      // This role has neither published nor played, so the checks below for a second publish or
      // play do not apply to it.
      continue;
    }
    EXPECT_EQ(client.publish(), Result::Protocol);
    EXPECT_EQ(client.play(), Result::Protocol);
    if (role == SessionRole::Playing) {
      EXPECT_EQ(client.send_frame(&frame), Result::Protocol);
    }
    // Refused calls send nothing: only the queued SetChunkSize of a
    // publisher goes out, with this poll.
    EXPECT_EQ(client.poll(0), Result::Ok);
    std::vector<test::ParsedMessage> after = messages_after_setup(session.peer());
    if (role == SessionRole::Publishing) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].type_id, 1);
    } else {
      // Play sends nothing after its command, no buffer length either.
      EXPECT_TRUE(after.empty());
    }
  }
}

TEST(ClientPublish, StatusAnswers) {
  struct Case {
    const char *name;
    bool play;
    std::function<void(test::ScriptConn &)> answer;
    Result expected;
  };
  // A status with an unrelated code must not end the wait, while an error-level status or an
  // _error command ends it with Auth. The _error carries transaction 0, the number the client puts
  // in its command.
  const Case cases[] = {
      {"another status code first", false,
       [](test::ScriptConn &c) {
         c.send_status(1, "status", "NetStream.Publish.Reset");
         c.send_status(1, "status", "NetStream.Publish.Start");
       },
       Result::Ok},
      {"error level", false,
       [](test::ScriptConn &c) { c.send_status(1, "error", "NetStream.Publish.BadName"); },
       Result::Auth},
      {"_error", false,
       [](test::ScriptConn &c) { c.send_command("_error", 0, Amf().null().null()); }, Result::Auth},
      {"play: another code, then Play.Start", true,
       [](test::ScriptConn &c) {
         c.send_status(1, "status", "NetStream.Play.Reset");
         c.send_status(1, "status", "NetStream.Play.Start");
       },
       Result::Ok},
      {"play: stream not found", true,
       [](test::ScriptConn &c) { c.send_status(1, "error", "NetStream.Play.StreamNotFound"); },
       Result::Auth},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session(SessionRole::Connected);
    ASSERT_TRUE(session.ready());
    test::ParsedMessage command;
    // The script must be running before the client call, because publish and play block until they
    // get an answer.
    session.server.run([&](test::ScriptConn &peer) {
      ASSERT_TRUE(peer.read_command(c.play ? "play" : "publish", command));
      c.answer(peer);
    });
    Client &client = *session.client;
    EXPECT_EQ(c.play ? client.play() : client.publish(), c.expected);
    // The server thread fills command, so it is read only after this join.
    session.server.join();
    EXPECT_EQ(command.message_stream_id, 1u);
    EXPECT_EQ(command.chunk_stream_id, 3u);
    // The expected payload is the command name, transaction 0, null and the stream name; only
    // publish adds the type "live".
    Amf body;
    body.str(c.play ? "play" : "publish").num(0).null().str("s");
    if (!c.play) body.str("live");
    EXPECT_EQ(command.payload, body.bytes());
    const ClientState success = c.play ? ClientState::Playing : ClientState::Publishing;
    // A refused publish or play leaves the client in StreamCreated, the state it had before the
    // call.
    EXPECT_EQ(client.state, ok(c.expected) ? success : ClientState::StreamCreated);
  }
}

TEST(ClientPublish, ChunkSizeGoesAheadOfTheFirstFrame) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  // The size is already in force for the client's own chunking before the message announcing it
  // has been sent.
  EXPECT_EQ(client.out_chunk_size, 4096u);
  const std::vector<uint8_t> video = test::pattern(10'000);
  const FrameInfo frame = frame_of(1, 33, video);
  ASSERT_EQ(client.send_frame(&frame), Result::Ok);
  std::vector<test::ParsedMessage> after = messages_after_setup(session.peer());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].type_id, 1);
  EXPECT_EQ(after[0].chunk_stream_id, 2u);
  EXPECT_EQ(after[0].message_stream_id, 0u);
  // 4096 = 0x1000 as a four-byte big-endian number.
  EXPECT_EQ(after[0].payload, (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x00}));
  EXPECT_EQ(after[1].type_id, 9);
  EXPECT_EQ(after[1].payload, video);
  // One full header and two continuation headers for 10,000 bytes.
  const size_t set_chunk_size_bytes = 12 + 4;
  const auto &raw = session.peer().received_bytes();
  // 10,000 bytes split into chunks of 4096, 4096 and 1808: a 12-byte header on the first and one
  // byte on each of the other two. Counting 16 + 10,014 bytes back from the end must land on the
  // start of SetChunkSize; any other chunk size for the video would shift that position.
  size_t setup_bytes = raw.size() - set_chunk_size_bytes - (12 + 10'000 + 2);
  EXPECT_EQ(raw[setup_bytes], 0x02);  // the SetChunkSize's basic header
}

TEST(ClientPublish, FrameChecksAndKinds) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  const std::vector<uint8_t> small = test::pattern(300, 1);
  const std::vector<uint8_t> largest = test::pattern(4'194'304, 2);
  const std::vector<uint8_t> too_large(4'194'305, 0);
  const std::vector<uint8_t> none;
  struct Case {
    const char *name;
    FrameInfo frame;
    Result expected;
    uint8_t type = 0;
    uint32_t chunk_stream = 0;
  };
  // A size of 300 with no data is Invalid, whereas the empty audio case below has no data either
  // but a size of 0 and is accepted.
  FrameInfo null_data = frame_of(0, 9, small);
  null_data.data = nullptr;
  // 4,194,304 bytes is the largest accepted payload, and one byte more gives Protocol. The refused
  // cases come last and must leave no trace on the wire.
  const Case cases[] = {
      {"audio", frame_of(0, 10, small), Result::Ok, 8, 4},
      {"video", frame_of(1, 11, small), Result::Ok, 9, 6},
      {"data", frame_of(2, 12, small), Result::Ok, 18, 5},
      {"data, kind 3", frame_of(3, 13, small), Result::Ok, 18, 5},
      {"empty audio without data", frame_of(0, 14, none), Result::Ok, 8, 4},
      {"4 MiB", frame_of(1, 15, largest), Result::Ok, 9, 6},
      {"audio again", frame_of(0, 16, small), Result::Ok, 8, 4},
      {"kind 4", frame_of(4, 17, small), Result::Invalid},
      {"4 MiB and one byte", frame_of(1, 18, too_large), Result::Protocol},
      {"null data", null_data, Result::Invalid},
  };
  std::vector<const Case *> accepted;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.send_frame(&c.frame), c.expected);
    if (ok(c.expected)) accepted.push_back(&c);
  }
  // A 4 MiB frame may not fit into the socket at once, so poll is called to push out what
  // send_frame left queued.
  for (int i = 0; i < 100 && !client.tx.drained(); ++i) ASSERT_EQ(client.poll(10), Result::Ok);
  std::vector<test::ParsedMessage> after = messages_after_setup(session.peer());
  // Seven accepted frames plus SetChunkSize make eight messages; a refused frame that was partly
  // queued would show up here.
  ASSERT_EQ(after.size(), accepted.size() + 1);  // SetChunkSize first
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i]->name);
    const test::ParsedMessage &m = after[i + 1];
    const FrameInfo &f = accepted[i]->frame;
    EXPECT_EQ(m.type_id, accepted[i]->type);
    EXPECT_EQ(m.chunk_stream_id, accepted[i]->chunk_stream);
    EXPECT_EQ(m.message_stream_id, 1u);
    EXPECT_EQ(m.timestamp, f.timestamp);
    EXPECT_EQ(m.payload, std::vector<uint8_t>(f.data, f.data + f.size));
  }
  // The second audio message on its chunk stream has a compressed header.
  EXPECT_NE(after.back().format, 0);
}

TEST(ClientPublish, QueueStopsAt64MiBOnASocketThatTakesNothing) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  const std::vector<uint8_t> body = test::pattern(4u << 20, 7);
  uint32_t accepted = 0;
  Result rc = Result::Ok;
  // The limit of 40 frames, 160 MiB in all, only ends the loop if the queue never refuses. The
  // index doubles as the timestamp, which the server uses below to check order.
  for (; accepted < 40; ++accepted) {
    const FrameInfo frame = frame_of(1, accepted, body);
    // Taken before the call, so that a refusal can be judged against the queue length that
    // send_frame saw.
    const size_t before = client.tx.unread();
    rc = client.send_frame(&frame);
    if (!ok(rc)) {
      // Refused exactly when the frame would take the queue past 64 MiB.
      EXPECT_GT(before + body.size(), buffer::kMaxBufferBytes);
      break;
    }
    ASSERT_LE(client.tx.unread(), buffer::kMaxBufferBytes);
  }
  EXPECT_EQ(rc, Result::Invalid);
  // 16 x 4 MiB = 64 MiB; the count can go higher because the kernel's socket buffers take some
  // bytes out of the queue.
  EXPECT_GE(accepted, 16u);

  // Nothing queued is lost: once the server reads, every accepted frame
  // arrives whole and in order.
  std::atomic<bool> drained{false};
  // Written by the server thread and read here only after the join, so it needs no atomic.
  uint32_t frames = 0;
  session.server.run([&](test::ScriptConn &peer) {
    // A new parser can start here because the peer has read nothing since the publish:
    // SetChunkSize comes first and tells it the chunk size of the frames.
    test::ChunkParser parser;
    while (frames < accepted) {
      std::vector<uint8_t> bytes = peer.read_some(1u << 20, 10'000);
      if (bytes.empty() || !parser.feed(bytes)) break;
      for (const test::ParsedMessage &m : parser.take_messages()) {
        if (m.type_id != 9) continue;
        EXPECT_EQ(m.timestamp, frames);
        EXPECT_TRUE(m.payload == body);
        ++frames;
      }
    }
    EXPECT_FALSE(parser.failed()) << parser.error();
    while (!drained) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 100'000 && !client.tx.drained(); ++i) ASSERT_EQ(client.poll(10), Result::Ok);
  // Set only once polling has ended. Until then the server script keeps running, so the connection
  // is not closed under a client that is still sending.
  drained = true;
  session.server.join();
  EXPECT_EQ(frames, accepted);
}

// An empty handler is needed because an ignored signal would not interrupt a blocking call.
void on_signal(int) {}

// A poll that waits for the socket to take data waits at most its timeout,
// however often signals interrupt it.
TEST(ClientPublish, PollWaitsAtMostItsTimeoutUnderSignals) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  // Small socket buffers on both ends, then frames until the socket stays
  // full: the server does not read.
  test::set_send_buffer(client.fd, 4096);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(session.peer().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::vector<uint8_t> body = test::pattern(64u << 10);
  bool full = false;
  // At most 200 x 64 KiB = 12.5 MiB is queued, well below the 64 MiB limit, so each send must
  // succeed even when the socket is full.
  for (uint32_t i = 0; i < 200 && !full; ++i) {
    const FrameInfo frame = frame_of(1, i, body);
    ASSERT_EQ(client.send_frame(&frame), Result::Ok);
    // Waits 100 ms for the socket to become writable, because the kernel may still be moving bytes
    // to the receiver; one momentarily full buffer is not enough.
    full = transport::poll_fd(client.fd, true, 100) == transport::PollOutcome::TimedOut;
  }
  ASSERT_TRUE(full);

  struct sigaction action = {}, saved = {};
  // The zeroed flags leave SA_RESTART off, so the signal can break into system calls.
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  std::atomic<bool> returned{false};
  std::atomic<bool> gave_up{false};
  // Taken on the test thread; pthread_self inside the lambda would name the signalling thread
  // instead.
  const pthread_t poller = ::pthread_self();
  std::thread signaller([&] {
    // Signals come about every 5 ms, so a poll that restarted its full 200 ms after each one would
    // not end while they last. After 10 s they stop, which lets such a poll return, and gave_up
    // records the failure.
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (!returned) {
      if (std::chrono::steady_clock::now() > bound) {
        gave_up = true;
        break;
      }
      ::pthread_kill(poller, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
  });
  const TimePoint start = steady_clock().now();
  // Running out of time with data still queued is not an error for poll.
  EXPECT_EQ(client.poll(200), Result::Ok);
  const Duration took = steady_clock().now() - start;
  returned = true;
  // The thread must be finished before the old handler is restored, since a late SIGUSR1 would by
  // default terminate the process.
  signaller.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  // It came back while the signals were still coming, after waiting.
  EXPECT_FALSE(gave_up.load());
  EXPECT_GE(took, 199ms);
}

TEST(ClientPublish, ServerClosingFailsSendsAndPolls) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  session.peer().close();
  const std::vector<uint8_t> body = test::pattern(100);
  const FrameInfo frame = frame_of(0, 0, body);
  Result rc = Result::Ok;
  // The first sends may still succeed, because the socket can accept bytes before it learns that
  // the peer has closed; the pauses give that news time to arrive.
  for (int i = 0; i < 100 && ok(rc); ++i) {
    rc = client.send_frame(&frame);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rc, Result::Io);
  // The connection stays as it is: the application decides.
  EXPECT_EQ(client.state, ClientState::Publishing);
  // The failure persists: poll reports Io as well, although the state is still Publishing.
  EXPECT_EQ(client.poll(0), Result::Io);
}

// finish writes out a backlog the server takes only later, answering the
// server's ping meanwhile, then ends the stream: the server reads every
// frame, the answer and then the end; the client's finish sees the
// server's end in turn. The time is the client's clock: a deadline of 0
// gives Timeout at once with the backlog left queued.
TEST(ClientPublish, FinishDrainsTheQueueServingTheConnectionAndEnds) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  test::ScriptConn &peer = session.peer();
  // More than the sockets hold while the server does not read.
  const std::vector<uint8_t> body = test::pattern(1 << 20, 3);
  constexpr int kFrames = 16;
  for (int i = 0; i < kFrames; ++i) {
    const FrameInfo frame = frame_of(1, static_cast<uint32_t>(i), body);
    ASSERT_EQ(client.send_frame(&frame), Result::Ok);
  }
  uint64_t unsent = 0;
  EXPECT_EQ(client.finish(0, unsent), Result::Timeout);
  EXPECT_GT(unsent, 4u << 20);
  EXPECT_FALSE(client.end_sent);
  // A ping that comes while the backlog waits is answered behind it.
  const uint8_t ping[] = {0x00, 0x06, 0, 0, 0x12, 0x34};
  ASSERT_TRUE(peer.send_message(4, 2, 0, 0, ping));

  session.server.run([&](test::ScriptConn &c) {
    test::ParsedMessage m;
    while (c.read_message(m, 3000)) {
    }
    // The reads stopped at the client's end, after everything: the server
    // ends its side in turn.
    EXPECT_TRUE(c.wait_closed(100));
    c.close();
  });
  EXPECT_EQ(client.finish(20'000, unsent), Result::Ok);
  EXPECT_EQ(unsent, 0u);
  EXPECT_TRUE(client.end_sent);
  session.server.join();

  size_t frames = 0;
  bool answered = false;
  for (const test::ParsedMessage &m : peer.received()) {
    if (m.type_id == 9) {
      EXPECT_EQ(m.payload, body);
      EXPECT_FALSE(answered) << "the answer went out ahead of frames queued before it";
      ++frames;
    }
    if (m.type_id == 4 && m.payload == std::vector<uint8_t>{0x00, 0x07, 0, 0, 0x12, 0x34}) {
      answered = true;
    }
  }
  EXPECT_EQ(frames, static_cast<size_t>(kFrames));
  EXPECT_TRUE(answered);
  // Ended: nothing more goes out, and finish says it is done.
  const FrameInfo frame = frame_of(1, 99, body);
  EXPECT_EQ(client.send_frame(&frame), Result::Io);
  EXPECT_EQ(client.poll(0), Result::Io);
  EXPECT_EQ(client.finish(0, unsent), Result::Ok);
}

// A SetChunkSize below 128 leaves the stream unreadable and the client
// closes its connection: what was still queued can no longer leave, and
// finish counts it as not sent instead of reporting nothing.
TEST(ClientPublish, FinishAfterTheConnectionWasClosedCountsWhatStayedQueued) {
  ClientSession session(SessionRole::Publishing);
  ASSERT_TRUE(session.ready());
  Client &client = *session.client;
  // More than the sockets hold while the server does not read.
  const std::vector<uint8_t> body = test::pattern(1 << 20, 5);
  for (int i = 0; i < 16; ++i) {
    const FrameInfo frame = frame_of(1, static_cast<uint32_t>(i), body);
    ASSERT_EQ(client.send_frame(&frame), Result::Ok);
  }
  const uint8_t tiny_chunks[] = {0, 0, 0, 1};
  ASSERT_TRUE(session.peer().send_message(1, 2, 0, 0, tiny_chunks));
  Result rc = Result::Ok;
  for (int i = 0; i < 100 && ok(rc); ++i) {
    rc = client.poll(10);
  }
  ASSERT_EQ(rc, Result::Protocol);
  ASSERT_TRUE(client.transport.is_gone());
  const uint64_t queued = client.tx.unread();
  ASSERT_GT(queued, 4u << 20);
  uint64_t unsent = 0;
  EXPECT_EQ(client.finish(0, unsent), Result::Invalid);
  EXPECT_EQ(unsent, queued);
}

TEST(ClientPublish, FinishRefusesWhatIsNotPublishing) {
  uint64_t unsent = 1;
  std::unique_ptr<Client> idle = Client::create();
  EXPECT_EQ(idle->finish(0, unsent), Result::Protocol);
  EXPECT_EQ(unsent, 0u);
  ClientSession playing(SessionRole::Playing);
  ASSERT_TRUE(playing.ready());
  EXPECT_EQ(playing.client->finish(0, unsent), Result::Protocol);
}

}  // namespace
}  // namespace kavrel::client
