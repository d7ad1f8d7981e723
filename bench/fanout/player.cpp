// Players of the fan-out benchmark and their epoll loop.
#include "fanout/player.h"

#include <sys/epoll.h>

#include "media/frame_class.h"
#include "media/frame_info.h"
#include "media/init_cache.h"
#include "message/control.h"

namespace kavrel::fanout {

namespace {

using message::control::MessageType;
using message::control::type_id;

// Bytes one player may read per readiness event before the others get
// their turn.
constexpr size_t kReadBudget = 256 * 1024;
// Connections of one group in their set-up at a time.
constexpr uint32_t kSetupWindow = 32;
constexpr int kMaxEvents = 256;
constexpr int kWaitMs = 5;
constexpr auto kDeadlineScan = std::chrono::milliseconds(100);

}  // namespace

// Data messages only mark early metadata, and any type other than data and video is taken as
// audio. Sequence headers return before the gap check; a remaining frame is turned into its
// sequence number by the schedule and compared with the next one expected.
void Player::on_message(const Link::Message &m, TimePoint now,
                        std::vector<ArrivalSample> *samples) {
  const std::span<const uint8_t> body = m.payload;
  record_.payload_bytes += body.size();
  if (m.header.type_id == type_id(MessageType::Data)) {
    if (!record_.keyed && media::init_cache::is_metadata(body.data(), body.size())) {
      record_.metadata_first = true;
    }
    return;
  }
  const uint32_t kind =
      m.header.type_id == type_id(MessageType::Video) ? media::kKindVideo : media::kKindAudio;
  if (body.empty()) return;
  const media::FrameClass c = media::classify_frame(kind, body.data(), body.size());
  if (c == media::FrameClass::VideoSequenceHeader || c == media::FrameClass::AudioSequenceHeader) {
    if (!record_.keyed) {
      (c == media::FrameClass::VideoSequenceHeader ? record_.video_config_first
                                                   : record_.audio_config_first) = true;
    }
    return;
  }
  const int64_t seq = schedule_->find_frame(kind, m.header.timestamp, body.size());
  // Counted even before the first keyframe. next stays as it was, so kept_up learns of the frame
  // through this counter.
  if (seq < 0) {
    ++record_.unknown_frames;
    return;
  }
  const auto n = static_cast<uint32_t>(seq);
  // Done before the keyframe check, so video ahead of the first keyframe gives samples too.
  if (kind == media::kKindVideo && samples != nullptr) {
    samples->push_back({schedule_->frames(kind)[n], stream_, to_ns(now)});
  }
  if (!record_.keyed) {
    if (c != media::FrameClass::VideoKeyframe) return;
    record_.keyed = true;
    record_.first_key_at = now;
    // Suppose the keyframe is video frame 60 at message 150, with 87 audio frames before that
    // message: video goes on at 61 and audio at 87.
    record_.next[media::kKindVideo] = n + 1;
    // The audio frames published after the keyframe come next.
    record_.next[media::kKindAudio] =
        schedule_->frames_before(media::kKindAudio, schedule_->frames(media::kKindVideo)[n]);
    return;
  }
  // next follows the frame that came: with 7 expected and 9 received, gap is set and 10 is
  // expected afterwards. Nothing clears gap again.
  if (n != record_.next[kind]) record_.gap = true;
  record_.next[kind] = n + 1;
}

// next is one past the last frame seen, so it compares directly with a count: with 40 video frames
// among the first sent messages, the last is number 39 and next must have reached 40.
bool Player::kept_up(size_t sent) const {
  return record_.keyed && !record_.gap && record_.unknown_frames == 0 && !link_.failed() &&
         record_.next[media::kKindVideo] >= schedule_->frames_before(media::kKindVideo, sent) &&
         record_.next[media::kKindAudio] >= schedule_->frames_before(media::kKindAudio, sent);
}

void Player::service(bool readable, bool writable, std::vector<ArrivalSample> *samples) {
  if (writable && link_.wants_write() && link_.on_writable() != Result::Ok) return;
  if (readable) {
    size_t taken = 0;
    // Checked before each read, so the last read may go past the budget.
    while (taken < kReadBudget) {
      size_t got = 0;
      if (link_.receive(got) != Result::Ok || got == 0) break;
      taken += got;
      const TimePoint now = std::chrono::steady_clock::now();
      Link::Message m;
      while (link_.next_message(m, now) == Result::Ok && m.header.present) {
        on_message(m, now, samples);
      }
      if (link_.failed()) return;
      if (got < Link::kReadPiece) break;  // most likely drained; epoll says if not
    }
  }
  if (!link_.failed() && link_.wants_write()) (void)link_.flush();
}

PlayerGroup::~PlayerGroup() { stop(); }

void PlayerGroup::add(std::string stream_name, uint32_t stream, in_addr source) {
  players_.push_back(std::make_unique<Player>(*schedule_, std::move(stream_name), stream));
  sources_.push_back(source);
}

void PlayerGroup::start() {
  thread_.start([this] { run(); });
}

// The loop sees the flag after its current wait. samples_ and the players' records have no lock,
// so they may be read only after the join.
void PlayerGroup::stop() {
  stop_.store(true);
  thread_.join();
}

// opened_ moves on even when open fails, so each player is tried once. With 100 players whose
// opens succeed, the first call opens 32; once 3 of them settle, the next opens 3.
void PlayerGroup::open_next(TimePoint now) {
  while (opened_ < players_.size() && in_setup_ < kSetupWindow) {
    const size_t index = opened_++;
    Player &p = *players_[index];
    if (p.link().open(server_, sources_[index], now) != Result::Ok) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    thread_.add(p.link(), index, p.watching_writes);
    ++in_setup_;
  }
}

// was_pending is the state before the player was served. Comparing it with the link's state now
// counts each change once and frees a set-up slot for open_next.
void PlayerGroup::settle(Player &p, size_t index, bool was_pending) {
  const Link &link = p.link();
  if (was_pending && (link.live() || link.failed())) {
    --in_setup_;
    (link.live() ? live_ : failed_).fetch_add(1, std::memory_order_relaxed);
  } else if (!was_pending && link.failed()) {
    // A player that was live and lost its link.
    live_.fetch_sub(1, std::memory_order_relaxed);
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  thread_.follow_writes(link, index, p.watching_writes);
}

void PlayerGroup::run() {
  epoll_event events[kMaxEvents];
  TimePoint next_scan = std::chrono::steady_clock::now();
  while (!stop_.load(std::memory_order_relaxed)) {
    open_next(std::chrono::steady_clock::now());
    const int n = epoll_wait(thread_.epoll_fd(), events, kMaxEvents, kWaitMs);
    uint64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      const size_t index = events[i].data.u64;
      Player &p = *players_[index];
      const bool was_pending = !p.link().live() && !p.link().failed();
      // This failure is already counted; settling the player again would lower live_ a second
      // time.
      if (p.link().failed()) continue;
      const uint64_t before = p.record().payload_bytes;
      const uint32_t e = events[i].events;
      // Errors and hang-ups count as both kinds of readiness, so that a socket call runs and meets
      // the error.
      p.service((e & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0, &samples_);
      bytes += p.record().payload_bytes - before;
      settle(p, index, was_pending);
    }
    if (bytes != 0) payload_bytes_.fetch_add(bytes, std::memory_order_relaxed);

    const TimePoint now = std::chrono::steady_clock::now();
    // Deadlines concern only players in set-up, so without any the scan is skipped; otherwise it
    // runs at most every 100 ms.
    if (now < next_scan || in_setup_ == 0) continue;
    next_scan = now + kDeadlineScan;
    for (size_t i = 0; i < opened_; ++i) {
      Player &p = *players_[i];
      if (p.link().live() || p.link().failed()) continue;
      if (p.link().check_setup_deadline(now, setup_timeout_)) settle(p, i, true);
    }
  }
}

}  // namespace kavrel::fanout
