/*
 * Talks to the Agones SDK sidecar over HTTP from one side thread. Sdk methods called on the loop's
 * thread push Calls onto a deque guarded by the mutex and wake a condition variable. run() on the
 * side thread takes them in order through take_next, posts each through one reused curl handle,
 * and reports the outcome through AnswerLog. The player count, the allocated flag and the release
 * deadline share that mutex, so take_next itself queues Ready once the time after the last player
 * has passed. Health goes out between calls, and only when the heartbeat counter moved since the
 * last one.
 */
#include "agones.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "ascii.hpp"
#include "concat.hpp"
#include "json.hpp"
#include "server_files.hpp"
#include "utf8.hpp"

namespace tarvo2::host::agones {

namespace {

constexpr std::string_view ready_path = "/ready";
constexpr std::string_view health_path = "/health";
constexpr std::string_view shutdown_path = "/shutdown";
constexpr std::string_view allocate_path = "/allocate";
constexpr std::string_view alpha_connect_path = "/alpha/player/connect";
constexpr std::string_view alpha_disconnect_path = "/alpha/player/disconnect";
// The beta SDK's List calls, on the List named "players".
constexpr std::string_view list_add_path = "/v1beta1/lists/players:addValue";
constexpr std::string_view list_remove_path = "/v1beta1/lists/players:removeValue";

// The settings of server-config.json and their fixed texts.
constexpr std::string_view ready_after_key = "agones_ready_after_seconds";
constexpr std::string_view tracking_key = "agones_player_tracking";
// Upper bound handed to parse_decimal; the messages below quote the same range.
constexpr std::uint64_t longest_ready_after = 86400;
// Middle part of a problem sentence: read_settings puts the settings path before it and the clause
// about the kept value after it.
constexpr std::string_view bad_ready_after =
    ": agones_ready_after_seconds is not a whole number of seconds from 0 to 86400, so ";
constexpr std::string_view bad_tracking = ": agones_player_tracking is not \"list\", \"alpha\" or \"off\", so ";
// read_settings searches this table and tracking_name reads it backwards, so a new tracking mode
// needs an entry here.
constexpr std::pair<std::string_view, PlayerTracking> tracking_names[] = {
    {"list", PlayerTracking::list}, {"alpha", PlayerTracking::alpha}, {"off", PlayerTracking::off}};

// duration_cast truncates toward zero, so 1500 ms prints as "1".
std::string whole_seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The final return is reached only for a value that has no entry in tracking_names.
std::string_view tracking_name(PlayerTracking t) {
  for (const auto& [name, value] : tracking_names)
    if (value == t) return name;
  return "list";
}

// One keep-alive connection to the sidecar.
class Http {
 public:
  explicit Http(const Options& options) : base_("http://" + options.host + ":" + std::to_string(options.port)) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~Http() {
    curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // POSTs `body` to `path`; an empty result is success (a 2xx answer),
  // otherwise the reason.
  std::string post(std::string_view path, const std::string& body) {
    // A null handle or header list from the constructor makes every call fail with this reason,
    // before curl is used.
    if (!curl_ || !headers_) return "libcurl could not start";
    std::string url = base_;
    url.append(path);
    // The reset clears the previous call's options but keeps the open connection, so every option
    // is set again on each post.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");  // never through a proxy of the environment
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // The connection attempt is capped at 1 s and the whole transfer at 2 s, which bounds how long
    // a shutdown can wait on each queued call.
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // POSTFIELDS does not copy the body, so body must outlive curl_easy_perform; the size below
    // sends exactly body.size() bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode rc = curl_easy_perform(curl_);
    // Transport errors return libcurl's own text, and an answer outside 2xx returns its status,
    // e.g. "HTTP status 404".
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return "HTTP status " + std::to_string(status);
    return {};
  }

 private:
  // Answers are small and unused; a large one is cut off.
  static std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
    (void)total;
    // Reporting the full size tells libcurl the data was taken, so the transfer goes on.
    return size * count;
  }

  std::string base_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// The side thread's log of the sidecar's answers: a run of failures of one
// kind is one line, and Ready says how it came through.
class AnswerLog {
 public:
  // log_ is a reference to the Sdk's log_, which lives as long as the Sdk that runs this log.
  AnswerLog(const LogSink& log, Clock::duration ready_after) : log_(log), ready_after_(ready_after) {}

