// The core as a container, and the life of a connection in it: datagrams to
// connections, Connect to accepted connection, messages to the dispatcher,
// sending, dropping, time-outs, the periodic update, and the IP-ban refresh
// that closes banned connections.
#include <algorithm>
#include <cstdio>

#include "server.hpp"

namespace tarvo2::server {

namespace {

std::uint64_t read_le64(codec::ByteView d, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t(d[at + i]) << (8 * i);
  return v;
}

std::uint32_t read_le32(codec::ByteView d, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t(d[at + i]) << (8 * i);
  return v;
}

bool system_u64(std::uint64_t& out) {
  std::array<std::uint8_t, 8> bytes{};
  if (!crypto::random_bytes(bytes)) return false;
  out = read_le64(bytes, 0);
  return true;
}

}  // namespace

std::string hex16(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

// ---------------------------------------------------------------------------
// Small records
// ---------------------------------------------------------------------------

bool TokenBucket::take(float rate, float cap, Instant now) {
  float seconds = 0.0f;
  if (now > refilled_at) {
    const auto elapsed = now - refilled_at;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
  }
  tokens = std::min(tokens + seconds * rate, cap);
  refilled_at = now;
  if (tokens >= 1.0f) {
    tokens -= 1.0f;
    return true;
  }
  return false;
}

std::uint64_t Random::step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::uint32_t Random::next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

std::uint64_t Random::next_u64() {
  std::uint64_t v = 0;
  if (system_u64(v)) return v;
  state = step(state);
  return state;
}

Connection::Connection(std::uint32_t id, crypto::Session session, Instant now, const SocketAddress& peer,
                       std::uint64_t connect_token, codec::Bytes accept_datagram)
    : endpoint(id, std::move(session), now),
      connected_at(now),
      address(peer),
      token(connect_token),
      accept(std::move(accept_datagram)),
      frame_budget(TokenBucket::full(budgets::frame.cap, now)),
      reliable_budget(TokenBucket::full(budgets::reliable.cap, now)),
      join_budget(TokenBucket::full(budgets::join.cap, now)),
      list_budget(TokenBucket::full(budgets::list.cap, now)) {}

// ---------------------------------------------------------------------------
// Construction and the loop's entry points
// ---------------------------------------------------------------------------

ServerCore::ServerCore(const crypto::Build& build_key, LogSink sink, std::uint64_t seed)
    : log(std::move(sink)), build(build_key), random(seed) {
  if (!log) log = [](std::string_view) {};
}

void ServerCore::set_words(tarvo2::words::WordList list) { words = std::move(list); }

void ServerCore::set_bans(moderation::BanList chat_shadowbans, moderation::BanList banned_ips) {
  shadowbans = std::move(chat_shadowbans);
  ip_bans = std::move(banned_ips);
  bans_refreshed_at.reset();
}

Outbox ServerCore::take_outbox() {
  Outbox taken;
  taken.swap(outbox);
  return taken;
}

void ServerCore::reclaim(Outbox& sent) {
  for (auto& [to, datagram] : sent) {
    if (spare_datagrams_.size() >= max_spare_datagrams) break;
    if (datagram.capacity() == 0 || datagram.capacity() > transport::max_datagram) continue;
    spare_datagrams_.push_back(std::move(datagram));
  }
  sent.clear();
}

std::size_t ServerCore::players_online() const {
  std::size_t n = 0;
  for (const auto& [id, c] : connections)
    if (c.user) ++n;
  return n;
}

void ServerCore::queue(const SocketAddress& to, codec::Bytes datagram) {
  outbox.emplace_back(to, std::move(datagram));
}

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

Connection* ServerCore::find_connection(std::uint32_t id) {
  auto it = connections.find(id);
  return it == connections.end() ? nullptr : &it->second;
}

const Connection* ServerCore::find_connection(std::uint32_t id) const {
  auto it = connections.find(id);
  return it == connections.end() ? nullptr : &it->second;
}

User* ServerCore::user_of(std::uint32_t id) {
  Connection* c = find_connection(id);
  return c && c->user ? &*c->user : nullptr;
}

const User* ServerCore::user_of(std::uint32_t id) const {
  const Connection* c = find_connection(id);
  return c && c->user ? &*c->user : nullptr;
}

Game* ServerCore::find_game(std::uint32_t id) {
  auto it = games.find(id);
  return it == games.end() ? nullptr : &it->second;
}

const Game* ServerCore::find_game(std::uint32_t id) const {
  auto it = games.find(id);
  return it == games.end() ? nullptr : &it->second;
}

std::optional<IpAddress> ServerCore::address(std::uint32_t id) const {
  const Connection* c = find_connection(id);
  if (!c) return std::nullopt;
  return moderation::address(c->address);
}

// ---------------------------------------------------------------------------
// Datagrams in
// ---------------------------------------------------------------------------

void ServerCore::receive(const SocketAddress& from, codec::ByteView d, Instant now) {
  if (!ip_bans.empty() && ip_bans.contains(from.ip)) return;
  if (d.size() < transport::header_size || d[0] != transport::magic0 || d[1] != transport::magic1) return;
  const std::uint8_t kind = d[3];
  if (d[2] != transport::protocol_version) {
    // Only a Connect carrying its token is told that the version differs.
    if (kind == static_cast<std::uint8_t>(transport::Kind::connect) && d.size() >= 12)
      queue(from, transport::reject_datagram(read_le64(d, 4), transport::reject_reason::version));
    return;
  }
  switch (kind) {
    case static_cast<std::uint8_t>(transport::Kind::connect): {
      if (d.size() < transport::connect_size) return;
      crypto::PublicKey key{};
      std::copy_n(d.begin() + 12, key.size(), key.begin());
      connect(from, read_le64(d, 4), key, d.subspan(44, crypto::proof_size), now);
      return;
    }
    case static_cast<std::uint8_t>(transport::Kind::data): {
      if (d.size() < transport::sealed_header_size) return;
      const std::uint32_t id = read_le32(d, 4);
      Connection* c = find_connection(id);
      if (!c || !(c->address == from)) return;
      const transport::ReceiveResult result = c->endpoint.receive_datagram(d, now);
      if (!result) {
        drop_connection(id, disconnect::transport, now);
      } else if (*result) {
        // An acknowledgement, an owed acknowledgement or a new round-trip
        // estimate changes what the endpoint has due.
        wake(*c);
        note_deadlines(*c);
        drain(id, now);
      }
      return;
    }
    case static_cast<std::uint8_t>(transport::Kind::disconnect): {
      if (d.size() < transport::sealed_header_size) return;
      const std::uint32_t id = read_le32(d, 4);
      Connection* c = find_connection(id);
      if (!c || !(c->address == from)) return;
      if (c->endpoint.open_disconnect(d)) drop_connection(id, disconnect::by_client, now);
      return;
    }
    default:
      return;  // Accept, Reject and unknown kinds are not for the server
  }
}

void ServerCore::connect(const SocketAddress& from, std::uint64_t token, const crypto::PublicKey& client_key,
                         codec::ByteView proof, Instant now) {
  if (!build.verify_connect(token, client_key, proof)) {
    queue(from, transport::reject_datagram(token, transport::reject_reason::bad_proof));
    return;
  }
  if (auto it = by_address.find(from); it != by_address.end()) {
    const std::uint32_t existing = it->second;
    Connection* c = find_connection(existing);
    if (c && c->token == token) {
      // A repeated Connect: the Accept was lost; send the very same one.
      queue(from, c->accept);
      return;
    }
    drop_connection(existing, disconnect::transport, now);
  }
  if (connections.size() >= limits::max_connections) {
    queue(from, transport::reject_datagram(token, transport::reject_reason::refused));
    return;
  }
  std::size_t same_ip = 0;
  for (const auto& [id, c] : connections)
    if (c.address.ip == from.ip) ++same_ip;
  if (same_ip >= limits::max_connections_per_ip) {
    queue(from, transport::reject_datagram(token, transport::reject_reason::refused));
    return;
  }
  std::optional<crypto::Handshake> handshake = crypto::Handshake::generate();
  if (!handshake) {
    log("no system random source: a connection refused");
    queue(from, transport::reject_datagram(token, transport::reject_reason::refused));
    return;
  }
  const std::uint32_t id =
      next_id(next_connection_id, [this](std::uint32_t candidate) { return connections.contains(candidate); });
  std::optional<crypto::Session> session = crypto::Session::server(*handshake, build, client_key, token, id);
  if (!session) return;  // a low-order client key: no answer; the handshake wipes itself
  const crypto::Proof accept_proof = build.accept_proof(token, id, client_key, handshake->public_key());
  codec::Bytes accept = transport::accept_datagram(token, id, handshake->public_key(), accept_proof);
  const auto made = connections.try_emplace(id, id, std::move(*session), now, from, token, accept).first;
  by_address[from] = id;
  schedule(id);
  note_deadlines(made->second);
  queue(from, std::move(accept));
  log("connection " + std::to_string(id) + " from " + from.to_string());
}

void ServerCore::drain(std::uint32_t id, Instant now) {
  // The buffer of the message handled last goes back to the endpoint on the
  // next turn, once the connection is known to be still there.
  std::optional<codec::Bytes> spent;
  for (;;) {
    Connection* c = find_connection(id);
    if (!c) return;
    if (spent) {
      c->endpoint.recycle(std::move(*spent));
      spent.reset();
    }
    bool reliable = true;
    std::optional<codec::Bytes> payload = c->endpoint.take_reliable();
    if (!payload) {
      reliable = false;
      payload = c->endpoint.take_unreliable();
      if (!payload) return;
    }
    codec::Result<protocol::ClientMessage> message = protocol::ClientMessage::decode(*payload);
    if (!message) {
      log("connection " + std::to_string(id) + " sent a message that does not decode (" +
          message.error().display() + "): dropped");
      drop_connection(id, disconnect::transport, now);
      return;
    }
    handle(id, std::move(*message), reliable, now);
    spent = std::move(payload);
  }
}

// ---------------------------------------------------------------------------
// Datagrams and messages out
// ---------------------------------------------------------------------------

const codec::Bytes& ServerCore::encode(const protocol::ServerMessage& message) {
  codec::Writer w(std::move(scratch_));
  message.encode(w);
  scratch_ = std::move(w).into_bytes();
  return scratch_;
}

void ServerCore::send(std::uint32_t id, const protocol::ServerMessage& message) {
  Connection* c = find_connection(id);
  if (!c) return;
  outgoing(*c).send_reliable(encode(message));
}

void ServerCore::send_unreliable(std::uint32_t id, const protocol::ServerMessage& message) {
  Connection* c = find_connection(id);
  if (!c) return;
  deliver_unreliable(*c, encode(message));
}

void ServerCore::deliver_unreliable(Connection& c, codec::ByteView bytes) {
  transport::Endpoint& e = outgoing(c);
  if (!e.send_unreliable(bytes)) e.send_reliable(bytes);
}

void ServerCore::broadcast(std::uint32_t game_id, const protocol::ServerMessage& message,
                           std::optional<std::uint64_t> except) {
  const Game* g = find_game(game_id);
  if (!g) return;
  std::array<std::uint32_t, limits::max_slots> receivers{};
  std::size_t n = 0;
  for (const Member& m : g->members) {
    if (except && m.user == *except) continue;
    if (n < receivers.size()) receivers[n++] = m.connection;
  }
  if (n == 0) return;
  const codec::Bytes& bytes = encode(message);
  for (std::size_t i = 0; i < n; ++i)
    if (Connection* c = find_connection(receivers[i])) outgoing(*c).send_reliable(bytes);
}

// ---------------------------------------------------------------------------
// Dropping
// ---------------------------------------------------------------------------

std::optional<Connection> ServerCore::remove_connection(std::uint32_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return std::nullopt;
  std::optional<Connection> removed(std::move(it->second));
  connections.erase(it);
  if (auto a = by_address.find(removed->address); a != by_address.end() && a->second == id) by_address.erase(a);
  unschedule(id);
  return removed;
}

void ServerCore::drop_connection(std::uint32_t id, std::uint8_t reason, Instant now) {
  leave_game(id, reason, now);
  std::optional<Connection> c = remove_connection(id);
  if (!c) return;
  if (std::optional<codec::Bytes> bye = c->endpoint.disconnect_datagram(reason)) queue(c->address, std::move(*bye));
  log("connection " + std::to_string(id) + " closed (reason " + std::to_string(reason) + ")");
}

void ServerCore::mark_alive(std::uint32_t id, std::uint64_t user, Instant now) {
  const User* u = user_of(id);
  if (!u || !u->game) return;
  Game* g = find_game(*u->game);
  if (!g) return;
  if (Member* m = g->member(user)) {
    m->last_alive = now;
    note_alive(now);
  }
}

void ServerCore::note_alive(Instant last_alive) {
  idle_due_ = std::min(idle_due_, last_alive + std::chrono::seconds(limits::member_timeout_s));
}

std::size_t ServerCore::member_count() const {
  std::size_t n = 0;
  for (const auto& [id, g] : games) n += g.members.size();
  return n;
}

// ---------------------------------------------------------------------------
// Periodic work
// ---------------------------------------------------------------------------

void ServerCore::update(Instant now) {
  if (!bans_refreshed_at || whole_seconds(*bans_refreshed_at, now) >= limits::ban_refresh_s) refresh_bans(now);

  if (schedule_stale_ || poll_schedule_.size() != connections.size()) resync_schedule();

  // Nothing to collect before timeouts_due_: no need to look at every
  // connection.
  if (now >= timeouts_due_) drop_timed_out(now);

  // Ascending ids; the next game is looked up afresh after each step, so a
  // step may change the map.
  for (auto it = games.begin(); it != games.end();) {
    const std::uint32_t id = it->first;
    advance(id, now);
    it = games.upper_bound(id);
  }

  // A member is kicked once now - last_alive reaches the limit, so nobody is
  // before idle_due_, the earliest of those instants.
  if (now >= idle_due_ || member_count() != idle_scan_members_) kick_idle(now);

  poll_scheduled(now);
}

void ServerCore::kick_idle(Instant now) {
  std::vector<std::pair<std::uint32_t, std::string>> idle;
  idle_due_ = Instant::max();
  for (const auto& [id, g] : games) {
    for (const Member& m : g.members) {
      if (whole_seconds(m.last_alive, now) >= limits::member_timeout_s) {
        idle.emplace_back(m.connection, m.name);
      } else {
        note_alive(m.last_alive);
      }
    }
  }
  for (const auto& [connection, name] : idle) {
    log(name + " sent nothing for " + std::to_string(limits::member_timeout_s) + " s: kicked for inactivity");
    send(connection, protocol::Removed{protocol::Removed::inactivity});
    leave_game(connection, leave::inactive, now);
  }
  idle_scan_members_ = member_count();
}

void ServerCore::drop_timed_out(Instant now) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, c] : connections) {
    const std::optional<Instant> unacked = c.endpoint.oldest_unacked_sent();
    if (whole_seconds(c.endpoint.last_received, now) >= limits::connection_timeout_s ||
        (unacked && whole_seconds(*unacked, now) >= limits::connection_timeout_s))
      ids.push_back(id);
  }
  for (std::uint32_t id : ids) drop_connection(id, disconnect::transport, now);

  // The survivors of both scans give the next instant worth looking again.
  timeouts_due_ = Instant::max();
  ids.clear();
  for (const auto& [id, c] : connections) {
    if (!c.user && whole_seconds(c.connected_at, now) >= limits::sign_in_deadline_s) {
      ids.push_back(id);
    } else {
      note_deadlines(c);
    }
  }
  for (std::uint32_t id : ids) {
    log("connection " + std::to_string(id) + " never signed in: dropped");
    drop_connection(id, disconnect::not_signed_in, now);
  }
}

