// Who holds the server's connection slots: established connections counted
// by host (limit key: an IPv4 address, an IPv6 /64) and by subnet (an IPv4
// /24, an IPv6 /48), and the rules a new connection must pass.
//
// Eight connections per host keep one household from taking more than its
// share; the subnet cap keeps many hosts of one network from taking every
// slot. It applies only while the server is nearly full, so that many
// players behind one large NAT or one provider's network are never turned
// away from a server with room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "address.hpp"
#include "limits.hpp"

namespace tarvo2::core {

// What an operator may set of the subnet cap.
struct SubnetCap {
  // Connections from one subnet at most, while the server is nearly full.
  std::size_t per_subnet = 64;
  // The server is nearly full from this many established connections on.
  std::size_t from = limits::max_connections * 3 / 4;
  friend bool operator==(const SubnetCap&, const SubnetCap&) = default;
};

// The subnet an address counts toward: an IPv4 address (or its IPv4-mapped
// IPv6 form) as its /24, any other IPv6 address as its /48, the rest of the
// bits zeroed.
protocol::IpAddress subnet_key(const protocol::IpAddress& ip);

class SlotCounts {
 public:
  // Why a new connection is refused, if it is.
  enum class Verdict { admitted, server_full, host_full, subnet_full };

  void add(const protocol::IpAddress& ip);
  void remove(const protocol::IpAddress& ip);
  std::size_t established() const { return established_; }
  std::size_t host(const protocol::IpAddress& ip) const;
  std::size_t subnet(const protocol::IpAddress& ip) const;

  // Whether one more connection from `ip` may be established. `replacing`:
  // one counted connection of the same socket address goes as this one
  // comes, so it is not counted.
  Verdict admits(const protocol::IpAddress& ip, const SubnetCap& cap, bool replacing) const;

 private:
  static std::size_t count(const std::unordered_map<protocol::IpAddress, std::size_t>& table,
                           const protocol::IpAddress& key);
  static void lower(std::unordered_map<protocol::IpAddress, std::size_t>& table, const protocol::IpAddress& key);

  std::size_t established_ = 0;
  std::unordered_map<protocol::IpAddress, std::size_t> hosts_;
  std::unordered_map<protocol::IpAddress, std::size_t> subnets_;
};

}  // namespace tarvo2::core
