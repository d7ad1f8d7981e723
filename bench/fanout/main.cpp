// fanout_bench: one publisher's stream fanned out to N players by
// kavrel-relay and, when its Debian packages are installed, by nginx with
// its RTMP module, under the same load; prints a table per server and the
// ratios between them.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fanout/media.h"
#include "fanout/servers.h"
#include "fanout/trial.h"

namespace {

using namespace kavrel::fanout;

struct Options {
  std::vector<int> players = {1, 100, 1000, 2000};
  double window_s = 10;
  double warmup_s = 2;
  int threads = 4;
  int late_joiners = 5;
  int video_kbps = 3000;
  std::vector<ServerKind> servers = {ServerKind::Kavrel, ServerKind::Nginx};
  ServerPaths paths{KAVREL_RELAY_PATH, "/usr/sbin/nginx",
                    "/usr/lib/nginx/modules/ngx_rtmp_module.so"};
  bool keep = false;
};

void usage(FILE *out) {
  fmt::print(out,
             "usage: fanout_bench [options]\n"
             "\n"
             "Fans one real-time H.264/AAC stream out to N players through kavrel-relay and\n"
             "nginx-rtmp (when installed) and prints, per server and N: players that kept up,\n"
             "delivered MB/s, server CPU seconds per delivered GB, send-to-arrival latency and\n"
             "a late joiner's time to its first keyframe.\n"
             "\n"
             "columns: playing: players that got NetStream.Play.Start; kept up: players that\n"
             "received every frame in order from their first keyframe on, up to the last one\n"
             "sent; MB/s and CPU s/GB: over the window, payload bytes of all players and the\n"
             "server's CPU time (nginx: master and worker); p50/p99: publisher send to player\n"
             "arrival of the window's video frames; late KF: median and max over the late\n"
             "joiners (who come after the window) of play to first keyframe; late hdrs: late\n"
             "joiners that got metadata and both sequence headers first; harness: the busiest\n"
             "player thread's CPU share (near 100% the harness may be the limit).\n"
             "\n"
             "options:\n"
             "  --players N,N,...   player counts (default 1,100,1000,2000)\n"
             "  --window S          measured seconds per run (default 10)\n"
             "  --warmup S          seconds of streaming before the window (default 2)\n"
             "  --servers LIST      kavrel, nginx or kavrel,nginx (default both)\n"
             "  --relay PATH        kavrel-relay (default the build tree's)\n"
             "  --nginx PATH        nginx (default /usr/sbin/nginx)\n"
             "  --rtmp-module PATH  nginx's RTMP module\n"
             "                      (default /usr/lib/nginx/modules/ngx_rtmp_module.so)\n"
             "  --threads N         player threads (default 4)\n"
             "  --late-joiners N    late joiners per run (default 5)\n"
             "  --video-kbps N      video bit rate (default 3000)\n"
             "  --keep              keep the work directory (media, logs, nginx prefix)\n"
             "  -h, --help          this text\n");
}

bool parse_number(const std::string &text, double &out) {
  char *end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && out > 0;
}

bool parse_int(const std::string &text, int &out, int min) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool parse_options(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      exit(0);
    }
    if (arg == "--keep") {
      o.keep = true;
      continue;
    }
    std::string value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      fmt::print(stderr, "fanout_bench: {} needs a value\n", arg);
      return false;
    }
    bool good = true;
    if (arg == "--players") {
      o.players.clear();
      for (const std::string &item : split(value)) {
        int n = 0;
        good = good && parse_int(item, n, 1);
        o.players.push_back(n);
      }
    } else if (arg == "--window") {
      good = parse_number(value, o.window_s);
    } else if (arg == "--warmup") {
      good = parse_number(value, o.warmup_s);
    } else if (arg == "--servers") {
      o.servers.clear();
      for (const std::string &item : split(value)) {
        good = good && (item == "kavrel" || item == "nginx");
        o.servers.push_back(item == "kavrel" ? ServerKind::Kavrel : ServerKind::Nginx);
      }
    } else if (arg == "--relay") {
      o.paths.relay = value;
    } else if (arg == "--nginx") {
      o.paths.nginx = value;
    } else if (arg == "--rtmp-module") {
      o.paths.rtmp_module = value;
    } else if (arg == "--threads") {
      good = parse_int(value, o.threads, 1);
    } else if (arg == "--late-joiners") {
      good = parse_int(value, o.late_joiners, 0);
    } else if (arg == "--video-kbps") {
      good = parse_int(value, o.video_kbps, 100);
    } else {
      fmt::print(stderr, "fanout_bench: unknown option {}\n", arg);
      usage(stderr);
      return false;
    }
    if (!good) {
      fmt::print(stderr, "fanout_bench: bad value for {}: {}\n", arg, value);
      return false;
    }
  }
  return true;
}

