// Frame-run coding costs: one 8-frame run of realistic play, encoded and
// decoded with and without baselines, and received into a frame ring.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "frame_history.hpp"
#include "skater_frames.hpp"

namespace {

using namespace tarvo2::frames;

using tarvo2::testing::Skater;

// Sixteen consecutive 8-frame runs, each with the baselines a receiver that
// acknowledged everything before it would get.
struct Fixture {
  std::vector<QuantFrame> frames;  // 8 frames of history, then the runs
  std::vector<Baselines> baselines;
  std::vector<FrameRun> coded;
  std::vector<FrameRun> coded_plain;

  static constexpr int runs = 16;

  Fixture() {
    Skater skater(1);
    frames.reserve(8 + 8 * runs);
    for (int i = 0; i < 8 + 8 * runs; ++i) frames.push_back(skater.next());
    FrameRing ring;
    AckState acked;
    for (int r = 0; r < runs; ++r) {
      for (int i = 0; i < 8; ++i) {
        const QuantFrame& f = frames[8 * r + i];
        ring.insert(f);
        acked.merge(f.tick, 0);
      }
      // The ring holds copies, and moves on: point the baselines at the
      // fixture's own frames of the same ticks.
      Baselines b = AckState::baselines(&acked, ring, run(r)[0].tick);
      for (auto& p : b) {
        if (!p) continue;
        const std::uint32_t tick = p->tick;
        p = &*std::find_if(frames.begin(), frames.end(), [tick](const QuantFrame& f) { return f.tick == tick; });
      }
      baselines.push_back(b);
      coded.push_back(*encode(run(r), b));
      coded_plain.push_back(*encode(run(r), Baselines{}));
    }
  }

  std::span<const QuantFrame> run(int r) const { return std::span(frames).subspan(8 + 8 * r, 8); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_EncodeRun(benchmark::State& state) {
  const Fixture& fx = fixture();
  const bool with_baselines = state.range(0) != 0;
  FrameRun out;
  std::size_t bytes = 0;
  int r = 0;
  for (auto _ : state) {
    const bool ok = encode_into(fx.run(r), with_baselines ? fx.baselines[r] : Baselines{}, out);
    benchmark::DoNotOptimize(ok);
    bytes += out.payload.size();
    r = (r + 1) % Fixture::runs;
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeRun)->Arg(1)->Arg(0)->ArgName("baselines")->Unit(benchmark::kMicrosecond);

void BM_DecodeRun(benchmark::State& state) {
  const Fixture& fx = fixture();
  const bool with_baselines = state.range(0) != 0;
  std::vector<QuantFrame> out;
  int r = 0;
  for (auto _ : state) {
    const FrameRun& run = with_baselines ? fx.coded[r] : fx.coded_plain[r];
    auto st = decode_into(run, with_baselines ? fx.baselines[r] : Baselines{}, out);
    benchmark::DoNotOptimize(st);
    r = (r + 1) % Fixture::runs;
  }
}
BENCHMARK(BM_DecodeRun)->Arg(1)->Arg(0)->ArgName("baselines")->Unit(benchmark::kMicrosecond);

// What the server does per received run: look up the baselines, decode,
// keep the frames in the ring and build the acknowledgement.
void BM_ReceiveRun(benchmark::State& state) {
  const Fixture& fx = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    FrameReceiver receiver;
    for (int i = 0; i < 8; ++i) {
      const std::vector<QuantFrame> one{fx.frames[i]};
      receiver.decode(*encode(one, Baselines{}));
    }
    state.ResumeTiming();
    for (int r = 0; r < Fixture::runs; ++r) {
      Received got = receiver.decode(fx.coded[r]);
      benchmark::DoNotOptimize(got);
      auto ack = receiver.ack();
      benchmark::DoNotOptimize(ack);
    }
  }
  state.SetItemsProcessed(state.iterations() * Fixture::runs);
}
BENCHMARK(BM_ReceiveRun)->Unit(benchmark::kMicrosecond);

}  // namespace
