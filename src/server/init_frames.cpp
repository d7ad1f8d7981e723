// Init frames for new players, through the player's send buffer.
#include "server/init_frames.h"

#include "media/frame_info.h"

namespace kavrel::server {

namespace {

using session::Conn;

// A cached header or keyframe that the player may be sent.
bool may_send(uint32_t kind, const CachedBytes &message, bool player_lacks_multitrack) {
  // Filters by message, not by field: a whole-header slot or a keyframe may hold a multitrack
  // message too.
  return !player_lacks_multitrack || !is_multitrack_message(kind, message);
}

// Remembers a failed send; the sends after it still run.
void note(Result sent, bool &failed) {
  if (sent != Result::Ok) failed = true;
}

bool shut(Conn &conn) {
  conn.stream_active = false;
  conn.init_pending = false;
  conn.close_transport();
  // Always true, so callers can shut the player down and report the failure in one return.
  return true;
}

}  // namespace

bool send_cached_audio_config(Conn &conn, const InitCacheEntry &entry) {
  const bool lacks = lacks_multitrack(conn.caps);
  bool failed = false;
  if (entry.audio_header && may_send(media::kKindAudio, *entry.audio_header, lacks)) {
    note(conn.send_media(media::kKindAudio, 0, *entry.audio_header), failed);
  }
  // These entries are all multitrack sequence starts, so the loop is skipped whole instead of
  // testing each one.
  if (!lacks) {
    for (const auto &[id, header] : entry.audio_tracks) {
      note(conn.send_media(media::kKindAudio, 0, header), failed);
    }
  }
  return failed;
}

bool send_init_frames(Conn &conn, const InitCache &cache) {
  if (conn.transport.is_gone() || !conn.init_pending || !conn.slot || !conn.slot->playing ||
      !conn.stream_active || conn.pending_play_auth) {
    return false;
  }
  const bool audio = conn.slot->receive_audio;
  const bool video = conn.slot->receive_video;
  conn.init_pending = false;
  const InitCacheEntry *entry = cache.find(StreamKeyView(conn.app, conn.slot->name));
  if (entry == nullptr || (!audio && !video)) return false;
  const bool lacks = lacks_multitrack(conn.caps);

  bool failed = false;
  if (entry->metadata) note(conn.send_data_message(0, *entry->metadata), failed);
  if (!video) {
    if (failed) return shut(conn);
    return audio && send_cached_audio_config(conn, *entry) ? shut(conn) : false;
  }
  // Each header is followed by the colour description of its track.
  auto send_video = [&](const CachedBytes &message) {
    if (may_send(media::kKindVideo, message, lacks)) {
      note(conn.send_media(media::kKindVideo, 0, message), failed);
    }
  };
  if (entry->video_header) send_video(*entry->video_header);
  if (entry->video_metadata) send_video(*entry->video_metadata);
  if (!lacks) {
    // A track without a header of its own is configured by the one above.
    for (const auto &[id, metadata] : entry->video_track_metadata) {
      if (!entry->video_tracks.contains(id)) send_video(metadata);
    }
    for (const auto &[id, header] : entry->video_tracks) {
      send_video(header);
      auto metadata = entry->video_track_metadata.find(id);
      if (metadata != entry->video_track_metadata.end()) send_video(metadata->second);
    }
  }
  if (failed) return shut(conn);
  if (audio && send_cached_audio_config(conn, *entry)) return shut(conn);
  if (entry->keyframe && may_send(media::kKindVideo, *entry->keyframe, lacks) &&
      conn.send_media(media::kKindVideo, entry->keyframe_timestamp, *entry->keyframe) !=
          Result::Ok) {
    return shut(conn);
  }
  return false;
}

}  // namespace kavrel::server
