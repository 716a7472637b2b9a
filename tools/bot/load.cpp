// tarvo2-bot load: many bots in games, all streaming frame runs, with the
// relay's delivery and latency measured in-process.
//
// Whole games live on one thread, so a relayed run's sender and receiver
// share the thread: the receiver reads the sender's send time (and the
// frames it sent) directly, without locks.
#include <malloc.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <cmath>

#include <cinttypes>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "bot.hpp"
#include "commands.hpp"
#include "event_loop.hpp"
#include "load_common.hpp"

namespace tarvo2::bot {

using namespace std::chrono_literals;

namespace {

struct Group {
  std::vector<std::unique_ptr<client::Bot>> bots;  // the first creates the game
  std::unordered_map<std::uint64_t, client::Bot*> by_user;
  bool ready = false;
};

struct Figures {
  client::LoadTally tally;  // bots, runs and relays; `bots` is the worker's share
  std::uint64_t received = 0, ignored = 0;
  // Decoded by a bot out of its game, or by one whose game no longer holds
  // the sender: relayed before a member left, arrived after.
  std::uint64_t after_leaving = 0;
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
  std::uint64_t runs_with_baselines = 0, relays_with_baselines = 0;
  std::vector<std::uint64_t> latencies;
  double cpu = 0;  // processor time of the thread over the streaming time
  std::string first_problem;
};

// 127.1.x.y, eight bots to an address; an IPv6 server takes its bots from ::1.
protocol::IpAddress source_address(int bot, bool v4) {
  return v4 ? load_source_address(bot) : *protocol::IpAddress::parse("::1");
}

class Worker {
 public:
  Worker(const LoadOptions& options, Shared& shared, std::vector<int> group_ids)
      : options_(options), shared_(shared), group_ids_(std::move(group_ids)) {}

  void run();
  Figures figures;
  Progress progress;

 private:
  // A bot in a ready game, streaming from `from`.
  struct Streaming {
    const Group* group;
    client::Bot* bot;
    client::Instant from;
    std::uint64_t receivers;  // the other members of its game
  };
  // The streaming time: its schedule, its bots, and the counters at its
  // start.
  struct StreamingTime {
    client::Duration period{};
    client::Instant end{};
    std::vector<Streaming> bots;
    std::uint64_t datagrams_out_at_start = 0, datagrams_in_at_start = 0;
    client::Duration busy_at_start{};
  };

  bool setup(client::Instant deadline);
  bool open_bots();
  bool connect_and_sign_in(client::Instant deadline);
  bool join_games(client::Instant deadline);
  bool set_skaters();
  void note_setup_failure();
  void watch_relays(bool ready);
  void measure_relay(const Group& group, client::Bot& receiver, const client::RelayEvent& e);
  void leave_and_disconnect();
  void stream();
  void start_streams(client::Instant start);
  void close_streams();
  void tally_relays();
  client::LoadTally tally_runs(client::Instant until) const;
  int dropped_now() const;
  std::uint64_t decoded() const;
  void publish(client::Instant now);
  // Out of its game or connection, while its game was ready.
  static bool dropped(const Group& g, const client::Bot& b) {
    return g.ready && !(b.connected() && b.game().has_value() && !b.removed());
  }
  void note(const std::string& problem) {
    if (figures.first_problem.empty()) figures.first_problem = problem;
  }
  bool all(const std::function<bool(Group&, client::Bot&, std::size_t)>& test) {
    for (Group& g : groups_)
      for (std::size_t i = 0; i < g.bots.size(); ++i)
        if (!test(g, *g.bots[i], i)) return false;
    return true;
  }
  bool wait_all(const std::function<bool(Group&, client::Bot&, std::size_t)>& test, client::Instant deadline) {
    return loop_.run_until(
        [&] { return all([&](Group& g, client::Bot& b, std::size_t i) { return b.closed() || test(g, b, i); }); },
        std::max<client::Duration>(deadline - client::Clock::now(), 0ms));
  }

