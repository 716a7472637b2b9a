// The token buckets that rate-limit what one connection may ask for.
#pragma once

#include "limits.hpp"

namespace tarvo2::server {

// A rate limit: tokens = min(tokens + seconds since the last use * rate,
// cap), the last use becomes now, and a request passes by taking one token
// when at least one is there. Seconds and tokens are 32-bit floats, seconds
// being whole seconds plus nanoseconds / 10^9.
struct TokenBucket {
  Instant refilled_at{};
  float tokens = 0.0f;

  static TokenBucket full(float cap, Instant now) { return TokenBucket{now, cap}; }
  bool take(float rate, float cap, Instant now);
};

// Rates (per second) and caps of the four connection budgets.
struct BudgetRule {
  float rate;
  float cap;
};
namespace budgets {
inline constexpr BudgetRule reliable{240.0f, 600.0f};
inline constexpr BudgetRule join{1.0f, 4.0f};
inline constexpr BudgetRule list{1.0f, 5.0f};
inline constexpr BudgetRule frame{90.0f, 60.0f};
}  // namespace budgets

}  // namespace tarvo2::server
