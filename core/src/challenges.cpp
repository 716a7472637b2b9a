// The challenge flow of a game: the host's start, activity votes, loading,
// ticks, finishing, results and intermission. Clients report their progress;
// the server only synchronises them, applies the deadlines and tells every
// member. Every deadline fires from advance, which the periodic
// update runs for every game on every pass, so an idle game must cost next to
// nothing there.
#include <algorithm>

#include "challenge_names.hpp"
#include "core_state.hpp"

namespace tarvo2::core {

namespace {

// Timers of the flow. A deadline has passed when now reaches it.
namespace timers {
inline constexpr Duration proposal = std::chrono::seconds(15);
inline constexpr std::uint32_t proposal_ms = 15000;
inline constexpr Duration grace = std::chrono::seconds(5);  // for members not yet in the world
inline constexpr Duration loading = std::chrono::seconds(90);
inline constexpr Duration tick = std::chrono::seconds(45);       // after a tick's first report
inline constexpr Duration finishing = std::chrono::seconds(60);  // from the first Finished, then again
inline constexpr Duration results = std::chrono::seconds(4);
inline constexpr Duration intermission = std::chrono::seconds(5);
inline constexpr Duration wait_age = std::chrono::seconds(3);  // a WaitingOn report counts this long
}  // namespace timers

namespace type = protocol::challenge_type;
// WaitingOn reports count only in races.
inline constexpr std::uint8_t waiting_type = type::race;

// The fewest participants a challenge of the type starts (and plays) with.
std::size_t minimum_players(std::uint8_t challenge_type) {
  const bool alone =
      challenge_type == type::score_attack || challenge_type == type::distance || challenge_type == type::horse;
  return alone ? 1 : 2;
}

// The log lines of the flow.
namespace says {
std::string game(std::uint32_t id) { return "game " + std::to_string(id); }
std::string loading(std::uint32_t id, std::uint32_t number) {
  return game(id) + ": challenge " + std::to_string(number) + " loading";
}
std::string activity_loading(std::uint32_t id, std::uint64_t activity, std::uint32_t number) {
  return game(id) + ": the activity " + std::string(stats::challenge_name(activity)) + " loading (" +
         std::to_string(number) + ")";
}
std::string started(std::uint32_t id, std::uint32_t number) {
  return game(id) + ": challenge " + std::to_string(number) + " started";
}
std::string cancelled(std::uint32_t id) { return game(id) + ": challenge cancelled, too few players loaded"; }
std::string everyone_left(std::uint32_t id, std::uint32_t number) {
  return game(id) + ": challenge " + std::to_string(number) + " ended, every participant left it";
}
std::string results(std::uint32_t id) { return game(id) + ": results"; }
std::string left_challenge(const std::string& name, std::uint32_t id) {
  return name + " left game " + std::to_string(id) + "'s challenge";
}
std::string waited_out(const std::string& name, std::uint32_t id, std::uint32_t tick) {
  return left_challenge(name, id) + ": every other player's round waited on their facts at tick " +
         std::to_string(tick);
}
std::string proposed(const std::string& name, std::uint64_t activity, std::uint32_t id) {
  return name + " proposed the activity " + std::string(stats::challenge_name(activity)) + " in game " +
         std::to_string(id);
}
std::string not_accepted(std::uint32_t id, std::uint64_t activity) {
  return game(id) + ": the activity " + std::string(stats::challenge_name(activity)) + " was not accepted";
}
}  // namespace says

bool contains(const GamePhase::UserIds& ids, std::uint64_t user) {
  return std::find(ids.begin(), ids.end(), user) != ids.end();
}

// The ChallengeState that says the game is back in its lobby.
protocol::ChallengeState lobby_state(const Game& g) {
  return protocol::ChallengeState{protocol::ChallengeState::lobby, 0, g.challenge_number, {}, 0};
}

// Whether every participant is in `set`.
template <class Set>
bool everyone_in(const GamePhase::Playing& playing, const Set& set) {
  return std::all_of(playing.participants.begin(), playing.participants.end(),
                     [&set](std::uint64_t u) { return set.contains(u); });
}

// Ticks complete in ascending order once every participant reported them
// or their 45 s ran out: taken out of the playing state, returned in order.
std::vector<std::uint32_t> complete_ticks(GamePhase::Playing& playing, Instant now) {
  std::vector<std::uint32_t> completed;
  for (auto it = playing.ticks.begin(); it != playing.ticks.end();) {
    if (now >= it->second.deadline || everyone_in(playing, it->second.reporters)) {
      completed.push_back(it->first);
      it = playing.ticks.erase(it);
    } else {
      ++it;
    }
  }
  return completed;
}

// The round starts finishing once every participant finished or the finish
// deadline passed; true when it does so now.
bool begin_finishing(GamePhase::Playing& playing, Instant now) {
  if (playing.finishing) return false;
  if (!everyone_in(playing, playing.finished) && !(playing.finish_deadline && now >= *playing.finish_deadline))
    return false;
  playing.finishing = true;
  playing.finish_deadline = now + timers::finishing;  // a fresh window to collect the results
  return true;
}

// A finishing round's results are due once every participant submitted one
// or the window to collect them closed.
bool results_due(const GamePhase::Playing& playing, Instant now) {
  return playing.finishing && (everyone_in(playing, playing.results) || now >= *playing.finish_deadline);
}

// A line per participant, in order, with its result if it submitted one.
protocol::ChallengeResults results_of(const GamePhase::Playing& playing) {
  protocol::ChallengeResults results;
  results.stats.reserve(playing.participants.size());
  for (std::uint64_t u : playing.participants) {
    protocol::PlayerStats line;
    line.user_id = u;
    if (const auto r = playing.results.find(u); r != playing.results.end()) line.result = r->second;
    results.stats.push_back(line);  // stats a..d stay 0, 0.0, -1, 0
  }
  return results;
}

}  // namespace

Instant Game::next_deadline() const {
  Instant due = Instant::max();
  if (pending_challenge) due = std::min(due, pending_challenge->deadline);
  if (proposal) {
    due = std::min(due, proposal->deadline);
    if (proposal->all_accepted_since) due = std::min(due, *proposal->all_accepted_since + timers::grace);
  }
  if (const auto* s = phase.get<GamePhase::Loading>()) due = std::min(due, s->deadline);
  if (const auto* s = phase.get<GamePhase::Results>()) due = std::min(due, s->deadline);
  if (const auto* s = phase.get<GamePhase::Intermission>()) due = std::min(due, s->deadline);
  if (const auto* s = phase.get<GamePhase::Playing>()) {
    for (const auto& [tick, report] : s->ticks) due = std::min(due, report.deadline);
    if (s->finish_deadline) due = std::min(due, *s->finish_deadline);
  }
  return due;
}

// ---------------------------------------------------------------------------
// Starting
// ---------------------------------------------------------------------------

void ServerCore::State::start_challenge(std::uint32_t game_id, std::uint64_t user, Instant now) {
  Game* g = find_game(game_id);
  if (!g || !g->is_host(user) || !g->phase.is<GamePhase::Lobby>()) return;
  if (g->attributes.challenge_type == type::free_skating || g->pending_challenge) return;
  GamePhase::UserIds players = g->in_world();
  if (players.size() < minimum_players(g->attributes.challenge_type)) return;

  const std::uint32_t seed = random_.next_u32();
  ++g->challenge_number;
  const auto slots = Game::slots(g->members, players);
  g->phase.state = GamePhase::Loading{std::move(players), {}, now + timers::loading};
  log_(says::loading(game_id, g->challenge_number));
  broadcast(game_id, protocol::ChallengeState{protocol::ChallengeState::loading, seed, g->challenge_number, slots, 0});
}

// ---------------------------------------------------------------------------
// Participants' reports
// ---------------------------------------------------------------------------

void ServerCore::State::loaded(std::uint32_t game_id, std::uint64_t user, Instant now) {
  if (Game* g = find_game(game_id)) {
    if (auto* s = g->phase.get<GamePhase::Loading>(); s && contains(s->participants, user)) s->loaded.insert(user);
  }
  advance(game_id, now);
}

void ServerCore::State::reached_tick(std::uint32_t game_id, std::uint64_t user, std::uint32_t tick, Instant now) {
  if (Game* g = find_game(game_id)) {
    auto* s = g->phase.get<GamePhase::Playing>();
    // One outstanding report per participant: a report while an earlier one
    // waits for its tick to complete is ignored.
    if (s && contains(s->participants, user) &&
        std::none_of(s->ticks.begin(), s->ticks.end(),
                     [user](const auto& entry) { return entry.second.reporters.contains(user); })) {
      auto [entry, fresh] = s->ticks.try_emplace(tick);
      if (fresh) entry->second.deadline = now + timers::tick;
      entry->second.reporters.insert(user);
    }
  }
  advance(game_id, now);
}

void ServerCore::State::finished(std::uint32_t game_id, std::uint64_t user, Instant now) {
  if (Game* g = find_game(game_id)) {
    if (auto* s = g->phase.get<GamePhase::Playing>(); s && contains(s->participants, user)) {
      s->finished.insert(user);
      if (!s->finish_deadline) s->finish_deadline = now + timers::finishing;
    }
  }
  advance(game_id, now);
}

void ServerCore::State::submit_result(std::uint32_t game_id, std::uint64_t user, const protocol::GameResult& result,
                                      Instant now) {
  if (Game* g = find_game(game_id)) {
    if (auto* s = g->phase.get<GamePhase::Playing>(); s && contains(s->participants, user))
      s->results.insert_or_assign(user, result);
  }
  advance(game_id, now);
}

void ServerCore::State::leave_challenge(std::uint32_t game_id, std::uint64_t user, Instant now) {
  Game* g = find_game(game_id);
  if (!g || !g->phase.is_participant(user)) return;
  const Member* m = g->member(user);
  log_(says::left_challenge(m ? m->name : std::string(), game_id));
  broadcast(game_id, protocol::LeftChallenge{user});
  remove_participant(game_id, user, now);
}

void ServerCore::State::waiting_on(std::uint32_t game_id, std::uint64_t user, const protocol::WaitingOn& report,
                                   Instant now) {
  Game* g = find_game(game_id);
  if (!g || g->attributes.challenge_type != waiting_type) return;
  auto* s = g->phase.get<GamePhase::Playing>();
  if (!s || report.target == user || !contains(s->participants, user) || !contains(s->participants, report.target))
    return;
  s->waits.insert_or_assign(user, GamePhase::Wait{report.target, report.tick, now});

  // The target is taken out only when at least two others all wait on it at
  // this very tick, each report fresh: with two participants nobody can be
  // voted out this way.
  std::size_t others = 0;
  for (std::uint64_t p : s->participants) {
    if (p == report.target) continue;
    ++others;
    const auto w = s->waits.find(p);
    if (w == s->waits.end() || w->second.target != report.target || w->second.tick != report.tick ||
        now - w->second.at > timers::wait_age)
      return;
  }
  if (others < 2) return;
  s->waits.clear();
  const Member* target = g->member(report.target);
  log_(says::waited_out(target ? target->name : std::string(), game_id, report.tick));
  broadcast(game_id, protocol::LeftChallenge{report.target});
  remove_participant(game_id, report.target, now);
}

// ---------------------------------------------------------------------------
// Activities
// ---------------------------------------------------------------------------

void ServerCore::State::activity(std::uint32_t game_id, std::uint64_t user, const protocol::Activity& request,
                                 Instant now) {
  Game* g = find_game(game_id);
  if (!g) return;
  if (request.kind == protocol::ProposalKind::Accept) {
    if (!g->proposal || g->proposal->activity != request.activity) return;
    if (!g->proposal->accepted.insert(user).second) return;
    broadcast(game_id, protocol::ActivityUpdate{protocol::ActivityUpdate::accepted, request.activity, user, 0});
    advance(game_id, now);
    return;
  }

  if (g->proposal) return;
  const GamePhase::UserIds players = g->in_world();
  const bool allowed = g->attributes.challenge_type == type::free_skating && g->phase.is<GamePhase::Lobby>() &&
                       request.activity != 0 && !g->pending_challenge && contains(players, user) && players.size() > 1;
  if (!allowed) {
    if (const Member* m = g->member(user))
      send(m->connection, protocol::ActivityUpdate{protocol::ActivityUpdate::not_accepted, request.activity, 0, 0});
    return;
  }
  g->proposal = Proposal{request.activity, user,         std::set<std::uint64_t>(players.begin(), players.end()),
                         {user},           std::nullopt, now + timers::proposal};
  log_(says::proposed(g->member(user)->name, request.activity, game_id));
  broadcast(game_id,
            protocol::ActivityUpdate{protocol::ActivityUpdate::proposed, request.activity, user, timers::proposal_ms});
}

// ---------------------------------------------------------------------------
// Moving a game on
// ---------------------------------------------------------------------------

void ServerCore::State::advance(std::uint32_t game_id, Instant now) {
  Game* g = find_game(game_id);
  if (!g) return;
  if (g->phase.is<GamePhase::Lobby>()) {
    advance_lobby(game_id, *g, now);
  } else if (auto* s = g->phase.get<GamePhase::Loading>()) {
    advance_loading(game_id, *g, *s, now);
  } else if (auto* s = g->phase.get<GamePhase::Playing>()) {
    advance_playing(game_id, *g, *s, now);
  } else if (auto* s = g->phase.get<GamePhase::Results>()) {
    if (now < s->deadline) return;
    GamePhase::UserIds players = std::move(s->participants);
    g->phase.state = GamePhase::Intermission{std::move(players), now + timers::intermission};
    broadcast(game_id, protocol::ResultsClosed{});
  } else if (auto* s = g->phase.get<GamePhase::Intermission>()) {
    if (now >= s->deadline) next_challenge(game_id, std::nullopt);
  }
}

void ServerCore::State::cancel_challenge(std::uint32_t game_id, Game& game) {
  log_(says::cancelled(game_id));
  game.phase.state = GamePhase::Lobby{};
  game.current_activity.reset();
  broadcast(game_id, lobby_state(game));
}

// A countdown that ran out, and the activity vote.
void ServerCore::State::advance_lobby(std::uint32_t game_id, Game& game, Instant now) {
  Game* g = &game;
  if (g->pending_challenge && now >= g->pending_challenge->deadline) {
    g->attributes.challenge_type = g->pending_challenge->challenge_type;
    g->attributes.challenge_id = g->pending_challenge->challenge_id;
    g->pending_challenge.reset();
    broadcast(game_id, protocol::AttributesChanged{g->attributes});
    broadcast(game_id, lobby_state(*g));
  }
  if (!g->proposal) return;

  Proposal& p = *g->proposal;
  std::erase_if(p.accepted, [g](std::uint64_t u) { return g->member(u) == nullptr; });
  GamePhase::UserIds players = g->in_world();
  bool cancel = false;
  if (!contains(players, p.proposer) || players.size() < 2) {
    cancel = true;
  } else if (std::includes(p.accepted.begin(), p.accepted.end(), p.voters.begin(), p.voters.end())) {
    if (!p.all_accepted_since) p.all_accepted_since = now;
    // Members still on their way into the world get a short grace to be
    // part of it.
    if (players.size() < g->members.size() && now < *p.all_accepted_since + timers::grace) return;
  } else if (now >= p.deadline) {
    cancel = true;
  } else {
    return;
  }
  const std::uint64_t activity = p.activity;
  g->proposal.reset();
  if (cancel) {
    log_(says::not_accepted(game_id, activity));
    broadcast(game_id, protocol::ActivityUpdate{protocol::ActivityUpdate::not_accepted, activity, 0, 0});
    return;
  }
  g->current_activity = activity;
  const std::uint32_t seed = random_.next_u32();
  ++g->challenge_number;
  const auto slots = Game::slots(g->members, players);
  std::vector<std::uint32_t> left_out;
  for (const Member& m : g->members)
    if (!contains(players, m.user)) left_out.push_back(m.connection);
  g->phase.state = GamePhase::Loading{std::move(players), {}, now + timers::loading};
  log_(says::activity_loading(game_id, activity, g->challenge_number));
  broadcast(game_id,
            protocol::ChallengeState{protocol::ChallengeState::loading, seed, g->challenge_number, slots, activity});
  for (std::uint32_t connection : left_out)
    send(connection, protocol::ActivityUpdate{protocol::ActivityUpdate::launched_without_you, activity, 0, 0});
}

// Everyone loaded, or the time is up: the challenge starts with those who
// loaded, or goes back to the lobby.
void ServerCore::State::advance_loading(std::uint32_t game_id, Game& game, GamePhase::Loading& loading, Instant now) {
  Game* g = &game;
  auto* s = &loading;
  const std::size_t minimum = minimum_players(g->attributes.challenge_type);
  if (s->participants.empty()) {
    cancel_challenge(game_id, *g);
    return;
  }
  const bool all_loaded = std::all_of(s->participants.begin(), s->participants.end(),
                                      [s](std::uint64_t u) { return s->loaded.contains(u); });
  if (!all_loaded && now < s->deadline) return;
  std::erase_if(s->participants, [s](std::uint64_t u) { return !s->loaded.contains(u); });
  if (s->participants.size() < minimum) {
    cancel_challenge(game_id, *g);
    return;
  }
  GamePhase::UserIds players = std::move(s->participants);
  const auto slots = Game::slots(g->members, players);
  const std::uint32_t seed = random_.next_u32();
  g->phase.state = GamePhase::Playing{std::move(players), {}, {}, std::nullopt, false, {}, {}};
  log_(says::started(game_id, g->challenge_number));
  broadcast(game_id, protocol::ChallengeState{protocol::ChallengeState::started, seed, g->challenge_number, slots,
                                              g->current_activity.value_or(0)});
}

// Ticks complete, the round finishes, the results go out.
void ServerCore::State::advance_playing(std::uint32_t game_id, Game& game, GamePhase::Playing& playing, Instant now) {
  if (playing.participants.empty()) {
    log_(says::everyone_left(game_id, game.challenge_number));
    game.phase.state = GamePhase::Lobby{};
    game.current_activity.reset();
    broadcast(game_id, lobby_state(game));
    return;
  }
  const std::vector<std::uint32_t> completed = complete_ticks(playing, now);
  const bool newly_finishing = begin_finishing(playing, now);
  std::optional<protocol::ChallengeResults> results;
  if (results_due(playing, now)) {
    results = results_of(playing);
    GamePhase::UserIds players = std::move(playing.participants);
    game.phase.state = GamePhase::Results{std::move(players), now + timers::results};
  }

  for (std::uint32_t tick : completed) broadcast(game_id, protocol::TickComplete{tick});
  if (newly_finishing) broadcast(game_id, protocol::RoundFinishing{});
  if (results) {
    log_(says::results(game_id));
    broadcast(game_id, *results);
    broadcast(game_id, protocol::ResultsFollowUp{});
  }
}

void ServerCore::State::next_challenge(std::uint32_t game_id, std::optional<protocol::GameAttributes> attributes) {
  Game* g = find_game(game_id);
  if (!g || g->phase.is<GamePhase::Lobby>() || g->phase.is<GamePhase::Loading>()) return;
  // Only the challenge id is taken, and only for a challenge of the same type.
  if (attributes && attributes->challenge_type == g->attributes.challenge_type)
    g->attributes.challenge_id = attributes->challenge_id;
  g->phase.state = GamePhase::Lobby{};
  g->current_activity.reset();
  broadcast(game_id, protocol::AttributesChanged{g->attributes});
  broadcast(game_id, lobby_state(*g));
}

}  // namespace tarvo2::core
