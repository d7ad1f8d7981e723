// fanout_bench: one publisher's stream fanned out to N players, or many
// low-bitrate streams with a few players each, by kavrel-relay and, when its
// Debian packages are installed, by nginx with its RTMP module, under the
// same load; prints a table per server and the ratios between them.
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
#include <utility>
#include <vector>

#include "fanout/media.h"
#include "fanout/servers.h"
#include "fanout/trial.h"

namespace {

using namespace kavrel::fanout;

// The many-streams load's media: a small, low-bitrate picture.
constexpr int kManyWidth = 640;
// Used only with --streams: make_schedule overrides the size in MediaSpec with these two, while
// the one-stream load keeps MediaSpec's own width and height. The help text spells out 640x360, so
// it has to change along with them.
constexpr int kManyHeight = 360;
// Video alone, in kbit/s, and only the fallback when --video-kbps is not given. The help text
// repeats this number too.
constexpr int kManyVideoKbps = 315;

// What the command line asked for, with the defaults of a plain run. An empty streams list means
// the one-stream load and a filled one the many-streams load; the rest of the code tests that list
// rather than a separate mode flag, so nothing else may fill it.
struct Options {
  std::vector<int> players = {1, 100, 1000, 2000};
  // Given: the many-streams load, a run per stream count and players per
  // stream.
  std::vector<int> streams;
  std::vector<int> players_per_stream = {2};
  double window_s = 10;
  double warmup_s = 2;
  int threads = 4;
  int publisher_threads = 2;
  int late_joiners = 5;
  // Zero can stand for "not given" because --video-kbps accepts nothing below 100. parse_options
  // replaces it once the load is known, so later code sees a real rate.
  int video_kbps = 0;  // 0: the load's own
  // Which load's own options were given, to refuse a mix.
  bool one_stream_options = false;
  bool many_streams_options = false;
  std::vector<ServerKind> servers = {ServerKind::Kavrel, ServerKind::Nginx};
  ServerPaths paths{KAVREL_RELAY_PATH};
  bool keep = false;
};

// Help that was asked for goes to stdout, and help after an unknown option to stderr. The defaults
// in this text are typed out by hand, so a changed default in Options, or in the bit rate chosen
// at the end of parse_options, has to be changed here as well.
void usage(FILE *out) {
  fmt::print(out,
             "usage: fanout_bench [options]\n"
             "       fanout_bench --streams S,S,... [--players-per-stream P,P,...] [options]\n"
             "\n"
             "Fans one real-time H.264/AAC stream out to N players through kavrel-relay and\n"
             "nginx-rtmp (when installed) and prints, per server and N: players that kept up,\n"
             "delivered MB/s, server CPU seconds per delivered GB, send-to-arrival latency and\n"
             "a late joiner's time to its first keyframe.\n"
             "\n"
             "With --streams, the many-streams load instead: S publishers, one stream each\n"
             "(640x360, about 460 kbit/s, their starts spread over one keyframe interval),\n"
             "driven from a few threads, and P players per stream; per server, S and P it\n"
             "prints the server's CPU in cores, players that kept up (of S x P), delivered\n"
             "MB/s and send-to-arrival latency.\n"
             "\n"
             "columns: playing: players that got NetStream.Play.Start; kept up: players that\n"
             "received every frame in order from their first keyframe on, up to the last one\n"
             "sent; MB/s and CPU s/GB: over the window, payload bytes of all players and the\n"
             "server's CPU time (nginx: master and worker); p50/p99: publisher send to player\n"
             "arrival of the window's video frames; late KF: median and max over the late\n"
             "joiners (who come after the window) of play to first keyframe; late hdrs: late\n"
             "joiners that got metadata and both sequence headers first; harness: the busiest\n"
             "player thread's CPU share (near 100% the harness may be the limit).\n"
             "many-streams columns: publishing: publishers that got NetStream.Publish.Start;\n"
             "cores: the server's CPU seconds per second over the window; lag ms: 99th\n"
             "percentile of how late the publishers sent the window's messages against the\n"
             "schedule (the server holds back a publisher it does not read from); harness: the\n"
             "busiest player or publisher thread's CPU share; the others as above.\n"
             "\n"
             "options:\n"
             "  --players N,N,...   player counts (default 1,100,1000,2000)\n"
             "  --streams S,S,...   the many-streams load with these stream counts\n"
             "  --players-per-stream P,P,...\n"
             "                      with --streams: players per stream (default 2)\n"
             "  --window S          measured seconds per run (default 10)\n"
             "  --warmup S          seconds of streaming before the window (default 2)\n"
             "  --servers LIST      kavrel, nginx or kavrel,nginx (default both)\n"
             "  --relay PATH        kavrel-relay (default the build tree's)\n"
             "  --nginx PATH        nginx (default /usr/sbin/nginx)\n"
             "  --rtmp-module PATH  nginx's RTMP module\n"
             "                      (default /usr/lib/nginx/modules/ngx_rtmp_module.so)\n"
             "  --threads N         player threads (default 4)\n"
             "  --publisher-threads N\n"
             "                      with --streams: publisher threads (default 2)\n"
             "  --late-joiners N    late joiners per run (default 5; none with --streams)\n"
             "  --video-kbps N      video bit rate (default 3000; with --streams 315)\n"
             "  --keep              keep the work directory (media, logs, nginx prefix)\n"
             "  -h, --help          this text\n");
}

// Accepts the text only if strtod consumed all of it and the result is above zero: "2.5" passes,
// while "10s", "0", "-1" and an empty string do not. out is written even when the answer is false,
// so a caller must not use it then.
bool parse_number(const std::string &text, double &out) {
  char *end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && out > 0;
}

// Takes a whole decimal number from min to 1000000, and leaves out untouched on failure. The
// ceiling keeps the value well within an int, so the cast below cannot change it.
bool parse_int(const std::string &text, int &out, int min) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// Empty items are kept rather than dropped: "1,,5" gives "1", "" and "5", and an empty list gives
// one empty string. The callers then refuse the empty item, so a stray comma is an error and not
// silently ignored.
std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // For the last item comma is npos, and comma - start is then a huge length that substr cuts to
    // the end of the string.
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// A comma-separated list of counts of at least 1.
bool parse_list(const std::string &value, std::vector<int> &out) {
  // A given list replaces the default instead of adding to it.
  out.clear();
  bool good = true;
  for (const std::string &item : split(value)) {
    int n = 0;
    // Once one item is bad, good stays false and the later items are not parsed; they go in as 0.
    // The list is therefore usable only when the function returns true.
    good = good && parse_int(item, n, 1);
    out.push_back(n);
  }
  return good;
}

// Fills o from the arguments and returns false after printing the reason, which main turns into
// exit status 2. An option given twice takes its last value. Checks that involve several options
// wait until the loop has ended, so the order of options on the command line does not matter.
bool parse_options(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      exit(0);
    }
    // Like --help, this takes no value, so it must be handled before the code below, which would
    // otherwise swallow the next argument as its value.
    if (arg == "--keep") {
      o.keep = true;
      continue;
    }
    std::string value;
    // Both "--players=1,10" and "--players 1,10" work. Only the first equals sign splits, so a
    // path that contains one survives: "--relay=/a=b" gives "/a=b".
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
      good = parse_list(value, o.players);
      o.one_stream_options = true;
    } else if (arg == "--streams") {
      good = parse_list(value, o.streams);
    } else if (arg == "--players-per-stream") {
      good = parse_list(value, o.players_per_stream);
      o.many_streams_options = true;
    } else if (arg == "--publisher-threads") {
      good = parse_int(value, o.publisher_threads, 1);
      o.many_streams_options = true;
    } else if (arg == "--window") {
      good = parse_number(value, o.window_s);
    } else if (arg == "--warmup") {
      good = parse_number(value, o.warmup_s);
    } else if (arg == "--servers") {
      o.servers.clear();
      for (const std::string &item : split(value)) {
        good = good && (item == "kavrel" || item == "nginx");
        // An unknown name is stored as nginx here, but good is already false by then, so the whole
        // option is refused and the entry is never used. The order of the names is the order in
        // which the servers are run.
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
      o.one_stream_options = true;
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
  // --streams is what selects the load, so its companion options mean nothing without it. They are
  // refused rather than ignored, since the run would otherwise measure something other than what
  // was asked for.
  if (o.streams.empty() && o.many_streams_options) {
    fmt::print(stderr,
               "fanout_bench: --players-per-stream and --publisher-threads need --streams\n");
    return false;
  }
  if (!o.streams.empty() && o.one_stream_options) {
    fmt::print(stderr,
               "fanout_bench: --players and --late-joiners are for the one-stream load; with "
               "--streams, give --players-per-stream\n");
    return false;
  }
  // Chosen only now because the default depends on the load, and --streams may come after any
  // other option.
  if (o.video_kbps == 0) o.video_kbps = o.streams.empty() ? 3000 : kManyVideoKbps;
  return true;
}

// Every player and publisher is a socket here and one at the server.
void raise_file_limit(int clients) {
  // Raises the soft limit to the hard one, which needs no privilege. Child processes inherit
  // limits, so main calls this before any server starts.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // The 256 leaves room for descriptors other than the clients' sockets. With 2000 players and one
  // publisher, clients is 2001 and the warning appears below 2257. It is only a warning: the run
  // goes on.
  if (lim.rlim_cur < static_cast<rlim_t>(clients) + 256) {
    fmt::print(stderr, "fanout_bench: warning: open-file limit {} is low for {} connections\n",
               static_cast<unsigned long long>(lim.rlim_cur), clients);
  }
}

// The median, or the maximum if max is set, of the time to the first keyframe over the late
// joiners that got one; "-" if none did. Those without a keyframe are left out, so the figure says
// nothing about how many failed.
std::string late_text(const TrialResult &r, bool max) {
  std::vector<double> ms;
  for (const LateJoin &j : r.late) {
    if (j.keyed) ms.push_back(j.first_key_ms);
  }
  if (ms.empty()) return "-";
  std::sort(ms.begin(), ms.end());
  // For an even count this picks the lower of the two middle values instead of averaging them: of
  // 10, 20, 30 and 40 the index is (4 - 1) / 2 = 1, giving 20.
  return fmt::format("{:.1f}", max ? ms.back() : ms[(ms.size() - 1) / 2]);
}

// The widths here and in print_row must match column by column. The percent sign after the harness
// figure takes one place, so a width of 7 there answers the 8 here.
void print_header() {
  fmt::print("  {:>6} {:>8} {:>8} {:>9} {:>9} {:>8} {:>8} {:>10} {:>10} {:>9} {:>8}\n", "N",
             "playing", "kept up", "MB/s", "CPU s/GB", "p50 ms", "p99 ms", "late KF ms", "(max)",
             "late hdrs", "harness");
}

// A failed run still gets a row, with its error in place of figures, so the table shows that it
// was tried. Notes follow in either case. A run without late joiners shows "-" for both times and
// 0/0 for the headers.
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
  // Stdout is fully buffered when it goes to a file or a pipe; flushing per row lets a long
  // benchmark be followed as its runs finish.
  std::fflush(stdout);
}

