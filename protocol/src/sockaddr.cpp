/*
 * Converts between SocketAddress and the system's sockaddr_storage. Reading takes the IPv6 layout
 * only for AF_INET6 and reads any other family as IPv4. Writing fills the layout of the address's
 * family and returns that layout's size, which is the length a socket call needs.
 */
#include "sockaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tarvo2::protocol {

SocketAddress from_sockaddr(const sockaddr_storage& ss) {
  SocketAddress a;
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    a.ip.family = IpAddress::Family::V6;
    std::memcpy(a.ip.bytes.data(), &s6.sin6_addr, 16);
    // Port and flow info arrive in network byte order and are swapped to host order; the scope id
    // is copied unchanged.
    a.port = ntohs(s6.sin6_port);
    a.flowinfo = ntohl(s6.sin6_flowinfo);
    a.scope = s6.sin6_scope_id;
  } else {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
    a.ip.family = IpAddress::Family::V4;
    std::memcpy(a.ip.bytes.data(), &s4.sin_addr, 4);
    a.port = ntohs(s4.sin_port);
  }
  return a;
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& ss) {
  const IpAddress& ip = address.ip;
  // Zeroing first leaves every byte the chosen layout does not set, including the unused tail of
  // the storage, at zero.
  std::memset(&ss, 0, sizeof ss);
  if (ip.family == IpAddress::Family::V6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
    s6.sin6_family = AF_INET6;
    std::memcpy(&s6.sin6_addr, ip.bytes.data(), 16);
    s6.sin6_port = htons(address.port);
    s6.sin6_flowinfo = htonl(address.flowinfo);
    s6.sin6_scope_id = address.scope;
    return sizeof(sockaddr_in6);
  }
  auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
  s4.sin_family = AF_INET;
  std::memcpy(&s4.sin_addr, ip.bytes.data(), 4);
  s4.sin_port = htons(address.port);
  return sizeof(sockaddr_in);
}

}  // namespace tarvo2::protocol
