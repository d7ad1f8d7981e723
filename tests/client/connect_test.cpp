// Client connect against a server scripted by the test over loopback: what
// the client sends, the failures that matter with their codes and
// deadlines, the address list with each address's share of the time, and
// RTMPS with a certificate made at test time.
#include "message/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "buffer/byte_reader.h"
#include "client/client.h"
#include "client/dns_resolver.h"
#include "support/script_server.h"
#include "support/sockets.h"
#include "support/tls_peer.h"

namespace kavrel::client {
namespace {

using namespace std::chrono_literals;
using message::control::MessageType;
using test::Amf;
using test::ScriptConn;
using test::ScriptServer;

Duration since(TimePoint start) { return steady_clock().now() - start; }

// The two objects that follow the command name and the transaction number in a _result to connect.
// The callers supply the name and the number, which must be 1 to match the client's connect.
Amf connect_success() {
  Amf args;
  args.obj().prop_str("fmsVer", "FMS/3,0,1,123").end();
  args.obj().prop_str("level", "status").prop_str("code", "NetConnection.Connect.Success").end();
  return args;
}

// What a failed connect must leave behind: no transport, no descriptor and no unread bytes in
// either direction, so that the same client can connect again.
void expect_reset(const Client &client) {
  EXPECT_EQ(client.state, ClientState::Idle);
  EXPECT_TRUE(client.transport.is_gone());
  EXPECT_EQ(client.fd, -1);
  EXPECT_EQ(client.rx.unread(), 0u);
  EXPECT_EQ(client.tx.unread(), 0u);
}

TEST(ClientConnect, SendsConnectAndCreateStreamAndTakesTheStreamId) {
  ScriptServer server;
  message::command::ConnectRequest request;
  test::ParsedMessage connect, create_stream;
  // The script runs alongside the test body, which goes on to call connect. It fills request,
  // connect and create_stream by reference, so the body may read them only after join.
  server.start([&](ScriptConn &c) {
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.read_command("connect", connect));
    buffer::ByteReader r(connect.payload);
    double object_encoding = 0;
    ASSERT_EQ(message::command::decode_connect(r, request, object_encoding), Result::Ok);
    ASSERT_TRUE(c.send_command("_result", 1, connect_success()));
    ASSERT_TRUE(c.read_command("createStream", create_stream));
    // Transaction 2 answers createStream, and the number after the null is the stream id. The
    // value 7 differs from the default 0 and from the usual 1, so stream_id can only match if it
    // was read from the reply.
    ASSERT_TRUE(c.send_command("_result", 2, Amf().null().num(7)));
  });
  std::unique_ptr<Client> client = Client::create();
  // The path is cut at its first slash: "app/s/t?k=v" gives the app "app" and the stream
  // "s/t?k=v". Later slashes and the query stay with the stream name.
  ASSERT_EQ(client->connect(server.url("app/s/t?k=v")), Result::Ok);
  server.join();

  EXPECT_EQ(client->state, ClientState::StreamCreated);
  EXPECT_EQ(client->stream_id, 7u);
  EXPECT_EQ(client->app, "app");
  EXPECT_EQ(client->stream, "s/t?k=v");
  EXPECT_GE(client->fd, 0);

  EXPECT_EQ(connect.chunk_stream_id, 3u);
  EXPECT_EQ(connect.message_stream_id, 0u);
  EXPECT_STREQ(request.app, "app");
  // The tcUrl ends after the app. The stream name and its query must not show up in it.
  EXPECT_EQ(std::string(request.tc_url),
            "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/app");
  EXPECT_STREQ(request.flash_ver, "FMLE/3.0");
  EXPECT_STREQ(request.page_url, "");
  EXPECT_STREQ(request.swf_url, "");
  EXPECT_EQ(request.audio_codecs, 0);
  EXPECT_EQ(request.video_codecs, 0);
  EXPECT_EQ(request.transaction_id, 1);
  // Nothing takes reconnect requests through the C interface, so nothing
  // of Enhanced RTMP is offered.
  EXPECT_FALSE(request.has_ertmp());
  // Searches the raw payload for the text, without relying on what decode_connect hands back.
  std::string body(connect.payload.begin(), connect.payload.end());
  EXPECT_NE(body.find("nonprivate"), std::string::npos);

