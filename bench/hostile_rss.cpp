// hostile_rss: starts kavrel-relay (or nginx-rtmp), runs a named hostile
// load against it from outside over loopback beside one honest stream, and
// prints the server's resident memory before the load, at its peak (VmHWM)
// and after the load has gone, and whether the honest stream came through.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffer/byte_buffer.h"
#include "chunk/state.h"
#include "chunk/wire.h"
#include "fanout/link.h"
#include "fanout/servers.h"
#include "media/frame_info.h"
#include "message/amf0.h"
#include "message/control.h"
#include "server/server.h"
#include "support/amf0_builder.h"
#include "support/process.h"

namespace {

using namespace kavrel;
using namespace kavrel::fanout;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A link is given more to send when less than this waits in its own buffer,
// so a peer that the server holds back stays that much ahead and no more.
constexpr size_t kRefillBelow = 64 * 1024;
constexpr auto kSetupTimeout = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);

// One connection of a load: a link that goes live, then sends what its
// refill (when it has one) queues. A peer that does not read never takes
// what the server sends it after the set-up; one that reads hands each
// audio, video or data message to on_message (when it has one).
struct Peer {
  std::unique_ptr<Link> link;
  bool reads = true;
  std::function<void(Link &)> refill;
  std::function<void(const Link::Message &)> on_message;
};

// A player that never reads after its set-up.
const std::function<void(Link &)> kNoRefill;

// The connections of one load and the loop that serves them.
class LoadRun {
 public:
  explicit LoadRun(const sockaddr_in &server) : server_(server) {}

  // Without a source, connections come from the benchmarks' spread of
  // loopback addresses in turn.
  void add(Link::Role role, std::string stream, bool reads, std::function<void(Link &)> refill,
           std::function<void(const Link::Message &)> on_message = {},
           std::optional<in_addr> source = std::nullopt) {
    Peer p;
    p.link = std::make_unique<Link>(role, std::move(stream));
    p.reads = reads;
    p.refill = std::move(refill);
    p.on_message = std::move(on_message);
    (void)p.link->open(server_, source.value_or(player_source(peers_.size())), Clock::now());
    peers_.push_back(std::move(p));
  }

  // Drives every link through its set-up; false (with the reasons) when one
  // does not go live in time.
  bool go_live(std::string &error) {
    const auto deadline = Clock::now() + kSetupTimeout;
    for (;;) {
      bool all = true;
      for (Peer &p : peers_) {
        if (p.link->live() || p.link->failed()) continue;
        all = false;
        serve(p, true);
      }
      if (all) break;
      if (Clock::now() > deadline) break;
      wait_any(true);
    }
    for (const Peer &p : peers_) {
      if (!p.link->live()) {
        error = p.link->failed() ? p.link->failure() : "a link did not go live in time";
        return false;
      }
    }
    return true;
  }

  // Serves the links for the given time: each is refilled while little of
  // its own output waits, and reads (answering pings) only when it reads.
  void run(Duration length) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      for (Peer &p : peers_) {
        if (p.link->failed()) continue;
        if (p.refill && p.link->unsent() < kRefillBelow) p.refill(*p.link);
        serve(p, p.reads);
      }
      wait_any(false);
    }
  }

  // Sends what is queued, without refilling, for at most the given time.
  void drain(Duration most) {
    const auto end = Clock::now() + most;
    while (Clock::now() < end) {
      bool queued = false;
      for (Peer &p : peers_) {
        if (p.link->failed()) continue;
        serve(p, p.reads);
        queued = queued || p.link->unsent() > 0;
      }
      if (!queued) return;
      wait_any(false);
    }
  }

  // Serves the links, without refilling, until done() holds or the time
  // has passed.
  void serve_until(const std::function<bool()> &done, Duration most) {
    const auto end = Clock::now() + most;
    while (!done() && Clock::now() < end) {
      for (Peer &p : peers_) {
        if (!p.link->failed()) serve(p, p.reads);
      }
      wait_any(false);
    }
  }

  // The link added last.
  const Link &last() const { return *peers_.back().link; }
  uint64_t sent_bytes() const { return sent_; }
  size_t size() const { return peers_.size(); }
  // Closes every connection.
  void close() { peers_.clear(); }

 private:
  void serve(Peer &p, bool read) {
    Link &link = *p.link;
    if (read) {
      size_t got = 0;
      while (link.receive(got) == Result::Ok && got > 0) {
        Link::Message m;
        while (link.next_message(m, Clock::now()) == Result::Ok && m.header.present) {
          if (p.on_message) p.on_message(m);
        }
      }
    }
    if (link.failed()) return;
    const size_t before = link.unsent();
    if (link.phase() == Link::Phase::TcpConnect) {
      (void)link.on_writable();
    } else if (link.wants_write()) {
      (void)link.flush();
    }
    if (link.unsent() < before) sent_ += before - link.unsent();
  }

  // Sleeps until a link can move (or a short while).
  void wait_any(bool setup) {
    std::vector<pollfd> fds;
    for (const Peer &p : peers_) {
      if (p.link->failed()) continue;
      short events = 0;
      if (setup || p.reads) events |= POLLIN;
      if (p.link->wants_write()) events |= POLLOUT;
      if (events != 0) fds.push_back({p.link->fd(), events, 0});
    }
    (void)::poll(fds.data(), fds.size(),
                 static_cast<int>(std::chrono::milliseconds(kPollStep).count()));
  }

  sockaddr_in server_;
  std::vector<Peer> peers_;
  uint64_t sent_ = 0;
};

