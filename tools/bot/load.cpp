// tarvo2-bot load: many bots in games, all streaming frame runs, with the
// relay's delivery and latency measured in-process.
//
// Whole games live on one thread, so a relayed run's sender and receiver
// share the thread: the receiver reads the sender's send time (and the
// frames it sent) directly, without locks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <malloc.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "bot.hpp"
#include "commands.hpp"
#include "load_common.hpp"

namespace tarvo2::bot {

namespace {

struct Group {
  std::vector<std::unique_ptr<Bot>> bots;  // the first creates the game
  std::unordered_map<std::uint64_t, Bot*> by_user;
  bool ready = false;
};

struct Figures {
  std::uint64_t runs_sent = 0;
  std::uint64_t expected = 0;
  std::uint64_t received = 0, decoded = 0, ignored = 0, failed = 0, wrong = 0, unmatched = 0;
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
  std::uint64_t runs_with_baselines = 0, relays_with_baselines = 0;
  std::vector<std::uint64_t> latencies;
  int bots_ready = 0, bots_lost = 0;
  double busy = 0;  // share of the streaming time the thread spent in its rounds
  double cpu = 0;   // processor time of the thread over the streaming time
  std::string first_problem;
};

// 127.1.x.y, eight bots to an address; an IPv6 server takes its bots from ::1.
IpAddress source_address(int bot, bool v4) { return v4 ? load_source_address(bot) : *IpAddress::parse("::1"); }

class Worker {
 public:
  Worker(const LoadOptions& options, Shared& shared, std::vector<int> group_ids)
      : options_(options), shared_(shared), group_ids_(std::move(group_ids)) {}

  void run();
  Figures figures;

 private:
  bool setup(Instant deadline);
  void note(const std::string& problem) {
    if (figures.first_problem.empty()) figures.first_problem = problem;
  }
  bool all(const std::function<bool(Group&, Bot&, std::size_t)>& test) {
    for (Group& g : groups_)
      for (std::size_t i = 0; i < g.bots.size(); ++i)
        if (!test(g, *g.bots[i], i)) return false;
    return true;
  }
  bool wait_all(const std::function<bool(Group&, Bot&, std::size_t)>& test, Instant deadline) {
    return loop_.run_until(
        [&] {
          return all([&](Group& g, Bot& b, std::size_t i) { return b.closed() || test(g, b, i); });
        },
        std::max<Duration>(deadline - Clock::now(), 0ms));
  }

