// ServerCore's inside: the owners of its state, each keeping its own data
// whole (ConnectionTable, Admission, Games, Relay, Moderation, Outbound, the
// address and line budgets), and the behaviour that coordinates them, one
// file per area: connections.cpp, lobbies.cpp, dispatch.cpp, challenges.cpp,
// relay.cpp and moderate.cpp. Only the core's own files and the tests'
// CoreAccess include this; the host sees ServerCore (core.hpp), whose entry
// points hand each call to the one State it owns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.hpp"
#include "address_limits.hpp"
#include "admission.hpp"
#include "ban_edit.hpp"
#include "ban_list.hpp"
#include "budgets.hpp"
#include "codec.hpp"
#include "connection.hpp"
#include "connection_table.hpp"
#include "core.hpp"
#include "crypto.hpp"
#include "game.hpp"
#include "games.hpp"
#include "limits.hpp"
#include "log_budget.hpp"
#include "messages.hpp"
#include "moderation.hpp"
#include "outbound.hpp"
#include "panel_records.hpp"
#include "poll_schedule.hpp"
#include "random.hpp"
#include "relay.hpp"
#include "relay_counters.hpp"
#include "slots.hpp"
#include "unproven.hpp"
#include "words.hpp"

namespace tarvo2::core {

// A signed-in player's name, and the name with its tag as the moderation
// page shows it (`panel::Player::tag`).
struct NamedPlayer {
  std::string name;
  std::string label;
};

class ServerCore::State {
 public:
  // Empty tables, an empty word list and ban lists, next ids 1.
  State(const protocol::crypto::Build& build, LogSink log, std::uint64_t seed);

  // --- ServerCore's entry points, handed on as they are ---
  void receive(const protocol::SocketAddress& from, protocol::codec::ByteView datagram, Instant now);
  // Time-outs, sign-in deadline, games, in-game inactivity, due endpoints.
  void update(Instant now);
  // The earliest instant at which update has work that no datagram brings.
  Instant next_deadline() const;
  // The moderation page's view and the stats snapshot.
  panel::View moderation_view(Instant now) const;
  stats::Stats stats() const;
  // A moderation action: the lists change in memory; the edit says what
  // the host must write. Then the answer, from what the writes did.
  moderation::BanEdit act(const panel::Action& action);
  std::string conclude(const moderation::BanEdit& edit, const moderation::BanWrites& written, Instant now);
  void set_words(words::WordList list) { moderation_.set_words(std::move(list)); }
  void set_bans(moderation::BanKind which, moderation::BanList list) { moderation_.set_bans(which, std::move(list)); }
  Outbox& outbox() { return out_.outbox(); }
  Outbox take_outbox() { return out_.take(); }
  // A clean stop: every connection is sent the transport's Disconnect with
  // `reason` and removed, and so is every client still to prove its return
  // path. Returns the clients told.
  std::size_t disconnect_all(std::uint8_t reason, Instant now);
  void set_player_hook(PlayerHook hook) { player_hook_ = std::move(hook); }
  // Hands back datagrams sent (their storage carries the next) and empties `sent`.
  void reclaim(Outbox& sent) { out_.reclaim(sent); }

  // --- Look-ups ---
  std::size_t players_online() const;
  std::size_t game_count() const { return games_.size(); }
  const FrameRelayCounters& frame_relay_counters() const { return relay_.counters(); }
  // The frame relay's work shares per host.
  const WorkShares& work_shares() const { return relay_.work_shares(); }
  WorkShares& work_shares() { return relay_.work_shares(); }
  // Members that left a game, freeing their frame histories; the host gives
  // freed heap back to the system when it moves.
  std::uint64_t members_departed() const { return games_.members_departed(); }
  // Connections removed since start, whatever the cause: each gives back
  // what its endpoint held.
  std::uint64_t connections_closed() const { return connections_.closed(); }
  // What every endpoint holds and queues together.
  const protocol::transport::MemoryBudget& memory() const { return connections_.memory(); }
  const AddressLimits& address_limits() const { return address_limits_; }
  // Accepted Connects whose clients have not yet proved their return path.
  const UnprovenPool& unproven() const { return admission_.unproven(); }
  // Those let go unproven since start: expired, evicted, replaced or refused.
  std::uint64_t unproven_let_go() const { return admission_.let_go_count(); }
  const SlotCounts& slots() const { return connections_.slots(); }
  void set_subnet_cap(const SubnetCap& cap) { connections_.set_subnet_cap(cap); }
  const LogBudget& game_lines() const { return game_lines_; }
  // Connects dropped unanswered since start, their host's budget spent.
  std::uint64_t connects_dropped() const { return address_limits_.connects_dropped(); }
  // Connections closed with a Disconnect since start, by its reason byte.
  const std::array<std::uint64_t, 256>& closed_by_reason() const { return connections_.closed_by_reason(); }
  const std::unordered_map<std::uint32_t, Connection>& connections() const { return connections_.all(); }
  const std::map<std::uint32_t, Game>& games() const { return games_.all(); }
  Connection* find_connection(std::uint32_t id);
  const Connection* find_connection(std::uint32_t id) const;
  User* user_of(std::uint32_t id);
  const User* user_of(std::uint32_t id) const;
  Game* find_game(std::uint32_t id) { return games_.find(id); }
  const Game* find_game(std::uint32_t id) const { return games_.find(id); }
  std::optional<std::uint32_t> game_of(std::uint32_t connection) const;
  std::optional<protocol::IpAddress> address(std::uint32_t id) const;
  const protocol::crypto::Build& build() const { return admission_.build(); }
  const moderation::BanList& shadowbans() const { return moderation_.shadowbans(); }
  const moderation::BanList& ip_bans() const { return moderation_.ip_bans(); }

