// The two messages that open an RTMP conversation: the connect request as
// the server reads it, and the _result answering it as the client reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/byte_reader.h"
#include "ertmp/connect_caps.h"
#include "message/command.h"
#include "result.h"

namespace kavrel::message::command {

inline constexpr size_t kAppCapacity = 256;
inline constexpr size_t kUrlCapacity = 512;
inline constexpr size_t kFlashVerCapacity = 64;

// A decoded connect. Every text is NUL-terminated in its fixed buffer; a
// property the request did not carry leaves its field zero. The Enhanced RTMP
// fields mean what the ErtmpCaps fields of the same names mean. The texts
// other than app are only logged: one too long for its field keeps what
// fits, and its cut flag is set.
struct ConnectRequest {
  char name[kNameCapacity] = {};
  double transaction_id = 0;
  char app[kAppCapacity] = {};
  char tc_url[kUrlCapacity] = {};
  char page_url[kUrlCapacity] = {};
  char swf_url[kUrlCapacity] = {};
  char flash_ver[kFlashVerCapacity] = {};
  int32_t audio_codecs = 0;
  int32_t video_codecs = 0;
  ertmp::FourCcList fourcc_list;
  ertmp::connect_caps::CodecHints codec_hints;
  ertmp::FourCcInfoMap video_fourcc_info_map;
  ertmp::connect_caps::ReconnectPair reconnect;
  uint32_t caps_ex = 0;
  bool has_fourcc_list = false;
  bool has_caps_ex = false;
  bool has_video_fourcc_info_map = false;
  bool has_reconnect = false;
  bool tc_url_cut = false;
  bool page_url_cut = false;
  bool swf_url_cut = false;
  bool flash_ver_cut = false;

  bool has_ertmp() const {
    return has_fourcc_list || has_caps_ex || has_video_fourcc_info_map || has_reconnect;
  }
};

// Fills `request` (zeroed first) from a connect body and gives its
// objectEncoding (0 when absent). A malformed capability value is skipped and
// its key counts as absent; only a value that cannot be skipped fails. On
// failure the request holds what was read before it (the transaction id
// among it, 0 when decoding stopped earlier).
Result decode_connect(buffer::ByteReader &r, ConnectRequest &request, double &object_encoding);

// Reads the _result answering connect and gives its transaction id. With a
// record (zeroed first), the capabilities of the information object are read
// into it, with multitrack from capsEx bit 0x02.
Result decode_connect_result(buffer::ByteReader &r, ertmp::ErtmpCaps *caps, double &transaction_id);

}  // namespace kavrel::message::command
