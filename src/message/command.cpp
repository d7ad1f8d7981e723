// Command head, property walk, command decoders and encoders.
#include "message/command.h"

#include <cmath>
#include <cstring>

#include "boundary.h"
#include "ertmp/connect_amf.h"

namespace kavrel::message::command {

using buffer::ByteBuffer;
using buffer::ByteReader;

namespace {

constexpr uint8_t kNumberMarker = static_cast<uint8_t>(amf0::Marker::Number);
constexpr uint8_t kBooleanMarker = static_cast<uint8_t>(amf0::Marker::Boolean);
constexpr uint8_t kStringMarker = static_cast<uint8_t>(amf0::Marker::String);

// Both capacities include the closing NUL, so a level may have up to 31 bytes and a code up to
// 127.
constexpr size_t kLevelCapacity = 32;
constexpr size_t kCodeCapacity = 128;

// A marker byte that must be Number, then its 8 bytes.
Result read_number(ByteReader &r, double &value) {
  uint8_t marker;
  KAVREL_TRY(r.read_u8(marker));
  if (marker != kNumberMarker) return Result::Amf;
  return amf0::read_number_payload(r, value);
}

// The head of a command whose name and transaction id its caller does not need.
Result skip_head(ByteReader &r) {
  CommandHead head;
  return read_command_head(r, head);
}

// Saturating conversion for ids that must fit 32 bits.
uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// The encoders describe their body once; it is first measured (so the
// whole body can be reserved and over-long texts refused before anything is
// appended), then written.
class Measure {
 public:
  // The sizes here have to agree with what the amf0 writers append: a string has a marker and a
  // 16-bit length in front (3 bytes), a property name only the length (2), and a number takes 1 +
  // 8.
  void string(std::string_view s) { text(s, 3); }
  void property(std::string_view s) { text(s, 2); }
  void number(double) { size_ += 9; }
  void null() { size_ += 1; }
  void object_start() { size_ += 1; }
  void object_end() { size_ += 3; }
  size_t size() const { return size_; }
  bool too_long() const { return too_long_; }

 private:
  void text(std::string_view s, size_t head) {
    size_ += head + s.size();
    // The flag stays set once any text is over the 16-bit limit, so one test after the whole body
    // is enough.
    if (s.size() > 0xFFFF) too_long_ = true;
  }
  size_t size_ = 0;
  bool too_long_ = false;
};

// Offers the same calls as Measure, so that one generic body can drive either of them. A new kind
// of value needs a method in both classes.
class Write {
 public:
  explicit Write(ByteBuffer &out) : out_(out) {}
  void string(std::string_view s) { step(amf0::write_string(out_, s)); }
  void property(std::string_view s) { step(amf0::write_property_name(out_, s)); }
  void number(double v) { step(amf0::write_number(out_, v)); }
  void null() { step(amf0::write_null(out_)); }
  void object_start() { step(amf0::write_object_start(out_)); }
  void object_end() { step(amf0::write_object_end(out_)); }
  Result result() const { return rc_; }

