// The whole server core under the full connection cap: 512 connections in
// 64 games of 8, every player streaming frame runs and acknowledging what it
// receives. One benchmark iteration is one loop pass: the datagrams of that
// pass go through ServerCore::receive, then ServerCore::update runs and the
// outbox is taken. Only that part is timed (manual time); the clients'
// work (coding runs, sealing, opening the server's datagrams) happens
// between the timed parts.
//
// Arguments: datagrams per pass (64 is the loop's receive limit; 512 is one
// run from every player in one pass). With 8 a pass covers about 0.5 ms of
// play, which is what the server sees at full load: most connections have
// nothing to send in a given pass.
//
// CoreUpdate times ServerCore::update alone in the same passes. The update
// of the measured passes runs through measured_update, out of line, so that
// a profiler can count those alone, for example 200 passes with
//   valgrind --tool=callgrind --toggle-collect='*measured_update*'
//     core_bench --benchmark_filter=CoreUpdate/8 --benchmark_min_time=0.000001
//     --benchmark_repetitions=200
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_access.hpp"
#include "core_harness.hpp"
#include "frame_history.hpp"
#include "messages.hpp"
#include "skater_frames.hpp"

using namespace tarvo2;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t players = 512;
constexpr std::size_t game_size = 8;
constexpr std::size_t frames_per_run = 2;  // 60 ticks/s at 30 runs/s

using harness::CoreAccess;
using harness::Motion;

[[gnu::noinline]] void measured_update(core::ServerCore& core, core::Instant now) { core.update(now); }

// The client side of one player beyond its Client: its motion, the frames
// the server acknowledged, and what it acknowledges of the others.
struct Player {
  harness::CoreHarness::Peer* peer = nullptr;
  Motion motion{1000, 0};
  protocol::frames::FrameRing sent;
  protocol::frames::AckState server_ack;
  std::array<protocol::frames::AckState, 8> received{};
  bool acks_changed = false;
  std::uint64_t relays = 0;

  protocol::FrameRun next_run() {
    std::vector<protocol::frames::QuantFrame> run;
    for (std::size_t i = 0; i < frames_per_run; ++i) run.push_back(motion.next());
    const protocol::frames::Baselines b = protocol::frames::AckState::baselines(&server_ack, sent, run.front().tick);
    std::optional<protocol::frames::FrameRun> coded = protocol::frames::encode(run, b);
    for (protocol::frames::QuantFrame& f : run) sent.insert(std::move(f));
    return protocol::FrameRun{coded->first_tick, coded->count, coded->baselines, std::move(coded->payload)};
  }

  // Reads what the server sent: acknowledgements of this player's frames,
  // and relayed runs, acknowledged whole (the frames of a run are
  // consecutive ticks).
  void take_inbox() {
    client::Client& c = peer->client;
    while (auto in = c.next()) {
      if (const auto* a = in->message.get<protocol::FrameAck>()) {
        server_ack.merge(a->latest, a->mask);
      } else if (const auto* r = in->message.get<protocol::FrameRunRelay>()) {
        const std::uint32_t latest = r->run.first_tick + r->run.count - 1u;
        const std::uint32_t mask = r->run.count > 1 ? (1u << (r->run.count - 1u)) - 1u : 0u;
        received[r->slot & 7].merge(latest, mask);
        acks_changed = true;
        ++relays;
      }
    }
  }

  protocol::FrameAcks acks() {
    protocol::FrameAcks m;
    for (std::uint8_t s = 0; s < 8; ++s)
      if (const auto& a = received[s].value()) m.entries.push_back({s, a->latest, a->mask});
    acks_changed = false;
    return m;
  }
};

// 512 signed-in players in 64 games of 8 with skaters, streaming.
class Table {
 public:
  Table() {
    for (std::size_t i = 0; i < players; ++i) {
      const auto address = harness::address_v4(static_cast<std::uint8_t>(i / game_size + 1),
                                               static_cast<std::uint16_t>(5000 + i % game_size));
      std::optional<client::Client> c = client::Client::create(h.core.build());
      h.peers.push_back(harness::CoreHarness::Peer{address, std::move(*c), false, h.now});
      h.core.receive(address, h.peers.back().client.connect_datagram(), h.now);
    }
    h.settle();
    for (std::size_t i = 0; i < players; ++i) {
      players_[i].peer = &h.peers[i];
      players_[i].motion = Motion(1000, static_cast<std::int32_t>(i));
      by_address_[h.peers[i].address] = i;
      h.peers[i].client.send(protocol::SignIn{"skater" + std::to_string(i), "1.0"});
    }
    h.settle();
    std::vector<std::uint32_t> games;
    for (std::size_t i = 0; i < players; i += game_size) {
      const protocol::PlayNow create = harness::freeskate_game(42, true);
      h.peers[i].client.send(create);
      h.settle();
      games.push_back(*CoreAccess::game_of(h.core, h.peers[i].client.id));
    }
    for (std::size_t i = 0; i < players; ++i) {
      if (i % game_size != 0) h.peers[i].client.send(protocol::JoinLobby{games[i / game_size]});
    }
    h.settle();
    for (std::size_t i = 0; i < players; ++i)
      h.peers[i].client.send(protocol::SetSkater{protocol::codec::Bytes(200, 7)});
    h.settle();
    for (auto& p : players_) p.take_inbox();
    // Two seconds of play so that acknowledgements and baselines settle.
    for (int i = 0; i < 60 * 8; ++i) pass(64);
    measuring_ = true;
  }

