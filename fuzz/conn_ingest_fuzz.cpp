// Fuzzes a publishing connection's ingest of audio, video and data
// messages: bounded budgets, events that carry the received body and the
// facts of its stripped body (never longer), metadata without its
// "@setDataFrame", and a stream description within its ranges.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "media/init_cache.h"
#include "media/message_facts.h"
#include "media/modex.h"
#include "session/conn.h"

using kavrel::Result;
using kavrel::session::Conn;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Byte 0: bits 0-1 the message (0 data, 1 audio, 2 video, 3 video again);
// bit 2 sets the frame hook, bit 3 the admission hook, bit 4 makes it
// refuse every "hvc1"; bits 5-7 are the message budget left (0-7). The rest
// is the message body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::span<const uint8_t> body(data + 1, size - 1);

  std::unique_ptr<Conn> conn = Conn::create();
  conn->id = 1;
  conn->app = "live";
  conn->slot.emplace();
  conn->slot->name = "cam";
  conn->slot->stream_id = 1;
  conn->slot->publishing = true;
  conn->stream_active = true;

  size_t frames = 0;
  if ((control & 0x04) != 0) {
    conn->hooks.frame = [&](const kavrel::FrameInfo *info) {
      ++frames;
      check(info->size == conn->frame_scratch.size());
      check(info->data == conn->frame_scratch.data());
      check(info->size <= body.size());
    };
  }
  if ((control & 0x08) != 0) {
    const bool refuse_hevc = (control & 0x10) != 0;
    conn->hooks.codec_admission = [refuse_hevc](int64_t, uint32_t kind,
                                                std::optional<std::string_view> tag) {
      check(kind <= 2 && tag.has_value() == (kind != 2));
      return !(refuse_hevc && tag == "hvc1");
    };
  }

  const uint32_t kind = control & 0x03;
  uint32_t budget = control >> 5;
  const uint32_t budget_before = budget;
  Result rc = kind == 0 ? conn->on_data_message(1, 9, body)
                        : conn->on_media(1, kind == 1 ? 0 : 1, 9, body, budget);
  check(rc == Result::Ok || rc == Result::Protocol || rc == Result::Auth || rc == Result::Invalid);
  check(budget <= budget_before);
  check(conn->events.size() <= 1);
  if (!conn->events.empty()) {
    check(rc == Result::Ok);
    const kavrel::session::ConnEvent &e = conn->events[0];
    // Metadata goes on without an "@setDataFrame" in front; the rest as it came.
    const std::span<const uint8_t> sent =
        kind == 0 ? body.subspan(
                        kavrel::media::init_cache::set_data_frame_length(body.data(), body.size()))
                  : body;
    check(e.payload.size() == sent.size() &&
          (sent.empty() || std::memcmp(e.payload.data(), sent.data(), sent.size()) == 0));
    check(e.app() == "live" && e.stream() == "cam" && e.conn_id == 1 && e.timestamp == 9);
    const uint32_t event_kind = kind == 0 ? 2 : kind == 1 ? 0 : 1;
    const kavrel::media::ModexStripped stripped =
        kind == 0 ? kavrel::media::ModexStripped::borrowed(sent.data(), sent.size())
                  : kavrel::media::strip_modex(body.data(), body.size(),
                                               kavrel::media::kCapsExModEx, event_kind == 1);
    if (stripped.rebuilt()) check(kind != 0 && stripped.size() < body.size());
    check(e.kind == event_kind &&
          e.facts == kavrel::media::message_facts(event_kind, stripped.data(), stripped.size()));
    if (kind != 0) check(conn->media_bytes == body.size());
  }
  if (kind == 0) check(frames <= 1 && conn->media_bytes == 0);

  if (conn->audio_channels) check(*conn->audio_channels >= 1 && *conn->audio_channels <= 32);
  if (conn->frame_rate) check(*conn->frame_rate > 0 && *conn->frame_rate <= 1000);
  if (conn->video_codec_tag) check(*conn->video_codec_tag != "command");
  return 0;
}
