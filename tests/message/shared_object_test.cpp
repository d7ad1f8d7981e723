// Shared-object message parser: layout, limits and kinds.
#include "message/shared_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/amf0_builder.h"

namespace kavrel::message {
namespace {

using test::Amf;
using test::Exact;

// name, version, flags, reserved; events appended by the caller.
Amf so_head(std::string_view name, uint32_t version = 0, uint32_t flags = 0) {
  // The name carries a 16-bit length and no terminator, so an empty name gives the smallest body:
  // 2 + 4 + 4 + 4 = 14 bytes.
  Amf a;
  a.u16(static_cast<uint16_t>(name.size()));
  a.raw(std::span(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
  a.u32(version).u32(flags).u32(0xFFFFFFFF);
  return a;
}

// Appends to a in place and returns it. The declared length matches the data here; rows that need
// a false length write the bytes themselves.
Amf &event(Amf &a, uint8_t type, size_t length, uint8_t fill = 0x5A) {
  a.u8(type).u32(static_cast<uint32_t>(length));
  a.raw(std::vector<uint8_t>(length, fill));
  return a;
}

TEST(SharedObjectTest, Parses) {
  Amf body = so_head("chat", 7, 2);
  event(body, 4, 3, 0x11);  // kind 3
  event(body, 0, 0);        // unknown type, empty data
  event(body, 11, 1);
  event(body, 12, 1);
  event(body, 255, 2);
  Exact bytes(body.bytes());
  SharedObjectMessage m;
  ASSERT_EQ(SharedObjectMessage::parse(bytes.span(), m), Result::Ok);
  EXPECT_EQ(m.name, "chat");
  EXPECT_EQ(m.version, 7u);
  EXPECT_EQ(m.flags, 2u);
  ASSERT_EQ(m.events.size(), 5u);
  // kind is one less than the wire type for the known types seen here, 4 to 3 and 11 to 10. Types
  // 0, 12 and 255 share kind 11, and the type field keeps the raw number so they can still be told
  // apart.
  EXPECT_EQ(m.events[0], (SharedObjectEvent{{0x11, 0x11, 0x11}, 3, 4}));
  EXPECT_EQ(m.events[1], (SharedObjectEvent{{}, 11, 0}));
  EXPECT_EQ(m.events[2].kind, 10);
  EXPECT_EQ(m.events[3].kind, 11);
  EXPECT_EQ(m.events[4].kind, 11);
  EXPECT_EQ(m.events[4].type, 255);
}

TEST(SharedObjectTest, Table) {
  auto with_events = [](size_t n) {
    Amf a = so_head("so");
    for (size_t i = 0; i < n; ++i) event(a, 1, 1);
    return a.bytes();
  };
  auto with_event_of = [](size_t length) {
    Amf a = so_head("");
    event(a, 2, length);
    return a.bytes();
  };
  struct Row {
    const char *name;
    std::vector<uint8_t> body;
    Result expected;
    size_t events;
  };
  // The limits are inclusive: 256 name bytes, 65536 data bytes in one event and 256 events pass,
  // and one more is refused. Short bodies give Amf throughout, where the connect decoder mostly
  // gives Io. In the name that is not UTF-8, C3 opens a 2-byte sequence but 28 cannot continue it.
  // The overlong event announces 10 bytes and brings 2.
  const std::vector<Row> rows = {
      {"14 bytes: empty name, no events", so_head("").bytes(), Result::Ok, 0},
      {"name of 256 bytes", so_head(std::string(256, 'n')).bytes(), Result::Ok, 0},
      {"name of 257 bytes", so_head(std::string(257, 'n')).bytes(), Result::Amf, 0},
      {"name not UTF-8", so_head("\xC3\x28").bytes(), Result::Amf, 0},
      {"one byte", {0x00}, Result::Amf, 0},
      {"empty", {}, Result::Amf, 0},
      {"name cut", Amf().u16(5).raw_hex("61 62").bytes(), Result::Amf, 0},
      {"ends after the flags", Amf().u16(0).u32(1).u32(2).bytes(), Result::Amf, 0},
      {"reserved cut", Amf().u16(0).u32(1).u32(2).u16(0).bytes(), Result::Amf, 0},
      {"flags cut", Amf().u16(0).u32(1).u16(0).bytes(), Result::Amf, 0},
      {"event of 65536 bytes", with_event_of(65536), Result::Ok, 1},
      {"event of 65537 bytes", with_event_of(65537), Result::Amf, 0},
      {"event longer than the body", Amf(so_head("")).u8(1).u32(10).raw_hex("00 01").bytes(),
       Result::Amf, 0},
      {"event length cut", Amf(so_head("")).u8(1).u16(0).bytes(), Result::Amf, 0},
      {"event type alone", Amf(so_head("")).u8(1).bytes(), Result::Amf, 0},
      {"256 events", with_events(256), Result::Ok, 256},
      {"257 events", with_events(257), Result::Amf, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Exact bytes(row.body);
    SharedObjectMessage m;
    // A marker that a refused body must leave in place, even when the name had already been read
    // before a later event failed.
    m.name = "untouched";
    ASSERT_EQ(SharedObjectMessage::parse(bytes.span(), m), row.expected);
    if (row.expected == Result::Ok) {
      EXPECT_EQ(m.events.size(), row.events);
    } else {
      EXPECT_EQ(m.name, "untouched");  // nothing partial is handed out
    }
  }
}

TEST(SharedObjectTest, ReadU32Be) {
  // Seven bytes hold one full value and three bytes of a second. The second read must fail without
  // consuming those three, so the position stays at 4.
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  buffer::ByteReader r(bytes, sizeof bytes);
  uint32_t v = 0;
  ASSERT_EQ(SharedObjectMessage::read_u32_be(r, v), Result::Ok);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(SharedObjectMessage::read_u32_be(r, v), Result::Amf);
  EXPECT_EQ(r.position(), 4u);
}

}  // namespace
}  // namespace kavrel::message
