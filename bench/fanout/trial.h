// One measured run of the fan-out benchmark against a running server: the
// players join, one publisher per stream sends at real time, the window is
// measured, late joiners come while the players go on receiving, and the
// figures are worked out from what everyone recorded.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "fanout/media.h"
#include "support/process.h"

namespace kavrel::fanout {

struct TrialOptions {
  int streams = 1;  // one publisher each
  int players = 1;  // per stream
  // From the first message to the window (from the last stream's first
  // message when there are several).
  Duration warmup = std::chrono::seconds(2);
  Duration window = std::chrono::seconds(10);
  Duration drain = std::chrono::milliseconds(1500);   // after the last message, for those in flight
  Duration setup_timeout = std::chrono::seconds(10);  // per connection, up to live
  // The streams' first messages are spread evenly over this, so that their
  // keyframes do not all come at once.
  Duration stagger{};
  int threads = 4;            // player threads
  int publisher_threads = 1;  // at most one per stream
  int late_joiners = 5;       // on the first stream, after the window, 0.9 s apart
};

// How long each publisher's stream must last for a trial: stagger, warm-up,
// window, the late joiners and their waits for a keyframe.
Duration stream_length(const TrialOptions &options);

struct LateJoin {
  bool keyed = false;          // a keyframe came within the timeout
  double first_key_ms = 0;     // from the play command to that keyframe
  bool headers_first = false;  // metadata, AVC and AAC headers came before it
  std::string failure;
};

struct TrialResult {
  // Empty when the run produced figures; else why it did not.
  std::string error;
  int streams = 1;
  int players = 0;     // per stream
  int publishing = 0;  // publishers that reached NetStream.Publish.Start
  int playing = 0;     // players that reached NetStream.Play.Start
  int kept_up = 0;
  double delivered_mb_s = 0;  // payload bytes received by all players
  double server_cpu_s = 0;    // over the window
  double server_cores = 0;    // server CPU seconds per second of the window
  double cpu_s_per_gb = 0;
  double p50_ms = 0;  // publisher send to player arrival, video frames
  double p99_ms = 0;
  uint64_t latency_samples = 0;
  std::vector<LateJoin> late;
  // The busiest player thread's and the busiest publisher thread's share of
  // one core over the window: near 1 the harness, not the server, may be
  // what limits delivery.
  double harness_load = 0;
  double publisher_load = 0;
  // How late the publishers sent the window's messages against the
  // schedule, 99th percentile: a server that does not keep up holds them
  // back, and so would a harness that does not.
  double send_lag_p99_ms = 0;
  // The commonest reason among players that lost or never got their link,
  // and other observations worth a line.
  std::vector<std::string> notes;
};

// Runs one trial against the server listening on server (its process for
// the CPU readings).
TrialResult run_trial(const Schedule &schedule, const TrialOptions &options,
                      const sockaddr_in &server, test::Process &process);

}  // namespace kavrel::fanout