  EXPECT_EQ(create_stream.chunk_stream_id, 3u);
  EXPECT_EQ(create_stream.message_stream_id, 0u);
  // Compares the whole payload, so an extra argument after the null would fail as well as a wrong
  // transaction number.
  EXPECT_EQ(create_stream.payload, (Amf().str("createStream").num(2).null().bytes()));
}

// Having a handler in on_reconnect_request is what makes the client offer reconnect in its connect
// command; without one, nothing of the kind is sent, as the test above checks.
TEST(ClientConnect, ReconnectSlotOffersReconnectCaps) {
  ScriptServer server;
  message::command::ConnectRequest request;
  server.start([&](ScriptConn &c) {
    ASSERT_TRUE(c.handshake());
    test::ParsedMessage connect;
    ASSERT_TRUE(c.read_command("connect", connect));
    buffer::ByteReader r(connect.payload);
    double object_encoding = 0;
    ASSERT_EQ(message::command::decode_connect(r, request, object_encoding), Result::Ok);
    // The request is all this test needs, so the server hangs up without a reply. That is why
    // connect is expected to return Io.
    c.close();
  });
  std::unique_ptr<Client> client = Client::create();
  // The handler has to be in place before connect, because the offer travels in the connect
  // command itself.
  client->on_reconnect_request = [](const uint8_t *, uint64_t, const uint8_t *, uint64_t) {};
  EXPECT_EQ(client->connect(server.url()), Result::Io);
  server.join();
  EXPECT_TRUE(request.has_caps_ex);
  EXPECT_EQ(request.caps_ex, 1u);
  EXPECT_TRUE(request.has_reconnect);
  EXPECT_EQ(request.reconnect, (ertmp::connect_caps::ReconnectPair{0, 0}));
  EXPECT_FALSE(request.has_fourcc_list);
}

// The id arrives as a double, and converting one outside the range of uint32_t is undefined in
// C++, so it has to be limited first. For example 7.9 becomes 7, -3 and NaN become 0, and 5e12
// becomes 4294967295.
TEST(ClientConnect, StreamIdIsClampedAndCutTowardZero) {
  const struct {
    double sent;
    uint32_t got;
  } cases[] = {{1, 1},
               {7.9, 7},
               {-3, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {4294967295.0, 4294967295u},
               {5e12, 4294967295u},
               {std::numeric_limits<double>::infinity(), 4294967295u}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sent);
    ScriptServer server;
    server.start([&](ScriptConn &conn) {
      ASSERT_TRUE(conn.handshake());
      ASSERT_TRUE(conn.answer_connect());
      ASSERT_TRUE(conn.answer_create_stream(c.sent));
    });
    std::unique_ptr<Client> client = Client::create();
    ASSERT_EQ(client->connect(server.url()), Result::Ok);
    server.join();
    EXPECT_EQ(client->stream_id, c.got);
  }
}

// Servers send the window size, bandwidth, chunk size and the reply in one
// burst; the reply must be found among what has already arrived.
TEST(ClientConnect, ReplyInTheSameBurstAsControlMessages) {
  ScriptServer server;
  server.start([](ScriptConn &c) {
    ASSERT_TRUE(c.handshake());
    test::ParsedMessage connect;
    ASSERT_TRUE(c.read_command("connect", connect));
    // Big-endian values: 0x002625A0 is 2,500,000, the peer_window checked at the end, and
    // 0x00001000 in chunk_size is 4096.
    const uint8_t window[] = {0x00, 0x26, 0x25, 0xA0};
    const uint8_t bandwidth[] = {0x00, 0x26, 0x25, 0xA0, 0x02};
    const uint8_t chunk_size[] = {0x00, 0x00, 0x10, 0x00};
    std::vector<std::vector<uint8_t>> parts = {c.frame(5, 2, 0, 0, window),
                                               c.frame(6, 2, 0, 0, bandwidth),
                                               c.frame(1, 2, 0, 0, chunk_size)};
    // The order matters: the SetChunkSize frame is built first, and only then does the server's
    // own framing switch to 4096. The client reads the reply by the new size, so the reply must be
    // cut by it too.
    c.use_chunk_size(4096);
    parts.push_back(
        c.frame(20, 3, 0, 0, ScriptConn::command_body("_result", 1, connect_success()).bytes()));
    std::vector<uint8_t> burst;
    for (const auto &part : parts) burst.insert(burst.end(), part.begin(), part.end());
    ASSERT_TRUE(c.send(burst));
    test::ParsedMessage create_stream;
    ASSERT_TRUE(c.read_command("createStream", create_stream));
    // The same for the second reply: a ping ahead of it in one burst.
    const uint8_t ping[] = {0x00, 0x06, 0x00, 0x00, 0x00, 0x2A};
    // The ping and the reply go out in a single send, so a client that handled the ping and then
    // waited for fresh bytes would miss a reply it already holds.
    burst = c.frame(4, 2, 0, 0, ping);
    const auto reply =
        c.frame(20, 3, 0, 0, ScriptConn::command_body("_result", 2, Amf().null().num(1)).bytes());
    burst.insert(burst.end(), reply.begin(), reply.end());
    ASSERT_TRUE(c.send(burst));
    EXPECT_TRUE(c.wait_closed());
  });
  std::unique_ptr<Client> client = Client::create();
  // A client that overlooked the buffered reply would sit until this deadline, so finishing in
  // under 3 seconds is part of the check.
  client->connect_timeout = 3s;
  const TimePoint start = steady_clock().now();
  EXPECT_EQ(client->connect(server.url()), Result::Ok);
  EXPECT_LT(since(start), 3s);
  EXPECT_EQ(client->peer_window, 2'500'000u);
  EXPECT_EQ(client->chunks.chunk_size(), 4096u);
  // Closes the client's end, which the script is waiting for in wait_closed, so it has to come
  // before join.
  client->reset();
  server.join();
}

// While a reply is awaited: audio is dropped, pings are answered, an
// Acknowledgement goes out once the window is full, and the reply ends the
// wait.
TEST(ClientConnect, WaitHandlesControlMessagesAndDropsMedia) {
  ScriptServer server;
  std::vector<test::ParsedMessage> sent_by_client;
  server.start([&](ScriptConn &c) {
    ASSERT_TRUE(c.handshake());
    test::ParsedMessage m;
    ASSERT_TRUE(c.read_command("connect", m));
    // A window of 1024 bytes is passed by the 2000 bytes of audio that follow, so an
    // Acknowledgement falls due before the ping is reached.
    ASSERT_TRUE(c.send_control(MessageType::WindowAckSize, 1024));
    const std::vector<uint8_t> audio(2000, 0xAF);
    ASSERT_TRUE(c.send_message(8, 4, 1, 0, audio));
    // Event type 6 is a PingRequest. The four bytes after it must come back unchanged under type
    // 7, the PingResponse, which is compared at the end of the test.
    const uint8_t ping[] = {0x00, 0x06, 0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_TRUE(c.send_message(4, 2, 0, 0, ping));
    ASSERT_TRUE(c.send_command("_result", 1, connect_success()));
    ASSERT_TRUE(c.answer_create_stream());
    EXPECT_TRUE(c.wait_closed());
    sent_by_client = c.received();
  });
  std::unique_ptr<Client> client = Client::create();
  ASSERT_EQ(client->connect(server.url()), Result::Ok);
  // Taken before reset, which sets the counter back to 0. It is the upper bound for the
  // acknowledged count below.
  const uint64_t received = client->bytes_received;
  client->reset();
  server.join();

  ASSERT_GE(sent_by_client.size(), 4u);
  std::vector<uint8_t> types;
  for (const auto &m : sent_by_client) types.push_back(m.type_id);
  // connect, then the Acknowledgement and the PingResponse (in the order
  // their causes arrived), then createStream.
  EXPECT_EQ(types, (std::vector<uint8_t>{20, 3, 4, 20}));
  const test::ParsedMessage &ack = sent_by_client[1];
  EXPECT_EQ(ack.chunk_stream_id, 2u);
  ASSERT_EQ(ack.payload.size(), 4u);
  // The Acknowledgement carries a big-endian byte count. The exact figure depends on how the bytes
  // were split between reads, so it is only held between the window of 1024 and all that the
  // client received.
  const uint32_t acked = (uint32_t{ack.payload[0]} << 24) | (uint32_t{ack.payload[1]} << 16) |
                         (uint32_t{ack.payload[2]} << 8) | ack.payload[3];
  EXPECT_GE(acked, 1024u);
  EXPECT_LE(acked, received);
  EXPECT_EQ(sent_by_client[2].payload, (std::vector<uint8_t>{0x00, 0x07, 0xDE, 0xAD, 0xBE, 0xEF}));
}

// One row per way a server can spoil the set-up. The scripts ignore the results of their calls,
// because the client may close the connection at any point while they run.
struct FailureCase {
  const char *name;
  std::function<void(ScriptConn &)> script;
  Result expected;
  Duration timeout = 10s;  // the set-up deadline
};

TEST(ClientConnect, Failures) {
  // 70 messages of 4000 bytes make 280,000 bytes, more than the 262,144 of 256 KiB. The limit is
  // already passed with the 66th message.
  const std::vector<uint8_t> audio(4000, 0xAF);
  const FailureCase cases[] = {
      {"S0 other than 3",
       [](ScriptConn &c) {
         c.handshake(6);
         c.wait_closed();
       },
       Result::Handshake},
      {"reset during the handshake",
       [](ScriptConn &c) {
         std::vector<uint8_t> c0c1;
         // C0 is 1 byte and C1 is 1536. Reading all 1537 first means the reset arrives when the
         // client has sent its part and is waiting for the answer.
         c.read_exact(1537, c0c1);
         c.reset();
       },
       Result::Io},
      {"close after 1000 bytes of S0 and S1",
       [](ScriptConn &c) {
         std::vector<uint8_t> c0c1;
         c.read_exact(1537, c0c1);
         // The first byte, 3, is a valid S0, so the version check has nothing to refuse. The
         // failure comes from the stream ending 537 bytes short of a full S0 and S1.
         c.send(std::vector<uint8_t>(1000, 3));
         c.close();
       },
       Result::Io},
      {"silent handshake", [](ScriptConn &c) { c.wait_closed(); }, Result::Timeout, 300ms},
      {"silence after the handshake",
       [](ScriptConn &c) {
         c.handshake();
         c.wait_closed();
       },
       Result::Timeout, 500ms},
      {"_error to connect",
       [](ScriptConn &c) {
         c.handshake();
         test::ParsedMessage m;
         c.read_command("connect", m);
         c.send_command("_error", 1,
                        Amf()
                            .null()
                            .obj()
                            .prop_str("level", "error")
                            .prop_str("code", "NetConnection.Connect.Rejected")
                            .end());
         c.wait_closed();
       },
       Result::Auth},
      {"_error to createStream",
       [](ScriptConn &c) {
         c.handshake();
         c.answer_connect();
         test::ParsedMessage m;
         c.read_command("createStream", m);
         // Transaction 2 is the createStream command. Connect has already succeeded here, yet a
         // refusal at this second step must give the same Auth result and leave the client reset.
         c.send_command("_error", 2, Amf().null().null());
         c.wait_closed();
       },
       Result::Auth},
      {"256 KiB of other messages before _result",
       [&](ScriptConn &c) {
         c.handshake();
         test::ParsedMessage m;
         c.read_command("connect", m);
         // Stops early once a send fails, since the client is expected to give up and close before
         // all 70 messages are out. The row expects Timeout although its 30 seconds are far from
         // over: the volume of other messages ends the wait, not the clock.
         for (int i = 0; i < 70 && c.send_message(8, 4, 1, i, audio); ++i) {
         }
         c.wait_closed();
       },
       Result::Timeout, 30s},
      {"server closes while a reply is awaited",
       [](ScriptConn &c) {
         c.handshake();
         test::ParsedMessage m;
         c.read_command("connect", m);
         c.close();
       },
       Result::Io},
      {"SetChunkSize below 128 while a reply is awaited",
       [](ScriptConn &c) {
         c.handshake();
         test::ParsedMessage m;
         c.read_command("connect", m);
         // One below the lowest size the client takes, so the row pins the exact edge.
         c.send_control(MessageType::SetChunkSize, 127);
         c.wait_closed();
       },
       Result::Protocol},
      {"a chunk the reader refuses",
       [](ScriptConn &c) {
         c.handshake();
         test::ParsedMessage m;
         c.read_command("connect", m);
         // A message of 5 MiB, above the 4 MiB the client takes.
         c.send(std::vector<uint8_t>{0x03, 0, 0, 0, 0x50, 0x00, 0x00, 20, 0, 0, 0, 0});
         c.wait_closed();
       },
       Result::Chunk},
      {"a _result that is not a command",
       [](ScriptConn &c) {
         c.handshake();
         test::ParsedMessage m;
         c.read_command("connect", m);
         // The name matches the awaited reply, but 0x42 is no AMF0 type marker, so reading the
         // transaction number fails. The result must be Amf and not a wait for a better reply.
         c.send_message(20, 3, 0, 0, Amf().str("_result").u8(0x42).bytes());
         c.wait_closed();
       },
       Result::Amf},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    server.start(c.script);
    std::unique_ptr<Client> client = Client::create();
    client->connect_timeout = c.timeout;
    const TimePoint start = steady_clock().now();
    EXPECT_EQ(client->connect(server.url()), c.expected);
    const Duration took = since(start);
    // Timeout rows with a short deadline must run all the way to it: the 300 ms row has to take at
    // least 299 ms. The 256 KiB row also expects Timeout, but its 30 seconds send it to the other
    // branch, where it must finish early.
    if (c.expected == Result::Timeout && c.timeout < 10s) {
      // At the deadline, not before (less than a millisecond left counts as
      // expired).
      EXPECT_GE(took, c.timeout - 1ms);
    } else {
      // Never a wait until the deadline.
      EXPECT_LT(took, c.timeout);
    }
    // A failed connect must have closed the connection by itself. The scripts that end in
    // wait_closed depend on that to finish before join.
    expect_reset(*client);
    server.join();
  }
}

TEST(ClientConnect, RefusedPortAndEveryAddressFailing) {
  std::unique_ptr<Client> client = Client::create();
  const uint16_t port = test::free_loopback_port();
  // Nothing listens on the port, so the connection is refused at once. With no other address to
  // try, the result is Io and not Timeout.
  EXPECT_EQ(client->connect("rtmp://127.0.0.1:" + std::to_string(port) + "/live/s"), Result::Io);
  expect_reset(*client);
}

// A listener whose accept queue is full: further connects hang unanswered.
struct Unanswered {
  Unanswered() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // With a backlog of 0, Linux still lets one connection wait to be accepted. The filler below
    // takes that place, and nothing ever calls accept to free it.
    EXPECT_EQ(::listen(fd.get(), 0), 0);
    // The bind asked for port 0, so the kernel picked the port, and this is the only way to learn
    // which. It has to come before the filler connects.
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    port = ntohs(a.sin_port);
    filler = test::connect_to("127.0.0.1", port);
  }
  transport::UniqueFd fd;
  uint16_t port = 0;
  transport::UniqueFd filler;
};

// Builds the address from a literal, so no name lookup takes part in the tests of tcp_connect.
SocketAddress loopback(uint16_t port) {
  SocketAddress a;
  EXPECT_TRUE(literal_address("127.0.0.1", port, a));
  return a;
}

// An address may use only its share of the time that is left, so one dead address cannot eat the
// whole deadline. With two addresses and 2 seconds, the first gets 1 second and the second what
// remains.
TEST(TcpConnect, AnAddressThatNeverAnswersGetsItsShareOfTheTime) {
  Unanswered hanging;
  test::LoopbackListener good = test::listen_loopback();
  const SocketAddress addresses[] = {loopback(hanging.port), loopback(good.port)};
  const TimePoint start = steady_clock().now();
  transport::UniqueFd fd;
  // The order of the addresses is the point: the hanging one comes first, so success proves that
  // the attempt was given up in time to try the second.
  ASSERT_EQ(tcp_connect(addresses, start + 2s, steady_clock(), fd), Result::Ok);
  const Duration took = since(start);
  // The first attempt had half of the two seconds; the rest went to the
  // second, which answered at once.
  EXPECT_GE(took, 1s - 1ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(fd.valid());

  // Alone, it times out at the deadline.
  const TimePoint again = steady_clock().now();
  // With a single address there is nothing to share with, so it gets the full 300 ms and the
  // result is Timeout.
  EXPECT_EQ(tcp_connect(std::span(addresses, 1), again + 300ms, steady_clock(), fd),
            Result::Timeout);
  EXPECT_GE(since(again), 300ms - 1ms);
  // A refused address and then an expired deadline.
  const SocketAddress refused[] = {loopback(test::free_loopback_port()), loopback(good.port)};
  // The deadline is the present moment, so it has passed when the attempts begin. Timeout must win
  // over the refusal, even though the second address would have answered.
  EXPECT_EQ(tcp_connect(refused, steady_clock().now(), steady_clock(), fd), Result::Timeout);
  // The same refused address alone, with 2 seconds in hand, gives Io: the error of the last
  // attempt is reported when time has not run out.
  EXPECT_EQ(tcp_connect(std::span(refused, 1), steady_clock().now() + 2s, steady_clock(), fd),
            Result::Io);
}

// A new connect on a client that is publishing drops the old connection first. Nothing still
// queued for the first server may be flushed on the way out.
TEST(ClientConnect, SecondConnectClosesTheFirstWithoutAWord) {
  ScriptServer first;
  std::vector<uint8_t> after_create_stream;
  bool closed = false;
  first.start([&](ScriptConn &c) {
    ASSERT_TRUE(c.accept_session());
    ASSERT_TRUE(c.answer_publish());
    closed = c.wait_closed();
    // Copied only after the close has been seen, so that nothing sent late is missed. The body
    // reads the copy after join.
    after_create_stream.assign(c.received_bytes().begin(), c.received_bytes().end());
  });
  std::unique_ptr<Client> client = Client::create();
  ASSERT_EQ(client->connect(first.url()), Result::Ok);
  ASSERT_EQ(client->publish(), Result::Ok);
  ScriptServer second;
  second.start([](ScriptConn &c) { ASSERT_TRUE(c.accept_session()); });
  // The second connect is what closes the first connection, so the first script can only finish,
  // and be joined, after this call.
  ASSERT_EQ(client->connect(second.url()), Result::Ok);
  first.join();
  second.join();
  EXPECT_TRUE(closed);
  // Nothing after the publish command: not even the queued SetChunkSize.
  test::ChunkParser parser;
  ASSERT_TRUE(parser.feed(after_create_stream));
  ASSERT_FALSE(parser.messages().empty());
  // Type 20 is a command, here the publish. A SetChunkSize sent at the close would be the last
  // message instead, with type 1.
  EXPECT_EQ(parser.messages().back().type_id, 20);
  EXPECT_EQ(client->state, ClientState::StreamCreated);
  // Back at 128 because the second server has not been told of a larger size and would misread
  // bigger chunks.
  EXPECT_EQ(client->out_chunk_size, 128u);
}

// The old connection is closed before the new URL is judged, so even a call that returns Invalid
// ends the session. A caller cannot count on keeping the stream after a bad URL.
TEST(ClientConnect, MalformedUrlStillClosesTheOpenConnection) {
  ScriptServer server;
  bool closed = false;
  server.start([&](ScriptConn &c) {
    ASSERT_TRUE(c.accept_session());
    closed = c.wait_closed();
  });
  std::unique_ptr<Client> client = Client::create();
  ASSERT_EQ(client->connect(server.url()), Result::Ok);
  // The URL has an app but no stream name, which is enough to make it malformed.
  EXPECT_EQ(client->connect("rtmp://127.0.0.1/onlyapp"), Result::Invalid);
  server.join();
  EXPECT_TRUE(closed);
  expect_reset(*client);
}

TEST(ClientConnect, Rtmps) {
  test::LocalTlsServer tls;
  struct Case {
    const char *name;
    // No value means the system trust store. An empty string is a value, so it must be refused as
    // Invalid and must not fall back to that store.
    std::optional<std::string> ca_file;
    bool insecure;
    Result expected;
  };
  // The certificate comes from a CA made for this test, which the system trust store does not
  // know. The same store therefore fails with Handshake when verifying and succeeds when insecure
  // is set.
  const Case cases[] = {
      {"trusted CA", tls.pki.ca_path(), false, Result::Ok},
      {"system trust store", std::nullopt, false, Result::Handshake},
      {"system trust store, insecure", std::nullopt, true, Result::Ok},
      {"empty CA path", std::string(), false, Result::Invalid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(&tls.context);
    server.start([](ScriptConn &conn) { EXPECT_TRUE(conn.accept_session()); });
    std::unique_ptr<Client> client = Client::create();
    // Set directly on the client and before connect, since these two fields decide how the
    // server's certificate is checked during the TLS handshake.
    client->ca_file = c.ca_file;
    client->insecure = c.insecure;
    EXPECT_EQ(client->connect(server.url()), c.expected);
    if (c.expected == Result::Ok) {
      // Success alone would not show that the connection is encrypted, so the transport is asked
      // as well.
      EXPECT_TRUE(client->transport.is_tls());
    } else {
      expect_reset(*client);
      // Unblock the accept of a client that never came.
      test::connect_to("127.0.0.1", server.port());
    }
    server.join();
  }
}

}  // namespace
}  // namespace kavrel::client
