/*
 * Moves the calling thread into a network namespace of its own and returns it to the old one when
 * the PrivateNetwork is destroyed. enter opens a handle to the thread's current namespace, then
 * unshares, then brings loopback up and adds each requested IPv6 address to it. The destructor
 * uses that held handle to switch back, and a move hands it over, leaving -1 in the source, so
 * only one object restores the namespace.
 */
#include "private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo2::harness {

namespace {

// Reads errno at once, so the caller must call it before anything else can change errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// What SIOCSIFADDR takes for an IPv6 address (struct in6_ifreq of the
// kernel's headers, which clash with the C library's).
struct Ipv6InterfaceAddress {
  in6_addr address;
  std::uint32_t prefix_length;
  int interface_index;
};

// Brings the namespace's loopback up with the addresses added; the reason
// when that fails.
std::expected<void, std::string> set_up_loopback(const std::vector<protocol::IpAddress>& addresses) {
  // Any datagram socket will do as the handle for interface ioctls.
  const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return std::unexpected(failed("no socket to set up loopback with"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(v4, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(v4, SIOCSIFFLAGS, &request) == 0;
  }
  // The message is built before close, which could change errno.
  const std::string up_error = up ? "" : failed("loopback could not be brought up");
  ::close(v4);
  if (!up) return std::unexpected(up_error);

  const unsigned index = ::if_nametoindex("lo");
  const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (index == 0 || v6 < 0) return std::unexpected(failed("no IPv6 on loopback"));
  for (const protocol::IpAddress& a : addresses) {
    Ipv6InterfaceAddress add{};
    std::memcpy(&add.address, a.bytes.data(), a.bytes.size());
    // Each address goes on loopback with a /64 prefix.
    add.prefix_length = 64;
    add.interface_index = static_cast<int>(index);
    // Only IPv6 addresses can be added; an IPv4 one ends setup with the same kind of error.
    if (a.is_v4() || ::ioctl(v6, SIOCSIFADDR, &add) != 0) {
      const std::string error = failed(a.to_string() + " could not be added to loopback");
      ::close(v6);
      return std::unexpected(error);
    }
  }
  ::close(v6);
  return {};
}

}  // namespace

std::expected<PrivateNetwork, std::string> PrivateNetwork::enter(const std::vector<protocol::IpAddress>& addresses) {
  // Opened before unshare, so the handle refers to the namespace to return to.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return std::unexpected(failed("the thread's network namespace could not be opened"));
  PrivateNetwork network(home);
  if (::unshare(CLONE_NEWNET) != 0) {
    const std::string error = failed("no network namespace of its own (run as root)");
    ::close(std::exchange(network.home_, -1));
    return std::unexpected(error);
  }
  if (std::expected<void, std::string> ready = set_up_loopback(addresses); !ready)
    return std::unexpected(ready.error());  // `network` takes the thread home
  return network;
}

PrivateNetwork::PrivateNetwork(PrivateNetwork&& other) noexcept : home_(std::exchange(other.home_, -1)) {}

// -1 marks a moved-from object, or one whose handle was already closed; such an object restores
// nothing.
PrivateNetwork::~PrivateNetwork() {
  if (home_ < 0) return;
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace tarvo2::harness
