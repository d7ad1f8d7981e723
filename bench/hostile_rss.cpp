// hostile_rss: starts kavrel-relay, runs a named hostile load against it
// from outside over loopback, and prints the server's resident memory
// before the load, at its peak (VmHWM) and after the load has gone.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffer/byte_buffer.h"
#include "chunk/wire.h"
#include "fanout/link.h"
#include "fanout/servers.h"
#include "media/frame_info.h"
#include "message/amf0.h"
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

// One hostile connection: a link that goes live, then sends what its load's
// refill queues. A peer that does not read never takes what the server
// sends it after the set-up.
struct Peer {
  std::unique_ptr<Link> link;
  bool reads = true;
  std::function<void(Link &)> refill;
};

// The connections of one load and the loop that serves them.
class LoadRun {
 public:
  explicit LoadRun(const sockaddr_in &server) : server_(server) {}

  void add(Link::Role role, std::string stream, bool reads, std::function<void(Link &)> refill) {
    Peer p;
    p.link = std::make_unique<Link>(role, std::move(stream));
    p.reads = reads;
    p.refill = std::move(refill);
    (void)p.link->open(server_, player_source(peers_.size()), Clock::now());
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
        if (p.link->unsent() < kRefillBelow) p.refill(*p.link);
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

// A legacy AVC sequence header whose record holds one SPS of sps_length
// bytes and one PPS: valid, so the relay caches it.
Bytes avc_sequence_header(size_t sps_length) {
  Bytes b = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1};
  put_u16(b, sps_length);
  b.push_back(0x67);
  b.resize(b.size() + sps_length - 1, 0x1F);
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
  auto big_header = std::make_shared<Bytes>(avc_sequence_header(64 * 1024 - 30));
  auto big_key = std::make_shared<Bytes>(avc_keyframe(2 * 1024 * 1024));
  auto small_header = std::make_shared<Bytes>(avc_sequence_header(3));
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
        round.push_back(csid);                 // format 0, one-byte basic header
        round.insert(round.end(), {0, 0, 0});  // timestamp
        round.push_back(static_cast<uint8_t>(kDeclared >> 16));
        round.push_back(static_cast<uint8_t>(kDeclared >> 8));
        round.push_back(static_cast<uint8_t>(kDeclared));
        round.push_back(9);  // video
        uint8_t stream[4];
        chunk::wire::store_u32le(stream, link.stream_id());
        round.insert(round.end(), stream, stream + 4);
        round.resize(round.size() + kChunk, 0x27);
      }
      (void)link.queue_raw(round);
    });
  }
}

struct Load {
  const char *name;
  const char *what;
  void (*add)(LoadRun &run);
};

const Load kLoads[] = {
    {"commands", "8 peers send seek in a loop and never read", &commands_load},
    {"cache", "8 publishers replace 64 KiB headers and 2 MiB keyframes with tiny ones",
     &cache_load},
    {"chunks", "64 peers declare 4 MiB messages in 140-byte first chunks, again and again",
     &chunks_load},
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
  double seconds = 8;
  double settle = 2;
  std::string relay = KAVREL_RELAY_PATH;
  bool keep = false;
};

void usage(FILE *out) {
  fmt::print(out,
             "usage: hostile_rss [options]\n"
             "\n"
             "Starts kavrel-relay, runs each named hostile load against it over loopback and\n"
             "prints the server's resident memory before the load, at its end, its peak\n"
             "(VmHWM) and what stays once the load's connections are gone, with the peak of\n"
             "its virtual size (VmPeak) and the load's connections that the server closed\n"
             "while the load ran.\n"
             "\n"
             "loads:\n");
  for (const Load &l : kLoads) fmt::print(out, "  {:<10} {}\n", l.name, l.what);
  fmt::print(out,
             "\n"
             "options:\n"
             "  --load LIST     loads to run, comma-separated (default all)\n"
             "  --seconds S     length of each load (default 8)\n"
             "  --settle S      wait after the load before the last reading (default 2)\n"
             "  --relay PATH    kavrel-relay (default the build tree's)\n"
             "  --keep          keep the work directory (the server's logs)\n"
             "  -h, --help      this text\n");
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
    } else if (arg == "--relay" && has_value) {
      o.relay = argv[++i];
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

// One load against a fresh server; false when it could not run.
bool run_load(const Load &load, const Options &o, const std::string &dir) {
  test::Process server;
  uint16_t port = 0;
  std::string error;
  const ServerPaths paths{o.relay, "", ""};
  if (!start_server(ServerKind::Kavrel, paths, 64, load.name, dir, server, port, error)) {
    fmt::print(stderr, "hostile_rss: {}: {}\n", load.name, error);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Memory before = memory_of(server.pid());
  const std::string log_path = dir + "/" + load.name + "/kavrel-relay-64.log";
  // The start-up probe's connection has its close line already.
  const size_t closed_before = close_lines(log_path);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LoadRun run(address);
  load.add(run);
  if (!run.go_live(error)) {
    fmt::print(stderr, "hostile_rss: {}: set-up failed: {}\n", load.name, error);
    return false;
  }
  run.run(seconds(o.seconds));
  const size_t closed = close_lines(log_path) - closed_before;
  // What is queued goes out and the server gets to it, connections still up
  // (kept short: the server's 10-second rules end peers that do not read).
  run.drain(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Memory end = memory_of(server.pid());
  const uint64_t sent = run.sent_bytes();
  const size_t conns = run.size();
  run.close();
  std::this_thread::sleep_for(seconds(o.settle));
  const Memory after = memory_of(server.pid());
  const bool alive = server.running();
  server.stop(SIGTERM, 5000);

  fmt::print("{:<10} {:>5} {:>9.1f} {:>6} {:>10.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}{}\n",
             load.name, conns, static_cast<double>(sent) / (1024 * 1024), closed, before.rss_mib,
             end.rss_mib, end.hwm_mib, after.rss_mib, end.vm_peak_mib,
             alive ? "" : "  (the server died)");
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
  fmt::print("kavrel-relay: {}\n{} s per load, reading {} s after it\n\n", o.relay, o.seconds,
             o.settle);
  fmt::print("{:<10} {:>5} {:>9} {:>6} {:>10} {:>9} {:>9} {:>9} {:>9}\n", "load", "conns",
             "sent MiB", "closed", "RSS before", "RSS end", "peak HWM", "RSS after", "peak VM");
  int status = 0;
  for (const std::string &name : o.loads) {
    std::error_code ec;
    std::filesystem::create_directories(dir + "/" + name, ec);
    if (!run_load(*find_load(name), o, dir)) status = 1;
  }
  fmt::print(
      "\nMiB of the server process. RSS end: at the load's end, its connections still up;\n"
      "RSS after: once they are gone; peak HWM and peak VM: VmHWM and VmPeak. closed: the\n"
      "load's connections that the server closed while it ran.\n");
  if (o.keep) {
    fmt::print("work directory kept: {}\n", dir);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return status;
}
