// The tests' view into a ServerCore: its state, whose tables and behaviour
// the tests call directly, and the few states no conversation builds in
// reasonable time (hundreds of games, a connection without a handshake, an
// id counter about to wrap, a random source to predict). Every insertion
// goes through the core's own bookkeeping (address table, poll schedule,
// time-out and inactivity deadlines), so the core behaves afterwards as if
// the state had come about on its own.
#pragma once

#include <cstdint>
#include <utility>

#include "core_state.hpp"

namespace tarvo2::harness {

struct CoreAccess {
  static server::ServerCore::State& state(server::ServerCore& core) { return *core.state_; }
  static const server::ServerCore::State& state(const server::ServerCore& core) { return *core.state_; }
  // The owners of the core's state, by name.
  static server::ConnectionTable& connections(server::ServerCore& core) { return state(core).connections_; }
  static server::Games& games(server::ServerCore& core) { return state(core).games_; }
  static server::Relay& relay(server::ServerCore& core) { return state(core).relay_; }
  static server::Moderation& moderation(server::ServerCore& core) { return state(core).moderation_; }

  // Puts a connection into the tables under `id`, as Connect would.
  static server::Connection& insert_connection(server::ServerCore& core, std::uint32_t id, server::Connection c) {
    return state(core).establish(id, std::move(c));
  }
  // Takes a connection out of the tables without a word to its game or its
  // peer.
  static void erase_connection(server::ServerCore& core, std::uint32_t id) { state(core).remove_connection(id); }
  // Puts a game into the table under its id; its members count as alive
  // from their last_alive on.
  static server::Game& insert_game(server::ServerCore& core, server::Game g) {
    server::ServerCore::State& s = state(core);
    for (const server::Member& m : g.members) s.note_alive(m.last_alive);
    return s.games_.insert(std::move(g));
  }
  static void erase_games(server::ServerCore& core) { state(core).games_.clear(); }
  static void set_next_connection_id(server::ServerCore& core, std::uint32_t id) {
    state(core).connections_.set_next_id(id);
  }
  static server::Random& random(server::ServerCore& core) { return state(core).random_; }
  // Puts `count` unproven connections into the pool, from 10.200.x.y port
  // 9000 upward, as Connects from as many sources that never answer would
  // leave it (no key exchange is made before a datagram claims one; these
  // never get one that opens). The oldest are let go as the
  // pool fills, as for real ones.
  static void fill_unproven(server::ServerCore& core, std::size_t count, server::Instant now) {
    server::ServerCore::State& s = state(core);
    std::shared_ptr<const crypto::Handshake> keys = s.admission_.server_keys(now);
    for (std::size_t i = 0; i < count; ++i) {
      SocketAddress from;
      from.ip = IpAddress::v4(10, 200, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      from.port = static_cast<std::uint16_t>(9000 + i / 65536);
      const std::uint32_t id =
          s.connections_.new_id([&s](std::uint32_t candidate) { return s.admission_.unproven().contains(candidate); });
      server::Unproven u{id,  from,         i,    crypto::PublicKey{}, keys, codec::Bytes(transport::accept_size, 0),
                         now, std::nullopt, false};
      s.admission_.add(std::move(u), s.out_);
    }
  }
};

}  // namespace tarvo2::harness
