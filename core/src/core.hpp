// The server: the loop that owns the UDP socket, the console writer, and the
// core that holds every connection and game.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "address.hpp"
#include "channel.hpp"
#include "codec.hpp"
#include "crypto.hpp"
#include "frames.hpp"
#include "moderation.hpp"
#include "panel.hpp"
#include "protocol.hpp"
#include "stats.hpp"
#include "transport.hpp"
#include "words.hpp"

namespace tarvo2::server {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---------------------------------------------------------------------------
// Loop, console and command line (loop.cpp)
// ---------------------------------------------------------------------------

// The log writer: a bounded channel of lines drained by the "console" thread.
// Copies share the channel; a line that does not fit is dropped.
class Console {
 public:
  static constexpr std::size_t capacity = 1024;

  // Starts the "console" thread; without it, lines are written at once.
  static Console start();
  void line(std::string text) const;

 private:
  channel::Sender<std::string> sender_;
};

// The log sink of the core and the panel: one text line per call.
using LogSink = std::function<void(std::string_view)>;

inline constexpr std::uint16_t default_port = 32082;

// The bind address of the command line: absent or empty gives 0.0.0.0:32082;
// host names are never resolved.
std::optional<SocketAddress> parse_bind(std::optional<std::string_view> text);

// The traffic counters of one minute of the loop.
struct Traffic {
  std::uint64_t datagrams_in = 0, bytes_in = 0, datagrams_out = 0, bytes_out = 0, unreadable = 0;
};

// "{players} players online, {games} games, in {in}, out {out}{unreadable}":
// rates with one decimal over the elapsed time, counted as at least 1 s.
std::string traffic_line(std::size_t players, std::size_t games, const Traffic& traffic,
                         std::chrono::steady_clock::duration elapsed);

// Binds the UDP socket, starts the console, builds the core and runs the
// loop for ever. Returns only with a start-up error, as its standard text.
std::string run(const SocketAddress& bind, const std::array<std::uint8_t, 32>& build_key);

// ---------------------------------------------------------------------------
// Core (connections.cpp, lobbies.cpp, dispatch.cpp, challenges.cpp, relay.cpp,
// moderate.cpp)
// ---------------------------------------------------------------------------
//
// ServerCore is the whole state of the game server. It is owned by the loop's
// thread and never locks, blocks, sleeps or reads a clock: every operation
// takes `now`, and everything it wants sent goes into `outbox`, which the loop
// takes whole each pass.

using Duration = Clock::duration;

// Datagrams to send, in queue order: (peer, bytes).
using Outbox = std::vector<std::pair<SocketAddress, codec::Bytes>>;

// Disconnect reasons (one byte, sent in a Disconnect datagram and logged).
namespace disconnect {
inline constexpr std::uint8_t by_client = 0;       // the client sent a Disconnect
inline constexpr std::uint8_t transport = 1;       // transport rules, undecodable message, time-out, new token
inline constexpr std::uint8_t not_host = 6;        // host-only request from a non-host
inline constexpr std::uint8_t bad_nickname = 7;    // unmakeable nickname, or one holding a listed word
inline constexpr std::uint8_t not_signed_in = 8;   // no sign-in in time, or anything before it
inline constexpr std::uint8_t bad_chat = 9;        // unmakeable chat line
inline constexpr std::uint8_t reliable_flood = 10; // reliable messages over budget
}  // namespace disconnect

// Leave codes of leave_game (besides the drop reasons above, which a dropped
// connection leaves its game with).
namespace leave {
inline constexpr std::uint8_t requested = 0;  // on request, or to go elsewhere
inline constexpr std::uint8_t ip_banned = 1;
inline constexpr std::uint8_t kicked = 4;
inline constexpr std::uint8_t inactive = 5;
}  // namespace leave

namespace limits {
inline constexpr std::size_t max_connections = 512;
inline constexpr std::size_t max_connections_per_ip = 8;
inline constexpr std::size_t max_slots = 8;
inline constexpr std::uint8_t created_max_players = 8;
inline constexpr std::size_t max_lobbies = 64;
inline constexpr std::size_t max_unreliable = transport::max_unreliable;  // larger goes reliably
inline constexpr std::int64_t connection_timeout_s = 10;  // silence, or an unacknowledged piece
inline constexpr std::int64_t sign_in_deadline_s = 10;
inline constexpr std::int64_t member_timeout_s = 2;       // in-game keep-alive
inline constexpr std::int64_t ban_refresh_s = 1;
inline constexpr std::int64_t skater_interval_s = 2;
inline constexpr std::int64_t chat_window_s = 10;
inline constexpr std::size_t chat_lines_per_window = 5;
inline constexpr Duration challenge_countdown = std::chrono::seconds(2);
inline constexpr std::uint32_t challenge_countdown_ms = 2000;
}  // namespace limits

// Whole seconds of the time from `since` to `now` (negative spans give 0 or
// less, so a limit never fires early).
inline std::int64_t whole_seconds(Instant since, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// A rate limit: tokens = min(tokens + seconds since the last use * rate,
// cap), the last use becomes now, and a request passes by taking one token
// when at least one is there. Seconds and tokens are 32-bit floats, seconds
// being whole seconds plus nanoseconds / 10^9.
struct TokenBucket {
  Instant refilled_at{};
  float tokens = 0.0f;

  static TokenBucket full(float cap, Instant now) { return TokenBucket{now, cap}; }
  bool take(float rate, float cap, Instant now);
};

// Rates (per second) and caps of the four connection budgets.
struct BudgetRule {
  float rate;
  float cap;
};
namespace budgets {
inline constexpr BudgetRule reliable{240.0f, 600.0f};
inline constexpr BudgetRule join{1.0f, 4.0f};
inline constexpr BudgetRule list{1.0f, 5.0f};
inline constexpr BudgetRule frame{90.0f, 60.0f};
}  // namespace budgets

// Random numbers for seeds, challenge numbers and user ids: the system random
// source first, a seeded 64-bit xorshift when that source fails. The state
// changes only on the fallback path.
class Random {
 public:
  // A zero seed would keep xorshift at zero for ever; it is replaced.
  explicit Random(std::uint64_t seed) : state(seed != 0 ? seed : 0x5EED) {}

  // The upper 32 bits of 8 system random bytes read little-endian, or of the
  // next xorshift state.
  std::uint32_t next_u32();
  // 8 system random bytes read little-endian, or the next xorshift state.
  std::uint64_t next_u64();
  // One xorshift step: x ^= x << 13, x ^= x >> 7, x ^= x << 17.
  static std::uint64_t step(std::uint64_t x);

  std::uint64_t state;
};

// A free id: starting at `counter`, skips 0 and every id for which `in_use`
// answers true, counting upward with wrap-around; `counter` becomes the id
// + 1. The caller guarantees a free id exists (at most 512 connections, and
// every game has a member).
template <class InUse>
std::uint32_t next_id(std::uint32_t& counter, InUse&& in_use) {
  std::uint32_t i = counter;
  while (i == 0 || in_use(i)) ++i;
  counter = i + 1;
  return i;
}

// The signed-in part of a connection.
struct User {
  std::uint64_t id = 0;  // random, never 0, unique among signed-in connections
  std::string name;
  std::string version;  // games and searches must match it exactly
  std::optional<std::uint32_t> game;
  // Challenge ids the client can play; absent until it says.
  std::optional<std::set<std::uint64_t>> available_challenges;
};

// What one member has acknowledged of each other member's frames, by the
// sender's user id. A game has at most 8 members: a short list, searched in
// one or two cache lines, instead of a tree.
class AckStates {
 public:
  using Entry = std::pair<std::uint64_t, tarvo2::frames::AckState>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator find(std::uint64_t user) {
    return std::find_if(entries_.begin(), entries_.end(), [user](const Entry& e) { return e.first == user; });
  }
  const_iterator find(std::uint64_t user) const {
    return std::find_if(entries_.begin(), entries_.end(), [user](const Entry& e) { return e.first == user; });
  }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // The state for `user`, a fresh one (nothing acknowledged) if none yet.
  tarvo2::frames::AckState& operator[](std::uint64_t user) {
    if (auto it = find(user); it != end()) return it->second;
    return entries_.emplace_back(user, tarvo2::frames::AckState{}).second;
  }
  std::size_t erase(std::uint64_t user) {
    auto it = find(user);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// One player's membership of a game, including its frame state.
struct Member {
  std::string name;
  std::uint64_t user = 0;
  std::uint32_t connection = 0;
  std::uint8_t slot = 0;  // 0..7, distinct within the game
  bool in_world = false;  // has a skater and its frames have been acknowledged
  std::shared_ptr<const codec::Bytes> skater;
  std::optional<Instant> last_skater_change;
  Instant last_alive{};
  std::deque<Instant> chat_times;  // recent accepted chat lines (at most 5 kept)
  tarvo2::frames::FrameReceiver frames;
  // What this member has acknowledged of each other member's frames, by the
  // sender's user id.
  AckStates acks;
  // The server's latest acknowledgement of this member's own frames.
  std::optional<tarvo2::frames::Ack> ack;
  bool bad_frames_logged = false;
};

// The state machine of one game. Phase codes on the wire: Lobby 0, Loading 1,
// Playing 2, Results and Intermission 3.
struct GamePhase {
  using UserIds = std::vector<std::uint64_t>;

  struct Lobby {};
  struct Loading {
    UserIds participants;
    std::set<std::uint64_t> loaded;
    Instant deadline{};
  };
  // One reported tick: who reported it, and when it completes regardless.
  struct Tick {
    std::set<std::uint64_t> reporters;
    Instant deadline{};
  };
  // A participant's report that its round waits on another's facts.
  struct Wait {
    std::uint64_t target = 0;
    std::uint32_t tick = 0;
    Instant at{};
  };
  struct Playing {
    UserIds participants;
    std::map<std::uint32_t, Tick> ticks;
    std::set<std::uint64_t> finished;
    std::optional<Instant> finish_deadline;
    bool finishing = false;
    std::map<std::uint64_t, protocol::GameResult> results;
    std::map<std::uint64_t, Wait> waits;
  };
  struct Results {
    UserIds participants;
    Instant deadline{};
  };
  struct Intermission {
    UserIds participants;
    Instant deadline{};
  };

  std::variant<Lobby, Loading, Playing, Results, Intermission> state;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(state);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&state);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&state);
  }

  std::uint8_t code() const;
  // The participants of the current phase; null in the lobby.
  const UserIds* participants() const;
  UserIds* participants();
  bool is_participant(std::uint64_t user) const;
};

// An activity being voted on (free-skating games only).
struct Proposal {
  std::uint64_t activity = 0;
  std::uint64_t proposer = 0;
  std::set<std::uint64_t> voters;    // the in-world members when proposed
  std::set<std::uint64_t> accepted;  // starts with the proposer
  std::optional<Instant> all_accepted_since;
  Instant deadline{};
};

// A host's challenge change waiting for its countdown.
struct PendingChallenge {
  std::uint64_t challenge_id = 0;
  std::uint8_t challenge_type = 0;
  Instant deadline{};
};

// One game: at most eight members in join order, the first being the host.
// A game in the core's map always has at least one member.
struct Game {
  std::uint32_t id = 0;
  protocol::GameAttributes attributes;
  std::vector<Member> members;
  GamePhase phase;
  std::optional<PendingChallenge> pending_challenge;
  std::optional<Proposal> proposal;
  std::set<IpAddress> kicked_addresses;  // canonical; nobody from them joins again
  std::optional<std::uint64_t> current_activity;
  std::uint32_t challenge_number = 0;

