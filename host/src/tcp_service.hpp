// The socket steps that the panel and the metrics listener share: a
// listening socket served by a thread of its own, thread names, time-outs
// and whole writes on an accepted connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "address.hpp"

namespace tarvo2::host::panel {

// Binds a TCP socket to `address`, listens with room for `backlog` waiting
// connections and starts a detached thread that runs `serve` with the
// listening socket. The result is the bound address (a port 0 becomes the
// real one) or the error text; on an error nothing is left open.
std::expected<protocol::SocketAddress, std::string> listen_and_serve(const protocol::SocketAddress& address,
                                                                     int backlog, std::function<void(int)> serve);

// Names the calling thread (Linux keeps the first 15 bytes).
void name_thread(std::string_view name);

// Read and write time-outs of a connected socket; false when refused.
bool set_timeouts(int fd, std::chrono::milliseconds timeout);

// Reads once (at most read_chunk bytes) into `buffer`. False when reading
// must stop: the deadline passed, the peer closed, or the read failed.
bool read_request(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

// Writes all of `data`, ignoring failures: the peer may have gone.
void send_all(int fd, std::string_view data);

}  // namespace tarvo2::host::panel