void print_many_header() {
  fmt::print("  {:>7} {:>4} {:>8} {:>10} {:>8} {:>8} {:>8} {:>7} {:>8} {:>8} {:>7} {:>8}\n",
             "streams", "P", "players", "publishing", "playing", "kept up", "MB/s", "cores",
             "p50 ms", "p99 ms", "lag ms", "harness");
}

// r.players is the count per stream here, so the players column shows the product: 200 streams
// with 2 players each print 400, which is what playing and kept up are to be read against.
void print_many_row(const TrialResult &r) {
  if (!r.error.empty()) {
    fmt::print("  {:>7} {:>4}   no figures: {}\n", r.streams, r.players, r.error);
  } else {
    fmt::print(
        "  {:>7} {:>4} {:>8} {:>10} {:>8} {:>8} {:>8.2f} {:>7.3f} {:>8.2f} {:>8.2f} {:>7.2f} "
        "{:>7.0f}%\n",
        r.streams, r.players, r.streams * r.players, r.publishing, r.playing, r.kept_up,
        r.delivered_mb_s, r.server_cores, r.p50_ms, r.p99_ms, r.send_lag_p99_ms,
        100 * std::max(r.harness_load, r.publisher_load));
  }
  // The 12 spans the first two columns and the space between them, 7 + 1 + 4, so a note lines up
  // with the figures.
  for (const std::string &note : r.notes) fmt::print("  {:>12}   note: {}\n", "", note);
  std::fflush(stdout);
}