  // The attributes with a pending challenge change applied.
  protocol::GameAttributes upcoming_attributes() const;
  // (user id, slot, name) of every member, in member order.
  std::vector<protocol::PlayerInfo> players() const;
  // The user ids of the members that are in `participants`, in member order,
  // stably sorted by slot, packed from the front; the rest 0.
  static std::array<std::uint64_t, 8> slots(const std::vector<Member>& members,
                                            const std::vector<std::uint64_t>& participants);

  Member* member(std::uint64_t user);
  const Member* member(std::uint64_t user) const;
  // The host's user id; absent when the game has no members.
  std::optional<std::uint64_t> host() const;
  bool is_host(std::uint64_t user) const { return host() == user; }
  // The user ids of the in-world members, in member order.
  std::vector<std::uint64_t> in_world() const;
};

// One accepted connection.
struct Connection {
  Connection(std::uint32_t id, crypto::Session session, Instant now, const SocketAddress& address,
             std::uint64_t token, codec::Bytes accept);

  std::optional<User> user;  // absent until sign-in
  transport::Endpoint endpoint;  // its id is the connection id
  Instant connected_at;
  SocketAddress address;  // every later datagram must come from exactly this
  std::uint64_t token;
  codec::Bytes accept;  // the Accept sent, repeated for a repeated Connect
  TokenBucket frame_budget;
  TokenBucket reliable_budget;
  TokenBucket join_budget;
  TokenBucket list_budget;
  // Where the core's poll schedule last had this connection: a hint that
  // spares a table look-up whenever something is queued, checked before use.
  std::size_t schedule_hint = 0;
};

class ServerCore {
 public:
  // Empty tables, an empty word list and ban lists, next ids 1.
  ServerCore(const crypto::Build& build, LogSink log, std::uint64_t seed);

