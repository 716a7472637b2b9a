// ServerCore: the whole state of the game server. It is owned by the loop's
// thread and never locks, blocks, sleeps, reads a clock or touches a socket
// or a file: every operation takes `now`, everything it wants sent goes into
// its outbox, and the lists the host keeps in files arrive as snapshots and
// leave as ban edits. This is what the host sees; the tables and the
// behaviour are the core's own (core_state.hpp, one .cpp per area).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.hpp"
#include "ban_edit.hpp"
#include "ban_list.hpp"
#include "codec.hpp"
#include "connection.hpp"
#include "crypto.hpp"
#include "game.hpp"
#include "limits.hpp"
#include "panel_records.hpp"
#include "relay_counters.hpp"
#include "slots.hpp"
#include "words.hpp"

namespace tarvo2::harness {
class CoreAccess;
}

namespace tarvo2::core {

// Datagrams to send, in queue order: (peer, bytes).
using Outbox = std::vector<std::pair<protocol::SocketAddress, protocol::codec::Bytes>>;

// The counts the host's metrics read, all from one instant of the core.
struct CoreFigures {
  std::size_t players = 0;  // signed-in connections
  std::size_t connections = 0;
  // Games by phase: lobby, loading, playing, results, intermission (the
  // order of GamePhase's states).
  static constexpr std::size_t phases = 5;
  std::array<std::size_t, phases> games{};
  std::uint64_t connects_dropped = 0;                 // Connects dropped unanswered, their host's budget spent
  std::array<std::uint64_t, 256> closed_by_reason{};  // connections closed, by Disconnect reason byte
  FrameRelayCounters relay;
};

class ServerCore {
 public:
  // Empty tables, an empty word list and ban lists, next ids 1.
  ServerCore(const protocol::crypto::Build& build, LogSink log, std::uint64_t seed);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  void receive(const protocol::SocketAddress& from, protocol::codec::ByteView datagram, Instant now);
  // Time-outs, sign-in deadline, games, in-game inactivity, due endpoints.
  void update(Instant now);
  // The earliest instant at which update has work that no datagram brings.
  Instant next_deadline() const;
  panel::View moderation_view(Instant now) const;
  stats::Stats stats() const;
  // A moderation action: the lists change in memory; the edit says what
  // the host must write. Then the answer, from what the writes did.
  moderation::BanEdit act(const panel::Action& action);
  std::string conclude(const moderation::BanEdit& edit, const moderation::BanWrites& written, Instant now);
  void set_words(words::WordList list);
  void set_bans(moderation::BanKind which, moderation::BanList list);
  // Closes the connections the IP bans now cover; returns how many.
  std::size_t close_banned(Instant now);
  Outbox& outbox();
  Outbox take_outbox();
  // Hands back datagrams sent (their storage carries the next) and empties `sent`.
  void reclaim(Outbox& sent);
  // A clean stop: every connection is sent the transport's Disconnect with
  // `reason` and removed, and so is every client still to prove its return
  // path. Returns the clients told.
  std::size_t disconnect_all(std::uint8_t reason, Instant now);
  // Called with (user, true) when a connection signs in and (user, false)
  // when a signed-in connection goes, whatever the cause. Unset: nothing.
  using PlayerHook = std::function<void(std::uint64_t user, bool signed_in)>;
  void set_player_hook(PlayerHook hook);
  // The cap on connections per subnet while the server is nearly full.
  void set_subnet_cap(const SubnetCap& cap);

  // What the metrics read.
  CoreFigures figures() const;
  // What the traffic line and the ready line read.
  const protocol::crypto::Build& build() const;
  std::size_t players_online() const;
  std::size_t game_count() const;
  const FrameRelayCounters& frame_relay_counters() const;
  // Members that left a game, freeing their frame histories.
  std::uint64_t members_departed() const;
  // Connections removed since start, each freeing what its endpoint held.
  std::uint64_t connections_closed() const;
  // Connects dropped unanswered since start, their host's budget spent.
  std::uint64_t connects_dropped() const;
  // Accepted Connects waiting for their clients' first datagram, and those
  // let go unproven since start.
  std::size_t unproven() const;
  std::uint64_t unproven_let_go() const;
  // Connections closed with a Disconnect since start, by its reason byte.
  const std::array<std::uint64_t, 256>& closed_by_reason() const;

  // The tables and the behaviour, defined in core_state.hpp.
  class State;

 private:
  friend class harness::CoreAccess;
  std::unique_ptr<State> state_;
};

}  // namespace tarvo2::core
