// Decoders of connect and of the _result that answers it.
#include "message/connect.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ertmp/connect_amf.h"
#include "message/amf0.h"
#include "message/command.h"

namespace kavrel::message::command {

using buffer::ByteReader;
namespace connect_amf = ertmp::connect_amf;

namespace {

constexpr uint8_t kNumberMarker = static_cast<uint8_t>(amf0::Marker::Number);
constexpr uint8_t kStringMarker = static_cast<uint8_t>(amf0::Marker::String);
constexpr uint8_t kObjectMarker = static_cast<uint8_t>(amf0::Marker::Object);

// A capability value that fails to read is skipped as an ordinary value and
// its key counts as absent: peers send these in many shapes, and a shape we
// cannot read must not cost the whole connect.
template <typename ReadValue>
Result read_capability(ByteReader &r, bool &has, ReadValue read_value) {
  const size_t at_value = r.position();
  if (read_value() == Result::Ok) {
    has = true;
    return Result::Ok;
  }
  has = false;
  r.seek(at_value);
  return amf0::skip_next(r);
}

// The four capability keys, read into any record with the ErtmpCaps field
// names (ConnectRequest or ErtmpCaps). Empty for any other key.
template <typename Record>
std::optional<Result> visit_capability(std::string_view key, ByteReader &r, Record &record) {
  if (key == "capsEx") {
    return read_capability(r, record.has_caps_ex, [&] {
      return connect_amf::read_caps_ex(r, record.codec_hints, record.caps_ex);
    });
  }
  if (key == "reconnect") {
    return read_capability(r, record.has_reconnect,
                           [&] { return connect_amf::read_reconnect(r, record.reconnect); });
  }
  if (key == "fourCcList") {
    return read_capability(r, record.has_fourcc_list,
                           [&] { return connect_amf::read_fourcc_list(r, record.fourcc_list); });
  }
  if (key == "videoFourCcInfoMap") {
    return read_capability(r, record.has_video_fourcc_info_map, [&] {
      return connect_amf::read_fourcc_info_map(r, record.video_fourcc_info_map);
    });
  }
  return std::nullopt;
}

int32_t clamp_codecs(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (v <= kMin) return std::numeric_limits<int32_t>::min();
  if (v >= kMax) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);  // cuts toward zero
}

// A text field of connect: its buffer, and where to note a cut (none for
// app, whose limit refuses the connect).
struct TextField {
  std::span<char> buffer;
  bool *cut = nullptr;
};

// The text field a connect key fills, if any.
TextField text_field(ConnectRequest &request, std::string_view key) {
  if (key == "app") return {request.app};
  if (key == "tcUrl") return {request.tc_url, &request.tc_url_cut};
  if (key == "pageUrl") return {request.page_url, &request.page_url_cut};
  if (key == "swfUrl") return {request.swf_url, &request.swf_url_cut};
  if (key == "flashVer") return {request.flash_ver, &request.flash_ver_cut};
  return {};
}

// Where a text of length n may be cut at or before n without splitting a
// UTF-8 sequence. Invalid bytes are left for the logger to replace.
size_t utf8_cut(std::span<const uint8_t> text, size_t n) {
  size_t lead = n;
  while (lead > 0 && n - lead < 3 && (text[lead - 1] & 0xC0) == 0x80) --lead;
  if (lead == 0) return n;
  const uint8_t b = text[lead - 1];
  const size_t length = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return length > n - (lead - 1) ? lead - 1 : n;
}

// A String that connect only logs (a URL with a token in its query, a long
// client name): one too long for its buffer is not a reason to refuse the
// connection, so what fits is kept and cut is set. A NUL inside is still
// malformed (Amf); the other failures are those of read_string_field.
Result read_logged_text(ByteReader &r, std::span<char> buffer, bool &cut) {
  uint8_t marker;
  if (r.read_u8(marker) != Result::Ok || marker != kStringMarker) return Result::Amf;
  uint16_t length;
  if (r.read_u16be(length) != Result::Ok) return Result::Amf;
  std::span<const uint8_t> bytes;
  KAVREL_TRY(r.read_span(length, bytes));
  if (std::memchr(bytes.data(), 0, length) != nullptr) return Result::Amf;
  size_t keep = length;
  cut = length >= buffer.size();
  if (cut) keep = utf8_cut(bytes, buffer.size() - 1);
  std::memcpy(buffer.data(), bytes.data(), keep);
  buffer[keep] = '\0';
  return Result::Ok;
}

// Any connect key other than the capabilities: known texts must be sound
// Strings, known numbers are taken from Numbers, and a value of another type
// leaves its field zero.
Result read_connect_property(std::string_view key, ByteReader &r, ConnectRequest &request,
                             double &object_encoding) {
  const size_t at_value = r.position();
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  if (marker == kNumberMarker) {
    double value;
    KAVREL_TRY(amf0::read_number_payload(r, value));
    if (key == "objectEncoding") {
      object_encoding = value;
    } else if (key == "audioCodecs") {
      request.audio_codecs = clamp_codecs(value);
    } else if (key == "videoCodecs") {
      request.video_codecs = clamp_codecs(value);
    }
    return Result::Ok;
  }
  r.seek(at_value);
  if (marker == kStringMarker) {
    const TextField field = text_field(request, key);
    if (field.cut != nullptr) return read_logged_text(r, field.buffer, *field.cut);
    if (!field.buffer.empty()) return read_string_field(r, field.buffer);
  }
  return amf0::skip_next(r);
}

}  // namespace

Result decode_connect(ByteReader &r, ConnectRequest &request, double &object_encoding) {
  request = ConnectRequest{};
  object_encoding = 0;
  CommandHead head;
  KAVREL_TRY(read_command_name(r, head));
  static_assert(sizeof request.name == sizeof head.name);
  std::memcpy(request.name, head.name, sizeof request.name);
  KAVREL_TRY(read_transaction_id(r, request.transaction_id));
  KAVREL_TRY(amf0::expect_object(r));
  double encoding = 0;
  KAVREL_TRY(walk_properties(r, [&](std::string_view key, ByteReader &value) -> Result {
    if (std::optional<Result> rc = visit_capability(key, value, request)) return *rc;
    return read_connect_property(key, value, request, encoding);
  }));
  object_encoding = encoding;
  return Result::Ok;
}

Result decode_connect_result(ByteReader &r, ertmp::ErtmpCaps *caps, double &transaction_id) {
  if (caps != nullptr) *caps = ertmp::ErtmpCaps{};
  CommandHead head;
  KAVREL_TRY(read_command_head(r, head));
  transaction_id = *head.transaction_id;
  if (caps == nullptr) return amf0::skip_next(r);
  const size_t at_value = r.position();
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  if (marker != kObjectMarker) {
    r.seek(at_value);
    return amf0::skip_next(r);
  }
  KAVREL_TRY(walk_properties(r, [&](std::string_view key, ByteReader &value) -> Result {
    if (std::optional<Result> rc = visit_capability(key, value, *caps)) return *rc;
    return amf0::skip_next(value);
  }));
  caps->multitrack = caps->has_caps_ex && (caps->caps_ex & ertmp::connect_caps::kCapsExMultitrack);
  return Result::Ok;
}

}  // namespace kavrel::message::command