  // --- Entry points of the loop --------------------------------------------

  // Hands over the word list (the loop refreshes it once first).
  void set_words(tarvo2::words::WordList list);
  // Replaces both ban lists and clears `bans_refreshed_at`.
  void set_bans(moderation::BanList chat_shadowbans, moderation::BanList ip_bans);
  // Every datagram read from the socket.
  void receive(const SocketAddress& from, codec::ByteView datagram, Instant now);
  // The periodic work, once per loop pass: ban refresh, time-outs, sign-in
  // deadline, games, in-game inactivity, polling every endpoint.
  void update(Instant now);
  // One request of the panel; answered at once on its reply channel.
  void moderate(panel::Request request, Instant now);
  // The whole outbox; leaves it empty.
  Outbox take_outbox();
  // Hands back datagrams that were sent (or dropped) and empties `sent`:
  // their storage carries the next datagrams sealed.
  void reclaim(Outbox& sent);
  // Connections that have signed in.
  std::size_t players_online() const;
  std::size_t game_count() const { return games.size(); }

  // --- Connections (connections.cpp) -----------------------------------------

  void connect(const SocketAddress& from, std::uint64_t token, const crypto::PublicKey& client_key,
               codec::ByteView proof, Instant now);
  // Decodes and handles the connection's received messages, reliable first.
  void drain(std::uint32_t id, Instant now);
  // Reliable; nothing happens when the connection is gone.
  void send(std::uint32_t id, const protocol::ServerMessage& message);
  // Unreliable when the encoding fits an unreliable chunk, else reliable.
  void send_unreliable(std::uint32_t id, const protocol::ServerMessage& message);
  // Reliable, encoded once, to every member of the game (in member order)
  // but the excepted user.
  void broadcast(std::uint32_t game, const protocol::ServerMessage& message,
                 std::optional<std::uint64_t> except = std::nullopt);
  void drop_connection(std::uint32_t id, std::uint8_t reason, Instant now);
  // Refreshes the member's last_alive when the connection's game holds it.
  void mark_alive(std::uint32_t id, std::uint64_t user, Instant now);
  // The peer's canonical IP address; absent when the connection is gone.
  std::optional<IpAddress> address(std::uint32_t id) const;

