#include "bot.hpp"
#include "bot_addresses.hpp"
#include "sockaddr.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarvo2::bot {

std::expected<std::unique_ptr<Bot>, std::string> Bot::open(const SocketAddress& server, Settings settings) {
  std::optional<client::Client> client = client::Client::create(settings.build);
  if (!client) return std::unexpected("no system random source");
  const bool v4 = server.ip.is_v4();
  SocketAddress local;
  if (settings.local) {
    local.ip = *settings.local;
    if (local.ip.is_v4() != v4)
      return std::unexpected("the local address " + local.ip.to_string() + " is not of the server address's family");
  } else if (is_loopback(server.ip)) {
    local.ip = v4 ? IpAddress::v4(127, 0, 0, 1) : *IpAddress::parse("::1");
  } else {
    local.ip = v4 ? IpAddress::v4(0, 0, 0, 0) : *IpAddress::parse("::");
  }
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("a UDP socket could not be made: ") + std::strerror(errno));
  auto fail = [fd](const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(text);
  };
  sockaddr_storage ss{};
  socklen_t len = tarvo2::to_sockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("could not bind " + local.ip.to_string());
  len = tarvo2::to_sockaddr(server, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("could not aim at " + server.to_string());
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname");
  return std::unique_ptr<Bot>(new Bot(fd, server, tarvo2::from_sockaddr(ss), std::move(*client), std::move(settings)));
}

Bot::Bot(int fd, SocketAddress server, SocketAddress local, client::Client client, Settings settings)
    : fd_(fd),
      server_(server),
      local_(local),
      client_(std::move(client)),
      settings_(std::move(settings)),
      stream_(settings_.motion, settings_.first_tick, settings_.frames_per_run) {}

Bot::~Bot() {
  if (fd_ >= 0) ::close(fd_);
}

bool Bot::closed() const {
  return client_.status() == client::Client::Status::closed || client_.status() == client::Client::Status::rejected;
}

void Bot::send_datagram(codec::ByteView datagram) {
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0 || errno != EINTR) break;
  }
  ++counters_.datagrams_out;
}

void Bot::receive(Instant now) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    ++counters_.datagrams_in;
    dirty_ = true;
    client_.receive(codec::ByteView(buffer.data(), static_cast<std::size_t>(n)), now);
    while (std::optional<client::Incoming> in = client_.next()) handle(std::move(in->message), now);
  }
  if (client_.status() != client::Client::Status::connecting) connecting_ = false;
}

void Bot::flush(Instant now) {
  out_.clear();
  if (!client_.connected()) return;
  client_.endpoint->poll(now, out_);
  for (const codec::Bytes& d : out_) send_datagram(d);
}

void Bot::service(Instant now) {
  dirty_ = false;
  if (connecting_ && client_.status() == client::Client::Status::connecting && now >= next_connect_) {
    send_datagram(client_.connect_datagram());
    next_connect_ = now + 250ms;
  }
  if (client_.connected() && game_) {
    if (rate_ > 0 && now >= next_run_ && next_run_ < run_until_) {
      send_run(now);
      const Duration period = run_period(rate_);
      next_run_ += period;
      // Far behind (the thread was held up): start the schedule again rather
      // than burst, as the server takes at most 60 runs ahead of its rate.
      if (next_run_ + 250ms < now) next_run_ = now + period;
    }
    if (now - last_in_game_send_ >= settings_.keep_alive) send(protocol::KeepAlive{}, false);
    if (rate_ <= 0 || now - last_acks_ >= 50ms) {
      if (std::optional<protocol::FrameAcks> acks = receivers_.take_acks()) {
        send(*acks, false);
        ++counters_.acks_sent;
        last_acks_ = now;
      }
    }
  }
  flush(now);

  Instant due = now + 10ms;  // the endpoint's own timers (acknowledgements, re-sends, keep-alives)
  if (connecting_) due = std::min(due, next_connect_);
  if (client_.connected() && game_) {
    if (rate_ > 0 && next_run_ < run_until_) due = std::min(due, next_run_);
    due = std::min(due, last_in_game_send_ + settings_.keep_alive);
  }
  next_due_ = due;
}

void Bot::send_run(Instant now) {
  std::optional<protocol::FrameRun> run = stream_.next_run();
  if (!run) return;
  const std::uint32_t first_tick = run->first_tick;
  const protocol::ClientMessage message(std::move(*run));
  const codec::Bytes bytes = message.encode();
  if (!client_.send_bytes(bytes, false)) client_.send_bytes(bytes, true);
  last_in_game_send_ = now;
  if (std::optional<protocol::FrameAcks> acks = receivers_.take_acks()) {
    send(*acks, false);
    ++counters_.acks_sent;
    last_acks_ = now;
  }
  flush(now);
  stream_.record_send(first_tick, Clock::now());
  ++counters_.runs_sent;
}

