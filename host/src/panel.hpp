// The moderation panel and stats server: a small HTTP/1.1 server on a TCP
// port of its own, and the moderation page and its forms.
//
// The panel's threads never touch the server core. Everything they need from
// it travels as a `panel::Request` over one unbounded channel to the loop,
// each request carrying its own one-shot reply channel; the panel waits at
// most two seconds for the answer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "address.hpp"
#include "audit_log.hpp"
#include "channel.hpp"
#include "metrics.hpp"
#include "moderators.hpp"
#include "panel_key.hpp"
#include "panel_records.hpp"
#include "panel_sessions.hpp"

namespace tarvo2::panel {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The log sink: one complete text line per call.
using LogSink = std::function<void(std::string_view)>;

// ---------------------------------------------------------------------------
// Requests to the server loop
// ---------------------------------------------------------------------------

// One request of a panel thread to the loop, carrying its own one-shot
// reply channel; an answer the panel no longer waits for is dropped with
// the channel.
struct Request {
  // Answered with one panel::View.
  struct View {
    channel::Sender<panel::View> reply;
  };
  // Answered with the one-line answer text and what the action hit.
  struct Act {
    Action action;
    channel::Sender<Outcome> reply;
  };
  // Answered with one stats::Stats.
  struct Stats {
    channel::Sender<stats::Stats> reply;
  };
  std::variant<View, Act, Stats> kind;
};

// ---------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------

inline constexpr std::string_view panel_path = "/moderationpanel";
inline constexpr std::string_view stats_path = "/serverstats";
inline constexpr std::string_view metrics_path = "/metrics";

// Requests in service: a connection takes a place only once its whole request
// has arrived, and the last free place goes only to a privileged request
// (panel_privilege.hpp), so that a moderator gets in while others fill the
// rest.
inline constexpr std::size_t max_in_service = 16;
inline constexpr std::size_t reserved_in_service = 1;
// Requests in service from one client limit key (IpAddress::limit_key); a
// privileged request is not held to it.
inline constexpr std::size_t max_in_service_per_key = 2;
// Connections whose request is still arriving, in all and from one client
// limit key (see panel_accept.hpp).
inline constexpr std::size_t max_unfinished = 128;
inline constexpr std::size_t max_unfinished_per_key = 8;
// Connections that, after an early answer, read and drop what the client
// still sends before closing (see `connection`).
inline constexpr std::size_t max_lingering = 8;
inline constexpr std::size_t read_chunk = 4096;
inline constexpr std::size_t max_header_block = 8192;
inline constexpr std::size_t max_body = 16384;
inline constexpr std::uint32_t max_wrong_keys = 10;
inline constexpr std::chrono::seconds strike_memory{900};
inline constexpr std::size_t max_strike_addresses = 4096;
inline constexpr std::size_t max_form_entries = 512;
inline constexpr std::size_t max_form_name = 16;
inline constexpr std::chrono::seconds notice_life{60};
inline constexpr std::chrono::seconds reference_life{3600};

// Waits of the panel's threads. The defaults are the server's; tests shorten
// them so that slow-client cases end quickly.
struct Timing {
  // Socket read and write time-outs.
  std::chrono::milliseconds io_timeout{5000};
  // The header block must arrive within this time of the accept.
  std::chrono::milliseconds header_deadline{2000};
  // The whole request must arrive within this time of the accept.
  std::chrono::milliseconds request_deadline{10000};
  // Wait for the server loop's answer.
  std::chrono::milliseconds loop_wait{2000};
  // Pause after a failed accept.
  std::chrono::milliseconds accept_pause{50};
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  // A browser marked the request as made by another site
  // (`Sec-Fetch-Site: cross-site`): it never reaches the moderation page.
  bool cross_site = false;
  // What the request says about who sent it (see panel_sessions.hpp).
  RequestMarks marks;
};

struct Response {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> location;
  bool cors = false;
  // A Set-Cookie header, sent after Location.
  std::optional<std::string> set_cookie;
  // The panel's own pages send their origin with their forms (same-origin);
  // every other answer sends no referrer at all.
  std::string_view referrer_policy = "no-referrer";
  // An answer to HEAD: the head is written as for GET, Content-Length
  // included, and the body is not.
  bool head_only = false;
};

// The reason phrase of a status code ("Error" for codes the panel never makes).
std::string_view reason(std::uint16_t status);
// A plain-text answer whose body is the reason phrase.
Response error(std::uint16_t status);
// The whole response as written: head in its fixed order, then the body.
std::string write(const Response& response);

// The outcome of reading one request from the header and body bytes that have
// arrived: a request, an answer to give at once (400, 413, 431), or the need
// for more bytes.
struct NeedMore {};
using Parsed = std::variant<HttpRequest, Response, NeedMore>;
// `bytes` is everything received so far on the connection.
Parsed parse(std::string_view bytes);

// ---------------------------------------------------------------------------
// Form and page helpers
// ---------------------------------------------------------------------------

// URL decoding: '+' is a space, %XX the byte it spells (a '%' without two hex
// digits stays); the bytes are then read as UTF-8 with each invalid sequence
// replaced by U+FFFD.
std::string decode(std::string_view text);
// The (name, value) pairs of an URL-encoded text, in order, repeats kept.
std::vector<std::pair<std::string, std::string>> fields(std::string_view text);
// HTML escaping of & < > " '.
std::string escape(std::string_view text);
// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// "{s} s", "{m} min" or "{h} h {mm} min".
std::string online_time(Clock::duration online_for);
// A page query asks for the page to reload itself every 10 seconds: it holds
// a `refresh` field whose value is not "0".
bool wants_refresh(std::string_view query);

// ---------------------------------------------------------------------------
// Per-client limits
// ---------------------------------------------------------------------------

// The requests in service: at most max_in_service in all, of which the last
// reserved_in_service free places go only to privileged requests, and
// max_in_service_per_key from one client limit key (privileged requests
// aside). A request holds its place from the moment it has arrived in full
// until it is released, which happens before the client can see its
// connection end, so a client that saw the end may connect again at once.
// Thread-safe.
class Slots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), index_(other.index_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        index_ = other.index_;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    // Gives the place back; later calls do nothing.
    void release();

   private:
    friend class Slots;
    Slot(Slots* owner, std::size_t index) : owner_(owner), index_(index) {}
    Slots* owner_ = nullptr;
    std::size_t index_ = 0;
  };

  // A place for a request from `client` (any form: it is counted by its
  // limit key), or absent when every place open to it or its key's share is
  // taken. The slot must not outlive this table.
  std::optional<Slot> take(const IpAddress& client, bool privileged = false);
  std::size_t in_service();

 private:
  std::mutex mutex_;
  // The limit key of the connection holding each place.
  std::array<std::optional<IpAddress>, max_in_service> held_{};
};

