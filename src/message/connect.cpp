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

// The text field a connect key fills, if any.
std::span<char> text_field(ConnectRequest &request, std::string_view key) {
  if (key == "app") return request.app;
  if (key == "tcUrl") return request.tc_url;
  if (key == "pageUrl") return request.page_url;
  if (key == "swfUrl") return request.swf_url;
  if (key == "flashVer") return request.flash_ver;
  return {};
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
    std::span<char> field = text_field(request, key);
    if (!field.empty()) return read_string_field(r, field);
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