// ---------------------------------------------------------------------------
// What update has to look at
// ---------------------------------------------------------------------------
//
// Polling an endpoint that has nothing due sends nothing and changes
// nothing, so update polls only those that may have something: the ones
// woken since their last poll (something queued for them, a datagram
// received) and the ones whose poll_due has come. Likewise the deadlines of
// the time-out scans only move later as a connection lives (last_received
// and the oldest unacknowledged piece's first send only grow while time
// does, a user once given is never taken back), so the scans wait for the
// earliest of them; whatever could bring one closer (a new connection, a
// datagram received, a piece sent for the first time) lowers that instant
// again, so that time driven backwards by hand is followed too.

transport::Endpoint& ServerCore::outgoing(Connection& c) {
  wake(c);
  return c.endpoint;
}

void ServerCore::wake(Connection& c) {
  const std::uint32_t id = c.endpoint.id;
  if (c.schedule_hint < poll_schedule_.size() && poll_schedule_[c.schedule_hint].id == id) {
    poll_schedule_[c.schedule_hint].due = Instant::min();
  } else if (auto it = schedule_slot_.find(id); it != schedule_slot_.end()) {
    c.schedule_hint = it->second;
    poll_schedule_[it->second].due = Instant::min();
  } else {
    schedule_stale_ = true;  // a connection put into the table by hand
  }
}

