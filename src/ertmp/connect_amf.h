// Enhanced RTMP capability properties of connect and its _result in AMF0:
// "fourCcList", "capsEx", "videoFourCcInfoMap" and "reconnect" read in each
// form peers send, written in one form, and the server's answer to a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "ertmp/connect_caps.h"
#include "message/connect.h"
#include "result.h"

namespace kavrel::ertmp::connect_amf {

// The second audio-hint key of a "capsEx" object, the audio twin of "videoCodecId".
inline constexpr std::string_view kAudioCodecIdKey = "audioCodecId";
static_assert(kAudioCodecIdKey.size() == 12);

// Largest String or Long String body a capability reader copies.
inline constexpr size_t kMaxBytesValue = 4096;

// Readers: the reader is at the property's value (its marker next). No
// marker gives Io and a byte of 0x12 or above Amf. A failed reader may leave
// partial content in its destination; its caller leaves the has-flag clear.

// "capsEx": a Number (a whole 0..4294967295, else Amf) is the mask; an
// object of codec hints or an 8-byte Long String of two hints sets the
// hints and the mask 0x0E.
Result read_caps_ex(buffer::ByteReader &r, connect_caps::CodecHints &hints, uint32_t &caps_ex);
// "reconnect": a String or Long String of exactly 8 bytes (else Io), two
// big-endian u32; any other value Amf.
Result read_reconnect(buffer::ByteReader &r, connect_caps::ReconnectPair &pair);
// "fourCcList": a strict array of short Strings or the packed Long String.
Result read_fourcc_list(buffer::ByteReader &r, FourCcList &list);
// "videoFourCcInfoMap": an object or ECMA array of FourCC: flags, a strict
// array of FourCCs (flags 7) or the packed Long String.
Result read_fourcc_info_map(buffer::ByteReader &r, FourCcInfoMap &map);

// One codec hint: a whole Number 0..4294967295 (another number is Protocol)
// or a String of 4 to 4096 bytes whose first four are the hint, big-endian.
Result read_codec_hint(buffer::ByteReader &r, uint32_t &hint);
// The body of a String or Long String whose marker was read, at most 4096
// bytes; anything else is Amf. The body borrows the reader's bytes.
Result read_bytes_value(buffer::ByteReader &r, uint8_t marker, std::span<const uint8_t> &body);

// Writers append properties to an object the caller opened and will close.

// The present properties of a record, in the order fourCcList (when not
// empty), capsEx, videoFourCcInfoMap (when not empty), reconnect. Stops at
// the first writer failure; what was written stays.
Result write_caps(buffer::ByteBuffer &out, const ErtmpCaps &caps);
// A strict array of Strings: "*" for the wildcard, the 4 bytes when they are
// UTF-8, else "????".
Result write_fourcc_list(buffer::ByteBuffer &out, const FourCcList &list);
// An object of FourCC: Number flags; a FourCC that is not UTF-8 is Amf.
Result write_fourcc_info_map(buffer::ByteBuffer &out, const FourCcInfoMap &map);

// The server's capabilities for a peer's connect: the supported part of its
// list, its capsEx cut to what the server does, the forwardable supported
// entries of its map with the flags 4, and its reconnect pair echoed.
ErtmpCaps answer_caps(const message::command::ConnectRequest &request);

}  // namespace kavrel::ertmp::connect_amf
