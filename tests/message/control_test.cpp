// Control message bodies: exact bytes, and nothing appended on refusal.
#include "message/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/chunk.h"

namespace kavrel::message::control {
namespace {

// Runs the control body writers twice over one shared table, once with room to spare and once with
// one byte too few. A case pairs a writer call with the hex it must produce; the length of that
// hex also sets how much space the refusal test leaves. A new body therefore needs only a new
// table entry to get both checks. A separate test pins the numbers behind the message and event
// enums.
struct Case {
  std::string name;
  std::function<Result(buffer::ByteBuffer &)> write;
  std::string expected;
};

// Built on first use and then shared by reference. The user control bodies start with a 2-byte
// event number, so SetBufferLength takes 2 + 4 + 4 = 10 bytes, and 3000 ms ends it as 0b b8.
// SetPeerBandwidth is a 4-byte size plus one limit byte: 2,500,000 is 00 26 25 a0, followed by 02
// for Dynamic.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"SetChunkSize 4096", [](auto &b) { return write_u32_body(b, 4096); }, "00 00 10 00"},
      {"u32 body is big-endian", [](auto &b) { return write_u32_body(b, 0x01020304); },
       "01 02 03 04"},
      {"SetPeerBandwidth 2,500,000 dynamic",
       [](auto &b) { return write_set_peer_bandwidth(b, 2500000, BandwidthLimit::Dynamic); },
       "00 26 25 a0 02"},
      {"SetPeerBandwidth hard",
       [](auto &b) { return write_set_peer_bandwidth(b, 1, BandwidthLimit::Hard); },
       "00 00 00 01 00"},
      {"StreamBegin 1", [](auto &b) { return write_stream_begin(b, 1); }, "00 00 00 00 00 01"},
      {"StreamEOF 0x0a0b0c0d", [](auto &b) { return write_stream_eof(b, 0x0A0B0C0D); },
       "00 01 0a 0b 0c 0d"},
      {"SetBufferLength 1, 3000 ms", [](auto &b) { return write_set_buffer_length(b, 1, 3000); },
       "00 03 00 00 00 01 00 00 0b b8"},
      {"PingRequest", [](auto &b) { return write_ping_request(b, 0xFFFFFFFF); },
       "00 06 ff ff ff ff"},
      {"PingResponse 16,909,060", [](auto &b) { return write_ping_response(b, 16909060); },
       "00 07 01 02 03 04"},
  };
  return all;
}

TEST(ControlTest, BodiesExactBytes) {
  for (const auto &c : cases()) {
    SCOPED_TRACE(c.name);
    buffer::ByteBuffer b = buffer::ByteBuffer::create();
    ASSERT_EQ(b.append(test::hex("ee")), Result::Ok);  // bodies append after what is there
    ASSERT_EQ(c.write(b), Result::Ok);
    EXPECT_EQ(test::to_hex(test::unread_of(b)), test::to_hex(test::hex("ee " + c.expected)));
  }
}

TEST(ControlTest, RefusedBodyAppendsNothing) {
  for (const auto &c : cases()) {
    SCOPED_TRACE(c.name);
    const size_t length = test::hex(c.expected).size();
    // Leaves one byte too few: the 4-byte chunk size body gets 3 bytes, the 10-byte buffer length
    // body gets 9.
    buffer::ByteBuffer b = test::near_full_buffer(length - 1);
    const size_t end = b.write_end();
    // Marks the free space, so a writer that stored its first bytes and then moved the end back
    // would still be caught.
    std::fill(b.write_ptr(), b.write_ptr() + b.free_space(), uint8_t{0xEE});
    EXPECT_EQ(c.write(b), Result::Invalid);
    EXPECT_EQ(b.write_end(), end);
    EXPECT_TRUE(std::all_of(b.write_ptr(), b.write_ptr() + length - 1,
                            [](uint8_t x) { return x == 0xEE; }));
  }
}

// Peers see these numbers, so reordering an enum or inserting a value without an explicit number
// would break the protocol while the code still compiled.
TEST(ControlTest, NumbersOnTheWire) {
  EXPECT_EQ(type_id(MessageType::SetChunkSize), 1);
  EXPECT_EQ(type_id(MessageType::AbortMessage), 2);
  EXPECT_EQ(type_id(MessageType::Acknowledgement), 3);
  EXPECT_EQ(type_id(MessageType::UserControl), 4);
  EXPECT_EQ(type_id(MessageType::WindowAckSize), 5);
  EXPECT_EQ(type_id(MessageType::SetPeerBandwidth), 6);
  EXPECT_EQ(type_id(MessageType::Audio), 8);
  EXPECT_EQ(type_id(MessageType::Video), 9);
  EXPECT_EQ(type_id(MessageType::DataAmf3), 15);
  EXPECT_EQ(type_id(MessageType::SharedObjectAmf3), 16);
  EXPECT_EQ(type_id(MessageType::CommandAmf3), 17);
  EXPECT_EQ(type_id(MessageType::Data), 18);
  EXPECT_EQ(type_id(MessageType::SharedObject), 19);
  EXPECT_EQ(type_id(MessageType::Command), 20);
  EXPECT_EQ(type_id(MessageType::Aggregate), 22);
  EXPECT_EQ(static_cast<uint16_t>(UserControlEvent::StreamBegin), 0);
  EXPECT_EQ(static_cast<uint16_t>(UserControlEvent::StreamEOF), 1);
  EXPECT_EQ(static_cast<uint16_t>(UserControlEvent::SetBufferLength), 3);
  EXPECT_EQ(static_cast<uint16_t>(UserControlEvent::PingRequest), 6);
  EXPECT_EQ(static_cast<uint16_t>(UserControlEvent::PingResponse), 7);
}

}  // namespace
}  // namespace kavrel::message::control