bool Bot::send(const protocol::ClientMessage& message, bool reliable) {
  const bool queued = client_.send(message, reliable);
  if (queued) {
    dirty_ = true;
    if (message.get<protocol::KeepAlive>() || message.get<protocol::FrameRun>()) last_in_game_send_ = Clock::now();
  }
  return queued;
}

void Bot::connect(Instant now) {
  connecting_ = client_.status() == client::Client::Status::connecting;
  next_connect_ = now;
  dirty_ = true;
}

bool Bot::sign_in() { return send(protocol::SignIn{settings_.nickname, settings_.version}); }

bool Bot::list_lobbies() {
  lobbies_.reset();
  return send(protocol::ListLobbies{});
}

bool Bot::play_now(const protocol::PlayNow& request) {
  join_result_.reset();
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
  join_result_.reset();
  return send(protocol::JoinLobby{game_id});
}

bool Bot::leave_game() {
  if (!send(protocol::LeaveGame{})) return false;
  clear_game();
  return true;
}

bool Bot::set_skater(codec::Bytes skater) { return send(protocol::SetSkater{std::move(skater)}); }

bool Bot::chat(const std::string& text) { return send(protocol::Chat{text}); }

bool Bot::ping(std::uint64_t stamp) {
  pong_.reset();
  return send(protocol::Ping{stamp}, false);
}

void Bot::stream(double rate, Instant from, Instant until) {
  rate_ = rate > 0 ? rate : 0;
  next_run_ = from;
  run_until_ = until;
  dirty_ = true;
}

bool Bot::schedule_done() const { return rate_ <= 0 || next_run_ >= run_until_ || !client_.connected() || !game_; }

void Bot::play_challenges(std::uint32_t ticks, protocol::GameResult result) {
  challenge_ticks_ = ticks;
  challenge_result_ = result;
}

void Bot::disconnect() {
  if (std::optional<codec::Bytes> bye = client_.disconnect(0)) send_datagram(*bye);
  connecting_ = false;
  rate_ = 0;
}

void Bot::clear_game() {
  game_.reset();
  in_world_ = false;
  skaters_.clear();
  receivers_.reset_all();
  challenge_ = ChallengeView{};
}

void Bot::challenge_state(const protocol::ChallengeState& state) {
  const std::optional<std::uint64_t> me = client_.user_id;
  const bool in_slots = me && std::find(state.slots.begin(), state.slots.end(), *me) != state.slots.end();
  if (game_) game_->phase = state.stage;
  if (state.stage == protocol::ChallengeState::loading) {
    challenge_ = ChallengeView{};
    challenge_.number = state.challenge_number;
    challenge_.stage = state.stage;
    challenge_.participant = in_slots;
    if (in_slots && challenge_ticks_) {
      send(protocol::Loaded{});
      challenge_.loaded_sent = true;
    }
  } else if (state.stage == protocol::ChallengeState::started) {
    challenge_.number = state.challenge_number;
    challenge_.stage = state.stage;
    challenge_.participant = in_slots;
    if (in_slots && challenge_ticks_) {
      if (*challenge_ticks_ > 0) {
        challenge_.tick = 1;
        send(protocol::ReachedTick{1});
      } else {
        send(protocol::Finished{});
        send(protocol::SubmitResult{challenge_result_});
        challenge_.finished_sent = true;
      }
    }
  } else {
    challenge_.stage = state.stage;
    challenge_.participant = false;
  }
}

// A relayed run: decoded against this bot's view of its sender, and
// counted by how that went.
void Bot::relay(const protocol::FrameRunRelay& relay) {
  ++counters_.relays_received;
  // The server may have relayed runs to this bot before it took the bot
  // out of its game (a kick, or a LeaveGame it had not read yet): they
  // arrive after the bot left, and there is no game to follow them in.
  if (!game_) {
    ++counters_.relays_outside_game;
    return;
  }
  if (!settings_.decode_relays) return;
  frames::Received r = receivers_.decode(relay.slot, relay.run);
  switch (r.kind) {
    case frames::Received::Kind::Decoded:
      ++counters_.relays_decoded;
      if (std::any_of(relay.run.baselines.begin(), relay.run.baselines.end(),
                      [](const auto& b) { return b.has_value(); }))
        ++counters_.relays_with_baselines;
      if (on_relay) on_relay(*this, RelayEvent{relay.slot, relay.run, r.frames, Clock::now()});
      break;
    case frames::Received::Kind::Ignored: ++counters_.relays_ignored; break;
    case frames::Received::Kind::Failed: ++counters_.relays_failed; break;
  }
}

