// The two ends of one session under fixed keys, for the tests and
// benchmarks of sealing and of the endpoint.
#pragma once

#include <cstdint>

#include "crypto.hpp"

namespace tarvo2::harness {

// 32 bytes counting up from `start`.
inline protocol::crypto::Key key_of(int start) {
  protocol::crypto::Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

inline protocol::crypto::Session server_session() {
  return protocol::crypto::Session::from_keys(protocol::crypto::Role::server, key_of(1), key_of(100));
}
inline protocol::crypto::Session client_session() {
  return protocol::crypto::Session::from_keys(protocol::crypto::Role::client, key_of(100), key_of(1));
}

}  // namespace tarvo2::harness
