// SHA-256 and HMAC-SHA256 throughput against OpenSSL's in the same run, and
// the cost of the server's digest answer to one C1.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "buffer/byte_buffer.h"
#include "handshake/handshake.h"
#include "sha256/sha256.h"

namespace {

using namespace kavrel;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast keeps the value modulo 256, so i = 2 gives 269 - 256 = 13. As 131 is odd, the bytes
  // repeat only after 256 positions.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void BM_Sha256(benchmark::State &state) {
  auto m = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = sha256::sha256({sha256::Slice(m)});
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Padding adds a block to each of these sizes, as all are multiples of 64: 64 bytes take two
// compressions, 1536 take 25. The smallest size therefore shows the fixed cost per call most
// strongly.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1536)->Arg(65536);

void BM_Sha256OpenSsl(benchmark::State &state) {
  auto m = pattern(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  unsigned int n = 0;
  for (auto _ : state) {
    // The one-shot call sets up its own digest context, so that cost is part of each timed
    // iteration.
    EVP_Digest(m.data(), m.size(), out, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1536)->Arg(65536);

// A handshake packet with its digest left out, as the digest answer hashes it.
void BM_HmacPacket(benchmark::State &state) {
  auto packet = pattern(1536);
  auto key = pattern(30);
  sha256::Slice p(packet);
  for (auto _ : state) {
    // Skips the 32 bytes from 500 to 531, where a digest would sit: 500 bytes before it and 1004
    // after it make the 1504 counted below.
    auto d = sha256::hmac_sha256(key, {p.first(500), p.subspan(532)});
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1504);
}
BENCHMARK(BM_HmacPacket);

void BM_HmacPacketOpenSsl(benchmark::State &state) {
  // One contiguous buffer as long as the two pieces hashed in BM_HmacPacket together, so both
  // benchmarks authenticate the same number of bytes.
  auto packet = pattern(1504);
  auto key = pattern(30);
  uint8_t out[32];
  unsigned int n = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), packet.data(), packet.size(), out,
         &n);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1504);
}
BENCHMARK(BM_HmacPacketOpenSsl);

// One digest C1 answered: two layout checks at most, S1 signed, S2 derived
// and signed, 3072 bytes of filler.
void BM_ServerAnswerDigest(benchmark::State &state) {
  auto c1 = pattern(1536);
  // These four bytes have to be set before the digest is computed below, since it covers them;
  // changing them afterwards would make it stop matching.
  c1[4] = 9;
  c1[5] = 0;
  c1[6] = 0x7c;
  c1[7] = 2;
  uint32_t pos =
      handshake::digest_position(handshake::Packet(c1.data(), 1536), handshake::kLayout1Base);
  auto d =
      handshake::packet_digest(handshake::Packet(c1.data(), 1536), pos, handshake::client_key());
  // The digest is stored last, at the position it was computed for. Its own 32 bytes are left out
  // of the hash, so writing them does not invalidate it.
  std::copy(d.begin(), d.end(), c1.begin() + pos);
  handshake::HandshakeState hs;
  buffer::ByteBuffer rx = buffer::ByteBuffer::create();
  handshake::ManualWallClock clock({1700000000, 0});
  for (auto _ : state) {
    (void)rx.append(c1);
    handshake::ServerAnswer answer;
    // The kind is checked as well as the result, so that an answer in another form ends the run
    // instead of being timed as a digest answer.
    if (handshake::server_answer_c1(hs, rx, answer, clock) != Result::Ok ||
        answer.kind != handshake::HandshakeKind::Digest) {
      state.SkipWithError("C1 was not answered with the digest form");
      break;
    }
    benchmark::DoNotOptimize(hs.scratch.read_ptr());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ServerAnswerDigest);

}  // namespace