void ServerCore::note_deadlines(const Connection& c) {
  Instant since = c.endpoint.last_received;
  if (const std::optional<Instant> unacked = c.endpoint.oldest_unacked_sent()) since = std::min(since, *unacked);
  // A whole-second age of n or more is an elapsed time of at least n s.
  Instant due = since + std::chrono::seconds(limits::connection_timeout_s);
  if (!c.user) due = std::min(due, c.connected_at + std::chrono::seconds(limits::sign_in_deadline_s));
  timeouts_due_ = std::min(timeouts_due_, due);
}

void ServerCore::schedule(std::uint32_t id) {
  if (auto it = schedule_slot_.find(id); it != schedule_slot_.end()) {
    poll_schedule_[it->second].due = Instant::min();
    return;
  }
  schedule_slot_.emplace(id, poll_schedule_.size());
  poll_schedule_.push_back(PollEntry{Instant::min(), id});
}

void ServerCore::unschedule(std::uint32_t id) {
  auto it = schedule_slot_.find(id);
  if (it == schedule_slot_.end()) return;
  const std::size_t slot = it->second;
  schedule_slot_.erase(it);
  if (slot + 1 != poll_schedule_.size()) {
    poll_schedule_[slot] = poll_schedule_.back();
    schedule_slot_[poll_schedule_[slot].id] = slot;
  }
  poll_schedule_.pop_back();
}

