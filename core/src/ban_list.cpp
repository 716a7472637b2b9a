/*
 * Keeps a ban list as a map from canonical address to name, read from and written back to a JSON
 * object text. Each lookup, insert and removal canonicalises its address first, so two forms of
 * one address share one entry.
 */
#include "ban_list.hpp"

#include "json.hpp"
#include "utf8.hpp"

namespace tarvo2::core::moderation {

protocol::IpAddress address(const protocol::IpAddress& ip) { return ip.canonical(); }
protocol::IpAddress address(const protocol::SocketAddress& peer) { return peer.ip.canonical(); }

std::optional<BanList::Parsed> BanList::parse(std::string_view text) {
  std::optional<text::json::Pairs> pairs = text::json::object(text);
  if (!pairs) return std::nullopt;
  Parsed parsed;
  for (auto& [key, value] : *pairs) {
    std::string_view trimmed = tarvo2::text::trim_unicode(key);
    // The address parser reads up to a NUL byte; a key holding one is not an
    // address.
    std::optional<protocol::IpAddress> ip;
    if (trimmed.find('\0') == std::string_view::npos) ip = protocol::IpAddress::parse(trimmed);
    if (!ip) {
      ++parsed.skipped;
      continue;
    }
    // Keys that canonicalise to the same address collapse here, and the later member's name wins.
    parsed.list.entries_[ip->canonical()] = value.is_string() ? std::move(value.text) : std::string();
  }
  return parsed;
}

bool BanList::insert(const protocol::IpAddress& ip, std::string name) {
  // try_emplace leaves an existing entry and its name untouched and reports false.
  return entries_.try_emplace(ip.canonical(), std::move(name)).second;
}

std::optional<std::string> BanList::remove(const protocol::IpAddress& ip) {
  auto it = entries_.find(ip.canonical());
  if (it == entries_.end()) return std::nullopt;
  std::string name = std::move(it->second);
  entries_.erase(it);
  return name;
}

bool BanList::contains(const protocol::IpAddress& ip) const {
  if (entries_.empty()) return false;
  const protocol::IpAddress canonical = ip.canonical();
  // IPv4 needs an exact match.
  if (canonical.is_v4()) return entries_.contains(canonical);
  // Entries sort by their bytes, so the first entry at or after the /64's
  // lowest address is in the /64 if any is.
  const protocol::IpAddress prefix = canonical.limit_key();
  auto it = entries_.lower_bound(prefix);
  // An empty list or a missing /64 gives end() or an entry whose own limit key differs.
  return it != entries_.end() && it->first.limit_key() == prefix;
}

std::string BanList::text() const {
  // An empty list is written as one line, not an empty pair of braces.
  if (entries_.empty()) return "{}\n";
  std::string out = "{\n";
  std::size_t left = entries_.size();
  for (const auto& [ip, name] : entries_) {
    out += "  ";
    text::json::quote_into(out, ip.to_string());
    out += ": ";
    text::json::quote_into(out, name);
    // With three entries, left counts 2, 1, 0, so the last entry gets no comma, as JSON forbids a
    // trailing one.
    if (--left > 0) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

}  // namespace tarvo2::core::moderation
