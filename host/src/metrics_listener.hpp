// A TCP listener of its own for /metrics, beside the panel: scrapes then never
// compete with moderators and stats readers for the panel's places, so a
// panel held full by its clients still answers every scrape here.
//
// It serves GET and HEAD of /metrics and nothing else, with the panel's
// request reading and answer writing, at most `listener_in_service` requests
// at once, each on a thread of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "address.hpp"
#include "metrics.hpp"
#include "panel.hpp"

namespace tarvo2::host::metrics {

inline constexpr std::size_t listener_in_service = 4;

// The answer to a request for /metrics: the text on GET, the same head with
// no body on HEAD, 405 for any other method.
panel::Response answer(const Board& board, std::string_view method);

// Binds and listens on `address` and starts the thread "metrics" that
// accepts. `timing` gives the panel's limits of reading a request (its wait
// for the loop is not used). The result is the bound address (a port 0
// becomes the real one) or the error text.
std::expected<protocol::SocketAddress, std::string> start_listener(const protocol::SocketAddress& address,
                                                                   std::shared_ptr<Board> board,
                                                                   panel::Timing timing = {});

}  // namespace tarvo2::host::metrics
