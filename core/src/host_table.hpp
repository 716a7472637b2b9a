// The bounded table of hosts that the per-host budgets keep, by limit key.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "address.hpp"
#include "limits.hpp"

namespace tarvo2::core {

// A limit key as the log names it: an IPv4 address as itself, an IPv6 key as
// its /64.
inline std::string host_key_text(const protocol::IpAddress& key) {
  return key.is_v4() ? key.to_string() : key.to_string() + "/64";
}

// The entry of `key`, marked seen at `now`; when the table has none, a new
// one that `fresh` fills. A full table first forgets one host, handed to
// `forget` so that what it had held back is written, not lost: forgetting
// gives that host full budgets again, which is all that any new host gets
// anyway.
template <class Entry, class Fresh, class Forget>
Entry& host_entry(std::unordered_map<protocol::IpAddress, Entry>& table, std::size_t max_keys,
                  const protocol::IpAddress& key, Instant now, Fresh fresh, Forget forget) {
  if (auto it = table.find(key); it != table.end()) {
    it->second.last_seen = now;
    return it->second;
  }
  if (table.size() >= max_keys) {
    auto victim = table.begin();
    forget(victim->first, victim->second);
    table.erase(victim);
  }
  Entry& e = table[key];
  fresh(e);
  e.last_seen = now;
  return e;
}

}  // namespace tarvo2::core