// Every player is a socket here and one at the server.
void raise_file_limit(int players) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(players) + 256) {
    fmt::print(stderr, "fanout_bench: warning: open-file limit {} is low for {} players\n",
               static_cast<unsigned long long>(lim.rlim_cur), players);
  }
}

std::string late_text(const TrialResult &r, bool max) {
  std::vector<double> ms;
  for (const LateJoin &j : r.late) {
    if (j.keyed) ms.push_back(j.first_key_ms);
  }
  if (ms.empty()) return "-";
  std::sort(ms.begin(), ms.end());
  return fmt::format("{:.1f}", max ? ms.back() : ms[(ms.size() - 1) / 2]);
}

void print_header() {
  fmt::print("  {:>6} {:>8} {:>8} {:>9} {:>9} {:>8} {:>8} {:>10} {:>10} {:>9} {:>8}\n", "N",
             "playing", "kept up", "MB/s", "CPU s/GB", "p50 ms", "p99 ms", "late KF ms", "(max)",
             "late hdrs", "harness");
}

void print_row(const TrialResult &r) {
  if (!r.error.empty()) {
    fmt::print("  {:>6}   no figures: {}\n", r.players, r.error);
  } else {
    int headers = 0;
    for (const LateJoin &j : r.late) headers += j.headers_first ? 1 : 0;
    fmt::print(
        "  {:>6} {:>8} {:>8} {:>9.2f} {:>9.3f} {:>8.2f} {:>8.2f} {:>10} {:>10} {:>9} {:>7.0f}%\n",
        r.players, r.playing, r.kept_up, r.delivered_mb_s, r.cpu_s_per_gb, r.p50_ms, r.p99_ms,
        late_text(r, false), late_text(r, true), fmt::format("{}/{}", headers, r.late.size()),
        100 * r.harness_load);
  }
  for (const std::string &note : r.notes) fmt::print("  {:>6}   note: {}\n", "", note);
  std::fflush(stdout);
}

kavrel::Duration duration_of(double seconds) {
  return std::chrono::duration_cast<kavrel::Duration>(std::chrono::duration<double>(seconds));
}

TrialOptions trial_options(const Options &o, int players) {
  TrialOptions t;
  t.players = players;
  t.window = duration_of(o.window_s);
  t.warmup = duration_of(o.warmup_s);
  t.threads = o.threads;
  t.late_joiners = o.late_joiners;
  return t;
}

// The stream, made once and looped for as long as a run lasts. file holds
// the FLV bytes the schedule views.
bool make_schedule(const Options &o, const std::string &dir, std::vector<uint8_t> &file,
                   Schedule &schedule, MediaSpec &spec) {
  spec.video_kbps = o.video_kbps;
  std::string error;
  const std::string flv = dir + "/media.flv";
  if (!generate_flv(spec, flv, dir + "/ffmpeg.log", error)) {
    fmt::print(stderr, "fanout_bench: {}\n", error);
    return false;
  }
  std::ifstream in(flv, std::ios::binary);
  file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::vector<FlvTag> tags;
  const auto length =
      std::chrono::duration_cast<std::chrono::milliseconds>(stream_length(trial_options(o, 1)));
  if (parse_flv(file, tags) != kavrel::Result::Ok ||
      schedule.build(tags, static_cast<uint32_t>(length.count())) != kavrel::Result::Ok) {
    fmt::print(stderr, "fanout_bench: ffmpeg's FLV ({}) is not usable\n", flv);
    return false;
  }
  return true;
}