// Wrong-key strikes by client limit key. An entry lives strike_memory from
// its first wrong key; one that reached max_wrong_keys is locked out. The
// table holds at most `capacity` entries: a newcomer then takes the place of
// the unlocked entry with the oldest first wrong key, and when every entry is
// locked the newcomer is not tracked at all, so that rotating through
// addresses can never free a locked-out client. Not thread-safe.
class Strikes {
 public:
  explicit Strikes(std::size_t capacity = max_strike_addresses) : capacity_(capacity) {}

  // Forgets the entries whose first wrong key is strike_memory old at `now`.
  void expire(Instant now);
  bool locked(const IpAddress& key) const;
  void clear(const IpAddress& key);
  // Adds a wrong key and returns the new count; 0 when the newcomer could
  // not be tracked.
  std::uint32_t strike(const IpAddress& key, Instant now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t count = 0;
    Instant first{};
  };
  void forget(const IpAddress& key);

  std::size_t capacity_;
  std::unordered_map<IpAddress, Entry> entries_;
  // Every entry, oldest first wrong key first (for expiry).
  std::set<std::pair<Instant, IpAddress>> by_first_;
  // The entries not locked out, oldest first wrong key first (for eviction).
  std::set<std::pair<Instant, IpAddress>> unlocked_;
};

// ---------------------------------------------------------------------------
// The panel
// ---------------------------------------------------------------------------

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
  Response act(const SignedIn& session, const std::vector<std::pair<std::string, std::string>>& form, Instant now);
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
std::expected<SocketAddress, std::string> start(const SocketAddress& address,
                                                std::optional<moderation::PanelKey> key,
                                                channel::Sender<Request> requests, LogSink log,
                                                std::shared_ptr<metrics::Board> board = nullptr, Setup setup = {});
// The same with a panel built by the caller (tests set its timing and clock).
std::expected<SocketAddress, std::string> start(const SocketAddress& address,
                                                std::shared_ptr<Panel> panel);

// The accept loop of the listening socket `listener` (panel_accept.cpp):
// reads the requests of every accepted connection at once and hands each
// one that has arrived to a "moderation request" thread; never returns.
[[noreturn]] void serve(int listener, std::shared_ptr<Panel> panel);
// Routes and answers one request that has arrived (or the early answer to
// one that cannot be served) from `client` on the accepted socket `fd`, then
// closes it. `slot` is released before the client can see the connection
// end.
void connection(const std::shared_ptr<Panel>& panel, int fd, const IpAddress& client, Parsed parsed,
                Slots::Slot slot);

}  // namespace tarvo2::panel
