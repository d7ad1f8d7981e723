// Drives a ChunkStreams table with arbitrary bytes, applying SetChunkSize and
// Abort as a connection does, and checks the table's invariants, that a
// refusal changes nothing, and that the writer re-encodes every message so
// that the reader gives it back unchanged.
//
// Input: byte 0 picks the chunk size, byte 1 the partial-message budget
// (0: the default), byte 2 the size of the pieces the rest arrives in
// (0: all at once); the rest is the peer's byte stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk/reader.h"
#include "chunk/wire.h"
#include "chunk/writer.h"

using namespace kavrel;

namespace {

struct Message {
  chunk::state::MessageHeader header;
  std::vector<uint8_t> payload;
};

void require(bool cond) {
  if (!cond) std::abort();
}

void check_invariants(const chunk::state::ChunkStreams &table) {
  uint64_t partial = 0, buffered = 0;
  require(table.entries().size() <= chunk::state::kMaxEntries);
  for (const auto &e : table.entries()) {
    require(table.get(e.chunk_stream_id()) == &e);
    require(e.assembly().size() == e.received());
    require(e.chunk_size() == table.chunk_size());
    if (e.in_progress()) {
      ++partial;
      require(e.received() != 0 && e.received() < e.message_length());
    } else {
      require(e.received() == 0);
    }
    require(e.message_length() <= table.max_message());
    buffered += e.received();
  }
  require(partial == table.partial_count());
  require(partial <= table.max_partial());
  require(buffered == table.buffered_bytes());
  require(buffered <= table.max_buffered());
}

// What a connection does with SetChunkSize and Abort Message.
void apply_control(chunk::state::ChunkStreams &table, const Message &m) {
  if (m.payload.size() < 4) return;
  const uint32_t value = chunk::wire::load_u32be(m.payload.data());
  if (m.header.type_id == 1 && value >= 128 && value < 0x80000000u) {
    table.set_chunk_size(value < 0xFFFFFF ? value : 0xFFFFFF);
  } else if (m.header.type_id == 2) {
    table.abort(value);
  }
}

// Reads rx until it runs dry or is refused; every call is checked.
bool drain(buffer::ByteBuffer &rx, chunk::state::ChunkStreams &table, std::vector<Message> &out) {
  for (;;) {
    const chunk::state::ChunkStreams before = table;
    const size_t unread = rx.unread();
    const size_t read_pos = rx.read_pos();
    chunk::state::MessageHeader header;
    std::span<const uint8_t> payload;
    const Result rc = chunk::reader::read_chunk(rx, table, header, payload);
    if (rc != Result::Ok) {
      require(rc == Result::Chunk);
      require(table == before);
      require(rx.unread() == unread && rx.read_pos() == read_pos);
      return false;
    }
    check_invariants(table);
    const size_t consumed = unread - rx.unread();
    if (consumed == 0) {
      require(!header.present);
      require(table == before);
      return true;
    }
    if (!header.present) continue;
    require(header.length <= table.max_message());
    require(payload.size() == header.length);
    chunk::state::ChunkStream *entry = table.find(header.chunk_stream_id);
    require(entry != nullptr);
    require(payload.data() == entry->last_message().data());
    Message m{header, entry->take_last_message()};
    require(m.payload.size() == header.length);
    apply_control(table, m);
    out.push_back(std::move(m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  static constexpr uint32_t kChunkSizes[8] = {1, 2, 7, 128, 129, 4096, 65536, 0xFFFFFF};
  const uint32_t chunk_size = kChunkSizes[data[0] & 7];
  chunk::state::ChunkStreams table;
  table.set_chunk_size(chunk_size);
  if (data[1] != 0) table.set_max_buffered(uint64_t{data[1]} * 64);
  const size_t piece = data[2];
  data += 3;
  size -= 3;

  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  std::vector<Message> messages;
  size_t off = 0;
  bool open = true;
  while (open && off < size) {
    const size_t n = piece == 0 || piece > size - off ? size - off : piece;
    require(rx.append(data + off, n) == Result::Ok);
    off += n;
    open = drain(rx, table, messages);
  }

  // Re-encode every message whole and read it back with a fresh table at
  // one chunk size: the same messages must come out.
  constexpr uint32_t kReplayChunkSize = 64;
  buffer::ByteBuffer wire = buffer::ByteBuffer::create();
  for (const Message &m : messages) {
    chunk::state::MessageHeader h = m.header;
    h.format = 0;
    require(chunk::writer::write_message(wire, h, m.payload, kReplayChunkSize) == Result::Ok);
  }
  chunk::state::ChunkStreams replay_table;
  replay_table.set_chunk_size(kReplayChunkSize);
  size_t next = 0;
  while (wire.unread() != 0) {
    const size_t unread = wire.unread();
    chunk::state::MessageHeader h;
    std::span<const uint8_t> payload;
    require(chunk::reader::read_chunk(wire, replay_table, h, payload) == Result::Ok);
    require(wire.unread() < unread);
    if (!h.present) continue;
    require(next < messages.size());
    const Message &want = messages[next++];
    require(h.chunk_stream_id == want.header.chunk_stream_id &&
            h.timestamp == want.header.timestamp && h.length == want.header.length &&
            h.message_stream_id == want.header.message_stream_id &&
            h.type_id == want.header.type_id);
    require(
        payload.size() == want.payload.size() &&
        (payload.empty() || std::memcmp(payload.data(), want.payload.data(), payload.size()) == 0));
  }
  require(next == messages.size());
  return 0;
}
