// The Agones SDK sidecar, over its REST gateway on localhost: Ready once the
// server listens, Health every interval while the loop is alive, Allocated
// while players are on the server and Ready again a settable time after the
// last one left, the players themselves in a List (or the alpha
// PlayerTracking calls), and Shutdown after a clean stop.
//
// Players connect to the server directly, never through an allocation, so
// the server allocates itself: a fleet's Buffer autoscaler counts Allocated
// servers to decide when to add some, and scaling down never removes an
// Allocated one, so a server with players on it is never taken away.
//
// Calls run on a side thread "agones", so the loop never waits on HTTP. The
// loop feeds `alive()` every pass; the side thread sends Health only when the
// loop was fed since the last one, so a stalled loop stops the pings and
// Agones marks the game server Unhealthy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_clock.hpp"

namespace tarvo2::host::agones {

using LogSink = std::function<void(std::string_view)>;

// The port of AGONES_SDK_HTTP_PORT: absent when the variable is unset or is
// not a port number (1 to 65535).
std::optional<std::uint16_t> port_from_environment();

// How the players are shown to Agones.
enum class PlayerTracking {
  // A List named "players" (beta SDK, the CountsAndLists feature): each
  // signed-in player's user id in decimal.
  list,
  // The alpha PlayerTracking calls (the PlayerTracking feature gate).
  alpha,
  // Not at all.
  off,
};

struct Options {
  std::uint16_t port = 0;
  std::string host = "localhost";
  Clock::duration health_interval = std::chrono::seconds(2);
  // Pause before Ready is tried again: the sidecar may start after the
  // server.
  Clock::duration retry_interval = std::chrono::seconds(1);
  // How long the server stays Allocated after its last player left, so that
  // a player coming back within it finds the server where it was.
  Clock::duration ready_after = std::chrono::seconds(60);
  PlayerTracking players = PlayerTracking::list;
};

// The Agones settings of server-config.json, all optional:
//   "agones_ready_after_seconds": whole seconds from 0 to 86400 (a number or
//     a string of digits), `Options::ready_after`;
//   "agones_player_tracking": "list", "alpha" or "off", `Options::players`.
// A value that does not read leaves its default and adds a sentence for the
// log to `problems`. The file itself is read by the caller.
struct Settings {
  Clock::duration ready_after = Options{}.ready_after;
  PlayerTracking players = Options{}.players;
  std::vector<std::string> problems;
};
Settings read_settings(std::string_view settings_path, std::string_view json_text);

class Sdk;

// The sidecar of AGONES_SDK_HTTP_PORT, with the settings of the file at
// `settings_path` (server-config.json): absent when the variable names no
// port or the side thread cannot start. Logs its settings and any problem
// with them.
std::unique_ptr<Sdk> start_from_environment(const std::filesystem::path& settings_path, LogSink log);

class Sdk {
 public:
  // Starts the side thread. Without a thread (the system refused one) the
  // result is absent and the server runs without Agones.
  static std::unique_ptr<Sdk> start(Options options, LogSink log);
  ~Sdk();
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // POST /ready, retried until the sidecar accepts it.
  void ready();
  // The loop's heartbeat: one relaxed increment, called every pass.
  void alive() { fed_.fetch_add(1, std::memory_order_relaxed); }
  // A player signed in or left, by user id. The first player on the server
  // makes it Allocated (POST /allocate); the last one leaving starts the
  // `ready_after` time, at whose end, still without players, the server is
  // Ready again (POST /ready). Each player is added to or removed from the
  // list as `Options::players` says.
  void player_connect(std::uint64_t user);
  void player_disconnect(std::uint64_t user);
  // Sends what is queued, then POST /shutdown, and ends the side thread.
  // Returns once it has ended; each call is bounded by HTTP time-outs, and
  // after a failure the player calls still queued are dropped.
  void shutdown();

  // One call to the sidecar. Failures are logged once per kind until that
  // kind succeeds again: a sidecar without a feature refuses every call of
  // that kind, and one line says so.
  enum class Kind { ready, health, allocate, player_add, player_remove, shutdown, count };
  struct Call {
    Kind kind;
    std::string path;
    std::string body;
  };

 private:
  Sdk(Options options, LogSink log);
  void enqueue(Call call);
  void enqueue_locked(Call call);
  // The player call of `kind` for `user`, as `Options::players` says; absent
  // when players are not tracked.
  std::optional<Call> player_call(Kind kind, std::uint64_t user) const;
  // Queues Ready when the time after the last player has run out; returns
  // the next instant to look again (the health instant when none is due).
  Clock::time_point release_if_due(Clock::time_point now, Clock::time_point next_health);
  // What the side thread takes next under the lock, once there is a call,
  // a stop or a Health due: the first queued call, and whether a stop was
  // asked for.
  struct Next {
    std::optional<Call> call;
    bool stopping = false;
  };
  Next take_next(Clock::time_point next_health);
  // Puts a refused call back first and pauses before it is tried again.
  void retry_later(Call call);
  // Drops every queued call but Shutdown.
  void skip_to_shutdown();
  // The side thread: sends the queued calls in order, and Health while the
  // loop is fed.
  void run();

  Options options_;
  LogSink log_;
  std::atomic<std::uint64_t> fed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> queue_;
  bool stopping_ = false;
  // Players on the server, whether it was made Allocated, and, while it is
  // Allocated without players, when it becomes Ready again.
  std::uint64_t players_ = 0;
  bool allocated_ = false;
  std::optional<Clock::time_point> release_at_;
  std::thread thread_;
};

}  // namespace tarvo2::host::agones
