// One fan-out trial: set-up, the measured window and its figures.
#include "fanout/trial.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "fanout/player.h"
#include "fanout/publisher.h"
#include "fanout/servers.h"

namespace kavrel::fanout {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *kStream = "bench";
constexpr auto kProbeTimeout = seconds(5);
constexpr auto kKeyframeTimeout = seconds(5);
constexpr auto kWaitStep = milliseconds(10);
constexpr auto kPlayersDeadline = seconds(120);
constexpr int kPollMs = 10;
constexpr double kSlowSetupSeconds = 5;
// Many publishers publish one after another; a server slow to answer while
// it relays the first streams may delay the last by this much before their
// streams are too short for the window.
constexpr auto kLateStartAllowance = seconds(10);
// Late joiners come this far apart: 0.9 s steps fall at different points of
// a 1 or 2 s GOP, so their waits for a keyframe differ as real joins do.
constexpr auto kLateJoinSpacing = milliseconds(900);

TimePoint from_ns(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns)));
}

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

double ms_of(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Serves one player on its own with poll until done() holds; false when its
// link failed or `until` passed first.
template <typename Done>
bool drive_alone(Player &p, TimePoint until, Done done) {
  while (!done()) {
    if (p.link().failed() || std::chrono::steady_clock::now() >= until) return false;
    pollfd f{p.link().fd(), static_cast<short>(POLLIN | (p.link().wants_write() ? POLLOUT : 0)), 0};
    if (poll(&f, 1, kPollMs) < 0) continue;
    p.service((f.revents & (POLLIN | POLLERR | POLLHUP)) != 0,
              (f.revents & (POLLOUT | POLLERR | POLLHUP)) != 0, nullptr);
    p.link().check_setup_deadline(std::chrono::steady_clock::now(), kProbeTimeout);
  }
  return true;
}

// Opens a player and serves it until it plays; the failure text when it
// does not.
std::string start_alone(Player &p, const sockaddr_in &server, in_addr source) {
  const TimePoint now = std::chrono::steady_clock::now();
  if (p.link().open(server, source, now) == Result::Ok &&
      drive_alone(p, now + kProbeTimeout + seconds(1), [&] { return p.link().live(); })) {
    return {};
  }
  return p.link().failure().empty() ? "no answer" : p.link().failure();
}

LateJoin late_join(const Schedule &schedule, const std::string &stream, const sockaddr_in &server,
                   in_addr source) {
  LateJoin out;
  Player p(schedule, stream);
  out.failure = start_alone(p, server, source);
  if (!out.failure.empty()) return out;
  const TimePoint played = p.link().start_sent_at();
  if (!drive_alone(p, played + kKeyframeTimeout, [&] { return p.record().keyed; })) {
    out.failure = p.link().failed() ? p.link().failure() : "no keyframe within the timeout";
    return out;
  }
  const PlayerRecord &r = p.record();
  out.keyed = true;
  out.first_key_ms = ms_of(r.first_key_at - played);
  out.headers_first = r.metadata_first && r.video_config_first && r.audio_config_first;
  return out;
}

// Nearest-rank percentile of values (reordered).
double percentile(std::vector<double> &values, double p) {
  if (values.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  const size_t k = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// "count what: reason" for the commonest of reasons, or empty.
std::string commonest(const std::map<std::string, int> &reasons, const char *what) {
  const auto top =
      std::max_element(reasons.begin(), reasons.end(),
                       [](const auto &a, const auto &b) { return a.second < b.second; });
  if (top == reasons.end()) return {};
  return std::to_string(top->second) + " " + what + ": " + top->first;
}

struct Groups {
  std::vector<std::unique_ptr<PlayerGroup>> list;

  uint32_t live() const {
    uint32_t n = 0;
    for (const auto &g : list) n += g->live();
    return n;
  }
  uint32_t failed() const {
    uint32_t n = 0;
    for (const auto &g : list) n += g->failed();
    return n;
  }
  uint64_t payload_bytes() const {
    uint64_t n = 0;
    for (const auto &g : list) n += g->payload_bytes();
    return n;
  }
  std::vector<double> thread_cpu() const {
    std::vector<double> out;
    for (const auto &g : list) out.push_back(g->thread_cpu_seconds());
    return out;
  }
  void stop() {
    for (const auto &g : list) g->stop();
  }
  // The commonest failure among the players, with its count.
  std::string commonest_failure() const {
    std::map<std::string, int> reasons;
    for (const auto &g : list) {
      for (const auto &p : g->players()) {
        if (p->link().failed()) ++reasons[p->link().failure()];
      }
    }
    return commonest(reasons, "player(s)");
  }
};

struct Publishers {
  std::vector<std::unique_ptr<PublisherGroup>> list;
  std::vector<const Publisher *> by_stream;

  uint32_t connected() const {
    uint32_t n = 0;
    for (const auto &g : list) n += g->connected();
    return n;
  }
  uint32_t sending() const {
    uint32_t n = 0;
    for (const auto &g : list) n += g->sending();
    return n;
  }
  uint32_t failed() const {
    uint32_t n = 0;
    for (const auto &g : list) n += g->failed();
    return n;
  }
  std::vector<double> thread_cpu() const {
    std::vector<double> out;
    for (const auto &g : list) out.push_back(g->thread_cpu_seconds());
    return out;
  }
  // The earliest and the latest first message, steady clock ns.
  std::pair<int64_t, int64_t> first_sends() const {
    int64_t first = INT64_MAX;
    int64_t last = 0;
    for (const Publisher *p : by_stream) {
      if (p->state() != Publisher::State::Sending) continue;
      first = std::min(first, p->first_send_ns());
      last = std::max(last, p->first_send_ns());
    }
    return {first, last};
  }
  void begin(TimePoint start) {
    for (const auto &g : list) g->begin(start);
  }
  void stop_sending() {
    for (const auto &g : list) g->stop_sending();
  }
  void quit() {
    for (const auto &g : list) g->quit();
  }
  // The commonest failure among the publishers, with its count.
  std::string commonest_failure() const {
    std::map<std::string, int> reasons;
    for (const Publisher *p : by_stream) {
      if (p->state() == Publisher::State::Failed) ++reasons[p->failure()];
    }
    return commonest(reasons, "publisher(s)");
  }
};

std::string stream_name(const TrialOptions &options, int stream) {
  return options.streams == 1 ? std::string(kStream) : fmt::format("{}-{}", kStream, stream);
}

// Players and then publishers take the addresses in turn.
in_addr publisher_source(const TrialOptions &options, int stream) {
  return player_source(static_cast<size_t>(options.streams) * static_cast<size_t>(options.players) +
                       static_cast<size_t>(stream));
}

// Starts the players, which join before the publishers so that each should
// receive the whole stream from its first keyframe on, and waits until
// every one plays or has failed. The error when too many failed.
std::string start_players(Groups &groups, const Schedule &schedule, const TrialOptions &options,
                          const sockaddr_in &server, double &seconds_taken) {
  const TimePoint begun = std::chrono::steady_clock::now();
  const int total = options.streams * options.players;
  const int threads = std::clamp(options.threads, 1, std::max(1, total));
  for (int t = 0; t < threads; ++t) {
    groups.list.push_back(std::make_unique<PlayerGroup>(schedule, server, options.setup_timeout));
  }
  for (int i = 0; i < total; ++i) {
    const int stream = i / options.players;
    groups.list[static_cast<size_t>(i % threads)]->add(stream_name(options, stream),
                                                       static_cast<uint32_t>(stream),
                                                       player_source(static_cast<size_t>(i)));
  }
  for (const auto &g : groups.list) g->start();
  const auto players = static_cast<uint32_t>(total);
  // A few failures leave figures for the rest; many mean a broken run.
  const uint32_t tolerated = players / 10 + 2;
  const TimePoint deadline = std::chrono::steady_clock::now() + kPlayersDeadline;
  while (groups.live() + groups.failed() < players && groups.failed() <= tolerated &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kWaitStep);
  }
  seconds_taken = seconds_of(std::chrono::steady_clock::now() - begun);
  if (groups.failed() <= tolerated && groups.live() > 0) return {};
  groups.stop();  // before the players' failures are read
  return std::to_string(groups.live()) + " of " + std::to_string(players) + " players playing; " +
         groups.commonest_failure();
}

// Connects the publishers, one per stream; once all are connected, has them
// publish, spread over the stagger, and waits until each sends or has
// failed. Each starts sending as soon as it publishes. The error when too
// many failed.
std::string start_publishers(Publishers &publishers, const Schedule &schedule,
                             const TrialOptions &options, const sockaddr_in &server) {
  const int threads = std::clamp(options.publisher_threads, 1, options.streams);
  for (int t = 0; t < threads; ++t) {
    publishers.list.push_back(
        std::make_unique<PublisherGroup>(schedule, server, options.setup_timeout));
  }
  for (int s = 0; s < options.streams; ++s) {
    const Duration delay = options.stagger * s / options.streams;
    publishers.by_stream.push_back(&publishers.list[static_cast<size_t>(s % threads)]->add(
        stream_name(options, s), publisher_source(options, s), delay));
  }
  for (const auto &g : publishers.list) g->start();
  const auto streams = static_cast<uint32_t>(options.streams);
  // Each publisher's set-up deadline ends these waits; a few failures leave
  // figures for the other streams.
  const uint32_t tolerated = streams / 10;
  while (publishers.connected() + publishers.failed() < streams &&
         publishers.failed() <= tolerated) {
    std::this_thread::sleep_for(kWaitStep);
  }
  publishers.begin(std::chrono::steady_clock::now());
  while (publishers.sending() + publishers.failed() < streams && publishers.failed() <= tolerated) {
    std::this_thread::sleep_for(kWaitStep);
  }
  if (publishers.failed() <= tolerated) return {};
  publishers.quit();  // before the publishers' failures are read
  if (streams == 1) return "publisher: " + publishers.by_stream[0]->failure();
  return std::to_string(publishers.sending()) + " of " + std::to_string(streams) +
         " publishers publishing; " + publishers.commonest_failure();
}

// What is read at each end of the window.
struct Mark {
  TimePoint at{};
  uint64_t payload_bytes = 0;
  double server_cpu_s = 0;
  std::vector<double> thread_cpu_s;
  std::vector<double> publisher_cpu_s;
};

Mark mark_at(TimePoint t, const Groups &groups, const Publishers &publishers,
             const test::Process &process) {
  std::this_thread::sleep_until(t);
  return {std::chrono::steady_clock::now(), groups.payload_bytes(), process.cpu_seconds(),
          groups.thread_cpu(), publishers.thread_cpu()};
}

// The busiest thread's share of one core between two readings.
double busiest(const std::vector<double> &start, const std::vector<double> &end, double seconds) {
  double out = 0;
  for (size_t g = 0; g < end.size(); ++g) out = std::max(out, (end[g] - start[g]) / seconds);
  return out;
}

// Delivery, CPU and harness load over the window.
void window_figures(const Mark &start, const Mark &end, Duration window, TrialResult &r) {
  const double window_s = seconds_of(window);
  const auto delivered = static_cast<double>(end.payload_bytes - start.payload_bytes);
  r.delivered_mb_s = delivered / 1e6 / window_s;
  r.server_cpu_s = end.server_cpu_s - start.server_cpu_s;
  // Over the time between the readings, which a loaded machine may stretch.
  r.server_cores = r.server_cpu_s / seconds_of(end.at - start.at);
  r.cpu_s_per_gb = delivered > 0 ? r.server_cpu_s / (delivered / 1e9) : 0;
  r.harness_load = busiest(start.thread_cpu_s, end.thread_cpu_s, window_s);
  r.publisher_load = busiest(start.publisher_cpu_s, end.publisher_cpu_s, window_s);
}

// How late the publishers sent the window's messages.
void send_figures(const Schedule &schedule, const Publishers &publishers, TimePoint window_start,
                  TimePoint window_end, TrialResult &r) {
  const std::span<const ScheduledMessage> messages = schedule.messages();
  const int64_t from = to_ns(window_start);
  const int64_t to = to_ns(window_end);
  std::vector<double> lags;
  for (const Publisher *p : publishers.by_stream) {
    if (p->state() != Publisher::State::Sending) continue;
    for (size_t i = 0; i < p->sent(); ++i) {
      const int64_t sent_at = p->send_times()[i];
      if (sent_at < from || sent_at >= to) continue;
      const int64_t due = p->first_send_ns() + int64_t{messages[i].timestamp} * 1000000;
      lags.push_back(static_cast<double>(sent_at - due) / 1e6);
    }
  }
  r.send_lag_p99_ms = percentile(lags, 0.99);
}

// Kept-up players, latency over the window's video frames, and notes on
// what went wrong.
void player_figures(const Groups &groups, const Publishers &publishers, TimePoint window_start,
                    TimePoint window_end, const TrialOptions &options, TrialResult &r) {
  const int64_t from = to_ns(window_start);
  const int64_t to = to_ns(window_end);
  std::vector<double> latencies;
  uint64_t unknown = 0;
  int gaps = 0;
  int behind = 0;
  for (const auto &g : groups.list) {
    for (const auto &p : g->players()) {
      const PlayerRecord &rec = p->record();
      if (p->kept_up(publishers.by_stream[p->stream()]->sent())) {
        ++r.kept_up;
      } else if (rec.keyed && !rec.gap && rec.unknown_frames == 0 && !p->link().failed()) {
        ++behind;
      }
      unknown += rec.unknown_frames;
      if (rec.gap) ++gaps;
    }
    for (const ArrivalSample &s : g->samples()) {
      const Publisher &publisher = *publishers.by_stream[s.stream];
      const int64_t sent_at = s.message < publisher.sent() ? publisher.send_times()[s.message] : 0;
      if (sent_at >= from && sent_at < to) {
        latencies.push_back(static_cast<double>(s.arrival_ns - sent_at) / 1e6);
      }
    }
  }
  r.latency_samples = latencies.size();
  r.p50_ms = percentile(latencies, 0.50);
  r.p99_ms = percentile(latencies, 0.99);
  if (gaps > 0) {
    r.notes.push_back(fmt::format("{} player(s) saw frames skipped or out of order", gaps));
  }
  if (behind > 0) {
    r.notes.push_back(fmt::format(
        "{} player(s) still lacked the last frames {:.1f} s after the "
        "{} stopped",
        behind, seconds_of(options.drain), options.streams == 1 ? "publisher" : "publishers"));
  }
  if (unknown > 0)
    r.notes.push_back(fmt::format("{} frame(s) matched no published frame", unknown));
  const std::string lost = groups.commonest_failure();
  if (!lost.empty()) r.notes.push_back("without a link at the end: " + lost);
}

}  // namespace

Duration stream_length(const TrialOptions &options) {
  const Duration late_start = options.streams > 1 ? kLateStartAllowance : Duration{};
  return options.stagger + late_start + options.warmup + options.window +
         kLateJoinSpacing * options.late_joiners + kProbeTimeout + kKeyframeTimeout + seconds(2);
}

TrialResult run_trial(const Schedule &schedule, const TrialOptions &options,
                      const sockaddr_in &server, test::Process &process) {
  TrialResult r;
  r.streams = options.streams;
  r.players = options.players;

  // One player on a stream of its own first: a server that does not get a
  // player to playing at all is reported at once, not after N timeouts.
  {
    Player probe(schedule, "probe");
    const std::string failure = start_alone(probe, server, in_addr{htonl(INADDR_ANY)});
    if (!failure.empty()) {
      r.error = "probe player: " + failure;
      return r;
    }
  }

  Groups groups;
  double setup_s = 0;
  r.error = start_players(groups, schedule, options, server, setup_s);
  r.playing = static_cast<int>(groups.live());
  if (!r.error.empty()) return r;
  // Servers may drop a player that receives nothing for a while (kavrel
  // after 10 s), so a slow start shows here.
  if (setup_s > kSlowSetupSeconds) {
    r.notes.push_back(fmt::format("the players took {:.1f} s to start playing", setup_s));
  }

  Publishers publishers;
  r.error = start_publishers(publishers, schedule, options, server);
  r.publishing = static_cast<int>(publishers.sending());
  if (!r.error.empty()) return r;
  const auto [first_send, last_send] = publishers.first_sends();
  const double spread_s = static_cast<double>(last_send - first_send) / 1e9;
  if (spread_s > seconds_of(options.stagger + kLateStartAllowance)) {
    publishers.quit();
    r.error = fmt::format(
        "the publishers took {:.1f} s to start sending, too long for their streams", spread_s);
    return r;
  }
  if (spread_s > seconds_of(options.stagger) + kSlowSetupSeconds) {
    r.notes.push_back(fmt::format("the publishers took {:.1f} s to start sending", spread_s));
  }

  const TimePoint window_start = from_ns(last_send) + options.warmup;
  const TimePoint window_end = window_start + options.window;
  const Mark start = mark_at(window_start, groups, publishers, process);
  const Mark end = mark_at(window_end, groups, publishers, process);

  // Late joiners after the window, so that serving them costs the window
  // nothing, while the players go on receiving. Each keeps to its own start
  // time, whatever the others wait for.
  std::vector<LateJoin> late(static_cast<size_t>(std::max(0, options.late_joiners)));
  std::vector<std::thread> late_threads;
  for (size_t j = 0; j < late.size(); ++j) {
    in_addr source{};
    source.s_addr = htonl(INADDR_LOOPBACK + 0x100 + 1 + static_cast<uint32_t>(j));  // 127.0.1.x
    const TimePoint at = window_end + kLateJoinSpacing * static_cast<int64_t>(j);
    late_threads.emplace_back([&, j, at, source] {
      std::this_thread::sleep_until(at);
      late[j] = late_join(schedule, stream_name(options, 0), server, source);
    });
  }
  for (std::thread &t : late_threads) t.join();
  publishers.stop_sending();
  std::this_thread::sleep_for(options.drain);
  groups.stop();
  publishers.quit();
  if (!process.running()) {
    r.error = "the server ended during the run with " + process.status();
    return r;
  }

  window_figures(start, end, options.window, r);
  player_figures(groups, publishers, window_start, window_end, options, r);
  send_figures(schedule, publishers, window_start, window_end, r);
  const std::string lost = publishers.commonest_failure();
  if (!lost.empty()) {
    r.notes.push_back(options.streams == 1 ? "publisher: " + publishers.by_stream[0]->failure()
                                           : "publishers without a link: " + lost);
  }
  for (const LateJoin &j : late) {
    if (!j.failure.empty()) r.notes.push_back("late joiner: " + j.failure);
  }
  r.late = std::move(late);
  return r;
}

}  // namespace kavrel::fanout