  const LoadOptions& options_;
  Shared& shared_;
  std::vector<int> group_ids_;
  std::vector<Group> groups_;
  client::EventLoop loop_;
  StreamingTime time_;
};

// Opens every bot, connects and signs them in, and puts each group in one
// game, with skaters, until every member knows every other's slot.
bool Worker::setup(client::Instant deadline) {
  if (!open_bots() || !connect_and_sign_in(deadline) || !join_games(deadline) || !set_skaters()) return false;
  // Everyone knows everyone's slot before the runs begin.
  return wait_all(
      [](Group& g, client::Bot& b, std::size_t) { return b.game() && b.game()->players.size() == g.bots.size(); },
      deadline);
}

bool Worker::open_bots() {
  const bool v4 = options_.common.server.ip.is_v4();
  groups_.resize(group_ids_.size());
  for (std::size_t gi = 0; gi < group_ids_.size(); ++gi) {
    const int first = group_ids_[gi] * options_.per_game;
    const int last = std::min(options_.bots, first + options_.per_game);
    for (int b = first; b < last; ++b) {
      client::Bot::Settings s;
      s.build = options_.common.build;
      s.nickname = "bot-" + std::to_string(b);
      s.version = options_.common.version;
      s.local = source_address(b, v4);
      s.motion.seed = 0xB07000ull + static_cast<std::uint64_t>(b);
      s.first_tick = 0xFFFFF000u + static_cast<std::uint32_t>(b) * 977u;  // wraps during long runs
      s.frames_per_run = static_cast<unsigned>(options_.frames_per_run);
      s.max_events = 64;
      auto bot = client::Bot::open(options_.common.server, s);
      if (!bot) {
        note("bot " + std::to_string(b) + ": " + bot.error());
        return false;
      }
      groups_[gi].bots.push_back(std::move(*bot));
    }
  }
  return true;
}

bool Worker::connect_and_sign_in(client::Instant deadline) {
  const client::Instant now = client::Clock::now();
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      if (!loop_.add(*b)) {
        note("the event loop refused a socket");
        return false;
      }
      b->connect(now);
    }
  if (!wait_all([](Group&, client::Bot& b, std::size_t) { return b.connected(); }, deadline)) return false;
  for (Group& g : groups_)
    for (auto& b : g.bots) b->sign_in();
  if (!wait_all([](Group&, client::Bot& b, std::size_t) { return b.user_id().has_value(); }, deadline)) return false;
  for (Group& g : groups_)
    for (auto& b : g.bots) g.by_user[*b->user_id()] = b.get();
  return true;
}

// Each group's first bot makes the game; the others join it by its id as
// soon as it exists.
bool Worker::join_games(client::Instant deadline) {
  for (Group& g : groups_) g.bots[0]->create_game();
  std::vector<bool> joining(groups_.size(), false);
  return wait_all(
      [&](Group& g, client::Bot& b, std::size_t i) {
        if (i == 0) return b.game().has_value();
        if (!joining[static_cast<std::size_t>(&g - groups_.data())]) {
          if (!g.bots[0]->game()) return false;
          for (std::size_t k = 1; k < g.bots.size(); ++k) g.bots[k]->join(g.bots[0]->game()->id);
          joining[static_cast<std::size_t>(&g - groups_.data())] = true;
        }
        return b.game().has_value() || b.join_result().value_or(0) != 0;
      },
      deadline);
}

bool Worker::set_skaters() {
  protocol::codec::Bytes skater(64);
  for (Group& g : groups_) {
    for (auto& b : g.bots) {
      if (!b->game()) {
        note(b->settings().nickname + " could not join (JoinResult " + std::to_string(b->join_result().value_or(255)) +
             ")");
        return false;
      }
      for (std::size_t i = 0; i < skater.size(); ++i) skater[i] = static_cast<std::uint8_t>(i + (*b->user_id() & 0xFF));
      b->set_skater(skater);
    }
  }
  return true;
}

void Worker::run() {
  const client::Instant deadline = client::Clock::now() + 10s + std::chrono::milliseconds(20 * options_.bots);
  const bool ok = loop_.ok() && setup(deadline);
  if (!ok) note_setup_failure();
  watch_relays(ok);
  shared_.threads_set_up.fetch_add(1);

  // Wait for the common start, keeping the games alive.
  loop_.run_until([&] { return shared_.start_ns.load() != 0; }, 10min);
  stream();
  leave_and_disconnect();
}

// Names the first bot left out of its game, unless a step already noted
// what failed.
void Worker::note_setup_failure() {
  if (!figures.first_problem.empty()) return;
  for (Group& g : groups_)
    for (auto& b : g.bots)
      if (figures.first_problem.empty() && (b->closed() || !b->game())) {
        std::string what = b->settings().nickname + (b->connected() ? " not in its game" : " not connected");
        if (b->client().reject_reason) what += " (rejected, reason " + std::to_string(*b->client().reject_reason) + ")";
        if (b->client().disconnect_reason)
          what += " (closed, reason " + std::to_string(*b->client().disconnect_reason) + ")";
        note(what + " by the end of the set-up");
      }
  if (figures.first_problem.empty()) note("set-up did not finish");
}

void Worker::watch_relays(bool ready) {
  for (Group& g : groups_) {
    g.ready = ready;
    for (auto& b : g.bots) {
      const Group* group = &g;
      b->on_relay = [this, group](client::Bot& receiver, const client::RelayEvent& e) {
        measure_relay(*group, receiver, e);
      };
    }
  }
}

// A decoded relay: its latency from its sender's send time, and whether
// its frames are the ones sent.
void Worker::measure_relay(const Group& group, client::Bot& receiver, const client::RelayEvent& e) {
  const auto& players = receiver.game()->players;
  const auto p = players.find(e.slot);
  if (p == players.end()) {  // relayed before its sender left the game, arrived after
    ++figures.after_leaving;
    return;
  }
  const auto sender = group.by_user.find(p->second.user_id);
  if (sender == group.by_user.end()) {
    ++figures.tally.relays_unmatched;
    return;
  }
  const client::FrameStream& stream = sender->second->frames();
  if (std::optional<client::Instant> at = stream.sent_at(e.run.first_tick)) {
    const auto us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(e.at - *at).count());
    figures.latencies.push_back(us);
    progress.latencies.add(us);
  } else {
    ++figures.tally.relays_unmatched;
  }
  for (const protocol::frames::QuantFrame& f : e.frames) {
    const protocol::frames::QuantFrame* sent = stream.sent(f.tick);
    if (sent && !(*sent == f)) ++figures.tally.relays_wrong;
  }
}

