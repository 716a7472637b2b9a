#include "agones.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace tarvo2::agones {

namespace {

constexpr std::string_view ready_path = "/ready";
constexpr std::string_view health_path = "/health";
constexpr std::string_view shutdown_path = "/shutdown";
constexpr std::string_view allocate_path = "/allocate";
constexpr std::string_view connect_path = "/alpha/player/connect";
constexpr std::string_view disconnect_path = "/alpha/player/disconnect";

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
    if (!curl_ || !headers_) return "libcurl could not start";
    std::string url = base_;
    url.append(path);
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");  // never through a proxy of the environment
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &discard);
    CURLcode rc = curl_easy_perform(curl_);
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
    return size * count;
  }

  std::string base_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

std::string player_body(std::uint64_t user) { return "{\"playerID\":\"" + std::to_string(user) + "\"}"; }

}  // namespace

std::optional<std::uint16_t> port_from_environment() {
  const char* text = std::getenv("AGONES_SDK_HTTP_PORT");
  if (!text) return std::nullopt;
  std::string_view s(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Sdk::Sdk(Options options, LogSink log) : options_(std::move(options)), log_(std::move(log)) {}

std::unique_ptr<Sdk> Sdk::start(Options options, LogSink log) {
  // Reference-counted; on this thread, before the side thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  std::unique_ptr<Sdk> sdk(new Sdk(std::move(options), std::move(log)));
  try {
    sdk->thread_ = std::thread([s = sdk.get()] {
      pthread_setname_np(pthread_self(), "agones");
      s->run();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return sdk;
}

Sdk::~Sdk() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sdk::enqueue(Call call) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(call));
  }
  wake_.notify_all();
}

void Sdk::ready() { enqueue({std::string(ready_path), "{}"}); }
void Sdk::allocate() { enqueue({std::string(allocate_path), "{}"}); }
void Sdk::player_connect(std::uint64_t user) { enqueue({std::string(connect_path), player_body(user)}); }
void Sdk::player_disconnect(std::uint64_t user) { enqueue({std::string(disconnect_path), player_body(user)}); }

void Sdk::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back({std::string(shutdown_path), "{}"});
      stopping_ = true;
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sdk::run() {
  Http http(options_);
  auto log = [&](const std::string& line) {
    if (log_) log_(line);
  };
  std::uint64_t fed_seen = 0;  // the count at construction: a feed before this thread ran counts
  Clock::time_point next_health = Clock::now() + options_.health_interval;
  bool health_failing = false;
  bool ready_failing = false;
  std::string failing_path;  // the call that failed last, until it succeeds

  for (;;) {
    Call call;
    bool have_call = false;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next_health, [&] { return !queue_.empty() || stopping_; });
      stopping = stopping_;
      if (!queue_.empty()) {
        call = std::move(queue_.front());
        queue_.pop_front();
        have_call = true;
      } else if (stopping_) {
        return;  // dropped by the destructor, or everything sent
      }
    }

    if (have_call) {
      std::string error = http.post(call.path, call.body);
      if (call.path == ready_path) {
        if (error.empty()) {
          log(ready_failing ? "agones: ready, after retries" : "agones: ready");
          ready_failing = false;
        } else if (!stopping) {
          if (!ready_failing) log("agones: Ready failed (" + error + "), trying again");
          ready_failing = true;
          std::unique_lock lock(mutex_);
          queue_.push_front(std::move(call));
          // The pause before the next attempt; a shutdown ends it.
          wake_.wait_for(lock, options_.retry_interval, [&] { return stopping_; });
          continue;
        }
      } else if (!error.empty()) {
        // Once per run of failures of one call: without the PlayerTracking
        // gate every sign-in would say the same.
        if (call.path != failing_path) log("agones: " + call.path + " failed (" + error + ")");
        failing_path = call.path;
        if (stopping) {
          // The sidecar is not answering: skip to Shutdown, so that a stop
          // is not held up by one time-out per player.
          std::lock_guard lock(mutex_);
          std::erase_if(queue_, [](const Call& c) { return c.path != shutdown_path; });
        }
      }
      if (error.empty() && call.path == failing_path) failing_path.clear();
      if (call.path == shutdown_path) return;
    }

    Clock::time_point now = Clock::now();
    if (now >= next_health) {
      std::uint64_t fed = fed_.load(std::memory_order_relaxed);
      if (fed != fed_seen && !stopping) {
        fed_seen = fed;
        std::string error = http.post(health_path, "{}");
        if (!error.empty() && !health_failing) log("agones: Health failed (" + error + ")");
        if (error.empty() && health_failing) log("agones: Health answered again");
        health_failing = !error.empty();
      }
      next_health = now + options_.health_interval;
    }
  }
}

}  // namespace tarvo2::agones
