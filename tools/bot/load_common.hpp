// What the two load commands (the real server's and the bare relay's) share:
// the bots' source addresses and schedule, the choice of thread count, the
// common start of every worker thread, the progress lines while they run,
// and the report lines and verdict both print.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "bot.hpp"
#include "commands.hpp"
#include "latency_figures.hpp"
#include "load_verdict.hpp"

namespace tarvo2::bot {

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 127.1.x.y, eight bots to an address (the server's per-address limit).
inline protocol::IpAddress load_source_address(int bot) {
  const int n = bot / 8;
  return protocol::IpAddress::v4(127, 1, static_cast<std::uint8_t>(n / 250), static_cast<std::uint8_t>(n % 250 + 1));
}

// Game clients do not send in lockstep: each bot's schedule starts at its
// own point of the first period.
inline client::Instant schedule_start(client::Instant start, client::Duration period, int bot, int bots) {
  return start + period * bot / bots;
}

// Takes the schedule's figures of `runs` (the runs due and sent, and the
// relays they make) into a worker's tally.
inline void take_run_figures(client::LoadTally& into, const client::LoadTally& runs) {
  into.runs_due = runs.runs_due;
  into.runs_sent = runs.runs_sent;
  into.kept_runs_due = runs.kept_runs_due;
  into.kept_runs_sent = runs.kept_runs_sent;
  into.relays_due = runs.relays_due;
  into.relays_expected = runs.relays_expected;
}

// Latencies in buckets of a quarter octave (a bucket's width is at most a
// quarter of its lower bound), counted by one thread and read by another.
class LatencyHistogram {
 public:
  static constexpr std::size_t size = 160;
  static std::size_t index(std::uint64_t us) {
    us = std::min<std::uint64_t>(us, (std::uint64_t{1} << 40) - 1);
    if (us < 4) return static_cast<std::size_t>(us);
    const int e = std::bit_width(us) - 1;
    return static_cast<std::size_t>(4 + (e - 2) * 4 + static_cast<int>((us >> (e - 2)) & 3));
  }
  // The first value past bucket i.
  static std::uint64_t upper(std::size_t i) {
    if (i < 4) return i + 1;
    const std::size_t e = (i - 4) / 4 + 2, sub = (i - 4) % 4;
    return (5 + sub) << (e - 2);
  }
  void add(std::uint64_t us) { buckets_[index(us)].fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t count(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, size> buckets_{};
};

// What a worker thread publishes while it streams, for the progress lines;
// each worker stores its own totals, the main thread reads them.
struct Progress {
  std::atomic<std::uint64_t> runs_due{0}, runs_sent{0}, relays_expected{0}, relays_received{0};
  std::atomic<int> bots_dropped{0};
  std::atomic<std::int64_t> busy_ns{0};  // since the start of the runs
  LatencyHistogram latencies;
};

// The worker threads wait for one start instant, set once all are ready.
struct Shared {
  std::atomic<int> threads_set_up{0};
  std::atomic<std::int64_t> start_ns{0};
  std::atomic<int> threads_done{0};
};

// The processors this process may run on.
inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

struct ThreadChoice {
  int threads = 1;
  std::string why;
};

// The worker threads: as asked, or enough that each is busy at most 40 % of
// the time by an estimate of the bots' work (sealing and coding each run
// sent, opening and decoding each run received), which leaves room below
// the 70 % at which the tool's own queueing shows in the latencies; one
// processor is left for the server, and there are no more than games.
inline ThreadChoice load_threads(const LoadOptions& options, int games) {
  ThreadChoice c;
  if (options.threads > 0) {
    c.threads = std::clamp(options.threads, 1, std::max(1, games));
    c.why = "as asked";
    return c;
  }
  // Processor time per run handled (sent or received), measured on a busy
  // 8-core guest: about 8 us plus 5 us a frame; the bare load does no
  // crypto or coding.
  const double per_run_us = options.bare ? 4.0 : 8.0 + 5.0 * options.frames_per_run;
  const double members = std::min(options.per_game, options.bots);
  const double work = options.bots * options.rate * members * per_run_us / 1e6;
  const int cores = usable_cores();
  const int most = std::max(1, cores - 1);
  constexpr double share = 0.4;
  const int wanted = std::max(1, static_cast<int>(std::ceil(work / share)));
  c.threads = std::clamp(wanted, 1, std::min(most, std::max(1, games)));
  char buf[256];
  if (wanted > c.threads && c.threads == most)
    std::snprintf(buf, sizeof buf,
                  "chosen: the bots' work is about %.1f processors, more than %d threads beside the server can take "
                  "at 40 %% each on %d processors; --threads sets it",
                  work, c.threads, cores);
  else
    std::snprintf(buf, sizeof buf,
                  "chosen for about %.1f processors of bot work, at most 40 %% of each; --threads sets it", work);
  c.why = buf;
  return c;
}

inline std::string ms(std::uint64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(us) / 1000.0);
  return buf;
}

// The progress line at `elapsed` seconds of the streaming time, from every
// worker's totals and the histograms since the last line.
template <class Worker>
void print_progress(const std::vector<std::unique_ptr<Worker>>& workers, double elapsed, double seconds,
                    std::vector<std::uint64_t>& last_buckets, std::vector<std::int64_t>& last_busy, double interval) {
  std::uint64_t due = 0, sent = 0, expected = 0, received = 0;
  int dropped = 0;
  double busiest = 0;
  std::vector<std::uint64_t> buckets(LatencyHistogram::size, 0);
  for (std::size_t w = 0; w < workers.size(); ++w) {
    const Progress& p = workers[w]->progress;
    due += p.runs_due.load(std::memory_order_relaxed);
    sent += p.runs_sent.load(std::memory_order_relaxed);
    expected += p.relays_expected.load(std::memory_order_relaxed);
    received += p.relays_received.load(std::memory_order_relaxed);
    dropped += p.bots_dropped.load(std::memory_order_relaxed);
    const std::int64_t busy = p.busy_ns.load(std::memory_order_relaxed);
    busiest = std::max(busiest, static_cast<double>(busy - last_busy[w]) / 1e9 / interval);
    last_busy[w] = busy;
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += p.latencies.count(i);
  }
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::uint64_t total = buckets[i];
    buckets[i] -= last_buckets[i];
    last_buckets[i] = total;
    n += buckets[i];
  }
  std::string p99 = "no relays";
  if (n > 0) {
    const std::uint64_t rank = (n * 99 + 99) / 100;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      seen += buckets[i];
      if (seen >= rank) {
        p99 = "p99 below " + ms(LatencyHistogram::upper(i));
        break;
      }
    }
  }
  std::printf("progress: %.1f of %g s: runs sent %" PRIu64 " of %" PRIu64 " due, relayed %" PRIu64 " of %" PRIu64
              " expected (%s, runs in flight included), %d bots dropped, %s, busiest thread %.0f %% busy%s\n",
              elapsed, seconds, sent, due, received, expected, client::percent(received, expected).c_str(), dropped,
              p99.c_str(), busiest * 100,
              busiest > client::LoadLimits{}.bottleneck ? " (the tool is the bottleneck)" : "");
  std::fflush(stdout);
}

// Deals the games out to `threads` workers, runs them from one common start
// (100 ms after all are set up) to their end with a progress line every
// `options.progress_seconds` of the streaming time, and returns the workers
// and the set-up time in seconds.
template <class Worker>
std::pair<std::vector<std::unique_ptr<Worker>>, double> run_workers(const LoadOptions& options, int games,
                                                                    int threads) {
  using namespace std::chrono_literals;
  Shared shared;
  std::vector<std::vector<int>> assignment(static_cast<std::size_t>(threads));
  for (int g = 0; g < games; ++g) assignment[static_cast<std::size_t>(g % threads)].push_back(g);
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& ids : assignment) workers.push_back(std::make_unique<Worker>(options, shared, ids));
  const auto setup_start = client::Clock::now();
  std::vector<std::thread> pool;
  for (auto& w : workers)
    pool.emplace_back([&w, &shared] {
      w->run();
      shared.threads_done.fetch_add(1);
    });
  while (shared.threads_set_up.load() < threads) std::this_thread::sleep_for(1ms);
  const double setup_seconds = std::chrono::duration<double>(client::Clock::now() - setup_start).count();
  const client::Instant start = client::Clock::now() + 100ms;
  shared.start_ns.store(start.time_since_epoch().count());

