// An in-process server core with clients around it and time driven by hand:
// each pass feeds what the clients have due into ServerCore::receive, runs
// ServerCore::update, and routes the outbox back to the clients by address.
// No socket, no clock, no sleep: whole conversations run deterministically.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "core.hpp"

namespace tarvo2::core {
class ConnectionTable;
class Games;
class Relay;
class Moderation;
}  // namespace tarvo2::core

namespace tarvo2::harness {

// The build key of in-process tests.
protocol::crypto::Build test_build();

// 10.0.0.{host}:{port} unless another first octet is given.
protocol::SocketAddress address_v4(std::uint8_t host, std::uint16_t port, std::uint8_t first = 10);

// A play-now request for a free-skating game with the given challenge, of
// game version "1.0" (what the harness's players sign in with).
protocol::PlayNow freeskate_game(std::uint64_t challenge_id = 42, bool create_new = false);
// The same for a custom game, of challenge type 1 unless another is given.
protocol::PlayNow custom_game(std::uint64_t challenge_id = 42, bool create_new = false,
                              std::uint8_t challenge_type = 1);

class CoreHarness {
  // First, so that the core's log sink can hold it from the start.
  std::shared_ptr<std::vector<std::string>> lines_;

 public:
  struct Peer {
    protocol::SocketAddress address;
    client::Client client;
    // Sends an unreliable KeepAlive every second of harness time once
    // signed in, so that game membership survives time moving on.
    bool keep_alive = true;
    core::Instant last_keep_alive{};
  };

  explicit CoreHarness(std::uint64_t seed = 0x1234);

  // A client at `address` whose Connect has been sent and answered, and
  // whose connection is established: its first keep-alive, which a client
  // sends 250 ms after the Accept when it has nothing else to say, has
  // reached the core (sent ahead of the harness's time, which stays).
  Peer& connect(const protocol::SocketAddress& address);
  // The same without that keep-alive: the connection waits unproven.
  Peer& connect_unproven(const protocol::SocketAddress& address);
  // Delivers the client's first keep-alive now, as connect does.
  void prove(Peer& peer);
  // A connected client that signed in with `name` (and `version`) and got
  // its SignedIn (which stays in its inbox).
  Peer& player(const std::string& name, const protocol::SocketAddress& address, const std::string& version = "1.0");

  // Queues a message on the peer's client and settles.
  void send(Peer& peer, const protocol::ClientMessage& message, bool reliable = true);
  // A raw datagram from `from` straight into the core (no settling).
  void inject(const protocol::SocketAddress& from, protocol::codec::ByteView datagram);

  // Passes at the current instant until nothing more moves (at most 16).
  void settle();
  // One pass: clients' datagrams in, update, outbox out.
  bool pass();
  // Moves time forward in steps (default 50 ms), settling after each.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(50));

  // A sink that adds to the harness's log lines (for the host's parts that
  // log beside the core).
  core::LogSink log_sink() const;
  // Log lines so far, in order.
  const std::vector<std::string>& log() const { return *lines_; }
  bool logged(std::string_view line) const;
  std::size_t count_logged(std::string_view line) const;

  core::ServerCore core;
  // The owners of the core's state by name, as CoreAccess opens them (the
  // caller includes core_access.hpp to use them).
  core::ConnectionTable& connections();
  core::Games& games();
  core::Relay& relay();
  core::Moderation& moderation();
  core::Instant now;
  std::deque<Peer> peers;
  // Outbox datagrams for addresses that have no peer, in order.
  core::Outbox unrouted;
};

}  // namespace tarvo2::harness
