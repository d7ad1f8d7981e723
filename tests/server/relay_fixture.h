// Relay tests over loopback: an internal Server on a manual clock, test
// peers that publish and play through it (plain, or RTMPS by handing a TLS
// connection to the server), the frames a test publishes, the media of a
// raw byte stream as the independent chunk parser reads it, and the names
// every relay test uses.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/frame_info.h"
#include "server/media_events.h"
#include "server/server.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/chunk_parser.h"
#include "support/rtmp_peer.h"
#include "support/sockets.h"
#include "support/tls_peer.h"

namespace kavrel::test {

// One audio (8), video (9) or data (18) message of a stream.
struct Media {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Media &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Media &m) {
  return os << "{type " << int{m.type} << " ts " << m.timestamp << " " << m.payload.size()
            << " bytes}";
}

inline bool is_media_type(uint8_t type) { return type == 8 || type == 9 || type == 18; }

// One frame a test publishes: its kind (media::kKindAudio, kKindVideo or
// kKindData), and whether it is a multitrack form, which a player without
// multitrack is not sent.
struct Frame {
  uint32_t kind = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  bool multitrack = false;

  // As a player receives it: types 8, 9 and 18.
  Media media() const {
    const uint8_t type = kind == media::kKindAudio ? 8 : kind == media::kKindVideo ? 9 : 18;
    return {type, timestamp, payload};
  }
};

inline std::vector<Media> media_of(const std::vector<Frame> &frames) {
  std::vector<Media> out;
  for (const Frame &f : frames) out.push_back(f.media());
  return out;
}

// The frames a player is sent that asked for audio and video or not, and
// that takes multitrack frames or not.
inline std::vector<Media> media_for(const std::vector<Frame> &frames, bool audio, bool video,
                                    bool multitrack) {
  std::vector<Media> out;
  for (const Frame &f : frames) {
    if ((f.kind == media::kKindAudio && !audio) || (f.kind == media::kKindVideo && !video) ||
        (f.multitrack && !multitrack)) {
      continue;
    }
    out.push_back(f.media());
  }
  return out;
}

// The media messages of one direction of a connection (its bytes after the
// handshake), parsed by the independent parser; every one must be on
// message stream message_stream_id and the stream must be well formed.
inline std::vector<Media> media_in(std::span<const uint8_t> stream, uint32_t message_stream_id) {
  ChunkParser parser;
  EXPECT_TRUE(parser.feed(stream)) << parser.error();
  std::vector<Media> out;
  for (const ParsedMessage &m : parser.messages()) {
    if (!is_media_type(m.type_id)) continue;
    EXPECT_EQ(m.message_stream_id, message_stream_id) << m;
    out.push_back({m.type_id, m.timestamp, m.payload});
  }
  return out;
}

// Media messages a peer has read so far.
inline size_t media_count(const RtmpPeer &peer) {
  size_t n = 0;
  for (const PeerMessage &m : peer.received()) n += is_media_type(m.type()) ? 1 : 0;
  return n;
}

struct PeerOptions {
  std::optional<ertmp::ErtmpCaps> caps = {};
  // The app of its connect (a view: a std::string member here makes gcc 12
  // at -O3 warn about the tables of options that tests build).
  std::string_view app = "live";
  bool receive_audio = true;
  bool receive_video = true;
  // SO_RCVBUF before connecting; 0 keeps the system's.
  int receive_buffer = 0;
};

// capsEx alone, with the given bits (0x02 is multitrack).
inline ertmp::ErtmpCaps caps_ex(uint32_t bits) {
  ertmp::ErtmpCaps caps;
  caps.has_caps_ex = true;
  caps.caps_ex = bits;
  return caps;
}

class RelayHarness {
 public:
  // Every peer comes from 127.0.0.1: max_conns_per_ip is how many it may
  // open.
  explicit RelayHarness(int32_t chunk_size = 4096, server::ServerSettings settings = {},
                        int32_t max_conns_per_ip = 64) {
    server::ServerConfig config = {};
    config.chunk_size = chunk_size;
    config.max_conns_per_ip = max_conns_per_ip;
    EXPECT_EQ(server::Server::create(config, clock, server, settings), Result::Ok);
    EXPECT_EQ(server->listen("127.0.0.1:0"), Result::Ok);
    if (!server->listeners().empty()) port = local_port(server->listeners()[0].fd.get());
  }

