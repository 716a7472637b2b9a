// The figures a run of bots reports of the latencies it measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvo2::client {

// Nearest-rank percentile (0 < p <= 100) of `values`, which it reorders;
// absent when empty.
std::optional<std::uint64_t> percentile(std::vector<std::uint64_t>& values, double p);

struct LatencySummary {
  std::size_t count = 0;
  std::uint64_t p50 = 0, p99 = 0, max = 0;  // microseconds
};
LatencySummary summarize(std::vector<std::uint64_t> microseconds);

}  // namespace tarvo2::client