// The body of a command: name, transaction id 0, null, then args.
Bytes command_body(std::string_view name, const std::function<void(buffer::ByteBuffer &)> &args) {
  buffer::ByteBuffer b = buffer::ByteBuffer::create();
  (void)amf0::write_string(b, name);
  (void)amf0::write_number(b, 0);
  (void)amf0::write_null(b);
  args(b);
  const auto s = b.unread_span();
  return {s.begin(), s.end()};
}

void put_u16(Bytes &b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A legacy AVC sequence header of total bytes (20 up to about 1.9 MiB)
// whose record holds as many SPS as that takes, at most 65,535 bytes each,
// and one PPS: valid, so the relay takes it as the stream's configuration
// (and caches it when it is small enough).
Bytes avc_sequence_header(size_t total) {
  constexpr size_t kFixed = 15;  // tag, record fields, PPS count and the PPS
  constexpr size_t kEntry = 2 + 65'535;
  const size_t budget = total - kFixed;
  const size_t count = (budget + kEntry - 1) / kEntry;
  Bytes b;
  b.reserve(total);
  b.insert(b.end(), {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F, 0xFF});
  b.push_back(static_cast<uint8_t>(0xE0 | count));
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = budget / count + (i < budget % count ? 1 : 0);
    put_u16(b, entry - 2);
    b.push_back(0x67);
    b.resize(b.size() + entry - 3, 0x1F);
  }
  b.insert(b.end(), {0x01, 0x00, 0x01, 0x68});
  return b;
}

// A legacy AVC keyframe of about total bytes: one IDR NAL unit.
Bytes avc_keyframe(size_t total) {
  Bytes b = {0x17, 0x01, 0x00, 0x00, 0x00};
  const size_t nal = total - b.size() - 4;
  b.push_back(static_cast<uint8_t>(nal >> 24));
  b.push_back(static_cast<uint8_t>(nal >> 16));
  b.push_back(static_cast<uint8_t>(nal >> 8));
  b.push_back(static_cast<uint8_t>(nal));
  b.push_back(0x65);
  b.resize(total, 0xAB);
  return b;
}

// A legacy AVC frame of total bytes (at least 14), a keyframe or not, its
// number after the NAL unit's header so that no two frames are alike.
Bytes avc_frame(bool key, size_t total, uint32_t number) {
  Bytes b = avc_keyframe(total);
  if (!key) {
    b[0] = 0x27;
    b[9] = 0x41;
  }
  chunk::wire::store_u32be(b.data() + 10, number);
  return b;
}

// An AMF0 @setDataFrame onMetaData body of total bytes: an ECMA array
// whose last value is a Long String that makes up the size.
Bytes big_metadata(size_t total) {
  test::Amf head;
  head.str("@setDataFrame").str("onMetaData").ecma(3);
  head.prop_num("width", 1280).prop_num("height", 720).key("comment");
  const size_t tail = 5 + 3;  // the Long String's marker and length, the end marker
  const std::string filler(total - head.size() - tail, 'm');
  test::Amf body;
  body.raw(head.bytes()).long_str(filler).end();
  return body.bytes();
}