  Connection* find_connection(std::uint32_t id);
  const Connection* find_connection(std::uint32_t id) const;
  // The connection's user when it exists and has signed in.
  User* user_of(std::uint32_t id);
  const User* user_of(std::uint32_t id) const;
  Game* find_game(std::uint32_t id);
  const Game* find_game(std::uint32_t id) const;

  // --- Lobbies and joining (lobbies.cpp) -------------------------------------

  // The lobby list for this connection: at most 64 entries.
  std::vector<protocol::LobbyInfo> lobbies(std::uint32_t connection) const;
  // The game's upcoming attributes when such a client may see and join it.
  std::optional<protocol::GameAttributes> listed(
      const Game& game, std::string_view version, const IpAddress& address,
      const std::optional<std::set<std::uint64_t>>& available) const;
  void join_lobby(std::uint32_t connection, std::uint64_t user, std::uint32_t game, Instant now);
  void play_now(std::uint32_t connection, std::uint64_t user, const protocol::PlayNow& request,
                Instant now);
  void join(std::uint32_t connection, std::uint64_t user, std::uint32_t game, Instant now);
  void leave_game(std::uint32_t connection, std::uint8_t reason, Instant now);
  void remove_participant(std::uint32_t game, std::uint64_t user, Instant now);
  std::optional<std::uint32_t> game_of(std::uint32_t connection) const;

