// One measured run of the fan-out benchmark against a running server: N
// players join, one publisher sends at real time, the window is measured,
// late joiners come while the players go on receiving, and the figures are
// worked out from what everyone recorded.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "fanout/media.h"
#include "fanout/process.h"

namespace kavrel::fanout {

struct TrialOptions {
  int players = 1;
  Duration warmup = std::chrono::seconds(2);  // from the first message to the window
  Duration window = std::chrono::seconds(10);
  Duration drain = std::chrono::milliseconds(1500);   // after the last message, for those in flight
  Duration setup_timeout = std::chrono::seconds(10);  // per connection, up to live
  int threads = 4;                                    // player threads
  int late_joiners = 5;                               // after the window, 0.9 s apart
};

// How long the publisher's stream must last for a trial: warm-up, window,
// the late joiners and their waits for a keyframe.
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
  int players = 0;
  int playing = 0;  // reached NetStream.Play.Start
  int kept_up = 0;
  double delivered_mb_s = 0;  // payload bytes received by all players
  double server_cpu_s = 0;    // over the window
  double cpu_s_per_gb = 0;
  double p50_ms = 0;  // publisher send to player arrival, video frames
  double p99_ms = 0;
  uint64_t latency_samples = 0;
  std::vector<LateJoin> late;
  // The busiest player thread's share of one core over the window: near
  // 1 the harness, not the server, may be what limits delivery.
  double harness_load = 0;
  // The commonest reason among players that lost or never got their link,
  // and other observations worth a line.
  std::vector<std::string> notes;
};

// Runs one trial against the server listening on server (its process for
// the CPU readings).
TrialResult run_trial(const Schedule &schedule, const TrialOptions &options,
                      const sockaddr_in &server, Process &process);

}  // namespace kavrel::fanout
