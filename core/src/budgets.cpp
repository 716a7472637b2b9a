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

bool WorkBudget::full_at(double rate, double cap, Instant now) const {
  if (!refilled_at) return true;
  if (now <= *refilled_at) return tokens >= cap;
  return tokens + std::chrono::duration<double>(now - *refilled_at).count() * rate >= cap;
}

double WorkShares::fair_rate() const {
  const double hosts = static_cast<double>(std::max<std::size_t>(shares_.size(), 1));
  return std::clamp(work::server_rate / hosts, work::floor_rate, work::host_rate);
}

bool WorkShares::holds(WorkBudget& share, double amount, Instant now) const {
  return share.holds(amount, fair_rate(), work::host_cap, now);
}

void WorkShares::update(Instant now) {
  if (now < next_sweep_ || shares_.empty()) return;
  next_sweep_ = now + sweep_interval;
  std::erase_if(shares_, [now](const auto& entry) {
    return entry.second.full_at(work::floor_rate, work::host_cap, now);
  });
}

}  // namespace tarvo2::server
