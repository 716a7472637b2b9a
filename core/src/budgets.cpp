#include "budgets.hpp"

#include <algorithm>
#include <limits>

namespace tarvo2::core {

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

FairParts fair_parts(std::span<const double> demands, double total) {
  FairParts parts;
  double kept = 0.0;
  const std::size_t n = demands.size();
  for (; parts.light < n; ++parts.light) {
    const double d = demands[parts.light];
    const double fair = (total - kept) / static_cast<double>(n - parts.light);
    if (d > fair && kept + d > total * work::light_part) break;
    kept += d;
  }
  if (parts.light < n) parts.level = std::min((total - kept) / static_cast<double>(n - parts.light), work::host_rate);
  return parts;
}

WorkShares::Share& WorkShares::share(const protocol::IpAddress& host) {
  const auto [it, made] = shares_.try_emplace(host);
  if (made) it->second.rate = parts_.level;
  return it->second;
}

bool WorkShares::holds(Share& share, double amount, Instant now) {
  // Every budget is refilled to now, whether it is needed or not.
  bool held = share.budget.holds(amount, share.rate, work::host_cap, now);
  const bool pooled = pool_.holds(amount, work::server_rate, work::pool_cap, now);
  if (share.heavy) held = held && pooled;
  const bool newcomer = !share.weighed && share.asked > work::newcomer_allowance;
  if (newcomer) held = newcomers_.holds(amount, work::server_rate * work::light_part, work::host_cap, now) && held;
  if (!held) share.asked += amount;
  return held;
}

void WorkShares::charge(Share& share, double amount) {
  share.budget.charge(amount);
  pool_.charge(amount);
  if (!share.weighed) newcomers_.charge(amount);
  share.asked += amount;
}

void WorkShares::update(Instant now) {
  if (last_sweep_ == Instant::min()) last_sweep_ = now;
  if (now < last_sweep_ + sweep_interval) return;
  const double seconds = std::chrono::duration<double>(now - last_sweep_).count();
  last_sweep_ = now;
  if (shares_.empty()) return;
  // A host that asked nothing since the last sweep and whose share is full
  // again is forgotten: it would come back as a newcomer with a full share.
  std::erase_if(shares_, [&](const auto& entry) {
    const Share& s = entry.second;
    return s.asked == 0.0 && s.budget.full_at(s.rate, work::host_cap, now);
  });
  // What each host asked lately: the last sweep's rate, or half the demand
  // before it when that is more, so a host that pauses is not taken for a
  // light one at once.
  for (auto& [host, s] : shares_) {
    s.demand = std::max(s.asked / seconds, s.demand / 2.0);
    s.asked = 0.0;
  }
  divide();
}

void WorkShares::divide() {
  demands_.clear();
  for (const auto& [host, s] : shares_) demands_.push_back(s.demand);
  std::sort(demands_.begin(), demands_.end());
  parts_ = fair_parts(demands_, work::server_rate);
  // The first host not kept whole; ties with it are heavy too.
  const double heavy_from =
      parts_.light < demands_.size() ? demands_[parts_.light] : std::numeric_limits<double>::infinity();
  for (auto& [host, s] : shares_) {
    s.weighed = true;
    s.heavy = s.demand >= heavy_from;
    s.rate = s.heavy ? parts_.level : std::min(std::max(parts_.level, s.demand * work::light_growth), work::host_rate);
  }
}

}  // namespace tarvo2::core
