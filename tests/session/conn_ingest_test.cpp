// Media and data ingest of a publishing Conn: the stream gate, ModEx bodies
// in events, codec tags, the stream description from onMetaData, the queue
// limits, multitrack budgets and the admission and frame hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media/message_facts.h"
#include "media/modex.h"
#include "session/conn.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/chunk.h"
#include "support/conn_harness.h"
#include "support/frame_info.h"

namespace kavrel::session {
namespace {

using Bytes = std::vector<uint8_t>;
using media::init_cache::ColorInfo;
using test::Amf;
using test::hex;

// The two kinds these tests hand to on_media. Data messages go through on_data_message instead,
// and their events carry media::kKindData.
constexpr uint32_t kAudio = 0;
constexpr uint32_t kVideo = 1;

// A connection publishing "live"/"cam" on message stream 1, route held.
struct Publisher {
  // Sets the publishing state directly on the Conn, with no connect or publish commands run first.
  // The slot, stream_active and state are set together because the ingest gate reads more than one
  // of them: a test that clears one field, such as stream_active, sees the effect of that field
  // alone.
  Publisher() {
    Conn &c = *h.conn;
    c.app = "live";
    c.slot = StreamSlot{.name = "cam", .stream_id = 1, .publishing = true};
    c.stream_active = true;
    c.state = ConnState::Publishing;
  }

  Conn &conn() { return *h.conn; }

  // The body from an exact-size heap block, so an over-read shows.
  Result media(uint32_t kind, const Bytes &body, uint32_t timestamp = 0, uint32_t stream = 1) {
    uint32_t budget = kMessageBudget;
    return media_in_budget(kind, body, budget, timestamp, stream);
  }
  // The budget is passed by reference so that a test can choose how much a message may spend and
  // then read what remains of it.
  Result media_in_budget(uint32_t kind, const Bytes &body, uint32_t &budget, uint32_t timestamp = 0,
                         uint32_t stream = 1) {
    test::Exact exact(body);
    return h.conn->on_media(stream, kind, timestamp, exact.span(), budget);
  }
  Result data(const Bytes &body, uint32_t timestamp = 0, uint32_t stream = 1) {
    test::Exact exact(body);
    return h.conn->on_data_message(stream, timestamp, exact.span());
  }