// Going through a floating-point duration keeps fractions: half a second stays 500 ms, where a
// conversion by whole seconds would lose it.
kavrel::Duration duration_of(double seconds) {
  return std::chrono::duration_cast<kavrel::Duration>(std::chrono::duration<double>(seconds));
}

// One keyframe interval of the media, over which the many streams' starts
// are spread.
kavrel::Duration gop_length(const MediaSpec &spec) {
  // Multiplying before dividing matters, as these are integers: 50 frames at 30 fps give 50000 /
  // 30 = 1666 ms, while 50 / 30 first would give 1000 ms. Any remainder under a millisecond is
  // dropped.
  return std::chrono::milliseconds(1000 * spec.gop_frames / spec.fps);
}

// Turns the command line into the settings of one run. make_schedule uses it too, to work out how
// long the media must last, so a setting that lengthens a run reaches both the schedule and the
// trial through here.
TrialOptions trial_options(const Options &o, const MediaSpec &spec, int streams, int players) {
  TrialOptions t;
  t.streams = streams;
  t.players = players;
  t.window = duration_of(o.window_s);
  t.warmup = duration_of(o.warmup_s);
  t.threads = o.threads;
  // Tests the option list and not the streams argument, because a many-streams run may have just
  // one stream and must still be driven as that load. The fields set in only one branch keep
  // TrialOptions' defaults in the other.
  if (o.streams.empty()) {
    t.late_joiners = o.late_joiners;
  } else {
    t.stagger = gop_length(spec);
    t.publisher_threads = o.publisher_threads;
    t.late_joiners = 0;
  }
  return t;
}

