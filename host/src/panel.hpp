// The moderation panel and stats server: a small HTTP/1.1 server on a TCP
// port of its own, and the moderation page and its forms. Its requests to the
// server loop are in panel_request.hpp, its HTTP messages in
// http_message.hpp, its text helpers in panel_text.hpp and its limits by
// client in panel_limits.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.hpp"
#include "audit_log.hpp"
#include "channel.hpp"
#include "http_message.hpp"
#include "metrics.hpp"
#include "moderators.hpp"
#include "panel_key.hpp"
#include "panel_limits.hpp"
#include "panel_records.hpp"
#include "panel_request.hpp"
#include "panel_sessions.hpp"
#include "panel_text.hpp"

namespace tarvo2::panel {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The log sink: one complete text line per call.
using LogSink = std::function<void(std::string_view)>;

// The fields of a query or a posted form, in order.
using Form = std::vector<std::pair<std::string, std::string>>;

// Form entries read from one posted form, and characters kept of a name.
inline constexpr std::size_t max_form_entries = 512;
inline constexpr std::size_t max_form_name = 16;
// How long a session's notice and a listed address reference live.
inline constexpr std::chrono::seconds notice_life{60};
inline constexpr std::chrono::seconds reference_life{3600};

// The state shared by every panel thread. Read-only apart from its mutexes
// (its own three, the sessions', the moderators' and the trail's), the places
// in service and the unfinished and lingering counts; no request holds two of
// the mutexes at once.
class Panel {
 public:
  // `key` is the admin key of moderation-key.txt; the moderators of
  // moderators.json join through `moderators`.
  Panel(channel::Sender<Request> requests, LogSink log, std::optional<moderation::PanelKey> key,
        const std::array<std::uint8_t, 32>& secret);

  channel::Sender<Request> requests;
  LogSink log;
  // Who may sign in. Replace it (with a moderators.json path) before the
  // panel is shared.
  std::shared_ptr<moderation::Moderators> moderators;
  // The trail of actions; in memory only unless replaced before sharing.
  std::shared_ptr<moderation::AuditLog> audit = std::make_shared<moderation::AuditLog>();
  // Signed-in sessions end after this long without a request.
  Clock::duration session_idle = default_session_idle;
  // The wall clock of the trail's time stamps. Tests replace it.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  std::array<std::uint8_t, 32> secret{};
  Timing timing{};
  // The clock that times requests (strikes, stats reuse, notices,
  // references). Tests replace it; set it before the panel is shared.
  std::function<Instant()> clock = [] { return Clock::now(); };
  // The requests in service, taken by the accept loop.
  Slots slots;
  // Connections the accept loop is reading a request from.
  std::atomic<std::size_t> unfinished{0};
  // Connections reading out a client's unread bytes after an early answer.
  std::atomic<std::size_t> lingering{0};
  // The loop's figures, served at /metrics, and the count of answers by
  // status; absent: /metrics is not found. Set before the panel is shared.
  std::shared_ptr<metrics::Board> board;

  // Admission by a `key` field of a query for a client address: the
  // moderator's name when it is admitted, absent when it must get 404.
  // Strikes are kept by the client's limit key; a request without a key is
  // refused without one.
  std::optional<std::string> admit(const IpAddress& client, std::string_view query, Instant now);
  // Checks one presented key for a client that may earn strikes: the
  // moderator's name, or why not.
  enum class Refusal { wrong, locked, busy };
  std::expected<std::string, Refusal> check_key(const IpAddress& client, std::string_view key, Instant now);
  // The stats document (200 with CORS), or 503.
  Response serve_stats(Instant now);
  // Everything at /moderationpanel: sign-in, sessions, the page and its
  // forms (panel_signin.cpp).
  Response moderation(const HttpRequest& request, const IpAddress& client, Instant now);
  // GET of the moderation page for a signed-in session; with `refresh` it
  // reloads itself; with a search (`find`, panel_find.hpp) it shows only the
  // rows found.
  Response page(const SignedIn& session, Instant now, bool refresh = false, std::string_view find = {});
  // POST of a moderation form (fields already read); answers 303 back to the
  // page (with the form's search, if any), with the answer kept for the
  // session's next page.
  Response act(const SignedIn& session, const Form& form, Instant now);
  // The sessions of signed-in moderators.
  Sessions sessions;
  // The opaque reference of an address: 24 hex digits of
  // SHA-256(secret || address text).
  std::string reference(const IpAddress& ip) const;
  // Routes one parsed request from a client address.
  Response route(const HttpRequest& request, const IpAddress& client, Instant now);

