// Which endpoints the core's update polls. Polling an endpoint that has
// nothing due sends nothing and changes nothing, so update polls only those
// that may have something: the ones woken since their last poll (something
// queued for them, a datagram received) and the ones whose poll_due has
// come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "limits.hpp"

namespace tarvo2::core {

class PollSchedule {
 public:
  struct Entry {
    Instant due;  // poll once now reaches it; Instant::min() when woken
    std::uint32_t id;
  };

  // Adds the connection, due at once (or wakes it when it is there).
  void add(std::uint32_t id);
  // Takes the connection out; the last entry moves into its place.
  void remove(std::uint32_t id);
  // Makes the connection due at once. `hint` is where it was last seen and
  // is updated; it spares a look-up whenever it is still right.
  void wake(std::uint32_t id, std::size_t& hint);

  std::size_t size() const { return entries_.size(); }
  Entry& operator[](std::size_t i) { return entries_[i]; }
  // The earliest due instant of all entries; Instant::max() when none.
  Instant earliest() const;

 private:
  // One entry per connection, in no order; kept apart from the connections
  // so that finding the due ones reads a few contiguous cache lines.
  std::vector<Entry> entries_;
  std::unordered_map<std::uint32_t, std::size_t> slot_;  // id -> entry
};

}  // namespace tarvo2::core
