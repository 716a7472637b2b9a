// Where every decoded client message takes effect: rate limits, sign-in,
// delivery rules, host checks, and the in-game actions that the core carries
// out itself (skaters, kicks, privacy, challenge changes, chat, relays).
#include <algorithm>

#include "ascii.hpp"

#include "core_state.hpp"

namespace tarvo2::core {

namespace {

// The tag of a client message kind, for the switches below.
template <class T>
constexpr std::uint8_t kind = protocol::tag_of<T, protocol::ClientBody>;

// The host-only requests, as the log names them.
namespace action {
// Each string finishes the log line "<name> asked to <action>" that host_check writes, so each one
// reads as a verb phrase.
inline constexpr std::string_view start = "start the challenge";
inline constexpr std::string_view privacy = "change the game's privacy";
inline constexpr std::string_view kick = "kick a player";
inline constexpr std::string_view next = "set the next challenge";
inline constexpr std::string_view change = "change the challenge";
}  // namespace action

// The host-only request a message makes, if it is one.
std::optional<std::string_view> host_action(const protocol::ClientMessage& message) {
  // Only the start, privacy and kick commands count as host-only here. Any other command yields
  // nullopt, so handle routes that message through outside_game instead of host_check.
  if (const auto* c = message.get<protocol::HostCommand>()) {
    switch (c->command) {
      case protocol::HostCommand::start: return action::start;
      case protocol::HostCommand::privacy: return action::privacy;
      case protocol::HostCommand::kick: return action::kick;
      default: return std::nullopt;
    }
  }
  if (message.get<protocol::SetNextChallenge>()) return action::next;
  if (message.get<protocol::ChangeChallenge>()) return action::change;
  return std::nullopt;
}

}  // namespace

// The checks run in a fixed order: the connection and its reliable budget, then sign-in, then the
// host check or the outside-game kinds, and the game lookup last. A message reaches in_game only
// after passing every earlier step.
void ServerCore::State::handle(std::uint32_t id, protocol::ClientMessage message, bool reliable, Instant now) {
  // Every frame run is counted as received here and once more by what
  // becomes of it: below when it goes no further, else by the relay.
  const bool run = message.tag() == kind<protocol::FrameRun>;
  if (run) relay_.count_received();
  Connection* c = sender(id, run, reliable, now);
  if (!c) return;
  if (!c->user) {
    before_sign_in(id, message, reliable, run, now);
    return;
  }
  // A non-host asking for a host action is dropped inside host_check. The host's request must also
  // be reliable; an unreliable one is discarded silently.
  if (std::optional<std::string_view> host_only = host_action(message)) {
    if (!host_check(id, *host_only, now) || !reliable) return;
  } else if (outside_game(id, *c, message, reliable, now)) {
    return;
  }
  // In-game actions: the user's game must exist.
  const User* u = user_of(id);
  // The user's game id is looked up again here. A user in no game, or whose game is not found,
  // gets nothing done.
  if (!u || !u->game || !find_game(*u->game)) return;
  in_game(id, *u->game, message, now);
}

// Returns the sender's connection, or null when the message goes no further. A frame run that
// stops here is counted under the reason it stopped.
Connection* ServerCore::State::sender(std::uint32_t id, bool run, bool reliable, Instant now) {
  Connection* c = find_connection(id);
  if (!c) {
    if (run) relay_.count_unplaced();
    return nullptr;
  }
  // Only reliable messages draw on this budget. Going over it drops the whole connection, not just
  // the message.
  if (reliable && !c->reliable_budget.take(budgets::reliable.rate, budgets::reliable.cap, now)) {
    if (run) relay_.count_reliable_flood();
    log_("connection " + std::to_string(id) + " sent reliable messages faster than the game does: dropped");
    drop_connection(id, disconnect::reliable_flood, now);
    return nullptr;
  }
  return c;
}

// Before sign-in, a reliable SignIn is the only message accepted; anything else drops the
// connection, including an unreliable SignIn. A frame run here is counted as unplaced because
// there is no user yet.
void ServerCore::State::before_sign_in(std::uint32_t id, const protocol::ClientMessage& message, bool reliable,
                                       bool run, Instant now) {
  if (run) relay_.count_unplaced();
  if (const auto* request = message.get<protocol::SignIn>(); request && reliable) {
    sign_in(id, *request, now);
  } else {
    log_("connection " + std::to_string(id) + " sent something before signing in: dropped");
    drop_connection(id, disconnect::not_signed_in, now);
  }
}

// Returns true when the message has been handled or discarded here. It returns false only for a
// reliable message of a kind not listed, which handle then passes to in_game.
bool ServerCore::State::outside_game(std::uint32_t id, Connection& c, protocol::ClientMessage& message, bool reliable,
                                     Instant now) {
  const std::uint64_t user = c.user->id;
  switch (message.tag()) {
    // A repeated SignIn is swallowed: it neither drops the connection nor replaces the user.
    case kind<protocol::SignIn>:  // already signed in
    case kind<protocol::Ignored>: return true;
    case kind<protocol::PlayNow>: request_play_now(id, c, *message.get<protocol::PlayNow>(), now); return true;
    case kind<protocol::LeaveGame>: leave_game(id, leave::requested, now); return true;
    case kind<protocol::FrameRun>: take_frame_run(id, c, *message.get<protocol::FrameRun>(), now); return true;
    // Frame acks and pings take effect only when sent unreliably; a reliable one is consumed with
    // no effect. KeepAlive below counts on either channel.
    case kind<protocol::FrameAcks>:
      if (!reliable) frame_acks(id, user, message.get<protocol::FrameAcks>()->entries);
      return true;
    case kind<protocol::Ping>:
      if (!reliable) send_unreliable(id, protocol::Pong{message.get<protocol::Ping>()->stamp});
      return true;
    case kind<protocol::KeepAlive>: mark_alive(id, user, now); return true;
    // Listing lobbies, joining and setting the available challenges work only over the reliable
    // channel; unreliable ones are swallowed.
    case kind<protocol::ListLobbies>:
      if (reliable) list_lobbies(id, c, now);
      return true;
    case kind<protocol::JoinLobby>:
      if (reliable) request_join(id, c, message.get<protocol::JoinLobby>()->game_id, now);
      return true;
    case kind<protocol::SetAvailableChallenges>:
      if (reliable) set_available_challenges(c, message.get<protocol::SetAvailableChallenges>()->challenge_ids);
      return true;
    // An unknown kind that arrives unreliably ends here; a reliable one goes on as an in-game
    // action.
    default: return !reliable;
  }
}

// PlayNow and JoinLobby draw on the same join budget, so a burst of one refuses the other. A
// refusal answers with JoinResult refused rather than dropping the connection.
void ServerCore::State::request_play_now(std::uint32_t id, Connection& c, const protocol::PlayNow& request,
                                         Instant now) {
  if (c.join_budget.take(budgets::join.rate, budgets::join.cap, now)) {
    play_now(id, c.user->id, request, now);
  } else {
    send(id, protocol::JoinResult{protocol::JoinResult::refused});
  }
}

// The member is marked alive before the budget check, so a run over the frame budget still keeps
// the member from timing out. Such a run is only counted, not relayed.
void ServerCore::State::take_frame_run(std::uint32_t id, Connection& c, const protocol::FrameRun& run, Instant now) {
  const std::uint64_t user = c.user->id;
  mark_alive(id, user, now);
  if (c.frame_budget.take(budgets::frame.rate, budgets::frame.cap, now)) {
    relay_frames(id, user, run, now);
  } else {
    relay_.count_frame_budget();
  }
}

// A list request over budget gets no answer at all.
void ServerCore::State::list_lobbies(std::uint32_t id, Connection& c, Instant now) {
  if (c.list_budget.take(budgets::list.rate, budgets::list.cap, now)) send(id, protocol::LobbyList{lobbies(id)});
}

// Uses the same join budget and refusal reply as request_play_now.
void ServerCore::State::request_join(std::uint32_t id, Connection& c, std::uint32_t game, Instant now) {
  if (c.join_budget.take(budgets::join.rate, budgets::join.cap, now)) {
    join_lobby(id, c.user->id, game, now);
  } else {
    send(id, protocol::JoinResult{protocol::JoinResult::refused});
  }
}

void ServerCore::State::set_available_challenges(Connection& c, const std::vector<std::uint64_t>& ids) {
  // The list replaces the whole set: duplicate ids collapse, and an empty list leaves no available
  // challenges.
  c.user->available_challenges = std::set<std::uint64_t>(ids.begin(), ids.end());
}

// Returns false only after dropping the connection. True means the sender is the host of its game,
// or the sender has no game at all.
bool ServerCore::State::host_check(std::uint32_t id, std::string_view what, Instant now) {
  const User* u = user_of(id);
  if (!u || !u->game) return true;  // no game: passes on, and then does nothing
  // If the game id no longer finds a game, g is null and the sender is dropped as not the host.
  const Game* g = find_game(*u->game);
  if (g && g->is_host(u->id)) return true;
  log_(u->name + " asked to " + std::string(what) + " in game " + std::to_string(*u->game) +
       ", of which it is not the host: connection " + std::to_string(id) + " dropped");
  drop_connection(id, disconnect::not_host, now);
  return false;
}

// is_host is asked again for each host action. A HostCommand whose command host_action does not
// name reaches this function without host_check.
void ServerCore::State::in_game(std::uint32_t id, std::uint32_t game_id, protocol::ClientMessage& message,
                                Instant now) {
  // user_of(id) is non-null here because handle checked it before calling.
  const std::uint64_t user = user_of(id)->id;
  auto is_host = [&] {
    const Game* g = find_game(game_id);
    return g && g->is_host(user);
  };
  switch (message.tag()) {
    case kind<protocol::SetSkater>:
      // The skater bytes are moved out of the message, which handle owns by value and does not use
      // afterwards.
      set_skater(game_id, user, std::move(message.get<protocol::SetSkater>()->skater), now);
      return;
    case kind<protocol::HostCommand>: {
      const auto& command = *message.get<protocol::HostCommand>();
      if (!is_host()) return;
      switch (command.command) {
        case protocol::HostCommand::kick: kick(game_id, user, command.argument, now); return;
        // Any nonzero argument asks for a private game; zero asks for a public one.
        case protocol::HostCommand::privacy: set_privacy(game_id, user, command.argument != 0); return;
        case protocol::HostCommand::start: start_challenge(game_id, user, now); return;
        default: return;
      }
    }
    case kind<protocol::SetNextChallenge>:
      if (is_host()) next_challenge(game_id, message.get<protocol::SetNextChallenge>()->attributes);
      return;
    case kind<protocol::ChangeChallenge>:
      if (is_host()) change_challenge(game_id, user, *message.get<protocol::ChangeChallenge>(), now);
      return;
    case kind<protocol::Loaded>: loaded(game_id, user, now); return;
    case kind<protocol::ReachedTick>:
      reached_tick(game_id, user, message.get<protocol::ReachedTick>()->tick, now);
      return;
    case kind<protocol::Finished>: finished(game_id, user, now); return;
    case kind<protocol::SubmitResult>:
      submit_result(game_id, user, message.get<protocol::SubmitResult>()->result, now);
      return;
    case kind<protocol::LeaveChallenge>: leave_challenge(game_id, user, now); return;
    case kind<protocol::Activity>: activity(game_id, user, *message.get<protocol::Activity>(), now); return;
    case kind<protocol::WaitingOn>: waiting_on(game_id, user, *message.get<protocol::WaitingOn>(), now); return;
    case kind<protocol::Facts>: {
      // Only a member of the game can send facts. The relay carries the sender's slot rather than
      // its user id.
      const Member* m = find_game(game_id)->member(user);
      if (!m) return;
      auto& facts = *message.get<protocol::Facts>();
      relay_to_participants(
          game_id, user,
          protocol::FactsRelay{m->slot, facts.number_a, facts.number_b, std::move(facts.notes), std::move(facts.data)});
      return;
    }
    case kind<protocol::Vote>:
      // Unlike FactsRelay, a vote relay carries the user id, and the sender need not be a member,
      // only a participant.
      relay_to_participants(game_id, user, protocol::VoteRelay{user, message.get<protocol::Vote>()->value});
      return;
    // The connection id is passed along so that a malformed line can drop the connection.
    case kind<protocol::Chat>: chat(id, game_id, user, message.get<protocol::Chat>()->text, now); return;
    default: return;
  }
}

// ---------------------------------------------------------------------------
// Sign-in
// ---------------------------------------------------------------------------

std::uint64_t ServerCore::State::new_user_id() {
  // Draws random ids until one is nonzero and held by no signed-in connection. Each draw scans
  // every connection.
  for (;;) {
    const std::uint64_t candidate = random_.next_u64();
    if (candidate == 0) continue;
    const bool taken =
        std::any_of(connections_.all().begin(), connections_.all().end(),
                    [candidate](const auto& entry) { return entry.second.user && entry.second.user->id == candidate; });
    if (!taken) return candidate;
  }
}

void ServerCore::State::sign_in(std::uint32_t id, const protocol::SignIn& request, Instant now) {
  Connection* c = find_connection(id);
  if (!c) return;
  // Sign-in lines are connection lines: within the host's and the server's
  // line budgets.
  const bool logged = may_log(c->address, now);
  // The nickname's form is checked before the word list. Either failure drops the connection for
  // the same reason, bad_nickname.
  if (!protocol::valid_nickname(request.nickname)) {
    if (logged)
      log_("connection " + std::to_string(id) + " signed in with a nickname the game cannot make (" +
           std::to_string(request.nickname.size()) + " bytes): dropped");
    drop_connection(id, disconnect::bad_nickname, now);
    return;
  }
  if (moderation_.words().holds_word(request.nickname)) {
    if (logged)
      log_("connection " + std::to_string(id) + " signed in as " + request.nickname +
           ", which holds a listed word: dropped");
    drop_connection(id, disconnect::bad_nickname, now);
    return;
  }
  const std::uint64_t user = new_user_id();
  if (logged)
    log_("connection " + std::to_string(id) + " signed in as " + request.nickname + " (" + text::hex16(user) + ")");
  // The user is set before SignedIn is sent and the hook runs, so both see the connection as
  // signed in.
  c->user = User{user, request.nickname, request.version, std::nullopt, std::nullopt};
  send(id, protocol::SignedIn{user});
  // The hook is optional; true marks a sign-in.
  if (player_hook_) player_hook_(user, true);
}

// ---------------------------------------------------------------------------
// In-game actions
// ---------------------------------------------------------------------------

void ServerCore::State::set_skater(std::uint32_t game_id, std::uint64_t user, protocol::codec::Bytes skater,
                                   Instant now) {
  Game* g = find_game(game_id);
  Member* m = g ? g->member(user) : nullptr;
  if (!m) return;
  // A member's first skater always passes, because last_skater_change is still empty. A later
  // change within skater_interval_s whole seconds of the previous one is dropped without a reply.
  if (m->last_skater_change && whole_seconds(*m->last_skater_change, now) < limits::skater_interval_s) return;
  // The first skater can complete the member's entry into the world; later changes are only
  // logged.
  const bool had_skater = m->skater != nullptr;
  m->skater = std::make_shared<const protocol::codec::Bytes>(std::move(skater));
  m->last_skater_change = now;
  const std::string name = m->name;
  const std::uint32_t connection = m->connection;
  broadcast(game_id, protocol::Skater{user, m->skater}, user);
  if (had_skater) {
    if (may_log_game(connection, now)) log_(name + " changed skater in game " + std::to_string(game_id));
  } else {
    // mark_in_world also needs the server's acknowledgement of the member's frames, so whichever
    // of the two arrives second completes the entry.
    mark_in_world(game_id, user);
  }
}

void ServerCore::State::kick(std::uint32_t game_id, std::uint64_t host, std::uint64_t target, Instant now) {
  Game* g = find_game(game_id);
  // A host cannot kick itself, and a target that is not a member is ignored.
  if (!g || !g->is_host(host) || target == host) return;
  const Member* m = g->member(target);
  if (!m) return;
  const std::uint32_t connection = m->connection;
  const std::string name = m->name;
  // The ban is recorded only when the target's connection still has an address. Without one, the
  // member is still removed but nothing keeps it out.
  if (const std::optional<protocol::IpAddress> from = address(connection)) {
    g->kicked_addresses.insert(from->limit_key());
    log_("game " + std::to_string(game_id) + "'s host kicked " + name + ": the game takes no one from " +
         from->to_string() + " again");
  }
  send(connection, protocol::Removed{protocol::Removed::kicked});
  const User* u = user_of(connection);
  // leave_game is used only when the connection still belongs to this user in this game.
  if (u && u->game == game_id && u->id == target) {
    leave_game(connection, leave::kicked, now);
  } else {
    // The member's connection is gone: take the member out all the same.
    depart(game_id, target, leave::kicked, now);
  }
}

void ServerCore::State::set_privacy(std::uint32_t game_id, std::uint64_t host, bool wanted) {
  Game* g = find_game(game_id);
  // Asking for the privacy the game already has does nothing and sends nothing. Going private also
  // clears matchmade; going public leaves it unchanged.
  if (!g || !g->is_host(host) || g->attributes.is_private == wanted) return;
  g->attributes.is_private = wanted;
  if (wanted) g->attributes.matchmade = false;
  broadcast(game_id, protocol::PrivacyChanged{wanted});
}

void ServerCore::State::change_challenge(std::uint32_t game_id, std::uint64_t host,
                                         const protocol::ChangeChallenge& request, Instant now) {
  Game* g = find_game(game_id);
  if (!g || !g->is_host(host)) return;
  // A change is refused outside the lobby, and while a countdown or an activity proposal is open,
  // so at most one change is ever pending.
  if (!g->phase.is<GamePhase::Lobby>() || g->pending_challenge || g->proposal) return;
  g->pending_challenge =
      PendingChallenge{request.challenge_id, request.challenge_type, now + limits::challenge_countdown};
  broadcast(game_id,
            protocol::ChallengeSelected{request.challenge_type, request.challenge_id, limits::challenge_countdown_ms});
}

// The checks run in this order: a malformed line drops the connection even when the sender is not
// in the world, then lines from members outside the world are ignored, then the rate window, the
// word list and the shadowban.
void ServerCore::State::chat(std::uint32_t id, std::uint32_t game_id, std::uint64_t user, const std::string& text,
                             Instant now) {
  Game* g = find_game(game_id);
  Member* m = g ? g->member(user) : nullptr;
  if (!m) return;
  if (!protocol::valid_chat(text)) {
    log_(m->name + " sent a chat line the game cannot make (" + std::to_string(text.size()) + " bytes): connection " +
         std::to_string(id) + " dropped");
    drop_connection(id, disconnect::bad_chat, now);
    return;
  }
  if (!m->in_world) return;
  // Timestamps at least chat_window_s whole seconds old are removed first. If, say, the limit were
  // 5 lines, a sixth line inside the window is dropped without a reply.
  while (!m->chat_times.empty() && whole_seconds(m->chat_times.front(), now) >= limits::chat_window_s)
    m->chat_times.pop_front();
  if (m->chat_times.size() >= limits::chat_lines_per_window) return;
  // The time is recorded before the word check, so a line that is held back still counts against
  // the rate.
  m->chat_times.push_back(now);
  const std::string prefix = "chat in game " + std::to_string(game_id) + " from " + m->name;
  if (moderation_.words().holds_word(text)) {
    if (may_log_game(id, now)) log_(prefix + " held back: it holds a listed word");
    return;
  }
  // A shadowbanned sender gets its own line echoed back as though it had been broadcast, and the
  // line is remembered with the flag set. No one else receives it.
  if (const std::optional<protocol::IpAddress> from = address(id); from && moderation_.shadowbans().contains(*from)) {
    if (may_log_game(id, now)) log_(prefix + ", chat-shadowbanned, to them alone: " + text);
    moderation_.remember_chat(game_id, user, m->name, text, true, now);
    send(id, protocol::ChatLine{user, text});
    return;
  }
  if (may_log_game(id, now)) log_(prefix + ": " + text);
  moderation_.remember_chat(game_id, user, m->name, text, false, now);
  broadcast(game_id, protocol::ChatLine{user, text});
}

// ---------------------------------------------------------------------------
// Sending to a game's members
// ---------------------------------------------------------------------------

void ServerCore::State::relay_to_participants(std::uint32_t game_id, std::uint64_t sender,
                                              const protocol::ServerMessage& message) {
  // Relays only during Playing and only from a participant, to every other participant. Members
  // who are not in the round get nothing.
  const Game* g = find_game(game_id);
  if (!g) return;
  const GamePhase::Playing* playing = g->phase.get<GamePhase::Playing>();
  if (!playing) return;
  const auto& participants = playing->participants;
  auto is_participant = [&](std::uint64_t u) {
    return std::find(participants.begin(), participants.end(), u) != participants.end();
  };
  if (!is_participant(sender)) return;
  // A fixed array of max_slots entries holds the receivers without allocating; the n check stops
  // it from overflowing.
  std::array<std::uint32_t, limits::max_slots> receivers{};
  std::size_t n = 0;
  for (const Member& m : g->members)
    if (m.user != sender && is_participant(m.user) && n < receivers.size()) receivers[n++] = m.connection;
  send_to(std::span(receivers).first(n), message);
}

// Needs a skater and an acknowledgement of the member's frames. InWorld is sent once, because
// in_world is set before sending and blocks any later call.
void ServerCore::State::mark_in_world(std::uint32_t game_id, std::uint64_t user) {
  Game* g = find_game(game_id);
  Member* m = g ? g->member(user) : nullptr;
  if (!m || m->in_world || !m->skater || !m->ack) return;
  m->in_world = true;
  send(m->connection, protocol::InWorld{});
}

}  // namespace tarvo2::core
