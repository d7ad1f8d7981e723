// Fuzzes the command decoders and the shared-object parser. The first byte
// picks the decoder; where an encoder exists for what was decoded, its
// output must decode back to the same value.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "message/command.h"
#include "message/shared_object.h"

using kavrel::Result;
using kavrel::buffer::ByteBuffer;
using kavrel::buffer::ByteReader;
namespace command = kavrel::message::command;
using kavrel::message::SharedObjectMessage;

namespace {

// Calls abort instead of using assert, so the checks also hold in builds with NDEBUG, and the
// fuzzer records a failure as a crash.
void require(bool cond) {
  if (!cond) std::abort();
}

// Comparing with == would reject a NaN that came back unchanged and accept -0.0 in place of 0.0.
// The bit patterns settle both cases.
bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Codes a decoder may give for peer input.
void require_decoder_code(Result rc, bool auth_allowed = false) {
  require(rc == Result::Ok || rc == Result::Io || rc == Result::Amf || rc == Result::Unsupported ||
          (auth_allowed && rc == Result::Auth));
}

ByteBuffer fresh() { return ByteBuffer::create(); }

void header(ByteReader &r) {
  std::optional<double> txn;
  Result rc = command::decode_header(r, txn);
  require_decoder_code(rc);
  if (rc == Result::Ok) require(txn.has_value());
  // The decoder may set the number and still return an error. The round trip depends on the number
  // alone, so it runs in that case too.
  if (!txn) return;
  ByteBuffer b = fresh();
  // createStream serves as the carrier for the number: decode_header must read the encoded message
  // to its very end and return the same bits.
  require(command::encode_create_stream(b, *txn) == Result::Ok);
  ByteReader again(b.unread_span());
  std::optional<double> back;
  require(command::decode_header(again, back) == Result::Ok && again.at_end());
  require(same_bits(*back, *txn));
}

void publish(ByteReader &r) {
  char name[command::kStreamNameCapacity];
  char type[command::kPublishTypeCapacity];
  bool has_type;
  Result rc = command::decode_publish(r, name, type, has_type);
  require_decoder_code(rc);
  if (rc != Result::Ok) return;
  // The views run to the first NUL, so an Ok result must leave terminated text in the arrays. type
  // is read only when has_type says it was filled.
  std::string_view n(name), t = has_type ? std::string_view(type) : std::string_view();
  ByteBuffer b = fresh();
  require(command::encode_publish(b, n, t) == Result::Ok);
  ByteReader again(b.unread_span());
  char name2[command::kStreamNameCapacity];
  char type2[command::kPublishTypeCapacity];
  bool has_type2;
  require(command::decode_publish(again, name2, type2, has_type2) == Result::Ok && again.at_end());
  // A type that was present but empty is encoded like a missing one, so has_type2 is compared with
  // the text and not with has_type.
  require(n == name2 && has_type2 == !t.empty());
  if (has_type2) require(t == type2);
}

void play(ByteReader &r) {
  char name[command::kStreamNameCapacity];
  Result rc = command::decode_play(r, name);
  require_decoder_code(rc);
  if (rc != Result::Ok) return;
  std::string text;
  // A name that decode_play accepts may still be refused here with Amf. Both outcomes pass, and
  // the encoding below has to work from the raw buffer either way.
  Result utf8 = command::buffer_to_string(name, text);
  require(utf8 == Result::Ok || utf8 == Result::Amf);
  ByteBuffer b = fresh();
  require(command::encode_play(b, name) == Result::Ok);
  ByteReader again(b.unread_span());
  char name2[command::kStreamNameCapacity];
  require(command::decode_play(again, name2) == Result::Ok && again.at_end());
  require(std::strcmp(name, name2) == 0);
}

void create_stream_result(ByteReader &r) {
  double txn, id;
  Result rc = command::decode_create_stream_result(r, txn, id);
  require_decoder_code(rc);
  if (rc != Result::Ok) return;
  ByteBuffer b = fresh();
  require(command::encode_create_stream_result(b, txn, id) == Result::Ok);
  ByteReader again(b.unread_span());
  double txn2, id2;
  require(command::decode_create_stream_result(again, txn2, id2) == Result::Ok && again.at_end());
  require(same_bits(txn, txn2) && same_bits(id, id2));
}

void reconnect_request(ByteReader &r) {
  std::optional<command::ReconnectRequest> q;
  Result rc = command::decode_reconnect_request(r, q);
  require_decoder_code(rc);
  // Ok without a value is a valid outcome, and there is nothing to encode then.
  if (rc != Result::Ok || !q) return;
  require(!q->tc_url || !q->tc_url->empty());
  require(!q->description || !q->description->empty());
  // onStatus carries no tcUrl, so only the description survives.
  ByteBuffer b = fresh();
  // An absent description goes out as an empty string and must come back as absent. That is
  // unambiguous because a present one was just checked to be non-empty.
  require(command::encode_on_status(b, "status", command::kReconnectRequestCode,
                                    q->description.value_or("")) == Result::Ok);
  ByteReader again(b.unread_span());
  std::optional<command::ReconnectRequest> back;
  require(command::decode_reconnect_request(again, back) == Result::Ok && back);
  require(!back->tc_url && back->description == q->description);
}

// The parser keeps everything but the reserved field, so writing the message
// out again gives the input back with that field zeroed.
void shared_object(const uint8_t *data, size_t size) {
  SharedObjectMessage m;
  Result rc = SharedObjectMessage::parse({data, size}, m);
  require(rc == Result::Ok || rc == Result::Amf);
  if (rc != Result::Ok) return;
  std::vector<uint8_t> out;
  // Appends big-endian: the shifts 24, 16, 8 and 0 put the highest byte first.
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  out.push_back(static_cast<uint8_t>(m.name.size() >> 8));
  out.push_back(static_cast<uint8_t>(m.name.size()));
  out.insert(out.end(), m.name.begin(), m.name.end());
  u32(m.version);
  u32(m.flags);
  u32(0);
  for (const auto &e : m.events) {
    // Types 1 to 11 map to kinds 0 to 10, and every other type shares kind 11: type 3 gives 2,
    // while 0 and 12 both give 11.
    require(e.kind == ((e.type >= 1 && e.type <= 11) ? e.type - 1 : 11));
    out.push_back(e.type);
    u32(static_cast<uint32_t>(e.data.size()));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  // Equal sizes show that the parser neither dropped trailing bytes nor invented data. They also
  // keep the memset below in bounds, since out already holds the reserved field.
  require(out.size() == size);
  // The name length (2 bytes), version (4) and flags (4) come before the field, plus the name
  // itself: a 3-byte name puts it at offset 13.
  const size_t reserved = 10 + m.name.size();
  std::vector<uint8_t> in(data, data + size);
  std::memset(in.data() + reserved, 0, 4);
  require(in == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Values 0 to 8 select a command decoder and 9 falls to the shared-object parser, so a first
  // byte of 23 selects play.
  const uint8_t selector = data[0] % 10;
  ByteReader r(data + 1, size - 1);
  switch (selector) {
    case 0:
      header(r);
      break;
    case 1: {
      bool flag;
      // Only the result code is checked in this case, as in the close, seek and status cases; the
      // decoded value is not used.
      require_decoder_code(command::decode_flag_arg(r, flag));
      break;
    }
    case 2:
      publish(r);
      break;
    case 3:
      play(r);
      break;
    case 4: {
      std::optional<uint32_t> id;
      require_decoder_code(command::decode_close_stream(r, id));
      break;
    }
    case 5: {
      double ms;
      require_decoder_code(command::decode_seek(r, ms));
      break;
    }
    case 6:
      create_stream_result(r);
      break;
    case 7: {
      bool matches;
      // The one call that may also return Auth, hence the extra argument.
      require_decoder_code(command::check_on_status(r, "NetStream.Play.Start", matches), true);
      break;
    }
    case 8:
      reconnect_request(r);
      break;
    default:
      shared_object(data + 1, size - 1);
      break;
  }
  // Holds for whichever decoder ran, after failures too. The shared-object case leaves r at its
  // start.
  require(r.position() <= r.size());
  return 0;
}