void Worker::leave_and_disconnect() {
  for (Group& g : groups_)
    for (auto& b : g.bots) b->leave_game();
  loop_.run_for(100ms);
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      b->disconnect();
      loop_.remove(*b);
    }
}

void Worker::stream() {
  const client::Instant start{client::Duration(shared_.start_ns.load())};
  loop_.run_until([&] { return client::Clock::now() >= start; }, 10s);
  start_streams(start);
  const double cpu0 = thread_cpu_seconds();

  // Every run due before the end, then the end; a bot far behind its
  // schedule skips runs rather than catch up, so this ends soon after.
  client::Instant next_publish = start;
  loop_.run_until(
      [&] {
        const client::Instant now = client::Clock::now();
        if (now >= next_publish) {
          publish(now);
          next_publish = now + 100ms;
        }
        return now >= time_.end && std::all_of(time_.bots.begin(), time_.bots.end(),
                                               [](const Streaming& s) { return s.bot->schedule_done(); });
      },
      std::chrono::duration_cast<client::Duration>(time_.end - client::Clock::now()) + 1s);
  const double streamed = std::chrono::duration<double>(client::Clock::now() - start).count();
  figures.tally.busiest = std::chrono::duration<double>(loop_.busy() - time_.busy_at_start).count() / streamed;
  figures.cpu = (thread_cpu_seconds() - cpu0) / streamed;
  close_streams();

  // Runs still under way get up to a second to arrive.
  const std::uint64_t want = tally_runs(time_.end).relays_expected;
  loop_.run_until([&] { return decoded() >= want; }, 1s);
  publish(client::Clock::now());
  tally_relays();
}

// Sets every bot of a ready game streaming on its own schedule from the
// common start, and notes the counters at the start.
void Worker::start_streams(client::Instant start) {
  time_.period = client::run_period(options_.rate);
  time_.end = start + std::chrono::duration_cast<client::Duration>(std::chrono::duration<double>(options_.seconds));
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      time_.datagrams_out_at_start += b->counters().datagrams_out;
      time_.datagrams_in_at_start += b->counters().datagrams_in;
      if (!g.ready) continue;
      const auto index = static_cast<int>(b->settings().motion.seed - 0xB07000ull);
      const client::Instant from = schedule_start(start, time_.period, index, options_.bots);
      b->stream(options_.rate, from, time_.end);
      time_.bots.push_back({&g, b.get(), from, g.bots.size() - 1});
    }
  figures.tally.bots_ready = static_cast<int>(time_.bots.size());
  time_.busy_at_start = loop_.busy();
}

// Stops every bot's schedule and counts the datagrams of the streaming
// time.
void Worker::close_streams() {
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      b->stream(0, time_.end);
      figures.datagrams_out += b->counters().datagrams_out;
      figures.datagrams_in += b->counters().datagrams_in;
    }
  figures.datagrams_out -= time_.datagrams_out_at_start;
  figures.datagrams_in -= time_.datagrams_in_at_start;
}

// The final figures: the runs by the schedule, and every bot's relays and
// whether it was dropped (the first drop is the problem noted).
void Worker::tally_relays() {
  client::LoadTally& t = figures.tally;
  take_run_figures(t, tally_runs(time_.end));
  for (Group& g : groups_)
    for (auto& b : g.bots) {
      const client::BotCounters& c = b->counters();
      figures.received += c.relays_received;
      t.relays_decoded += c.relays_decoded;
      figures.ignored += c.relays_ignored;
      t.relays_failed += c.relays_failed;
      figures.after_leaving += c.relays_outside_game;
      figures.runs_with_baselines += b->frames().runs_with_baselines();
      figures.relays_with_baselines += c.relays_with_baselines;
      if (dropped(g, *b)) {
        ++t.bots_dropped;
        std::string what = b->settings().nickname + " lost its game";
        if (b->removed()) what += " (removed, reason " + std::to_string(*b->removed()) + ")";
        if (b->client().disconnect_reason)
          what += " (connection closed, reason " + std::to_string(*b->client().disconnect_reason) + ")";
        note(what);
      }
    }
}

