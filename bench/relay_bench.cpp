// The frame relay, the server's largest CPU item at full load: one member's
// run of 8 frames decoded once and re-coded for the seven other members of
// a full game, each against the frames it acknowledged.
//
// The sender's runs are coded beforehand, each against the frames of the run
// before it (as a client does once the server acknowledges them), and are
// fed to ServerCore::relay_frames one after another; before each run every
// receiver is given an acknowledgement of everything up to the run before.
// The queued messages are cleared after each run, as a poll would take them.
// Runs come 1/90 s apart, the frame budget's rate.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_access.hpp"
#include "core_harness.hpp"
#include "frame_history.hpp"
#include "heaviest_frames.hpp"
#include "messages.hpp"

using namespace tarvo2;
using harness::CoreAccess;
using protocol::frames::QuantFrame;

namespace {

// Realistic play: smooth motion, 16 state words that rarely change, and
// every fourth frame a sample of 20 joints, 10 values and an 8-value camera.
class Play {
 public:
  QuantFrame next() {
    QuantFrame f;
    f.tick = tick_++;
    ++n_;
    const std::int32_t a = n_ % 64 - 32;
    f.rotation = {26214 - a, 3 * a, -a, 19661 + a};
    f.position = {1000 + 37 * n_, -400 + 3 * n_, 200 + a * a / 4};
    f.scalar = a / 3;
    f.state = {0x11, 0x2200, 0, 0, static_cast<std::uint32_t>(n_ / 16), 0, 0, 7, 0, 0, 0, 0xFFFF0000u};
    f.words.assign(16, 0x01000001u);
    if (n_ % 7 == 0) f.words[static_cast<std::size_t>(n_ % 16)] ^= 1u << (n_ % 32);
    f.word_list = {3, 1, 4, 1};
    if (n_ % 4 == 0) {
      auto s = std::make_shared<protocol::frames::Sample>();
      for (std::int32_t j = 0; j < 20; ++j) {
        const std::int32_t b = (n_ + 7 * j) % 64 - 32;
        s->joints.push_back({1024, 1024, 1024, 1024, 8 * b, 4 * b, 2 * b, 1000 - b, 200 - b, 10 * j + b, j * 10, 0});
      }
      s->quad = {10, 20, n_ / 8, 40};
      for (std::int32_t i = 0; i < 10; ++i) s->values.push_back((n_ + 5 * i) % 100);
      s->camera = {f.position[0] - 300, f.position[1] + 200, f.position[2] + 150, 8000 + a, a, -a, 14300, 60};
      f.sample = std::move(s);
    }
    return f;
  }

 private:
  std::uint32_t tick_ = 1000;
  std::int32_t n_ = 0;
};

constexpr std::size_t kRunLength = 8;
constexpr std::size_t kRuns = 2048;

// The sender's runs, each coded against the frames of the one before, and
// the last tick of each.
struct Runs {
  std::vector<protocol::FrameRun> runs;
  std::vector<std::uint32_t> last_ticks;
};

const Runs& sender_runs() {
  static const Runs runs = [] {
    Runs r;
    Play play;
    protocol::frames::FrameRing sent;
    std::optional<protocol::frames::AckState> acked;
    for (std::size_t k = 0; k < kRuns; ++k) {
      std::vector<QuantFrame> fs;
      for (std::size_t i = 0; i < kRunLength; ++i) fs.push_back(play.next());
      const protocol::frames::Baselines b =
          protocol::frames::AckState::baselines(acked ? &*acked : nullptr, sent, fs.front().tick);
      const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(fs, b);
      r.runs.push_back(protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload});
      r.last_ticks.push_back(fs.back().tick);
      for (const QuantFrame& f : fs) sent.insert(f);
      acked = protocol::frames::AckState(protocol::frames::Ack{fs.back().tick, 0xFFFFFFFFu});
    }
    return r;
  }();
  return runs;
}

// A full game of eight members with skaters, the first being the sender.
struct FullGame {
  FullGame() {
    for (std::uint8_t i = 0; i < 8; ++i) {
      harness::CoreHarness::Peer& p = h.player("P" + std::to_string(i), harness::address_v4(i + 1, 5000));
      if (i == 0) {
        const protocol::PlayNow create = harness::freeskate_game(42);
        h.send(p, create);
        game = *CoreAccess::game_of(h.core, p.client.id);
      } else {
        h.send(p, protocol::JoinLobby{game});
      }
      h.send(p, protocol::SetSkater{protocol::codec::Bytes{1, 2, 3}});
      connections[i] = p.client.id;
    }
    sender_user = h.games().find(game)->members.at(0).user;
  }

