// Stream release over loopback: a publisher that stops, leaves or publishes
// again takes its cached init frames with it, a joiner then gets nothing
// stale, the name is free at once and the next publisher's headers are what
// its joiners get, also when the stop and the new publish come in one read;
// frames queued in the pass of the release before it are relayed but not
// cached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/relay_fixture.h"

namespace kavrel::server {
namespace {

using message::control::UserControlEvent;
using namespace test::relay_names;
using test::Amf;
using test::PeerMessage;

const Bytes kOldHeader = test::avc_sequence_header(20, 1);
const Bytes kOldKeyframe = test::avc_keyframe(100);
const Bytes kNewHeader = test::avc_sequence_header(26, 2);
const Bytes kNewAudioHeader = test::aac_sequence_header(4);
const Bytes kNewKeyframe = test::avc_keyframe(120);

void send_headers(RtmpPeer &p, const Bytes &header, const Bytes &keyframe) {
  ASSERT_EQ(p.send_media(kVideo, 0, header), Result::Ok);
  ASSERT_EQ(p.send_media(kVideo, 40, keyframe), Result::Ok);
}

// deleteStream, up to the StreamEOF that confirms it.
void stop_publishing(RtmpPeer &p) {
  ASSERT_EQ(p.send_command("deleteStream", 0, Amf().num(p.stream_id())), Result::Ok);
  PeerMessage eof;
  ASSERT_EQ(
      p.wait_for(
          [](const PeerMessage &m) { return m.is_user_control(UserControlEvent::StreamEOF); }, eof),
      Result::Ok);
}

class StreamRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    old_player_ = h_.player("cam");
    first_ = h_.publisher("cam");
    first_id_ = h_.conn(1).id;
    send_headers(*first_, kOldHeader, kOldKeyframe);
    ASSERT_TRUE(test::read_media({old_player_.get()}, 2));
    ASSERT_NE(cached(), nullptr);
  }

  const InitCacheEntry *cached() const { return h_.server->init_cache().find({"live", "cam"}); }

  // A joiner gets its play start and no media: nothing cached is left.
  void expect_joiner_gets_nothing() {
    auto joiner = h_.player("cam");
    for (int i = 0; i < 20; ++i) h_.poll();
    PeerMessage m;
    while (joiner->read_message(m, 0) == Result::Ok) {
    }
    EXPECT_EQ(test::media_count(*joiner), 0u);
  }

  // A publisher's new headers, as a joiner after them receives them first.
  void expect_new_headers_for_joiners(RtmpPeer &publisher) {
    send_headers(publisher, kNewHeader, kNewKeyframe);
    ASSERT_EQ(publisher.send_media(kAudio, 60, kNewAudioHeader), Result::Ok);
    // The player of old gets them live, which shows they were relayed.
    ASSERT_TRUE(test::read_media({old_player_.get()}, 5));
    auto joiner = h_.player("cam");
    ASSERT_TRUE(test::read_media({joiner.get()}, 3));
    EXPECT_EQ(
        test::media_in(joiner->received_bytes(), 1),
        (std::vector<Media>{{9, 0, kNewHeader}, {8, 0, kNewAudioHeader}, {9, 40, kNewKeyframe}}));
  }

  RelayHarness h_;
  std::unique_ptr<RtmpPeer> old_player_;
  std::unique_ptr<RtmpPeer> first_;
  int64_t first_id_ = 0;
};

TEST_F(StreamRelease, AStoppedStreamLeavesNothingForJoinersAndTheNameIsFreeAtOnce) {
  stop_publishing(*first_);
  for (int i = 0; i < 5; ++i) h_.poll();
  EXPECT_EQ(cached(), nullptr);
  EXPECT_EQ(h_.server->publisher_streams().find(first_id_), nullptr);
  ASSERT_EQ(h_.server->find_conn(first_id_)->released_routes.size(), 1u);
  expect_joiner_gets_nothing();

  auto second = h_.publisher("cam");
  const int64_t second_id = h_.server->conns().back()->id;
  expect_new_headers_for_joiners(*second);
  // Still released for the first publisher; the second owns what is cached.
  EXPECT_EQ(h_.server->find_conn(first_id_)->released_routes.size(), 1u);
  EXPECT_EQ(h_.server->publisher_streams().size(), 1u);
  EXPECT_NE(h_.server->publisher_streams().find(second_id), nullptr);
}

