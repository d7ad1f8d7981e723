// Fuzzes decode_connect (even first byte) and decode_connect_result (odd).
// A decoded connect is encoded again with its capabilities and must decode
// to the same texts and numbers and encode to the same bytes; the server's
// answer and a decoded _result must survive write, read and write again.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer/byte_buffer.h"
#include "buffer/byte_reader.h"
#include "ertmp/connect_amf.h"
#include "message/amf0.h"
#include "message/command.h"
#include "message/connect.h"

using kavrel::Result;
using kavrel::buffer::ByteBuffer;
using kavrel::buffer::ByteReader;
using kavrel::ertmp::ErtmpCaps;
namespace command = kavrel::message::command;
namespace amf0 = kavrel::amf0;
namespace connect_amf = kavrel::ertmp::connect_amf;

namespace {

void require(bool cond) {
  if (!cond) std::abort();
}

void require_decoder_code(Result rc) {
  // A capability reader's Protocol is answered by skipping, never passed out.
  require(rc == Result::Ok || rc == Result::Io || rc == Result::Amf || rc == Result::Unsupported);
}

ErtmpCaps caps_of(const command::ConnectRequest &q) {
  ErtmpCaps c;
  c.fourcc_list = q.fourcc_list;
  c.video_fourcc_info_map = q.video_fourcc_info_map;
  c.reconnect = q.reconnect;
  c.caps_ex = q.caps_ex;
  c.has_fourcc_list = q.has_fourcc_list;
  c.has_caps_ex = q.has_caps_ex;
  c.has_video_fourcc_info_map = q.has_video_fourcc_info_map;
  c.has_reconnect = q.has_reconnect;
  return c;
}

// encode_connect of a request's texts, numbers and capabilities.
Result encode(const command::ConnectRequest &q, ByteBuffer &out) {
  ErtmpCaps caps = caps_of(q);
  return command::encode_connect(out, q.app, q.tc_url, q.page_url, q.swf_url, q.flash_ver,
                                 q.audio_codecs, q.video_codecs, &caps);
}

// A _result whose information object carries the capabilities.
Result encode_result(const ErtmpCaps &caps, ByteBuffer &out) {
  KAVREL_TRY(amf0::write_string(out, "_result"));
  KAVREL_TRY(amf0::write_number(out, 1));
  KAVREL_TRY(amf0::write_null(out));
  KAVREL_TRY(amf0::write_object_start(out));
  KAVREL_TRY(amf0::write_property_name(out, "level"));
  KAVREL_TRY(amf0::write_string(out, "status"));
  KAVREL_TRY(connect_amf::write_caps(out, caps));
  return amf0::write_object_end(out);
}

bool same_bytes(const ByteBuffer &a, const ByteBuffer &b) {
  return a.unread() == b.unread() && std::memcmp(a.read_ptr(), b.read_ptr(), a.unread()) == 0;
}

// write, read, write: the two writes agree.
void caps_survive(const ErtmpCaps &caps) {
  ByteBuffer first = ByteBuffer::create();
  Result rc = encode_result(caps, first);
  if (rc == Result::Amf) return;  // a map FourCC that is not UTF-8 has no key form
  require(rc == Result::Ok);
  ByteReader r(first.unread_span());
  ErtmpCaps back;
  double txn;
  require(command::decode_connect_result(r, &back, txn) == Result::Ok && r.at_end());
  require(back.multitrack == (back.has_caps_ex && (back.caps_ex & 0x02)));
  ByteBuffer second = ByteBuffer::create();
  require(encode_result(back, second) == Result::Ok);
  require(same_bytes(first, second));
}

void connect(ByteReader &r) {
  command::ConnectRequest q;
  double encoding;
  Result rc = command::decode_connect(r, q, encoding);
  require_decoder_code(rc);
  if (rc != Result::Ok) return;
  require(q.fourcc_list.count <= 16 && q.video_fourcc_info_map.count <= 16);

  ByteBuffer first = ByteBuffer::create();
  Result enc = encode(q, first);
  if (enc != Result::Amf) {
    require(enc == Result::Ok);
    ByteReader again(first.unread_span());
    command::ConnectRequest q2;
    double encoding2;
    require(command::decode_connect(again, q2, encoding2) == Result::Ok && again.at_end());
    require(encoding2 == 0);
    require(std::strcmp(q.app, q2.app) == 0 && std::strcmp(q.tc_url, q2.tc_url) == 0 &&
            std::strcmp(q.page_url, q2.page_url) == 0 && std::strcmp(q.swf_url, q2.swf_url) == 0 &&
            std::strcmp(q.flash_ver, q2.flash_ver) == 0);
    require(q.audio_codecs == q2.audio_codecs && q.video_codecs == q2.video_codecs);
    ByteBuffer second = ByteBuffer::create();
    require(encode(q2, second) == Result::Ok);
    require(same_bytes(first, second));
  }

  ErtmpCaps answer = connect_amf::answer_caps(q);
  require(answer.fourcc_list.count <= q.fourcc_list.count);
  for (const auto &e : answer.fourcc_list.used()) {
    require(e.is_wildcard() || kavrel::ertmp::is_supported_fourcc(e.code()));
  }
  for (uint64_t i = 0; i < answer.video_fourcc_info_map.count; ++i) {
    require(answer.video_fourcc_info_map.flags[i] == 4);
  }
  require((answer.caps_ex & ~0x0Fu) == 0);
  caps_survive(answer);
}

void connect_result(const uint8_t *data, size_t size) {
  ByteReader r(data, size);
  ErtmpCaps caps;
  double txn = 0;
  Result rc = command::decode_connect_result(r, &caps, txn);
  require_decoder_code(rc);
  // Without a record the information value is only skipped.
  ByteReader plain(data, size);
  double txn_plain = 0;
  Result rc_plain = command::decode_connect_result(plain, nullptr, txn_plain);
  require_decoder_code(rc_plain);
  if (rc == Result::Ok && rc_plain == Result::Ok)
    require(std::memcmp(&txn, &txn_plain, sizeof txn) == 0);
  if (rc != Result::Ok) return;
  caps_survive(caps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ByteReader r(data + 1, size - 1);
    connect(r);
  } else {
    connect_result(data + 1, size - 1);
  }
  return 0;
}