// The runs due and sent by the schedule up to `until`, and the relays they
// make.
client::LoadTally Worker::tally_runs(client::Instant until) const {
  client::LoadTally t;
  for (const Streaming& s : time_.bots) {
    const std::uint64_t due = client::runs_due(s.from, std::min(until, time_.end), time_.period);
    const std::uint64_t sent = s.bot->counters().runs_sent;
    t.runs_due += due;
    t.runs_sent += sent;
    t.relays_due += due * s.receivers;
    t.relays_expected += sent * s.receivers;
    if (!dropped(*s.group, *s.bot)) {
      t.kept_runs_due += due;
      t.kept_runs_sent += sent;
    }
  }
  return t;
}

int Worker::dropped_now() const {
  int n = 0;
  for (const Group& g : groups_)
    for (const auto& b : g.bots) n += dropped(g, *b) ? 1 : 0;
  return n;
}

std::uint64_t Worker::decoded() const {
  std::uint64_t d = 0;
  for (const Group& g : groups_)
    for (const auto& b : g.bots) d += b->counters().relays_decoded;
  return d;
}

// The worker's totals so far, for the progress lines.
void Worker::publish(client::Instant now) {
  const client::LoadTally t = tally_runs(now);
  progress.runs_due.store(t.runs_due, std::memory_order_relaxed);
  progress.runs_sent.store(t.runs_sent, std::memory_order_relaxed);
  progress.relays_expected.store(t.relays_expected, std::memory_order_relaxed);
  progress.relays_received.store(decoded(), std::memory_order_relaxed);
  progress.bots_dropped.store(dropped_now(), std::memory_order_relaxed);
  progress.busy_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(loop_.busy() - time_.busy_at_start).count(),
      std::memory_order_relaxed);
}

}  // namespace

int run_load(const LoadOptions& options) {
  // Hundreds of bots allocate and free run buffers all the time: keep the
  // heap's top instead of giving it back and faulting it in again.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
  if (!options.common.server.ip.is_v4() && options.bots > 8) {
    std::printf("load: failed: an IPv6 loopback server takes at most 8 bots (one source address)\n");
    return 1;
  }
  const int games = (options.bots + options.per_game - 1) / options.per_game;
  const ThreadChoice threads = load_threads(options, games);

  std::printf(
      "load: %d bots in %d games of up to %d, %g runs a second each for %g s, %d frames a run, %d thread%s (%s)\n",
      options.bots, games, options.per_game, options.rate, options.seconds, options.frames_per_run, threads.threads,
      threads.threads == 1 ? "" : "s", threads.why.c_str());
  std::fflush(stdout);

  auto [workers, setup_seconds] = run_workers<Worker>(options, games, threads.threads);

  LoadReport r = new_report(options, setup_seconds);
  client::LoadTally& all = r.tally;
  Figures sum;
  std::string problem;
  for (auto& w : workers) {
    const Figures& f = w->figures;
    add_worker_figures(r, f);
    sum.received += f.received;
    sum.ignored += f.ignored;
    sum.after_leaving += f.after_leaving;
    sum.runs_with_baselines += f.runs_with_baselines;
    sum.relays_with_baselines += f.relays_with_baselines;
    if (problem.empty()) problem = f.first_problem;
  }
  return print_report(options, std::move(r), problem, [&] {
    std::string kept;
    if (all.bots_dropped > 0)
      kept = "; the bots not dropped sent " + std::to_string(all.kept_runs_sent) + " of their " +
             std::to_string(all.kept_runs_due);
    std::printf("runs sent: %" PRIu64 " (%s of due%s; %" PRIu64 " coded against acknowledged frames)\n", all.runs_sent,
                client::percent(all.runs_sent, all.runs_due).c_str(), kept.c_str(), sum.runs_with_baselines);
    std::printf("relayed runs: %" PRIu64 " due, %" PRIu64 " expected, %" PRIu64 " received, %" PRIu64
                " decoded (%s of due), %" PRIu64 " ignored, %" PRIu64 " failed, %" PRIu64 " with wrong frames, %" PRIu64
                " arrived after their sender or receiver left the game\n",
                all.relays_due, all.relays_expected, sum.received, all.relays_decoded,
                client::percent(all.relays_decoded, all.relays_due).c_str(), sum.ignored, all.relays_failed,
                all.relays_wrong, sum.after_leaving);
    std::printf("relayed runs coded against acknowledged frames: %" PRIu64 "\n", sum.relays_with_baselines);
  });
}

}  // namespace tarvo2::bot
