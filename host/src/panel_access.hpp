// Who may use the moderation panel: the moderators who may sign in, their
// sessions, and the strikes of clients that presented wrong keys.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "address.hpp"
#include "moderators.hpp"
#include "panel_key.hpp"
#include "panel_limits.hpp"
#include "panel_sessions.hpp"

namespace tarvo2::host::panel {

// The log sink: one complete text line per call.
using LogSink = std::function<void(std::string_view)>;

// A key is checked against the moderators only while its client is not
// locked out; a right key clears the client's strikes, a wrong one adds one.
// A session lives only while its moderator is listed. Every part locks
// itself: the moderators and sessions their own mutexes, the strikes
// strikes_mutex_, never held across a key's hash.
class Access {
 public:
  // `key` is the admin key of moderation-key.txt.
  explicit Access(std::optional<moderation::PanelKey> key);

  // Who may sign in. Replace it (with a moderators.json path) before the
  // panel is shared.
  std::shared_ptr<moderation::Moderators> moderators;
  // The sessions of signed-in moderators.
  Sessions sessions;
  // Signed-in sessions end after this long without a request.
  Clock::duration session_idle = default_session_idle;

  // Checks one presented key for a client that may earn strikes: the
  // moderator's name, or why not. The hash waits at most `wait` for its
  // turn; a client locked out by this key is logged to `log`.
  enum class Refusal { wrong, locked, busy };
  std::expected<std::string, Refusal> check_key(const protocol::IpAddress& client, std::string_view key, Instant now,
                                                std::chrono::milliseconds wait, const LogSink& log);
  // The live session of the cookie's `token`, of a moderator still listed;
  // one whose moderator is no longer listed is closed.
  std::optional<SignedIn> live_session(std::string_view token, Instant now);

 private:
  std::mutex strikes_mutex_;
  Strikes strikes_;
};

}  // namespace tarvo2::host::panel
