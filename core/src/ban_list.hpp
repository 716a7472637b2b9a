// The two ban lists as the core holds them: canonical IP address to the
// player name it was banned under, with the JSON text of a list file. The
// host reads and writes the files; the core sees snapshots and hands back
// the lists it changed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "address.hpp"

namespace tarvo2::core::moderation {

// The canonical form of an address: IPv4-mapped IPv6 becomes IPv4; every
// other address stays as it is. Every ban list, per-address limit and panel
// lock-out keys on it.
protocol::IpAddress address(const protocol::IpAddress& ip);
protocol::IpAddress address(const protocol::SocketAddress& peer);

// A map from canonical IP address to a player name. Order is by address:
// IPv4 before IPv6, each by its bytes.
class BanList {
 public:
  using Entries = std::map<protocol::IpAddress, std::string>;

  // What a list file's text holds: the list, and how many of its entries
  // name no IP address and were passed over.
  struct Parsed;

  // Absent when the text is not a JSON object; values that are not strings
  // give empty names, keys that are not addresses are counted and skipped.
  static std::optional<Parsed> parse(std::string_view text);

  // False when the address was listed already (its name is kept).
  bool insert(const protocol::IpAddress& ip, std::string name);
  // The removed name; absent when the address was not listed.
  std::optional<std::string> remove(const protocol::IpAddress& ip);
  // An IPv4 address matches its own entry; an IPv6 address matches any
  // entry of its /64, as one IPv6 host holds a whole /64 and would
  // otherwise step past its ban to the next address.
  bool contains(const protocol::IpAddress& ip) const;
  // The entries in address order.
  const Entries& iter() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The file text for the current entries.
  std::string text() const;

  friend bool operator==(const BanList&, const BanList&) = default;

 private:
  Entries entries_;
};

struct BanList::Parsed {
  BanList list;
  std::size_t skipped = 0;
};

}  // namespace tarvo2::core::moderation
