// The panel's HTTP/1.1 server: parsing one request within tight limits, the
// places in service and the strikes by client, admission by key, the stats
// document with its one-second reuse, and writing the response. Accepting
// and reading are in panel_accept.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "ascii.hpp"
#include "ban_list.hpp"
#include "crypto.hpp"
#include "metrics_listener.hpp"
#include "panel.hpp"
#include "panel_find.hpp"
#include "stats.hpp"
#include "system_error.hpp"
#include "tcp_service.hpp"
#include "utf8.hpp"
#include "sockaddr.hpp"

namespace tarvo2::panel {

namespace {

// ---------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view json_type = "application/json; charset=utf-8";
constexpr std::string_view random_failed = "the system's random source failed: ";
constexpr std::string_view header_end = "\r\n\r\n";

// Always yields at least one part: an empty string gives one empty part, and a trailing separator
// gives a trailing empty part ("a b " on " " gives "a", "b", "").
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Truncates toward zero, so any duration shorter than a second in either direction becomes 0.
long whole_seconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

std::string_view reason(std::uint16_t status) {
  // Any status not listed gets the reason "Error", which error() also uses as the body.
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A plain-text response whose body is its reason phrase; error(404) carries "Not Found".
Response error(std::uint16_t status) {
  Response r;
  r.status = status;
  r.content_type = std::string(text_plain);
  r.body = std::string(reason(status));
  return r;
}

std::string write(const Response& response) {
  std::string out;
  // 512 bytes covers the fixed headers and usual location or cookie values; it only reserves
  // capacity.
  out.reserve(512 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason(response.status);
  out += "\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\n";
  if (response.location) {
    out += "Location: ";
    out += *response.location;
    out += "\r\n";
  }
  if (response.set_cookie) {
    out += "Set-Cookie: ";
    out += *response.set_cookie;
    out += "\r\n";
  }
  if (response.cors) out += "Access-Control-Allow-Origin: *\r\n";
  out += "Cache-Control: no-store\r\nReferrer-Policy: ";
  out += response.referrer_policy;
  out +=
      "\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
      "frame-ancestors 'none'; base-uri 'none'\r\n"
      "Content-Length: ";
  // Content-Length is always the body's size, even when head_only leaves the body out below.
  out += std::to_string(response.body.size());
  // Every response closes its connection, so each connection serves a single request.
  out += "\r\nConnection: close\r\n\r\n";
  if (!response.head_only) out += response.body;
  return out;
}

// ---------------------------------------------------------------------------
// Reading a request
// ---------------------------------------------------------------------------

Parsed parse(std::string_view bytes) {
  // Returns NeedMore until both the blank line ending the headers and the declared body have
  // arrived. A refused request gets an error response instead.
  std::size_t end = bytes.find(header_end);
  if (end == std::string_view::npos) {
    // With no header end yet, more bytes than max_header_block mean the block can never fit, so
    // the answer is 431 at once rather than reading on.
    if (bytes.size() > max_header_block) return error(431);
    return NeedMore{};
  }
  if (end > max_header_block) return error(431);
  std::string_view block = bytes.substr(0, end);
  // Only the header block must be valid UTF-8; the body is not checked.
  if (!tarvo2::text::valid_utf8(block)) return error(400);

  std::vector<std::string_view> lines = split(block, "\r\n");
  std::vector<std::string_view> start = split(lines.front(), " ");
  // The request line must split into exactly three parts on single spaces; a doubled space yields
  // an empty extra part and is refused.
  if (start.size() != 3) return error(400);
  std::string_view version = start[2];
  // Any "HTTP/1." version passes, for example "HTTP/1.0". Anything shorter than seven characters,
  // or with another prefix, gives 400.
  if (version.size() < 7 || !version.starts_with("HTTP/1.")) return error(400);

  std::uint64_t length = 0;
  bool cross_site = false;
  RequestMarks marks;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return error(400);
    std::string_view name = line.substr(0, colon);
    // Any Transfer-Encoding header is refused, so the body's length can only come from
    // Content-Length.
    if (tarvo2::text::ascii_iequal(name, "Transfer-Encoding")) return error(400);
    if (tarvo2::text::ascii_iequal(name, "Content-Length")) {
      // A repeated Content-Length keeps the last value; one that parse_unsigned rejects gives 400.
      auto value = tarvo2::text::parse_unsigned(tarvo2::text::trim_unicode(line.substr(colon + 1)));
      if (!value) return error(400);
      length = *value;
    }
    note_header(marks, name, line.substr(colon + 1));
    // Any one of several such headers marks the request.
    if (tarvo2::text::ascii_iequal(name, "Sec-Fetch-Site") &&
        tarvo2::text::ascii_iequal(tarvo2::text::trim_unicode(line.substr(colon + 1)), "cross-site")) {
      cross_site = true;
    }
  }
  // The declared length is checked before waiting for the body, so an oversized body is refused
  // unread.
  if (length > max_body) return error(413);

  std::string_view rest = bytes.substr(end + header_end.size());
  // Bytes past `length` are not put into the body.
  if (rest.size() < length) return NeedMore{};

  HttpRequest request;
  request.method = std::string(start[0]);
  std::string_view target = start[1];
  // Splits at the first '?'. Path and query stay percent-encoded, and with no '?' the query stays
  // empty.
  std::size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  request.body = std::string(rest.substr(0, length));
  request.cross_site = cross_site;
  request.marks = std::move(marks);
  return request;
}

// ---------------------------------------------------------------------------
// Per-client limits
// ---------------------------------------------------------------------------

void Slots::Slot::release() {
  // A null owner_ means the place was already given back or the Slot was moved from.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->held_[index_].reset();
  owner_ = nullptr;
}

// One pass under the lock finds the first free index, counts the free places, and counts those
// held by the same limit key. For example, with one place free and reserved_in_service at 1, only
// a privileged request gets it.
std::optional<Slots::Slot> Slots::take(const IpAddress& client, bool privileged) {
  const IpAddress key = client.limit_key();
  std::lock_guard lock(mutex_);
  std::size_t same = 0;
  std::size_t free_places = 0;
  std::optional<std::size_t> free;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (!held_[i]) {
      if (!free) free = i;
      ++free_places;
    } else if (*held_[i] == key) {
      ++same;
    }
  }
  if (!free) return std::nullopt;
  if (!privileged && (free_places <= reserved_in_service || same >= max_in_service_per_key)) return std::nullopt;
  held_[*free] = key;
  return Slot(this, *free);
}

std::size_t Slots::in_service() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(held_.begin(), held_.end(), [](const auto& h) { return h.has_value(); }));
}

