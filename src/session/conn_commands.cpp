// Conn commands: the dispatcher of AMF0 commands, connect with its
// Enhanced RTMP answer, createStream, and the reply writers every command
// uses.
#include <memory>

#include "boundary.h"
#include "ertmp/connect_amf.h"
#include "message/amf0.h"
#include "message/command.h"
#include "message/connect.h"
#include "message/control.h"
#include "session/conn.h"
#include "session/log_text.h"

namespace kavrel::session {

namespace {

using message::control::MessageType;
using message::control::type_id;

constexpr std::string_view kConnectRejected = "NetConnection.Connect.Rejected";
constexpr std::string_view kStreamFailed = "NetStream.Failed";
constexpr double kServerCapabilities = 31;
constexpr double kServerMode = 1;

// The command name as text: not UTF-8 gives the empty name, and NULs a
// peer padded it with go.
std::string_view command_name(const message::command::CommandHead &head) {
  // The result is a view, not a copy, so the caller has to keep head alive as long as it uses the
  // name.
  std::string_view name = head.name_view();
  // Returning the empty name makes on_command fall through all its comparisons, so a malformed
  // name is ignored and never reaches the log line as raw bytes. With padding, "play\0\0" loses
  // two characters and matches "play".
  if (!boundary::valid_utf8(name)) return {};
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  return name;
}

}  // namespace

// The reader here only peeks at the name. Handlers that take the payload get it whole and parse it
// again from its first byte. An unreadable or unknown command answers Ok with no reply, so it does
// not count as an error of the connection.
Result Conn::on_command(std::span<const uint8_t> payload) {
  buffer::ByteReader reader(payload.data(), payload.size());
  message::command::CommandHead head;
  if (message::command::read_command_name(reader, head) != Result::Ok) return Result::Ok;
  std::string_view name = command_name(head);
  KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: command {} in state {}", id, peer, name,
             format_debug(state));
  if (name == "connect") return on_connect(payload);
  if (name == "createStream") return on_create_stream(payload);
  if (name == "publish") return on_publish(payload);
  if (name == "play") return on_play(payload);
  if (name == "seek") return on_seek(payload);
  if (name == "pause") return on_pause(payload);
  if (name == "closeStream") return on_close_stream(payload);
  // Both names end the current stream without a look at the payload, so a stream id or name sent
  // along plays no part.
  if (name == "deleteStream" || name == "FCUnpublish") return end_stream();
  if (name == "receiveAudio") return on_receive_flag(payload, true);
  if (name == "receiveVideo") return on_receive_flag(payload, false);
  if (name == "releaseStream") return on_release_stream(payload);
  return Result::Ok;
}

Result Conn::on_connect(std::span<const uint8_t> payload) {
  // A repeated connect is dropped without a reply, which keeps app, caps and object_encoding fixed
  // once the connection has got this far.
  if (state >= ConnState::AppConnected) return Result::Ok;
  // About 2 KiB of fixed fields: kept off the polling thread's stack.
  auto request = std::make_unique<message::command::ConnectRequest>();
  buffer::ByteReader reader(payload.data(), payload.size());
  double encoding = 0;
  if (message::command::decode_connect(reader, *request, encoding) != Result::Ok) {
    return send_error(kConnectRejected, "Invalid connect command or capability negotiation.",
                      request->transaction_id);
  }
  const double txn = request->transaction_id;
  std::string app_name;
  if (message::command::buffer_to_string(request->app, app_name) != Result::Ok) {
    return send_error(kConnectRejected, "Invalid connect app name.", txn);
  }
  app = std::move(app_name);
  // The state has not moved yet at this point, so after a rejection the peer can send another
  // connect on the same connection.
  if (app.empty()) return send_error(kConnectRejected, "Empty connect app name.", txn);

  const bool ertmp = request->has_ertmp();
  if (ertmp) {
    if (state < ConnState::AppConnected) state = ConnState::CapsNegotiated;
    caps = ertmp::connect_amf::answer_caps(*request);
  }
  object_encoding = encoding;
  // Texts too long for their fields were cut, maybe inside a password.
  std::string tc_url = text_from_fixed(request->tc_url, sizeof request->tc_url);
  if (request->tc_url_cut) tc_url = drop_open_authority(tc_url);
  std::string flash_ver = text_from_fixed(request->flash_ver, sizeof request->flash_ver);
  if (request->flash_ver_cut) flash_ver = drop_open_authority(flash_ver);
  // Only the log gets the redacted texts. The app field keeps its query, because the publish and
  // play authorization hooks are given app as it stands here.
  KAVREL_LOG(INFO,
             "RTMP conn {} [{}]: connect app={} tcUrl={} flashVer={} objectEncoding={} e-rtmp={}",
             id, peer, redact_query(app), redact_query(tc_url), redact_userinfo(flash_ver),
             object_encoding, ertmp);
  if (state < ConnState::StreamCreated) state = ConnState::AppConnected;
  // Without E-RTMP in the request a null pointer goes in, and the reply then carries no capability
  // properties.
  KAVREL_TRY(send_connect_result(ertmp ? &caps : nullptr, txn));
  if (!connect_done) {
    // The flag is set before the hook runs, so the hook fires once even if it leads back here. It
    // comes after the reply, so a failed write means no call.
    connect_done = true;
    if (hooks.connect_done) hooks.connect_done();
  }
  return Result::Ok;
}

