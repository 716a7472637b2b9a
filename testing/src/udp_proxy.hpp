// A bad network between clients and a real server, for fault-injection tests:
// a UDP proxy on a loopback address that loses, duplicates and delays (and so
// reorders) datagrams in both directions, and can corrupt them.
//
// Clients send to `address()`; the proxy opens one upstream socket per client
// address, so the server still sees one distinct address per client. Every
// decision comes from one generator seeded by the caller, so the sequence of
// faults repeats from run to run (the interleaving of the datagrams with the
// clock is the only thing that may differ). The proxy runs on its own thread
// until the object goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "address.hpp"

namespace tarvo2::harness {

class UdpProxy {
 public:
  struct Settings {
    std::uint64_t seed = 1;
    double loss = 0.0;       // chance that a datagram is dropped
    double duplicate = 0.0;  // chance that a datagram that passes is sent twice
    // Chance that a copy has one byte flipped past its first 8 (the header
    // and connection id stay, so a sealed datagram still reaches its session).
    double corrupt = 0.0;
    // Each copy is held back a uniformly random time in [0, max_delay], so
    // datagrams within that window overtake each other.
    std::chrono::milliseconds max_delay{0};
  };

  struct Counts {
    std::uint64_t received = 0, dropped = 0, duplicated = 0, corrupted = 0, sent = 0;
  };

  // Binds the proxy on the loopback address of `server`'s family and starts
  // its thread; absent when a socket cannot be made.
  static std::unique_ptr<UdpProxy> start(const protocol::SocketAddress& server, Settings settings);
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  // Where clients send.
  const protocol::SocketAddress& address() const { return address_; }
  Counts counts() const;

 private:
  struct State;
  UdpProxy(std::unique_ptr<State> state, protocol::SocketAddress address);
  void run(std::stop_token stop);

  std::unique_ptr<State> state_;
  protocol::SocketAddress address_;
  std::jthread thread_;
};

}  // namespace tarvo2::harness
