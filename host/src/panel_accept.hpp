// The connections whose request is still arriving. The panel's accept loop
// reads them all at once, without a place in service, so that a client that
// sends its request slowly holds nothing that others need: a connection
// takes a place only once its whole request has arrived. Their number is
// bounded in all and by client, and each has a deadline for its header
// block and one for its whole request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "panel_limits.hpp"

namespace tarvo2::host::panel {

class Unfinished {
 public:
  struct Reading {
    int fd = -1;
    // The client, canonical, and the limit key it is counted by.
    protocol::IpAddress client;
    protocol::IpAddress key;
    // The header block must have arrived by `header_by`, the whole request
    // by `whole_by`.
    Instant header_by{};
    Instant whole_by{};
    bool head_arrived = false;
    std::string buffer;
  };

  explicit Unfinished(std::size_t capacity = max_unfinished, std::size_t per_key = max_unfinished_per_key)
      : capacity_(capacity), per_key_(per_key) {}

  // Makes room for a newcomer counted by `key` and gives back the connection
  // that had to leave for it, if any (the caller closes it): the oldest one
  // of the same key when the key holds its whole share; otherwise, when the
  // table is full, the oldest one of the key that holds the most.
  std::optional<Reading> make_room(const protocol::IpAddress& key);
  // Adds a newcomer (after make_room).
  void add(Reading reading) { open_.push_back(std::move(reading)); }
  // Takes the connection at `index` out of the table.
  Reading take(std::size_t index);

  // Oldest first.
  std::vector<Reading>& all() { return open_; }
  std::size_t size() const { return open_.size(); }
  // The instant by which the connection must have sent what it owes.
  static Instant deadline(const Reading& reading);
  // The earliest deadline in the table.
  std::optional<Instant> next_deadline() const;

 private:
  std::size_t capacity_;
  std::size_t per_key_;
  std::vector<Reading> open_;
};

}  // namespace tarvo2::host::panel
