// What a peer that does not acknowledge can make the server hold: a
// connection whose endpoint refused a message for its queue bound is closed,
// and while all connections together queue more than the server-wide bound,
// the one that queues the most is closed, until they fit again. Both close
// with the transport's reason, as a time-out does: the peer did not take
// what it was sent.
#include <algorithm>

#include "core_state.hpp"

namespace tarvo2::core {

void ServerCore::State::drop_overflowing(Instant now) {
  for (std::size_t i = 0; i < connections_.overflowing().size(); ++i)
    drop_connection(connections_.overflowing()[i], disconnect::transport, now);
  connections_.forget_overflowing();
  while (connections_.memory().queued() > limits::max_queued_total && !connections_.empty()) {
    const auto largest =
        std::max_element(connections_.all().begin(), connections_.all().end(), [](const auto& a, const auto& b) {
          return a.second.endpoint.queued_bytes() < b.second.endpoint.queued_bytes();
        });
    drop_connection(largest->first, disconnect::transport, now);
  }
}

}  // namespace tarvo2::core