  if (options.progress_seconds > 0) {
    const auto interval =
        std::chrono::duration_cast<client::Duration>(std::chrono::duration<double>(options.progress_seconds));
    const client::Instant end =
        start + std::chrono::duration_cast<client::Duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::uint64_t> last_buckets(LatencyHistogram::size, 0);
    std::vector<std::int64_t> last_busy(workers.size(), 0);
    client::Instant next = start + interval;
    client::Instant last = start;
    while (next < end && shared.threads_done.load() < threads) {
      if (client::Clock::now() < next) {
        std::this_thread::sleep_for(std::min<client::Duration>(20ms, next - client::Clock::now()));
        continue;
      }
      const client::Instant now = client::Clock::now();
      print_progress(workers, std::chrono::duration<double>(now - start).count(), options.seconds, last_buckets,
                     last_busy, std::chrono::duration<double>(now - last).count());
      last = now;
      next += interval;
    }
  }
  for (auto& t : pool) t.join();
  return {std::move(workers), setup_seconds};
}

// The report lines after the run, the same for both commands.
struct LoadReport {
  client::LoadTally tally;
  std::uint64_t relays_received = 0;  // all that arrived, decodable or not
  std::vector<std::uint64_t> latencies;
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
  double busiest_cpu = 0;  // the busiest thread's processor time per second
  double setup_seconds = 0;
};