// Writes three control messages and then the _result command, stopping at the first failure. One
// small buffer serves all three control bodies, which take 4, 5 and 4 bytes, and must be cleared
// between them or the next body would follow the old one.
Result Conn::send_connect_result(const ertmp::ErtmpCaps *answer, double transaction_id) {
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(8);
  KAVREL_TRY(message::control::write_u32_body(body, kServerWindow));
  KAVREL_TRY(write_control(type_id(MessageType::WindowAckSize), body.unread_span()));
  body.clear();
  KAVREL_TRY(message::control::write_set_peer_bandwidth(body, kServerWindow,
                                                        message::control::BandwidthLimit::Dynamic));
  KAVREL_TRY(write_control(type_id(MessageType::SetPeerBandwidth), body.unread_span()));
  body.clear();
  KAVREL_TRY(message::control::write_u32_body(body, chunk_size_configured));
  KAVREL_TRY(write_control(type_id(MessageType::SetChunkSize), body.unread_span()));
  // The new size may apply only after SetChunkSize itself has gone out, since the peer reads that
  // message with the old size. The _result below is the first message under the new one.
  chunk_size = chunk_size_configured;

  buffer::ByteBuffer result = buffer::ByteBuffer::create();
  KAVREL_TRY(amf0::write_string(result, "_result"));
  KAVREL_TRY(amf0::write_number(result, transaction_id));
  KAVREL_TRY(amf0::write_object_start(result));
  KAVREL_TRY(amf0::write_property_name(result, "fmsVer"));
  KAVREL_TRY(amf0::write_string(result, "FMS/3,0,1,123"));
  KAVREL_TRY(amf0::write_property_name(result, "capabilities"));
  KAVREL_TRY(amf0::write_number(result, kServerCapabilities));
  KAVREL_TRY(amf0::write_property_name(result, "mode"));
  KAVREL_TRY(amf0::write_number(result, kServerMode));
  KAVREL_TRY(amf0::write_object_end(result));
  KAVREL_TRY(amf0::write_object_start(result));
  KAVREL_TRY(amf0::write_property_name(result, "level"));
  KAVREL_TRY(amf0::write_string(result, "status"));
  KAVREL_TRY(amf0::write_property_name(result, "code"));
  KAVREL_TRY(amf0::write_string(result, "NetConnection.Connect.Success"));
  KAVREL_TRY(amf0::write_property_name(result, "description"));
  KAVREL_TRY(amf0::write_string(result, "Connection succeeded."));
  KAVREL_TRY(amf0::write_property_name(result, "objectEncoding"));
  KAVREL_TRY(amf0::write_number(result, object_encoding));
  // The capabilities are properties of the information object, so they must be written while it is
  // still open.
  if (answer != nullptr) KAVREL_TRY(ertmp::connect_amf::write_caps(result, *answer));
  KAVREL_TRY(amf0::write_object_end(result));
  return send_command(result.unread_span());
}

Result Conn::on_create_stream(std::span<const uint8_t> payload) {
  if (state < ConnState::AppConnected) {
    // No stream exists yet, so the status goes out on message stream 0, the connection's own.
    return send_on_status(0, "error", kStreamFailed, "connect required before createStream");
  }
  buffer::ByteReader reader(payload.data(), payload.size());
  std::optional<double> txn;
  if (message::command::decode_header(reader, txn) != Result::Ok) {
    // txn is filled as soon as the transaction id was read, even if the rest fails. With an id the
    // peer gets an _error it can match to its call; without one, only a status.
    if (!txn) return send_on_status(0, "error", kStreamFailed, "Invalid createStream");
    return send_error(kStreamFailed, "Invalid createStream", *txn);
  }
  // Taken before stop_publishing and the new slot wipe out the old stream's flags, since
  // mark_activity below depends on them.
  const bool was_streaming = slot && (slot->publishing || slot->playing);
  stop_publishing();
  stream_active = false;
  // A request still waiting for its hook belongs to the old stream. Its ticket moves to the
  // decided list, so a late answer finds nothing pending and cannot start media on the new slot.
  cancel_pending_auth();
  StreamSlot fresh;
  // Ids go up and are not reused: if the last one was 1, this stream gets 2, and the old slot is
  // replaced.
  fresh.stream_id = ++last_stream_id;
  slot = std::move(fresh);
  if (was_streaming) mark_activity();
  if (state != ConnState::Publishing && state != ConnState::Playing) {
    state = ConnState::StreamCreated;
  }
  return send_create_stream_result(slot->stream_id, *txn);
}

Result Conn::send_on_status(uint32_t message_stream_id, std::string_view level,
                            std::string_view code, std::string_view description) {
  // The level only selects how the status is logged; the message itself is built the same way for
  // each level.
  if (level == "error") {
    KAVREL_LOG(WARN, "RTMP conn {} [{}]: onStatus error {} on stream {}: {}", id, peer, code,
               message_stream_id, description);
  } else {
    KAVREL_LOG(DEBUG, "RTMP conn {} [{}]: onStatus {} on stream {}", id, peer, code,
               message_stream_id);
  }
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(256);
  KAVREL_TRY(message::command::encode_on_status(body, level, code, description));
  return write_command(message_stream_id, body.unread_span());
}

// The returned Result tells whether the reply was written, not that the command failed. A rejected
// connect whose _error goes out well therefore yields Ok, and callers must return at once to leave
// their state unchanged.
Result Conn::send_error(std::string_view code, std::string_view description,
                        double transaction_id) {
  KAVREL_LOG(WARN, "RTMP conn {} [{}]: answering command (txn {}) with _error {}: {}", id, peer,
             transaction_id, code, description);
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(256);
  KAVREL_TRY(message::command::encode_error(body, code, description, transaction_id));
  return send_command(body.unread_span());
}

Result Conn::send_create_stream_result(uint32_t stream_id, double transaction_id) {
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(64);
  KAVREL_TRY(message::command::encode_create_stream_result(body, transaction_id, stream_id));
  return send_command(body.unread_span());
}

}  // namespace kavrel::session