// A frame-rate clock for a publisher that sends at real time: how many
// frames are due since its first call.
class FrameClock {
 public:
  explicit FrameClock(int fps) : fps_(fps) {}
  uint64_t due(TimePoint now) {
    if (!started_) {
      start_ = now;
      started_ = true;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    return static_cast<uint64_t>(ms) * static_cast<uint64_t>(fps_) / 1000 + 1;
  }

 private:
  int fps_;
  bool started_ = false;
  TimePoint start_{};
};

uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The honest stream beside every load: a publisher that sends a small
// sequence header and numbered frames at real time, and a player that
// reads. Each message is known by a digest of its payload (a server may
// rewrite timestamps), so what the player got must equal what was sent.
struct Honest {
  static constexpr int kFps = 25;
  static constexpr size_t kFrameBytes = 4096;
  static constexpr uint64_t kKeyframeEvery = 50;

  std::vector<uint64_t> sent;
  std::vector<uint64_t> got;
  FrameClock clock{kFps};
  // The two links, which the run owns.
  const Link *publisher = nullptr;
  const Link *player = nullptr;

  bool complete() const { return got.size() >= sent.size(); }
};

void add_honest(LoadRun &run, const std::shared_ptr<Honest> &h) {
  run.add(Link::Role::Player, "honest", true, kNoRefill, [h](const Link::Message &m) {
    if (m.header.type_id == static_cast<uint8_t>(message::control::MessageType::Video)) {
      h->got.push_back(fnv1a(m.payload));
    }
  });
  h->player = &run.last();
  run.add(Link::Role::Publisher, "honest", true, [h](Link &link) {
    const uint64_t due = h->clock.due(Clock::now()) + 1;  // the header first
    while (h->sent.size() < due) {
      const uint64_t n = h->sent.size();
      const Bytes m = n == 0 ? avc_sequence_header(64)
                             : avc_frame(n % Honest::kKeyframeEvery == 1, Honest::kFrameBytes,
                                         static_cast<uint32_t>(n));
      const uint32_t timestamp = n == 0 ? 0 : static_cast<uint32_t>((n - 1) * 1000 / Honest::kFps);
      if (link.queue_media(media::kKindVideo, timestamp, m) != Result::Ok) return;
      h->sent.push_back(fnv1a(m));
    }
  });
  h->publisher = &run.last();
}

// One short line on what the honest player got.
std::string honest_verdict(const Honest &h) {
  size_t same = 0;
  while (same < h.sent.size() && same < h.got.size() && h.sent[same] == h.got[same]) ++same;
  std::string v;
  if (same == h.sent.size() && h.got.size() == h.sent.size()) {
    v = fmt::format("intact: all {} messages, in order", h.sent.size());
  } else if (same == h.got.size()) {
    v = fmt::format("NOT intact: got the first {} of {} messages, then nothing", same,
                    h.sent.size());
  } else {
    v = fmt::format("NOT intact: {} of {} messages in order, then {} that differ", same,
                    h.sent.size(), h.got.size() - same);
  }
  if (h.publisher != nullptr && h.publisher->unsent() > 0) {
    v += fmt::format(" (the publisher still held {} bytes)", h.publisher->unsent());
  }
  if (h.player != nullptr && h.player->failed()) {
    v += " (the player failed: " + h.player->failure() + ")";
  }
  return v;
}

// Loads. Each adds its connections to the run; the tool then drives them
// for the load's time. A new load is one function and one row of kLoads.

// Peers that send seek in a loop and never read the replies.
void commands_load(LoadRun &run) {
  for (int i = 0; i < 8; ++i) {
    const Bytes seek =
        command_body("seek", [](buffer::ByteBuffer &b) { (void)amf0::write_number(b, 0); });
    run.add(Link::Role::Player, "idle" + std::to_string(i), false, [seek](Link &link) {
      while (link.unsent() < kRefillBelow && link.queue_stream_command(seek) == Result::Ok) {
      }
    });
  }
}

// Publishers that cache large sequence headers and keyframes, then replace
// them with tiny ones, over and over.
void cache_load(LoadRun &run) {
  auto big_header = std::make_shared<Bytes>(avc_sequence_header(64 * 1024 - 13));
  auto big_key = std::make_shared<Bytes>(avc_keyframe(2 * 1024 * 1024));
  auto small_header = std::make_shared<Bytes>(avc_sequence_header(20));
  auto small_key = std::make_shared<Bytes>(avc_keyframe(16));
  for (int i = 0; i < 8; ++i) {
    auto step = std::make_shared<uint32_t>(0);
    // A whole round at a time, so the load always ends on the tiny ones.
    run.add(Link::Role::Publisher, "cache" + std::to_string(i), true, [=](Link &link) {
      for (const Bytes *part :
           {big_header.get(), big_key.get(), small_header.get(), small_key.get()}) {
        (void)link.queue_media(media::kKindVideo, (*step)++ * 40, *part);
      }
    });
  }
}

// A format-0 chunk header with a one-byte basic header, timestamp 0, that
// starts a video message of `size` bytes on `stream_id`.
void put_video_header(Bytes &out, uint8_t csid, uint32_t size, uint32_t stream_id) {
  out.push_back(csid);
  out.insert(out.end(), {0, 0, 0});
  out.push_back(static_cast<uint8_t>(size >> 16));
  out.push_back(static_cast<uint8_t>(size >> 8));
  out.push_back(static_cast<uint8_t>(size));
  out.push_back(9);
  uint8_t stream[4];
  chunk::wire::store_u32le(stream, stream_id);
  out.insert(out.end(), stream, stream + 4);
}

// Connections whose chunks declare 4 MiB messages: eight first chunks of
// 140 bytes on chunk streams 10 to 17, then the same format-0 headers over
// and over, each declaring its message anew.
void chunks_load(LoadRun &run) {
  constexpr uint32_t kDeclared = 4 * 1024 * 1024;
  constexpr size_t kChunk = 128;
  for (int i = 0; i < 64; ++i) {
    run.add(Link::Role::Player, "chunks" + std::to_string(i), true, [](Link &link) {
      Bytes round;
      for (uint8_t csid = 10; csid < 18; ++csid) {
        put_video_header(round, csid, kDeclared, link.stream_id());
        round.resize(round.size() + kChunk, 0x27);
      }
      (void)link.queue_raw(round);
    });
  }
}

// 64 publishers, four from each of 16 addresses, that each send a small
// keyframe (so they count as publishing) and then eight video messages on
// chunk streams 10 to 17 that declare 4 MiB and stop 64 KiB short, and hold
// them: 2 GiB of partly received messages if the server kept them all.
void partial_load(LoadRun &run) {
  constexpr uint32_t kDeclared = chunk::state::kMaxMessage;
  static constexpr size_t kHeld = kDeclared - 64 * 1024;
  constexpr uint8_t kMessages = 8;
  static constexpr size_t kChunk = Link::kPublisherChunkSize;
  for (uint32_t i = 0; i < 64; ++i) {
    in_addr source{};
    source.s_addr = htonl(INADDR_LOOPBACK + 150 + i / 4);
    // The message being sent and the bytes of it queued so far.
    auto message = std::make_shared<uint8_t>(0);
    auto queued = std::make_shared<size_t>(0);
    run.add(
        Link::Role::Publisher, "partial" + std::to_string(i), true,
        [message, queued](Link &link) {
          if (*message == 0 && *queued == 0) {
            (void)link.queue_media(media::kKindVideo, 0, avc_sequence_header(64));
            (void)link.queue_media(media::kKindVideo, 0, avc_frame(true, 1024, 0));
          }
          Bytes round;
          while (*message < kMessages && round.size() < kRefillBelow) {
            const uint8_t csid = static_cast<uint8_t>(10 + *message);
            if (*queued == 0) {
              put_video_header(round, csid, kDeclared, link.stream_id());
            } else {
              round.push_back(static_cast<uint8_t>(0xC0 | csid));  // format 3
            }
            const size_t n = std::min(kChunk, kHeld - *queued);
            round.resize(round.size() + n, 0x27);
            *queued += n;
            if (*queued == kHeld) {
              ++*message;
              *queued = 0;
            }
          }
          if (!round.empty()) (void)link.queue_raw(round);
        },
        {}, source);
  }
}

// Never-reading players of one stream, from the benchmarks' spread of
// addresses.
void add_stalled_players(LoadRun &run, const std::string &stream, int n) {
  for (int i = 0; i < n; ++i) run.add(Link::Role::Player, stream, false, kNoRefill);
}

// A publisher that sends @setDataFrame onMetaData of the largest message
// the server takes (4 MiB) in a loop, each followed by a small frame (a
// publisher that sends no media is closed as one that never started), and
// 40 players that never read, four from each of ten addresses.
void metadata_load(LoadRun &run) {
  auto metadata = std::make_shared<Bytes>(big_metadata(chunk::state::kMaxMessage));
  auto step = std::make_shared<uint32_t>(0);
  run.add(Link::Role::Publisher, "metadata", true, [metadata, step](Link &link) {
    if (*step == 0) (void)link.queue_media(media::kKindVideo, 0, avc_sequence_header(64));
    const uint32_t timestamp = *step * 40;
    (void)link.queue_media(media::kKindData, timestamp, *metadata);
    (void)link.queue_media(media::kKindVideo, timestamp, avc_frame(*step == 0, 1024, *step));
    ++*step;
  });
  for (uint32_t i = 0; i < 40; ++i) {
    in_addr source{};
    source.s_addr = htonl(INADDR_LOOPBACK + 100 + i / 4);
    run.add(Link::Role::Player, "metadata", false, kNoRefill, {}, source);
  }
}

// A publisher that sends valid 1 MiB AVC sequence headers in a loop (too
// big to cache, so each is relayed only), and 4 players that never read.
void headers_load(LoadRun &run) {
  auto header = std::make_shared<Bytes>(avc_sequence_header(1024 * 1024));
  auto step = std::make_shared<uint32_t>(0);
  run.add(Link::Role::Publisher, "headers", true, [header, step](Link &link) {
    (void)link.queue_media(media::kKindVideo, (*step)++ * 40, *header);
  });
  add_stalled_players(run, "headers", 4);
}

// Video of a sequence header, then frames of frame_bytes with a keyframe
// every 2 s at 25 frames a second; at real time or as fast as the server
// takes it.
std::function<void(Link &)> video_refill(size_t frame_bytes, bool real_time) {
  constexpr int kFps = 25;
  constexpr uint64_t kKeyframeEvery = 2 * kFps;
  auto clock = std::make_shared<FrameClock>(kFps);
  auto sent = std::make_shared<uint64_t>(0);
  return [=](Link &link) {
    if (*sent == 0) {
      if (link.queue_media(media::kKindVideo, 0, avc_sequence_header(64)) != Result::Ok) return;
      ++*sent;
    }
    const uint64_t due = real_time ? clock->due(Clock::now()) + 1 : *sent + 1;
    while (*sent < due || (!real_time && link.unsent() < kRefillBelow)) {
      const uint64_t frame = *sent - 1;
      const Bytes m =
          avc_frame(frame % kKeyframeEvery == 0, frame_bytes, static_cast<uint32_t>(frame));
      if (link.queue_media(media::kKindVideo, static_cast<uint32_t>(frame * 1000 / kFps), m) !=
          Result::Ok) {
        return;
      }
      ++*sent;
    }
  };
}

// A 4 MB/s stream at real time (25 frames of 160 kB a second) and 12
// players that never read.
void rate_load(LoadRun &run) {
  run.add(Link::Role::Publisher, "rate", true, video_refill(160'000, true));
  add_stalled_players(run, "rate", 12);
}

// A publisher that sends 64 KiB frames as fast as the server takes them,
// and 40 players that never read.
void fast_load(LoadRun &run) {
  run.add(Link::Role::Publisher, "fast", true, video_refill(64 * 1024, false));
  add_stalled_players(run, "fast", 40);
}

struct Load {
  const char *name;
  const char *what;
  void (*add)(LoadRun &run);
  // The load is about kavrel's budget for partly received messages, which
  // its summary shows beside the growth.
  bool partial_budget = false;
};

const Load kLoads[] = {
    {"commands", "8 peers send seek in a loop and never read", &commands_load},
    {"cache", "8 publishers replace 64 KiB headers and 2 MiB keyframes with tiny ones",
     &cache_load},
    {"chunks", "64 peers declare 4 MiB messages in 140-byte first chunks, again and again",
     &chunks_load},
    {"partial",
     "64 publishers from 16 addresses each hold 8 messages that declare 4 MiB, 64 KiB short",
     &partial_load, true},
    {"metadata", "4 MiB onMetaData in a loop, 40 players (4 per address) that never read",
     &metadata_load},
    {"headers", "1 MiB AVC sequence headers in a loop, 4 players that never read", &headers_load},
    {"rate", "a 4 MB/s stream at real time, 12 players that never read", &rate_load},
    {"fast", "64 KiB frames as fast as the server takes them, 40 players that never read",
     &fast_load},
};

struct Memory {
  double rss_mib = 0;
  double hwm_mib = 0;
  double vm_peak_mib = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") m.rss_mib = kib / 1024;
    if (key == "VmHWM:") m.hwm_mib = kib / 1024;
    if (key == "VmPeak:") m.vm_peak_mib = kib / 1024;
  }
  return m;
}

// Close lines in the server's log so far.
size_t close_lines(const std::string &log_path) {
  std::ifstream in(log_path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(": closed in state ") != std::string::npos ? 1 : 0;
  return n;
}

struct Options {
  std::vector<std::string> loads;
  std::vector<ServerKind> servers = {ServerKind::Kavrel};
  double seconds = 8;
  double settle = 2;
  ServerPaths paths{KAVREL_RELAY_PATH};
  bool keep = false;
};

void usage(FILE *out) {
  fmt::print(out,
             "usage: hostile_rss [options]\n"
             "\n"
             "Starts kavrel-relay (or nginx-rtmp), runs each named hostile load against it over\n"
             "loopback and prints the server's resident memory before the load, at its end,\n"
             "its peak (VmHWM), the growth to that peak, and what stays once the load's\n"
             "connections are gone, with the peak of its virtual size (VmPeak) and the load's\n"
             "connections that the server closed while it ran. Beside every load an honest\n"
             "publisher sends numbered frames at real time on a stream of its own to an\n"
             "honest player; the tool says whether that player got every message, in order.\n"
             "\n"
             "loads:\n");
  for (const Load &l : kLoads) fmt::print(out, "  {:<10} {}\n", l.name, l.what);
  fmt::print(out,
             "\n"
             "options:\n"
             "  --load LIST         loads to run, comma-separated (default all)\n"
             "  --seconds S         length of each load (default 8)\n"
             "  --settle S          wait after the load before the last reading (default 2)\n"
             "  --servers LIST      kavrel, nginx or kavrel,nginx (default kavrel)\n"
             "  --relay PATH        kavrel-relay (default the build tree's)\n"
             "  --nginx PATH        nginx (default /usr/sbin/nginx)\n"
             "  --rtmp-module PATH  nginx's RTMP module\n"
             "                      (default /usr/lib/nginx/modules/ngx_rtmp_module.so)\n"
             "  --keep              keep the work directory (the servers' logs)\n"
             "  -h, --help          this text\n");
}

bool parse_servers(const std::string &value, std::vector<ServerKind> &out) {
  out.clear();
  std::stringstream list(value);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item == "kavrel") {
      out.push_back(ServerKind::Kavrel);
    } else if (item == "nginx") {
      out.push_back(ServerKind::Nginx);
    } else {
      return false;
    }
  }
  return !out.empty();
}

bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      exit(0);
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--load" && has_value) {
      std::stringstream list(argv[++i]);
      std::string name;
      while (std::getline(list, name, ',')) o.loads.push_back(name);
    } else if ((arg == "--seconds" || arg == "--settle") && has_value) {
      char *end = nullptr;
      const double v = std::strtod(argv[++i], &end);
      if (end == nullptr || *end != '\0' || !(v > 0)) return false;
      (arg == "--seconds" ? o.seconds : o.settle) = v;
    } else if (arg == "--servers" && has_value) {
      if (!parse_servers(argv[++i], o.servers)) return false;
    } else if (arg == "--relay" && has_value) {
      o.paths.relay = argv[++i];
    } else if (arg == "--nginx" && has_value) {
      o.paths.nginx = argv[++i];
    } else if (arg == "--rtmp-module" && has_value) {
      o.paths.rtmp_module = argv[++i];
    } else {
      return false;
    }
  }
  if (o.loads.empty()) {
    for (const Load &l : kLoads) o.loads.push_back(l.name);
  }
  return true;
}