 private:
  struct Listed {
    IpAddress address;
    Instant last{};
  };

  // Sign-in's steps (panel_signin.cpp): the request as it sees it, the
  // live session of a listed moderator, and the answers by method and kind.
  struct Visit;
  std::optional<SignedIn> live_session(const HttpRequest& request, Instant now);
  Response wrong_method(const Visit& visit);
  Response answer_get(const Visit& visit);
  Response open_by_link(const Visit& visit);
  Response answer_form(const Visit& visit);
  Response sign_in(const Visit& visit, const Form& form);
  Response act_by_key(const Visit& visit, const Form& form);
  // The action a posted form asks for, its references turned back into
  // addresses; or the notice that says why there is none.
  std::expected<Action, std::string_view> read_action(const Form& form);
  // Hands an action to the loop and records its outcome in the trail: the
  // notice for the page, or absent when the loop's queue is full.
  std::optional<std::string> carry_out(const SignedIn& session, Action action, std::string_view why);
  // Forgets references that no page listed for reference_life, then records
  // the view's references at `now`. Caller holds references_mutex_.
  void list(const View& view, Instant now);
  // Appends an action and its outcome to the trail; a failed write is told
  // in the answer and the log.
  std::string record(const SignedIn& session, const Action& action, std::string_view reason, Outcome outcome);

  std::mutex stats_mutex_;
  std::optional<std::pair<Instant, std::string>> stats_cache_;
  std::mutex strikes_mutex_;
  Strikes strikes_;
  std::mutex references_mutex_;
  std::unordered_map<std::string, Listed> references_;
};

// The sign-in page, with an optional message and a key to confirm.
Response sign_in_page(std::string_view message, std::string_view key);

// What the server folder gives the panel beside the admin key.
struct Setup {
  // moderators.json; absent: only the admin key signs in.
  std::optional<moderation::Path> moderators;
  // moderation-log.jsonl; absent: the trail is kept in memory only.
  std::optional<moderation::Path> trail;
  Clock::duration session_idle = default_session_idle;
};

// Starts the panel on `address`: draws the secret, binds and listens, and
// starts the "moderation panel" thread. The result is the bound address (a
// port 0 becomes the real one) or the error text.
std::expected<SocketAddress, std::string> start(const SocketAddress& address, std::optional<moderation::PanelKey> key,
                                                channel::Sender<Request> requests, LogSink log,
                                                std::shared_ptr<metrics::Board> board = nullptr, Setup setup = {});
// The same with a panel built by the caller (tests set its timing and clock).
std::expected<SocketAddress, std::string> start(const SocketAddress& address, std::shared_ptr<Panel> panel);

// The accept loop of the listening socket `listener` (panel_accept.cpp):
// reads the requests of every accepted connection at once and hands each
// one that has arrived to a "moderation request" thread; never returns.
[[noreturn]] void serve(int listener, std::shared_ptr<Panel> panel);
// Routes and answers one request that has arrived (or the early answer to
// one that cannot be served) from `client` on the accepted socket `fd`, then
// closes it. `slot` is released before the client can see the connection
// end.
void connection(const std::shared_ptr<Panel>& panel, int fd, const IpAddress& client, Parsed parsed, Slots::Slot slot);

}  // namespace tarvo2::panel
