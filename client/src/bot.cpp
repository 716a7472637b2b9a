#include "bot.hpp"

#include <algorithm>
#include <utility>

namespace tarvo2::client {

std::expected<std::unique_ptr<Bot>, std::string> Bot::open(const protocol::SocketAddress& server, Settings settings) {
  std::expected<BotLink, std::string> link = BotLink::open(server, settings.local, settings.build);
  if (!link) return std::unexpected(link.error());
  return std::unique_ptr<Bot>(new Bot(std::move(*link), std::move(settings)));
}

Bot::Bot(BotLink link, Settings settings)
    : settings_(std::move(settings)),
      link_(std::move(link)),
      stream_(settings_.motion, settings_.first_tick, settings_.frames_per_run),
      schedule_(settings_.keep_alive) {}

Bot::~Bot() = default;

void Bot::receive(Instant now) {
  while (link_.read(now)) {
    ++counters_.datagrams_in;
    dirty_ = true;
    while (std::optional<client::Incoming> in = link_.client().next()) handle(std::move(in->message), now);
  }
  link_.settle_connecting();
}

void Bot::flush(Instant now) { counters_.datagrams_out += link_.flush(now); }

void Bot::service(Instant now) {
  dirty_ = false;
  if (link_.send_connect_if_due(now)) ++counters_.datagrams_out;
  if (connected() && game_.in_game()) stream_due(now);
  flush(now);

  Instant due = now + 10ms;  // the endpoint's own timers (acknowledgements, re-sends, keep-alives)
  if (link_.connecting()) due = std::min(due, link_.next_connect());
  if (connected() && game_.in_game()) due = schedule_.next_due(due);
  next_due_ = due;
}

// In a game: the run that is due, a KeepAlive when nothing else went for a
// while, and the acknowledgements when they may go.
void Bot::stream_due(Instant now) {
  if (schedule_.run_due(now)) {
    send_run(now);
    schedule_.advance(now);
  }
  if (schedule_.keep_alive_due(now)) send(protocol::KeepAlive{}, false);
  if (schedule_.acks_due(now)) send_acks(now);
}

void Bot::send_acks(Instant now) {
  if (std::optional<protocol::FrameAcks> acks = receivers_.take_acks()) {
    send(*acks, false);
    ++counters_.acks_sent;
    schedule_.acks_sent(now);
  }
}

void Bot::send_run(Instant now) {
  std::optional<protocol::FrameRun> run = stream_.next_run();
  if (!run) return;
  const std::uint32_t first_tick = run->first_tick;
  const protocol::ClientMessage message(std::move(*run));
  const protocol::codec::Bytes bytes = message.encode();
  if (!link_.client().send_bytes(bytes, false)) link_.client().send_bytes(bytes, true);
  schedule_.sent_in_game(now);
  send_acks(now);
  flush(now);
  stream_.record_send(first_tick, Clock::now());
  ++counters_.runs_sent;
}

bool Bot::send(const protocol::ClientMessage& message, bool reliable) {
  const bool queued = link_.client().send(message, reliable);
  if (queued) {
    dirty_ = true;
    if (message.get<protocol::KeepAlive>() || message.get<protocol::FrameRun>()) schedule_.sent_in_game(Clock::now());
  }
  return queued;
}

void Bot::connect(Instant now) {
  link_.start_connecting(now);
  dirty_ = true;
}

bool Bot::sign_in() { return send(protocol::SignIn{settings_.nickname, settings_.version}); }

bool Bot::list_lobbies() {
  game_.await_lobbies();
  return send(protocol::ListLobbies{});
}

bool Bot::play_now(const protocol::PlayNow& request) {
  game_.await_join_result();
  return send(request);
}

bool Bot::create_game(std::uint64_t challenge_id) {
  protocol::PlayNow p;
  p.mode = protocol::PlayNowMode::Freeskate;
  p.challenge_type = 8;
  p.create_new = true;
  p.fallback_challenge_id = challenge_id;
  p.version = settings_.version;
  return play_now(p);
}

bool Bot::join(std::uint32_t game_id) {
  game_.await_join_result();
  return send(protocol::JoinLobby{game_id});
}

bool Bot::leave_game() {
  if (!send(protocol::LeaveGame{})) return false;
  clear_game();
  return true;
}

bool Bot::set_skater(protocol::codec::Bytes skater) { return send(protocol::SetSkater{std::move(skater)}); }

bool Bot::chat(const std::string& text) { return send(protocol::Chat{text}); }

bool Bot::ping(std::uint64_t stamp) {
  game_.await_pong();
  return send(protocol::Ping{stamp}, false);
}

void Bot::stream(double rate, Instant from, Instant until) {
  schedule_.start(rate, from, until);
  dirty_ = true;
}

bool Bot::schedule_done() const { return schedule_.done() || !connected() || !game_.in_game(); }

void Bot::play_challenges(std::uint32_t ticks, protocol::GameResult result) { challenge_.play(ticks, result); }

void Bot::disconnect() {
  if (link_.disconnect()) ++counters_.datagrams_out;
  schedule_.stop();
}

void Bot::clear_game() {
  game_.leave();
  receivers_.reset_all();
  challenge_.reset();
}

// A relayed run: decoded against this bot's view of its sender, and
// counted by how that went.
void Bot::relay(const protocol::FrameRunRelay& relay) {
  ++counters_.relays_received;
  // The server may have relayed runs to this bot before it took the bot
  // out of its game (a kick, or a LeaveGame it had not read yet): they
  // arrive after the bot left, and there is no game to follow them in.
  if (!game_.in_game()) {
    ++counters_.relays_outside_game;
    return;
  }
  if (!settings_.decode_relays) return;
  protocol::frames::Received r = receivers_.decode(relay.slot, relay.run);
  switch (r.kind) {
    case protocol::frames::Received::Kind::Decoded:
      ++counters_.relays_decoded;
      if (std::any_of(relay.run.baselines.begin(), relay.run.baselines.end(),
                      [](const auto& b) { return b.has_value(); }))
        ++counters_.relays_with_baselines;
      if (on_relay) on_relay(*this, RelayEvent{relay.slot, relay.run, r.frames, Clock::now()});
      break;
    case protocol::frames::Received::Kind::Ignored: ++counters_.relays_ignored; break;
    case protocol::frames::Received::Kind::Failed: ++counters_.relays_failed; break;
  }
}

// A new game membership replaces the old one.
void Bot::joined(const protocol::Joined& joined) {
  clear_game();
  game_.joined(joined);
  stream_.reset_acknowledgements();  // a new membership holds none of our frames yet
  schedule_.sent_in_game(Clock::now());
}

void Bot::send_replies(const ChallengePlayer::Replies& replies) {
  for (const protocol::ClientMessage& m : replies) send(m);
}

void Bot::handle(protocol::ServerMessage message, Instant now) {
  // Relays and acknowledgements are the stream's own and are not kept as
  // events.
  if (const auto* run = message.get<protocol::FrameRunRelay>()) {
    relay(*run);
    return;
  }
  if (const auto* ack = message.get<protocol::FrameAck>()) {
    ++counters_.frame_acks_received;
    stream_.acknowledged(ack->latest, ack->mask);
    return;
  }
  (void)now;
  follow(message);
  keep(std::move(message));
}

// The messages that change more than the game view: a membership, a player
// whose slot starts over, the challenge flow.
void Bot::follow(const protocol::ServerMessage& message) {
  using namespace protocol;
  if (const auto* membership = message.get<Joined>()) {
    joined(*membership);
  } else if (const auto* player = message.get<PlayerJoined>()) {
    if (std::optional<std::uint8_t> slot = game_.player_joined(*player)) receivers_.reset(*slot);
  } else if (const auto* left = message.get<PlayerLeft>()) {
    if (std::optional<std::uint8_t> slot = game_.player_left(*left)) receivers_.reset(*slot);
  } else if (const auto* removed = message.get<Removed>()) {
    game_.removed_for(removed->reason);
    clear_game();
  } else if (const auto* state = message.get<ChallengeState>()) {
    game_.set_phase(state->stage);
    send_replies(challenge_.state(*state, user_id()));
  } else if (const auto* tick = message.get<TickComplete>()) {
    send_replies(challenge_.tick_complete(*tick));
  } else if (message.get<RoundFinishing>()) {
    challenge_.round_finishing();
  } else if (const auto* results = message.get<ChallengeResults>()) {
    challenge_.results(*results);
    game_.set_phase(3);
  } else if (message.get<ResultsClosed>()) {
    challenge_.results_closed();
  } else {
    game_.follow(message);
  }
}

// Kept for the owner; the oldest go beyond `max_events`.
void Bot::keep(protocol::ServerMessage message) {
  events_.push_back(std::move(message));
  while (events_.size() > settings_.max_events) events_.pop_front();
}

}  // namespace tarvo2::client
