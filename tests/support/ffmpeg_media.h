// Media for real-peer tests made and read with ffmpeg: H.264/AAC FLV files
// generated at test time, and the per-packet digests of ffmpeg's framemd5
// output, compared packet by packet.
#pragma once

#include <csignal>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace kavrel::test {

// One demuxed packet as framemd5 prints it; the stream is named by its
// codec, since a late joiner may number its streams differently.
struct Packet {
  std::string codec;
  long long dts = 0;
  long long pts = 0;
  long long size = 0;
  std::string hash;

  bool same_bytes(const Packet &o) const {
    return codec == o.codec && size == o.size && hash == o.hash;
  }
  bool operator==(const Packet &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Packet &p);

std::vector<Packet> parse_framemd5(const std::string &text);

// Where two packet lists first differ, for a failure message.
std::string first_difference(const std::vector<Packet> &got, const std::vector<Packet> &want);

// True when every packet of part appears in whole, in order.
bool is_subsequence(const std::vector<Packet> &part, const std::vector<Packet> &whole);

// Writes an H.264/AAC FLV of the given length and video bit rate to path
// (testsrc at size, 25 fps, a keyframe every keyframe_interval frames, up to
// three B-frames in a row, and a sine tone at audio_bitrate); with noise on
// the picture the encoder needs all of that rate. False when ffmpeg fails;
// output holds what it printed.
bool make_test_flv(const std::string &path, int seconds, const std::string &bitrate, bool noisy,
                   std::string &output, const std::string &size = "640x360",
                   const std::string &audio_bitrate = "64k", int keyframe_interval = 25);

// The ffmpeg of Debian 13 (7.x, which publishes and plays HEVC, AV1 and VP9
// over Enhanced RTMP), as the test command sets it up beside the system's:
// the program named by KAVREL_FFMPEG7, else the one its set-up script leaves
// in the user's cache, when it runs. Empty when there is none; why goes to
// reason.
std::string enhanced_ffmpeg(std::string &reason);
// The same for an AAC-only FLV of a sine tone.
bool make_test_aac_flv(const std::string &path, int seconds, const std::string &bitrate,
                       std::string &output);

// The packets of a media file as ffmpeg demuxes them (-c copy -f framemd5).
std::vector<Packet> demux_packets(const std::string &path);

// An ffmpeg that plays an RTMP URL and writes a framemd5 line per packet to
// a file as the packets come; with listen set it is the server instead
// (-listen 1) and waits for a publisher to connect to the URL. The stream's
// end shows as a read timeout (3 s unless given), after which ffmpeg
// finishes normally (a relay pings an idle player at most every five
// seconds, so the timeout must be shorter to end it; a longer one waits for
// a publisher that is slow to start). Its debug log goes to out_path +
// ".err".
class FfmpegPlayer {
 public:
  FfmpegPlayer(const std::string &url, const std::string &out_path,
               const std::vector<std::string> &extra = {}, bool listen = false,
               int read_timeout_ms = 3000);

  // Waits (bounded) until the player has sent its play command, and a
  // little more so that the server has surely taken it.
  bool wait_playing() const;
  // Waits (bounded) until the player has written n video packets.
  bool wait_video_packets(size_t n) const;
  // Waits at most timeout_ms for ffmpeg to end: its exit code, or -1.
  int wait_exit(int timeout_ms) { return child_->stop(0, timeout_ms); }
  // Ends it as Ctrl-C does (ffmpeg writes out the packets it holds, then
  // exits with 255) and waits at most timeout_ms: its exit code, or -1.
  int interrupt(int timeout_ms) { return child_->stop(SIGINT, timeout_ms); }

  std::vector<Packet> packets() const;
  // The end of the log, for a failure message.
  std::string log_tail() const;

 private:
  std::string out_path_;
  std::unique_ptr<Process> child_;
};

}  // namespace kavrel::test