  // Ready accepted: the first time, after retries, or after the last player
  // left.
  void ready() {
    // ready_failing_ is checked first, so a Ready that succeeds after retries says so even when
    // Ready was accepted before.
    if (ready_failing_)
      line("agones: ready, after retries");
    else if (ready_seen_)
      line("agones: ready again, " + whole_seconds(ready_after_) + " s after the last player left");
    else
      line("agones: ready");
    ready_failing_ = false;
    ready_seen_ = true;
  }

  // Ready refused; it is tried again.
  void ready_refused(const std::string& error) {
    // Only the first refusal in a run is logged; the retries that follow stay silent until ready()
    // clears the flag.
    if (!ready_failing_) line("agones: Ready failed (" + error + "), trying again");
    ready_failing_ = true;
  }

  // Any call but Ready answered; `error` is empty when it was accepted.
  // Logged once per kind: a sidecar without the feature refuses every call.
  void answered(const Sdk::Call& call, const std::string& error) {
    if (!error.empty()) {
      // failed() is true only for the first failure in a run. For example, three refused
      // player_add calls log one line, and a success in between would arm the next line again.
      if (failed(call.kind, true)) line("agones: " + call.path + " failed (" + error + ")");
    } else {
      failed(call.kind, false);
      // Allocate is the only call whose success is logged; player calls succeed silently.
      if (call.kind == Sdk::Kind::allocate) line("agones: allocated, as a player signed in");
    }
  }

  void health(const std::string& error) {
    // Read before failed() overwrites it, so a success can be told apart as a recovery.
    const bool was_failing = failing_[std::size_t(Sdk::Kind::health)];
    if (failed(Sdk::Kind::health, !error.empty())) line("agones: Health failed (" + error + ")");
    if (error.empty() && was_failing) line("agones: Health answered again");
  }

 private:
  // Records whether the last call of `kind` failed; true when this starts a
  // run of failures.
  bool failed(Sdk::Kind kind, bool now_failing) {
    // One flag per Kind, indexed by its value; Kind::count sizes the array.
    bool& was = failing_[std::size_t(kind)];
    const bool first = now_failing && !was;
    was = now_failing;
    return first;
  }

  void line(const std::string& text) const {
    if (log_) log_(text);
  }

