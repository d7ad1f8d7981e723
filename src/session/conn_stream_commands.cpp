// Conn stream commands: publish and play with their name checks and
// starts, and seek, pause, closeStream, deleteStream, FCUnpublish,
// receiveAudio, receiveVideo and releaseStream.
#include "message/command.h"
#include "message/control.h"
#include "server/server.h"
#include "session/conn.h"

namespace kavrel::session {

namespace {

using message::control::MessageType;
using message::control::type_id;

constexpr std::string_view kPublishBadName = "NetStream.Publish.BadName";
constexpr std::string_view kPublishBadConnection = "NetStream.Publish.BadConnection";
constexpr std::string_view kPlayFailed = "NetStream.Play.Failed";
constexpr std::string_view kPlayBadConnection = "NetStream.Play.BadConnection";
constexpr std::string_view kPublishRefused = "Publish not authorized";
constexpr std::string_view kPlayRefused = "Play not authorized";

buffer::ByteReader reader_of(std::span<const uint8_t> payload) {
  return buffer::ByteReader(payload.data(), payload.size());
}

}  // namespace

// Every refused publish gets the BadName code on stream 0, whatever the reason; only the
// description tells the cases apart. The result is that of the send, so a delivered refusal
// returns Ok and the connection goes on.
Result Conn::refuse_publish(std::string_view description) {
  return send_on_status(0, "error", kPublishBadName, description);
}

Result Conn::refuse_play(std::string_view description) {
  return send_on_status(0, "error", kPlayFailed, description);
}

// Reads and checks the name for publish and play. Ok does not mean a name was read: when the name
// is bad or no slot exists, the error status is sent here and `name` stays empty. Callers must
// therefore test `name` too, and a non-Ok result comes only from the send. With a name set, `slot`
// is known to exist, which start_publish and start_play check for.
Result Conn::read_stream_name(std::span<const uint8_t> payload, bool publish,
                              std::string_view bad_name_code, std::string_view no_slot_code,
                              std::optional<std::string> &name) {
  name.reset();
  char field[message::command::kStreamNameCapacity] = {};
  buffer::ByteReader reader = reader_of(payload);
  Result rc;
  if (publish) {
    char type[message::command::kPublishTypeCapacity] = {};
    bool has_type = false;
    rc = message::command::decode_publish(reader, field, type, has_type);
  } else {
    rc = message::command::decode_play(reader, field);
  }
  std::string text;
  if (rc != Result::Ok || message::command::buffer_to_string(field, text) != Result::Ok) {
    return send_on_status(0, "error", bad_name_code, "Invalid stream name");
  }
  if (text.empty()) return send_on_status(0, "error", bad_name_code, "Empty stream name");
  // Tested last, so a bad name on a connection without a stream is reported as a bad name.
  if (!slot) return send_on_status(0, "error", no_slot_code, "No stream created");
  name = std::move(text);
  return Result::Ok;
}

Result Conn::on_publish(std::span<const uint8_t> payload) {
  std::optional<std::string> name;
  KAVREL_TRY(read_stream_name(payload, true, kPublishBadName, kPublishBadConnection, name));
  // The client has already been told why; a second status here would answer one command twice.
  if (!name) return Result::Ok;
  switch (authorize_publish(*name)) {
    case AuthDecision::Allow:
      return start_publish(*name);
    case AuthDecision::Refuse:
      return refuse_publish(kPublishRefused);
    // Nothing is sent or changed yet: the request waits in pending_publish_auth until it is
    // resolved by its ticket, or until expire_pending_auth resolves it as refused.
    case AuthDecision::Pending:
      return Result::Ok;
  }
  return Result::Ok;
}

// Claims the route first and changes the slot only once nothing can refuse the publish, so a
// refused rename leaves the slot's name and flags as they were.
Result Conn::start_publish(const std::string &name) {
  KAVREL_CHECK(slot.has_value());
  const bool was_publishing = slot->publishing;
  const bool was_playing = slot->playing;
  const std::string old_name = slot->name;

  // Compared after the claim to tell whether claim_route itself put the old name on the list.
  const size_t ended_before = ended_routes.size();
  switch (claim_route(name)) {
    case RouteClaim::Claimed:
      break;
    case RouteClaim::HeldElsewhere:
      return refuse_publish("Route already publishing");
    case RouteClaim::EndedRoutesFull:
      return refuse_publish(kPublishRefused);
  }
  // The slot's name can differ from the claimed route, so its end may still need noting. Renaming
  // "a" to "b" with "a" claimed: claim_route has appended "a", the list grew and its last entry
  // matches, so nothing is added. Had no route been claimed, claim_route would have appended
  // nothing and "a" is added here.
  if (was_publishing && old_name != name) {
    const bool noted = ended_routes.size() > ended_before &&
                       ended_routes.back() == server::StreamKey{app, old_name};
    if (!noted) {
      if (ended_routes.size() < kMaxRouteEntries) {
        ended_routes.push_back(server::StreamKey{app, old_name});
        route_end_serial = events_queued;
      } else {
        // No room to note the old name's end: keep publishing it instead.
        if (routes) {
          routes->release(id, app, name);
          (void)routes->claim(id, app, old_name);
        }
        claimed_route = old_name;
        return refuse_publish(kPublishRefused);
      }
    }
  }
  // A connection does one or the other: the publish that starts decides the waiting play against
  // it. Its ticket joins the decided ones and the client gets the refusal before the publish
  // status.
  if (pending_play_auth) {
    remember_ticket(decided_play_tickets, pending_play_auth->ticket);
    pending_play_auth.reset();
    KAVREL_TRY(refuse_play(kPlayRefused));
  }
  // A publisher that repeats its publish keeps its media deadline; a new
  // name, a switch from playing or media since the last start renews it.
  const bool same_publish = last_publish_name == name && !was_playing &&
                            (media_bytes <= media_bytes_at_publish || was_publishing);
  // setup_timed_out gives a publisher 2 seconds from activity_mark to raise media_bytes above this
  // baseline. A client that publishes "a" at 0 s and again at 1 s without media still runs out at
  // 2 s, since the repeat leaves both values alone.
  if (!same_publish) {
    activity_mark = clock().now();
    media_bytes_at_publish = media_bytes;
    last_publish_name = name;
  }
  stream_active = true;
  slot->publishing = true;
  slot->playing = false;
  slot->paused = false;
  slot->name = name;
  reset_stream_description();
  state = ConnState::Publishing;
  return send_on_status(slot->stream_id, "status", "NetStream.Publish.Start", "Publishing");
}

Result Conn::on_play(std::span<const uint8_t> payload) {
  std::optional<std::string> name;
  KAVREL_TRY(read_stream_name(payload, false, kPlayFailed, kPlayBadConnection, name));
  if (!name) return Result::Ok;
  switch (authorize_play(*name)) {
    case AuthDecision::Allow:
      return start_play(*name);
    case AuthDecision::Refuse:
      return refuse_play(kPlayRefused);
    case AuthDecision::Pending:
      return Result::Ok;
  }
  return Result::Ok;
}

Result Conn::start_play(const std::string &name) {
  KAVREL_CHECK(slot.has_value());
  if (pending_publish_auth) {
    remember_ticket(decided_publish_tickets, pending_publish_auth->ticket);
    pending_publish_auth.reset();
    KAVREL_TRY(refuse_publish(kPublishRefused));
  }
  // stop_publishing reads the slot's publishing flag and name to note the ended route, so it has
  // to run before they are overwritten below.
  stream_active = true;
  stop_publishing();
  // Also taken before the overwrite. A publisher that turns to playing its own name has `playing`
  // false here, so it counts as a new play.
  const bool same_play = slot->playing && slot->name == name;
  slot->playing = true;
  slot->publishing = false;
  slot->paused = false;
  slot->name = name;
  congested_since.reset();
  if (!same_play) {
    // What it is sent of the new stream starts with a keyframe.
    video_sync.restart();
    activity_bytes_sent = bytes_sent;
    TimePoint now = clock().now();
    // Switching streams quickly does not bring a burst of init frames: within the pacing interval
    // the request is only marked deferred. While init_pending is set, process_messages_with does
    // not flush after a message.
    if (!last_init_sent || now - *last_init_sent >= server::kInitFramePacing) {
      last_init_sent = now;
      init_deferred = false;
      init_pending = true;
    } else {
      init_deferred = true;
    }
  }
  state = ConnState::Playing;
  KAVREL_TRY(send_on_status(slot->stream_id, "status", "NetStream.Play.Start", "Playing"));
  KAVREL_TRY(write_stream_begin(slot->stream_id));
  return write_set_buffer_length(slot->stream_id, client_buffer_ms);
}

Result Conn::write_stream_begin(uint32_t stream_id) {
  // Two bytes of event type and four of value; the buffer length message below adds four more for
  // the milliseconds.
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(6);
  KAVREL_TRY(message::control::write_stream_begin(body, stream_id));
  return write_control(type_id(MessageType::UserControl), body.unread_span());
}

Result Conn::write_set_buffer_length(uint32_t stream_id, uint32_t milliseconds) {
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(10);
  KAVREL_TRY(message::control::write_set_buffer_length(body, stream_id, milliseconds));
  return write_control(type_id(MessageType::UserControl), body.unread_span());
}

Result Conn::on_seek(std::span<const uint8_t> payload) {
  // Live streams cannot seek; the notification is all a client waits for.
  buffer::ByteReader reader = reader_of(payload);
  double milliseconds = 0;
  (void)message::command::decode_seek(reader, milliseconds);
  // Answered even when the position cannot be decoded, and on stream 0 when there is no slot.
  return send_on_status(slot ? slot->stream_id : 0, "status", "NetStream.Seek.Notify", "Seeking");
}

Result Conn::on_pause(std::span<const uint8_t> payload) {
  buffer::ByteReader reader = reader_of(payload);
  bool pausing = false;
  if (message::command::decode_flag_arg(reader, pausing) != Result::Ok) return Result::Ok;
  if (slot) {
    // A paused player without a claimed route times out 10 seconds after activity_mark, so the
    // pause restarts that time, but only if bytes went out since the last baseline. Repeating the
    // pause while paused gains nothing.
    if (pausing && slot->playing && !slot->paused && bytes_sent > activity_bytes_sent) {
      activity_mark = clock().now();
      activity_bytes_sent = bytes_sent;
    }
    // Back from a pause its video restarts somewhere inside a group of
    // pictures: it waits for the next keyframe.
    if (slot->paused && !pausing) video_sync.restart();
    slot->paused = pausing;
  }
  if (!pausing) congested_since.reset();
  const uint32_t stream_id = slot ? slot->stream_id : 0;
  if (pausing) return send_on_status(stream_id, "status", "NetStream.Pause.Notify", "Paused");
  return send_on_status(stream_id, "status", "NetStream.Unpause.Notify", "Unpaused");
}

Result Conn::on_close_stream(std::span<const uint8_t> payload) {
  buffer::ByteReader reader = reader_of(payload);
  std::optional<uint32_t> stream_id;
  if (message::command::decode_close_stream(reader, stream_id) != Result::Ok) return Result::Ok;
  if (!slot) return Result::Ok;
  // A close naming another stream is ignored; one without an id applies to the slot.
  if (stream_id && *stream_id != slot->stream_id) return Result::Ok;
  return end_stream();
}

// Ends publishing or playing but keeps the slot, its id and its name, so the client can publish or
// play on it again. As in start_play, stop_publishing comes before the flags are cleared.
Result Conn::end_stream() {
  const bool was_streaming = slot && (slot->publishing || slot->playing);
  stop_publishing();
  if (slot) {
    slot->publishing = false;
    slot->playing = false;
    slot->paused = false;
  }
  congested_since.reset();
  // Closing an idle slot does not count as activity, so repeated closes cannot put off the setup
  // timeout.
  if (was_streaming) mark_activity();
  stream_active = false;
  cancel_pending_auth();
  // The end-of-stream notice is best effort: a failed write does not fail the close.
  if (slot) {
    buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(6);
    if (message::control::write_stream_eof(body, slot->stream_id) == Result::Ok) {
      (void)write_control(type_id(MessageType::UserControl), body.unread_span());
    }
  }
  return Result::Ok;
}

Result Conn::on_receive_flag(std::span<const uint8_t> payload, bool audio) {
  buffer::ByteReader reader = reader_of(payload);
  bool wanted = false;
  if (message::command::decode_flag_arg(reader, wanted) != Result::Ok) return Result::Ok;
  if (!slot) return Result::Ok;
  // Video back on restarts inside a group of pictures as well.
  if (!audio && wanted && !slot->receive_video) video_sync.restart();
  (audio ? slot->receive_audio : slot->receive_video) = wanted;
  return Result::Ok;
}

Result Conn::on_release_stream(std::span<const uint8_t> payload) {
  char field[message::command::kStreamNameCapacity] = {};
  buffer::ByteReader reader = reader_of(payload);
  if (message::command::decode_play(reader, field) != Result::Ok) return Result::Ok;
  std::string name;
  if (message::command::buffer_to_string(field, name) != Result::Ok || name.empty()) {
    return Result::Ok;
  }
  // The route goes only if a hook is installed and agrees. Unlike release, remove takes no
  // connection id, so the hook's answer is the one check before it. The client gets no reply from
  // here in any case.
  if (hooks.release_stream && hooks.release_stream(id, app, name) && routes) {
    routes->remove(app, name);
  }
  return Result::Ok;
}

}  // namespace kavrel::session
