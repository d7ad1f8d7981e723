// The relay's working records: kept by the Server from call to call so that
// the steady state of the fan-out allocates nothing per event or player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer/byte_buffer.h"
#include "clock.h"
#include "media/frame_class.h"
#include "session/conn.h"
#include "transport/transport.h"

namespace kavrel::server {

// Bytes of encoding buffers kept for the next call; what a burst needed
// beyond this is given back when the call ends.
inline constexpr size_t kKeptEncodingBytes = 8u * 1024 * 1024;

enum class CongestionVerdict : uint8_t { Deliver, Skip, Drop };

// The congestion rules for one frame of drop class cls meeting the player's
// backlog (unsent tx bytes plus what is staged for it) at now: a player is
// congested from a backlog above 4 MiB until a restart point (class
// Keyframe) finds it at 2 MiB or less; meanwhile its frames are skipped
// unless they must be delivered (class Never). It is dropped at a backlog of
// 32 MiB, or once 15 s passed without its backlog falling (a fall restarts
// the 15 s). Updates the player's congestion fields; a skip is not counted
// here.
CongestionVerdict congestion_verdict(session::Conn &player, media::DropClass cls, uint64_t backlog,
                                     TimePoint now);

struct RelayScratch {
  // The chunks of one event's payload at one chunk size, shared by every
  // player of that size.
  struct Encoding {
    buffer::ByteBuffer bytes;
    size_t event = 0;  // position in the relay list
    uint32_t chunk_size = 0;
    // A direct write points at it, so it lives until the direct writes.
    bool referenced = false;
  };
  // One message for a direct-path player: its header in headers, then the
  // bytes of an encoding.
  struct DirectWrite {
    size_t header_begin = 0;
    size_t header_end = 0;
    size_t encoding = 0;
    size_t next = kNone;
  };
  // A player's direct writes in message order, by its position in conns.
  struct Chain {
    bool set = false;
    size_t first = 0;
    size_t last = 0;
  };
  static constexpr size_t kNone = SIZE_MAX;

  // Slots [0, encoding_count) are in use; the rest are spare buffers.
  std::vector<Encoding> encodings;
  size_t encoding_count = 0;
  // Chunk headers of the direct path, one after the other; writes refer to
  // them by offset, since the buffer may move as it grows.
  buffer::ByteBuffer headers = buffer::ByteBuffer::create();
  std::vector<DirectWrite> writes;
  std::vector<Chain> chains;
  // Positions of the players with a chain, in order of their first message.
  std::vector<size_t> chained_players;
  // Positions of the current event's players.
  std::vector<size_t> players;
  std::vector<transport::ByteSlice> slices;
};

}  // namespace kavrel::server