  const LoadOptions& options_;
  Shared& shared_;
  std::vector<int> group_ids_;
  std::vector<Group> groups_;
  EventLoop loop_;
};

bool Worker::setup(Instant deadline) {
  const bool v4 = options_.common.server.ip.is_v4();
  groups_.resize(group_ids_.size());
  for (std::size_t gi = 0; gi < group_ids_.size(); ++gi) {
    const int first = group_ids_[gi] * options_.per_game;
    const int last = std::min(options_.bots, first + options_.per_game);
    for (int b = first; b < last; ++b) {
      Bot::Settings s;
      s.build = options_.common.build;
      s.nickname = "bot-" + std::to_string(b);
      s.version = options_.common.version;
      s.local = source_address(b, v4);
      s.motion.seed = 0xB07000ull + static_cast<std::uint64_t>(b);
      s.first_tick = 0xFFFFF000u + static_cast<std::uint32_t>(b) * 977u;  // wraps during long runs
      s.frames_per_run = static_cast<unsigned>(options_.frames_per_run);
      s.max_events = 64;
      auto bot = Bot::open(options_.common.server, s);
      if (!bot) {
        note("bot " + std::to_string(b) + ": " + bot.error());
        return false;
      }
      groups_[gi].bots.push_back(std::move(*bot));
    }
  }
  const Instant now = Clock::now();
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      if (!loop_.add(*b)) {
        note("the event loop refused a socket");
        return false;
      }
      b->connect(now);
    }
  if (!wait_all([](Group&, Bot& b, std::size_t) { return b.connected(); }, deadline)) return false;
  for (Group& g : groups_)
    for (auto& b : g.bots) b->sign_in();
  if (!wait_all([](Group&, Bot& b, std::size_t) { return b.user_id().has_value(); }, deadline)) return false;
  for (Group& g : groups_) {
    for (auto& b : g.bots) g.by_user[*b->user_id()] = b.get();
    g.bots[0]->create_game();
  }
  // Each group's first bot makes the game; the others join it by its id as
  // soon as it exists.
  std::vector<bool> joining(groups_.size(), false);
  const bool in = wait_all(
      [&](Group& g, Bot& b, std::size_t i) {
        if (i == 0) return b.game().has_value();
        if (!joining[static_cast<std::size_t>(&g - groups_.data())]) {
          if (!g.bots[0]->game()) return false;
          for (std::size_t k = 1; k < g.bots.size(); ++k) g.bots[k]->join(g.bots[0]->game()->id);
          joining[static_cast<std::size_t>(&g - groups_.data())] = true;
        }
        return b.game().has_value() || b.join_result().value_or(0) != 0;
      },
      deadline);
  if (!in) return false;
  codec::Bytes skater(64);
  for (Group& g : groups_) {
    for (auto& b : g.bots) {
      if (!b->game()) {
        note(b->settings().nickname + " could not join (JoinResult " + std::to_string(b->join_result().value_or(255)) + ")");
        return false;
      }
      for (std::size_t i = 0; i < skater.size(); ++i) skater[i] = static_cast<std::uint8_t>(i + (*b->user_id() & 0xFF));
      b->set_skater(skater);
    }
  }
  // Everyone knows everyone's slot before the runs begin.
  return wait_all([](Group& g, Bot& b, std::size_t) { return b.game() && b.game()->players.size() == g.bots.size(); },
                  deadline);
}

void Worker::run() {
  const Instant deadline = Clock::now() + 10s + std::chrono::milliseconds(20 * options_.bots);
  const bool ok = loop_.ok() && setup(deadline);
  if (!ok && figures.first_problem.empty()) {
    for (Group& g : groups_)
      for (auto& b : g.bots)
        if (figures.first_problem.empty() && (b->closed() || !b->game())) {
          std::string what = b->settings().nickname + (b->connected() ? " not in its game" : " not connected");
          if (b->client().reject_reason) what += " (rejected, reason " + std::to_string(*b->client().reject_reason) + ")";
          if (b->client().disconnect_reason) what += " (closed, reason " + std::to_string(*b->client().disconnect_reason) + ")";
          note(what + " by the end of the set-up");
        }
    if (figures.first_problem.empty()) note("set-up did not finish");
  }
  for (Group& g : groups_) {
    g.ready = ok;
    for (auto& b : g.bots) {
      Group* group = &g;
      b->on_relay = [this, group](Bot& receiver, const RelayEvent& e) {
        const auto& players = receiver.game()->players;
        const auto p = players.find(e.slot);
        const auto sender = p == players.end() ? group->by_user.end() : group->by_user.find(p->second.user_id);
        if (sender == group->by_user.end()) {
          ++figures.unmatched;
          return;
        }
        const FrameStream& stream = sender->second->frames();
        if (std::optional<Instant> at = stream.sent_at(e.run.first_tick))
          figures.latencies.push_back(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(e.at - *at).count()));
        else
          ++figures.unmatched;
        for (const frames::QuantFrame& f : e.frames) {
          const frames::QuantFrame* sent = stream.sent(f.tick);
          if (sent && !(*sent == f)) ++figures.wrong;
        }
      };
    }
  }
  shared_.threads_set_up.fetch_add(1);

  // Wait for the common start, keeping the games alive.
  loop_.run_until([&] { return shared_.start_ns.load() != 0; }, 10min);
  const Instant start{Duration(shared_.start_ns.load())};
  loop_.run_until([&] { return Clock::now() >= start; }, 10s);

  // Game clients do not send in lockstep: each bot's schedule starts at its
  // own point of the first period.
  const auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / options_.rate));
  std::uint64_t out0 = 0, in0 = 0;
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      out0 += b->counters().datagrams_out;
      in0 += b->counters().datagrams_in;
      const auto index = static_cast<std::int64_t>(b->settings().motion.seed - 0xB07000ull);
      if (g.ready) b->stream(options_.rate, start + period * index / options_.bots);
    }
  const Instant end = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(options_.seconds));
  const Duration busy0 = loop_.busy();
  const double cpu0 = thread_cpu_seconds();
  loop_.run_until([&] { return Clock::now() >= end; }, std::chrono::duration_cast<Duration>(end - Clock::now()) + 1s);
  figures.busy = std::chrono::duration<double>(loop_.busy() - busy0).count() / options_.seconds;
  figures.cpu = (thread_cpu_seconds() - cpu0) / options_.seconds;
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      b->stream(0, end);
      figures.datagrams_out += b->counters().datagrams_out;
      figures.datagrams_in += b->counters().datagrams_in;
    }
  figures.datagrams_out -= out0;
  figures.datagrams_in -= in0;

  // Expected relays: every run of every bot, to each other member.
  auto expected = [&] {
    std::uint64_t e = 0;
    for (Group& g : groups_)
      for (auto& b : g.bots)
        if (g.ready) e += b->counters().runs_sent * (g.bots.size() - 1);
    return e;
  };
  auto decoded = [&] {
    std::uint64_t d = 0;
    for (Group& g : groups_)
      for (auto& b : g.bots) d += b->counters().relays_decoded;
    return d;
  };
  // Runs still under way get up to a second to arrive.
  const std::uint64_t want = expected();
  loop_.run_until([&] { return decoded() >= want; }, 1s);

  for (Group& g : groups_)
    for (auto& b : g.bots) {
      const BotCounters& c = b->counters();
      figures.runs_sent += c.runs_sent;
      figures.received += c.relays_received;
      figures.decoded += c.relays_decoded;
      figures.ignored += c.relays_ignored;
      figures.failed += c.relays_failed;
      figures.runs_with_baselines += b->frames().runs_with_baselines();
      figures.relays_with_baselines += c.relays_with_baselines;
      const bool fine = g.ready && b->connected() && b->game().has_value() && !b->removed();
      (fine ? figures.bots_ready : figures.bots_lost) += 1;
      if (!fine && g.ready) {
        std::string what = b->settings().nickname + " lost its game";
        if (b->removed()) what += " (removed, reason " + std::to_string(*b->removed()) + ")";
        if (b->client().disconnect_reason)
          what += " (connection closed, reason " + std::to_string(*b->client().disconnect_reason) + ")";
        note(what);
      }
    }
  figures.expected = want;

  for (Group& g : groups_)
    for (auto& b : g.bots) b->leave_game();
  loop_.run_for(100ms);
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      b->disconnect();
      loop_.remove(*b);
    }
}

}  // namespace

