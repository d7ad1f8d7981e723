// Chunk reader: takes one whole chunk at a time from a receive buffer and
// reassembles messages in a ChunkStreams table.
#pragma once

#include <cstdint>
#include <span>

#include "buffer/byte_buffer.h"
#include "chunk/state.h"
#include "result.h"

namespace kavrel::chunk::reader {

// Consumes exactly one whole chunk from the unread bytes of rx, or nothing.
//
// Ok with header.present clear: no message completed. Either nothing was
// consumed (the next chunk is not buffered whole yet; compare rx.unread()
// before and after) or one chunk was consumed and its message still lacks
// bytes.
// Ok with header.present set: one chunk was consumed and completed a
// message. header is filled and payload views the message, which lies in
// the last-message slot of the stream's entry until it is taken, the next
// message on that stream completes, or the table is cleared; take it with
// table.find(header.chunk_stream_id)->take_last_message() before the next
// call.
// Chunk: the chunk is malformed or breaks a limit; rx and the table are
// unchanged and the connection is to be closed.
Result read_chunk(buffer::ByteBuffer &rx, state::ChunkStreams &table, state::MessageHeader &header,
                  std::span<const uint8_t> &payload);

}  // namespace kavrel::chunk::reader
