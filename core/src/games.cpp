/*
 * Holds the games by id, gives out unused ids, counts members removed from games, and tracks two
 * timer instants: the earliest possible inactivity kick and the earliest game deadline. Lookups
 * return null for an unknown id.
 */
#include "games.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "random.hpp"

namespace tarvo2::core {

Game* Games::find(std::uint32_t id) {
  auto it = games_.find(id);
  return it == games_.end() ? nullptr : &it->second;
}

const Game* Games::find(std::uint32_t id) const {
  auto it = games_.find(id);
  return it == games_.end() ? nullptr : &it->second;
}

Game& Games::create() {
  // The lambda tells next_id which candidate ids the table already holds.
  const std::uint32_t id = next_id(next_id_, [this](std::uint32_t candidate) { return games_.contains(candidate); });
  Game g;
  g.id = id;
  return games_.emplace(id, std::move(g)).first->second;
}

Game& Games::insert(Game g) {
  const std::uint32_t id = g.id;
  return games_.insert_or_assign(id, std::move(g)).first->second;
}

std::optional<std::uint32_t> Games::first() const {
  if (games_.empty()) return std::nullopt;
  return games_.begin()->first;
}

std::optional<std::uint32_t> Games::first_after(std::uint32_t id) const {
  // upper_bound finds the first id strictly above, so a walk can go on even if the game at id was
  // erased.
  const auto it = games_.upper_bound(id);
  if (it == games_.end()) return std::nullopt;
  return it->first;
}

void Games::remove_member(Game& game, std::uint64_t user) {
  // erase_if returns how many members were removed, which is 0 for a non-member, so only real
  // departures are counted.
  members_departed_ += std::erase_if(game.members, [user](const Member& m) { return m.user == user; });
}

void Games::note_alive(Instant last_alive) {
  // This only ever moves the due instant earlier; forget_idle resets it to max.
  idle_due_ = std::min(idle_due_, last_alive + std::chrono::seconds(limits::member_timeout_s));
}

Instant Games::next_deadline() const {
  Instant due = Instant::max();
  // Scans every game each call, so the cost grows with the number of games.
  for (const auto& [id, g] : games_) due = std::min(due, g.next_deadline());
  return due;
}

}  // namespace tarvo2::core