  // --- Message dispatch (dispatch.cpp) ---------------------------------------

  void handle(std::uint32_t id, protocol::ClientMessage message, bool reliable, Instant now);
  // Reliable, encoded once, to every other participant of a running
  // (Playing) challenge, when the sender is a participant.
  void relay_to_participants(std::uint32_t game, std::uint64_t sender,
                             const protocol::ServerMessage& message);
  // Sets in_world and sends InWorld once the member has a skater and an ack.
  void mark_in_world(std::uint32_t game, std::uint64_t user);

  // Sign-in of a connection without a user (dispatch.cpp).
  void sign_in(std::uint32_t id, const protocol::SignIn& request, Instant now);
  // The host check of host-only requests: false when the connection was
  // dropped (dispatch.cpp).
  bool host_check(std::uint32_t id, std::string_view action, Instant now);
  // In-game actions of a signed-in user whose game exists (dispatch.cpp).
  void in_game(std::uint32_t id, std::uint32_t game, protocol::ClientMessage& message, Instant now);
  void set_skater(std::uint32_t game, std::uint64_t user, codec::Bytes skater, Instant now);
  void kick(std::uint32_t game, std::uint64_t host, std::uint64_t target, Instant now);
  void set_privacy(std::uint32_t game, std::uint64_t host, bool wanted);
  void change_challenge(std::uint32_t game, std::uint64_t host, const protocol::ChangeChallenge& request,
                        Instant now);
  void chat(std::uint32_t id, std::uint32_t game, std::uint64_t user, const std::string& text,
            Instant now);
  // Takes a user out of the game's members (leave_game without the
  // connection's side): PlayerLeft to the rest, or the game closes.
  void depart(std::uint32_t game, std::uint64_t user, std::uint8_t reason, Instant now);

  // --- Challenge flow (challenges.cpp) ---------------------------------------
  // The handlers are called for a user whose game exists; the dispatcher has
  // checked that the host sent a host-only request.

  // Moves the game on: countdowns, proposals, loading, ticks, finishing,
  // results. Nothing for a game that no longer exists.
  void advance(std::uint32_t game, Instant now);
  // Ends whatever runs and goes back to the lobby (SetNextChallenge, or the
  // end of the intermission).
  void next_challenge(std::uint32_t game, std::optional<protocol::GameAttributes> attributes);
  // HostCommand 1: the host starts a challenge.
  void start_challenge(std::uint32_t game, std::uint64_t user, Instant now);
  void loaded(std::uint32_t game, std::uint64_t user, Instant now);
  void reached_tick(std::uint32_t game, std::uint64_t user, std::uint32_t tick, Instant now);
  void finished(std::uint32_t game, std::uint64_t user, Instant now);
  void submit_result(std::uint32_t game, std::uint64_t user, const protocol::GameResult& result,
                     Instant now);
  void leave_challenge(std::uint32_t game, std::uint64_t user, Instant now);
  void activity(std::uint32_t game, std::uint64_t user, const protocol::Activity& request, Instant now);
  void waiting_on(std::uint32_t game, std::uint64_t user, const protocol::WaitingOn& report, Instant now);

  // --- Frame relay (relay.cpp) -----------------------------------------------

  void relay_frames(std::uint32_t connection, std::uint64_t user, const protocol::FrameRun& run,
                    Instant now);
  void frame_acks(std::uint32_t connection, std::uint64_t user,
                  const std::vector<protocol::FrameAckEntry>& entries);

  // --- Moderation (refresh and closing: connections.cpp; the rest: moderate.cpp)

  // Refreshes both lists, logging what they report; a reporting IP-ban list
  // is followed by close_banned.
  void refresh_bans(Instant now);
  // Closes every connection whose address is IP-banned, without a
  // Disconnect (leave code 1); the number closed.
  std::size_t close_banned(Instant now);
  // One answer piece of a list change; logs saved changes and failed saves.
  // `change` absent: nothing changed (the already text).
  std::string moderated(const std::optional<std::expected<void, std::string>>& change,
                        const IpAddress& address, std::string_view done, std::string_view already,
                        std::string_view file);
  panel::View moderation_view(Instant now) const;
  std::vector<stats::PublicGame> public_stats() const;

