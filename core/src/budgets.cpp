#include "budgets.hpp"

#include <algorithm>

namespace tarvo2::server {

bool TokenBucket::take(float rate, float cap, Instant now) {
  float seconds = 0.0f;
  if (now > refilled_at) {
    const auto elapsed = now - refilled_at;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
  }
  tokens = std::min(tokens + seconds * rate, cap);
  refilled_at = now;
  if (tokens >= 1.0f) {
    tokens -= 1.0f;
    return true;
  }
  return false;
}

bool WorkBudget::holds(double amount, double rate, double cap, Instant now) {
  if (!refilled_at) {
    tokens = cap;
  } else if (now > *refilled_at) {
    const double seconds = std::chrono::duration<double>(now - *refilled_at).count();
    tokens = std::min(tokens + seconds * rate, cap);
  }
  if (!refilled_at || now > *refilled_at) refilled_at = now;
  return tokens >= amount;
}

}  // namespace tarvo2::server
