/*
 * Drives clients and the server core in-process, with time moving only when advance moves it. pass
 * is the single step: each peer's due keep-alive and datagrams go into core.receive, core.update
 * runs, and the outbox goes to the newest peer at each address or into unrouted. settle repeats
 * passes at one instant, and connect, player and send build on it, so each returns once the
 * conversation has gone quiet.
 */
#include "core_harness.hpp"

#include <algorithm>

#include "core_access.hpp"

namespace tarvo2::harness {

// A fixed key, the same for every harness, so clients made from core.build() match the core built
// with it.
protocol::crypto::Build test_build() {
  protocol::crypto::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return protocol::crypto::Build(key);
}

namespace {
// Always marks the challenge as specific and asks for version "1.0".
protocol::PlayNow play_now(protocol::PlayNowMode mode, std::uint8_t challenge_type, std::uint64_t challenge_id,
                           bool create_new) {
  protocol::PlayNow create;
  create.mode = mode;
  create.challenge_type = challenge_type;
  create.specific_challenge = true;
  create.challenge_id = challenge_id;
  create.create_new = create_new;
  create.version = "1.0";
  return create;
}
}  // namespace

protocol::PlayNow freeskate_game(std::uint64_t challenge_id, bool create_new) {
  return play_now(protocol::PlayNowMode::Freeskate, 8, challenge_id, create_new);
}

protocol::PlayNow custom_game(std::uint64_t challenge_id, bool create_new, std::uint8_t challenge_type) {
  return play_now(protocol::PlayNowMode::Custom, challenge_type, challenge_id, create_new);
}

protocol::SocketAddress address_v4(std::uint8_t host, std::uint16_t port, std::uint8_t first) {
  protocol::SocketAddress a;
  a.ip = protocol::IpAddress::v4(first, 0, 0, host);
  a.port = port;
  return a;
}

namespace {

std::shared_ptr<std::vector<std::string>> make_lines() { return std::make_shared<std::vector<std::string>>(); }

}  // namespace

// lines_ must exist before core because the core's log lambda captures it, which its earlier
// declaration ensures; harness time starts 1000 hours after Instant{}.
CoreHarness::CoreHarness(std::uint64_t seed)
    : lines_(make_lines()),
      core(
          test_build(), [lines = lines_](std::string_view line) { lines->emplace_back(line); }, seed),
      now(core::Instant{} + std::chrono::hours(1000)) {}

// Shares the core's vector, so host lines and core lines interleave in one log.
core::LogSink CoreHarness::log_sink() const {
  return [lines = lines_](std::string_view line) { lines->emplace_back(line); };
}

// Returns whether any datagram moved in either direction, which is how settle knows when to stop.
bool CoreHarness::pass() {
  bool moved = false;
  for (Peer& p : peers) {
    // Only a signed-in, connected peer with keep_alive set sends, at most once per second of
    // harness time.
    if (p.keep_alive && p.client.user_id && p.client.connected() &&
        now - p.last_keep_alive >= std::chrono::seconds(1)) {
      p.client.send(protocol::KeepAlive{}, false);
      p.last_keep_alive = now;
    }
    for (const protocol::codec::Bytes& d : p.client.poll(now)) {
      moved = true;
      core.receive(p.address, d, now);
    }
  }
  core.update(now);
  core::Outbox sent = core.take_outbox();
  for (auto& [to, d] : sent) {
    moved = true;
    // The newest peer at an address gets its datagrams (a reconnect from the
    // same address replaces the older client).
    auto it = std::find_if(peers.rbegin(), peers.rend(), [&](const Peer& p) { return p.address == to; });
    if (it == peers.rend()) {
      unrouted.emplace_back(to, std::move(d));
    } else {
      it->client.receive(d, now);
    }
  }
  // As the loop does: the next datagrams are sealed into this storage.
  core.reclaim(sent);
  return moved;
}

void CoreHarness::settle() {
  // Stops at the first pass where nothing moved, and after 16 passes at most, so a conversation
  // that never quiets cannot hang a test.
  for (int i = 0; i < 16; ++i)
    if (!pass()) return;
}

// Each step moves now by at most step and then settles: 120 ms in 50 ms steps settles at +50, +100
// and +120. A total of zero or less does nothing.
void CoreHarness::advance(std::chrono::milliseconds total, std::chrono::milliseconds step) {
  while (total.count() > 0) {
    const auto d = std::min(total, step);
    now += d;
    total -= d;
    settle();
  }
}

CoreHarness::Peer& CoreHarness::connect_unproven(const protocol::SocketAddress& address) {
  std::optional<client::Client> c = client::Client::create(core.build());
  // peers is a deque, so the returned reference stays valid as later peers are added.
  peers.push_back(Peer{address, std::move(*c), true, now});
  Peer& p = peers.back();
  core.receive(address, p.client.connect_datagram(), now);
  settle();
  return p;
}

CoreHarness::Peer& CoreHarness::connect(const protocol::SocketAddress& address) {
  Peer& p = connect_unproven(address);
  prove(p);
  return p;
}

void CoreHarness::prove(Peer& peer) {
  // A client that never got its Accept has no keep-alive to send.
  if (!peer.client.connected()) return;
  // Polls the client one keep-alive interval ahead so it emits its first keep-alive, while the
  // core receives it at the harness's current time, which does not move.
  for (const protocol::codec::Bytes& d : peer.client.poll(now + protocol::transport::keep_alive_interval))
    core.receive(peer.address, d, now);
  settle();
}

CoreHarness::Peer& CoreHarness::player(const std::string& name, const protocol::SocketAddress& address,
                                       const std::string& version) {
  Peer& p = connect(address);
  send(p, protocol::SignIn{name, version});
  return p;
}

void CoreHarness::send(Peer& peer, const protocol::ClientMessage& message, bool reliable) {
  peer.client.send(message, reliable);
  settle();
}

core::ConnectionTable& CoreHarness::connections() { return CoreAccess::connections(core); }
core::Games& CoreHarness::games() { return CoreAccess::games(core); }
core::Relay& CoreHarness::relay() { return CoreAccess::relay(core); }
core::Moderation& CoreHarness::moderation() { return CoreAccess::moderation(core); }

// Does not settle, so the test decides when replies are routed.
void CoreHarness::inject(const protocol::SocketAddress& from, protocol::codec::ByteView datagram) {
  core.receive(from, datagram, now);
}

bool CoreHarness::logged(std::string_view line) const { return count_logged(line) > 0; }

std::size_t CoreHarness::count_logged(std::string_view line) const {
  // Counts only lines equal to the whole text, not lines that contain it.
  return static_cast<std::size_t>(std::count(lines_->begin(), lines_->end(), line));
}

}  // namespace tarvo2::harness
