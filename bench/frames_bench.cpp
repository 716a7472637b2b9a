// Frame-run coding costs: one 8-frame run of realistic play, encoded and
// decoded with and without baselines, and received into a frame ring.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "frames.hpp"

namespace {

using namespace tarvo2::frames;

// Smooth motion, a sample every fourth frame with 20 joints and an 8-value
// camera, 16 words of which one changes now and then, a short word list.
class Skater {
 public:
  explicit Skater(std::uint32_t seed) : rng_(seed) {}

  QuantFrame next() {
    QuantFrame f;
    tick_ += 2;
    ++n_;
    const auto [c, s] = circle(1000, n_);
    f.tick = tick_;
    f.rotation = quaternion(32768, n_);
    f.position = {1000 + 37 * n_, -400 + 3 * n_, s / 2};
    f.scalar = c / 11;
    f.state = {0x11, 0x2200, 0, 0, static_cast<std::uint32_t>(n_ / 16), 0, 0, 7, 0, 0, 0, 0xFFFF0000u};
    f.words.assign(16, 0x01000001u);
    if (rng_() % 4 == 0) f.words[rng_() % 16] ^= 1u << (rng_() % 32);
    f.word_list = {3, 1, 4, 1};
    if (n_ % 4 == 0) {
      auto sample = std::make_shared<Sample>();
      for (int j = 0; j < 20; ++j) {
        Joint joint{};
        joint[0] = joint[1] = joint[2] = joint[3] = 1024;
        const auto q = quaternion(1024, n_ + 2 * j);
        std::copy(q.begin(), q.end(), joint.begin() + 4);
        const auto [jc, js] = circle(200, n_ + 7 * j);
        joint[8] = jc;
        joint[9] = js;
        joint[10] = j * 10;
        sample->joints.push_back(joint);
      }
      sample->quad = {10, 20, n_ / 8, 40};
      for (int i = 0; i < 10; ++i) sample->values.push_back(circle(100, n_ + 5 * i).second);
      const auto cq = quaternion(16384, n_ / 2);
      sample->camera = {f.position[0] - 300, f.position[1] + 200, f.position[2] + 150, cq[0], cq[1], cq[2], cq[3], 60};
      f.sample = std::move(sample);
    }
    return f;
  }

 private:
  static std::pair<std::int32_t, std::int32_t> circle(std::int64_t r, std::int64_t k) {
    const std::int64_t m = 256;
    const std::int64_t t = k % 512 - 256;
    const std::int64_t d = m * m + t * t;
    return {static_cast<std::int32_t>(r * (m * m - t * t) / d), static_cast<std::int32_t>(r * 2 * m * t / d)};
  }
  static std::array<std::int32_t, 4> quaternion(std::int64_t scale, std::int64_t k) {
    const auto [c, s] = circle(scale, k);
    return {c * 4 / 5, s * 3 / 5, c * 3 / 5, s * 4 / 5};
  }

  std::mt19937 rng_;
  std::uint32_t tick_ = 1000;
  std::int32_t n_ = 0;
};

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