TEST_F(StreamRelease, TheSamePublisherPublishingAgainCachesItsNewHeaders) {
  stop_publishing(*first_);
  for (int i = 0; i < 5; ++i) h_.poll();
  ASSERT_EQ(cached(), nullptr);
  ASSERT_EQ(first_->create_stream(), Result::Ok);
  ASSERT_EQ(first_->publish("cam"), Result::Ok);
  expect_new_headers_for_joiners(*first_);
  // Its first frame for the stream took the route out of its released ring.
  EXPECT_TRUE(h_.server->find_conn(first_id_)->released_routes.empty());
}

TEST_F(StreamRelease, APublisherThatLeavesFreesTheNameAndTheCache) {
  first_->close();
  for (int i = 0; i < 100 && h_.server->find_conn(first_id_) != nullptr; ++i) h_.poll();
  ASSERT_EQ(h_.server->find_conn(first_id_), nullptr);
  EXPECT_EQ(cached(), nullptr);
  EXPECT_TRUE(h_.server->publisher_streams().empty());
  expect_joiner_gets_nothing();
  auto second = h_.publisher("cam");
  expect_new_headers_for_joiners(*second);
}

TEST_F(StreamRelease, AFrameQueuedInThePassOfTheStopIsRelayedButNotCached) {
  first_->set_pump(nullptr);
  old_player_->set_pump(nullptr);
  const int fd = h_.conn(1).fd;
  const size_t before = first_->sent_bytes().size();
  const Bytes keyframe = test::avc_keyframe(200);
  ASSERT_EQ(first_->send_media(kVideo, 80, keyframe), Result::Ok);
  ASSERT_EQ(first_->send_command("deleteStream", 0, Amf().num(first_->stream_id())), Result::Ok);
  ASSERT_TRUE(test::bytes_waiting(fd, first_->sent_bytes().size() - before));
  h_.poll();
  EXPECT_EQ(cached(), nullptr);
  old_player_->set_pump([this] { h_.poll(); });
  ASSERT_TRUE(test::read_media({old_player_.get()}, 3));
  EXPECT_EQ(old_player_->received().back().payload, keyframe);
  expect_joiner_gets_nothing();
}

// The stop, the publish of the same name and the new headers all arrive in
// one read: what follows the new publish is cached, what came before the
// stop is not.
TEST_F(StreamRelease, AStopAndARepublishInOneReadKeepTheNewHeaders) {
  struct Row {
    const char *name;
    bool delete_stream;  // deleteStream and createStream, else closeStream
  };
  for (const Row row : {Row{"closeStream", false}, Row{"deleteStream, createStream", true}}) {
    SCOPED_TRACE(row.name);
    const std::string name = row.delete_stream ? "deleted" : "closed";
    auto publisher = h_.publisher(name);
    const int fd = h_.server->conns().back()->fd;
    auto watcher = h_.player(name);
    send_headers(*publisher, kOldHeader, kOldKeyframe);
    ASSERT_TRUE(test::read_media({watcher.get()}, 2));

    publisher->set_pump(nullptr);
    watcher->set_pump(nullptr);
    const size_t before = publisher->sent_bytes().size();
    ASSERT_EQ(publisher->send_media(kVideo, 50, test::avc_keyframe(90)), Result::Ok);
    if (row.delete_stream) {
      ASSERT_EQ(publisher->send_command("deleteStream", 0, Amf().num(publisher->stream_id())),
                Result::Ok);
      ASSERT_EQ(publisher->send_command("createStream", 7), Result::Ok);
      publisher->set_stream_id(publisher->stream_id() + 1);
    } else {
      ASSERT_EQ(publisher->send_command("closeStream", 0, {}, publisher->stream_id()), Result::Ok);
    }
    ASSERT_EQ(
        publisher->send_command("publish", 0, Amf().str(name).str("live"), publisher->stream_id()),
        Result::Ok);
    send_headers(*publisher, kNewHeader, kNewKeyframe);
    ASSERT_EQ(publisher->send_media(kAudio, 60, kNewAudioHeader), Result::Ok);
    ASSERT_TRUE(test::bytes_waiting(fd, publisher->sent_bytes().size() - before));
    h_.poll();

    // All of it was relayed live.
    watcher->set_pump([this] { h_.poll(); });
    ASSERT_TRUE(test::read_media({watcher.get()}, 6));
    for (int i = 0; i < 5; ++i) h_.poll();
    auto joiner = h_.player(name);
    ASSERT_TRUE(test::read_media({joiner.get()}, 3));
    EXPECT_EQ(
        test::media_in(joiner->received_bytes(), 1),
        (std::vector<Media>{{9, 0, kNewHeader}, {8, 0, kNewAudioHeader}, {9, 40, kNewKeyframe}}));
  }
}

}  // namespace
}  // namespace kavrel::server
