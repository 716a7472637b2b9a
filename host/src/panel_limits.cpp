// The panel's limits by client: the places in service and the wrong-key
// strikes.
#include "panel_limits.hpp"

#include <algorithm>

namespace tarvo2::host::panel {

void Slots::Slot::release() {
  // Returns early when the place was already given back or the Slot was moved from, so the
  // destructor after release() does nothing.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->held_[index_].reset();
  owner_ = nullptr;
}

std::optional<Slots::Slot> Slots::take(const protocol::IpAddress& client, bool privileged) {
  const protocol::IpAddress key = client.limit_key();
  std::lock_guard lock(mutex_);
  std::size_t same = 0;
  std::size_t free_places = 0;
  std::optional<std::size_t> free;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (!held_[i]) {
      if (!free) free = i;
      ++free_places;
    } else if (*held_[i] == key) {
      ++same;
    }
  }
  if (!free) return std::nullopt;
  // The per-key share counts only places held by the same limit key. For example, a key holding
  // two places is refused a third unless privileged.
  if (!privileged && (free_places <= reserved_in_service || same >= max_in_service_per_key)) return std::nullopt;
  held_[*free] = key;
  return Slot(this, *free);
}

std::size_t Slots::in_service() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(held_.begin(), held_.end(), [](const auto& h) { return h.has_value(); }));
}

void Strikes::expire(Instant now) {
  // Each forgotten entry leaves all three containers, so the loop always moves to the next oldest.
  while (!by_first_.empty() && now - by_first_.begin()->first >= strike_memory) {
    protocol::IpAddress key = by_first_.begin()->second;
    forget(key);
  }
}

bool Strikes::locked(const protocol::IpAddress& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.count >= max_wrong_keys;
}

void Strikes::clear(const protocol::IpAddress& key) { forget(key); }

void Strikes::forget(const protocol::IpAddress& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  by_first_.erase({it->second.first, key});
  unlocked_.erase({it->second.first, key});
  entries_.erase(it);
}

std::uint32_t Strikes::strike(const protocol::IpAddress& key, Instant now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // Every entry is locked, so the newcomer stays untracked rather than freeing a locked
      // client.
      if (unlocked_.empty()) return 0;
      forget(unlocked_.begin()->second);
    }
    it = entries_.emplace(key, Entry{0, now}).first;
    by_first_.emplace(now, key);
    unlocked_.emplace(now, key);
  }
  Entry& e = it->second;
  if (e.count < max_wrong_keys) {
    e.count += 1;
    // The entry leaves the eviction set exactly once, on the strike that reaches the limit.
    if (e.count == max_wrong_keys) unlocked_.erase({e.first, key});
  }
  return e.count;
}

}  // namespace tarvo2::host::panel
