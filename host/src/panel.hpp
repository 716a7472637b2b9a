// The moderation panel and stats server: a small HTTP/1.1 server on a TCP
// port of its own, and the moderation page and its forms. Its requests to the
// server loop are in panel_request.hpp, its HTTP messages in
// http_message.hpp, its text helpers in panel_text.hpp and its limits by
// client in panel_limits.hpp.
#pragma once

#include <array>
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
#include <utility>
#include <vector>

#include "address.hpp"
#include "audit_log.hpp"
#include "channel.hpp"
#include "host_clock.hpp"
#include "http_message.hpp"
#include "metrics.hpp"
#include "moderators.hpp"
#include "panel_access.hpp"
#include "panel_key.hpp"
#include "panel_limits.hpp"
#include "panel_records.hpp"
#include "panel_references.hpp"
#include "panel_request.hpp"
#include "panel_sessions.hpp"
#include "panel_text.hpp"

namespace tarvo2::host::panel {

// The fields of a query or a posted form, in order.
using Form = std::vector<std::pair<std::string, std::string>>;

// Form entries read from one posted form, and characters kept of a name.
inline constexpr std::size_t max_form_entries = 512;
inline constexpr std::size_t max_form_name = 16;
// How long a session's notice lives.
inline constexpr std::chrono::seconds notice_life{60};

// The stats document, reused for a second so that a crowd of readers costs
// the loop at most one request a second; one reader at a time asks the loop.
class StatsCache {
 public:
  // The document at `now`: the one kept, while under a whole second old,
  // or else the one `fetch` gets (absent: none), kept from `now` on.
  template <class Fetch>
  std::optional<std::string> get(Instant now, Fetch fetch) {
    std::lock_guard lock(mutex_);
    if (kept_ && std::chrono::duration_cast<std::chrono::seconds>(now - kept_->first).count() < 1 &&
        now >= kept_->first)
      return kept_->second;
    std::optional<std::string> fetched = fetch();
    if (fetched) kept_ = std::pair{now, *fetched};
    return fetched;
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<Instant, std::string>> kept_;
};

// The state shared by every panel thread. It coordinates the owners of the
// panel's concerns: who may use it (`access`), what its connections occupy
// (`occupancy`), the address references of its pages and the stats reuse;
// each locks itself, and no request holds two of their locks at once. The
// rest is set before the panel is shared and read-only after.
class Panel {
 public:
  // `key` is the admin key of moderation-key.txt; the moderators of
  // moderators.json join through `access.moderators`.
  Panel(channel::Sender<Request> requests, LogSink log, std::optional<moderation::PanelKey> key,
        const std::array<std::uint8_t, 32>& secret);

  channel::Sender<Request> requests;
  LogSink log;
  // Who may sign in, their sessions and the strikes of wrong keys.
  Access access;
  // The trail of actions; in memory only unless replaced before sharing.
  std::shared_ptr<moderation::AuditLog> audit = std::make_shared<moderation::AuditLog>();
  // The wall clock of the trail's time stamps. Tests replace it.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  Timing timing{};
  // The clock that times requests (strikes, stats reuse, notices,
  // references). Tests replace it; set it before the panel is shared.
  std::function<Instant()> clock = [] { return Clock::now(); };
  // The requests in service and the connections being read or drained.
  Occupancy occupancy;
  // The loop's figures, served at /metrics, and the count of answers by
  // status; absent: /metrics is not found. Set before the panel is shared.
  std::shared_ptr<metrics::Board> board;

  // Admission by a `key` field of a query for a client address: the
  // moderator's name when it is admitted, absent when it must get 404.
  // Strikes are kept by the client's limit key; a request without a key is
  // refused without one.
  std::optional<std::string> admit(const protocol::IpAddress& client, std::string_view query, Instant now);
  // The stats document (200 with CORS), or 503.
  Response serve_stats(Instant now);
  // Everything at /moderationpanel: sign-in, sessions, the page and its
  // forms (panel_signin.cpp).
  Response moderation(const HttpRequest& request, const protocol::IpAddress& client, Instant now);
  // GET of the moderation page for a signed-in session; with `refresh` it
  // reloads itself; with a search (`find`, panel_find.hpp) it shows only the
  // rows found.
  Response page(const SignedIn& session, Instant now, bool refresh = false, std::string_view find = {});
  // POST of a moderation form (fields already read); answers 303 back to the
  // page (with the form's search, if any), with the answer kept for the
  // session's next page.
  Response act(const SignedIn& session, const Form& form, Instant now);
  // The opaque reference of an address (panel_references.hpp).
  std::string reference(const protocol::IpAddress& ip) const { return references_.of(ip); }
  // Routes one parsed request from a client address.
  Response route(const HttpRequest& request, const protocol::IpAddress& client, Instant now);

 private:
  using Refusal = Access::Refusal;
  // Access::check_key with the panel's wait and log.
  std::expected<std::string, Refusal> check_key(const protocol::IpAddress& client, std::string_view key, Instant now);
  // Sign-in's steps (panel_signin.cpp): the request as it sees it, and the
  // answers by method and kind.
  struct Visit;
  Response wrong_method(const Visit& visit);
  Response answer_get(const Visit& visit);
  Response open_by_link(const Visit& visit);
  Response answer_form(const Visit& visit);
  Response sign_in(const Visit& visit, const Form& form);
  Response act_by_key(const Visit& visit, const Form& form);
  // The action a posted form asks for, its references turned back into
  // addresses; or the notice that says why there is none.
  std::expected<core::panel::Action, std::string_view> read_action(const Form& form);
  // Hands an action to the loop and records its outcome in the trail: the
  // notice for the page, or absent when the loop's queue is full.
  std::optional<std::string> carry_out(const SignedIn& session, core::panel::Action action, std::string_view why);
  // Appends an action and its outcome to the trail; a failed write is told
  // in the answer and the log.
  std::string record(const SignedIn& session, const core::panel::Action& action, std::string_view reason,
                     core::panel::Outcome outcome);

  References references_;
  StatsCache stats_;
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
std::expected<protocol::SocketAddress, std::string> start(const protocol::SocketAddress& address,
                                                          std::optional<moderation::PanelKey> key,
                                                          channel::Sender<Request> requests, LogSink log,
                                                          std::shared_ptr<metrics::Board> board = nullptr,
                                                          Setup setup = {});
// The same with a panel built by the caller (tests set its timing and clock).
std::expected<protocol::SocketAddress, std::string> start(const protocol::SocketAddress& address,
                                                          std::shared_ptr<Panel> panel);

// The accept loop of the listening socket `listener` (panel_accept.cpp):
// reads the requests of every accepted connection at once and hands each
// one that has arrived to a "moderation request" thread; never returns.
[[noreturn]] void serve(int listener, std::shared_ptr<Panel> panel);
// Routes and answers one request that has arrived (or the early answer to
// one that cannot be served) from `client` on the accepted socket `fd`, then
// closes it. `slot` is released before the client can see the connection
// end.
void connection(const std::shared_ptr<Panel>& panel, int fd, const protocol::IpAddress& client, Parsed parsed,
                Slots::Slot slot);

}  // namespace tarvo2::host::panel
