// Whole RTMP conversations with the server through its C interface, over
// loopback sockets, with the blocking test peer driving kavrel_server_poll:
// connect, createStream, publish and play with their replies, a second
// publisher of a held name, a player's reply order, and deleteStream freeing
// a name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kavrel.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/rtmp_peer.h"
#include "support/sockets.h"

namespace kavrel {
namespace {

using message::control::UserControlEvent;
using test::Amf;
using test::CommandReply;
using test::PeerMessage;
using test::RtmpPeer;
using test::StatusInfo;

// Plays RTMP clients against a server in the same thread: whenever a peer waits, its pump calls
// kavrel_server_poll, so both ends advance without a second thread. The fixture starts a server on
// a loopback port; connected_peer takes a peer through handshake, connect and createStream, and
// publisher adds a publish and one video message. Tests then compare replies, and use still_served
// to show that a link outlives a refusal.
struct ServerDeleter {
  void operator()(kavrel_server *s) const { kavrel_server_destroy(s); }
};

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    kavrel_server_config config = {};
    config.chunk_size = 4096;
    server_.reset(kavrel_server_create(&config));
    ASSERT_NE(server_, nullptr);
    // A port that was free when asked for can be taken before the listen, so the pair is tried up
    // to 20 times. port_ stays 0 until a listen succeeds, which ends the loop and is what the
    // check after it relies on.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      uint16_t port = test::free_loopback_port();
      if (kavrel_server_listen(server_.get(), ("127.0.0.1:" + std::to_string(port)).c_str()) ==
          KAVREL_OK) {
        port_ = port;
      }
    }
    ASSERT_NE(port_, 0);
  }

  // A peer through the handshake and connect; every wait polls the server.
  std::unique_ptr<RtmpPeer> connected_peer() {
    auto peer = std::make_unique<RtmpPeer>();
    // The pump captures this, so a peer must not outlive the fixture; the tests hold their peers
    // in local variables, which are gone before server_ is destroyed.
    peer->set_pump([this] { EXPECT_EQ(kavrel_server_poll(server_.get(), 0), KAVREL_OK); });
    peer->set_auto_pong(true);
    EXPECT_EQ(peer->connect("127.0.0.1", port_), Result::Ok);
    EXPECT_EQ(peer->handshake(), Result::Ok);
    CommandReply reply;
    EXPECT_EQ(peer->rtmp_connect({}, &reply), Result::Ok);
    EXPECT_EQ(reply.status.code, "NetConnection.Connect.Success");
    // 4096 is the chunk size set in SetUp, so the server has announced it by the time connect is
    // answered.
    EXPECT_EQ(peer->in_chunk_size(), 4096u);
    EXPECT_EQ(peer->create_stream(), Result::Ok);
    EXPECT_EQ(peer->stream_id(), 1u);
    return peer;
  }

  std::unique_ptr<RtmpPeer> publisher(const char *name) {
    auto peer = connected_peer();
    CommandReply reply;
    EXPECT_EQ(peer->publish(name, &reply), Result::Ok);
    EXPECT_EQ(reply.status.code, "NetStream.Publish.Start");
    EXPECT_EQ(reply.status.description, "Publishing");
    EXPECT_EQ(reply.message.header.message_stream_id, 1u);
    // A sequence header, so the publisher is one that sends media.
    EXPECT_EQ(peer->send_media(1, 0, test::hex("17 00 000000 01 64 00 1f ff e1 00 00 01 00 00")),
              Result::Ok);
    return peer;
  }

  // The peer's link is still served: a seek is answered.
  static void still_served(RtmpPeer &peer) {
    ASSERT_EQ(peer.send_command("seek", 0, Amf().num(0), peer.stream_id()), Result::Ok);
    StatusInfo status;
    ASSERT_EQ(peer.wait_for_status(status), Result::Ok);
    EXPECT_EQ(status.code, "NetStream.Seek.Notify");
  }

  std::unique_ptr<kavrel_server, ServerDeleter> server_;
  uint16_t port_ = 0;
};

TEST_F(Conversation, PublishStarts) {
  auto peer = publisher("x");
  still_served(*peer);
}

