/*
 * Classifies a panel request from its headers and keeps the signed-in sessions. note_header is fed
 * each header line in turn to build a RequestMarks, which sender then reads once to tell a script,
 * the panel's own page, another origin's page or an unplaced browser request apart. cookie_value
 * pulls the session cookie out of the joined Cookie text, and Sessions turns it into a SignedIn
 * under one mutex, holding each session only under the SHA-256 of its cookie value.
 * session_cookie_header writes the matching Set-Cookie value, both to start a session and to end
 * it.
 */
#include "panel_sessions.hpp"

#include <algorithm>

#include "ascii.hpp"
#include "crypto.hpp"
#include "utf8.hpp"

namespace tarvo2::host::panel {

namespace {

using tarvo2::text::ascii_iequal;

// Hex text of 32 bytes from the system's random source; absent when that source fails, and open
// then gives no session.
std::optional<std::string> random_hex() {
  std::array<std::uint8_t, 32> bytes{};
  if (!protocol::crypto::random_bytes(bytes)) return std::nullopt;
  return tarvo2::text::to_hex(bytes);
}

// The size test comes first so that substr is never asked for more than a short name holds.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

}  // namespace

void note_header(RequestMarks& marks, std::string_view name, std::string_view raw) {
  // Only the value is trimmed; names are compared as sent, case aside.
  const std::string_view value = tarvo2::text::trim_unicode(raw);
  // Once set, the browser mark is never cleared by a later header, so one such header among many
  // is enough to rule out Sender::script.
  if (starts_with_ci(name, "Sec-Fetch-") || starts_with_ci(name, "Sec-CH-") || ascii_iequal(name, "Origin") ||
      ascii_iequal(name, "Referer") || ascii_iequal(name, "Accept-Language") ||
      ascii_iequal(name, "Upgrade-Insecure-Requests") ||
      (ascii_iequal(name, "User-Agent") && value.starts_with("Mozilla/"))) {
    marks.browser = true;
  }
  // Of a repeated header the first counts, except that any cross-origin
  // Sec-Fetch-Site wins (see sender).
  if (ascii_iequal(name, "Sec-Fetch-Site")) {
    std::string v = tarvo2::text::ascii_lower(value);
    // A cross-origin value can replace a same-origin one but not the reverse: "same-origin" then
    // "cross-site" ends as "cross-site", and "cross-site" then "same-origin" also ends as
    // "cross-site".
    if (!marks.fetch_site || (v != "same-origin" && v != "none")) marks.fetch_site = std::move(v);
  } else if (ascii_iequal(name, "Sec-Fetch-Mode")) {
    if (!marks.fetch_mode) marks.fetch_mode = tarvo2::text::ascii_lower(value);
  } else if (ascii_iequal(name, "Sec-Fetch-Dest")) {
    if (!marks.fetch_dest) marks.fetch_dest = tarvo2::text::ascii_lower(value);
  } else if (ascii_iequal(name, "Origin")) {
    // Two Origin headers never come from a browser's own page.
    marks.origin = marks.origin ? std::string("null") : std::string(value);
  } else if (ascii_iequal(name, "Host")) {
    // The first Host header is the one sender builds the own origin from.
    if (marks.host.empty()) marks.host = std::string(value);
  } else if (ascii_iequal(name, "Cookie")) {
    // Cookie lines from separate headers are joined so cookie_value can search them as one.
    if (!marks.cookie.empty()) marks.cookie += "; ";
    marks.cookie += value;
  } else if (ascii_iequal(name, "X-Forwarded-Proto")) {
    // Each X-Forwarded-Proto line overwrites the mark, so the last one decides; the comparison
    // ignores case.
    marks.forwarded_https = ascii_iequal(value, "https");
  }
}

Sender sender(const RequestMarks& marks, bool secure) {
  // The own origin is the scheme plus the lowercased Host, with no port added or dropped, so an
  // Origin must match the Host text exactly apart from case.
  const std::string own = std::string(secure ? "https://" : "http://") + tarvo2::text::ascii_lower(marks.host);
  // An empty Host never matches, so any Origin then makes the request another page's.
  const bool own_origin = marks.origin && !marks.host.empty() && tarvo2::text::ascii_lower(*marks.origin) == own;
  // A foreign Origin decides before Sec-Fetch-* is looked at; a matching one still yields to
  // Sec-Fetch-Site below.
  if (marks.origin && !own_origin) return Sender::other_page;
  if (marks.fetch_site) {
    const bool same = *marks.fetch_site == "same-origin" || *marks.fetch_site == "none";
    // A missing Sec-Fetch-Mode or Sec-Fetch-Dest counts as a match; only a stated other value,
    // such as mode cors, turns a same-origin request into other_page.
    const bool navigation = (!marks.fetch_mode || *marks.fetch_mode == "navigate") &&
                            (!marks.fetch_dest || *marks.fetch_dest == "document");
    return same && navigation ? Sender::own_page : Sender::other_page;
  }
  if (own_origin) return Sender::own_page;
  // Neither Origin nor Sec-Fetch-Site was sent: any browser header makes it unknown_page, none at
  // all a script.
  return marks.browser ? Sender::unknown_page : Sender::script;
}

// Returns a view into `header`, valid only while that text lives; pieces without '=' are skipped,
// the name is compared exactly, and the first match wins, so "a=1; tarvo2_panel=x; tarvo2_panel=y"
// gives "x".
std::string_view cookie_value(std::string_view header) {
  std::size_t start = 0;
  // The <= lets an empty header, or the piece after a trailing ';', be examined once; the break
  // below ends the loop.
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    std::string_view piece = tarvo2::text::trim_ascii(
        header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == session_cookie) return piece.substr(eq + 1);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string session_cookie_header(std::string_view token, bool secure) {
  std::string out(session_cookie);
  out += '=';
  out += token;
  out += "; Path=/; HttpOnly; SameSite=Strict";
  // An empty token asks the browser to drop the cookie at once.
  if (token.empty()) out += "; Max-Age=0";
  if (secure) out += "; Secure";
  return out;
}

// Sessions are keyed by the raw 32-byte digest, so the map never holds a cookie value and every
// lookup hashes first.
std::string Sessions::index(std::string_view token) {
  const protocol::crypto::Digest d = protocol::crypto::sha256(
      protocol::codec::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::optional<SignedIn> Sessions::open(std::string moderator, Instant now) {
  // Both random values are drawn before the lock is taken, keeping it short; either failing opens
  // nothing.
  std::optional<std::string> token = random_hex();
  std::optional<std::string> csrf = random_hex();
  if (!token || !csrf) return std::nullopt;
  std::lock_guard lock(mutex_);
  // At capacity exactly one session, the one with the oldest last use, is dropped, found by a
  // linear scan.
  if (sessions_.size() >= max_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    sessions_.erase(oldest);
  }
  sessions_[index(*token)] = Session{moderator, *csrf, now, std::nullopt};
  return SignedIn{std::move(*token), std::move(moderator), std::move(*csrf)};
}

std::optional<SignedIn> Sessions::find(std::string_view token, Instant now, Clock::duration idle) {
  if (token.empty()) return std::nullopt;
  const std::string at = index(token);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(at);
  if (it == sessions_.end()) return std::nullopt;
  // An idle time equal to `idle` already ends the session, the same bound alive uses.
  if (now - it->second.last >= idle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // max keeps a caller with an older `now` from moving the last use backwards.
  it->second.last = std::max(it->second.last, now);
  return SignedIn{std::string(token), it->second.moderator, it->second.csrf};
}

bool Sessions::alive(std::string_view token, Instant now, Clock::duration idle) const {
  if (token.empty()) return false;
  const std::string at = index(token);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(at);
  return it != sessions_.end() && now - it->second.last < idle;
}

void Sessions::close(std::string_view token) {
  const std::string at = index(token);
  std::lock_guard lock(mutex_);
  sessions_.erase(at);
}

void Sessions::set_notice(std::string_view token, std::string text, Instant now) {
  const std::string at = index(token);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(at);
  // A new notice replaces an unread one; an unknown token is ignored, and the session's last use
  // is not touched.
  if (it != sessions_.end()) it->second.notice = std::pair{now, std::move(text)};
}

std::optional<std::string> Sessions::take_notice(std::string_view token, Instant now, Clock::duration life) {
  const std::string at = index(token);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(at);
  if (it == sessions_.end() || !it->second.notice) return std::nullopt;
  // The notice is cleared before its age is tested, so a stale one is dropped, not kept: set at t
  // with life 10 s and taken at t + 10 s, it yields nothing.
  auto notice = std::exchange(it->second.notice, std::nullopt);
  if (now - notice->first >= life) return std::nullopt;
  return std::move(notice->second);
}

// Idle sessions count too until find or open removes them.
std::size_t Sessions::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace tarvo2::host::panel