  // --- Behaviour, by file ---
  // connections.cpp
  void connect(const protocol::SocketAddress& from, const protocol::transport::Connect& request, Instant now);
  void drain(std::uint32_t id, Instant now);
  void send(std::uint32_t id, const protocol::ServerMessage& message);
  void send_unreliable(std::uint32_t id, const protocol::ServerMessage& message);
  void broadcast(std::uint32_t game, const protocol::ServerMessage& message,
                 std::optional<std::uint64_t> except = std::nullopt);
  void drop_connection(std::uint32_t id, std::uint8_t reason, Instant now);
  void mark_alive(std::uint32_t id, std::uint64_t user, Instant now);
  std::size_t close_banned(Instant now);
  // lobbies.cpp
  std::vector<protocol::LobbyInfo> lobbies(std::uint32_t connection) const;
  void join_lobby(std::uint32_t connection, std::uint64_t user, std::uint32_t game, Instant now);
  void play_now(std::uint32_t connection, std::uint64_t user, const protocol::PlayNow& request, Instant now);
  void join(std::uint32_t connection, std::uint64_t user, std::uint32_t game, Instant now);
  void leave_game(std::uint32_t connection, std::uint8_t reason, Instant now);
  void depart(std::uint32_t game, std::uint64_t user, std::uint8_t reason, Instant now);
  void remove_participant(std::uint32_t game, std::uint64_t user, Instant now);
  // dispatch.cpp
  void handle(std::uint32_t id, protocol::ClientMessage message, bool reliable, Instant now);
  void sign_in(std::uint32_t id, const protocol::SignIn& request, Instant now);
  void kick(std::uint32_t game, std::uint64_t host, std::uint64_t target, Instant now);
  void chat(std::uint32_t id, std::uint32_t game, std::uint64_t user, const std::string& text, Instant now);
  void relay_to_participants(std::uint32_t game, std::uint64_t sender, const protocol::ServerMessage& message);
  void mark_in_world(std::uint32_t game, std::uint64_t user);
  // challenges.cpp
  void advance(std::uint32_t game, Instant now);
  void next_challenge(std::uint32_t game, std::optional<protocol::GameAttributes> attributes);
  // relay.cpp
  // The run's steps, put in order: admitted by the budgets, decoded, its
  // receivers picked and their codings capped, each coding made and
  // delivered, the run acknowledged.
  void relay_frames(std::uint32_t connection, std::uint64_t user, const protocol::FrameRun& run, Instant now);
  void frame_acks(std::uint32_t connection, std::uint64_t user, const std::vector<protocol::FrameAckEntry>& entries);

 private:
  friend class harness::CoreAccess;

