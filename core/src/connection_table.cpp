/*
 * Looks up, inserts and removes connections, keeping the id table, address map, slot counts and
 * poll schedule in step, and tracks the earliest time-out deadline.
 */
#include "connection_table.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvo2::core {

Connection* ConnectionTable::find(std::uint32_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

const Connection* ConnectionTable::find(std::uint32_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

Connection& ConnectionTable::insert(std::uint32_t id, Connection c) {
  // Copied first, because c is moved into the table on the next line.
  const protocol::SocketAddress peer = c.address;
  Connection& made = connections_.try_emplace(id, std::move(c)).first->second;
  made.endpoint.share_budget(memory_);
  by_address_[peer] = id;
  slots_.add(peer.ip);
  schedule_.add(id);
  return made;
}

void ConnectionTable::note_deadlines(const Connection& c) {
  Instant since = c.endpoint.last_received;
  if (const std::optional<Instant> unacked = c.endpoint.oldest_queued()) since = std::min(since, *unacked);
  // A whole-second age of n or more is an elapsed time of at least n s.
  Instant due = since + std::chrono::seconds(limits::connection_timeout_s);
  // A connection not yet signed in may hit its sign-in deadline first.
  if (!c.user) due = std::min(due, c.connected_at + std::chrono::seconds(limits::sign_in_deadline_s));
  // Only lowers the shared instant; forget_deadlines resets it before a full scan.
  timeouts_due_ = std::min(timeouts_due_, due);
}

std::optional<Connection> ConnectionTable::remove(std::uint32_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  std::optional<Connection> removed(std::move(it->second));
  connections_.erase(it);
  ++closed_;
  // The address entry goes only if it still names this id; a newer connection from the same
  // address keeps its own.
  if (auto a = by_address_.find(removed->address); a != by_address_.end() && a->second == id) by_address_.erase(a);
  slots_.remove(removed->address.ip);
  schedule_.remove(id);
  return removed;
}

}  // namespace tarvo2::core