// The stream, made once and looped for as long as a run lasts; every stream
// of the many-streams load sends the same. file holds the FLV bytes the
// schedule views.
bool make_schedule(const Options &o, const std::string &dir, std::vector<uint8_t> &file,
                   Schedule &schedule, MediaSpec &spec) {
  // spec is an output as well: the caller prints it and passes it on to every run, so the size and
  // rate settled here must be in place before the first trial_options call below.
  spec.video_kbps = o.video_kbps;
  if (!o.streams.empty()) {
    spec.width = kManyWidth;
    spec.height = kManyHeight;
  }
  std::string error;
  const std::string flv = dir + "/media.flv";
  if (!generate_flv(spec, flv, dir + "/ffmpeg.log", error)) {
    fmt::print(stderr, "fanout_bench: {}\n", error);
    return false;
  }
  std::ifstream in(flv, std::ios::binary);
  // The tags and the schedule point into this buffer, so it has to be filled completely before
  // parse_flv runs and left alone afterwards.
  file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::vector<FlvTag> tags;
  // Long enough for the run with the most streams.
  const int streams = o.streams.empty() ? 1 : *std::max_element(o.streams.begin(), o.streams.end());
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(
      stream_length(trial_options(o, spec, streams, 1)));
  if (parse_flv(file, tags) != kavrel::Result::Ok ||
      schedule.build(tags, static_cast<uint32_t>(length.count())) != kavrel::Result::Ok) {
    fmt::print(stderr, "fanout_bench: ffmpeg's FLV ({}) is not usable\n", flv);
    return false;
  }
  return true;
}

// A run: streams and players per stream (1 and N for the one-stream load).
using Run = std::pair<int, int>;

// Lists the runs in the order they are carried out and compared. Streams vary slowest: --streams
// 100,200 with 2,4 players per stream gives (100,2), (100,4), (200,2), (200,4).
std::vector<Run> runs_of(const Options &o) {
  std::vector<Run> out;
  if (o.streams.empty()) {
    for (int n : o.players) out.emplace_back(1, n);
  } else {
    for (int s : o.streams) {
      for (int p : o.players_per_stream) out.emplace_back(s, p);
    }
  }
  return out;
}