 private:
  void step(Result rc) {
    // The first failure is kept, so a later write that succeeds cannot hide it.
    if (rc_ == Result::Ok) rc_ = rc;
  }
  ByteBuffer &out_;
  Result rc_ = Result::Ok;
};

// body runs twice, first against Measure and then against Write, so it must describe the same
// values each time and have no side effects. For createStream the measured size is (3 + 12) + 9 +
// 1 = 25 bytes.
template <typename Body>
Result encode_body(ByteBuffer &out, const Body &body) {
  Measure measure;
  body(measure);
  if (measure.too_long()) return Result::Amf;
  KAVREL_TRY(out.reserve(measure.size()));
  Write write(out);
  body(write);
  return write.result();
}

// Writes the information object that _error and onStatus share. As a template over the sink it is
// counted by Measure and written by Write like the rest of the body.
template <typename Sink>
void status_object(Sink &s, std::string_view level, std::string_view code,
                   std::string_view description) {
  s.object_start();
  s.property("level");
  s.string(level);
  s.property("code");
  s.string(code);
  s.property("description");
  s.string(description);
  s.object_end();
}

}  // namespace

Result read_command_name(ByteReader &r, CommandHead &head) {
  return amf0::read_string_into(r, head.name, kNameCapacity, head.name_length);
}

Result read_transaction_id(ByteReader &r, double &transaction_id) {
  return read_number(r, transaction_id);
}

Result read_command_head(ByteReader &r, CommandHead &head) {
  KAVREL_TRY(read_command_name(r, head));
  double transaction_id;
  KAVREL_TRY(read_transaction_id(r, transaction_id));
  // Stored before the third value is skipped, so that decode_header can still hand out the id when
  // that value turns out to be malformed.
  head.transaction_id = transaction_id;
  // The third value is the command object or a null; either is stepped over, leaving the reader at
  // the first argument.
  return amf0::skip_next(r);
}

// key is a view of the bytes read and not a copy, so it must not be used after those bytes are
// gone.
Result read_property_key(ByteReader &r, std::string_view &key) {
  uint16_t length;
  KAVREL_TRY(r.read_u16be(length));
  if (length > kMaxKeyBytes) return Result::Amf;
  std::span<const uint8_t> bytes;
  if (r.read_span(length, bytes) != Result::Ok) return Result::Amf;
  key = {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
  return Result::Ok;
}

Result read_string_field(ByteReader &r, std::span<char> buffer) {
  // The buffer needs at least one byte, for the NUL that ends even an empty string.
  KAVREL_CHECK(!buffer.empty());
  uint8_t marker;
  if (r.read_u8(marker) != Result::Ok || marker != kStringMarker) return Result::Amf;
  uint16_t length;
  if (r.read_u16be(length) != Result::Ok) return Result::Amf;
  std::span<const uint8_t> bytes;
  // The body is consumed before its length is compared with the buffer, so a string that is too
  // long is still passed over. Only here does a short body return the reader's own result; a
  // missing marker or length gives Amf.
  KAVREL_TRY(r.read_span(length, bytes));
  if (length >= buffer.size()) return Result::Amf;
  std::memcpy(buffer.data(), bytes.data(), length);
  // A NUL inside the text is refused because buffer_to_string stops at the first one and would
  // silently shorten the name. After this failure the buffer holds copied bytes without a
  // terminator, so it must not be used.
  if (std::memchr(bytes.data(), 0, length) != nullptr) return Result::Amf;
  buffer[length] = '\0';
  return Result::Ok;
}

Result buffer_to_string(std::span<const char> buffer, std::string &out) {
  const void *nul = std::memchr(buffer.data(), 0, buffer.size());
  // Without a NUL the whole buffer counts as text. out keeps its old value when the text is not
  // UTF-8.
  size_t length =
      nul ? static_cast<size_t>(static_cast<const char *>(nul) - buffer.data()) : buffer.size();
  std::string_view text(buffer.data(), length);
  if (!boundary::valid_utf8(text)) return Result::Amf;
  out.assign(text);
  return Result::Ok;
}

Result decode_header(ByteReader &r, std::optional<double> &transaction_id) {
  CommandHead head;
  Result rc = read_command_head(r, head);
  // Set whatever rc says: a caller that gets a failure can still answer with the id if it had been
  // read by then.
  transaction_id = head.transaction_id;
  return rc;
}

// Takes the first argument after the head as a Boolean or as a Number, where 0 means false. Any
// other type gives Amf.
Result decode_flag_arg(ByteReader &r, bool &flag) {
  KAVREL_TRY(skip_head(r));
  uint8_t marker;
  KAVREL_TRY(r.read_u8(marker));
  if (marker == kBooleanMarker) return amf0::read_boolean_payload(r, flag);
  if (marker == kNumberMarker) {
    double value;
    KAVREL_TRY(amf0::read_number_payload(r, value));
    flag = value != 0;  // NaN compares unequal, so it counts as true
    return Result::Ok;
  }
  return Result::Amf;
}

Result decode_publish(ByteReader &r, std::span<char> name, std::span<char> type, bool &has_type) {
  has_type = false;
  KAVREL_TRY(skip_head(r));
  KAVREL_TRY(read_string_field(r, name));
  // Peers send all sorts of publishing types (or none); only the name matters.
  if (!r.at_end()) has_type = read_string_field(r, type) == Result::Ok;
  return Result::Ok;
}

// Stops after the name, so any further play arguments stay unread in the reader.
Result decode_play(ByteReader &r, std::span<char> name) {
  KAVREL_TRY(skip_head(r));
  return read_string_field(r, name);
}

// Ok with an empty stream_id means that the command named no stream by number: it either ended
// after the head or went on with a value of another type.
Result decode_close_stream(ByteReader &r, std::optional<uint32_t> &stream_id) {
  stream_id.reset();
  KAVREL_TRY(skip_head(r));
  if (r.at_end()) return Result::Ok;
  const size_t at_marker = r.position();
  uint8_t marker;
  KAVREL_TRY(amf0::read_marker(r, marker));
  if (marker != kNumberMarker) {
    // Goes back to the marker, so the caller finds the value it did not expect whole and unread.
    r.seek(at_marker);
    return Result::Ok;
  }
  double value;
  KAVREL_TRY(amf0::read_number_payload(r, value));
  stream_id = saturate_u32(value);
  return Result::Ok;
}

// The number is passed on as it was read; fractions, negative values and NaN reach the caller
// unchanged.
Result decode_seek(ByteReader &r, double &milliseconds) {
  KAVREL_TRY(skip_head(r));
  return read_number(r, milliseconds);
}

Result decode_create_stream_result(ByteReader &r, double &transaction_id, double &stream_id) {
  CommandHead head;
  KAVREL_TRY(read_command_head(r, head));
  // A successful head read has set the id, so the optional holds a value here. The command's name
  // is not compared, so the caller must know which reply it is decoding.
  transaction_id = *head.transaction_id;
  return read_number(r, stream_id);
}

// Tells three outcomes apart: a malformed message gives the read failure, a level that is missing
// or not "status" gives Auth, and otherwise matches says whether the code is the expected one.
// matches is written only on Ok.
Result check_on_status(ByteReader &r, std::string_view expected_code, bool &matches) {
  KAVREL_TRY(skip_head(r));
  KAVREL_TRY(amf0::expect_object(r));
  char level[kLevelCapacity];
  char code[kCodeCapacity];
  std::optional<size_t> level_length;
  size_t code_length = 0;
  // Each branch consumes exactly one value, whatever the key, so that the walk finds the next key
  // in its place. When a key is repeated, the later value replaces the earlier one.
  KAVREL_TRY(walk_properties(r, [&](std::string_view key, ByteReader &value) -> Result {
    size_t n;
    if (key == "level") {
      KAVREL_TRY(amf0::read_string_into(value, level, sizeof level, n));
      level_length = n;
      return Result::Ok;
    }
    if (key == "code") {
      KAVREL_TRY(amf0::read_string_into(value, code, sizeof code, n));
      code_length = n;
      return Result::Ok;
    }
    return amf0::skip_next(value);
  }));
  // "status" is ASCII, so an exact match is also valid UTF-8.
  if (!level_length || std::string_view(level, *level_length) != "status") return Result::Auth;
  std::string_view got(code, code_length);
  // A code that is not UTF-8 is compared as if it were empty, so it cannot match a non-empty
  // expected code and is not an error. The same happens when code is absent.
  if (!boundary::valid_utf8(got)) got = {};
  matches = got == expected_code;
  return Result::Ok;
}

// Ok with an empty request means a well-formed onStatus with some other code. The request is
// filled only at the end, so no failure can leave a partial one behind.
Result decode_reconnect_request(ByteReader &r, std::optional<ReconnectRequest> &request) {
  request.reset();
  CommandHead head;
  KAVREL_TRY(read_command_name(r, head));
  if (head.name_view() != "onStatus") return Result::Amf;
  double transaction_id;
  KAVREL_TRY(read_transaction_id(r, transaction_id));
  KAVREL_TRY(amf0::skip_next(r));
  KAVREL_TRY(amf0::expect_object(r));
  std::string tc_url;
  std::string description;
  char code[kCodeCapacity];
  size_t code_length = 0;
  // Properties come in any order, so the texts are decoded before the code is known. A tcUrl or
  // description that is malformed or not UTF-8 therefore fails the call even when the code is not
  // the reconnect one.
  KAVREL_TRY(walk_properties(r, [&](std::string_view key, ByteReader &value) -> Result {
    if (key == "tcUrl") return amf0::read_string(value, tc_url);
    if (key == "description") return amf0::read_string(value, description);
    if (key == "code") return amf0::read_string_into(value, code, sizeof code, code_length);
    return amf0::skip_next(value);
  }));
  if (std::string_view(code, code_length) != kReconnectRequestCode) return Result::Ok;
  ReconnectRequest found;
  // An empty text is treated like a missing one, so a field that is set is never empty.
  if (!tc_url.empty()) found.tc_url = std::move(tc_url);
  if (!description.empty()) found.description = std::move(description);
  request = std::move(found);
  return Result::Ok;
}

Result encode_connect(ByteBuffer &out, std::string_view app, std::string_view tc_url,
                      std::string_view page_url, std::string_view swf_url,
                      std::string_view flash_ver, int32_t audio_codecs, int32_t video_codecs,
                      const ertmp::ErtmpCaps *caps) {
  // The command object stays open while the capabilities are appended.
  auto head = [&](auto &s) {
    s.string("connect");
    s.number(1);
    s.object_start();
    s.property("app");
    s.string(app);
    s.property("type");
    s.string("nonprivate");
    s.property("tcUrl");
    s.string(tc_url);
    // Optional texts are left out as a whole, key and value together, when they are empty.
    if (!page_url.empty()) {
      s.property("pageUrl");
      s.string(page_url);
    }
    if (!swf_url.empty()) {
      s.property("swfUrl");
      s.string(swf_url);
    }
    if (!flash_ver.empty()) {
      s.property("flashVer");
      s.string(flash_ver);
    }
    s.property("audioCodecs");
    s.number(audio_codecs);
    s.property("videoCodecs");
    s.number(video_codecs);
  };
  // Only this first part is measured and reserved as a whole; the capabilities and the end marker
  // follow in separate appends. A failure there leaves the earlier bytes in out, so the buffer is
  // a complete command only on Ok.
  if (encode_body(out, head) != Result::Ok) return Result::Invalid;
  if (caps != nullptr) KAVREL_TRY(ertmp::connect_amf::write_caps(out, *caps));
  if (amf0::write_object_end(out) != Result::Ok) return Result::Invalid;
  return Result::Ok;
}

Result encode_create_stream(ByteBuffer &out, double transaction_id) {
  return encode_body(out, [&](auto &s) {
    s.string("createStream");
    // The peer's _result repeats this id, which is how the caller pairs the reply with its
    // request.
    s.number(transaction_id);
    s.null();
  });
}

Result encode_publish(ByteBuffer &out, std::string_view stream_name,
                      std::string_view publishing_type) {
  return encode_body(out, [&](auto &s) {
    s.string("publish");
    s.number(0);
    s.null();
    s.string(stream_name);
    // An empty type writes no value at all, so decode_publish on the other side finds the end of
    // the body and leaves has_type false.
    if (!publishing_type.empty()) s.string(publishing_type);
  });
}

Result encode_play(ByteBuffer &out, std::string_view stream_name) {
  return encode_body(out, [&](auto &s) {
    s.string("play");
    s.number(0);
    // The null fills the place of the command object, which read_command_head expects after the
    // transaction id.
    s.null();
    s.string(stream_name);
  });
}

Result encode_create_stream_result(ByteBuffer &out, double transaction_id, double stream_id) {
  return encode_body(out, [&](auto &s) {
    s.string("_result");
    // This must be the id of the request being answered; decode_create_stream_result reads the
    // same four values back in this order.
    s.number(transaction_id);
    s.null();
    s.number(stream_id);
  });
}

// The refusal of a request: the null stands for the command object, and the level inside the
// status object is fixed to "error".
Result encode_error(ByteBuffer &out, std::string_view code, std::string_view description,
                    double transaction_id) {
  return encode_body(out, [&](auto &s) {
    s.string("_error");
    s.number(transaction_id);
    s.null();
    status_object(s, "error", code, description);
  });
}

// The level comes from the caller, and it matters to a peer that uses check_on_status: anything
// but "status" is taken as a refusal there, whatever the code.
Result encode_on_status(ByteBuffer &out, std::string_view level, std::string_view code,
                        std::string_view description) {
  return encode_body(out, [&](auto &s) {
    s.string("onStatus");
    s.number(0);
    s.null();
    status_object(s, level, code, description);
  });
}

}  // namespace kavrel::message::command
