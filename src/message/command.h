// AMF0 command messages: the command head, the bounded property walk, the
// decoders of received commands and the encoders of the commands this library
// sends. Bodies only: framing into chunks is the chunk writer's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "ertmp/connect_caps.h"
#include "message/amf0.h"
#include "result.h"

namespace kavrel::message::command {

// Capacities of the fixed text buffers, NUL included.
inline constexpr size_t kNameCapacity = 64;
inline constexpr size_t kStreamNameCapacity = 256;
inline constexpr size_t kPublishTypeCapacity = 64;

// Bounds of the property walk: what one object may make a decoder read.
inline constexpr uint32_t kMaxWalkProperties = 256;
inline constexpr size_t kMaxKeyBytes = 255;

// The code of an Enhanced RTMP reconnect request.
inline constexpr std::string_view kReconnectRequestCode = "NetConnection.Connect.ReconnectRequest";

// Content of an Enhanced RTMP reconnect request; an empty text is absent.
struct ReconnectRequest {
  std::optional<std::string> tc_url;
  std::optional<std::string> description;
  bool operator==(const ReconnectRequest &) const = default;
};

// The start of every command: its name, its transaction id and one value
// (the command object, normally Null or an object) that is skipped.
struct CommandHead {
  char name[kNameCapacity] = {};
  size_t name_length = 0;
  // Set as soon as its 8 bytes were read, even when a later step fails.
  std::optional<double> transaction_id;

  std::string_view name_view() const { return {name, name_length}; }
};

// The command name: a String of at most 63 bytes, NUL stored after it.
Result read_command_name(buffer::ByteReader &r, CommandHead &head);
// The transaction id: a Number marker and its 8 bytes.
Result read_transaction_id(buffer::ByteReader &r, double &transaction_id);
// Name, transaction id and the skipped command object.
Result read_command_head(buffer::ByteReader &r, CommandHead &head);

// One property key of a walked object: 2-byte length whose high byte is 0,
// then the key bytes (short: Amf). The key borrows the reader's bytes.
Result read_property_key(buffer::ByteReader &r, std::string_view &key);

// Walks the properties of an object whose marker was consumed, up to and
// including its end 00 00 09; at most 256 properties. `visit(key, reader)`
// must consume the value: with its own reader for a key it wants (its
// failure ends the walk) or with amf0::skip_next for any other. Keys match
// by exact bytes; every wanted key is ASCII, so a key that is not UTF-8
// matches none.
template <typename Visitor>
Result walk_properties(buffer::ByteReader &r, Visitor &&visit) {
  for (uint32_t count = 0;; ++count) {
    if (amf0::at_object_end(r)) return r.skip(3);
    if (count == kMaxWalkProperties) return Result::Amf;
    std::string_view key;
    KAVREL_TRY(read_property_key(r, key));
    KAVREL_TRY(visit(key, r));
  }
}

// A String into a fixed buffer, NUL after it. No marker or a wrong one, or a
// short length field: Amf. A short body: Io. Length >= capacity: Amf with the
// text skipped and the buffer untouched. A NUL inside: Amf, the bytes copied
// without a terminator.
Result read_string_field(buffer::ByteReader &r, std::span<char> buffer);

// The text before the first NUL of a fixed buffer (all of it without one) as
// an owned string; not UTF-8 gives Amf.
Result buffer_to_string(std::span<const char> buffer, std::string &out);

// Decoders: each reads one command body from its start.

// createStream, deleteStream and the like: the head alone.
Result decode_header(buffer::ByteReader &r, std::optional<double> &transaction_id);
// pause, receiveAudio, receiveVideo: a Boolean or a Number (non-zero, NaN
// included, is true) after the head.
Result decode_flag_arg(buffer::ByteReader &r, bool &flag);
// publish: the stream name, then the publishing type when bytes remain. A
// type that does not decode is not an error; has_type tells.
Result decode_publish(buffer::ByteReader &r, std::span<char> name, std::span<char> type,
                      bool &has_type);
// play and releaseStream: the stream name; what follows is not read.
Result decode_play(buffer::ByteReader &r, std::span<char> name);
// closeStream: an optional Number saturated to 0..4294967295 (NaN 0, cut
// toward zero); any other value leaves the id absent and unread.
Result decode_close_stream(buffer::ByteReader &r, std::optional<uint32_t> &stream_id);
// seek: the milliseconds as sent.
Result decode_seek(buffer::ByteReader &r, double &milliseconds);
// The _result of createStream; the name is not compared.
Result decode_create_stream_result(buffer::ByteReader &r, double &transaction_id,
                                   double &stream_id);
// The onStatus answering publish or play: Auth unless its level is
// "status"; matches tells whether its code is expected_code.
Result check_on_status(buffer::ByteReader &r, std::string_view expected_code, bool &matches);
// Any command: empty unless it is an onStatus with the reconnect-request
// code. A name other than "onStatus" gives Amf.
Result decode_reconnect_request(buffer::ByteReader &r, std::optional<ReconnectRequest> &request);

// Encoders: each appends one whole command body. Texts are written as they
// are. The body's size is reserved first, so a refused buffer appends
// nothing; a too-long text fails before anything is appended.

// connect (transaction 1) with the command object app, type "nonprivate",
// tcUrl, pageUrl/swfUrl/flashVer when not empty, the codecs and, when caps is
// given, its Enhanced RTMP properties. Every failure of its own values is
// Invalid; a failure writing caps passes out as it is.
Result encode_connect(buffer::ByteBuffer &out, std::string_view app, std::string_view tc_url,
                      std::string_view page_url, std::string_view swf_url,
                      std::string_view flash_ver, int32_t audio_codecs, int32_t video_codecs,
                      const ertmp::ErtmpCaps *caps);
Result encode_create_stream(buffer::ByteBuffer &out, double transaction_id);
// The publishing type is left out when empty.
Result encode_publish(buffer::ByteBuffer &out, std::string_view stream_name,
                      std::string_view publishing_type);
Result encode_play(buffer::ByteBuffer &out, std::string_view stream_name);
Result encode_create_stream_result(buffer::ByteBuffer &out, double transaction_id,
                                   double stream_id);
Result encode_error(buffer::ByteBuffer &out, std::string_view code, std::string_view description,
                    double transaction_id);
Result encode_on_status(buffer::ByteBuffer &out, std::string_view level, std::string_view code,
                        std::string_view description);

}  // namespace kavrel::message::command
