// Payload throughput of chunk reassembly (read_chunk), with every byte
// already received or arriving in pieces as socket reads bring them, and of
// media framing (write_media_message), beside a plain memcpy of the same
// bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk/reader.h"
#include "chunk/writer.h"

using namespace kavrel;

namespace {

// One batch: 1 MiB of payload in messages of the given size.
constexpr size_t kBatchBytes = 1u << 20;

std::vector<uint8_t> payload_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  return v;
}

// Video messages 40 ms apart on one message stream, as a publisher sends.
std::vector<uint8_t> encoded_batch(size_t message_size, uint32_t chunk_size) {
  const auto payload = payload_of(message_size);
  chunk::writer::LastChunkHeaders last;
  buffer::ByteBuffer out = buffer::ByteBuffer::create();
  for (size_t i = 0; i < kBatchBytes / message_size; ++i) {
    if (chunk::writer::write_media_message(out, last, true, {1, 1, static_cast<uint32_t>(i * 40)},
                                           payload, chunk_size) != Result::Ok) {
      std::abort();
    }
  }
  auto s = out.unread_span();
  return {s.begin(), s.end()};
}

void BM_Memcpy(benchmark::State &state) {
  const size_t message_size = static_cast<size_t>(state.range(1));
  const auto src = payload_of(kBatchBytes);
  // The destination sits half a page off the source: on some CPUs glibc's
  // rep-movsb copy runs ten times slower when both share their low 12
  // address bits, and the baseline should not measure that.
  std::vector<uint8_t> storage(kBatchBytes + 2 * 4096);
  uint8_t *dst = storage.data() + (4096 - reinterpret_cast<uintptr_t>(storage.data()) % 4096) +
                 (reinterpret_cast<uintptr_t>(src.data()) + 2048) % 4096;
  for (auto _ : state) {
    for (size_t off = 0; off + message_size <= kBatchBytes; off += message_size) {
      std::memcpy(dst + off, src.data() + off, message_size);
    }
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
}

void BM_ReadChunk(benchmark::State &state) {
  const auto chunk_size = static_cast<uint32_t>(state.range(0));
  const auto message_size = static_cast<size_t>(state.range(1));
  const auto wire = encoded_batch(message_size, chunk_size);
  chunk::state::ChunkStreams table;
  table.set_chunk_size(chunk_size);
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (rx.append(wire.data(), wire.size()) != Result::Ok) std::abort();
    state.ResumeTiming();
    while (rx.unread() != 0) {
      chunk::state::MessageHeader header;
      std::span<const uint8_t> payload;
      if (chunk::reader::read_chunk(rx, table, header, payload) != Result::Ok) std::abort();
      if (header.present) {
        // Taken and released, as a connection does after handling it.
        std::vector<uint8_t> taken = table.find(header.chunk_stream_id)->take_last_message();
        benchmark::DoNotOptimize(taken.data());
        ++messages;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}

// The same batch arriving in pieces: each piece is appended and every chunk
// it completes is read, as a connection does after each socket read, so a
// message's storage grows with its bytes.
void BM_ReadChunkInPieces(benchmark::State &state) {
  const auto chunk_size = static_cast<uint32_t>(state.range(0));
  const auto message_size = static_cast<size_t>(state.range(1));
  const auto piece = static_cast<size_t>(state.range(2));
  const auto wire = encoded_batch(message_size, chunk_size);
  chunk::state::ChunkStreams table;
  table.set_chunk_size(chunk_size);
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  size_t messages = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < wire.size(); at += piece) {
      if (rx.append(wire.data() + at, std::min(piece, wire.size() - at)) != Result::Ok) {
        std::abort();
      }
      for (;;) {
        const size_t before = rx.unread();
        chunk::state::MessageHeader header;
        std::span<const uint8_t> payload;
        if (chunk::reader::read_chunk(rx, table, header, payload) != Result::Ok) std::abort();
        if (header.present) {
          std::vector<uint8_t> taken = table.find(header.chunk_stream_id)->take_last_message();
          benchmark::DoNotOptimize(taken.data());
          ++messages;
        }
        if (rx.unread() == before) break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}

void BM_WriteMediaMessage(benchmark::State &state) {
  const auto chunk_size = static_cast<uint32_t>(state.range(0));
  const auto message_size = static_cast<size_t>(state.range(1));
  const auto payload = payload_of(message_size);
  chunk::writer::LastChunkHeaders last;
  buffer::ByteBuffer tx = buffer::ByteBuffer::create();
  uint32_t ts = 0;
  size_t messages = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatchBytes / message_size; ++i) {
      ts += 40;
      if (chunk::writer::write_media_message(tx, last, true, {1, 1, ts}, payload, chunk_size) !=
          Result::Ok) {
        std::abort();
      }
      ++messages;
    }
    benchmark::DoNotOptimize(tx.read_ptr());
    tx.consume(tx.unread());  // drained: the next reserve starts at the front again
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
  state.SetItemsProcessed(static_cast<int64_t>(messages));
}

// Args: chunk size, message size.
void Sizes(benchmark::internal::Benchmark *b) {
  for (int64_t chunk_size : {128, 4096}) {
    for (int64_t message_size : {1024, 65536}) b->Args({chunk_size, message_size});
  }
}

// Args: chunk size, message size, bytes per socket read (4 KiB: a trickle;
// 64 KiB: the most one read takes).
void PieceSizes(benchmark::internal::Benchmark *b) {
  for (int64_t chunk_size : {128, 4096}) {
    for (int64_t message_size : {1024, 65536}) {
      for (int64_t piece : {4096, 65536}) b->Args({chunk_size, message_size, piece});
    }
  }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_ReadChunk)->Apply(Sizes);
BENCHMARK(BM_ReadChunkInPieces)->Apply(PieceSizes);
BENCHMARK(BM_WriteMediaMessage)->Apply(Sizes);
