// Frame relay between the members of a game; the relay owner fills these in.
#include "server.hpp"

namespace tarvo2::server {

void ServerCore::relay_frames(std::uint32_t, std::uint64_t, const protocol::FrameRun&, Instant) {}
void ServerCore::frame_acks(std::uint32_t, std::uint64_t, const std::vector<protocol::FrameAckEntry>&) {}

}  // namespace tarvo2::server