const Load *find_load(const std::string &name) {
  for (const Load &l : kLoads) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// The process that holds the connections: nginx's worker under its master.
pid_t serving_pid(ServerKind kind, const test::Process &server) {
  if (kind == ServerKind::Nginx) {
    const std::vector<pid_t> children = server.children();
    if (!children.empty()) return children.front();
  }
  return server.pid();
}

// The server is started for this many connections; every load has fewer.
constexpr int kLoadClients = 256;

// One load against a fresh server; false when it could not run.
bool run_load(const Load &load, ServerKind kind, const Options &o, const std::string &dir) {
  test::Process server;
  uint16_t port = 0;
  std::string error;
  if (!start_server(kind, o.paths, kLoadClients, load.name, dir, server, port, error)) {
    fmt::print(stderr, "hostile_rss: {}: {}\n", load.name, error);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t pid = serving_pid(kind, server);
  const Memory before = memory_of(pid);
  // Only kavrel-relay writes a line per closed connection; the start-up
  // probe's connection has its close line already.
  const bool counts_closes = kind == ServerKind::Kavrel;
  const std::string log_path = fmt::format("{}/{}-{}.log", dir, server_name(kind), load.name);
  const size_t closed_before = close_lines(log_path);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LoadRun run(address);
  auto honest = std::make_shared<Honest>();
  add_honest(run, honest);
  load.add(run);
  if (!run.go_live(error)) {
    fmt::print(stderr, "hostile_rss: {}: set-up failed: {}\n", load.name, error);
    return false;
  }
  run.run(seconds(o.seconds));
  const size_t closed = close_lines(log_path) - closed_before;
  // What is queued goes out and the server gets to it, connections still up
  // (kept short: the server's 10-second rules end peers that do not read);
  // the honest player is given a little longer for the last frames.
  run.drain(std::chrono::seconds(1));
  run.serve_until([&honest] { return honest->complete(); }, std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Memory end = memory_of(pid);
  const uint64_t sent = run.sent_bytes();
  const size_t conns = run.size();
  const std::string verdict = honest_verdict(*honest);
  run.close();
  std::this_thread::sleep_for(seconds(o.settle));
  const Memory after = memory_of(pid);
  const bool alive = server.running();
  server.stop(SIGTERM, 5000);

  const double growth_mib = end.hwm_mib - before.rss_mib;
  fmt::print(
      "{:<10} {:>5} {:>9.1f} {:>6} {:>10.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}{}\n",
      load.name, conns, static_cast<double>(sent) / (1024 * 1024),
      counts_closes ? std::to_string(closed) : "-", before.rss_mib, end.rss_mib, end.hwm_mib,
      growth_mib, after.rss_mib, end.vm_peak_mib, alive ? "" : "  (the server died)");
  const std::string budget =
      load.partial_budget ? fmt::format(" (kavrel's budget for partly received messages {:.1f} MB)",
                                        static_cast<double>(server::kPartialMessageBudget) / 1e6)
                          : "";
  fmt::print("           peak RSS growth {:.1f} MB{}; honest stream {}\n",
             growth_mib * 1024 * 1024 / 1e6, budget, verdict);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage(stderr);
    return 2;
  }
  for (const std::string &name : o.loads) {
    if (find_load(name) == nullptr) {
      fmt::print(stderr, "hostile_rss: no load named {}\n", name);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir = (std::filesystem::temp_directory_path() / "hostile_rss.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    fmt::print(stderr, "hostile_rss: cannot make a work directory\n");
    return 1;
  }
  fmt::print("{} s per load, reading {} s after it\n", o.seconds, o.settle);
  int status = 0;
  for (ServerKind kind : o.servers) {
    fmt::print("\n{}", server_name(kind));
    std::string missing;
    if (kind == ServerKind::Nginx && !nginx_available(o.paths, missing)) {
      fmt::print(": skipped, {}\n", missing);
      continue;
    }
    fmt::print(" ({}{})\n\n", kind == ServerKind::Kavrel ? o.paths.relay : o.paths.nginx,
               kind == ServerKind::Nginx ? ", its worker measured" : "");
    fmt::print("{:<10} {:>5} {:>9} {:>6} {:>10} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "load", "conns",
               "sent MiB", "closed", "RSS before", "RSS end", "peak HWM", "growth", "RSS after",
               "peak VM");
    const std::string server_dir = fmt::format("{}/{}", dir, server_name(kind));
    for (const std::string &name : o.loads) {
      std::error_code ec;
      std::filesystem::create_directories(server_dir, ec);
      if (!run_load(*find_load(name), kind, o, server_dir)) status = 1;
    }
  }
  fmt::print(
      "\nMiB of the server process. RSS end: at the load's end, its connections still up;\n"
      "growth: peak HWM less RSS before; RSS after: once they are gone; peak HWM and peak\n"
      "VM: VmHWM and VmPeak. conns: the load's connections with the honest pair; closed:\n"
      "those the server closed while the load ran. The honest stream is intact when its\n"
      "player got every video message its publisher sent, byte for byte and in order.\n");
  if (o.keep) {
    fmt::print("work directory kept: {}\n", dir);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return status;
}
