// The tests' view into a ServerCore: the owners of its state by name, the
// few behaviours a test drives without a client saying them (a message from
// a connection no handshake made, a chat line at a chosen instant, a kick
// whose target is gone), and the few states no conversation builds in
// reasonable time (hundreds of games, a connection without a handshake, an
// id counter about to wrap, a random source to predict). Every insertion
// goes through the core's own bookkeeping (address table, poll schedule,
// time-out and inactivity deadlines), so the core behaves afterwards as if
// the state had come about on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_state.hpp"

namespace tarvo2::harness {

class CoreAccess {
  using Core = core::ServerCore;
  using State = core::ServerCore::State;

  static State& state(Core& core) { return *core.state_; }
  static const State& state(const Core& core) { return *core.state_; }

 public:
  // --- The owners of the core's state, by name ---
  static core::ConnectionTable& connections(Core& core) { return state(core).connections_; }
  static const core::ConnectionTable& connections(const Core& core) { return state(core).connections_; }
  static core::Games& games(Core& core) { return state(core).games_; }
  static const core::Games& games(const Core& core) { return state(core).games_; }
  static core::Relay& relay(Core& core) { return state(core).relay_; }
  static core::Moderation& moderation(Core& core) { return state(core).moderation_; }
  static const core::AddressLimits& address_limits(const Core& core) { return state(core).address_limits(); }
  static const core::LogBudget& game_lines(const Core& core) { return state(core).game_lines(); }
  static core::Random& random(Core& core) { return state(core).random_; }

  // --- Look-ups ---
  // The game the connection's user is in, if it is signed in and in one.
  static std::optional<std::uint32_t> game_of(const Core& core, std::uint32_t connection) {
    return state(core).game_of(connection);
  }
  // The lobby list the connection would be sent.
  static std::vector<protocol::LobbyInfo> lobbies(const Core& core, std::uint32_t connection) {
    return state(core).lobbies(connection);
  }

  // --- Behaviour, as the core's own steps call it ---
  // A decoded message from the connection, as its endpoint hands it in.
  static void handle(Core& core, std::uint32_t id, protocol::ClientMessage message, bool reliable, core::Instant now) {
    state(core).handle(id, std::move(message), reliable, now);
  }
  // A message queued for the connection, reliably or not.
  static void send(Core& core, std::uint32_t id, const protocol::ServerMessage& message) {
    state(core).send(id, message);
  }
  static void send_unreliable(Core& core, std::uint32_t id, const protocol::ServerMessage& message) {
    state(core).send_unreliable(id, message);
  }
  // A frame run from a member, relayed as if it had just been decoded.
  static void relay_frames(Core& core, std::uint32_t connection, std::uint64_t user, const protocol::FrameRun& run,
                           core::Instant now) {
    state(core).relay_frames(connection, user, run, now);
  }
  static void chat(Core& core, std::uint32_t id, std::uint32_t game, std::uint64_t user, const std::string& text,
                   core::Instant now) {
    state(core).chat(id, game, user, text, now);
  }
  static void kick(Core& core, std::uint32_t game, std::uint64_t host, std::uint64_t target, core::Instant now) {
    state(core).kick(game, host, target, now);
  }
  // The user joins the game without the checks a JoinLobby passes first.
  static void join(Core& core, std::uint32_t connection, std::uint64_t user, std::uint32_t game, core::Instant now) {
    state(core).join(connection, user, game, now);
  }
  static void remove_participant(Core& core, std::uint32_t game, std::uint64_t user, core::Instant now) {
    state(core).remove_participant(game, user, now);
  }

  // --- States no conversation builds in reasonable time ---
  // Puts a connection into the tables under `id`, as Connect would.
  static core::Connection& insert_connection(Core& core, std::uint32_t id, core::Connection c) {
    return state(core).establish(id, std::move(c));
  }
  // Takes a connection out of the tables without a word to its game or its
  // peer.
  static void erase_connection(Core& core, std::uint32_t id) { state(core).remove_connection(id); }
  // Puts a game into the table under its id; its members count as alive
  // from their last_alive on.
  static core::Game& insert_game(Core& core, core::Game g) {
    State& s = state(core);
    for (const core::Member& m : g.members) s.note_alive(m.last_alive);
    return s.games_.insert(std::move(g));
  }
  static void erase_games(Core& core) { state(core).games_.clear(); }
  static void set_next_connection_id(Core& core, std::uint32_t id) { state(core).connections_.set_next_id(id); }
  // Puts `count` unproven connections into the pool, from 10.200.x.y port
  // 9000 upward, as Connects from as many sources that never answer would
  // leave it (no key exchange is made before a datagram claims one; these
  // never get one that opens). The oldest are let go as the
  // pool fills, as for real ones.
  static void fill_unproven(Core& core, std::size_t count, core::Instant now) {
    State& s = state(core);
    std::shared_ptr<const protocol::crypto::Handshake> keys = s.admission_.server_keys(now);
    for (std::size_t i = 0; i < count; ++i) {
      protocol::SocketAddress from;
      from.ip = protocol::IpAddress::v4(10, 200, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      from.port = static_cast<std::uint16_t>(9000 + i / 65536);
      const std::uint32_t id =
          s.connections_.new_id([&s](std::uint32_t candidate) { return s.admission_.unproven().contains(candidate); });
      core::Unproven u{id,   from,
                       i,    protocol::crypto::PublicKey{},
                       keys, protocol::codec::Bytes(protocol::transport::accept_size, 0),
                       now,  std::nullopt,
                       false};
      s.admission_.add(std::move(u), s.out_);
    }
  }
};

}  // namespace tarvo2::harness
