// The server's figures in the Prometheus text exposition format (0.0.4).
//
// The loop owns a `metrics::LoopFigures` and counts into it as it goes (plain
// integers, no locks); it publishes a copy to the shared `metrics::Board` from
// time to time. The panel counts each answer it writes into the board's
// `PanelCounters` (atomics) and serves `Board::render` at /metrics, as does
// the metrics listener when one is set up. Rendering
// never waits for the loop, so a stalled loop still answers its scrape, with
// a growing `tarvo2_loop_figures_age_seconds`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_clock.hpp"
#include "process_figures.hpp"
#include "relay_counters.hpp"

namespace tarvo2::host::metrics {

// The content type of the rendered text.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

// Game phases, in the order of their phase codes (results and intermission
// share code 3 on the wire but are told apart here).
enum class Phase : std::size_t { lobby, loading, playing, results, intermission };
inline constexpr std::size_t phase_count = 5;

// Loop pass time, from the start of a pass's receive step to the end of its
// send step (the idle sleep excluded). Fixed buckets, so observe() is a few
// comparisons and two additions.
class PassHistogram {
 public:
  // Upper bounds in nanoseconds; the last bucket is +Inf.
  static constexpr std::array<std::int64_t, 13> bounds_ns = {
      50'000,     100'000,    250'000,    500'000,     1'000'000,   2'500'000,    5'000'000,
      10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000, 1'000'000'000};

  void observe(Clock::duration pass) {
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pass).count();
    if (ns < 0) ns = 0;
    std::size_t i = 0;
    while (i < bounds_ns.size() && ns > bounds_ns[i]) ++i;
    ++counts[i];
    sum_ns += static_cast<std::uint64_t>(ns);
  }

  // Passes per bucket, not cumulative; counts[bounds_ns.size()] is +Inf.
  std::array<std::uint64_t, bounds_ns.size() + 1> counts{};
  std::uint64_t sum_ns = 0;
};

// What the loop knows. Counters count from the start of the process; gauges
// are the state when the copy was made.
struct LoopFigures {
  // Gauges.
  std::uint64_t players = 0;  // signed-in connections
  std::uint64_t connections = 0;
  std::uint64_t connection_limit = 0;
  std::array<std::uint64_t, phase_count> games{};  // by Phase

  // Counters.
  std::uint64_t datagrams_in = 0, bytes_in = 0, datagrams_out = 0, bytes_out = 0;
  std::uint64_t unreadable_receives = 0;
  std::uint64_t connects_refused = 0;       // Connects dropped by the per-address limit
  std::array<std::uint64_t, 256> closed{};  // connections closed, by Disconnect reason byte
  // Frame runs and their receivers: every run received is relayed or
  // dropped by one cause, every receiver of a relayed run gets its copy or is
  // left out by one cause.
  core::FrameRelayCounters relay;
  PassHistogram loop_pass;
  std::uint64_t log_lines_dropped = 0;  // by the console, its queue full
};

// Panel answers by status, counted by the panel threads.
class PanelCounters {
 public:
  // The statuses the panel writes; anything else counts as "other".
  static constexpr std::array<std::uint16_t, 9> statuses = {200, 303, 400, 404, 405, 413, 431, 503, 0};

  void count(std::uint16_t status) {
    std::size_t i = 0;
    while (i + 1 < statuses.size() && statuses[i] != status) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t of(std::size_t index) const { return counts_[index].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, statuses.size()> counts_{};
};

struct BuildInfo {
  std::string program;   // "tarvo2-server"
  std::string version;   // "0.3.3"
  std::string build_id;  // Build::id of the build key
};

// Names of the Disconnect reasons the core sends; other codes render as
// their decimal value.
std::string_view reason_name(std::uint8_t reason);

// The whole exposition. `figures_age` is how long ago the loop published
// `loop` (absent: never); the process_* families are left out when
// `process` is absent.
std::string render(const LoopFigures& loop, const PanelCounters& panel, const BuildInfo& build,
                   std::optional<Clock::duration> figures_age,
                   const std::optional<ProcessFigures>& process = std::nullopt);

// The figures shared between the loop (publish) and the panel (render).
class Board {
 public:
  explicit Board(BuildInfo build) : build_(std::move(build)) {}

  // Copies the loop's figures in; a few kilobytes under a lock, meant to be
  // called at most a few times a second.
  void publish(const LoopFigures& figures, Clock::time_point now);
  // The exposition, with this process's figures read now from /proc.
  std::string render(Clock::time_point now) const;
  PanelCounters& panel() { return panel_; }

 private:
  BuildInfo build_;
  mutable std::mutex mutex_;
  LoopFigures latest_;
  std::optional<Clock::time_point> published_at_;
  PanelCounters panel_;
};

}  // namespace tarvo2::host::metrics
