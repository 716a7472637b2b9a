/*
 * Checks presented keys against the moderator list, counting wrong ones by client limit key, and
 * keeps a session live only while its moderator is still listed. The strike table's mutex is taken
 * before and after the slow key check, never across it.
 */
#include "panel_access.hpp"

#include <utility>

namespace tarvo2::host::panel {

Access::Access(std::optional<moderation::PanelKey> key)
    : moderators(std::make_shared<moderation::Moderators>(std::move(key), std::nullopt)) {}

std::expected<std::string, Access::Refusal> Access::check_key(const protocol::IpAddress& client,
                                                              std::string_view presented, Instant now,
                                                              std::chrono::milliseconds wait, const LogSink& log) {
  const protocol::IpAddress limit_key = client.limit_key();
  {
    std::lock_guard lock(strikes_mutex_);
    strikes_.expire(now);
    // A locked client is refused before any hashing, so its guesses cost nothing.
    if (strikes_.locked(limit_key)) return std::unexpected(Refusal::locked);
  }
  // The slow part (a moderator's Argon2id hash) runs without the lock.
  auto who = moderators->identify(presented, wait);
  // Absent means no answer within `wait`: busy, with no strike; an inner absent is a wrong key.
  if (!who) return std::unexpected(Refusal::busy);
  std::lock_guard lock(strikes_mutex_);
  if (*who) {
    strikes_.clear(limit_key);
    return std::move(**who);
  }
  if (strikes_.strike(limit_key, now) == max_wrong_keys && log) {
    log("moderation panel: " + client.to_string() + " sent " + std::to_string(max_wrong_keys) +
        " wrong keys and is refused for " + std::to_string(strike_memory.count() / 60) + " minutes");
  }
  return std::unexpected(Refusal::wrong);
}

std::optional<SignedIn> Access::live_session(std::string_view token, Instant now) {
  std::optional<SignedIn> session = sessions.find(token, now, session_idle);
  // Sessions of a moderator no longer listed end here.
  if (session && !moderators->listed(session->moderator)) {
    sessions.close(session->token);
    session.reset();
  }
  return session;
}

}  // namespace tarvo2::host::panel
