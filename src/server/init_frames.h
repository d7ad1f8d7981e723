// Init frames for new players: what the stream cache holds for a player's
// stream (metadata, sequence headers, per-track headers, the last keyframe),
// queued into the player's send buffer ahead of the live relay.
#pragma once

#include "ertmp/connect_caps.h"
#include "server/init_cache.h"
#include "session/conn.h"

namespace kavrel::server {

// A player whose connect carried capsEx without the multitrack bit: it is
// sent no multitrack message. One without Enhanced RTMP is not refused them.
inline bool lacks_multitrack(const ertmp::ErtmpCaps &caps) {
  return caps.has_caps_ex && (caps.caps_ex & ertmp::connect_caps::kCapsExMultitrack) == 0;
}

// Sends the cached init frames of the player's stream when they are due
// (init_pending, a playing slot, an active stream, no play authorization
// pending, a transport), clearing init_pending. Order: metadata, video
// header, video track headers (each video header followed by the video
// metadata packet of its track), audio header, audio track headers,
// keyframe with its own timestamp; the others at timestamp 0. True when a send failed:
// the player's stream is then inactive and its transport closed.
bool send_init_frames(session::Conn &conn, const InitCache &cache);

// The audio part of the init frames; true when any send failed (the later
// track headers are still tried).
bool send_cached_audio_config(session::Conn &conn, const InitCacheEntry &entry);

}  // namespace kavrel::server
