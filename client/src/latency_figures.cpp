/*
 * Reduces latency samples to a count, median, 99th percentile and maximum. It uses nearest-rank
 * selection with nth_element rather than a full sort.
 */
#include "latency_figures.hpp"

#include <algorithm>
#include <cmath>

namespace tarvo2::client {

std::optional<std::uint64_t> percentile(std::vector<std::uint64_t>& values, double p) {
  if (values.empty() || !(p > 0) || p > 100) return std::nullopt;
  // Nearest rank is ceil(p % of n): p 99 of 10 values gives rank 10, and p 0.5 of 100 values gives
  // rank 1. The clamp keeps floating-point rounding inside 1..n.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

LatencySummary summarize(std::vector<std::uint64_t> microseconds) {
  LatencySummary s;
  s.count = microseconds.size();
  // Empty input leaves every figure at 0.
  if (microseconds.empty()) return s;
  s.p50 = *percentile(microseconds, 50);
  s.p99 = *percentile(microseconds, 99);
  s.max = *std::max_element(microseconds.begin(), microseconds.end());
  return s;
}

}  // namespace tarvo2::client
