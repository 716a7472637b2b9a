// Signed-in moderators of the panel: sessions held by an HttpOnly,
// SameSite=Strict cookie, each with its own form token and its own notice,
// and what a request's headers say about who sent it.
//
// Who sent a request decides whether a presented key is checked at all: only
// a script (no browser headers) or a browser's top-level navigation from the
// panel's own origin may present one, and only those earn strikes. Anything a
// page of another origin can make a browser send is refused before its key is
// looked at, so that such a page can neither guess keys nor lock anyone out,
// and pretending to be such a page gains a guesser nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host_clock.hpp"
#include "panel_records.hpp"

namespace tarvo2::host::panel {

inline constexpr std::chrono::minutes default_session_idle{30};
inline constexpr std::size_t max_sessions = 1024;
inline constexpr std::string_view session_cookie = "tarvo2_panel";

// The headers of a request that tell who sent it. Filled while the header
// block is read (note_header).
struct RequestMarks {
  std::optional<std::string> fetch_site;  // Sec-Fetch-Site, lowercased
  std::optional<std::string> fetch_mode;  // Sec-Fetch-Mode
  std::optional<std::string> fetch_dest;  // Sec-Fetch-Dest
  std::optional<std::string> origin;      // Origin, as sent ("null" included)
  std::string host;                       // Host
  std::string cookie;                     // every Cookie header, joined by "; "
  // X-Forwarded-Proto: https (believed only from a loopback proxy).
  bool forwarded_https = false;
  // A header that browsers send and plain HTTP clients do not: any Sec-Fetch-*,
  // Sec-CH-*, Origin, Referer, Accept-Language, Upgrade-Insecure-Requests, or a
  // User-Agent beginning with "Mozilla/".
  bool browser = false;
};

// Notes one header line (name as sent, value untrimmed).
void note_header(RequestMarks& marks, std::string_view name, std::string_view value);

// Who sent a request, as far as the panel can tell.
enum class Sender {
  // No browser header at all: a script, which holds the key it presents.
  script,
  // A browser's top-level navigation from the panel's own origin (or typed
  // into the address bar): Sec-Fetch-Site same-origin or none with mode
  // navigate and destination document, or, where the browser sends no
  // Sec-Fetch-* (plain HTTP away from localhost), an Origin equal to the
  // panel's own.
  own_page,
  // Marked as coming from another origin: another Sec-Fetch-Site, any other
  // Origin ("null" included), or a same-origin request that is no
  // top-level navigation.
  other_page,
  // A browser request that says nothing of where it came from: a GET on
  // plain HTTP (links, reloads, and also another page's images).
  unknown_page,
};
// `secure`: the request came through TLS (the panel's own origin is then
// https://{Host}, else http://{Host}).
Sender sender(const RequestMarks& marks, bool secure);

// The value of the session cookie in a Cookie header, or empty.
std::string_view cookie_value(std::string_view cookie_header);
// The Set-Cookie value that holds a session, or ends it when `token` is empty.
std::string session_cookie_header(std::string_view token, bool secure);

// One signed-in session as a request sees it.
struct SignedIn {
  std::string token;  // the cookie's value
  std::string moderator;
  std::string csrf;  // the token every form of the session carries
};

// The sessions, by the SHA-256 of their cookie value. Thread-safe.
class Sessions {
 public:
  // A new session for `moderator`; when max_sessions are held the one idle
  // longest is ended first. Absent when the random source fails.
  std::optional<SignedIn> open(std::string moderator, Instant now);
  // The session of a cookie value still alive at `now` (it is then kept
  // alive from `now` on); an idle one is ended.
  std::optional<SignedIn> find(std::string_view token, Instant now, Clock::duration idle);
  // Whether a cookie value names a session still alive at `now`, without
  // keeping it alive or ending it: one hash and a look-up.
  bool alive(std::string_view token, Instant now, Clock::duration idle) const;
  void close(std::string_view token);
  // The answer of the session's last form, shown once on its next page and
  // only while younger than notice_life.
  void set_notice(std::string_view token, std::string text, Instant now);
  std::optional<std::string> take_notice(std::string_view token, Instant now, Clock::duration life);
  std::size_t size();

 private:
  struct Session {
    std::string moderator;
    std::string csrf;
    Instant last{};
    std::optional<std::pair<Instant, std::string>> notice;
  };
  static std::string index(std::string_view token);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace tarvo2::host::panel
