// Games and memberships: the lobby list, play-now matchmaking, joining,
// leaving, and taking a player out of a running challenge.
#include <algorithm>

#include "ascii.hpp"
#include "core_state.hpp"

namespace tarvo2::core {

namespace {

// The open game play-now joins: of those that take the player and match
// the request, the one with the most members, the lowest id on a tie.
const Game* best_game(const Games::Table& games, const User& user, const protocol::IpAddress& from,
                      const protocol::PlayNow& request, bool wanted_matchmade) {
  // Stays null when no game passes every filter, and play_now then falls through to creating a
  // game.
  const Game* best = nullptr;
  for (const auto& [id, g] : games) {
    const protocol::GameAttributes up = g.upcoming_attributes();
    const std::size_t n = g.members.size();
    // A game is skipped when its upcoming version differs from the user's, it is private, its
    // matchmade flag differs from the one wanted, it has no members, it has reached its upcoming
    // player limit, it refuses the address, or an activity is running in it.
    if (up.version != user.version || up.is_private || up.matchmade != wanted_matchmade || n == 0 ||
        n >= up.max_players || g.refuses(from) || g.current_activity)
      continue;
    // An absent set means the user may play any challenge; a present one must hold the game's
    // challenge id.
    if (user.available_challenges && !user.available_challenges->contains(up.challenge_id)) continue;
    // Quick takes a game of any challenge type, but a free-skating one only when matchmade play is
    // wanted; the other modes need the requested type and, when the request names a specific
    // challenge, that exact challenge id.
    if (request.mode == protocol::PlayNowMode::Quick) {
      if (up.challenge_type == protocol::challenge_type::free_skating && !wanted_matchmade) continue;
    } else {
      if (up.challenge_type != request.challenge_type) continue;
      if (request.specific_challenge && up.challenge_id != request.challenge_id) continue;
    }
    // Ascending ids: a later game wins only with strictly more members.
    if (!best || n > best->members.size()) best = &g;
  }
  return best;
}

// The lowest slot no member holds; none when the game is full.
std::optional<std::uint8_t> free_slot(const Game& g) {
  // A member whose slot is max_slots or above marks nothing.
  std::array<bool, limits::max_slots> taken{};
  for (const Member& m : g.members)
    if (m.slot < taken.size()) taken[m.slot] = true;
  // With slots 0, 1 and 3 held, this finds slot 2.
  const auto free = std::find(taken.begin(), taken.end(), false);
  // Even with a free slot the game counts as full once its members reach max_players: with
  // max_players 4 and slots 0 to 3 held, the find gives 4 but this returns none.
  if (free == taken.end() || g.members.size() >= g.attributes.max_players) return std::nullopt;
  return static_cast<std::uint8_t>(free - taken.begin());
}

// Milliseconds from `now` to `deadline`, within what a uint32 holds.
std::uint32_t milliseconds_left(Instant deadline, Instant now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // A deadline already past gives 0, and a wait of 4294967295 ms or more is held at that value.
  return left <= 0 ? 0u : left >= 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(left);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lobby list
// ---------------------------------------------------------------------------

std::optional<std::uint32_t> ServerCore::State::game_of(std::uint32_t connection) const {
  // Empty both for a connection without a signed-in user and for a user in no game.
  const User* u = user_of(connection);
  if (!u) return std::nullopt;
  return u->game;
}

// The same filters as play-now's search, except that matchmade games never appear and a full game
// stays listed; the upcoming attributes are returned so the caller shows what the game will play
// next.
std::optional<protocol::GameAttributes> ServerCore::State::listed(
    const Game& game, std::string_view version, const protocol::IpAddress& from,
    const std::optional<std::set<std::uint64_t>>& available) const {
  protocol::GameAttributes up = game.upcoming_attributes();
  if (up.version != version || up.is_private || up.matchmade || game.members.empty() || game.refuses(from) ||
      game.current_activity)
    return std::nullopt;
  if (available && !available->contains(up.challenge_id)) return std::nullopt;
  return up;
}

std::vector<protocol::LobbyInfo> ServerCore::State::lobbies(std::uint32_t connection) const {
  const User* u = user_of(connection);
  const std::optional<protocol::IpAddress> from = address(connection);
  // A connection without a user or an address gets an empty list.
  if (!u || !from) return {};
  // The pointer stays valid while the list is built, as nothing here changes the games table.
  struct Entry {
    const Game* game;
    protocol::GameAttributes attributes;
  };
  std::vector<Entry> shown;
  for (const auto& [id, g] : games_.all())
    if (std::optional<protocol::GameAttributes> a = listed(g, u->version, *from, u->available_challenges))
      shown.push_back(Entry{&g, std::move(*a)});
  auto full = [](const Game* g) { return g->members.size() >= g->attributes.max_players; };
  // Open games come before full ones, then more members first, then the lower id: games 3 and 7
  // with two members each and game 5 full gives 3, 7, 5.
  std::stable_sort(shown.begin(), shown.end(), [&](const Entry& a, const Entry& b) {
    const bool fa = full(a.game), fb = full(b.game);
    if (fa != fb) return !fa;
    if (a.game->members.size() != b.game->members.size()) return a.game->members.size() > b.game->members.size();
    return a.game->id < b.game->id;
  });
  // The list is cut only after sorting, so the entries kept are the open and fullest games.
  if (shown.size() > limits::max_lobbies) shown.resize(limits::max_lobbies);
  std::vector<protocol::LobbyInfo> list;
  list.reserve(shown.size());
  for (const Entry& e : shown) {
    // The member count is held at 255 to fit the byte; challenge fields come from the upcoming
    // attributes, the player limit from the current ones.
    list.push_back(protocol::LobbyInfo{e.game->id, e.attributes.challenge_type, e.attributes.challenge_id,
                                       static_cast<std::uint8_t>(std::min<std::size_t>(e.game->members.size(), 255)),
                                       e.game->attributes.max_players, e.game->phase.code()});
  }
  return list;
}

// ---------------------------------------------------------------------------
// Joining
// ---------------------------------------------------------------------------

void ServerCore::State::join_lobby(std::uint32_t connection, std::uint64_t, std::uint32_t game_id, Instant now) {
  // Asking for the game the user is already in sends nothing; being in another game first means
  // leaving it with the requested code.
  if (const User* u = user_of(connection); u && u->game) {
    if (*u->game == game_id) return;
    leave_game(connection, leave::requested, now);
  }
  // Looked up again, as leaving may have changed the tables.
  const User* u = user_of(connection);
  const std::optional<protocol::IpAddress> from = address(connection);
  if (!u || !from) return;
  const Game* g = find_game(game_id);
  // A game that the lobby list would not show is refused just as a missing game is, so an id
  // cannot reach a private, matchmade, running or refusing game.
  if (!g || !listed(*g, u->version, *from, u->available_challenges)) {
    send(connection, protocol::JoinResult{protocol::JoinResult::refused});
    return;
  }
  // Only the player limit is checked here; seat, through join, still finds the slot and answers
  // full when none is left.
  if (g->members.size() < g->attributes.max_players) {
    join(connection, u->id, game_id, now);
  } else {
    send(connection, protocol::JoinResult{protocol::JoinResult::full});
  }
}

void ServerCore::State::join(std::uint32_t connection, std::uint64_t, std::uint32_t game_id, Instant now) {
  // A missing user, address or game ends the call with nothing sent.
  if (!user_of(connection) || !address(connection) || !find_game(game_id)) return;
  // Keep a user in at most one game, whoever calls.
  if (const User* u = user_of(connection); u->game && *u->game != game_id)
    leave_game(connection, leave::requested, now);
  // Looked up again after the possible leave, which may have changed the tables.
  User* u = user_of(connection);
  Game* g = find_game(game_id);
  const std::optional<protocol::IpAddress> from = address(connection);
  // A user already a member of this game gets no answer.
  if (!u || !g || !from || g->member(u->id)) return;

  // On refusal seat has already sent the JoinResult.
  const std::optional<std::uint8_t> slot = seat(connection, *g, *from);
  if (!slot) return;
  add_member(*g, *u, connection, *slot, now);
  const std::uint64_t user = u->id;
  const std::string name = u->name;
  // add_member runs first, so the Joined snapshot sent here already lists the joiner; the other
  // members hear of the join only after that.
  welcome(connection, *g, user, *slot, now);
  broadcast(game_id, protocol::PlayerJoined{user, *slot, name}, user);
  // The log line is written only when the game-line budget admits it.
  if (may_log_game(connection, now))
    log_(name + " joined game " + std::to_string(game_id) + " in slot " + std::to_string(*slot));
}

// A private game with any member answers full, not refused; a refused address comes next, then the
// lowest free slot, with full when none is free.
std::optional<std::uint8_t> ServerCore::State::seat(std::uint32_t connection, const Game& g,
                                                    const protocol::IpAddress& from) {
  if (g.attributes.is_private && !g.members.empty()) {
    send(connection, protocol::JoinResult{protocol::JoinResult::full});
    return std::nullopt;
  }
  if (g.refuses(from)) {
    send(connection, protocol::JoinResult{protocol::JoinResult::refused});
    return std::nullopt;
  }
  const std::optional<std::uint8_t> open_slot = free_slot(g);
  if (!open_slot) send(connection, protocol::JoinResult{protocol::JoinResult::full});
  return open_slot;
}

// Links both ways, the member into the game and the game id into the user, and sends nothing
// itself.
void ServerCore::State::add_member(Game& g, User& u, std::uint32_t connection, std::uint8_t slot, Instant now) {
  Member joiner;
  joiner.name = u.name;
  joiner.user = u.id;
  joiner.connection = connection;
  joiner.slot = slot;
  joiner.last_alive = now;
  note_alive(now);
  g.members.push_back(std::move(joiner));
  u.game = g.id;
}

void ServerCore::State::welcome(std::uint32_t connection, const Game& g, std::uint64_t user, std::uint8_t slot,
                                Instant now) {
  // The joiner receives, in order, the joining result, the Joined snapshot of attributes, players,
  // phase and participants, each other member's skater, and an open proposal with the milliseconds
  // left on it.
  send(connection, protocol::JoinResult{protocol::JoinResult::joining});
  protocol::Joined joined;
  joined.game_id = g.id;
  joined.slot = slot;
  joined.attributes = g.upcoming_attributes();
  joined.players = g.players();
  joined.phase = g.phase.code();
  if (const GamePhase::UserIds* p = g.phase.participants()) joined.participants = *p;
  send(connection, joined);
  for (const Member& m : g.members)
    if (m.user != user && m.skater) send(connection, protocol::Skater{m.user, m.skater});
  if (g.proposal) {
    send(connection, protocol::ActivityUpdate{protocol::ActivityUpdate::proposed, g.proposal->activity,
                                              g.proposal->proposer, milliseconds_left(g.proposal->deadline, now)});
  }
}

void ServerCore::State::play_now(std::uint32_t connection, std::uint64_t, const protocol::PlayNow& request,
                                 Instant now) {
  if (!user_of(connection) || !address(connection)) return;
  {
    const User* u = user_of(connection);
    // Inconsistent means a version other than the one signed in with, Custom asking for free
    // skating, or Freeskate asking for any other type.
    const bool inconsistent = request.version != u->version ||
                              (request.mode == protocol::PlayNowMode::Custom &&
                               request.challenge_type == protocol::challenge_type::free_skating) ||
                              (request.mode == protocol::PlayNowMode::Freeskate &&
                               request.challenge_type != protocol::challenge_type::free_skating);
    if (inconsistent) {
      if (may_log_game(connection, now))
        log_("connection " + std::to_string(connection) + " searched inconsistently (mode " +
             std::string(protocol::play_now_mode_name(request.mode)) + ", type " +
             std::to_string(request.challenge_type) + ")");
      send(connection, protocol::JoinResult{protocol::JoinResult::refused});
      return;
    }
    // The current game is left before searching, and the inner block ends the first user pointer's
    // use before the tables change.
    if (u->game) leave_game(connection, leave::requested, now);
  }
  const User* u = user_of(connection);
  const std::optional<protocol::IpAddress> from = address(connection);
  if (!u || !from) return;

  // Free skating and private requests never want matchmade games, whatever the request's matchmade
  // flag says.
  const bool wanted_matchmade =
      request.challenge_type != protocol::challenge_type::free_skating && request.matchmade && !request.is_private;
  // Zero here means there is no challenge a new game could be made for.
  const std::uint64_t challenge = request.specific_challenge ? request.challenge_id : request.fallback_challenge_id;

  // Creating a new game or a private one skips the search, so a private request always gets a game
  // of its own.
  if (!request.create_new && !request.is_private) {
    const Game* best = best_game(games_.all(), *u, *from, request, wanted_matchmade);
    if (best) {
      join(connection, u->id, best->id, now);
      return;
    }
  }

  // Quick never creates a game, so a Quick search that found nothing is refused.
  if (request.mode == protocol::PlayNowMode::Quick || challenge == 0) {
    send(connection, protocol::JoinResult{protocol::JoinResult::refused});
    return;
  }
  Game& g = games_.create();
  const std::uint32_t id = g.id;
  // Each created game draws a random challenge number.
  g.challenge_number = random_.next_u32();
  g.attributes.version = u->version;
  g.attributes.challenge_type = request.challenge_type;
  g.attributes.challenge_id = challenge;
  g.attributes.is_private = request.is_private;
  // Every created game takes created_max_players, whatever the request asked.
  g.attributes.max_players = limits::created_max_players;
  g.attributes.matchmade = wanted_matchmade;
  if (may_log_game(connection, now))
    log_("game " + std::to_string(id) + " created: type " + std::to_string(request.challenge_type) + " challenge " +
         text::hex16(challenge));
  join(connection, u->id, id, now);
  // A game that its creator could not enter would break the rule that every
  // game has a member; join cannot refuse a new game, but keep the rule.
  if (const Game* created = find_game(id); created && created->members.empty()) games_.erase(id);
}

// ---------------------------------------------------------------------------
// Leaving
// ---------------------------------------------------------------------------

void ServerCore::State::leave_game(std::uint32_t connection, std::uint8_t reason, Instant now) {
  User* u = user_of(connection);
  // Nothing happens for a connection without a user or without a game.
  if (!u || !u->game) return;
  const std::uint32_t game_id = *u->game;
  // The user's game is cleared before depart runs, so the user already counts as out of any game
  // while the departure is handled.
  u->game.reset();
  depart(game_id, u->id, reason, now);
}

void ServerCore::State::depart(std::uint32_t game_id, std::uint64_t user, std::uint8_t reason, Instant now) {
  Game* g = find_game(game_id);
  if (!g) return;
  // Name and connection are read before the member is removed, for the log; connection stays 0
  // when the user was not a member.
  std::string name;
  std::uint32_t connection = 0;
  if (const Member* m = g->member(user)) {
    name = m->name;
    connection = m->connection;
  }
  games_.remove_member(*g, user);
  // Every remaining member forgets any ack recorded for the leaver.
  for (Member& m : g->members) m.acks.erase(user);
  // A game with members left tells them and takes the leaver out of the current phase; the last
  // member leaving erases the game, with no broadcast.
  if (!g->members.empty()) {
    if (may_log_game(connection, now))
      log_(name + " left game " + std::to_string(game_id) + " (reason " + std::to_string(reason) + ")");
    broadcast(game_id, protocol::PlayerLeft{user, reason});
    remove_participant(game_id, user, now);
  } else {
    games_.erase(game_id);
    if (may_log_game(connection, now)) log_(name + " left game " + std::to_string(game_id) + ", which closed");
  }
}

// Only the Loading, Playing, Results and Intermission phases hold participants; any other phase is
// left unchanged, and advance runs in every case, even when the game is gone.
void ServerCore::State::remove_participant(std::uint32_t game_id, std::uint64_t user, Instant now) {
  if (Game* g = find_game(game_id)) {
    auto drop = [user](GamePhase::UserIds& ids) { std::erase(ids, user); };
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, GamePhase::Loading>) {
            drop(s.participants);
            s.loaded.erase(user);
          } else if constexpr (std::is_same_v<S, GamePhase::Playing>) {
            drop(s.participants);
            for (auto& [tick, report] : s.ticks) report.reporters.erase(user);
            s.finished.erase(user);
            s.results.erase(user);
            s.waits.erase(user);
            // Waits are dropped both when the leaver is waiting and when the leaver is the one
            // waited for.
            std::erase_if(s.waits, [user](const auto& entry) { return entry.second.target == user; });
          } else if constexpr (std::is_same_v<S, GamePhase::Results> || std::is_same_v<S, GamePhase::Intermission>) {
            drop(s.participants);
          }
        },
        g->phase.state);
  }
  advance(game_id, now);
}

}  // namespace tarvo2::core