// A new game membership replaces the old one.
void Bot::joined(const protocol::Joined& joined) {
  clear_game();
  GameView g;
  g.id = joined.game_id;
  g.slot = joined.slot;
  g.attributes = joined.attributes;
  g.phase = joined.phase;
  for (const protocol::PlayerInfo& p : joined.players) g.players[p.slot] = p;
  game_ = std::move(g);
  stream_.reset_acknowledgements();  // a new membership holds none of our frames yet
  last_in_game_send_ = Clock::now();
}

void Bot::player_left(const protocol::PlayerLeft& left) {
  if (game_) {
    for (auto it = game_->players.begin(); it != game_->players.end(); ++it) {
      if (it->second.user_id == left.user_id) {
        receivers_.reset(it->first);
        game_->players.erase(it);
        break;
      }
    }
  }
  skaters_.erase(left.user_id);
}

// A participant answers the tick it was told of with the next one, or
// finishes after the last.
void Bot::tick_complete(const protocol::TickComplete& tick) {
  using protocol::ChallengeState;
  challenge_.completed_ticks.push_back(tick.tick);
  if (challenge_ticks_ && challenge_.participant && challenge_.stage == ChallengeState::started &&
      tick.tick == challenge_.tick && !challenge_.finished_sent) {
    if (challenge_.tick < *challenge_ticks_) {
      ++challenge_.tick;
      send(protocol::ReachedTick{challenge_.tick});
    } else {
      send(protocol::Finished{});
      send(protocol::SubmitResult{challenge_result_});
      challenge_.finished_sent = true;
    }
  }
}

void Bot::handle(protocol::ServerMessage message, Instant now) {
  using namespace protocol;
  // Relays and acknowledgements are the stream's own and are not kept as
  // events.
  if (const auto* run = message.get<FrameRunRelay>()) {
    relay(*run);
    return;
  }
  if (const auto* ack = message.get<FrameAck>()) {
    ++counters_.frame_acks_received;
    stream_.acknowledged(ack->latest, ack->mask);
    return;
  }
  (void)now;
  if (const auto* membership = message.get<Joined>()) {
    joined(*membership);
  } else if (const auto* result = message.get<JoinResult>()) {
    join_result_ = result->code;
  } else if (const auto* joined_player = message.get<PlayerJoined>()) {
    if (game_) {
      receivers_.reset(joined_player->slot);
      game_->players[joined_player->slot] =
          PlayerInfo{joined_player->user_id, joined_player->slot, joined_player->name};
    }
  } else if (const auto* left = message.get<PlayerLeft>()) {
    player_left(*left);
  } else if (const auto* skater = message.get<Skater>()) {
    skaters_[skater->user_id] = skater->skater ? *skater->skater : codec::Bytes{};
  } else if (message.get<InWorld>()) {
    in_world_ = true;
  } else if (const auto* line = message.get<ChatLine>()) {
    chat_lines_.push_back(*line);
  } else if (const auto* list = message.get<LobbyList>()) {
    lobbies_ = *list;
  } else if (const auto* removed = message.get<Removed>()) {
    removed_ = removed->reason;
    clear_game();
  } else if (const auto* pong = message.get<Pong>()) {
    pong_ = pong->stamp;
  } else if (const auto* changed = message.get<AttributesChanged>()) {
    if (game_) game_->attributes = changed->attributes;
  } else if (const auto* privacy = message.get<PrivacyChanged>()) {
    if (game_) game_->attributes.is_private = privacy->is_private;
  } else if (const auto* state = message.get<ChallengeState>()) {
    challenge_state(*state);
  } else if (const auto* tick = message.get<TickComplete>()) {
    tick_complete(*tick);
  } else if (message.get<RoundFinishing>()) {
    challenge_.finishing = true;
  } else if (const auto* results = message.get<ChallengeResults>()) {
    challenge_.results = *results;
    if (game_) game_->phase = 3;
  } else if (message.get<ResultsClosed>()) {
    challenge_.results_closed = true;
  }
  events_.push_back(std::move(message));
  while (events_.size() > settings_.max_events) events_.pop_front();
}

}  // namespace tarvo2::bot