void Strikes::expire(Instant now) {
  // by_first_ is ordered by first wrong key, so expiry stops at the first entry that is still
  // young.
  while (!by_first_.empty() && now - by_first_.begin()->first >= strike_memory) {
    IpAddress key = by_first_.begin()->second;
    forget(key);
  }
}

bool Strikes::locked(const IpAddress& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.count >= max_wrong_keys;
}

void Strikes::clear(const IpAddress& key) { forget(key); }

void Strikes::forget(const IpAddress& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The sets are keyed by the pair of first time and key; erasing a locked entry from unlocked_
  // finds nothing and does nothing.
  by_first_.erase({it->second.first, key});
  unlocked_.erase({it->second.first, key});
  entries_.erase(it);
}

std::uint32_t Strikes::strike(const IpAddress& key, Instant now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A full table evicts the unlocked entry with the oldest first wrong key. When every entry is
    // locked, the newcomer gets 0 and no entry.
    if (entries_.size() >= capacity_) {
      if (unlocked_.empty()) return 0;
      forget(unlocked_.begin()->second);
    }
    it = entries_.emplace(key, Entry{0, now}).first;
    by_first_.emplace(now, key);
    unlocked_.emplace(now, key);
  }
  Entry& e = it->second;
  if (e.count < max_wrong_keys) {
    e.count += 1;
    // The count stops at max_wrong_keys, and reaching it takes the entry out of unlocked_, so
    // eviction can no longer remove it.
    if (e.count == max_wrong_keys) unlocked_.erase({e.first, key});
  }
  return e.count;
}

// ---------------------------------------------------------------------------
// The panel
// ---------------------------------------------------------------------------

Panel::Panel(channel::Sender<Request> requests_, LogSink log_, std::optional<moderation::PanelKey> key_,
             const std::array<std::uint8_t, 32>& secret_)
    : requests(std::move(requests_)),
      log(std::move(log_)),
      moderators(std::make_shared<moderation::Moderators>(std::move(key_), std::nullopt)),
      secret(secret_) {}