void ServerCore::poll_scheduled(Instant now) {
  for (std::size_t i = 0; i < poll_schedule_.size();) {
    if (now < poll_schedule_[i].due) {
      ++i;
      continue;
    }
    Connection* c = find_connection(poll_schedule_[i].id);
    if (!c) {
      // Erased by hand (the next update looks for one put in its place);
      // the last entry moves here and is looked at next.
      unschedule(poll_schedule_[i].id);
      schedule_stale_ = true;
      continue;
    }
    c->schedule_hint = i;
    polled_.clear();
    c->endpoint.poll(now, polled_, &spare_datagrams_);
    for (codec::Bytes& d : polled_) queue(c->address, std::move(d));
    poll_schedule_[i].due = c->endpoint.poll_due();
    note_deadlines(*c);  // a piece sent for the first time
    ++i;
  }
}

void ServerCore::resync_schedule() {
  std::erase_if(poll_schedule_, [this](const PollEntry& e) { return !connections.contains(e.id); });
  schedule_slot_.clear();
  for (std::size_t i = 0; i < poll_schedule_.size(); ++i) schedule_slot_.emplace(poll_schedule_[i].id, i);
  for (const auto& [id, c] : connections)
    if (!schedule_slot_.contains(id)) schedule(id);
  // The deadlines of those added are unknown: the scans look at every
  // connection again.
  timeouts_due_ = Instant::min();
  schedule_stale_ = false;
}

// ---------------------------------------------------------------------------
// Ban lists
// ---------------------------------------------------------------------------

void ServerCore::refresh_bans(Instant now) {
  bans_refreshed_at = now;
  if (std::optional<std::string> message = shadowbans.refresh()) log(*message);
  if (std::optional<std::string> message = ip_bans.refresh()) {
    log(*message);
    close_banned(now);
  }
}

std::size_t ServerCore::close_banned(Instant now) {
  if (ip_bans.empty()) return 0;
  std::vector<std::uint32_t> ids;
  for (const auto& [id, c] : connections)
    if (ip_bans.contains(c.address.ip)) ids.push_back(id);
  std::size_t closed = 0;
  for (std::uint32_t id : ids) {
    leave_game(id, leave::ip_banned, now);
    std::optional<Connection> c = remove_connection(id);
    if (!c) continue;
    ++closed;
    // No Disconnect: the peer learns nothing, and its later datagrams are
    // ignored because its address is banned.
    log("connection " + std::to_string(id) + " from " + c->address.to_string() + " closed: its address is banned");
  }
  return closed;
}

}  // namespace tarvo2::server
