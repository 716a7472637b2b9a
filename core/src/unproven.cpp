// The pool of accepted Connects whose clients have not yet proved their
// return path.
#include "unproven.hpp"

#include "datagram.hpp"
#include "little_endian.hpp"

namespace tarvo2::core {

// The pointer points into entries_ and stays valid until that entry is taken out; null when the id
// is not held.
const Unproven* UnprovenPool::find(std::uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

Unproven* UnprovenPool::find(std::uint32_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

// Goes through by_address_ to the id, so it finds only the newest entry added from this address.
const Unproven* UnprovenPool::at(const protocol::SocketAddress& address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? nullptr : find(it->second);
}

// Taking out any entry under the same id first leaves no stale order_ or by_address_ keys behind.
// Eviction then removes order_'s first key, the smallest place, which is the oldest arrival.
// next_place_ only grows, so order_ stays in arrival order.
std::optional<Unproven> UnprovenPool::add(Unproven entry) {
  const std::uint32_t id = entry.id;
  take(id);  // an id given out again replaces what is kept under it
  std::optional<Unproven> evicted;
  if (entries_.size() >= most_ && !order_.empty()) evicted = take(order_.begin()->second);
  const std::uint64_t place = next_place_++;
  by_address_[entry.address] = id;
  order_.emplace(place, id);
  entries_.emplace(id, Held{std::move(entry), place});
  return evicted;
}

// The address index is erased only while it still names this id, so a newer entry from the same
// address keeps its mapping.
std::optional<Unproven> UnprovenPool::take(std::uint32_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<Unproven> taken(std::move(it->second.entry));
  order_.erase(it->second.place);
  entries_.erase(it);
  if (auto a = by_address_.find(taken->address); a != by_address_.end() && a->second == id) by_address_.erase(a);
  return taken;
}

// Stops at the first entry in arrival order younger than keep_. This relies on accepted_at never
// decreasing from one add() to the next.
std::vector<Unproven> UnprovenPool::expire(Instant now) {
  std::vector<Unproven> expired;
  while (!order_.empty()) {
    const std::uint32_t id = order_.begin()->second;
    if (now - entries_.at(id).entry.accepted_at < keep_) break;
    expired.push_back(std::move(*take(id)));
  }
  return expired;
}

// Instant::max for an empty pool lets a caller wait on it without a special case.
Instant UnprovenPool::next_expiry() const {
  if (order_.empty()) return Instant::max();
  return entries_.at(order_.begin()->second).entry.accepted_at + keep_;
}

std::vector<std::uint32_t> UnprovenPool::ids() const {
  std::vector<std::uint32_t> out;
  out.reserve(order_.size());
  for (const auto& [place, id] : order_) out.push_back(id);
  return out;
}

// Runs the key exchange at most once per entry; an entry without a session opens nothing.
bool UnprovenPool::opens(Unproven& entry, const protocol::crypto::Build& build, protocol::codec::ByteView datagram,
                         protocol::codec::Bytes& scratch) {
  exchange(entry, build);
  if (!entry.session) return false;
  // Nothing was ever opened under these keys, so a fresh session over them
  // opens exactly what the entry's own would, and the entry's replay
  // window stays clear for the connection.
  protocol::crypto::Session trial = protocol::crypto::Session::from_keys(
      protocol::crypto::Role::server, entry.session->send_key(), entry.session->receive_key());
  return trial.open_into(datagram, protocol::transport::sealed_header_size, scratch);
}

// `exchanged` is set before the attempt, so an exchange that gives no session, or an entry without
// keys, is never tried again.
void UnprovenPool::exchange(Unproven& entry, const protocol::crypto::Build& build) {
  if (entry.exchanged) return;
  entry.exchanged = true;
  if (entry.keys)
    entry.session = protocol::crypto::Session::server(*entry.keys, build, entry.client_key, entry.token, entry.id);
}

// The plaintext is the sealed header followed by one reason byte. The header holds the two magic
// bytes, the protocol version, the Disconnect kind and, from byte 4, the connection id in
// little-endian order. The first sealed_header_size bytes are passed to seal() as the header.
std::optional<protocol::codec::Bytes> UnprovenPool::farewell(Unproven& entry, std::uint8_t reason) {
  if (!entry.session) return std::nullopt;
  std::uint8_t plain[protocol::transport::sealed_header_size + 1];
  plain[0] = protocol::transport::magic0;
  plain[1] = protocol::transport::magic1;
  plain[2] = protocol::transport::protocol_version;
  plain[3] = static_cast<std::uint8_t>(protocol::transport::Kind::disconnect);
  tarvo2::text::write_le<std::uint32_t>(plain + 4, entry.id);
  plain[protocol::transport::sealed_header_size] = reason;
  return entry.session->seal(protocol::codec::ByteView(plain, sizeof plain), protocol::transport::sealed_header_size);
}

}  // namespace tarvo2::core