// The report of a run of `options.bots` bots whose set-up took
// `setup_seconds`, before the workers' figures are added.
inline LoadReport new_report(const LoadOptions& options, double setup_seconds) {
  LoadReport r;
  r.setup_seconds = setup_seconds;
  r.tally.bots = options.bots;
  return r;
}

// Adds one worker's figures to the report: its tally summed (all but
// `bots`, which is the whole run's; the busiest thread's share kept), its
// processor time, datagrams and latencies.
template <class Figures>
void add_worker_figures(LoadReport& r, const Figures& f) {
  client::LoadTally& all = r.tally;
  const client::LoadTally& t = f.tally;
  all.bots_ready += t.bots_ready;
  all.bots_dropped += t.bots_dropped;
  all.runs_due += t.runs_due;
  all.runs_sent += t.runs_sent;
  all.kept_runs_due += t.kept_runs_due;
  all.kept_runs_sent += t.kept_runs_sent;
  all.relays_due += t.relays_due;
  all.relays_expected += t.relays_expected;
  all.relays_decoded += t.relays_decoded;
  all.relays_failed += t.relays_failed;
  all.relays_wrong += t.relays_wrong;
  all.relays_unmatched += t.relays_unmatched;
  all.busiest = std::max(all.busiest, t.busiest);
  r.busiest_cpu = std::max(r.busiest_cpu, f.cpu);
  r.datagrams_out += f.datagrams_out;
  r.datagrams_in += f.datagrams_in;
  r.latencies.insert(r.latencies.end(), f.latencies.begin(), f.latencies.end());
}

// Prints the set-up, runs, bots, threads, latency and rate lines (the
// relay details between them are the caller's, `relay_lines`) and the
// verdict; returns the exit status.
template <class RelayLines>
int print_report(const LoadOptions& options, LoadReport r, const std::string& problem, RelayLines relay_lines) {
  const client::LoadTally& t = r.tally;
  std::printf("set-up: %d of %d bots in their games after %.2f s\n", t.bots_ready, t.bots, r.setup_seconds);
  std::printf("runs due: %" PRIu64 " by the schedule (%d bots in their games, %g a second for %g s)\n", t.runs_due,
              t.bots_ready, options.rate, options.seconds);
  relay_lines();
  const std::uint64_t lost = relays_lost(t);
  std::printf("runs lost: %" PRIu64 " of %" PRIu64 " relayed runs due (%s): %" PRIu64 " never sent, %" PRIu64
              " sent but not delivered\n",
              lost, t.relays_due, client::percent(lost, t.relays_due).c_str(), relays_never_sent(t),
              relays_not_delivered(t));
  std::printf("bots dropped: %d\n", t.bots_dropped);
  client::LoadLimits limits;
  limits.max_loss = options.max_loss;
  const client::LoadVerdict verdict = judge(t, limits);
  std::printf("bot threads: the busiest used %.0f %% of a processor and was busy %.0f %% of the time%s\n",
              r.busiest_cpu * 100, t.busiest * 100,
              verdict.tool_bottleneck ? ": the tool itself was the bottleneck (give it more --threads)" : "");
  const client::LatencySummary lat = client::summarize(std::move(r.latencies));
  if (lat.count > 0)
    std::printf("relay latency: p50 %s, p99 %s, max %s (%zu runs)\n", ms(lat.p50).c_str(), ms(lat.p99).c_str(),
                ms(lat.max).c_str(), lat.count);
  else
    std::printf("relay latency: no relayed runs\n");
  std::printf("datagrams per second: %.1f to the server, %.1f from the server\n",
              static_cast<double>(r.datagrams_out) / options.seconds,
              static_cast<double>(r.datagrams_in) / options.seconds);
  if (!problem.empty()) std::printf("problem: %s\n", problem.c_str());
  std::printf("%s\n", verdict_line(verdict).c_str());
  return verdict.ok ? 0 : 1;
}

}  // namespace tarvo2::bot