  // connections.cpp
  void queue(const protocol::SocketAddress& to, protocol::codec::Bytes datagram) {
    out_.queue(to, std::move(datagram));
  }
  bool may_log(const protocol::SocketAddress& address, Instant now);  // within the host's line budget
  // game_lines.cpp
  bool may_log_game(std::uint32_t connection, Instant now);  // a game line within the budgets
  const protocol::codec::Bytes& encode(const protocol::ServerMessage& message) { return out_.encode(message); }
  protocol::transport::Endpoint& outgoing(Connection& c);  // wakes it for the next poll
  void deliver_unreliable(Connection& c, protocol::codec::ByteView bytes);
  // Queues a shared message unreliably, or reliably when it is too large
  // for an unreliable one. False when neither takes it: the reliable queue
  // is full, and the connection is closed for that.
  bool deliver_shared(Connection& c, const protocol::transport::SharedMessage& message);
  void send_to(std::span<const std::uint32_t> connections, const protocol::ServerMessage& message);
  std::optional<Connection> remove_connection(std::uint32_t id);
  // What a Connect from an address meets there: the Accept already made
  // for the same token (the Connect is a retry), or else the unproven
  // client it would replace and whether a connection holds the address.
  struct ConnectPredecessors {
    const protocol::codec::Bytes* accept = nullptr;
    std::optional<std::uint32_t> unproven;
    bool connection = false;
  };
  ConnectPredecessors predecessors(const protocol::SocketAddress& from, std::uint64_t token) const;
  // True when the Connect carries the build's proof; else it is rejected.
  bool proof_holds(const protocol::SocketAddress& from, const protocol::transport::Connect& request);
  // A proven Connect that its host's budget admits; one past the budget
  // gets no answer and costs no proof check.
  bool within_host_budget(const protocol::SocketAddress& from, const protocol::transport::Connect& request,
                          Instant now);
  // Answers the Connect with an Accept under a new id and keeps the client
  // unproven until it speaks.
  void send_accept(const protocol::SocketAddress& from, const protocol::transport::Connect& request, Instant now);
  // Puts a connection into the tables, its schedule and its slot counts.
  Connection& establish(std::uint32_t id, Connection c);
  // The connection that the unproven one `id` becomes once `d` from `from`
  // opens under its keys; null when it does not, or when there is no room.
  Connection* prove(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d, Instant now);
  void note_deadlines(const Connection& c);
  void note_alive(Instant last_alive);
  void drop_timed_out(Instant now);
  void kick_idle(Instant now);
  void poll_scheduled(Instant now);
  // memory_limits.cpp
  void drop_overflowing(Instant now);
  // lobbies.cpp
  // A join's steps: a seat in the game (or the JoinResult that refuses
  // it), the member added, and what the joiner is told of the game.
  std::optional<std::uint8_t> seat(std::uint32_t connection, const Game& g, const protocol::IpAddress& from);
  void add_member(Game& g, User& u, std::uint32_t connection, std::uint8_t slot, Instant now);
  void welcome(std::uint32_t connection, const Game& g, std::uint64_t user, std::uint8_t slot, Instant now);
  std::optional<protocol::GameAttributes> listed(const Game& game, std::string_view version,
                                                 const protocol::IpAddress& address,
                                                 const std::optional<std::set<std::uint64_t>>& available) const;
  // relay.cpp
  void pick_targets(const Game& game, const Member& sender, std::uint32_t first_tick, RelayTargets& targets);
  void deliver_codings(const Member& sender, const protocol::FrameRun& run, RelayTargets& targets, RunPayer& payer);
  // dispatch.cpp
  // A message's steps, in order: its sender still there and within its
  // reliable budget; before sign-in, only SignIn; then what needs no game,
  // one handler per kind; then the actions in the user's game.
  Connection* sender(std::uint32_t id, bool run, bool reliable, Instant now);
  void before_sign_in(std::uint32_t id, const protocol::ClientMessage& message, bool reliable, bool run, Instant now);
  // True when the message has been dealt with: it needs no game, or is
  // dropped; false when it is for the user's game.
  bool outside_game(std::uint32_t id, Connection& c, protocol::ClientMessage& message, bool reliable, Instant now);
  void request_play_now(std::uint32_t id, Connection& c, const protocol::PlayNow& request, Instant now);
  void take_frame_run(std::uint32_t id, Connection& c, const protocol::FrameRun& run, Instant now);
  void list_lobbies(std::uint32_t id, Connection& c, Instant now);
  void request_join(std::uint32_t id, Connection& c, std::uint32_t game, Instant now);
  void set_available_challenges(Connection& c, const std::vector<std::uint64_t>& ids);
  std::uint64_t new_user_id();
  bool host_check(std::uint32_t id, std::string_view action, Instant now);
  void in_game(std::uint32_t id, std::uint32_t game, protocol::ClientMessage& message, Instant now);
  void set_skater(std::uint32_t game, std::uint64_t user, protocol::codec::Bytes skater, Instant now);
  void set_privacy(std::uint32_t game, std::uint64_t host, bool wanted);
  void change_challenge(std::uint32_t game, std::uint64_t host, const protocol::ChangeChallenge& request, Instant now);
  // challenges.cpp
  void start_challenge(std::uint32_t game, std::uint64_t user, Instant now);
  void loaded(std::uint32_t game, std::uint64_t user, Instant now);
  void reached_tick(std::uint32_t game, std::uint64_t user, std::uint32_t tick, Instant now);
  void finished(std::uint32_t game, std::uint64_t user, Instant now);
  void submit_result(std::uint32_t game, std::uint64_t user, const protocol::GameResult& result, Instant now);
  void leave_challenge(std::uint32_t game, std::uint64_t user, Instant now);
  void activity(std::uint32_t game, std::uint64_t user, const protocol::Activity& request, Instant now);
  void waiting_on(std::uint32_t game, std::uint64_t user, const protocol::WaitingOn& report, Instant now);
  void cancel_challenge(std::uint32_t game_id, Game& game);  // back to the lobby
  void advance_lobby(std::uint32_t game_id, Game& game, Instant now);
  void advance_loading(std::uint32_t game_id, Game& game, GamePhase::Loading& loading, Instant now);
  void advance_playing(std::uint32_t game_id, Game& game, GamePhase::Playing& playing, Instant now);

  // moderate.cpp
  // The signed-in players by canonical address, each list in view order.
  std::map<protocol::IpAddress, std::vector<NamedPlayer>> players_by_address() const;

  Outbound out_;
  Moderation moderation_;
  ConnectionTable connections_;
  Games games_;
  LogSink log_;
  Random random_;
  AddressLimits address_limits_;
  Admission admission_;
  LogBudget game_lines_;
  Relay relay_;
  PlayerHook player_hook_;
};

}  // namespace tarvo2::core
