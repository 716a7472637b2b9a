// What the two load commands (the real server's and the bare relay's) share:
// the bots' source addresses, the thread count, the common start of every
// worker thread, and the report lines both print.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "bot.hpp"
#include "commands.hpp"

namespace tarvo2::bot {

// The worker threads wait for one start instant, set once all are ready.
struct Shared {
  std::atomic<int> threads_set_up{0};
  std::atomic<std::int64_t> start_ns{0};
};

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 127.1.x.y, eight bots to an address (the server's per-address limit).
inline IpAddress load_source_address(int bot) {
  const int n = bot / 8;
  return IpAddress::v4(127, 1, static_cast<std::uint8_t>(n / 250), static_cast<std::uint8_t>(n % 250 + 1));
}

// The worker threads for `games` games: as asked, or half the cores up to 4.
inline int load_threads(int requested, int games) {
  int threads = requested;
  if (threads <= 0) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::clamp(cores / 2, 1, 4);
  }
  return std::clamp(threads, 1, std::max(1, games));
}

// Deals the games out to `threads` workers, runs them from one common start
// (100 ms after all are set up) to their end, and returns the workers and
// the set-up time in seconds.
template <class Worker>
std::pair<std::vector<std::unique_ptr<Worker>>, double> run_workers(const LoadOptions& options, int games,
                                                                    int threads) {
  using namespace std::chrono_literals;
  Shared shared;
  std::vector<std::vector<int>> assignment(static_cast<std::size_t>(threads));
  for (int g = 0; g < games; ++g) assignment[static_cast<std::size_t>(g % threads)].push_back(g);
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& ids : assignment) workers.push_back(std::make_unique<Worker>(options, shared, ids));
  const auto setup_start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (auto& w : workers) pool.emplace_back([&w] { w->run(); });
  while (shared.threads_set_up.load() < threads) std::this_thread::sleep_for(1ms);
  const double setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count();
  shared.start_ns.store((std::chrono::steady_clock::now() + 100ms).time_since_epoch().count());
  for (auto& t : pool) t.join();
  return {std::move(workers), setup_seconds};
}

inline std::string ms(std::uint64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(us) / 1000.0);
  return buf;
}

// The "relay latency" and "datagrams per second" lines.
inline void print_latency_and_rates(std::vector<std::uint64_t> latencies, std::uint64_t datagrams_out,
                                    std::uint64_t datagrams_in, double seconds) {
  const LatencySummary lat = summarize(std::move(latencies));
  if (lat.count > 0)
    std::printf("relay latency: p50 %s, p99 %s, max %s (%zu runs)\n", ms(lat.p50).c_str(), ms(lat.p99).c_str(),
                ms(lat.max).c_str(), lat.count);
  else
    std::printf("relay latency: no relayed runs\n");
  std::printf("datagrams per second: %.1f to the server, %.1f from the server\n",
              static_cast<double>(datagrams_out) / seconds, static_cast<double>(datagrams_in) / seconds);
}

}  // namespace tarvo2::bot
