// Established connections by host and by subnet, and the admission rules.
#include "slots.hpp"

#include <algorithm>

namespace tarvo2::core {

// Canonicalizing first makes an IPv4-mapped IPv6 address count toward the same /24 as its IPv4
// form. Then a v4 key keeps its first three bytes (/24) and a v6 key its first six bytes (/48),
// with the rest zeroed.
protocol::IpAddress subnet_key(const protocol::IpAddress& ip) {
  protocol::IpAddress key = ip.canonical();
  const std::size_t kept = key.is_v4() ? 3 : 6;
  std::fill(key.bytes.begin() + static_cast<std::ptrdiff_t>(kept), key.bytes.end(), std::uint8_t{0});
  return key;
}

std::size_t SlotCounts::count(const std::unordered_map<protocol::IpAddress, std::size_t>& table,
                              const protocol::IpAddress& key) {
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

// An absent key is left alone, and a count that reaches zero is erased, so the tables hold only
// keys with live connections and count() reads 0 for the rest.
void SlotCounts::lower(std::unordered_map<protocol::IpAddress, std::size_t>& table, const protocol::IpAddress& key) {
  auto it = table.find(key);
  if (it == table.end()) return;
  if (--it->second == 0) table.erase(it);
}

void SlotCounts::add(const protocol::IpAddress& ip) {
  ++established_;
  ++hosts_[ip.limit_key()];
  ++subnets_[subnet_key(ip)];
}

// Must mirror an earlier add() of the same address; established_ is never taken below zero.
void SlotCounts::remove(const protocol::IpAddress& ip) {
  if (established_ > 0) --established_;
  lower(hosts_, ip.limit_key());
  lower(subnets_, subnet_key(ip));
}

std::size_t SlotCounts::host(const protocol::IpAddress& ip) const { return count(hosts_, ip.limit_key()); }

std::size_t SlotCounts::subnet(const protocol::IpAddress& ip) const { return count(subnets_, subnet_key(ip)); }

// With `replacing`, each count drops by one, clamped at zero by min. For example, a host at 8 with
// one connection replaced counts as 7. Checks run server, then host, then subnet, so the first
// limit hit names the verdict. The subnet cap applies only once the total reaches cap.from.
SlotCounts::Verdict SlotCounts::admits(const protocol::IpAddress& ip, const SubnetCap& cap, bool replacing) const {
  const std::size_t going = replacing ? 1 : 0;
  const std::size_t total = established_ - std::min(going, established_);
  if (total >= limits::max_connections) return Verdict::server_full;
  if (host(ip) - std::min(going, host(ip)) >= limits::max_connections_per_ip) return Verdict::host_full;
  if (total >= cap.from && subnet(ip) - std::min(going, subnet(ip)) >= cap.per_subnet) return Verdict::subnet_full;
  return Verdict::admitted;
}

}  // namespace tarvo2::core
