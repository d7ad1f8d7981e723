// Players of the fan-out benchmark: one Player checks what it receives
// against the publish schedule; a PlayerGroup drives many of them from one
// thread with epoll.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "fanout/group_thread.h"
#include "fanout/link.h"
#include "fanout/media.h"

namespace kavrel::fanout {

// When one published video frame reached one player.
struct ArrivalSample {
  uint32_t message = 0;    // position in the schedule
  uint32_t stream = 0;     // the player's stream, by its publisher's number
  int64_t arrival_ns = 0;  // steady clock, nanoseconds since its epoch
};

// What one player has seen of the stream.
struct PlayerRecord {
  // A video keyframe came; everything from it on is checked.
  bool keyed = false;
  TimePoint first_key_at{};
  // Came before that keyframe: metadata, AVC and AAC sequence headers.
  bool metadata_first = false;
  bool video_config_first = false;
  bool audio_config_first = false;
  // After the keyframe a frame came that was not the next one of its kind:
  // one was skipped, repeated or reordered.
  bool gap = false;
  // Frames whose timestamp and size match no published frame.
  uint64_t unknown_frames = 0;
  // Sequence number of the next frame expected, by kind.
  std::array<uint32_t, 2> next{};
  uint64_t payload_bytes = 0;  // audio, video and data payloads
};

class Player {
 public:
  // stream: the number of the stream's publisher, for the arrival samples.
  Player(const Schedule &schedule, std::string stream_name, uint32_t stream = 0)
      : schedule_(&schedule), stream_(stream), link_(Link::Role::Player, std::move(stream_name)) {}

  Link &link() { return link_; }
  uint32_t stream() const { return stream_; }
  const Link &link() const { return link_; }
  const PlayerRecord &record() const { return record_; }

  // Takes one message the link handed out, arrived at now. Each published
  // video frame adds an arrival sample to samples when it is given.
  void on_message(const Link::Message &m, TimePoint now, std::vector<ArrivalSample> *samples);

  // Every frame from the first keyframe on arrived in order, up to the
  // first `sent` messages of the schedule, no frame came that was never
  // published, and the link is still up.
  bool kept_up(size_t sent) const;

  // Socket readiness, for any loop that polls the link: reads (a bounded
  // amount, so one busy player cannot starve the rest) and hands each
  // message to on_message, then sends what the link queued.
  void service(bool readable, bool writable, std::vector<ArrivalSample> *samples);

  // Set by the owning group: whether the socket is watched for writability.
  bool watching_writes = false;

 private:
  const Schedule *schedule_;
  uint32_t stream_;
  Link link_;
  PlayerRecord record_;
};

// Players driven from one thread. Players are added before start; the
// thread opens them a few at a time (a burst of thousands of connects would
// overflow the server's listen backlog), then reads until stopped.
class PlayerGroup {
 public:
  PlayerGroup(const Schedule &schedule, const sockaddr_in &server, Duration setup_timeout)
      : schedule_(&schedule), server_(server), setup_timeout_(setup_timeout) {}
  ~PlayerGroup();
  PlayerGroup(const PlayerGroup &) = delete;
  PlayerGroup &operator=(const PlayerGroup &) = delete;

  void add(std::string stream_name, uint32_t stream, in_addr source);
  void start();
  // Ends the thread; the players keep their links and records.
  void stop();

  // Readable from any thread while it runs.
  uint32_t live() const { return live_.load(std::memory_order_relaxed); }
  uint32_t failed() const { return failed_.load(std::memory_order_relaxed); }
  uint64_t payload_bytes() const { return payload_bytes_.load(std::memory_order_relaxed); }
  // CPU time of the group's thread so far, seconds; 0 once stopped.
  double thread_cpu_seconds() const { return thread_.cpu_seconds(); }

  // After stop.
  const std::vector<std::unique_ptr<Player>> &players() const { return players_; }
  const std::vector<ArrivalSample> &samples() const { return samples_; }

 private:
  void run();
  void open_next(TimePoint now);
  // Updates the counters and the epoll interest after a player was served.
  void settle(Player &p, size_t index, bool was_pending);

  const Schedule *schedule_;
  sockaddr_in server_;
  Duration setup_timeout_;
  std::vector<std::unique_ptr<Player>> players_;
  std::vector<in_addr> sources_;
  std::vector<ArrivalSample> samples_;
  size_t opened_ = 0;
  uint32_t in_setup_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> live_{0};
  std::atomic<uint32_t> failed_{0};
  std::atomic<uint64_t> payload_bytes_{0};
  // Last, so that its thread has ended before the members it uses go.
  GroupThread thread_;
};

}  // namespace kavrel::fanout
