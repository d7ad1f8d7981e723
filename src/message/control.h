// Protocol-control and user-control messages: type ids, event numbers and
// body writers.
#pragma once

#include <cstdint>

#include "buffer/byte_buffer.h"
#include "result.h"

namespace kavrel::message::control {

// Message type ids the library names; other ids are passed over.
enum class MessageType : uint8_t {
  SetChunkSize = 1,
  AbortMessage = 2,
  Acknowledgement = 3,
  UserControl = 4,
  WindowAckSize = 5,
  SetPeerBandwidth = 6,
  Audio = 8,
  Video = 9,
  DataAmf3 = 15,
  SharedObjectAmf3 = 16,
  CommandAmf3 = 17,
  Data = 18,
  SharedObject = 19,
  Command = 20,
  Aggregate = 22,
};

constexpr uint8_t type_id(MessageType type) { return static_cast<uint8_t>(type); }

// UserControl event types the library names (2 bytes on the wire).
enum class UserControlEvent : uint16_t {
  StreamBegin = 0,
  StreamEOF = 1,
  SetBufferLength = 3,
  PingRequest = 6,
  PingResponse = 7,
};

// SetPeerBandwidth limit types.
enum class BandwidthLimit : uint8_t { Hard = 0, Soft = 1, Dynamic = 2 };

// Control messages travel on chunk stream 2, message stream 0, timestamp 0,
// with a format-0 header.
inline constexpr uint32_t kControlChunkStreamId = 2;

// Body writers: each appends one whole body to out (the body being built)
// or, when the buffer refuses to grow (Invalid), nothing. All numbers are
// unsigned 32-bit big-endian.

// SetChunkSize, Acknowledgement, WindowAckSize and Abort Message bodies.
Result write_u32_body(buffer::ByteBuffer &out, uint32_t value);
// Window size, then the limit type byte.
Result write_set_peer_bandwidth(buffer::ByteBuffer &out, uint32_t window, BandwidthLimit limit);
// UserControl bodies: the event type, then its data.
Result write_stream_begin(buffer::ByteBuffer &out, uint32_t stream_id);
Result write_stream_eof(buffer::ByteBuffer &out, uint32_t stream_id);
Result write_set_buffer_length(buffer::ByteBuffer &out, uint32_t stream_id, uint32_t milliseconds);
Result write_ping_request(buffer::ByteBuffer &out, uint32_t timestamp);
Result write_ping_response(buffer::ByteBuffer &out, uint32_t timestamp);

}  // namespace kavrel::message::control
