// Frame-run coding costs: one 8-frame run of realistic play, encoded and
// decoded with and without baselines, decoded with the relay's re-coding,
// and received into a frame ring.
//
// Each iteration codes the next of the fixture's sixteen runs, and the run
// index carries over from one repetition to the next, so that one iteration
// per repetition walks every run in turn. The coding calls go through the
// out-of-line measured_* functions, so that a profiler can count them alone,
// and their output buffers are kept across repetitions, as the relay keeps
// its own. For example, ten encodes of each of the sixteen runs:
//   valgrind --tool=callgrind --toggle-collect='*measured_encode*'
//     frames_bench --benchmark_filter=EncodeRun/baselines:1
//     --benchmark_min_time=0.000001 --benchmark_repetitions=160
// (the same with measured_decode and DecodeRun, measured_recode and
// DecodeRecodeRun).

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

using namespace tarvo2::protocol::frames;

using tarvo2::harness::Skater;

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

// The next run index of each benchmark, kept across repetitions.
int next_run(int& r) {
  const int current = r;
  r = (r + 1) % Fixture::runs;
  return current;
}

[[gnu::noinline]] bool measured_encode(std::span<const QuantFrame> frames, const Baselines& baselines, FrameRun& out) {
  return encode_into(frames, baselines, out);
}

[[gnu::noinline]] bool measured_decode(const FrameRun& run, const Baselines& baselines, std::vector<QuantFrame>& out) {
  return decode_into(run, baselines, out).has_value();
}

[[gnu::noinline]] bool measured_recode(const FrameRun& run, const Baselines& baselines, std::vector<QuantFrame>& out,
                                       tarvo2::protocol::codec::Bytes& recoded) {
  const auto st = decode_recode_into(run, baselines, out, recoded);
  return st.has_value() && *st;
}

void BM_EncodeRun(benchmark::State& state) {
  const Fixture& fx = fixture();
  const bool with_baselines = state.range(0) != 0;
  static int runs[2] = {};
  static FrameRun out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int r = next_run(runs[with_baselines]);
    const bool ok = measured_encode(fx.run(r), with_baselines ? fx.baselines[r] : Baselines{}, out);
    benchmark::DoNotOptimize(ok);
    bytes += out.payload.size();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeRun)->Arg(1)->Arg(0)->ArgName("baselines")->Unit(benchmark::kMicrosecond);

void BM_DecodeRun(benchmark::State& state) {
  const Fixture& fx = fixture();
  const bool with_baselines = state.range(0) != 0;
  static int runs[2] = {};
  static std::vector<QuantFrame> out;
  for (auto _ : state) {
    const int r = next_run(runs[with_baselines]);
    const FrameRun& run = with_baselines ? fx.coded[r] : fx.coded_plain[r];
    const bool ok = measured_decode(run, with_baselines ? fx.baselines[r] : Baselines{}, out);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_DecodeRun)->Arg(1)->Arg(0)->ArgName("baselines")->Unit(benchmark::kMicrosecond);

// The relay's decode: the run read and, in the same pass, coded anew
// against the same baselines for the receivers that share them.
void BM_DecodeRecodeRun(benchmark::State& state) {
  const Fixture& fx = fixture();
  const bool with_baselines = state.range(0) != 0;
  static int runs[2] = {};
  static std::vector<QuantFrame> out;
  static tarvo2::protocol::codec::Bytes recoded;
  for (auto _ : state) {
    const int r = next_run(runs[with_baselines]);
    const FrameRun& run = with_baselines ? fx.coded[r] : fx.coded_plain[r];
    const bool canonical = measured_recode(run, with_baselines ? fx.baselines[r] : Baselines{}, out, recoded);
    benchmark::DoNotOptimize(canonical);
  }
}
BENCHMARK(BM_DecodeRecodeRun)->Arg(1)->Arg(0)->ArgName("baselines")->Unit(benchmark::kMicrosecond);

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
