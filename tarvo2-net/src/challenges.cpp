// Challenge flow of a game; the challenges owner fills these in.
#include "server.hpp"

namespace tarvo2::server {

void ServerCore::advance(std::uint32_t, Instant) {}
void ServerCore::next_challenge(std::uint32_t, std::optional<protocol::GameAttributes>) {}
void ServerCore::start_challenge(std::uint32_t, std::uint64_t, Instant) {}
void ServerCore::loaded(std::uint32_t, std::uint64_t, Instant) {}
void ServerCore::reached_tick(std::uint32_t, std::uint64_t, std::uint32_t, Instant) {}
void ServerCore::finished(std::uint32_t, std::uint64_t, Instant) {}
void ServerCore::submit_result(std::uint32_t, std::uint64_t, const protocol::GameResult&, Instant) {}
void ServerCore::leave_challenge(std::uint32_t, std::uint64_t, Instant) {}
void ServerCore::activity(std::uint32_t, std::uint64_t, const protocol::Activity&, Instant) {}
void ServerCore::waiting_on(std::uint32_t, std::uint64_t, const protocol::WaitingOn&, Instant) {}

}  // namespace tarvo2::server
