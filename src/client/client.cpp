// Client object: creation from the configuration record, the reset that
// starts every connection, and the release.
#include "client/client.h"

#include <cstring>

#include "boundary.h"
#include "client/dns_resolver.h"

namespace kavrel::client {

// Sets the same starting step as reset(), so a new client can connect without a reset first.
Client::Client(const Clock &clock) : clock_(&clock) { handshake.step = handshake::kClientSentC0C1; }

std::unique_ptr<Client> Client::create(const Clock &clock) {
  return std::unique_ptr<Client>(new Client(clock));
}

Result Client::create(const ClientConfig *config, const Clock &clock,
                      std::unique_ptr<Client> &out) {
  std::unique_ptr<Client> client = create(clock);
  if (config != nullptr) {
    if (config->ca_file != nullptr) {
      std::string_view path(config->ca_file, std::strlen(config->ca_file));
      // Returning here destroys the half-built client through its unique_ptr.
      if (!boundary::valid_utf8(path)) return Result::Invalid;
      client->ca_file = std::string(path);
    }
    // Only exactly 1 turns this on; a value such as 2 leaves it false.
    client->insecure = config->insecure == 1;
  }
  out = std::move(client);
  return Result::Ok;
}

void Client::close_transport() {
  transport.close();
  fd = -1;
}

void Client::reset() {
  close_transport();
  rx.clear();
  tx.clear();
  chunks.clear();
  // clear() keeps the table's chunk size, so one set by the previous server would otherwise be
  // used to split the next server's chunks.
  chunks.set_chunk_size(chunk::state::kDefaultChunkSize);
  handshake.scratch.clear();
  handshake.step = handshake::kClientSentC0C1;
  handshake.time = 0;
  handshake.version = 0;
  state = ClientState::Idle;
  stream_id = 0;
  ping_window_start.reset();
  ping_count = 0;
  peer_caps = ertmp::ErtmpCaps{};
  peer_window = 0;
  // Counts bytes of the tx content dropped above, so it must go with it.
  ack_in_flight.reset();
  bytes_received = 0;
  bytes_at_last_ack = 0;
  out_chunk_size = chunk::writer::kDefaultChunkSize;
  // With every slot invalid, the next media message on each stream gets a full format-0 header.
  last_headers = chunk::writer::LastChunkHeaders{};
  pending_close = 1;
  draining = false;
  end_sent = false;
}

void Client::release() {
  close_transport();
  // Assigned rather than cleared, to replace the buffer object itself.
  tx = buffer::ByteBuffer();
  rx = buffer::ByteBuffer();
  handshake.scratch = buffer::ByteBuffer();
  chunks = chunk::state::ChunkStreams();
  app.clear();
  app.shrink_to_fit();
  stream.clear();
  stream.shrink_to_fit();
  frame_scratch = std::vector<uint8_t>();
  ca_file.reset();
  resolver.reset();
}

TimePoint Client::setup_deadline() const {
  return clock_->now() + connect_timeout.value_or(Duration(kSetupTimeout));
}

int32_t millis_left(TimePoint deadline, const Clock &clock) {
  const TimePoint now = clock.now();
  if (now >= deadline) return 0;
  // The cast truncates: 1.9 ms left gives 1, and 0.4 ms gives 0 before the deadline has passed.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

}  // namespace kavrel::client