  test::ConnHarness h{false};
};

// The smallest metadata message that still describes something. Its single width of 640 lets a
// test tell a processed message from one that was ignored.
Bytes metadata_body() { return Amf().str("onMetaData").obj().prop_num("width", 640).end().bytes(); }

// Queueing and counting are separate outcomes. A publisher that has lost its route still has its
// bytes counted while nothing is queued, but a wrong message stream, a pending authorization, a
// slot that is not publishing or no slot at all stops both.
TEST(IngestGateTest, OnlyTheActivePublishingStreamIsQueued) {
  struct Row {
    const char *name;
    void (*setup)(Conn &);
    // A plain function pointer is enough because the setup lambdas capture nothing. Each one
    // changes the ready publisher just before the message is sent.
    uint32_t stream;
    bool queued;
    bool counted;
  };
  const Row rows[] = {
      {"active publish on its stream", [](Conn &) {}, 1, true, true},
      {"another message stream", [](Conn &) {}, 2, false, false},
      {"route lost: counted, not queued", [](Conn &c) { c.stream_active = false; }, 1, false, true},
      {"route lost, another stream", [](Conn &c) { c.stream_active = false; }, 2, false, false},
      {"authorization pending",
       [](Conn &c) {
         // The slot still says publishing on stream 1 here, so the pending authorization alone
         // must hold the media back.
         c.pending_publish_auth = PendingAuth{"cam", {}, 3};
       },
       1, false, false},
      {"authorization pending, route lost",
       [](Conn &c) {
         c.stream_active = false;
         c.pending_publish_auth = PendingAuth{"cam", {}, 3};
       },
       1, false, false},
      {"playing, not publishing",
       [](Conn &c) {
         c.slot->publishing = false;
         c.slot->playing = true;
       },
       1, false, false},
      {"no slot", [](Conn &c) { c.slot.reset(); }, 1, false, false},
      {"no slot, route lost",
       [](Conn &c) {
         c.slot.reset();
         c.stream_active = false;
       },
       1, false, false},
  };
  const Bytes body = hex("AF 01 11 22 33");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (uint32_t kind : {kAudio, kVideo}) {
      // A new connection for each kind, so events and media_bytes start from zero and the expected
      // values need no running total.
      Publisher p;
      row.setup(p.conn());
      // Ok is expected in every row: media that does not pass the gate is dropped quietly and is
      // not reported as an error.
      EXPECT_EQ(p.media(kind, body, 40, row.stream), Result::Ok);
      EXPECT_EQ(p.conn().events.size(), row.queued ? 1u : 0u);
      // Only the body counts, 5 bytes here. The names of the route, which do count towards the
      // size of a queued event, are not part of media_bytes.
      EXPECT_EQ(p.conn().media_bytes, row.counted ? body.size() : 0u);
    }
  }
}

TEST(IngestGateTest, EventCarriesTheMessageAndItsRoute) {
  Publisher p;
  p.h.conn->id = 42;
  const Bytes body = hex("17 01 00 00 00 AA BB");
  ASSERT_EQ(p.media(kVideo, body, 1234), Result::Ok);
  ASSERT_EQ(p.conn().events.size(), 1u);
  const ConnEvent &e = p.conn().events[0];
  EXPECT_EQ(e.payload, body);
  // The facts must equal those worked out afresh from the same bytes. The frame class is then
  // checked by itself, so a mistake shared by both sides of this comparison would still show: 17
  // is frame type 1, a keyframe, with codec id 7.
  EXPECT_EQ(e.facts, media::message_facts(kVideo, body.data(), body.size()));
  EXPECT_EQ(e.facts.frame_class, media::FrameClass::VideoKeyframe);
  EXPECT_EQ(e.app(), "live");
  EXPECT_EQ(e.stream(), "cam");
  EXPECT_EQ(e.conn_id, 42);
  EXPECT_EQ(e.kind, kVideo);
  EXPECT_EQ(e.timestamp, 1234u);

  // An override names the route instead of the slot.
  p.conn().route_override = "other";
  // The slot still names "cam", so "other" can only come from the override. The counter runs on
  // over both messages, 7 + 3 = 10 bytes.
  ASSERT_EQ(p.media(kAudio, hex("AF 01 00"), 1240), Result::Ok);
  EXPECT_EQ(p.conn().events.back().stream(), "other");
  EXPECT_EQ(p.conn().events.back().kind, kAudio);
  EXPECT_EQ(p.conn().media_bytes, body.size() + 3);
}

// The stripped body is not kept: the facts worked out from it are.
TEST(IngestModexTest, EventKeepsTheReceivedBodyAndTheFactsOfTheStrippedOne) {
  struct Row {
    const char *name;
    uint32_t kind;
    Bytes received;
    // Empty when strip_modex has nothing to rebuild, either because there is no prefix or because
    // it is cut short: 97 05 asks for six data bytes and only one follows. The received body then
    // serves as the stripped one.
    std::optional<Bytes> stripped;
    std::optional<std::string> tag;
  };
  const Row rows[] = {
      {"video with one record", kVideo, hex("97 00 AA 01 61766331 000010 0102"),
       hex("91 61766331 000010 0102"), "avc1"},
      {"video with two records", kVideo, hex("97 01 AA BB 07 00 CC 01 68766331 000000 09"),
       hex("91 68766331 000000 09"), "hvc1"},
      {"audio with one record", kAudio, hex("97 00 BB 01 4f707573 0102"), hex("91 4f707573 0102"),
       "Opus"},
      {"video without ModEx", kVideo, hex("91 61766331 000010 0102"), std::nullopt, "avc1"},
      {"a cut-short record stays as received", kVideo, hex("97 05 AA"), std::nullopt, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Publisher p;
    ASSERT_EQ(p.media(row.kind, row.received), Result::Ok);
    ASSERT_EQ(p.conn().events.size(), 1u);
    const ConnEvent &e = p.conn().events[0];
    EXPECT_EQ(e.payload, row.received);
    // Strips the body once more with the same function, so that the bytes behind the event's facts
    // can be checked although the event does not hold them.
    const media::ModexStripped s = media::strip_modex(row.received.data(), row.received.size(),
                                                      media::kCapsExModEx, row.kind == kVideo);
    EXPECT_EQ(s.rebuilt(), row.stripped.has_value());
    const Bytes &stripped = row.stripped ? *row.stripped : row.received;
    EXPECT_EQ(Bytes(s.data(), s.data() + s.size()), stripped);
    EXPECT_EQ(e.facts, media::message_facts(row.kind, stripped.data(), stripped.size()));
    // The 7 is the length of "live" plus "cam". The first row gives 13 + 7 = 20, measured on the
    // received body and not on the 10 bytes of the stripped one.
    EXPECT_EQ(e.size(), row.received.size() + 7);
    // The tag comes from behind the prefix as well. The cut-short record yields none, yet its
    // message is still queued because no admission hook is set.
    EXPECT_EQ(row.kind == kVideo ? p.conn().video_codec_tag : p.conn().audio_codec_tag, row.tag);
    EXPECT_EQ(p.conn().media_bytes, row.received.size());
  }
}

// Calls queue_event directly, with the received and the stripped body as separate arguments, to
// show which of them feeds the facts and which is stored.
TEST(IngestModexTest, QueueEventWorksTheFactsOutFromTheStrippedBodyAndKeepsOnlyTheReceivedOne) {
  Publisher p;
  const Bytes received = hex("97 00 AA 01 61766331 000010 0102");
  const Bytes stripped = hex("91 61766331 000010 0102");
  const std::span<const uint8_t> whole(received);
  // Passing the unstripped bytes as both arguments is the control case. The header still says
  // ModEx, so the frame is classed as Ordinary. With the stripped body the same message becomes a
  // keyframe.
  ASSERT_EQ(p.conn().queue_event(kVideo, 1, whole, whole), Result::Ok);
  ASSERT_EQ(p.conn().queue_event(kVideo, 2, whole, stripped), Result::Ok);
  ASSERT_EQ(p.conn().events.size(), 2u);
  EXPECT_EQ(p.conn().events[0].facts.frame_class, media::FrameClass::Ordinary);
  EXPECT_EQ(p.conn().events[1].facts.frame_class, media::FrameClass::VideoKeyframe);
  EXPECT_EQ(p.conn().events[1].facts,
            media::message_facts(kVideo, stripped.data(), stripped.size()));
  for (const ConnEvent &e : p.conn().events) {
    EXPECT_EQ(e.payload, received);
    EXPECT_EQ(e.size(), received.size() + 7);
  }
  EXPECT_EQ(p.conn().events.bytes(), 2 * (received.size() + 7));
}

// Three outcomes: a FourCC starting with '*' has no text, valid UTF-8 is used as it stands, and
// anything else becomes "fourcc:" and eight lower-case hex digits. The wildcard test comes before
// the UTF-8 test, since '*' followed by FF bytes still gives no text, and a '*' in a later
// position is an ordinary character.
TEST(FourccTextTest, Forms) {
  struct Row {
    media::FourCc fourcc;
    std::optional<std::string> text;
  };
  // The expected text with the two-byte character is split into two literals because a hex escape
  // takes every hex digit that follows: the final b would otherwise be read as part of \xA9.
  const Row rows[] = {
      {media::fourcc("avc1"), "avc1"},
      {media::fourcc("mp3 "), "mp3 "},
      {{'a', 0xC3, 0xA9, 'b'},
       "a\xC3\xA9"
       "b"},  // two-byte UTF-8 inside
      {{0xFF, 0xFE, 0x80, 0x00}, "fourcc:fffe8000"},
      {{0xC3, 'a', 'b', 'c'}, "fourcc:c3616263"},    // a lead byte without its tail
      {{0xED, 0xA0, 0x80, 'x'}, "fourcc:eda08078"},  // a UTF-16 surrogate
      {media::fourcc("*abc"), std::nullopt},
      {{'*', 0xFF, 0xFF, 0xFF}, std::nullopt},
      {media::fourcc("a*bc"), "a*bc"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(test::to_hex(row.fourcc));
    EXPECT_EQ(fourcc_text(row.fourcc), row.text);
  }
}

// The tag each message gets: what the admission hook is asked with, and what
// the description keeps.
TEST(CodecTagTest, TagsOfEveryForm) {
  struct Row {
    const char *name;
    uint32_t kind;
    Bytes body;
    std::optional<std::string> tag;
  };
  const Row rows[] = {
      {"legacy AVC", kVideo, hex("17 00 000000 AA"), "avc1"},
      {"legacy HEVC id 12", kVideo, hex("1C 00"), "hvc1"},
      {"legacy AV1 id 13", kVideo, hex("2D 00"), "av01"},
      {"legacy Sorenson id 2", kVideo, hex("22 00"), "legacy:2"},
      {"legacy id 10", kVideo, hex("1A 00"), "legacy:a"},
      {"legacy id 15", kVideo, hex("1F"), "legacy:f"},
      {"extended coded frames", kVideo, hex("91 61766331 000000 AA"), "avc1"},
      {"extended sequence start", kVideo, hex("90 76703039 01"), "vp09"},
      {"extended AVC too short for its composition time", kVideo, hex("91 61766331 00"),
       std::nullopt},
      {"extended FourCC not UTF-8", kVideo, hex("91 fffe8000 00"), "fourcc:fffe8000"},
      {"extended wildcard FourCC", kVideo, hex("91 2a616263 00"), std::nullopt},
      {"command frame", kVideo, hex("D0 01"), "command"},
      {"command frame without its command byte", kVideo, hex("D0"), std::nullopt},
      {"command frame carrying metadata", kVideo, hex("D4 68766331 05"), "hvc1"},
      {"ModEx that cannot be stripped", kVideo, hex("97 05 AA"), std::nullopt},
      {"extended header alone", kVideo, hex("80"), std::nullopt},
      {"empty video", kVideo, {}, std::nullopt},
      {"multitrack video", kVideo, hex("96 00 61763031 00 AA"), "av01"},
      {"legacy AAC", kAudio, hex("AF 01 AA"), "mp4a"},
      {"legacy MP3", kAudio, hex("2F AA"), "mp3"},
      {"legacy format 14 is MP3", kAudio, hex("E2 AA"), "mp3"},
      {"legacy Speex", kAudio, hex("B2 AA"), "legacy:Speex"},
      {"legacy PCM", kAudio, hex("06"), "legacy:Pcm"},
      {"legacy G.711 A-law", kAudio, hex("7E"), "legacy:G711A"},
      {"legacy Nellymoser 16 kHz", kAudio, hex("4E"), "legacy:Nelly16k"},
      {"unsupported legacy format 12", kAudio, hex("C0 AA"), std::nullopt},
      {"extended Opus", kAudio, hex("91 4f707573 AA"), "Opus"},
      {"extended FourCC not UTF-8", kAudio, hex("90 fffe8000"), "fourcc:fffe8000"},
      {"extended wildcard", kAudio, hex("90 2a2a2a2a"), std::nullopt},
      {"extended audio too short", kAudio, hex("91 4f7075"), std::nullopt},
      {"multitrack audio", kAudio, hex("95 00 6d703461 01 AA"), "mp4a"},
      {"empty audio", kAudio, {}, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Each block has its own connection, so what the admission run keeps cannot leak into the
      // run without a hook.
      Publisher p;
      std::vector<std::optional<std::string>> asked;
      p.conn().hooks.codec_admission = [&](int64_t id, uint32_t kind,
                                           std::optional<std::string_view> tag) {
        EXPECT_EQ(id, p.conn().id);
        EXPECT_EQ(kind, row.kind);
        // The hook gets a view, so the text is copied into an owned string before the call
        // returns. emplace_back is needed as the conversion from string_view to string is
        // explicit.
        asked.emplace_back(tag);
        // This hook admits whatever it is asked about, so an Auth result below can only come from
        // a message that has no tag.
        return true;
      };
      // A message without a tag cannot be admitted, and the hook is not asked.
      EXPECT_EQ(p.media(row.kind, row.body), row.tag ? Result::Ok : Result::Auth);
      EXPECT_EQ(asked.size(), row.tag ? 1u : 0u);
      if (row.tag && asked.size() == 1) {
        EXPECT_EQ(asked[0], row.tag);
      }
      EXPECT_EQ(p.conn().events.size(), row.tag ? 1u : 0u);
    }
    {
      Publisher p;  // no hook: every message is admitted
      // Without a hook a missing tag is no obstacle. Even an empty body is accepted and queued.
      EXPECT_EQ(p.media(row.kind, row.body), Result::Ok);
      EXPECT_EQ(p.conn().events.size(), 1u);
      // "command" serves to ask the admission hook only. It names no codec, so it must not reach
      // the description, where it would block the tag of the first coded frame.
      const std::optional<std::string> kept = row.tag == "command" ? std::nullopt : row.tag;
      EXPECT_EQ(row.kind == kVideo ? p.conn().video_codec_tag : p.conn().audio_codec_tag, kept);
      // A message must leave the tag of the other kind alone.
      EXPECT_FALSE(row.kind == kVideo ? p.conn().audio_codec_tag : p.conn().video_codec_tag);
    }
  }
}

TEST(CodecTagTest, CommandFrameLeavesTheTagForTheFirstCodedFrame) {
  Publisher p;
  ASSERT_EQ(p.media(kVideo, hex("D0 01")), Result::Ok);
  EXPECT_FALSE(p.conn().video_codec_tag);
  ASSERT_EQ(p.media(kVideo, hex("17 00 000000 AA")), Result::Ok);
  EXPECT_EQ(p.conn().video_codec_tag, "avc1");
  // The first tag since the last reset stays.
  ASSERT_EQ(p.media(kVideo, hex("1C 01")), Result::Ok);
  ASSERT_EQ(p.media(kAudio, hex("AF 01 AA")), Result::Ok);
  ASSERT_EQ(p.media(kAudio, hex("2F AA")), Result::Ok);
  EXPECT_EQ(p.conn().video_codec_tag, "avc1");
  EXPECT_EQ(p.conn().audio_codec_tag, "mp4a");
  // The tag plays no part in queueing: all five media messages so far are there, the command frame
  // and both codec changes included.
  EXPECT_EQ(p.conn().events.size(), 5u);

  // onMetaData resets the description, so the next frames name it again.
  ASSERT_EQ(p.data(metadata_body()), Result::Ok);
  EXPECT_FALSE(p.conn().video_codec_tag);
  EXPECT_FALSE(p.conn().audio_codec_tag);
  // The same bytes that left the tag unchanged before now set it, since the metadata message
  // cleared it.
  ASSERT_EQ(p.media(kVideo, hex("1C 01")), Result::Ok);
  EXPECT_EQ(p.conn().video_codec_tag, "hvc1");
}

// Header byte 94 is the metadata packet type of an extended video message. After the FourCC come
// AMF0 values, a name and then an object with the three colour numbers.
TEST(CodecTagTest, ColourInformationComesFromVideoMetadataPackets) {
  Publisher p;
  const Bytes packet = Amf()
                           .raw_hex("94 68766331")
                           .str("colorInfo")
                           .obj()
                           .prop_num("colorPrimaries", 9)
                           .prop_num("transferCharacteristics", 16)
                           .prop_num("matrixCoefficients", 9)
                           .end()
                           .bytes();
  ASSERT_EQ(p.media(kVideo, hex("91 61766331 000000 AA")), Result::Ok);
  EXPECT_FALSE(p.conn().color_info);
  ASSERT_EQ(p.media(kVideo, packet), Result::Ok);
  EXPECT_EQ(p.conn().color_info, (ColorInfo{9, 16, 9}));
  // A packet without usable colour information keeps the last one.
  ASSERT_EQ(p.media(kVideo, Amf().raw_hex("94 68766331").num(3).bytes()), Result::Ok);
  EXPECT_EQ(p.conn().color_info, (ColorInfo{9, 16, 9}));
  // Behind a ModEx prefix it is found in the stripped body.
  Publisher q;
  // The prefix ends in 04, the metadata packet type, and takes the place of the packet's own first
  // byte. That is why the copy starts at begin() + 1: stripping rebuilds 94 from 97 and 04 and
  // gives back exactly the packet, as checked further down.
  Bytes modex = hex("97 00 AA 04");
  modex.insert(modex.end(), packet.begin() + 1, packet.end());
  ASSERT_EQ(q.media(kVideo, modex), Result::Ok);
  EXPECT_EQ(q.conn().color_info, (ColorInfo{9, 16, 9}));
  const media::ModexStripped s =
      media::strip_modex(modex.data(), modex.size(), media::kCapsExModEx, true);
  EXPECT_EQ(Bytes(s.data(), s.data() + s.size()), packet);
  EXPECT_EQ(q.conn().events.at(0).payload, modex);
  EXPECT_EQ(q.conn().events[0].facts, media::message_facts(kVideo, packet.data(), packet.size()));
}

// The description fields after on_metadata, for whole-record comparisons.
struct Description {
  std::optional<std::string> video_tag{}, audio_tag{};
  std::optional<uint32_t> width{}, height{}, sample_rate{}, channels{};
  std::optional<double> frame_rate{};
  std::optional<ColorInfo> color{};

  // Compares all fields exactly, the frame rate too. That works for 29.97 because an AMF0 Number
  // is a 64-bit double and comes through unrounded.
  bool operator==(const Description &) const = default;

  // The values are matched by position, so their order must follow the declarations above. Width,
  // height, sample rate and channels share one type, and swapping two of them would still compile.
  static Description of(const Conn &c) {
    return {c.video_codec_tag,   c.audio_codec_tag, c.video_width, c.video_height,
            c.audio_sample_rate, c.audio_channels,  c.frame_rate,  c.color_info};
  }
  // The reverse of of(). It writes empty fields as well, so the connection ends up with exactly
  // this description whatever it held before.
  void apply(Conn &c) const {
    c.video_codec_tag = video_tag;
    c.audio_codec_tag = audio_tag;
    c.video_width = width;
    c.video_height = height;
    c.audio_sample_rate = sample_rate;
    c.audio_channels = channels;
    c.frame_rate = frame_rate;
    c.color_info = color;
  }
};

// Writes "name=value " or "name=none ", so that an empty field differs visibly from one holding 0.
template <typename T>
void print_field(std::ostream &os, const char *name, const std::optional<T> &v) {
  os << name << '=';
  if (v) {
    os << *v;
  } else {
    os << "none";
  }
  os << ' ';
}

// GoogleTest picks this operator up to print both sides when a comparison of descriptions fails.
// Colour is shown as set or none, without its three values.
std::ostream &operator<<(std::ostream &os, const Description &d) {
  print_field(os, "video_tag", d.video_tag);
  print_field(os, "audio_tag", d.audio_tag);
  print_field(os, "width", d.width);
  print_field(os, "height", d.height);
  print_field(os, "sample_rate", d.sample_rate);
  print_field(os, "channels", d.channels);
  print_field(os, "frame_rate", d.frame_rate);
  return os << "color=" << (d.color ? "set" : "none");
}

// Wraps bare key and value pairs into a complete onMetaData object. The argument must hold no end
// marker of its own, since one is added here.
Bytes on_meta(const Amf &properties) {
  return Amf().str("onMetaData").obj().raw(properties.bytes()).end().bytes();
}

// Yields n + 1 properties, with the width last. many_properties(255) therefore puts the width in
// place 256, the last one read, and many_properties(256) puts it in place 257, where it is no
// longer seen.
Bytes many_properties(size_t n) {
  Amf props;
  for (size_t i = 0; i < n; ++i) props.prop_num("k", 1);
  return props.prop_num("width", 320).bytes();
}

TEST(OnMetadataTest, StreamDescription) {
  // All fields start out set, to values the rows do not expect from parsing. An empty result then
  // proves that the description was reset, and an unchanged one that the message was not taken for
  // metadata.
  const Description before{"avc1", "mp4a", 1, 2, 3, 4, 5.0, ColorInfo{9, 9, 9}};
  struct Row {
    const char *name;
    Bytes body;
    Description after;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string key255(255, 'k');
  const std::string key256(256, 'k');
  // Three endings recur. A name that is not onMetaData leaves everything as it was. Once the name
  // matches, the old description is gone, even if no container follows. When the parse breaks off
  // later, the fields read up to that point stay: a String that claims 255 bytes and has one ends
  // the parse, but the width of 640 before it holds. Numbers are cut to whole values before the
  // range check, so 32.9 channels pass as 32.
  const Row rows[] = {
      {"every field",
       on_meta(Amf()
                   .prop_num("width", 1920)
                   .prop_num("height", 1080)
                   .prop_num("audiosamplerate", 44100)
                   .prop_num("framerate", 29.97)
                   .key("stereo")
                   .boolean(true)),
       {.width = 1920, .height = 1080, .sample_rate = 44100, .channels = 2, .frame_rate = 29.97}},
      {"@setDataFrame, ECMA array, fraction dropped, frame rate 0 ignored",
       Amf()
           .str("@setDataFrame")
           .str("onMetaData")
           .ecma(2)
           .prop_num("width", 1280.7)
           .prop_num("framerate", 0)
           .end()
           .bytes(),
       {.width = 1280}},
      {"Long String names",
       Amf()
           .long_str("@setDataFrame")
           .long_str("onMetaData")
           .obj()
           .prop_num("height", 720)
           .end()
           .bytes(),
       {.height = 720}},
      {"a wrong ECMA count is not trusted",
       Amf().str("onMetaData").ecma(0).prop_num("width", 10).prop_num("height", 20).end().bytes(),
       {.width = 10, .height = 20}},
      {"no container: reset only", Amf().str("onMetaData").num(1).bytes(), {}},
      {"nothing after the name: reset only", Amf().str("onMetaData").bytes(), {}},
      {"audiochannels 1 to 32",
       on_meta(Amf().prop_num("audiochannels", 6).prop_num("audiosamplerate", 48000)),
       {.sample_rate = 48000, .channels = 6}},
      {"audiochannels 33 refused", on_meta(Amf().prop_num("audiochannels", 33)), {}},
      {"audiochannels 0 refused", on_meta(Amf().prop_num("audiochannels", 0)), {}},
      {"audiochannels 32.9 is 32",
       on_meta(Amf().prop_num("audiochannels", 32.9)),
       {.channels = 32}},
      {"stereo then audiochannels",
       on_meta(Amf().key("stereo").boolean(false).prop_num("audiochannels", 6)),
       {.channels = 6}},
      {"audiochannels then stereo false",
       on_meta(Amf().prop_num("audiochannels", 6).key("stereo").boolean(false)),
       {.channels = 1}},
      {"later values overwrite",
       on_meta(Amf().prop_num("width", 1).prop_num("width", 2)),
       {.width = 2}},
      {"a refused value keeps the earlier one",
       on_meta(Amf().prop_num("width", 100).prop_num("width", -1)),
       {.width = 100}},
      {"width -0 is 0", on_meta(Amf().prop_num("width", -0.0)), {.width = 0}},
      {"width -1 refused", on_meta(Amf().prop_num("width", -1)), {}},
      {"width 2^32-1 taken",
       on_meta(Amf().prop_num("width", 4294967295.0)),
       {.width = 4294967295u}},
      {"width 2^32 refused", on_meta(Amf().prop_num("width", 4294967296.0)), {}},
      {"width infinite refused", on_meta(Amf().prop_num("width", inf)), {}},
      {"width NaN refused", on_meta(Amf().prop_num("width", nan)), {}},
      {"frame rate 1000 taken", on_meta(Amf().prop_num("framerate", 1000)), {.frame_rate = 1000}},
      {"frame rate above 1000 refused", on_meta(Amf().prop_num("framerate", 1000.5)), {}},
      {"negative frame rate refused", on_meta(Amf().prop_num("framerate", -25)), {}},
      {"videoframerate", on_meta(Amf().prop_num("videoframerate", 25)), {.frame_rate = 25}},
      {"a text width is skipped",
       on_meta(Amf().prop_str("width", "1920").prop_num("height", 720)),
       {.height = 720}},
      {"a Boolean width and a Number stereo are skipped",
       on_meta(Amf().key("width").boolean(true).prop_num("stereo", 1).prop_num("height", 9)),
       {.height = 9}},
      {"keys are cut at a zero byte",
       on_meta(Amf().raw_hex("0007 776964746800 7a").num(800)),
       {.width = 800}},
      {"keys are case-sensitive", on_meta(Amf().prop_num("Width", 800)), {}},
      {"other values, nested ones too, are skipped",
       on_meta(Amf()
                   .prop_str("encoder", "obs")
                   .key("custom")
                   .obj()
                   .prop_num("width", 1)
                   .end()
                   .key("list")
                   .strict(2)
                   .num(1)
                   .null()
                   .prop_num("width", 1024)),
       {.width = 1024}},
      {"a 255-byte key is read",
       on_meta(Amf().prop_num(key255, 1).prop_num("height", 480)),
       {.height = 480}},
      {"a 256-byte key ends the parse",
       on_meta(Amf().prop_num("width", 640).prop_num(key256, 1).prop_num("height", 480)),
       {.width = 640}},
      {"a marker of 0x12 ends the parse",
       on_meta(Amf().prop_num("width", 640).key("x").u8(0x12).prop_num("height", 480)),
       {.width = 640}},
      {"a value that cannot be skipped ends the parse",
       Amf().str("onMetaData").obj().prop_num("width", 640).key("x").raw_hex("02 00ff 41").bytes(),
       {.width = 640}},
      {"a body cut inside a key",
       Amf().str("onMetaData").obj().prop_num("width", 640).raw_hex("00 06 68 65").bytes(),
       {.width = 640}},
      {"a Number cut short",
       Amf().str("onMetaData").obj().key("width").raw_hex("00 40 94").bytes(),
       {}},
      {"256 properties are read",
       Amf().str("onMetaData").obj().raw(many_properties(255)).end().bytes(),
       {.width = 320}},
      {"a 257th property is not",
       Amf().str("onMetaData").obj().raw(many_properties(256)).end().bytes(),
       {}},
      // Not metadata: nothing changes.
      {"another name", Amf().str("onTextData").obj().prop_num("width", 1).end().bytes(), before},
      {"@setDataFrame with another name",
       Amf().str("@setDataFrame").str("onCuePoint").obj().prop_num("width", 1).end().bytes(),
       before},
      {"@setDataFrame alone", Amf().str("@setDataFrame").bytes(), before},
      {"@setDataFrame then a Number", Amf().str("@setDataFrame").num(1).bytes(), before},
      {"a Number first", Amf().num(1).bytes(), before},
      {"a 64-byte name", Amf().str(std::string(54, ' ') + "onMetaData").bytes(), before},
      {"an empty body", {}, before},
      {"a name cut short", Amf().raw_hex("02 000a 6f6e4d65").bytes(), before},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Publisher p;
    before.apply(p.conn());
    test::Exact exact(row.body);
    // Calls the parser itself, past the stream gate and the queue, so the rows depend on the body
    // alone.
    p.conn().on_metadata(exact.span());
    EXPECT_EQ(Description::of(p.conn()), row.after);
  }
}

// The gate for data messages is looser than the one for media in one respect: with the route lost
// or an authorization pending, metadata still updates the description although nothing is queued.
TEST(DataMessageTest, OnlyMetadataOfTheActiveStreamIsQueued) {
  const Description preset{"avc1", "mp4a", 1, 2, 3, 4, 5.0, ColorInfo{9, 9, 9}};
  const Bytes meta = Amf()
                         .str("@setDataFrame")
                         .str("onMetaData")
                         .ecma(2)
                         .prop_num("width", 1280.7)
                         .prop_num("framerate", 0)
                         .end()
                         .bytes();
  // Players get what @setDataFrame wraps: the same bytes from "onMetaData" on.
  const Bytes unwrapped(meta.begin() + 16, meta.end());
  // Checks the offset against a body built from scratch, so a wrong cut fails here and not as a
  // confusing payload mismatch in the table.
  ASSERT_EQ(unwrapped, Amf()
                           .str("onMetaData")
                           .ecma(2)
                           .prop_num("width", 1280.7)
                           .prop_num("framerate", 0)
                           .end()
                           .bytes());
  const Bytes wrapped_long =
      test::concat({Amf().long_str("@setDataFrame").bytes(), Amf().long_str("onMetaData").bytes(),
                    Amf().obj().prop_num("width", 1280).end().bytes()});
  // As a Long String the name has four length bytes instead of two, which moves the cut from 16 to
  // 18.
  const Bytes unwrapped_long(wrapped_long.begin() + 18, wrapped_long.end());
  const Bytes other = Amf().str("onCuePoint").obj().prop_num("width", 1).end().bytes();
  // Just the width is left: the preset fields are reset by the metadata, and the frame rate of 0
  // in it is ignored.
  const Description described{.width = 1280};
  struct Row {
    const char *name;
    void (*setup)(Conn &);
    const Bytes *body;
    uint32_t stream;
    bool queued;
    Description after;
    // Set only in rows that expect an event. The loop moves on before reading it when nothing is
    // queued.
    const Bytes *sent = nullptr;
  };
  const Row rows[] = {
      {"metadata of the active stream", [](Conn &) {}, &meta, 1, true, described, &unwrapped},
      {"onMetaData sent directly goes on as it came", [](Conn &) {}, &unwrapped, 1, true, described,
       &unwrapped},
      {"long strings", [](Conn &) {}, &wrapped_long, 1, true, described, &unwrapped_long},
      {"another data message: neither queued nor described", [](Conn &) {}, &other, 1, false,
       preset},
      {"metadata of another message stream", [](Conn &) {}, &meta, 2, false, preset},
      {"message stream 0", [](Conn &c) { c.slot->stream_id = 0; }, &meta, 0, false, preset},
      {"route lost: described, not queued", [](Conn &c) { c.stream_active = false; }, &meta, 1,
       false, described},
      {"authorization pending: described, not queued",
       [](Conn &c) {
         c.pending_publish_auth = PendingAuth{"cam", {}, 1};
       },
       &meta, 1, false, described},
      {"not publishing", [](Conn &c) { c.slot->publishing = false; }, &meta, 1, false, preset},
      {"no slot", [](Conn &c) { c.slot.reset(); }, &meta, 1, false, preset},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Publisher p;
    preset.apply(p.conn());
    row.setup(p.conn());
    EXPECT_EQ(p.data(*row.body, 77, row.stream), Result::Ok);
    EXPECT_EQ(Description::of(p.conn()), row.after);
    ASSERT_EQ(p.conn().events.size(), row.queued ? 1u : 0u);
    // Data messages do not add to media_bytes, whether they are queued or not.
    EXPECT_EQ(p.conn().media_bytes, 0u);
    if (!row.queued) continue;
    const ConnEvent &e = p.conn().events[0];
    EXPECT_EQ(e.kind, media::kKindData);
    EXPECT_EQ(e.timestamp, 77u);
    // The payload, and the facts with it, come from the unwrapped bytes. This differs from ModEx
    // media, where the event keeps the body as received.
    EXPECT_EQ(e.payload, *row.sent);
    EXPECT_EQ(e.facts, media::message_facts(media::kKindData, row.sent->data(), row.sent->size()));
    EXPECT_TRUE(e.facts.metadata);
    EXPECT_EQ(e.app(), "live");
    EXPECT_EQ(e.stream(), "cam");
  }
}

TEST(DataMessageTest, AdmissionHookIsAskedWithoutATag) {
  for (bool admit : {true, false}) {
    SCOPED_TRACE(admit ? "admitted" : "refused");
    Publisher p;
    // A width that differs from the 640 in the message, so that a refused message can be seen to
    // leave it alone.
    p.conn().video_width = 5;
    int asked = 0;
    p.conn().hooks.codec_admission = [&](int64_t id, uint32_t kind,
                                         std::optional<std::string_view> tag) {
      ++asked;
      EXPECT_EQ(id, p.conn().id);
      EXPECT_EQ(kind, media::kKindData);
      EXPECT_FALSE(tag);
      return admit;
    };
    EXPECT_EQ(p.data(metadata_body()), admit ? Result::Ok : Result::Auth);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(p.conn().events.size(), admit ? 1u : 0u);
    // A refused message does not describe the stream either.
    EXPECT_EQ(p.conn().video_width, admit ? 640u : 5u);
    // Data messages that are not relayed are not offered to the hook.
    EXPECT_EQ(p.data(Amf().str("onTextData").bytes()), Result::Ok);
    EXPECT_EQ(asked, 1);
  }
}

TEST(DataMessageTest, FrameHookGetsTheMetadataBody) {
  Publisher p;
  std::vector<FrameInfo> seen;
  std::vector<Bytes> data;
  p.conn().hooks.frame = [&](const FrameInfo *info) {
    seen.push_back(*info);
    // The bytes are copied during the call, because the record only points into the connection's
    // scratch buffer, which later frames reuse.
    data.emplace_back(info->data, info->data + info->size);
  };
  const Bytes body = metadata_body();
  ASSERT_EQ(p.data(body, 500), Result::Ok);
  ASSERT_EQ(seen.size(), 1u);
  FrameInfo want =
      media::preset_frame_info(media::kKindData, 500, nullptr, static_cast<uint32_t>(body.size()));
  want.is_metadata = 1;
  // The pointer is taken over from the received record so that the comparison covers the remaining
  // fields. Where it really points is checked separately below.
  want.data = seen[0].data;
  test::expect_same_record(seen[0], want);
  EXPECT_EQ(data[0], body);
  EXPECT_EQ(seen[0].data, p.conn().frame_scratch.data());
  EXPECT_EQ(p.conn().events.size(), 1u);
}

// Each event counts 3 + 7 = 10 bytes, so 1024 of them make 10240, far below the byte budget. It is
// the number of events that stops the next one.
TEST(QueueLimitTest, The1025thEventIsRefusedAndTheQueueKept) {
  Publisher p;
  for (uint32_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(p.media(kAudio, hex("AF 01 AA"), uint32_t{i}), Result::Ok) << i;
  }
  ASSERT_EQ(p.conn().events.size(), 1024u);
  EXPECT_EQ(p.media(kAudio, hex("AF 01 AA"), 5000), Result::Invalid);
  // Data messages share the queue with media and meet the same limit.
  EXPECT_EQ(p.data(metadata_body(), 5001), Result::Invalid);
  ASSERT_EQ(p.conn().events.size(), 1024u);
  // The last event is still the one sent with timestamp 1023: a full queue refuses the newcomer
  // and does not push out an older event.
  EXPECT_EQ(p.conn().events.back().timestamp, 1023u);
  // The close line names the full queue (each event: 3 bytes and its route).
  ASSERT_TRUE(p.conn().close_reason.text.has_value());
  EXPECT_EQ(*p.conn().close_reason.text, "event queue full (1024 events, 10240 bytes)");
  EXPECT_EQ(p.conn().close_reason.level, net::LogLevel::WARN);
}

TEST(QueueLimitTest, ByteBudgetCountsEveryEventsSize) {
  // Each event also counts "live" and "cam": 7 bytes.
  constexpr size_t kBudget = 8u * 1024 * 1024;
  constexpr size_t kMax = 4u * 1024 * 1024;
  const Bytes first(kMax);
  // The 14 stands for the routes of both events. The bodies come to 4194304 and 4194290 bytes, and
  // with 7 bytes each the total is 8388608, exactly the budget. One more byte in the second body
  // must be refused.
  const Bytes fits(kBudget - kMax - 14);
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly the budget");
    Publisher p;
    p.conn().released_routes = {{"live", "cam"}, {"live", "other"}};
    ASSERT_EQ(p.conn().queue_event(kVideo, 1, first, first), Result::Ok);
    const Bytes second(fits.size() + (over ? 1 : 0));
    EXPECT_EQ(p.conn().queue_event(kVideo, 2, second, second), over ? Result::Invalid : Result::Ok);
    ASSERT_EQ(p.conn().events.size(), over ? 1u : 2u);
    // Even an empty body needs the 7 bytes of its route, which a full budget lacks.
    if (!over) {
      EXPECT_EQ(p.conn().queue_event(kAudio, 3, {}, {}), Result::Invalid);
      EXPECT_EQ(p.conn().events.size(), 2u);
    }
  }
}

// The stripped body is not kept with the event, so only the received one
// counts.
TEST(QueueLimitTest, StrippedBodiesDoNotCountTowardsTheBudget) {
  const Bytes received = hex("97 00 AA 01 61766331 000010 0102");  // 13 bytes, stripped 10
  const uint64_t size = received.size() + 7;
  // The event needs 13 + 7 = 20. A budget of 19 refuses it and 20 takes it, which could not happen
  // if the 10 stripped bytes were added, as that would make 30.
  for (uint64_t budget : {size - 1, size}) {
    SCOPED_TRACE(budget);
    Publisher p;
    p.conn().event_budget = budget;
    EXPECT_EQ(p.media(kVideo, received), budget == size ? Result::Ok : Result::Invalid);
    ASSERT_EQ(p.conn().events.size(), budget == size ? 1u : 0u);
    if (budget == size) {
      EXPECT_EQ(p.conn().events[0].size(), size);
    }
  }
}

TEST(QueueLimitTest, LargestMessageOfTheChunkReader) {
  constexpr size_t kMax = 4u * 1024 * 1024;
  for (size_t length : {kMax, kMax + 1}) {
    SCOPED_TRACE(length);
    Publisher p;
    // Lifts the byte budget out of the way, so that only the limit on a single message can refuse
    // the longer body.
    p.conn().event_budget = UINT64_MAX;
    const Bytes body(length);
    EXPECT_EQ(p.conn().queue_event(kVideo, 0, body, body),
              length == kMax ? Result::Ok : Result::Invalid);
    EXPECT_EQ(p.conn().events.size(), length == kMax ? 1u : 0u);
  }
}

// A message of the largest length with a ModEx prefix fits the queue's
// budget: its stripped body is not kept beside it. (A stripped copy counted
// with it passed the 8 MiB and the publisher was closed with "event queue
// full (0 events, 0 bytes)".)
TEST(QueueLimitTest, LargestMessageWithAModExPrefixIsQueued) {
  constexpr size_t kMax = 4u * 1024 * 1024;
  const Bytes head = hex("97 00 AA 01 61766331 000000");
  Bytes body(kMax, 0x41);
  std::copy(head.begin(), head.end(), body.begin());
  Publisher p;
  // Pins the default budget, since the case depends on it: the received body, a stripped copy
  // three bytes shorter and the route would come to 4194304 + 4194301 + 7 = 8388612, four bytes
  // too many.
  ASSERT_EQ(p.conn().event_budget, 8u * 1024 * 1024);
  ASSERT_EQ(p.media(kVideo, body, 40), Result::Ok);
  EXPECT_FALSE(p.conn().close_reason.text);
  ASSERT_EQ(p.conn().events.size(), 1u);
  const ConnEvent &e = p.conn().events[0];
  EXPECT_EQ(e.payload, body);
  EXPECT_EQ(e.facts.frame_class, media::FrameClass::VideoKeyframe);
  EXPECT_EQ(e.size(), kMax + 7);
  EXPECT_EQ(p.conn().events.bytes(), kMax + 7);
}

// The four-byte body and the route make 11 bytes, so a budget of 10 refuses the event and 11
// accepts it.
TEST(QueueLimitTest, AnAcceptedEventEndsItsRoutesReleasedState) {
  Publisher p;
  const std::deque<server::StreamKey> ring = {
      {"live", "cam"}, {"live", "other"}, {"live", "cam"}, {"other", "cam"}};
  p.conn().released_routes = ring;
  p.conn().event_budget = 10;
  ASSERT_EQ(p.media(kAudio, Bytes(4, 0xAF)), Result::Invalid);
  EXPECT_EQ(p.conn().released_routes, ring);  // a refused event changes nothing
  p.conn().event_budget = 11;
  ASSERT_EQ(p.media(kAudio, Bytes(4, 0xAF)), Result::Ok);
  // Both entries for live/cam are gone, and the rest keep their order. App and stream must both
  // match: other/cam stays although it has the same stream name.
  const std::deque<server::StreamKey> left = {{"live", "other"}, {"other", "cam"}};
  EXPECT_EQ(p.conn().released_routes, left);
}

// 3 tracks of avc1 coded frames, keyframe.
const Bytes kThreeTracks = hex("96 11 61766331 00 000003 AABBCC 01 000002 DDEE 02 000001 FF");

// The first track is free and each later one costs 1, so three tracks take a budget of 10 down to
// 8, with or without a frame hook. A spent budget ends the walk over the tracks but not the
// message: the result is still Ok and the event is queued whole.
TEST(MultitrackTest, LaterTracksTakeFromTheMessageBudget) {
  struct Row {
    const char *name;
    bool frame_hook;
    uint32_t budget;
    uint32_t budget_after;
    size_t tracks_seen;
  };
  const Row rows[] = {
      {"without a hook", false, 10, 8, 0},
      {"with a hook", true, 10, 8, 3},
      {"budget for one more track", true, 1, 0, 2},
      {"budget spent: only the first track", true, 0, 0, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Publisher p;
    std::vector<uint8_t> ids;
    if (row.frame_hook) {
      p.conn().hooks.frame = [&](const FrameInfo *info) { ids.push_back(info->track_id); };
    }
    uint32_t budget = row.budget;
    EXPECT_EQ(p.media_in_budget(kVideo, kThreeTracks, budget), Result::Ok);
    EXPECT_EQ(budget, row.budget_after);
    EXPECT_EQ(ids.size(), row.tracks_seen);
    // Ids arrive in message order, so a walk that ends early has shown the first tracks and
    // skipped none in between.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);
    ASSERT_EQ(p.conn().events.size(), 1u);
    EXPECT_EQ(p.conn().video_codec_tag, "avc1");
    EXPECT_EQ(p.conn().media_bytes, kThreeTracks.size());
  }
}

TEST(MultitrackTest, MalformedMessageIsAProtocolError) {
  const Bytes bodies[] = {
      hex("96 11 61766331 00 000003 AABB"),  // last size one past the end
      hex("96 30 61766331 00 AA"),           // multitrack type 3
      hex("96 11 61766331"),                 // ManyTracks without a track
      hex("95 21 6d703461 01 000001"),       // a track body missing
  };
  for (const Bytes &body : bodies) {
    SCOPED_TRACE(test::to_hex(body));
    // The error must not depend on an admission hook being there to look at the tracks. The hook
    // used here admits everything, so it cannot be the cause of the refusal.
    for (bool hooked : {false, true}) {
      Publisher p;
      if (hooked) p.conn().hooks.codec_admission = [](auto...) { return true; };
      // The table holds no kind, so it is read off the header byte: 95 is the one audio message,
      // the rest are video.
      const uint32_t kind = body[0] == 0x95 ? kAudio : kVideo;
      EXPECT_EQ(p.media(kind, body), Result::Protocol);
      EXPECT_TRUE(p.conn().events.empty());
    }
  }
}

// The header byte gives the frame type for the whole message, while id, body and, in the per-track
// form, the FourCC come from each track. An unknown FourCC with an empty body still yields a
// record, with codec 0 and size 0.
TEST(MultitrackTest, FrameHookGetsOneRecordPerTrack) {
  struct Track {
    uint8_t id;
    Bytes body;
    const char *fourcc;
    uint32_t codec;
    uint8_t frame_type;
    uint8_t is_metadata;
  };
  struct Row {
    const char *name;
    uint32_t kind;
    Bytes message;
    std::vector<Track> tracks;
  };
  const Row rows[] = {
      {"video, shared FourCC, keyframes",
       kVideo,
       kThreeTracks,
       {{0, hex("AABBCC"), "avc1", 7, 1, 0},
        {1, hex("DDEE"), "avc1", 7, 1, 0},
        {2, hex("FF"), "avc1", 7, 1, 0}}},
      {"audio, a codec per track, configuration packets",
       kAudio,
       hex("95 23 4f707573 01 000002 0102 6d703461 02 000001 03"),
       {{1, hex("0102"), "Opus", 14, 0, 1}, {2, hex("03"), "mp4a", 10, 0, 1}}},
      {"video, one track without a codec number, metadata, inter frame",
       kVideo,
       hex("A6 04 76766331 05 0203"),
       {{5, hex("0203"), "vvc1", 1, 2, 1}}},
      {"audio, FourCC without a row, empty body",
       kAudio,
       hex("95 00 666f6f21 09"),
       {{9, {}, "foo!", 0, 0, 0}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Publisher p;
    std::vector<FrameInfo> seen;
    std::vector<Bytes> data;
    p.conn().hooks.frame = [&](const FrameInfo *info) {
      seen.push_back(*info);
      data.emplace_back(info->data, info->data + info->size);
      // Each track is presented in the same buffer, so a body has to be copied inside the hook.
      // The next track may overwrite it.
      EXPECT_EQ(info->data, p.conn().frame_scratch.data());
    };
    ASSERT_EQ(p.media(row.kind, row.message, 900), Result::Ok);
    ASSERT_EQ(seen.size(), row.tracks.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      const Track &t = row.tracks[i];
      // The expected record starts from the presets for the kind, so a field that is not set below
      // must still have its preset value. The body is compared through the copy in data, not
      // through this pointer.
      FrameInfo want = media::preset_frame_info(row.kind, 900, seen[i].data,
                                                static_cast<uint32_t>(t.body.size()));
      want.track_id = t.id;
      want.is_metadata = t.is_metadata;
      if (row.kind == kVideo) {
        // Five bytes: the four characters and the terminating zero.
        std::memcpy(want.video_fourcc, t.fourcc, 5);
        want.video_codec = t.codec;
        want.video_frame_type = t.frame_type;
      } else {
        std::memcpy(want.audio_fourcc, t.fourcc, 5);
        want.audio_codec = t.codec;
      }
      test::expect_same_record(seen[i], want);
      EXPECT_EQ(data[i], t.body);
    }
  }
}

// Both records describe a whole message and not a track. The video body has a ModEx prefix, so the
// size, the bytes and every field must come from the 10 stripped bytes, not from the 13 received.
TEST(FrameHookTest, WholeMessageRecordIsFilledFromTheStrippedBody) {
  Publisher p;
  std::vector<FrameInfo> seen;
  std::vector<Bytes> data;
  p.conn().hooks.frame = [&](const FrameInfo *info) {
    seen.push_back(*info);
    data.emplace_back(info->data, info->data + info->size);
  };
  const Bytes modex = hex("97 00 AA 01 61766331 FFFFFE 0102");
  const Bytes stripped = hex("91 61766331 FFFFFE 0102");
  ASSERT_EQ(p.media(kVideo, modex, 33), Result::Ok);
  ASSERT_EQ(p.media(kAudio, hex("AF 01 AA BB"), 34), Result::Ok);
  ASSERT_EQ(seen.size(), 2u);

  FrameInfo video =
      media::preset_frame_info(kVideo, 33, seen[0].data, static_cast<uint32_t>(stripped.size()));
  // Fills the expected record from the stripped body with the library's own function. The literal
  // checks further down keep the test from resting on that function alone.
  media::fill_frame_info(&video, stripped.data(), stripped.size());
  test::expect_same_record(seen[0], video);
  EXPECT_EQ(data[0], stripped);
  EXPECT_EQ(seen[0].video_codec, 7u);
  // The composition time is a signed 24-bit number, so FFFFFE reads as -2 and not as 16777214.
  EXPECT_EQ(seen[0].composition_time, -2);
  EXPECT_EQ(seen[0].video_frame_type, 1);

  EXPECT_EQ(seen[1].kind, kAudio);
  EXPECT_EQ(seen[1].timestamp, 34u);
  EXPECT_EQ(seen[1].audio_codec, 10u);
  EXPECT_EQ(seen[1].audio_bits, 16);
  EXPECT_EQ(seen[1].audio_stereo, 1);
  // The track id of a message without separate tracks is 0xFF, which keeps it apart from a real
  // track 0.
  EXPECT_EQ(seen[1].track_id, 0xFF);
  EXPECT_EQ(data[1], hex("AF 01 AA BB"));
  EXPECT_EQ(p.conn().events.size(), 2u);
}

TEST(AdmissionHookTest, RefusalEndsTheMessageBeforeItCounts) {
  Publisher p;
  p.conn().hooks.codec_admission = [](int64_t, uint32_t, std::optional<std::string_view> tag) {
    // An optional without a value also compares unequal to "hvc1", so this hook refuses HEVC
    // alone.
    return tag != "hvc1";
  };
  ASSERT_EQ(p.media(kVideo, hex("17 00 000000 AA")), Result::Ok);
  EXPECT_EQ(p.media(kVideo, hex("1C 00 000000 AA")), Result::Auth);
  EXPECT_EQ(p.conn().events.size(), 1u);
  // Just the six bytes of the admitted AVC message. The refused one is turned away before the
  // counter and the queue see it.
  EXPECT_EQ(p.conn().media_bytes, 6u);
  EXPECT_EQ(p.conn().video_codec_tag, "avc1");
}

TEST(AdmissionHookTest, MultitrackTracksAreAskedOneByOne) {
  struct Row {
    const char *name;
    Bytes message;
    std::vector<std::string> refuse;
    uint32_t budget;
    Result result;
    std::vector<std::string> asked;
  };
  // Tracks avc1, hvc1, av01 with their own FourCCs.
  const Bytes three =
      hex("96 21 61766331 00 000001 AA 68766331 01 000001 BB 61763031 02 000001 CC");
  // With a budget of 1 the first track is free, the second spends the budget and the third cannot
  // be paid for. During admission this is a Protocol error, unlike for the frame hook, because a
  // track that was never checked must not be relayed.
  const Row rows[] = {
      {"every track admitted", three, {}, 10, Result::Ok, {"avc1", "hvc1", "av01"}},
      {"the second refused", three, {"hvc1"}, 10, Result::Auth, {"avc1", "hvc1"}},
      {"a wildcard track is refused unasked",
       hex("96 21 61766331 00 000001 AA 2a2a2a2a 01 000001 BB 61763031 02 000001 CC"),
       {},
       10,
       Result::Auth,
       {"avc1"}},
      {"the budget runs out during the check", three, {}, 1, Result::Protocol, {"avc1", "hvc1"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Publisher p;
    std::vector<std::string> asked;
    p.conn().hooks.codec_admission = [&](int64_t, uint32_t kind,
                                         std::optional<std::string_view> tag) {
      EXPECT_EQ(kind, kVideo);
      // The "(none)" text would show up in the list if the hook were asked about a track without a
      // tag. A wildcard track is to be refused without asking.
      asked.emplace_back(tag.value_or("(none)"));
      for (const std::string &r : row.refuse) {
        if (tag == r) return false;
      }
      return true;
    };
    uint32_t budget = row.budget;
    EXPECT_EQ(p.media_in_budget(kVideo, row.message, budget), row.result);
    EXPECT_EQ(asked, row.asked);
    // Admission holds for the message as a whole: tracks already admitted do not get it queued
    // once a later one fails.
    EXPECT_EQ(p.conn().events.size(), row.result == Result::Ok ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kavrel::session
