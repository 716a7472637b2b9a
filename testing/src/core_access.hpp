// The tests' view into a ServerCore, for the few states no conversation
// builds in reasonable time (hundreds of games, a connection without a
// handshake, an id counter about to wrap, a random source to predict).
// Every insertion goes through the core's own bookkeeping (address table,
// poll schedule, time-out and inactivity deadlines), so the core behaves
// afterwards as if the state had come about on its own.
#pragma once

#include <cstdint>
#include <utility>

#include "core.hpp"

namespace tarvo2::testing {

struct CoreAccess {
  // Puts a connection into the tables under `id`, as Connect would.
  static server::Connection& insert_connection(server::ServerCore& core, std::uint32_t id, server::Connection c) {
    const SocketAddress peer = c.address;
    server::Connection& made = core.connections_.insert_or_assign(id, std::move(c)).first->second;
    core.by_address_[peer] = id;
    core.schedule_.add(id);
    core.note_deadlines(made);
    return made;
  }
  // Takes a connection out of the tables without a word to its game or its
  // peer.
  static void erase_connection(server::ServerCore& core, std::uint32_t id) { core.remove_connection(id); }
  // Puts a game into the table under its id; its members count as alive
  // from their last_alive on.
  static server::Game& insert_game(server::ServerCore& core, server::Game g) {
    const std::uint32_t id = g.id;
    for (const server::Member& m : g.members) core.note_alive(m.last_alive);
    return core.games_.insert_or_assign(id, std::move(g)).first->second;
  }
  static void erase_games(server::ServerCore& core) { core.games_.clear(); }
  static void set_next_connection_id(server::ServerCore& core, std::uint32_t id) { core.next_connection_id_ = id; }
  static server::Random& random(server::ServerCore& core) { return core.random_; }
};

}  // namespace tarvo2::testing