  // One loop pass with `count` datagrams (the next players in turn each
  // send a run, with their acknowledgements in the same datagram); returns
  // the time the core took (and sets update_took).
  std::chrono::nanoseconds pass(std::size_t count) {
    batch_.clear();
    for (std::size_t k = 0; k < count; ++k) {
      Player& p = players_[next_];
      next_ = (next_ + 1) % players;
      client::Client& c = p.peer->client;
      c.send(p.next_run(), false);
      if (p.acks_changed) c.send(p.acks(), false);
      for (protocol::codec::Bytes& d : c.poll(h.now)) batch_.emplace_back(p.peer->address, std::move(d));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [from, d] : batch_) h.core.receive(from, d, h.now);
    const auto updating = std::chrono::steady_clock::now();
    if (measuring_) {
      measured_update(h.core, h.now);
    } else {
      h.core.update(h.now);
    }
    std::swap(outbox_, h.core.outbox());
    const auto end = std::chrono::steady_clock::now();
    const auto took = end - start;
    update_took = end - updating;
    datagrams_in += batch_.size();
    datagrams_out += outbox_.size();
    for (auto& [to, d] : outbox_) h.peers[by_address_.at(to)].client.receive(d, h.now);
    h.core.reclaim(outbox_);  // as the loop does once it has sent them
    for (auto& p : players_) p.take_inbox();
    // 30 runs a second from each of 512 players.
    h.now += std::chrono::microseconds(1'000'000 * count / (30 * players));
    return took;
  }

  std::uint64_t relays() const {
    std::uint64_t n = 0;
    for (const Player& p : players_) n += p.relays;
    return n;
  }

  harness::CoreHarness h;
  std::uint64_t datagrams_in = 0, datagrams_out = 0;
  std::chrono::nanoseconds update_took{};

 private:
  bool measuring_ = false;
  std::array<Player, players> players_{};
  std::unordered_map<protocol::SocketAddress, std::size_t> by_address_;
  std::size_t next_ = 0;
  std::vector<std::pair<protocol::SocketAddress, protocol::codec::Bytes>> batch_;
  core::Outbox outbox_;
};

Table& shared_table() {
  static Table* table = new Table();  // built once: the handshakes are slow
  return *table;
}

}  // namespace

static void BM_CorePass(benchmark::State& state) {
  Table* table = &shared_table();
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::uint64_t in0 = table->datagrams_in, out0 = table->datagrams_out, relays0 = table->relays();
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(table->pass(count)).count());
  }
  const double in = static_cast<double>(table->datagrams_in - in0);
  const double out = static_cast<double>(table->datagrams_out - out0);
  state.SetItemsProcessed(static_cast<std::int64_t>(in));
  state.counters["connections"] = static_cast<double>(table->h.connections().size());
  state.counters["out_per_in"] = in > 0 ? out / in : 0;
  // Relayed runs received per run sent: 7 when every run reaches the rest
  // of its game.
  state.counters["relays_per_run"] = in > 0 ? static_cast<double>(table->relays() - relays0) / in : 0;
  state.counters["datagrams"] = benchmark::Counter(in + out, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CorePass)->Arg(8)->Arg(64)->Arg(512)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ServerCore::update alone, in the passes of CorePass.
static void BM_CoreUpdate(benchmark::State& state) {
  Table& table = shared_table();
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    table.pass(count);
    state.SetIterationTime(std::chrono::duration<double>(table.update_took).count());
  }
  state.counters["connections"] = static_cast<double>(table.h.connections().size());
}
BENCHMARK(BM_CoreUpdate)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One Connect-sized datagram into an empty core, as a flood would send it:
// kind 0 garbage (another magic), 1 a Connect with a bad proof (answered
// with a Reject), 2 a proven Connect from a host whose Connect budget is
// spent (dropped unanswered). What each costs the loop per datagram.
static void BM_ConnectFlood(benchmark::State& state) {
  harness::CoreHarness h;
  const auto fresh = [&] { return client::Client::create(h.core.build())->connect_datagram(); };
  const protocol::SocketAddress from = harness::address_v4(1, 5000);
  protocol::codec::Bytes datagram = fresh();
  switch (state.range(0)) {
    case 0: datagram[0] ^= 0xFF; break;
    case 1: datagram.back() ^= 1; break;
    default:
      for (std::uint16_t port = 1; port <= core::AddressLimits::connects.cap; ++port)
        h.core.receive(harness::address_v4(1, port), fresh(), h.now);
      break;
  }
  h.core.outbox().clear();
  const std::uint64_t dropped0 = h.core.connects_dropped();
  for (auto _ : state) {
    h.core.receive(from, datagram, h.now);
    h.core.outbox().clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["dropped"] = static_cast<double>(h.core.connects_dropped() - dropped0);
}
BENCHMARK(BM_ConnectFlood)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);
