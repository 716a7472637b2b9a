// The games and lobbies: the table by id, the next id to give, and how many
// members have left a game since start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "game.hpp"
#include "limits.hpp"

namespace tarvo2::core {

class Games {
 public:
  using Table = std::map<std::uint32_t, Game>;

  const Table& all() const { return games_; }
  std::size_t size() const { return games_.size(); }
  Game* find(std::uint32_t id);
  const Game* find(std::uint32_t id) const;
  // A new game without members under an id no game has.
  Game& create();
  // Puts `g` into the table under its id, replacing any game there.
  Game& insert(Game g);
  void erase(std::uint32_t id) { games_.erase(id); }
  void clear() { games_.clear(); }
  // The lowest id, and the lowest above `id`: a walk that looks each next
  // game up afresh, so that a step may change the table.
  std::optional<std::uint32_t> first() const;
  std::optional<std::uint32_t> first_after(std::uint32_t id) const;
  // Takes `user` out of `game`'s members, counting the departure.
  void remove_member(Game& game, std::uint64_t user);
  // Members that left a game, freeing their frame histories; the host gives
  // freed heap back to the system when it moves.
  std::uint64_t members_departed() const { return members_departed_; }
  // The earliest instant at which a member may be kicked for inactivity:
  // none before. Noted as members are heard from; a scan starts over with
  // forget_idle.
  Instant idle_due() const { return idle_due_; }
  void note_alive(Instant last_alive);
  void forget_idle() { idle_due_ = Instant::max(); }
  // The earliest of the games' deadlines.
  Instant next_deadline() const;

 private:
  Table games_;
  std::uint32_t next_id_ = 1;
  std::uint64_t members_departed_ = 0;
  Instant idle_due_ = Instant::max();
};

}  // namespace tarvo2::core
