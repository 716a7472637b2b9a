// Socket addresses in the system's form, for the code that calls the socket
// interface; the rest of the system keeps to SocketAddress.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "address.hpp"

namespace tarvo2::protocol {

SocketAddress from_sockaddr(const sockaddr_storage& ss);
// Fills `ss` and returns the length to pass to the system.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& ss);

}  // namespace tarvo2::protocol
