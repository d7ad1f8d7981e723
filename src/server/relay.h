// The relay's working records: kept by the Server from call to call so that
// the steady state of the fan-out allocates nothing per event or player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer/byte_buffer.h"
#include "buffer/shared_buffer.h"
#include "clock.h"
#include "media/frame_class.h"
#include "session/conn.h"

namespace kavrel::server {

// Bytes of encoding buffers kept for reuse once no player needs them; what a
// burst needed beyond this is given back.
inline constexpr size_t kKeptEncodingBytes = 8u * 1024 * 1024;

enum class CongestionVerdict : uint8_t { Deliver, Skip, Drop };

// The congestion rules for one frame of drop class cls meeting the player's
// backlog (its queued bytes plus what is staged for it) at now: a player is
// congested from a backlog above 4 MiB until a restart point (class
// Keyframe) finds it at 2 MiB or less; meanwhile its frames are skipped
// unless they must be delivered (class Never). It is dropped at a backlog of
// 32 MiB, or once 15 s passed without its backlog falling (a fall restarts
// the 15 s). Updates the player's congestion fields; a skip is not counted
// here.
CongestionVerdict congestion_verdict(session::Conn &player, media::DropClass cls, uint64_t backlog,
                                     TimePoint now);

struct RelayScratch {
  // The chunks of the current event's payload at one chunk size, shared by
  // every player of that size; a player's queue holds on to them.
  struct Encoding {
    buffer::SharedRef chunks;
    uint32_t chunk_size = 0;
  };

  // Encodings live while some player still owes bytes of them, and go back
  // here for reuse.
  buffer::SharedBufferPool::Owner pool{kKeptEncodingBytes};
  std::vector<Encoding> encodings;
  // Where each player's chunk header is written before it is queued.
  buffer::ByteBuffer headers = buffer::ByteBuffer::create();
  // By position in conns: whether the player had nothing queued at its first
  // message of the call, so that the call ends with a write to it.
  std::vector<uint8_t> direct;
  // Positions of those players, in order of their first message.
  std::vector<size_t> direct_players;
  // Positions of the current event's players.
  std::vector<size_t> players;
};

}  // namespace kavrel::server
