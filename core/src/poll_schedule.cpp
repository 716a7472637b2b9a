/*
 * Keeps one entry per connection in a vector plus an id-to-index map, where add and wake mark an
 * entry due at once and remove fills the gap with the last entry.
 */
#include "poll_schedule.hpp"

#include <algorithm>

namespace tarvo2::core {

void PollSchedule::add(std::uint32_t id) {
  if (auto it = slot_.find(id); it != slot_.end()) {
    entries_[it->second].due = Instant::min();
    return;
  }
  slot_.emplace(id, entries_.size());
  entries_.push_back(Entry{Instant::min(), id});
}

void PollSchedule::remove(std::uint32_t id) {
  auto it = slot_.find(id);
  if (it == slot_.end()) return;
  const std::size_t slot = it->second;
  slot_.erase(it);
  if (slot + 1 != entries_.size()) {
    entries_[slot] = entries_.back();
    // The moved entry's map slot must follow it, or a later find would reach the wrong entry or
    // past the end.
    slot_[entries_[slot].id] = slot;
  }
  entries_.pop_back();
}

void PollSchedule::wake(std::uint32_t id, std::size_t& hint) {
  // A hint made stale by a remove's swap is checked against the id first; on a miss it is
  // refreshed from the map.
  if (hint < entries_.size() && entries_[hint].id == id) {
    entries_[hint].due = Instant::min();
  } else if (auto it = slot_.find(id); it != slot_.end()) {
    hint = it->second;
    entries_[it->second].due = Instant::min();
  }
}

Instant PollSchedule::earliest() const {
  Instant earliest = Instant::max();
  for (const Entry& e : entries_) earliest = std::min(earliest, e.due);
  return earliest;
}

}  // namespace tarvo2::core