TEST_F(Conversation, SecondPublisherOfTheSameNameIsRefusedWhileTheFirstStays) {
  auto first = publisher("x");
  auto second = connected_peer();
  CommandReply reply;
  // The peer reports a refusal by the server as Result::Protocol and still fills in the reply, so
  // the status can be read.
  EXPECT_EQ(second->publish("x", &reply), Result::Protocol);
  EXPECT_EQ(reply.status.level, "error");
  EXPECT_EQ(reply.status.code, "NetStream.Publish.BadName");
  EXPECT_EQ(reply.status.description, "Route already publishing");
  // The refusal comes on message stream 0, while the successful publish reply in publisher comes
  // on stream 1.
  EXPECT_EQ(reply.message.header.message_stream_id, 0u);
  // Both links stay open; another name is free.
  still_served(*first);
  still_served(*second);
  EXPECT_EQ(second->publish("y", &reply), Result::Ok);
}

TEST_F(Conversation, PlayerGetsPlayStartThenStreamBeginThenSetBufferLength) {
  auto peer = connected_peer();
  CommandReply reply;
  ASSERT_EQ(peer->play("x", &reply), Result::Ok);
  EXPECT_EQ(reply.status.description, "Playing");
  EXPECT_EQ(reply.message.header.message_stream_id, 1u);
  PeerMessage begin, buffer;
  ASSERT_EQ(peer->read_message(begin), Result::Ok);
  ASSERT_EQ(peer->read_message(buffer), Result::Ok);
  EXPECT_TRUE(begin.is_user_control(UserControlEvent::StreamBegin));
  // The event type takes the first two bytes of a user control message, so the stream id is read
  // at offset 2 and the buffer length, 3000 ms, at offset 6.
  EXPECT_EQ(begin.u32_at(2), 1u);
  EXPECT_TRUE(buffer.is_user_control(UserControlEvent::SetBufferLength));
  EXPECT_EQ(buffer.u32_at(2), 1u);
  EXPECT_EQ(buffer.u32_at(6), 3000u);
  // Nothing came in between: the onStatus was the message right before.
  const auto &all = peer->received();
  ASSERT_GE(all.size(), 3u);
  EXPECT_TRUE(all[all.size() - 3].is_command("onStatus"));
}

TEST_F(Conversation, DeleteStreamFreesTheNameForAnotherPublisher) {
  auto first = publisher("x");
  auto second = connected_peer();
  // Shows that the name is held before the delete, so the later success must come from
  // deleteStream.
  ASSERT_EQ(second->publish("x"), Result::Protocol);
  ASSERT_EQ(first->send_command("deleteStream", 4, Amf().num(1)), Result::Ok);
  PeerMessage eof;
  // Waiting for StreamEOF makes sure the server has handled the delete before the second peer asks
  // for the name again.
  ASSERT_EQ(
      first->wait_for(
          [](const PeerMessage &m) { return m.is_user_control(UserControlEvent::StreamEOF); }, eof),
      Result::Ok);
  CommandReply reply;
  EXPECT_EQ(second->publish("x", &reply), Result::Ok);
  EXPECT_EQ(reply.status.code, "NetStream.Publish.Start");
}

TEST_F(Conversation, RefusalsKeepTheLinkAndALaterCommandWorks) {
  auto peer = std::make_unique<RtmpPeer>();
  // The peer is set up by hand because connected_peer would already have sent the connect and
  // createStream whose absence is tested here.
  peer->set_pump([this] { EXPECT_EQ(kavrel_server_poll(server_.get(), 0), KAVREL_OK); });
  ASSERT_EQ(peer->connect("127.0.0.1", port_), Result::Ok);
  ASSERT_EQ(peer->handshake(), Result::Ok);
  CommandReply reply;
  EXPECT_EQ(peer->create_stream(&reply), Result::Protocol);
  EXPECT_EQ(reply.status.description, "connect required before createStream");
  test::ConnectOptions empty_app;
  empty_app.app = "";
  EXPECT_EQ(peer->rtmp_connect(empty_app, &reply), Result::Protocol);
  EXPECT_EQ(reply.status.name, "_error");
  EXPECT_EQ(reply.status.description, "Empty connect app name.");
  EXPECT_EQ(peer->rtmp_connect({}, &reply), Result::Ok);
  // Connected by now, but without a stream: publish is refused with BadConnection until the
  // createStream below succeeds.
  EXPECT_EQ(peer->publish("x", &reply), Result::Protocol);
  EXPECT_EQ(reply.status.code, "NetStream.Publish.BadConnection");
  EXPECT_EQ(peer->create_stream(), Result::Ok);
  // A name of 256 characters is refused, yet the stream stays usable: the same peer publishes "x"
  // right after.
  EXPECT_EQ(peer->publish(std::string(256, 'n'), &reply), Result::Protocol);
  EXPECT_EQ(reply.status.description, "Invalid stream name");
  EXPECT_EQ(peer->publish("x", &reply), Result::Ok);
}

}  // namespace
}  // namespace kavrel
