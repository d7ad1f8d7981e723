// A library client connected to a scripted server for tests: publishing or
// playing once the constructor returns, with the server's end handed to the
// test's thread, and a log of the frames the client's frame slot received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/client.h"
#include "clock.h"
#include "support/script_server.h"

namespace kavrel::test {

// One frame handed to the client's frame slot, with a copy of its bytes.
struct ReceivedFrame {
  FrameInfo info;
  std::vector<uint8_t> data;
};

// Collects the frames of the client it is installed on, for its lifetime
// (one at a time: the slot is a plain function).
class FrameLog {
 public:
  explicit FrameLog(client::Client &client) {
    active() = this;
    client.on_frame = &collect;
  }
  ~FrameLog() { active() = nullptr; }
  FrameLog(const FrameLog &) = delete;
  FrameLog &operator=(const FrameLog &) = delete;

  std::vector<ReceivedFrame> frames;

 private:
  static FrameLog *&active() {
    static FrameLog *log = nullptr;
    return log;
  }
  static void collect(const FrameInfo *frame) {
    ASSERT_NE(active(), nullptr);
    active()->frames.push_back({*frame, {frame->data, frame->data + frame->size}});
  }
};

enum class SessionRole { Connected, Publishing, Playing };

// The client on clock (which must outlive it), connected to a fresh
// scripted server and, by role, publishing or playing stream 1. Check
// ready() first.
class ClientSession {
 public:
  explicit ClientSession(SessionRole role, const Clock &clock = steady_clock())
      : client(client::Client::create(clock)) {
    server.start([role](ScriptConn &c) {
      EXPECT_TRUE(c.accept_session());
      if (role == SessionRole::Publishing) {
        EXPECT_TRUE(c.answer_publish());
      } else if (role == SessionRole::Playing) {
        EXPECT_TRUE(c.answer_play());
      }
    });
    Result rc = client->connect(server.url());
    if (ok(rc) && role == SessionRole::Publishing) rc = client->publish();
    if (ok(rc) && role == SessionRole::Playing) rc = client->play();
    server.join();
    ready_ = ok(rc) && server.accepted();
  }

  bool ready() const { return ready_; }
  ScriptConn &peer() { return server.conn(); }

  ScriptServer server;
  std::unique_ptr<client::Client> client;

 private:
  bool ready_ = false;
};

}  // namespace kavrel::test