int run_load(const LoadOptions& options) {
  // Hundreds of bots allocate and free run buffers all the time: keep the
  // heap's top instead of giving it back and faulting it in again.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
  if (!options.common.server.ip.is_v4() && options.bots > 8) {
    std::printf("load: failed, an IPv6 loopback server takes at most 8 bots (one source address)\n");
    return 1;
  }
  const int games = (options.bots + options.per_game - 1) / options.per_game;
  const int threads = load_threads(options.threads, games);

  std::printf("load: %d bots in %d games of up to %d, %g runs a second each for %g s, %d frames a run, %d threads\n",
              options.bots, games, options.per_game, options.rate, options.seconds, options.frames_per_run, threads);
  std::fflush(stdout);

  auto [workers, setup_seconds] = run_workers<Worker>(options, games, threads);

  Figures all;
  for (auto& w : workers) {
    Figures& f = w->figures;
    all.runs_sent += f.runs_sent;
    all.expected += f.expected;
    all.received += f.received;
    all.decoded += f.decoded;
    all.ignored += f.ignored;
    all.failed += f.failed;
    all.wrong += f.wrong;
    all.unmatched += f.unmatched;
    all.datagrams_out += f.datagrams_out;
    all.datagrams_in += f.datagrams_in;
    all.runs_with_baselines += f.runs_with_baselines;
    all.relays_with_baselines += f.relays_with_baselines;
    all.bots_ready += f.bots_ready;
    all.bots_lost += f.bots_lost;
    all.latencies.insert(all.latencies.end(), f.latencies.begin(), f.latencies.end());
    if (all.first_problem.empty()) all.first_problem = f.first_problem;
    all.busy = std::max(all.busy, f.busy);
    all.cpu = std::max(all.cpu, f.cpu);
  }
  const std::uint64_t lost = all.expected > all.decoded ? all.expected - all.decoded : 0;

  std::printf("set-up: %d of %d bots in their games after %.2f s\n", all.bots_ready, options.bots, setup_seconds);
  std::printf("runs sent: %" PRIu64 " (%" PRIu64 " coded against acknowledged frames)\n", all.runs_sent,
              all.runs_with_baselines);
  std::printf("bot threads: %.0f runs were due; the busiest thread used %.0f%% of a processor and was in its rounds %.0f%% of the time\n",
              std::floor(options.rate * options.seconds) * all.bots_ready, all.cpu * 100, all.busy * 100);
  std::printf("relayed runs: %" PRIu64 " expected, %" PRIu64 " received, %" PRIu64 " decoded, %" PRIu64
              " ignored, %" PRIu64 " failed, %" PRIu64 " with wrong frames\n",
              all.expected, all.received, all.decoded, all.ignored, all.failed, all.wrong);
  std::printf("relayed runs coded against acknowledged frames: %" PRIu64 "\n", all.relays_with_baselines);
  std::printf("runs lost: %" PRIu64 "\n", lost);
  print_latency_and_rates(std::move(all.latencies), all.datagrams_out, all.datagrams_in, options.seconds);
  const bool ok = all.bots_lost == 0 && all.bots_ready == options.bots && all.failed == 0 && all.wrong == 0 &&
                  all.unmatched == 0;
  if (all.unmatched > 0)
    std::printf("problem: %" PRIu64 " decoded runs matched no run sent\n", all.unmatched);
  if (!all.first_problem.empty()) std::printf("problem: %s\n", all.first_problem.c_str());
  std::printf("load: %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

}  // namespace tarvo2::bot
