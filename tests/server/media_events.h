// Server test fixtures: real media message bodies in the layouts publishers
// send (legacy AVC/AAC tags, Enhanced RTMP multitrack and ModEx forms,
// onMetaData), sized exactly where limits are tested, and ConnEvents built
// from them the way a publishing connection queues them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/frame_class.h"
#include "media/frame_info.h"
#include "media/message_facts.h"
#include "media/modex.h"
#include "session/conn_event.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"

namespace kavrel::test {

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes &b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put_u24(Bytes &b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  put_u16(b, v & 0xFFFF);
}

// An AVCDecoderConfigurationRecord with one SPS of sps_length bytes (NAL
// header 0x67, then variant, then filler) and one one-byte PPS.
inline Bytes avc_record(size_t sps_length = 3, uint8_t variant = 0) {
  Bytes r = hex("01 64 00 1F FF E1");
  put_u16(r, sps_length);
  r.push_back(0x67);
  if (sps_length > 1) r.push_back(variant);
  r.resize(r.size() + (sps_length > 2 ? sps_length - 2 : 0), 0x1F);
  r.insert(r.end(), {0x01, 0x00, 0x01, 0x68});
  return r;
}

// Legacy AVC sequence header, 17 00 000000 + record, exactly total bytes (18..65552).
inline Bytes avc_sequence_header(size_t total = 20, uint8_t variant = 0) {
  EXPECT_GE(total, 18u);
  Bytes b = hex("17 00 00 00 00");
  const Bytes record = avc_record(total - 17, variant);
  b.insert(b.end(), record.begin(), record.end());
  EXPECT_EQ(b.size(), total);
  return b;
}

// Legacy AVC keyframe, 17 01 000000 + one length-prefixed IDR NAL unit,
// exactly total bytes (at least 10).
inline Bytes avc_keyframe(size_t total = 16) {
  Bytes b = hex("17 01 00 00 00");
  const size_t nal = total - 9;
  put_u16(b, nal >> 16);
  put_u16(b, nal & 0xFFFF);
  b.push_back(0x65);
  b.resize(total, 0x88);
  return b;
}

// Extended "avc1" keyframe (coded frames, composition time, one NAL unit).
inline Bytes ext_avc_keyframe() {
  return concat({hex("91"), bytes_of("avc1"), hex("00 00 00  00 00 00 02 65 88")});
}

// Legacy AVC inter frame: an ordinary frame.
inline Bytes avc_inter_frame() { return hex("27 01 00 00 00 00 00 00 02 41 9A"); }

// Legacy AAC sequence header AF 00 + AudioSpecificConfig (LC, 44.1 kHz,
// stereo) + padding to exactly total bytes (at least 4).
inline Bytes aac_sequence_header(size_t total = 4, uint8_t variant = 0) {
  Bytes b = hex("AF 00 12 10");
  if (total > 4) b.push_back(variant);
  b.resize(total, 0x00);
  return b;
}

// Legacy AAC raw frame: ordinary.
inline Bytes aac_frame() { return hex("AF 01 21 10 05 20"); }

// Multitrack video sequence start: one track (OneTrack layout) or several
// (ManyTracks layout), each with its own AVC record; frame type 1.
// One track of OneTrack layout is 19 + sps_length bytes.
inline Bytes multitrack_video_start(const std::vector<uint8_t> &ids, uint8_t variant = 0,
                                    size_t sps_length = 3) {
  Bytes b;
  if (ids.size() == 1) {
    b = concat({hex("96 00"), bytes_of("avc1")});
    b.push_back(ids[0]);
    const Bytes r = avc_record(sps_length, variant);
    b.insert(b.end(), r.begin(), r.end());
    return b;
  }
  b = concat({hex("96 10"), bytes_of("avc1")});
  for (uint8_t id : ids) {
    const Bytes r = avc_record(3, static_cast<uint8_t>(variant + id));
    b.push_back(id);
    put_u24(b, r.size());
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// Multitrack sequence start (ManyTracks layout) for one track id.
inline Bytes multitrack_video_start_many_layout(uint8_t id) {
  Bytes b = concat({hex("96 10"), bytes_of("avc1")});
  const Bytes r = avc_record();
  b.push_back(id);
  put_u24(b, r.size());
  b.insert(b.end(), r.begin(), r.end());
  return b;
}

// Multitrack video keyframe, OneTrack layout: coded frames of track id.
inline Bytes multitrack_video_keyframe(uint8_t id = 1) {
  Bytes b = concat({hex("96 01"), bytes_of("avc1")});
  b.push_back(id);
  const Bytes body = hex("00 00 00  00 00 00 02 65 88");
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Multitrack video inter frames (frame type 2, coded frames): OneTrack
// layout for one track id, ManyTracks layout (one frame per track) for more.
inline Bytes multitrack_video_inter_frames(const std::vector<uint8_t> &ids) {
  const Bytes body = hex("00 00 00  00 00 00 02 41 9A");
  Bytes b = concat({hex(ids.size() == 1 ? "A6 01" : "A6 11"), bytes_of("avc1")});
  for (uint8_t id : ids) {
    b.push_back(id);
    if (ids.size() > 1) put_u24(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
  }
  return b;
}

// Extended AV1 sequence start and keyframe (any non-empty record passes).
inline Bytes av1_sequence_start(uint8_t variant = 0) {
  return concat({hex("90"), bytes_of("av01"), hex("81 00 0C"), Bytes{variant}});
}
inline Bytes av1_keyframe(size_t total = 12) {
  Bytes b = concat({hex("91"), bytes_of("av01"), hex("12 00 0A")});
  b.resize(total, 0x0B);
  return b;
}

// An Enhanced RTMP video metadata packet as ffmpeg sends it: "colorInfo"
// and an Object whose "colorConfig" holds the three code points. Without
// track ids in the single-track form (packet type 4); for one id the
// multitrack OneTrack form, for more the ManyTracks form. Padded to exactly
// total bytes when total is given (single-track form only).
inline Bytes video_metadata_packet(uint16_t primaries = 9, const std::vector<uint8_t> &ids = {},
                                   size_t total = 0) {
  auto amf = [primaries](size_t pad) {
    Amf a;
    a.str("colorInfo").obj().key("colorConfig").obj();
    a.prop_num("colorPrimaries", primaries).prop_num("transferCharacteristics", 16);
    a.prop_num("matrixCoefficients", 9).end();
    if (pad > 0) a.prop_str("pad", std::string(pad, 'p'));
    return a.end().bytes();
  };
  if (ids.empty()) {
    const Bytes head = concat({hex("94"), bytes_of("hvc1")});
    Bytes b = concat({head, amf(0)});
    if (total == 0) return b;
    // The padding property: a 2-byte key length, "pad", a String marker and
    // its 2-byte length.
    const size_t overhead = b.size() + 2 + 3 + 3;
    EXPECT_GT(total, overhead);
    b = concat({head, amf(total - overhead)});
    EXPECT_EQ(b.size(), total);
    return b;
  }
  const Bytes body = amf(0);
  Bytes b = concat({hex(ids.size() == 1 ? "96 04" : "96 14"), bytes_of("hvc1")});
  for (uint8_t id : ids) {
    b.push_back(id);
    if (ids.size() > 1) put_u24(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
  }
  return b;
}

// Multitrack audio sequence start, OneTrack or ManyTracks, AAC configs.
// One track of OneTrack layout is 7 + config_length bytes (the config
// padded with zeros).
inline Bytes multitrack_audio_start(const std::vector<uint8_t> &ids, size_t config_length = 2) {
  Bytes b;
  if (ids.size() == 1) {
    b = concat({hex("95 00"), bytes_of("mp4a")});
    b.push_back(ids[0]);
    b.insert(b.end(), {0x12, 0x10});
    b.resize(7 + std::max<size_t>(config_length, 2), 0x00);
    return b;
  }
  b = concat({hex("95 10"), bytes_of("mp4a")});
  for (uint8_t id : ids) {
    b.push_back(id);
    put_u24(b, 2);
    b.insert(b.end(), {0x12, 0x10});
  }
  return b;
}

// The message behind one ModEx record: byte 0 becomes (high nibble | 7), one
// data byte, then a type byte naming the real packet type.
inline Bytes with_modex(const Bytes &message) {
  // Sized up front: growing a small vector by insert makes gcc 12 at -O3
  // warn about a read it cannot prove in bounds.
  Bytes b(message.size() + 3);
  b[0] = static_cast<uint8_t>((message[0] & 0xF0) | 0x07);
  b[1] = 0x00;  // data size 0 + 1
  b[2] = 0xAB;  // the data byte
  b[3] = static_cast<uint8_t>(0x10 | (message[0] & 0x0F));
  std::copy(message.begin() + 1, message.end(), b.begin() + 4);
  return b;
}

// onMetaData (String "onMetaData" and an Object with one padding property),
// exactly total bytes (at least 23).
inline Bytes metadata(size_t total = 40, char fill = 'x') {
  EXPECT_GE(total, 23u);
  return Amf().str("onMetaData").obj().prop_str("p", std::string(total - 23, fill)).end().bytes();
}

// A data message that is not onMetaData.
inline Bytes cue_point() {
  return Amf().str("onCuePoint").obj().prop_str("name", "cue").end().bytes();
}

// The body of a message of kind after ModEx stripping, as ingest sees it
// (data bodies stay as they are).
inline Bytes stripped(uint32_t kind, const Bytes &payload) {
  if (kind != media::kKindAudio && kind != media::kKindVideo) return payload;
  const media::ModexStripped s = media::strip_modex(payload.data(), payload.size(),
                                                    media::kCapsExModEx, kind == media::kKindVideo);
  return Bytes(s.data(), s.data() + s.size());
}

// The event a publishing connection queues: the body as received, with the
// facts worked out from the body after ModEx stripping.
inline session::ConnEvent event(int64_t conn, std::string_view stream, uint32_t kind, Bytes payload,
                                uint32_t timestamp = 0, std::string_view app = "live") {
  session::ConnEvent e;
  const Bytes body = stripped(kind, payload);
  e.facts = media::message_facts(kind, body.data(), body.size());
  e.payload = std::move(payload);
  e.key = session::make_stream_ref(app, stream);
  e.conn_id = conn;
  e.kind = kind;
  e.timestamp = timestamp;
  return e;
}

}  // namespace kavrel::test