  harness::CoreHarness h;
  std::uint32_t game = 0;
  std::array<std::uint32_t, 8> connections{};
  std::uint64_t sender_user = 0;
};

// Lifts the sender's host share, as the benchmarks lift its work budget:
// they measure the cost of runs, not the limits.
void lift_host_share(FullGame& game) {
  const core::Connection& sender = *game.h.connections().find(game.connections[0]);
  core::WorkShares::Share& share = game.h.relay().work_shares().share(sender.address.ip.limit_key());
  share.budget.refilled_at = game.h.now;
  share.budget.tokens = 1e15;
  share.weighed = true;
}

// Relays the runs in turn. `lag(i)` is how many ticks receiver i's
// acknowledgement trails the end of the previous run: equal lags select
// equal baselines, which share one encoding.
template <class Lag>
void relay_runs(benchmark::State& state, Lag lag) {
  const Runs& runs = sender_runs();
  auto game = std::make_unique<FullGame>();
  std::size_t k = 0;
  std::size_t bytes = 0;
  double charged = 0;
  for (auto _ : state) {
    if (k == runs.runs.size()) {
      state.PauseTiming();
      game = std::make_unique<FullGame>();
      k = 0;
      state.ResumeTiming();
    }
    core::Game& g = *game->h.games().find(game->game);
    if (k > 0) {
      for (std::size_t i = 1; i < g.members.size(); ++i)
        g.members[i].acks[game->sender_user] =
            protocol::frames::AckState(protocol::frames::Ack{runs.last_ticks[k - 1] - lag(i), 0xFFFFFFFFu});
    }
    game->h.now += std::chrono::microseconds(11'111);  // 90 runs a second
    core::WorkBudget& budget = game->h.connections().find(game->connections[0])->work_budget;
    budget.refilled_at = game->h.now;
    budget.tokens = 1e15;
    lift_host_share(*game);
    CoreAccess::relay_frames(game->h.core, game->connections[0], game->sender_user, runs.runs[k], game->h.now);
    if (!g.members[0].ack || g.members[0].ack->latest != runs.last_ticks[k]) {
      state.SkipWithError("a run was not decoded");
      break;
    }
    charged += 1e15 - budget.tokens;
    ++k;
    for (std::uint32_t id : game->connections) {
      protocol::transport::Endpoint& e = game->h.connections().find(id)->endpoint;
      for (const protocol::codec::Bytes& m : e.unreliable_out) bytes += m.size();
      for (const protocol::transport::Endpoint::Shared& m : e.shared_out) bytes += m.message->size();
      e.unreliable_out.clear();
      e.shared_out.clear();
      e.deferred.clear();
      e.deferred_since.reset();
    }
  }
  state.counters["relayed_bytes_per_run"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  // What the work budget charged per run, and the time per value charged.
  state.counters["values_charged"] = benchmark::Counter(charged, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_value"] =
      benchmark::Counter(charged * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// All seven receivers acknowledged the same frames: one encoding serves all.
void BM_RelayRunToSevenSameAcks(benchmark::State& state) {
  relay_runs(state, [](std::size_t) { return 0u; });
}
BENCHMARK(BM_RelayRunToSevenSameAcks)->Unit(benchmark::kMicrosecond);

// Each receiver's acknowledgement trails by a different number of ticks:
// seven distinct baseline sets, of which three get their own coding and the
// rest share the one without baselines.
void BM_RelayRunToSevenDistinctAcks(benchmark::State& state) {
  relay_runs(state, [](std::size_t i) { return static_cast<std::uint32_t>(i - 1); });
}
BENCHMARK(BM_RelayRunToSevenDistinctAcks)->Unit(benchmark::kMicrosecond);

// The sender's share alone: the same runs decoded and acknowledged with no
// one else in the game.
void BM_DecodeAndAcknowledgeRunAlone(benchmark::State& state) {
  const Runs& runs = sender_runs();
  auto make = [] {
    auto h = std::make_unique<harness::CoreHarness>();
    harness::CoreHarness::Peer& p = h->player("P0", harness::address_v4(1, 5000));
    const protocol::PlayNow create = harness::freeskate_game(42);
    h->send(p, create);
    h->send(p, protocol::SetSkater{protocol::codec::Bytes{1, 2, 3}});
    return h;
  };
  auto h = make();
  std::uint32_t id = h->peers.front().client.id;
  std::uint64_t user = *h->peers.front().client.user_id;
  std::size_t k = 0;
  for (auto _ : state) {
    if (k == runs.runs.size()) {
      state.PauseTiming();
      h = make();
      id = h->peers.front().client.id;
      user = *h->peers.front().client.user_id;
      k = 0;
      state.ResumeTiming();
    }
    h->now += std::chrono::microseconds(11'111);
    CoreAccess::relay_frames(h->core, id, user, runs.runs[k], h->now);
    const core::Member& m = h->games().all().begin()->second.members.front();
    if (!m.ack || m.ack->latest != runs.last_ticks[k]) {
      state.SkipWithError("a run was not decoded");
      break;
    }
    ++k;
    protocol::transport::Endpoint& e = h->connections().find(id)->endpoint;
    e.deferred.clear();
    e.deferred_since.reset();
  }
}
BENCHMARK(BM_DecodeAndAcknowledgeRunAlone)->Unit(benchmark::kMicrosecond);

// Worst cases of coding work: 8-frame runs whose lists are all at (`1`) or
// at half (`2`) their limits, every value zero, so that the runs code to a
// few bytes. The seven receivers acknowledge distinct frames, so that a run
// takes the most codings the relay allows (at half the limits the sender's
// history still holds the run before, whose frames become the receivers'
// baselines; at the limits it holds less than a run, so every receiver
// takes the coding without baselines). The work budget is lifted for the
// measurement and its charges are counted: `ns_per_value` is the time per
// value charged, which times the budget's rate is the most one connection
// can cost within its budget.
void BM_RelayWorstCaseRun(benchmark::State& state) {
  const std::size_t divisor = static_cast<std::size_t>(state.range(0));
  // Each run coded against the last two frames of the run before.
  std::vector<protocol::FrameRun> runs;
  std::vector<std::uint32_t> last_ticks;
  std::vector<QuantFrame> previous;
  std::uint32_t tick = 1000;
  for (int k = 0; k < 64; ++k) {
    std::vector<QuantFrame> fs;
    for (int i = 0; i < 8; ++i) fs.push_back(harness::heaviest_frame(tick++, divisor));
    protocol::frames::Baselines b{};
    if (!previous.empty()) b = {&previous[7], &previous[5], &previous[7], nullptr};
    const std::optional<protocol::frames::FrameRun> run = protocol::frames::encode(fs, b);
    runs.push_back(protocol::FrameRun{run->first_tick, run->count, run->baselines, run->payload});
    last_ticks.push_back(fs.back().tick);
    previous = std::move(fs);
  }

  auto game = std::make_unique<FullGame>();
  std::size_t k = 0;
  double charged = 0;
  std::size_t bytes_in = 0;
  for (auto _ : state) {
    if (k == runs.size()) {
      state.PauseTiming();
      game = std::make_unique<FullGame>();
      k = 0;
      state.ResumeTiming();
    }
    core::Game& g = *game->h.games().find(game->game);
    core::WorkBudget& budget = game->h.connections().find(game->connections[0])->work_budget;
    game->h.now += std::chrono::microseconds(11'111);
    budget.refilled_at = game->h.now;
    budget.tokens = 1e15;
    lift_host_share(*game);
    if (k > 0) {
      for (std::size_t i = 1; i < g.members.size(); ++i)
        g.members[i].acks[game->sender_user] =
            protocol::frames::AckState(protocol::frames::Ack{last_ticks[k - 1] - static_cast<std::uint32_t>(i - 1), 0});
    }
    CoreAccess::relay_frames(game->h.core, game->connections[0], game->sender_user, runs[k], game->h.now);
    if (!g.members[0].ack || g.members[0].ack->latest != last_ticks[k]) {
      state.SkipWithError("a run was not decoded");
      break;
    }
    charged += 1e15 - budget.tokens;
    bytes_in += runs[k].payload.size();
    ++k;
    for (std::uint32_t id : game->connections) {
      protocol::transport::Endpoint& e = game->h.connections().find(id)->endpoint;
      e.unreliable_out.clear();
      e.shared_out.clear();
      e.deferred.clear();
      e.deferred_since.reset();
    }
  }
  state.counters["payload_bytes"] =
      benchmark::Counter(static_cast<double>(bytes_in), benchmark::Counter::kAvgIterations);
  state.counters["values_charged"] = benchmark::Counter(charged, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_value"] =
      benchmark::Counter(charged * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RelayWorstCaseRun)->Arg(1)->Arg(2)->ArgName("limit_divisor")->Unit(benchmark::kMicrosecond);

}  // namespace
