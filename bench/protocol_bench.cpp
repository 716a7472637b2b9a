// Per-run and per-message costs of the game protocol: the relay and
// acknowledgement writers (once per frame run per receiver) and decoding of
// the client messages that arrive per frame run.
#include <benchmark/benchmark.h>

#include "messages.hpp"

using namespace tarvo2;
using namespace tarvo2::protocol;

namespace {

// Four baselines below the run's first tick 1000: 999, 998, 996 and 988, that is 1, 2, 4 and 12
// back.
const Baselines kBaselines{1000u - 1, 1000u - 2, 1000u - 4, 1000u - 12};
const protocol::codec::Bytes kPayload(120, 0x5C);  // a typical coded run of 8 frames

void BM_WriteFrameRunRelayReused(benchmark::State& state) {
  // Starts empty; each pass hands the previous pass's bytes to the next writer.
  protocol::codec::Bytes spare;
  for (auto _ : state) {
    protocol::codec::Writer w(std::move(spare));
    write_frame_run_relay(w, 3, 1000, 8, kBaselines, kPayload);
    // Takes the written bytes back so that the next iteration's writer starts from them.
    spare = std::move(w).into_bytes();
    benchmark::DoNotOptimize(spare.data());
  }
}
BENCHMARK(BM_WriteFrameRunRelayReused);

void BM_EncodeFrameRunRelayMessage(benchmark::State& state) {
  ServerMessage m = FrameRunRelay{3, FrameRun{1000, 8, kBaselines, kPayload}};
  for (auto _ : state) {
    // Returns new Bytes each pass, to compare with the writer fed a handed-back buffer above.
    protocol::codec::Bytes b = m.encode();
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_EncodeFrameRunRelayMessage);

void BM_WriteFrameAckReused(benchmark::State& state) {
  protocol::codec::Bytes spare;
  for (auto _ : state) {
    protocol::codec::Writer w(std::move(spare));
    // A latest tick and a 32-bit mask of set and clear bits.
    write_frame_ack(w, 123456, 0xFFFF00FFu);
    spare = std::move(w).into_bytes();
    benchmark::DoNotOptimize(spare.data());
  }
}
BENCHMARK(BM_WriteFrameAckReused);

void BM_DecodeFrameRun(benchmark::State& state) {
  // Encoded once, outside the loop, so that only the decode is timed.
  const protocol::codec::Bytes bytes = ClientMessage(FrameRun{1000, 8, kBaselines, kPayload}).encode();
  for (auto _ : state) {
    auto m = ClientMessage::decode(bytes);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeFrameRun);

void BM_DecodeFrameAcks(benchmark::State& state) {
  FrameAcks acks;
  // Seven entries, slots 0 to 6, each with every mask bit set: what one member of a full game of
  // eight acknowledges of the other seven.
  for (std::uint8_t s = 0; s < 7; ++s) acks.entries.push_back({s, 100000u + s, 0xFFFFFFFFu});
  const protocol::codec::Bytes bytes = ClientMessage(acks).encode();
  for (auto _ : state) {
    auto m = ClientMessage::decode(bytes);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeFrameAcks);

void BM_EncodeChatLine(benchmark::State& state) {
  ServerMessage m = ChatLine{0x1234567890ull, std::string(80, 'x')};
  for (auto _ : state) {
    protocol::codec::Bytes b = m.encode();
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_EncodeChatLine);

}  // namespace
