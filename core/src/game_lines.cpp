// Game lines (joins, leaves, games created, chat) go through the per-host
// and server-wide budget of log lines; see LogBudget.
#include "core_state.hpp"

namespace tarvo2::core {

bool ServerCore::State::may_log_game(std::uint32_t connection, Instant now) {
  const Connection* c = find_connection(connection);
  return game_lines_.admit(c ? std::optional<protocol::IpAddress>(c->address.ip.limit_key()) : std::nullopt, now, log_);
}

}  // namespace tarvo2::core