  const LogSink& log_;
  Clock::duration ready_after_;
  bool ready_failing_ = false;
  bool ready_seen_ = false;
  std::array<bool, std::size_t(Sdk::Kind::count)> failing_{};
};

// Both bodies put the id as a decimal JSON string, e.g. user 42 gives {"value":"42"}; digits need
// no escaping.
std::string player_body(std::uint64_t user) { return "{\"playerID\":\"" + std::to_string(user) + "\"}"; }
std::string value_body(std::uint64_t user) { return "{\"value\":\"" + std::to_string(user) + "\"}"; }

}  // namespace

// Parses the whole value as decimal. "8080" gives 8080, while "", "80x", "0", "70000" and a value
// too large for unsigned all give nothing.
std::optional<std::uint16_t> port_from_environment() {
  const char* text = std::getenv("AGONES_SDK_HTTP_PORT");
  if (!text) return std::nullopt;
  std::string_view s(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A text that is not a JSON object gives the defaults and no problem line.
Settings read_settings(std::string_view settings_path, std::string_view json_text) {
  Settings settings;
  auto pairs = text::json::object(json_text);
  if (!pairs) return settings;  // the panel's reading of the same file says so
  bool ready_after_seen = false;
  bool tracking_seen = false;
  // Only the first pair of each key counts, valid or not.
  for (const auto& [key, value] : *pairs) {
    // A JSON number and a string both have their text parsed, so 120 and "120" read alike; other
    // kinds of value fail.
    const bool text = value.is_string() || value.is_number();
    const std::string_view trimmed = tarvo2::text::trim_unicode(value.text);
    if (key == ready_after_key && !ready_after_seen) {
      ready_after_seen = true;
      // Unicode space around the value is trimmed first. Because only the first pair counts, a
      // failure always quotes the default, e.g. 60 s.
      auto seconds = text ? tarvo2::text::parse_decimal(trimmed, longest_ready_after) : std::nullopt;
      if (seconds)
        settings.ready_after = std::chrono::seconds(*seconds);
      else
        settings.problems.push_back(
            tarvo2::text::cat({settings_path, bad_ready_after, "the server stays Allocated for ",
                               whole_seconds(settings.ready_after), " s after its last player left"}));
    } else if (key == tracking_key && !tracking_seen) {
      tracking_seen = true;
      auto named =
          std::ranges::find_if(tracking_names, [&](const auto& n) { return value.is_string() && trimmed == n.first; });
      if (named != std::end(tracking_names))
        settings.players = named->second;
      else
        settings.problems.push_back(tarvo2::text::cat(
            {settings_path, bad_tracking, "players are tracked as \"", tracking_name(settings.players), "\""}));
    }
  }
  return settings;
}

// Without a valid port nothing starts and the caller gets null; problems in the settings are
// logged before the summary line.
std::unique_ptr<Sdk> start_from_environment(const std::filesystem::path& settings_path, LogSink log) {
  auto port = port_from_environment();
  if (!port) return nullptr;
  Options options{.port = *port};
  // A file that cannot be read is reported where the panel reads it.
  if (auto text = moderation::read_text(settings_path); text && *text) {
    Settings settings = read_settings(settings_path.string(), **text);
    for (const auto& problem : settings.problems)
      if (log) log("agones: " + problem);
    options.ready_after = settings.ready_after;
    options.players = settings.players;
  }
  if (log) {
    std::string tracking = options.players == PlayerTracking::list    ? "in the List \"players\""
                           : options.players == PlayerTracking::alpha ? "by the alpha PlayerTracking calls"
                                                                      : "not at all";
    log(tarvo2::text::cat({"agones: SDK sidecar on port ", std::to_string(*port), "; players tracked ", tracking,
                           "; Ready again ", whole_seconds(options.ready_after), " s after the last player left"}));
  }
  return Sdk::start(std::move(options), std::move(log));
}

Sdk::Sdk(Options options, LogSink log) : options_(std::move(options)), log_(std::move(log)) {}

std::unique_ptr<Sdk> Sdk::start(Options options, LogSink log) {
  // Reference-counted; on this thread, before the side thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  // Made with new because the constructor is private.
  std::unique_ptr<Sdk> sdk(new Sdk(std::move(options), std::move(log)));
  try {
    // The lambda holds a raw pointer; the destructor joins the thread before the object goes away.
    sdk->thread_ = std::thread([s = sdk.get()] {
      pthread_setname_np(pthread_self(), "agones");
      s->run();
    });
  } catch (const std::system_error&) {
    // Here sdk is destroyed; thread_ was never started, so the destructor has nothing to join.
    return nullptr;
  }
  return sdk;
}

Sdk::~Sdk() {
  {
    std::lock_guard lock(mutex_);
    // Stops without queuing Shutdown: clearing the queue drops pending calls, and run() returns
    // once it finds the queue empty with stopping_ set.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sdk::enqueue(Call call) {
  {
    std::lock_guard lock(mutex_);
    enqueue_locked(std::move(call));
  }
  wake_.notify_all();
}

void Sdk::enqueue_locked(Call call) {
  // Once a stop has begun nothing new is queued, so calls made after shutdown() are dropped.
  if (!stopping_) queue_.push_back(std::move(call));
}

std::optional<Sdk::Call> Sdk::player_call(Kind kind, std::uint64_t user) const {
  // The body differs by mode: List calls send {"value": id} and alpha calls send {"playerID": id}.
  const bool add = kind == Kind::player_add;
  switch (options_.players) {
    case PlayerTracking::list: return Call{kind, std::string(add ? list_add_path : list_remove_path), value_body(user)};
    case PlayerTracking::alpha:
      return Call{kind, std::string(add ? alpha_connect_path : alpha_disconnect_path), player_body(user)};
    case PlayerTracking::off: break;
  }
  return std::nullopt;
}

void Sdk::ready() { enqueue({Kind::ready, std::string(ready_path), "{}"}); }

void Sdk::player_connect(std::uint64_t user) {
  {
    std::lock_guard lock(mutex_);
    // Any connect cancels a pending release, so a player who comes back within ready_after keeps
    // the server Allocated without a new allocate.
    ++players_;
    release_at_.reset();
    // Allocate is queued only on the change from not allocated, and before the player call.
    if (!allocated_) {
      allocated_ = true;
      enqueue_locked({Kind::allocate, std::string(allocate_path), "{}"});
    }
    if (auto call = player_call(Kind::player_add, user)) enqueue_locked(std::move(*call));
  }
  wake_.notify_all();
}

void Sdk::player_disconnect(std::uint64_t user) {
  {
    std::lock_guard lock(mutex_);
    // The guard keeps a disconnect without a matching connect from wrapping the unsigned count.
    if (players_ > 0) --players_;
    // Each disconnect that leaves no players restarts the timer. For example, with ready_after at
    // 60 s and the last player leaving at t, Ready is queued at t+60 s unless someone connects
    // first.
    if (players_ == 0 && allocated_) release_at_ = Clock::now() + options_.ready_after;
    if (auto call = player_call(Kind::player_remove, user)) enqueue_locked(std::move(*call));
  }
  wake_.notify_all();
}

// Called only from take_next, under the lock. With the release at t+60 and Health due at t+2 it
// returns t+2; once t+60 has passed it clears the deadline and allocated_ and queues Ready.
Clock::time_point Sdk::release_if_due(Clock::time_point now, Clock::time_point next_health) {
  if (!release_at_ || stopping_) return next_health;
  if (now < *release_at_) return std::min(*release_at_, next_health);
  release_at_.reset();
  allocated_ = false;
  enqueue_locked({Kind::ready, std::string(ready_path), "{}"});
  return next_health;
}

void Sdk::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call queues Shutdown, behind what is already queued. stopping_ is set
    // afterwards, so later calls through enqueue_locked are refused.
    if (!stopping_) {
      queue_.push_back({Kind::shutdown, std::string(shutdown_path), "{}"});
      stopping_ = true;
    }
  }
  wake_.notify_all();
  // Blocks the caller until run() returns; a second call finds the thread already joined.
  if (thread_.joinable()) thread_.join();
}

Sdk::Next Sdk::take_next(Clock::time_point next_health) {
  std::unique_lock lock(mutex_);
  // Loops because a wake can be spurious or come from an unrelated notify; each pass checks the
  // release deadline again.
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = release_if_due(now, next_health);
    // Also breaks when Health is due with an empty queue, so run() gets no call and goes straight
    // to the Health step.
    if (!queue_.empty() || stopping_ || now >= next_health) break;
    wake_.wait_until(lock, until);
  }
  Next next;
  next.stopping = stopping_;
  if (!queue_.empty()) {
    next.call = std::move(queue_.front());
    queue_.pop_front();
  }
  return next;
}

void Sdk::retry_later(Call call) {
  std::unique_lock lock(mutex_);
  // Put back at the front so Ready stays ahead of later calls; the lock is released while waiting,
  // so the loop can still queue.
  queue_.push_front(std::move(call));
  // The pause before the next attempt; a shutdown ends it.
  wake_.wait_for(lock, options_.retry_interval, [&] { return stopping_; });
}

void Sdk::skip_to_shutdown() {
  std::lock_guard lock(mutex_);
  // Drops the calls still queued behind a failure so that Shutdown goes out next.
  std::erase_if(queue_, [](const Call& c) { return c.kind != Kind::shutdown; });
}

void Sdk::run() {
  Http http(options_);
  AnswerLog answers(log_, options_.ready_after);
  std::uint64_t fed_seen = 0;  // the count at construction: a feed before this thread ran counts
  // The first Health check comes one interval after the thread starts.
  Clock::time_point next_health = Clock::now() + options_.health_interval;
  for (;;) {
    Next next = take_next(next_health);
    if (!next.call && next.stopping) return;  // dropped by the destructor, or everything sent
    if (next.call) {
      Call& call = *next.call;
      std::string error = http.post(call.path, call.body);
      // Calls other than Ready are tried once whatever the answer; only Ready is retried.
      if (call.kind != Kind::ready) {
        answers.answered(call, error);
        // The sidecar is not answering a stop: skip to Shutdown, so that the
        // stop is not held up by one time-out per player.
        if (!error.empty() && next.stopping) skip_to_shutdown();
      } else if (error.empty()) {
        answers.ready();
      } else if (!next.stopping) {
        answers.ready_refused(error);
        retry_later(std::move(call));
        // continue skips the Health step, and the next take_next returns the Ready that was put
        // back.
        continue;
      }
      // Shutdown ends the thread after one attempt, whether it was accepted or not.
      if (call.kind == Kind::shutdown) return;
    }
    // Health, when its interval is over and the loop was fed since the last.
    const Clock::time_point now = Clock::now();
    // Reached after every call as well as on a time-out; before the interval ends nothing is sent.
    if (now < next_health) continue;
    const std::uint64_t fed = fed_.load(std::memory_order_relaxed);
    // A stalled loop leaves fed_ unchanged, so no Health goes out; none goes out during a stop
    // either.
    if (fed != fed_seen && !next.stopping) {
      fed_seen = fed;
      answers.health(http.post(health_path, "{}"));
    }
    // The next interval counts from now whether or not Health was sent, so with a 2 s interval a
    // slow post pushes later checks back.
    next_health = now + options_.health_interval;
  }
}

}  // namespace tarvo2::host::agones