std::optional<std::string> Panel::admit(const IpAddress& client, std::string_view query, Instant now) {
  // With no moderator able to sign in, no key is checked and no strike is given. Every refusal,
  // whether wrong, locked or busy, becomes nullopt here.
  if (!moderators->any()) return std::nullopt;
  std::optional<std::string> presented;
  // Only the first `key` field is used.
  for (auto& [name, value] : fields(query)) {
    if (name == "key") {
      presented = std::move(value);
      break;
    }
  }
  // An empty value presents no key either: never a strike.
  if (!presented || presented->empty()) return std::nullopt;
  auto name = check_key(client, *presented, now);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::expected<std::string, Panel::Refusal> Panel::check_key(const IpAddress& client, std::string_view presented,
                                                            Instant now) {
  // Strikes are counted per limit key, so every address that maps to one key shares a count.
  const IpAddress limit_key = client.limit_key();
  {
    std::lock_guard lock(strikes_mutex_);
    strikes_.expire(now);
    // A locked client is refused before any hash runs.
    if (strikes_.locked(limit_key)) return std::unexpected(Refusal::locked);
  }
  // The slow part (a moderator's Argon2id hash) runs without the lock.
  auto who = moderators->identify(presented, timing.loop_wait);
  // An absent outer result means the hash could not run within timing.loop_wait. That is busy and
  // never a strike; an absent inner name is a wrong key.
  if (!who) return std::unexpected(Refusal::busy);
  std::lock_guard lock(strikes_mutex_);
  if (*who) {
    strikes_.clear(limit_key);
    return std::move(**who);
  }
  // Logged when this strike reaches max_wrong_keys. With strike_memory at 900 seconds, the message
  // says 15 minutes.
  if (strikes_.strike(limit_key, now) == max_wrong_keys && log) {
    log("moderation panel: " + client.to_string() + " sent " + std::to_string(max_wrong_keys) +
        " wrong keys and is refused for " + std::to_string(strike_memory.count() / 60) + " minutes");
  }
  return std::unexpected(Refusal::wrong);
}

Response Panel::serve_stats(Instant now) {
  // stats_mutex_ is held for the whole call, so concurrent stats requests wait for one round trip
  // through the loop and then reuse its body.
  std::lock_guard lock(stats_mutex_);
  Response r;
  r.status = 200;
  r.content_type = std::string(json_type);
  r.cors = true;
  // A body younger than a whole second is reused. The now >= first test stops a backwards clock,
  // whose negative age truncates to 0, from reusing it.
  if (stats_cache_ && whole_seconds(now - stats_cache_->first) < 1 && now >= stats_cache_->first) {
    r.body = stats_cache_->second;
    return r;
  }
  auto [reply, answer] = channel::make<stats::Stats>();
  // Any send result other than Sent answers 503 without waiting.
  if (requests.try_send(Request{Request::Stats{std::move(reply)}}) != channel::SendResult::Sent) {
    return error(503);
  }
  auto got = answer.receive_for(timing.loop_wait);
  // A timeout answers 503 and leaves the cache as it was.
  if (!got) return error(503);
  r.body = stats::json(*got);
  stats_cache_ = std::pair{now, r.body};
  return r;
}

Response Panel::route(const HttpRequest& request, const IpAddress& client, Instant now) {
  if (request.path == stats_path) {
    if (request.method != "GET") return error(405);
    return serve_stats(now);
  }
  // The metrics path is served only when a board was given; otherwise it falls through to 404.
  if (request.path == metrics_path && board) return metrics::answer(*board, request.method);
  if (request.path == panel_path) return moderation(request, client, now);
  return error(404);
}


std::expected<SocketAddress, std::string> start(const SocketAddress& address, std::shared_ptr<Panel> panel) {
  // Backlog of 128. Each accepted socket is served with its own reference to the shared panel.
  return listen_and_serve(address, 128, [panel = std::move(panel)](int fd) { serve(fd, panel); });
}

std::expected<SocketAddress, std::string> start(const SocketAddress& address, std::optional<moderation::PanelKey> key,
                                                channel::Sender<Request> requests, LogSink log,
                                                std::shared_ptr<metrics::Board> board, Setup setup) {
  std::array<std::uint8_t, 32> secret{};
  // errno is cleared first, so a failure that sets none reports "no bytes".
  errno = 0;
  if (!crypto::random_bytes(secret)) {
    int err = errno;
    return std::unexpected(std::string(random_failed) + (err != 0 ? tarvo2::text::errno_text(err) : "no bytes"));
  }
  auto panel = std::make_shared<Panel>(std::move(requests), std::move(log), key, secret);
  panel->board = std::move(board);
  // This replaces the constructor's Moderators with one that also has setup.moderators. `key` can
  // be moved only now, since the constructor took a copy of it.
  panel->moderators = std::make_shared<moderation::Moderators>(std::move(key), std::move(setup.moderators));
  panel->audit = std::make_shared<moderation::AuditLog>(std::move(setup.trail));
  panel->session_idle = setup.session_idle;
  return start(address, std::move(panel));
}

}  // namespace tarvo2::panel
