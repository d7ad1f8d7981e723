// The client's send path: send_frame of 4000-byte video frames into a
// loopback TCP socket that a thread drains as fast as it can, beside a raw
// send() of the same encoded bytes on the same kind of socket in the same
// run; and kavrel-publish publishing a file as fast as it can against ffmpeg
// (-c copy -f flv) publishing the same file to the same kavrel-relay, in
// publisher CPU seconds per published GB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chunk/writer.h"
#include "client/client.h"
#include "support/process.h"
#include "support/sockets.h"
#include "transport/poll.h"
#include "transport/unique_fd.h"

namespace {

using namespace kavrel;

constexpr size_t kFrameBytes = 4000;
constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kFrameSpacingMs = 40;

// Both ends of a loopback TCP connection and a thread that reads the
// server end until it closes.
struct DrainedLink {
  DrainedLink() {
    test::SocketPair pair = test::connected_pair();
    client = std::move(pair.client);
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reader = std::thread([fd = std::move(pair.server), this]() mutable {
      std::vector<uint8_t> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return;
        drained += static_cast<uint64_t>(n);
      }
    });
  }
  ~DrainedLink() {
    if (client.valid()) ::shutdown(client.get(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  bool ok() const { return reader.joinable(); }

  transport::UniqueFd client;
  std::thread reader;
  std::atomic<uint64_t> drained{0};
};

std::vector<uint8_t> video_frame() {
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
  frame[0] = 0x27;  // AVC inter frame
  frame[1] = 0x01;
  return frame;
}

void BM_SendFrame(benchmark::State &state) {
  DrainedLink link;
  if (!link.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  // A client in Publishing on the link, as publish() leaves it.
  std::unique_ptr<client::Client> client = client::Client::create();
  client->transport = transport::Transport::create_plain(link.client.release());
  client->fd = client->transport.fd();
  client->state = client::ClientState::Publishing;
  client->stream_id = 1;
  client->out_chunk_size = kChunkSize;
  const std::vector<uint8_t> bytes = video_frame();
  FrameInfo frame{};
  frame.kind = 1;
  frame.size = static_cast<uint32_t>(bytes.size());
  frame.data = bytes.data();
  for (auto _ : state) {
    frame.timestamp += kFrameSpacingMs;
    if (client->send_frame(&frame) != Result::Ok) {
      state.SkipWithError("send_frame failed");
      break;
    }
    // Like an application that keeps up with a full socket: whatever did
    // not leave goes out before the next frame.
    while (!client->tx.drained()) {
      (void)transport::poll_fd(client->fd, true, 100);
      if (client->flush_nonblocking().result != Result::Ok) {
        state.SkipWithError("flush failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendFrame);

// The baseline: the same frames, encoded once beforehand as send_frame
// encodes them (compressed headers), written with one blocking send() each.
void BM_RawSend(benchmark::State &state) {
  DrainedLink link;
  if (!link.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::vector<uint8_t> bytes = video_frame();
  buffer::ByteBuffer encoded = buffer::ByteBuffer::create();
  chunk::writer::LastChunkHeaders last{};
  for (uint32_t ts = kFrameSpacingMs; ts <= 2 * kFrameSpacingMs; ts += kFrameSpacingMs) {
    encoded.clear();
    (void)chunk::writer::write_media_message(encoded, last, true, {1, 1, ts}, bytes, kChunkSize);
  }
  // The second frame's encoding is the steady one: a format-1 or -2 header.
  const std::vector<uint8_t> wire(encoded.unread_span().begin(), encoded.unread_span().end());
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < wire.size()) {
      const ssize_t n =
          ::send(link.client.get(), wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send failed");
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawSend);

// The publisher comparison. The file is made once per run.
struct PublishSetup {
  std::string dir;
  std::string file;
  std::string error;
  uintmax_t file_bytes = 0;
};

const PublishSetup &publish_setup() {
  static const PublishSetup setup = [] {
    PublishSetup s;
    char pattern[] = "/tmp/kavrel-client-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      s.error = "no temporary directory";
      return s;
    }
    s.dir = pattern;
    s.file = s.dir + "/source.flv";
    // 30 s of a noisy picture at 12 Mbit/s: large frames, as a camera's.
    test::Process ffmpeg;
    if (!ffmpeg.start({"ffmpeg",   "-v",
                       "error",    "-y",
                       "-f",       "lavfi",
                       "-i",       "testsrc=size=640x360:rate=25,noise=alls=40:allf=t",
                       "-f",       "lavfi",
                       "-i",       "sine=frequency=440:sample_rate=44100",
                       "-t",       "30",
                       "-c:v",     "libx264",
                       "-preset",  "ultrafast",
                       "-g",       "25",
                       "-b:v",     "12M",
                       "-maxrate", "12M",
                       "-bufsize", "12M",
                       "-c:a",     "aac",
                       "-b:a",     "128k",
                       "-f",       "flv",
                       s.file},
                      {.output_file = s.dir + "/make.log"}, s.error) ||
        !ffmpeg.wait(300'000) || !ffmpeg.exited_cleanly()) {
      if (s.error.empty()) s.error = "ffmpeg could not make the file (see " + s.dir + "/make.log)";
      return s;
    }
    std::error_code ec;
    s.file_bytes = std::filesystem::file_size(s.file, ec);
    return s;
  }();
  return setup;
}

// Arg 0: kavrel-publish --fast; 1: ffmpeg -c copy -f flv. One publication
// per iteration; the time is the publisher's wall time.
void BM_PublishFile(benchmark::State &state) {
  const PublishSetup &setup = publish_setup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const bool ffmpeg = state.range(0) == 1;
  double cpu = 0;
  for (auto _ : state) {
    const uint16_t port = test::free_loopback_port();
    test::Process relay;
    std::string error;
    if (!relay.start({KAVREL_RELAY_PATH, "127.0.0.1:" + std::to_string(port)},
                     {.output_file = setup.dir + "/relay.log"}, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (!test::wait_accepting(relay, port, 5000)) {
      state.SkipWithError("kavrel-relay did not listen");
      return;
    }
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/bench";
    std::vector<std::string> argv;
    if (ffmpeg) {
      argv = {"ffmpeg", "-v", "error", "-i", setup.file, "-c", "copy", "-f", "flv", url};
    } else {
      argv = {KAVREL_PUBLISH_PATH, "--fast", setup.file, url};
    }
    const auto start = std::chrono::steady_clock::now();
    test::Process publisher;
    if (!publisher.start(argv, {.output_file = setup.dir + "/publisher.log"}, error) ||
        !publisher.wait(600'000) || !publisher.exited_cleanly()) {
      state.SkipWithError(("the publisher failed (see " + setup.dir + "/publisher.log)").c_str());
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += publisher.cpu_seconds_at_exit();
    relay.stop(SIGTERM, 5000);
  }
  const double gb =
      static_cast<double>(setup.file_bytes) * static_cast<double>(state.iterations()) / 1e9;
  state.counters["cpu_s_per_GB"] = cpu / gb;
  state.counters["file_MB"] = static_cast<double>(setup.file_bytes) / 1e6;
  state.SetLabel(ffmpeg ? "ffmpeg -c copy -f flv" : "kavrel-publish --fast");
  state.SetBytesProcessed(static_cast<int64_t>(setup.file_bytes * state.iterations()));
}
BENCHMARK(BM_PublishFile)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