// A fresh server for each run, so no run inherits another's state.
TrialResult run_one(ServerKind kind, const Options &o, const Schedule &schedule,
                    const std::string &dir, int players) {
  Process server;
  uint16_t port = 0;
  TrialResult r;
  r.players = players;
  if (!start_server(kind, o.paths, players, dir, server, port, r.error)) return r;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r = run_trial(schedule, trial_options(o, players), address, server);
  server.stop(SIGTERM, 5000);
  if (!server.exited_cleanly() && r.error.empty()) {
    r.notes.push_back("the server stopped with " + server.status());
  }
  return r;
}

using Results = std::map<ServerKind, std::map<int, TrialResult>>;

// Per N where both servers gave figures: nginx's CPU per delivered GB over
// kavrel's, and both late joiners' times.
void print_comparison(const Options &o, Results &results) {
  const auto &kavrel_results = results[ServerKind::Kavrel];
  const auto &nginx_results = results[ServerKind::Nginx];
  bool header = false;
  for (int n : o.players) {
    const auto k = kavrel_results.find(n);
    const auto g = nginx_results.find(n);
    if (k == kavrel_results.end() || g == nginx_results.end() || !k->second.error.empty() ||
        !g->second.error.empty() || k->second.cpu_s_per_gb <= 0) {
      continue;
    }
    if (!header) {
      fmt::print(
          "\nkavrel-relay against nginx-rtmp (aims: CPU efficiency at least 3x, a late "
          "joiner's first keyframe under 50 ms)\n");
      fmt::print("  {:>6} {:>16} {:>24}\n", "N", "CPU efficiency", "late KF ms kavrel/nginx");
      header = true;
    }
    fmt::print("  {:>6} {:>15.2f}x {:>24}\n", n, g->second.cpu_s_per_gb / k->second.cpu_s_per_gb,
               late_text(k->second, false) + " / " + late_text(g->second, false));
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  signal(SIGPIPE, SIG_IGN);
  raise_file_limit(*std::max_element(o.players.begin(), o.players.end()));

  std::string dir = std::filesystem::temp_directory_path() / "kavrel-fanout-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    fmt::print(stderr, "fanout_bench: cannot make a work directory\n");
    return 1;
  }
  std::vector<uint8_t> file;
  Schedule schedule;
  MediaSpec spec;
  if (!make_schedule(o, dir, file, schedule, spec)) return 1;

  fmt::print("fan-out benchmark: one publisher, N players on loopback (127.0.0.2-254)\n");
  fmt::print(
      "media: {}x{} {} fps H.264 + AAC, {:.0f} kbit/s, keyframe every {} ms; window {} s after "
      "{} s of streaming; {} player threads; work dir {}\n",
      spec.width, spec.height, spec.fps, schedule.kbit_per_s(), schedule.keyframe_interval_ms(),
      o.window_s, o.warmup_s, o.threads, dir);

  std::string nginx_missing;
  const bool have_nginx = nginx_available(o.paths, nginx_missing);
  Results results;
  for (ServerKind kind : o.servers) {
    fmt::print("\n{}", server_name(kind));
    if (kind == ServerKind::Nginx && !have_nginx) {
      fmt::print(": skipped, {}\n", nginx_missing);
      continue;
    }
    fmt::print(" ({}, chunk size {})\n", kind == ServerKind::Kavrel ? o.paths.relay : o.paths.nginx,
               kServerChunkSize);
    print_header();
    for (int n : o.players) {
      TrialResult r = run_one(kind, o, schedule, dir, n);
      print_row(r);
      results[kind][n] = std::move(r);
    }
  }
  print_comparison(o, results);

  if (o.keep) {
    fmt::print("\nwork directory kept: {}\n", dir);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
