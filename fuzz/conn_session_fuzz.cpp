// Drives a server connection past its handshake with arbitrary peer bytes,
// with the liveness checks of the service pass and a moving clock, and
// checks that a failure always leaves a close reason, that the state, the
// slot, the route claim and the route lists stay consistent, and that
// everything queued for the peer is a well-formed chunk stream.
//
// Input: byte 0 picks the size of the pieces the rest arrives in (0: all at
// once); the rest is the peer's byte stream after C2.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "chunk/reader.h"
#include "chunk/wire.h"
#include "net/log.h"
#include "session/conn.h"

using namespace kavrel;

namespace {

void require(bool cond) {
  if (!cond) std::abort();
}

void check_consistent(session::Conn &conn) {
  require(conn.state >= session::ConnState::Connected && conn.state <= session::ConnState::Playing);
  require(conn.chunk_size == 128 || conn.chunk_size == conn.chunk_size_configured);
  if (conn.slot) {
    require(!(conn.slot->publishing && conn.slot->playing));
    if (conn.slot->publishing) require(conn.state == session::ConnState::Publishing);
    if (conn.slot->playing) require(conn.state == session::ConnState::Playing);
    require(conn.slot->stream_id == conn.last_stream_id);
  }
  if (conn.claimed_route) {
    require(conn.routes->lock().owner_of(conn.app, *conn.claimed_route) == conn.id);
  } else {
    require(conn.routes->size() == 0);
  }
  require(conn.ended_routes.size() <= session::kMaxRouteEntries);
  require(conn.released_routes.size() <= session::kMaxRouteEntries);
  require(conn.decided_publish_tickets.empty() && conn.decided_play_tickets.empty());
}

// What the connection queued must parse, following its own SetChunkSize.
void check_sent(const buffer::ByteBuffer &tx) {
  buffer::ByteBuffer copy = buffer::ByteBuffer::create();
  require(copy.append(tx.unread_span()) == Result::Ok);
  chunk::state::ChunkStreams table;
  for (;;) {
    const size_t before = copy.unread();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    require(chunk::reader::read_chunk(copy, table, header, payload) == Result::Ok);
    if (header.present && header.type_id == 1) {
      require(payload.size() == 4);
      const uint32_t size = chunk::wire::load_u32be(payload.data());
      require(size >= 128 && size <= 65536);
      table.set_chunk_size(size);
    }
    if (copy.unread() == before) break;
  }
  require(copy.drained());
  require(table.partial_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Connection lines would only slow the run down.
  static const bool quiet = [] {
    net::set_log_callback([](uint32_t, const char *, size_t, void *) {}, nullptr);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  ManualClock clock;
  std::unique_ptr<session::Conn> conn = session::Conn::create(clock);
  conn->id = 1;
  conn->peer = "192.0.2.1:1";
  conn->state = session::ConnState::Connected;
  conn->chunk_size_configured = 4096;
  conn->routes = std::make_shared<server::RouteRegistry>();

  const uint8_t *p = data + 1;
  size_t left = size - 1;
  Result rc = Result::Ok;
  while (left > 0 && rc == Result::Ok) {
    const size_t n = left < piece ? left : piece;
    rc = conn->on_receive({p, n});
    for (int i = 0; rc == Result::Ok && conn->more_input && i < 3; ++i) rc = conn->on_receive({});
    p += n;
    left -= n;
    clock.advance(std::chrono::milliseconds(700));
    (void)conn->setup_timed_out();
    (void)conn->expire_pending_auth(std::chrono::seconds(15));
    if (rc == Result::Ok && conn->keepalive() == Result::Ok) (void)conn->flush();
    check_consistent(*conn);
  }
  if (rc != Result::Ok) require(conn->close_reason.text.has_value());
  check_sent(conn->tx);
  return 0;
}
