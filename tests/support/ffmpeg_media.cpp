// Test media made and read with ffmpeg.
#include "support/ffmpeg_media.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/relay_process.h"

namespace kavrel::test {

std::ostream &operator<<(std::ostream &out, const Packet &p) {
  return out << p.codec << " dts " << p.dts << " size " << p.size << " " << p.hash;
}

std::vector<Packet> parse_framemd5(const std::string &text) {
  std::map<int, std::string> codecs;
  std::vector<Packet> packets;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#codec_id ", 0) == 0) {
      // In "#codec_id 0: h264" the index starts at character 10 and stoi stops at the colon,
      // giving 0; the name starts two past the colon.
      int index = std::stoi(line.substr(10));
      codecs[index] = line.substr(line.find(": ") + 2);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) {
      // framemd5 pads its columns with spaces, which would otherwise stay in the hash.
      cell.erase(0, cell.find_first_not_of(' '));
      fields.push_back(cell);
    }
    // Skips a line of any other field count, such as the start of one that ffmpeg is still writing
    // when packets() reads the file.
    if (fields.size() != 6) continue;
    // The fields are stream, dts, pts, duration, size and hash; the duration is dropped. "0, 512,
    // 1024, 512, 3021, ab12" gives dts 512, pts 1024 and size 3021.
    packets.push_back({codecs[std::stoi(fields[0])], std::stoll(fields[1]), std::stoll(fields[2]),
                       std::stoll(fields[4]), fields[5]});
  }
  return packets;
}

std::string first_difference(const std::vector<Packet> &got, const std::vector<Packet> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream out;
  // When one list is the start of the other, i is the shorter length and only the longer list's
  // packet is printed.
  out << got.size() << " packets, " << want.size() << " expected; first difference at " << i;
  if (i < got.size()) out << ": got " << got[i];
  if (i < want.size()) out << ", expected " << want[i];
  return out.str();
}

bool is_subsequence(const std::vector<Packet> &part, const std::vector<Packet> &whole) {
  // Taking the earliest match for each packet leaves the most of whole for the rest, so no
  // backtracking is needed. same_bytes ignores dts and pts, so shifted timestamps still match.
  size_t at = 0;
  for (const Packet &p : part) {
    while (at < whole.size() && !whole[at].same_bytes(p)) ++at;
    if (at == whole.size()) return false;
    // Uses the match up: a part of A, A is not found in a whole of A, B.
    ++at;
  }
  return true;
}

bool make_test_flv(const std::string &path, int seconds, const std::string &bitrate, bool noisy,
                   std::string &output, const std::string &size, const std::string &audio_bitrate,
                   int keyframe_interval) {
  const std::string video =
      "testsrc=size=" + size + ":rate=25" + (noisy ? ",noise=alls=30:allf=t" : "");
  // -sc_threshold 0 keeps scene cuts from adding keyframes to those of -g, so at 25 fps an
  // interval of 50 gives one every two seconds.
  ProcessResult made = run_process({"ffmpeg",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    video,
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=440:sample_rate=44100",
                                    "-t",
                                    std::to_string(seconds),
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "veryfast",
                                    "-g",
                                    std::to_string(keyframe_interval),
                                    "-bf",
                                    "3",
                                    "-sc_threshold",
                                    "0",
                                    "-b:v",
                                    bitrate,
                                    "-maxrate",
                                    bitrate,
                                    "-bufsize",
                                    bitrate,
                                    "-c:a",
                                    "aac",
                                    "-b:a",
                                    audio_bitrate,
                                    "-f",
                                    "flv",
                                    path});
  output = made.output;
  return made.exit_code == 0;
}

bool make_test_aac_flv(const std::string &path, int seconds, const std::string &bitrate,
                       std::string &output) {
  ProcessResult made = run_process(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
       "-t", std::to_string(seconds), "-c:a", "aac", "-b:a", bitrate, "-f", "flv", path});
  output = made.output;
  return made.exit_code == 0;
}

std::string enhanced_ffmpeg(std::string &reason) {
  std::string path;
  // An empty variable counts as unset. A named program that does not run is not replaced by the
  // cached one; the call fails with its path in reason.
  if (const char *named = std::getenv("KAVREL_FFMPEG7"); named != nullptr && *named != '\0') {
    path = named;
  } else {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    if (cache != nullptr && *cache != '\0') {
      path = std::string(cache) + "/kavrel-ffmpeg7/bin/ffmpeg";
    } else if (home != nullptr) {
      path = std::string(home) + "/.cache/kavrel-ffmpeg7/bin/ffmpeg";
    }
  }
  // A trial run instead of a look for the file also turns down a program that is there but cannot
  // start.
  if (path.empty() || run_process({path, "-version"}).exit_code != 0) {
    reason =
        "no ffmpeg 7 for Enhanced RTMP (" + (path.empty() ? "none named" : path + " does not run") +
        "; scripts/test sets one up with ../shared/tools/ffmpeg7 and names it in KAVREL_FFMPEG7)";
    return {};
  }
  return path;
}

std::vector<Packet> demux_packets(const std::string &path) {
  // -c copy passes the coded packets through undecoded, so the hashes cover the coded data. A
  // failed run gives an empty list, the same as a file without packets.
  ProcessResult ref =
      run_process({"ffmpeg", "-v", "error", "-i", path, "-c", "copy", "-f", "framemd5", "-"});
  if (ref.exit_code != 0) return {};
  return parse_framemd5(ref.output);
}

FfmpegPlayer::FfmpegPlayer(const std::string &url, const std::string &out_path,
                           const std::vector<std::string> &extra, bool listen, int read_timeout_ms)
    : out_path_(out_path) {
  // ffmpeg takes -rw_timeout in microseconds: 3000 ms becomes 3000000, and widening first keeps a
  // timeout above 2147483 ms from overflowing int. wait_playing needs -v debug, the level at which
  // its log line appears.
  std::vector<std::string> argv = {"ffmpeg", "-v", "debug", "-rw_timeout",
                                   std::to_string(int64_t{read_timeout_ms} * 1000)};
  // Input options have to stand before -i, since ffmpeg applies options to the file named next.
  if (listen) argv.insert(argv.end(), {"-listen", "1", "-timeout", "20"});
  argv.insert(argv.end(), {"-i", url});
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Without -flush_packets 1 lines could sit in ffmpeg's buffer while wait_video_packets polls the
  // file.
  argv.insert(argv.end(), {"-c", "copy", "-flush_packets", "1", "-f", "framemd5", "-y", out_path});
  child_ = std::make_unique<Process>();
  std::string error;
  if (!child_->start(argv, {.output_file = out_path + ".err"}, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
}

bool FfmpegPlayer::wait_playing() const {
  for (int i = 0; i < 2000; ++i) {
    if (read_file(out_path_ + ".err").find("Sending play command") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool FfmpegPlayer::wait_video_packets(size_t n) const {
  for (int i = 0; i < 3000; ++i) {
    size_t video = 0;
    // Only h264 counts, so a player of another video codec never reaches an n above 0.
    for (const Packet &p : packets()) video += p.codec == "h264" ? 1 : 0;
    if (video >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<Packet> FfmpegPlayer::packets() const { return parse_framemd5(read_file(out_path_)); }

std::string FfmpegPlayer::log_tail() const {
  const std::string log = read_file(out_path_ + ".err");
  return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

}  // namespace kavrel::test
