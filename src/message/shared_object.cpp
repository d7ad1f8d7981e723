// Shared-object message parser.
#include "message/shared_object.h"

#include <string_view>

#include "boundary.h"

namespace kavrel::message {

using buffer::ByteReader;

// A body is read front to back through one cursor, and every failed read becomes Amf, whatever the
// reader itself returned. After the fixed part come events up to the end of the body; no event
// count is read, so leftover bytes are always parsed as another event.
Result SharedObjectMessage::read_u32_be(ByteReader &cursor, uint32_t &value) {
  return cursor.read_u32be(value) == Result::Ok ? Result::Ok : Result::Amf;
}

Result SharedObjectMessage::parse(std::span<const uint8_t> body, SharedObjectMessage &out) {
  ByteReader cursor(body);
  SharedObjectMessage message;
  uint16_t name_length;
  if (cursor.read_u16be(name_length) != Result::Ok) return Result::Amf;
  std::span<const uint8_t> name;
  if (name_length > kMaxNameBytes || cursor.read_span(name_length, name) != Result::Ok) {
    return Result::Amf;
  }
  std::string_view name_text(reinterpret_cast<const char *>(name.data()), name.size());
  if (!boundary::valid_utf8(name_text)) return Result::Amf;
  message.name.assign(name_text);
  KAVREL_TRY(read_u32_be(cursor, message.version));
  KAVREL_TRY(read_u32_be(cursor, message.flags));
  // Read only to move the cursor; without it the events would start four bytes early.
  uint32_t reserved;
  KAVREL_TRY(read_u32_be(cursor, reserved));
  while (!cursor.at_end()) {
    // Tested before the next event is read, so exactly 256 events pass.
    if (message.events.size() == kMaxEvents) return Result::Amf;
    SharedObjectEvent event;
    if (cursor.read_u8(event.type) != Result::Ok) return Result::Amf;
    uint32_t length;
    KAVREL_TRY(read_u32_be(cursor, length));
    std::span<const uint8_t> data;
    if (length > kMaxEventBytes || cursor.read_span(length, data) != Result::Ok) {
      return Result::Amf;
    }
    event.data.assign(data.begin(), data.end());
    // Types 1 and 11 give kinds 0 and 10; type 0 must be excluded, as subtracting would wrap it to
    // 255.
    event.kind =
        (event.type >= 1 && event.type <= 11) ? static_cast<uint8_t>(event.type - 1) : kUnknownKind;
    message.events.push_back(std::move(event));
  }
  out = std::move(message);
  return Result::Ok;
}

}  // namespace kavrel::message
