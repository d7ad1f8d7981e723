// The relay: every event of a pass to the players of its stream, with the
// stream cache update, congestion control, the chunk encoding shared by all
// players of one chunk size, and one gathered write per direct-path player.
#include <string>
#include <string_view>

#include "chunk/writer.h"
#include "media/frame_class.h"
#include "media/frame_info.h"
#include "server/init_frames.h"
#include "server/server.h"

namespace kavrel::server {

namespace {

using net::LogLevel;
using session::Conn;
using session::ConnEvent;
namespace writer = chunk::writer;

constexpr std::string_view kCongestedReason =
    "player dropped: send queue congested past the timeout";
constexpr std::string_view kDeliveryFailedReason = "relay delivery failed (peer gone)";
constexpr std::string_view kSendFailedReason = "relay send failed (peer gone)";

// Whether conn, filed as a player of the event's stream, takes messages of
// its kind now.
bool takes_event(const Conn &conn, const ConnEvent &event) {
  if (!conn.slot || !conn.stream_active || conn.transport.is_gone()) return false;
  const session::StreamSlot &slot = *conn.slot;
  if (!slot.playing || slot.paused || conn.pending_play_auth) return false;
  // Init frames still due (pending, or paced to a later second) go first:
  // a player that switched streams must not get frames it cannot decode yet.
  if (conn.init_pending || conn.init_deferred) return false;
  switch (event.kind) {
    case media::kKindAudio:
      if (!slot.receive_audio) return false;
      break;
    case media::kKindVideo:
      if (!slot.receive_video) return false;
      break;
    default:
      return slot.receive_audio || slot.receive_video;
  }
  // Only audio and video are ever multitrack.
  return !(event.facts.multitrack && lacks_multitrack(conn.caps));
}

void shut_player(Conn &player, LogLevel level, std::string_view reason) {
  player.stream_active = false;
  player.init_pending = false;
  player.close_transport();
  player.record_close_reason(level, std::string(reason));
}

// Empties a buffer for reuse, keeping its storage.
void reset(buffer::ByteBuffer &b) {
  b.consume(b.unread());
  // With nothing unread, a reservation moves both positions back to 0.
  (void)b.reserve(0);
}

}  // namespace

CongestionVerdict congestion_verdict(Conn &player, media::DropClass cls, uint64_t backlog,
                                     TimePoint now) {
  if (backlog >= kBacklogLimit) return CongestionVerdict::Drop;
  if (cls == media::DropClass::Never) return CongestionVerdict::Deliver;
  if (!player.congested_since) {
    if (backlog <= kCongestionThreshold) return CongestionVerdict::Deliver;
    player.congestion_backlog = backlog;
    player.congested_since = now;
    return CongestionVerdict::Skip;
  }
  if (backlog <= kCongestionRecovery && cls == media::DropClass::Keyframe) {
    player.congested_since.reset();
    return CongestionVerdict::Deliver;
  }
  if (backlog == 0 || backlog < player.congestion_backlog) {
    // Still congested but draining: the timeout starts over.
    player.congestion_backlog = backlog;
    player.congested_since = now;
    return CongestionVerdict::Skip;
  }
  if (now - *player.congested_since >= kCongestionTimeout) return CongestionVerdict::Drop;
  return CongestionVerdict::Skip;
}

void Server::choose_players(const ConnEvent &event, std::vector<size_t> &out) const {
  out.clear();
  for (size_t position : player_index_.players_of(event.key_view())) {
    if (takes_event(*conns_[position], event)) out.push_back(position);
  }
}

void Server::relay_players(const ConnEvent &event, std::vector<size_t> &out) {
  player_index_.refresh(conns_);
  choose_players(event, out);
}

bool Server::may_update_cache(const ConnEvent &event, const ReleaseSet &releases) const {
  const Conn *publisher = find_conn(event.conn_id);
  if (publisher == nullptr) return false;
  // Queued after the route was claimed again (a stop and a publish of the
  // same name in one read): the release is of what came before.
  if (publisher->queued_after_route_end(event)) return true;
  const StreamKeyView key = event.key_view();
  if (!releases.empty() && releases.contains(key, event.conn_id)) return false;
  for (const StreamKey &released : publisher->released_routes) {
    if (StreamKeyView(released) == key) return false;
  }
  return true;
}

Result Server::encoding_for(const ConnEvent &event, uint32_t chunk_size, size_t &slot) {
  RelayScratch &r = relay_;
  for (size_t k = 0; k < r.encodings.size(); ++k) {
    if (r.encodings[k].chunk_size == chunk_size) {
      slot = k;
      return Result::Ok;
    }
  }
  writer::MediaRoute route;
  KAVREL_TRY(writer::media_route(event.kind, route));
  // Only a format-0 header carries an extended timestamp, and it does so
  // exactly when the timestamp needs one, whatever the player: so the
  // continuation headers are the same for every player.
  const bool extended = event.timestamp >= writer::kExtendedTimestamp;
  buffer::SharedRef chunks = r.pool->acquire(
      writer::payload_size(route.chunk_stream_id, event.payload.size(), chunk_size, extended));
  KAVREL_TRY(writer::write_payload(chunks.bytes(), route.chunk_stream_id, event.payload, chunk_size,
                                   extended, event.timestamp));
  slot = r.encodings.size();
  r.encodings.push_back({std::move(chunks), chunk_size});
  return Result::Ok;
}

Result Server::deliver(const ConnEvent &event, size_t position) {
  RelayScratch &r = relay_;
  Conn &player = *conns_[position];
  if (event.payload.size() > writer::kMaxMessageLength) return Result::Invalid;
  const uint32_t chunk_size =
      player.chunk_size == 0 ? writer::kDefaultChunkSize : player.chunk_size;
  size_t slot = 0;
  KAVREL_TRY(encoding_for(event, chunk_size, slot));
  // A plain player with nothing queued is written to when the call ends;
  // the others wait for the pass's flush, behind what they already owe.
  if (r.direct[position] == 0 && player.output_drained() && player.fd != -1 &&
      player.transport.is_plain()) {
    r.direct[position] = 1;
    r.direct_players.push_back(position);
  }
  return player.queue_relayed(event.kind, event.timestamp, event.payload.size(),
                              r.encodings[slot].chunks, r.headers);
}

void Server::write_direct(std::vector<size_t> &removal) {
  for (size_t position : relay_.direct_players) {
    Conn &player = *conns_[position];
    if (player.transport.is_gone()) continue;
    if (player.flush() != Result::Ok) {
      shut_player(player, LogLevel::INFO, kSendFailedReason);
      removal.push_back(position);
    }
  }
}

void Server::relay_events(std::vector<ConnEvent> relay_list, const ReleaseSet &releases,
                          std::vector<size_t> &removal, uint64_t &deliveries) {
  if (relay_list.empty()) return;
  RelayScratch &r = relay_;
  reset(r.headers);
  r.direct_players.clear();
  r.direct.assign(conns_.size(), 0);
  const TimePoint now = clock_.now();
  // Nothing below changes who plays what, so one filing serves the call.
  player_index_.refresh(conns_);

  size_t stop = relay_list.size();
  for (size_t i = 0; i < relay_list.size(); ++i) {
    const ConnEvent &event = relay_list[i];
    choose_players(event, r.players);
    const uint64_t m = r.players.size();
    // The first event of a poll call always goes, whatever its players.
    if (m > 0 && deliveries > 0 && session::saturating_add(deliveries, m) > delivery_allowance_) {
      stop = i;
      break;
    }
    if (may_update_cache(event, releases)) init_cache_.record_event(publisher_streams_, event);
    if (m == 0) continue;

    // Only an audio frame's class depends on the stream's video layout, so
    // only audio looks it up.
    const VideoTrackMode mode = event.kind == media::kKindAudio
                                    ? init_cache_.video_track_mode(event.key_view())
                                    : VideoTrackMode::Undetermined;
    const media::DropClass cls = event.facts.drop_class(mode != VideoTrackMode::Undetermined);
    // Without video to wait for, an audio frame is the restart point.
    const bool audio_droppable =
        event.kind == media::kKindAudio && cls == media::DropClass::Droppable;
    uint64_t tally = 0;
    for (size_t position : r.players) {
      Conn &player = *conns_[position];
      if (event.kind == media::kKindVideo) player.video_sync.from_publisher(event.conn_id);
      media::DropClass player_class = cls;
      if (audio_droppable && (!player.slot->receive_video || (mode == VideoTrackMode::Multitrack &&
                                                              lacks_multitrack(player.caps)))) {
        player_class = media::DropClass::Keyframe;
      }
      const uint64_t backlog = session::saturating_add(player.queued_bytes(), player.relay_backlog);
      const CongestionVerdict verdict = congestion_verdict(player, player_class, backlog, now);
      if (verdict == CongestionVerdict::Drop) {
        shut_player(player, LogLevel::WARN, kCongestedReason);
        removal.push_back(position);
        continue;
      }
      if (verdict == CongestionVerdict::Skip) {
        player.dropped_frames = session::saturating_add(player.dropped_frames, 1);
        player.video_sync.lost(event.facts);
        continue;
      }
      // A frame it could not decode (its video started or broke off since
      // the pictures the frame is decoded from) is held back.
      if (!player.video_sync.may_send(event.facts)) continue;
      ++tally;
      if (deliver(event, position) != Result::Ok) {
        shut_player(player, LogLevel::INFO, kDeliveryFailedReason);
        removal.push_back(position);
      } else {
        player.video_sync.sent(event.facts);
      }
    }
    // What no player queued goes back to the pool now.
    r.encodings.clear();
    deliveries = session::saturating_add(deliveries, tally);
  }

  write_direct(removal);

  // What the budget held back keeps its order and opens its publisher's
  // next batch; a departed publisher's goes to the orphans.
  for (size_t i = stop; i < relay_list.size(); ++i) {
    ConnEvent &event = relay_list[i];
    if (Conn *publisher = find_conn(event.conn_id)) {
      publisher->events.push_back(std::move(event));
    } else {
      orphans_.push(std::move(event));
    }
  }

  r.headers.shrink_if_oversized(buffer::kShrinkThreshold);
}

}  // namespace kavrel::server
