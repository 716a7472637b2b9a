// The core as a container, and the life of a connection in it: datagrams to
// connections, Connect to accepted connection, messages to the dispatcher,
// sending, dropping, time-outs, the periodic update and its schedule, and
// the closing of connections an IP ban covers.
#include <algorithm>

#include "core_state.hpp"

namespace tarvo2::core {

// ---------------------------------------------------------------------------
// Construction and the loop's entry points
// ---------------------------------------------------------------------------

ServerCore::State::State(const protocol::crypto::Build& build_key, LogSink sink, std::uint64_t seed)
    : log_(std::move(sink)), random_(seed), admission_(build_key) {
  if (!log_) log_ = [](std::string_view) {};
}

std::size_t ServerCore::State::players_online() const {
  std::size_t n = 0;
  for (const auto& [id, c] : connections_.all())
    if (c.user) ++n;
  return n;
}

bool ServerCore::State::may_log(const protocol::SocketAddress& address, Instant now) {
  return address_limits_.admit_line(address.ip.limit_key(), now, log_, game_lines_);
}

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

Connection* ServerCore::State::find_connection(std::uint32_t id) { return connections_.find(id); }

const Connection* ServerCore::State::find_connection(std::uint32_t id) const { return connections_.find(id); }

User* ServerCore::State::user_of(std::uint32_t id) {
  Connection* c = find_connection(id);
  return c && c->user ? &*c->user : nullptr;
}

const User* ServerCore::State::user_of(std::uint32_t id) const {
  const Connection* c = find_connection(id);
  return c && c->user ? &*c->user : nullptr;
}

std::optional<protocol::IpAddress> ServerCore::State::address(std::uint32_t id) const {
  const Connection* c = find_connection(id);
  if (!c) return std::nullopt;
  return moderation::address(c->address);
}

// ---------------------------------------------------------------------------
// Datagrams in
// ---------------------------------------------------------------------------

void ServerCore::State::receive(const protocol::SocketAddress& from, protocol::codec::ByteView d, Instant now) {
  if (!moderation_.ip_bans().empty() && moderation_.ip_bans().contains(from.ip)) return;
  const std::optional<protocol::transport::Header> header = protocol::transport::parse_header(d);
  if (!header) return;
  const auto kind = static_cast<protocol::transport::Kind>(header->kind);
  if (header->version != protocol::transport::protocol_version) {
    // Only a Connect carrying its token is told that the version differs.
    if (kind == protocol::transport::Kind::connect) {
      if (const std::optional<std::uint64_t> token = protocol::transport::read_token(d))
        queue(from, protocol::transport::reject_datagram(*token, protocol::transport::reject_reason::version));
    }
    return;
  }
  switch (kind) {
    case protocol::transport::Kind::connect:
      if (const std::optional<protocol::transport::Connect> request = protocol::transport::parse_connect(d))
        connect(from, *request, now);
      return;
    case protocol::transport::Kind::data: {
      const std::optional<std::uint32_t> id = protocol::transport::read_connection_id(d);
      if (!id) return;
      Connection* c = find_connection(*id);
      if (!c) c = prove(*id, from, d, now);
      if (!c) admission_.answer_late(*id, from, d, out_);
      if (!c || !(c->address == from)) return;
      const protocol::transport::ReceiveResult result = c->endpoint.receive_datagram(d, now);
      if (!result) {
        drop_connection(*id, disconnect::transport, now);
      } else if (*result) {
        // An acknowledgement, an owed acknowledgement or a new round-trip
        // estimate changes what the endpoint has due.
        connections_.schedule().wake(*id, c->schedule_hint);
        note_deadlines(*c);
        drain(*id, now);
      }
      return;
    }
    case protocol::transport::Kind::disconnect: {
      const std::optional<std::uint32_t> id = protocol::transport::read_connection_id(d);
      if (!id) return;
      Connection* c = find_connection(*id);
      if (!c) {
        admission_.forget(*id, from, d);
        return;
      }
      if (!(c->address == from)) return;
      if (c->endpoint.open_disconnect(d)) drop_connection(*id, disconnect::by_client, now);
      return;
    }
    case protocol::transport::Kind::accept:
    case protocol::transport::Kind::reject: return;  // not for the server
  }
  // Unknown kinds are ignored.
}

void ServerCore::State::connect(const protocol::SocketAddress& from, const protocol::transport::Connect& request,
                                Instant now) {
  // A repeated Connect: the Accept was lost; send the very same one. A
  // retry costs no more than the proof check, so it is never held back by
  // its host's budget. Another token from the same address makes a new
  // connection, which replaces the old one once it is proven: a Connect
  // alone, which anyone can send in another's name, closes nothing.
  const ConnectPredecessors before = predecessors(from, request.token);
  if (before.accept) {
    if (proof_holds(from, request)) queue(from, *before.accept);
    return;
  }
  if (!within_host_budget(from, request, now)) return;
  if (before.unproven) admission_.drop(*before.unproven, out_);
  // Connections per host count by limit key: an IPv6 host holds a whole /64,
  // as a household holds one IPv4 address behind its router.
  if (!connections_.has_room(from.ip, before.connection)) {
    queue(from, protocol::transport::reject_datagram(request.token, protocol::transport::reject_reason::refused));
    return;
  }
  send_accept(from, request, now);
}

ServerCore::State::ConnectPredecessors ServerCore::State::predecessors(const protocol::SocketAddress& from,
                                                                       std::uint64_t token) const {
  ConnectPredecessors before;
  if (const Unproven* u = admission_.unproven().at(from)) {
    if (u->token == token) {
      before.accept = &u->accept;
      return before;
    }
    before.unproven = u->id;
  }
  if (auto it = connections_.by_address().find(from); it != connections_.by_address().end()) {
    const Connection* c = find_connection(it->second);
    if (c && c->token == token) {
      before.accept = &c->accept;
      return before;
    }
    before.connection = c != nullptr;
  }
  return before;
}

bool ServerCore::State::proof_holds(const protocol::SocketAddress& from, const protocol::transport::Connect& request) {
  if (admission_.build().verify_connect(request.token, request.client_public, request.proof)) return true;
  queue(from, protocol::transport::reject_datagram(request.token, protocol::transport::reject_reason::bad_proof));
  return false;
}

bool ServerCore::State::within_host_budget(const protocol::SocketAddress& from,
                                           const protocol::transport::Connect& request, Instant now) {
  // Whatever a Connect costs past this point is budgeted per host. A host
  // whose budget is spent gets no answer, and its Connects cost no proof
  // check; only a proven Connect takes from the budget, so that Connects
  // forged in another's name without the build key cannot spend it.
  const protocol::IpAddress key = from.ip.limit_key();
  if (address_limits_.connects_spent(key, now)) return false;
  if (!proof_holds(from, request)) return false;
  return address_limits_.admit_connect(key, now, log_);
}

void ServerCore::State::send_accept(const protocol::SocketAddress& from, const protocol::transport::Connect& request,
                                    Instant now) {
  const std::uint64_t token = request.token;
  std::shared_ptr<const protocol::crypto::Handshake> keys = admission_.server_keys(now);
  if (!keys) {
    log_("no system random source: a connection refused");
    queue(from, protocol::transport::reject_datagram(token, protocol::transport::reject_reason::refused));
    return;
  }
  const std::uint32_t id =
      connections_.new_id([this](std::uint32_t candidate) { return admission_.unproven().contains(candidate); });
  const protocol::crypto::Proof accept_proof =
      admission_.build().accept_proof(token, id, request.client_public, keys->public_key());
  protocol::codec::Bytes accept = protocol::transport::accept_datagram(token, id, keys->public_key(), accept_proof);
  queue(from, accept);
  Unproven entry{id, from, token, request.client_public, std::move(keys), std::move(accept), now, std::nullopt, false};
  admission_.add(std::move(entry), out_);
}

// ---------------------------------------------------------------------------
// Proof of the return path
// ---------------------------------------------------------------------------

Connection* ServerCore::State::prove(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d,
                                     Instant now) {
  std::optional<Unproven> opened = admission_.prove(id, from, d);
  if (!opened) return nullptr;
  Unproven& proven = *opened;
  bool replacing = false;
  if (auto it = connections_.by_address().find(from); it != connections_.by_address().end())
    replacing = connections_.contains(it->second);
  if (!connections_.has_room(from.ip, replacing)) {
    // Others were proven first and took the room left.
    admission_.let_go(proven, out_);
    return nullptr;
  }
  if (replacing) drop_connection(connections_.by_address().at(from), disconnect::transport, now);
  Connection c(id, std::move(*proven.session), now, from, proven.token, std::move(proven.accept));
  c.connected_at = proven.accepted_at;
  Connection& made = establish(id, std::move(c));
  if (may_log(from, now)) log_("connection " + std::to_string(id) + " from " + from.to_string());
  return &made;
}

Connection& ServerCore::State::establish(std::uint32_t id, Connection c) {
  if (connections_.contains(id)) remove_connection(id);
  Connection& made = connections_.insert(id, std::move(c));
  note_deadlines(made);
  return made;
}

void ServerCore::State::drain(std::uint32_t id, Instant now) {
  // The buffer of the message handled last goes back to the endpoint on the
  // next turn, once the connection is known to be still there.
  std::optional<protocol::codec::Bytes> spent;
  for (;;) {
    Connection* c = find_connection(id);
    if (!c) return;
    if (spent) {
      c->endpoint.recycle(std::move(*spent));
      spent.reset();
    }
    bool reliable = true;
    std::optional<protocol::codec::Bytes> payload = c->endpoint.take_reliable();
    if (!payload) {
      reliable = false;
      payload = c->endpoint.take_unreliable();
      if (!payload) return;
    }
    protocol::codec::Result<protocol::ClientMessage> message = protocol::ClientMessage::decode(*payload);
    if (!message) {
      if (may_log(c->address, now))
        log_("connection " + std::to_string(id) + " sent a message that does not decode (" + message.error().display() +
             "): dropped");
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

void ServerCore::State::send(std::uint32_t id, const protocol::ServerMessage& message) {
  Connection* c = find_connection(id);
  if (!c) return;
  outgoing(*c).send_reliable(encode(message));
}

void ServerCore::State::send_unreliable(std::uint32_t id, const protocol::ServerMessage& message) {
  Connection* c = find_connection(id);
  if (!c) return;
  deliver_unreliable(*c, encode(message));
}

void ServerCore::State::deliver_unreliable(Connection& c, protocol::codec::ByteView bytes) {
  protocol::transport::Endpoint& e = outgoing(c);
  if (!e.send_unreliable(bytes)) e.send_reliable(bytes);
}

bool ServerCore::State::deliver_shared(Connection& c, const protocol::transport::SharedMessage& message) {
  protocol::transport::Endpoint& e = outgoing(c);
  return e.send_shared(message) || e.send_reliable(*message);
}

void ServerCore::State::broadcast(std::uint32_t game_id, const protocol::ServerMessage& message,
                                  std::optional<std::uint64_t> except) {
  const Game* g = find_game(game_id);
  if (!g) return;
  std::array<std::uint32_t, limits::max_slots> receivers{};
  std::size_t n = 0;
  for (const Member& m : g->members) {
    if (except && m.user == *except) continue;
    if (n < receivers.size()) receivers[n++] = m.connection;
  }
  send_to(std::span(receivers).first(n), message);
}

void ServerCore::State::send_to(std::span<const std::uint32_t> receivers, const protocol::ServerMessage& message) {
  if (receivers.empty()) return;
  const protocol::codec::Bytes& bytes = encode(message);
  for (std::uint32_t id : receivers)
    if (Connection* c = find_connection(id)) outgoing(*c).send_reliable(bytes);
}

// ---------------------------------------------------------------------------
// Dropping
// ---------------------------------------------------------------------------

std::optional<Connection> ServerCore::State::remove_connection(std::uint32_t id) {
  std::optional<Connection> removed = connections_.remove(id);
  if (!removed) return std::nullopt;
  if (player_hook_ && removed->user) player_hook_(removed->user->id, false);
  return removed;
}

void ServerCore::State::drop_connection(std::uint32_t id, std::uint8_t reason, Instant now) {
  leave_game(id, reason, now);
  std::optional<Connection> c = remove_connection(id);
  if (!c) return;
  if (std::optional<protocol::codec::Bytes> bye = c->endpoint.disconnect_datagram(reason))
    queue(c->address, std::move(*bye));
  connections_.count_closed(reason);
  if (may_log(c->address, now))
    log_("connection " + std::to_string(id) + " closed (reason " + std::to_string(reason) + ")");
}

void ServerCore::State::mark_alive(std::uint32_t id, std::uint64_t user, Instant now) {
  const User* u = user_of(id);
  if (!u || !u->game) return;
  Game* g = find_game(*u->game);
  if (!g) return;
  if (Member* m = g->member(user)) {
    m->last_alive = now;
    note_alive(now);
  }
}

void ServerCore::State::note_alive(Instant last_alive) { games_.note_alive(last_alive); }

// ---------------------------------------------------------------------------
// Periodic work
// ---------------------------------------------------------------------------

void ServerCore::State::update(Instant now) {
  // Nothing to collect before timeouts_due(): no need to look at every
  // connection.
  if (now >= connections_.timeouts_due()) drop_timed_out(now);
  admission_.expire(now, out_);

  address_limits_.update(now, log_);
  game_lines_.update(now, log_);
  relay_.work_shares().update(now);

  // Ascending ids; the next game is looked up afresh after each step, so a
  // step may change the map.
  for (std::optional<std::uint32_t> id = games_.first(); id; id = games_.first_after(*id)) advance(*id, now);

  // A member is kicked once now - last_alive reaches the limit, so nobody is
  // before idle_due(), the earliest of those instants.
  if (now >= games_.idle_due()) kick_idle(now);

  poll_scheduled(now);
  drop_overflowing(now);
}

void ServerCore::State::kick_idle(Instant now) {
  std::vector<std::pair<std::uint32_t, std::string>> idle;
  games_.forget_idle();
  for (const auto& [id, g] : games_.all()) {
    for (const Member& m : g.members) {
      if (whole_seconds(m.last_alive, now) >= limits::member_timeout_s) {
        idle.emplace_back(m.connection, m.name);
      } else {
        note_alive(m.last_alive);
      }
    }
  }
  for (const auto& [connection, name] : idle) {
    if (may_log_game(connection, now))
      log_(name + " sent nothing for " + std::to_string(limits::member_timeout_s) + " s: kicked for inactivity");
    send(connection, protocol::Removed{protocol::Removed::inactivity});
    leave_game(connection, leave::inactive, now);
  }
}

void ServerCore::State::drop_timed_out(Instant now) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, c] : connections_.all()) {
    const std::optional<Instant> unacked = c.endpoint.oldest_queued();
    if (whole_seconds(c.endpoint.last_received, now) >= limits::connection_timeout_s ||
        (unacked && whole_seconds(*unacked, now) >= limits::connection_timeout_s))
      ids.push_back(id);
  }
  for (std::uint32_t id : ids) drop_connection(id, disconnect::transport, now);

  // The survivors of both scans give the next instant worth looking again.
  connections_.forget_deadlines();
  ids.clear();
  for (const auto& [id, c] : connections_.all()) {
    if (!c.user && whole_seconds(c.connected_at, now) >= limits::sign_in_deadline_s) {
      ids.push_back(id);
    } else {
      note_deadlines(c);
    }
  }
  for (std::uint32_t id : ids) {
    if (const Connection* c = find_connection(id); c && may_log(c->address, now))
      log_("connection " + std::to_string(id) + " never signed in: dropped");
    drop_connection(id, disconnect::not_signed_in, now);
  }
}

// ---------------------------------------------------------------------------
// What update has to look at
// ---------------------------------------------------------------------------
//
// update polls only the endpoints that may have something to send (see
// PollSchedule). Likewise the deadlines of the time-out scans only move
// later as a connection lives (last_received and the oldest unacknowledged
// piece's first send only grow while time does, a user once given is never
// taken back), so the scans wait for the earliest of them; whatever could
// bring one closer (a new connection, a datagram received, a piece sent for
// the first time) lowers that instant again, so that time driven backwards
// by hand is followed too.

protocol::transport::Endpoint& ServerCore::State::outgoing(Connection& c) {
  connections_.schedule().wake(c.endpoint.id, c.schedule_hint);
  return c.endpoint;
}

void ServerCore::State::note_deadlines(const Connection& c) { connections_.note_deadlines(c); }

void ServerCore::State::poll_scheduled(Instant now) {
  for (std::size_t i = 0; i < connections_.schedule().size();) {
    if (now < connections_.schedule()[i].due) {
      ++i;
      continue;
    }
    Connection* c = find_connection(connections_.schedule()[i].id);
    if (!c) {
      // Not in the table (it cannot happen: every removal takes its entry
      // out); the last entry moves here and is looked at next.
      connections_.schedule().remove(connections_.schedule()[i].id);
      continue;
    }
    c->schedule_hint = i;
    out_.poll(c->endpoint, c->address, now);
    connections_.schedule()[i].due = c->endpoint.poll_due();
    note_deadlines(*c);  // a piece queued or sent for the first time
    if (c->endpoint.overflowed()) connections_.note_overflowing(connections_.schedule()[i].id);
    ++i;
  }
}

Instant ServerCore::State::next_deadline() const {
  Instant due = std::min({connections_.schedule().earliest(), connections_.timeouts_due(), games_.idle_due(),
                          admission_.unproven().next_expiry(), game_lines_.next_due()});
  return std::min(due, games_.next_deadline());
}

// ---------------------------------------------------------------------------
// Ban lists
// ---------------------------------------------------------------------------

std::size_t ServerCore::State::close_banned(Instant now) {
  if (moderation_.ip_bans().empty()) return 0;
  for (std::uint32_t id : admission_.unproven().ids()) {
    const Unproven* u = admission_.unproven().find(id);
    if (u && moderation_.ip_bans().contains(u->address.ip)) admission_.unproven().take(id);
  }
  std::vector<std::uint32_t> ids;
  for (const auto& [id, c] : connections_.all())
    if (moderation_.ip_bans().contains(c.address.ip)) ids.push_back(id);
  std::size_t closed = 0;
  for (std::uint32_t id : ids) {
    leave_game(id, leave::ip_banned, now);
    std::optional<Connection> c = remove_connection(id);
    if (!c) continue;
    ++closed;
    // No Disconnect: the peer learns nothing, and its later datagrams are
    // ignored because its address is banned.
    log_("connection " + std::to_string(id) + " from " + c->address.to_string() + " closed: its address is banned");
  }
  return closed;
}

std::size_t ServerCore::State::disconnect_all(std::uint8_t reason, Instant now) {
  // Clients still to prove their return path hold an Accept too: they are
  // told as well, and counted.
  std::size_t told = 0;
  for (std::uint32_t id : admission_.unproven().ids()) {
    if (std::optional<Unproven> u = admission_.unproven().take(id)) {
      UnprovenPool::exchange(*u, admission_.build());
      if (std::optional<protocol::codec::Bytes> bye = UnprovenPool::farewell(*u, reason)) {
        queue(u->address, std::move(*bye));
        ++told;
      }
    }
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, c] : connections_.all()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (std::uint32_t id : ids) drop_connection(id, reason, now);
  return told + ids.size();
}

}  // namespace tarvo2::core