  // --- State -------------------------------------------------------------------

  Outbox outbox;
  std::unordered_map<std::uint32_t, Connection> connections;
  std::unordered_map<SocketAddress, std::uint32_t> by_address;
  std::map<std::uint32_t, Game> games;
  tarvo2::words::WordList words;
  moderation::BanList shadowbans;
  moderation::BanList ip_bans;
  std::optional<Instant> bans_refreshed_at;
  LogSink log;
  crypto::Build build;
  Random random;
  std::uint32_t next_connection_id = 1;
  std::uint32_t next_game_id = 1;

 private:
  // A random user id, never 0 and not the id of another signed-in connection.
  std::uint64_t new_user_id();
  // Encodes into the reused scratch buffer.
  const codec::Bytes& encode(const protocol::ServerMessage& message);
  // Removes the connection and its address entry; the removed connection,
  // or absent when it was not there.
  std::optional<Connection> remove_connection(std::uint32_t id);
  void queue(const SocketAddress& to, codec::Bytes datagram);

  // update's work is kept proportional to the connections that have some:
  // an endpoint is polled only when something was queued for it or it
  // received a datagram since its last poll, or when its own poll_due has
  // come; the time-out scans run only once the earliest instant at which
  // any connection could time out has come.

  // The endpoint of a connection about to get something to send; it is
  // polled in the next update. Everything the core queues goes through here.
  transport::Endpoint& outgoing(Connection& c);
  // Encoded bytes unreliably when they fit an unreliable chunk (at most
  // max_unreliable), reliably otherwise.
  void deliver_unreliable(Connection& c, codec::ByteView bytes);
  // Marks the connection for polling in the next update.
  void wake(Connection& c);
  // Lowers timeouts_due_ to the connection's earliest time-out or sign-in
  // deadline; for every change that could bring one closer.
  void note_deadlines(const Connection& c);
  // The two time-out scans of update, and a fresh timeouts_due_.
  void drop_timed_out(Instant now);
  // The in-game inactivity kick of update, and a fresh idle_due_.
  void kick_idle(Instant now);
  // Lowers idle_due_ for a member whose last_alive was just set.
  void note_alive(Instant last_alive);
  std::size_t member_count() const;
  // Polls every endpoint whose entry is due.
  void poll_scheduled(Instant now);
  // Adds the connection to the schedule, due at once / takes it out.
  void schedule(std::uint32_t id);
  void unschedule(std::uint32_t id);
  // Puts the schedule back in step with `connections` after the table was
  // changed behind the core's back (tests insert and erase by hand). Done
  // at the start of update when the sizes differ or a sign was seen; a
  // connection swapped in by hand for one taken out, with neither a sign
  // nor a size change, is not noticed.
  void resync_schedule();

  struct PollEntry {
    Instant due;  // poll once now reaches it; Instant::min() when woken
    std::uint32_t id;
  };
  // One entry per connection, in no order; kept apart from the connections
  // so that finding the due ones reads a few contiguous cache lines.
  std::vector<PollEntry> poll_schedule_;
  std::unordered_map<std::uint32_t, std::size_t> schedule_slot_;  // id -> entry
  bool schedule_stale_ = false;
  // No connection can time out or miss its sign-in deadline before this.
  Instant timeouts_due_ = Instant::max();
  // No member can have been silent long enough to be kicked before this.
  // Members put into games by hand (tests do) are noticed by their number
  // changing since the last kick scan.
  Instant idle_due_ = Instant::max();
  std::size_t idle_scan_members_ = 0;

  codec::Bytes scratch_;
  std::vector<codec::Bytes> polled_;
  // Storage of sent datagrams for the next ones sealed; at most
  // `max_spare_datagrams`, each no larger than a datagram.
  static constexpr std::size_t max_spare_datagrams = 256;
  std::vector<codec::Bytes> spare_datagrams_;
};

// The user id as 16 lowercase hexadecimal digits (log lines).
std::string hex16(std::uint64_t value);


}  // namespace tarvo2::server
