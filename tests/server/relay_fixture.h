// Relay tests over loopback: an internal Server on a manual clock, test
// peers that publish and play through it (plain, or RTMPS by handing a TLS
// connection to the server), and the media of a raw byte stream as the
// independent chunk parser reads it.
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

#include "server/server.h"
#include "support/amf0_builder.h"
#include "support/bytes.h"
#include "support/chunk_parser.h"
#include "support/loopback_client.h"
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
  explicit RelayHarness(int32_t chunk_size = 4096, server::ServerSettings settings = {}) {
    server::ServerConfig config = {};
    config.chunk_size = chunk_size;
    config.max_conns_per_ip = 64;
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

}  // namespace kavrel::test
