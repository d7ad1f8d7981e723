// Protocol-control and user-control body writers.
#include "message/control.h"

#include "chunk/wire.h"

namespace kavrel::message::control {

namespace {

// Each body is built in a stack array of its exact wire size and handed over in a single append,
// so a refusal cannot leave half a body behind. Events with one 32-bit argument share write_event,
// while the other layouts fill their own array. No message type or chunk header is written here,
// so the caller must pair each body with the right type id.
Result write_event(buffer::ByteBuffer &out, UserControlEvent event, uint32_t first) {
  uint8_t body[6];
  chunk::wire::store_u16be(body, static_cast<uint16_t>(event));
  chunk::wire::store_u32be(body + 2, first);
  return out.append(body, sizeof body);
}

}  // namespace

Result write_u32_body(buffer::ByteBuffer &out, uint32_t value) {
  uint8_t body[4];
  chunk::wire::store_u32be(body, value);
  return out.append(body, sizeof body);
}

Result write_set_peer_bandwidth(buffer::ByteBuffer &out, uint32_t window, BandwidthLimit limit) {
  uint8_t body[5];
  chunk::wire::store_u32be(body, window);
  // The limit byte follows the four window bytes: a window of 2500000 with Dynamic gives 00 26 25
  // A0 02.
  body[4] = static_cast<uint8_t>(limit);
  return out.append(body, sizeof body);
}

Result write_stream_begin(buffer::ByteBuffer &out, uint32_t stream_id) {
  return write_event(out, UserControlEvent::StreamBegin, stream_id);
}

Result write_stream_eof(buffer::ByteBuffer &out, uint32_t stream_id) {
  return write_event(out, UserControlEvent::StreamEOF, stream_id);
}

Result write_set_buffer_length(buffer::ByteBuffer &out, uint32_t stream_id, uint32_t milliseconds) {
  // Two arguments need 2 + 4 + 4 bytes, which write_event cannot hold.
  uint8_t body[10];
  chunk::wire::store_u16be(body, static_cast<uint16_t>(UserControlEvent::SetBufferLength));
  chunk::wire::store_u32be(body + 2, stream_id);
  chunk::wire::store_u32be(body + 6, milliseconds);
  return out.append(body, sizeof body);
}

Result write_ping_request(buffer::ByteBuffer &out, uint32_t timestamp) {
  return write_event(out, UserControlEvent::PingRequest, timestamp);
}

Result write_ping_response(buffer::ByteBuffer &out, uint32_t timestamp) {
  return write_event(out, UserControlEvent::PingResponse, timestamp);
}

}  // namespace kavrel::message::control