// A fresh server for each run, so no run inherits another's state.
TrialResult run_one(ServerKind kind, const Options &o, const Schedule &schedule,
                    const MediaSpec &spec, const std::string &dir, Run run) {
  const auto [streams, players] = run;
  kavrel::test::Process server;
  uint16_t port = 0;
  TrialResult r;
  // Set before the server starts so that a failed start still yields a row with its counts; on
  // success run_trial's result replaces all of r.
  r.streams = streams;
  r.players = players;
  const std::string label =
      o.streams.empty() ? std::to_string(players) : fmt::format("{}x{}", streams, players);
  // The client count covers players and publishers: 200 streams of 2 players make 200 * 2 + 200 =
  // 600. The label tells runs apart, "1000" in the one-stream load and "200x2" in the other.
  if (!start_server(kind, o.paths, streams * players + streams, label, dir, server, port,
                    r.error)) {
    return r;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r = run_trial(schedule, trial_options(o, spec, streams, players), address, server);
  // Stopped only after the trial has returned, since run_trial is given the process along with the
  // address. The exit check has to come after the stop, when there is an exit to look at.
  server.stop(SIGTERM, 5000);
  // A trial that already has an error keeps it as the only explanation; otherwise a bad exit
  // becomes a note and the figures still stand.
  if (!server.exited_cleanly() && r.error.empty()) {
    r.notes.push_back("the server stopped with " + server.status());
  }
  return r;
}

using Results = std::map<ServerKind, std::map<Run, TrialResult>>;

// The runs where both servers gave figures, with kavrel's and nginx's.
template <typename Each>
void for_both(const Options &o, Results &results, Each each) {
  // operator[] adds an empty map for a server that was not run, which is why results is not const.
  // Every lookup below then misses, and the comparison prints nothing.
  const auto &kavrel_results = results[ServerKind::Kavrel];
  const auto &nginx_results = results[ServerKind::Nginx];
  for (const Run &run : runs_of(o)) {
    const auto k = kavrel_results.find(run);
    const auto g = nginx_results.find(run);
    if (k == kavrel_results.end() || g == nginx_results.end() || !k->second.error.empty() ||
        !g->second.error.empty()) {
      continue;
    }
    each(k->second, g->second);
  }
}

// Per N where both servers gave figures: nginx's CPU per delivered GB over
// kavrel's, and both late joiners' times.
void print_comparison(const Options &o, Results &results) {
  // The title is printed with the first row that qualifies, so without a comparable pair there is
  // no empty table.
  bool header = false;
  for_both(o, results, [&](const TrialResult &k, const TrialResult &g) {
    // kavrel's figure is the divisor below, so a run without a positive one gets no row.
    if (k.cpu_s_per_gb <= 0) return;
    if (!header) {
      fmt::print(
          "\nkavrel-relay against nginx-rtmp (aims: CPU efficiency at least 3x, a late "
          "joiner's first keyframe under 50 ms)\n");
      fmt::print("  {:>6} {:>16} {:>24}\n", "N", "CPU efficiency", "late KF ms kavrel/nginx");
      header = true;
    }
    // nginx's cost over kavrel's, so higher favours kavrel: 6 CPU seconds per GB against 2 print
    // 3.00x.
    fmt::print("  {:>6} {:>15.2f}x {:>24}\n", k.players, g.cpu_s_per_gb / k.cpu_s_per_gb,
               late_text(k, false) + " / " + late_text(g, false));
  });
}

// Per S and P where both servers gave figures: both servers' cores and
// their ratio, and both kept-up counts.
void print_many_comparison(const Options &o, Results &results) {
  bool header = false;
  for_both(o, results, [&](const TrialResult &k, const TrialResult &g) {
    if (!header) {
      fmt::print(
          "\nkavrel-relay against nginx-rtmp (aims: at most half of nginx's cores, every "
          "player kept up)\n");
      fmt::print("  {:>7} {:>4} {:>28} {:>24}\n", "streams", "P", "cores kavrel/nginx",
                 "kept up kavrel/nginx");
      header = true;
    }
    // This ratio runs the other way from the one-stream table, kavrel's cores over nginx's, so
    // lower favours kavrel: 0.400 against 0.800 is 0.50x. When nginx shows no CPU use the division
    // is skipped and the two figures stand alone.
    const std::string cores = g.server_cores > 0
                                  ? fmt::format("{:.3f} / {:.3f} = {:.2f}x", k.server_cores,
                                                g.server_cores, k.server_cores / g.server_cores)
                                  : fmt::format("{:.3f} / {:.3f}", k.server_cores, g.server_cores);
    fmt::print("  {:>7} {:>4} {:>28} {:>24}\n", k.streams, k.players, cores,
               fmt::format("{} / {} of {}", k.kept_up, g.kept_up, k.streams * k.players));
  });
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  // Writing to a socket whose peer has closed would otherwise kill the whole benchmark with
  // SIGPIPE; ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<Run> runs = runs_of(o);
  // The file limit is raised once, for the largest run, as the runs follow one another and never
  // overlap.
  int most_clients = 0;
  for (const auto &[streams, players] : runs) {
    most_clients = std::max(most_clients, streams * players + streams);
  }
  raise_file_limit(most_clients);

  std::string dir = std::filesystem::temp_directory_path() / "kavrel-fanout-XXXXXX";
  // mkdtemp creates the directory and writes the unique name over the six X's in place, so from
  // here on dir holds the real path.
  if (mkdtemp(dir.data()) == nullptr) {
    fmt::print(stderr, "fanout_bench: cannot make a work directory\n");
    return 1;
  }
  // Declared before schedule, so it is destroyed after it. The schedule views these bytes for as
  // long as the runs last.
  std::vector<uint8_t> file;
  Schedule schedule;
  MediaSpec spec;
  // Returning here leaves the work directory in place, so the ffmpeg log that the error message
  // names can still be read.
  if (!make_schedule(o, dir, file, schedule, spec)) return 1;

  const bool many = !o.streams.empty();
  if (many) {
    fmt::print(
        "fan-out benchmark, many streams: S publishers, one stream each, and P players per "
        "stream on loopback (127.0.0.2-254)\n");
    fmt::print(
        "media per stream: {}x{} {} fps H.264 + AAC, {:.0f} kbit/s, keyframe every {} ms; the "
        "streams' starts spread over {} ms; window {} s after {} s of streaming; {} player "
        "threads, {} publisher threads; work dir {}\n",
        spec.width, spec.height, spec.fps, schedule.kbit_per_s(), schedule.keyframe_interval_ms(),
        std::chrono::duration_cast<std::chrono::milliseconds>(gop_length(spec)).count(), o.window_s,
        o.warmup_s, o.threads, o.publisher_threads, dir);
  } else {
    fmt::print("fan-out benchmark: one publisher, N players on loopback (127.0.0.2-254)\n");
    fmt::print(
        "media: {}x{} {} fps H.264 + AAC, {:.0f} kbit/s, keyframe every {} ms; window {} s after "
        "{} s of streaming; {} player threads; work dir {}\n",
        spec.width, spec.height, spec.fps, schedule.kbit_per_s(), schedule.keyframe_interval_ms(),
        o.window_s, o.warmup_s, o.threads, dir);
  }

  std::string nginx_missing;
  // Asked once, before the loop. If nginx is missing only its table is skipped; kavrel's runs
  // still go ahead and the program still ends with 0.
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
    many ? print_many_header() : print_header();
    for (const Run &run : runs) {
      TrialResult r = run_one(kind, o, schedule, spec, dir, run);
      many ? print_many_row(r) : print_row(r);
      // Keyed by server and run, so a count given twice is run and printed twice, but the later
      // result replaces the earlier one for the comparison.
      results[kind][run] = std::move(r);
    }
  }
  many ? print_many_comparison(o, results) : print_comparison(o, results);

  if (o.keep) {
    fmt::print("\nwork directory kept: {}\n", dir);
  } else {
    // With an error_code, remove_all reports failure without throwing, so a leftover file cannot
    // turn a finished benchmark into a crash.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
