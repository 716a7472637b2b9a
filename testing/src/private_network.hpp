// A network namespace of a test's own, for addresses that loopback lacks:
// the kernel routes only ::1 of the IPv6 loopback range, so a test that
// needs several hosts of one /64 makes a namespace and gives its loopback
// those addresses. Nothing outside the namespace sees them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "address.hpp"

namespace tarvo2::harness {

class PrivateNetwork {
 public:
  // Moves the calling thread into a new network namespace, brings its
  // loopback up and gives it each of `addresses` (IPv6, each with a /64
  // prefix). Processes started and sockets made by this thread from then
  // on live in it. Fails, saying why, where the process may not make a
  // namespace (it needs to run as root) or IPv6 is off.
  static std::expected<PrivateNetwork, std::string> enter(const std::vector<protocol::IpAddress>& addresses);

  PrivateNetwork(PrivateNetwork&& other) noexcept;
  PrivateNetwork& operator=(PrivateNetwork&&) = delete;
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  // The thread goes back to the namespace it came from; the private one
  // lasts while a process or socket made in it does.
  ~PrivateNetwork();

 private:
  explicit PrivateNetwork(int home) : home_(home) {}
  int home_ = -1;
};

}  // namespace tarvo2::harness
