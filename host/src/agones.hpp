// The Agones SDK sidecar, over its REST gateway on localhost: Ready once the
// server listens, Health every interval while the loop is alive, player
// tracking (alpha) as players sign in and leave, Shutdown after a clean stop.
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo2::agones {

using Clock = std::chrono::steady_clock;
using LogSink = std::function<void(std::string_view)>;

// The port of AGONES_SDK_HTTP_PORT: absent when the variable is unset or is
// not a port number (1 to 65535).
std::optional<std::uint16_t> port_from_environment();

struct Options {
  std::uint16_t port = 0;
  std::string host = "localhost";
  Clock::duration health_interval = std::chrono::seconds(2);
  // Pause before Ready is tried again: the sidecar may start after the
  // server.
  Clock::duration retry_interval = std::chrono::seconds(1);
};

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
  // POST /allocate: marks the game server Allocated, so that a fleet
  // scaling down never removes it while players are on it.
  void allocate();
  // POST /alpha/player/connect and /alpha/player/disconnect, with the
  // user id in decimal as the player id.
  void player_connect(std::uint64_t user);
  void player_disconnect(std::uint64_t user);
  // Sends what is queued, then POST /shutdown, and ends the side thread.
  // Returns once it has ended; each call is bounded by HTTP time-outs, and
  // after a failure the player calls still queued are dropped.
  void shutdown();

  struct Call {
    std::string path;
    std::string body;
  };

 private:
  Sdk(Options options, LogSink log);
  void enqueue(Call call);
  void run();

  Options options_;
  LogSink log_;
  std::atomic<std::uint64_t> fed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvo2::agones