  void poll() { EXPECT_EQ(server->poll(0), Result::Ok); }

  // A peer through connect and createStream (and the receive flags it
  // asks for), every wait polling the server.
  std::unique_ptr<RtmpPeer> peer(const PeerOptions &options = {}, bool tls = false) {
    auto p = std::make_unique<RtmpPeer>();
    p->set_pump([this] { poll(); });
    p->set_auto_pong(true);
    p->set_receive_buffer(options.receive_buffer);
    if (tls) {
      if (!tls_) tls_ = std::make_unique<LocalTlsServer>();
      LoopbackListener listener = listen_loopback();
      TlsAcceptThread accept(tls_->context, listener.fd.get());
      EXPECT_EQ(p->connect_tls("127.0.0.1", listener.port), Result::Ok);
      transport::TlsAcceptResult accepted = accept.join();
      EXPECT_EQ(accepted.status, transport::TlsAcceptResult::Status::Done);
      server->admit_connection(std::move(accepted.transport), "127.0.0.1:1");
    } else {
      EXPECT_EQ(p->connect("127.0.0.1", port), Result::Ok);
    }
    EXPECT_EQ(p->handshake(), Result::Ok);
    ConnectOptions connect;
    connect.app = std::string(options.app);
    connect.caps = options.caps;
    EXPECT_EQ(p->rtmp_connect(connect), Result::Ok);
    EXPECT_EQ(p->create_stream(), Result::Ok);
    if (!options.receive_audio) {
      EXPECT_EQ(p->send_command("receiveAudio", 0, Amf().boolean(false), p->stream_id()),
                Result::Ok);
    }
    if (!options.receive_video) {
      EXPECT_EQ(p->send_command("receiveVideo", 0, Amf().boolean(false), p->stream_id()),
                Result::Ok);
    }
    return p;
  }

  std::unique_ptr<RtmpPeer> publisher(std::string_view name) {
    auto p = peer();
    EXPECT_EQ(p->publish(name), Result::Ok);
    return p;
  }

  std::unique_ptr<RtmpPeer> player(std::string_view name, const PeerOptions &options = {},
                                   bool tls = false) {
    auto p = peer(options, tls);
    EXPECT_EQ(p->play(name), Result::Ok);
    return p;
  }

  // The Conn of the n-th connection (admission order).
  session::Conn &conn(size_t n) { return *server->conns().at(n); }

  ManualClock clock;
  std::unique_ptr<server::Server> server;
  uint16_t port = 0;

 private:
  std::unique_ptr<LocalTlsServer> tls_;
};

// Reads every peer, a little at a time in turn (so that none backs the
// server up while another is read), until each has read at least want media
// messages or about timeout_ms passed. True when they all got there.
inline bool read_media(const std::vector<RtmpPeer *> &peers, size_t want, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool all = true;
    for (RtmpPeer *p : peers) {
      PeerMessage m;
      for (int k = 0; k < 64 && media_count(*p) < want; ++k) {
        const Result rc = p->read_message(m, 0);
        if (rc == Result::Timeout) break;
        if (rc != Result::Ok) return false;
      }
      all = all && media_count(*p) >= want;
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// The publisher sends the frames in order, media by media.
inline void publish(RtmpPeer &publisher, const std::vector<Frame> &frames) {
  for (const Frame &f : frames) {
    ASSERT_EQ(publisher.send_media(f.kind, f.timestamp, f.payload), Result::Ok);
  }
}

// Waits (bounded) until there is something to read on a socket.
inline bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// Waits (bounded) until at least n bytes wait on a socket (the server's end
// of a connection), so that one pass reads them all.
inline bool bytes_waiting(int fd, size_t n) {
  for (int i = 0; i < 5000; ++i) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) == 0 && static_cast<size_t>(available) >= n) return true;
    ::poll(nullptr, 0, 1);
  }
  return false;
}

// What every relay test names without a prefix, taken with one
// using-directive: using namespace test::relay_names.
namespace relay_names {
using test::Bytes;
using test::Frame;
using test::Media;
using test::PeerOptions;
using test::RelayHarness;
using test::RtmpPeer;

inline constexpr uint32_t kAudio = media::kKindAudio;
inline constexpr uint32_t kVideo = media::kKindVideo;
inline constexpr uint32_t kData = media::kKindData;
}  // namespace relay_names

}  // namespace kavrel::test
