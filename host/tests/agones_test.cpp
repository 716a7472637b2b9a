/*
 * Drives Sdk against a LoopbackHttp that stands in for the Agones sidecar and checks the requests
 * it recorded. Helpers replay those requests into what a sidecar would hold: the lifecycle states
 * in order, the "players" List, and the number of Health calls. The tests cover paths and bodies
 * for each PlayerTracking mode, the Ready and Allocated cycle driven by players and ready_after,
 * retries of Ready, refused player features, Health following alive(), the settings file and the
 * port taken from AGONES_SDK_HTTP_PORT. One test reads the packaged FleetAutoscaler yaml so its
 * Buffer policy is checked against real allocations.
 */
#include "agones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "json.hpp"
#include "loopback_http.hpp"

namespace tarvo2::host::agones {
namespace {

using namespace std::chrono_literals;
using harness::LoopbackHttp;
using harness::RecordedRequest;

Options options_for(const LoopbackHttp& sidecar) {
  Options o;
  o.port = sidecar.port();
  o.host = "127.0.0.1";
  // Short intervals let health and retry cycles happen within the tests' waits.
  o.health_interval = 20ms;
  o.retry_interval = 20ms;
  return o;
}

// Health calls arrive on their own timing, so the ordered checks of the other calls leave them
// out.
std::vector<RecordedRequest> without_health(const std::vector<RecordedRequest>& all) {
  std::vector<RecordedRequest> out;
  for (const auto& r : all)
    if (r.path != "/health") out.push_back(r);
  return out;
}

// The side thread's log lines, as it writes them.
class LogLines {
 public:
  LogSink sink() {
    // The sink runs on the Sdk's side thread while the test reads, so both take the mutex, and
    // lines hands back a copy.
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::size_t health_count(const std::vector<RecordedRequest>& all) {
  std::size_t n = 0;
  for (const auto& r : all) n += r.path == "/health";
  return n;
}

TEST(Agones, LifecycleAndPlayerCallsUseTheSdkPathsAndBodies) {
  struct Expected {
    const char* path;
    const char* body;
  };
  struct Case {
    PlayerTracking players;
    std::vector<Expected> calls;
  };
  // 18446744073709551615 is the largest uint64, and the expected body holds it as the exact
  // decimal string. The list mode sends "value", alpha sends "playerID", and off sends no player
  // calls at all.
  const Case cases[] = {
      {PlayerTracking::list,
       {{"/ready", "{}"},
        {"/allocate", "{}"},
        {"/v1beta1/lists/players:addValue", "{\"value\":\"42\"}"},
        {"/v1beta1/lists/players:removeValue", "{\"value\":\"18446744073709551615\"}"},
        {"/shutdown", "{}"}}},
      {PlayerTracking::alpha,
       {{"/ready", "{}"},
        {"/allocate", "{}"},
        {"/alpha/player/connect", "{\"playerID\":\"42\"}"},
        {"/alpha/player/disconnect", "{\"playerID\":\"18446744073709551615\"}"},
        {"/shutdown", "{}"}}},
      {PlayerTracking::off, {{"/ready", "{}"}, {"/allocate", "{}"}, {"/shutdown", "{}"}}},
  };
  for (const auto& c : cases) {
    LoopbackHttp sidecar;
    ASSERT_NE(sidecar.port(), 0);
    Options o = options_for(sidecar);
    o.players = c.players;
    o.ready_after = 1h;  // still Allocated at the shutdown
    auto sdk = Sdk::start(o, {});
    ASSERT_TRUE(sdk);
    sdk->ready();
    sdk->player_connect(42);
    sdk->player_disconnect(18446744073709551615ull);
    // The requests are read right after shutdown, without waiting, so the test expects shutdown to
    // return only once every earlier call has reached the sidecar.
    sdk->shutdown();

    auto got = sidecar.requests();
    auto calls = without_health(got);
    ASSERT_EQ(calls.size(), c.calls.size()) << int(c.players);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].method, "POST") << i;
      EXPECT_EQ(calls[i].path, c.calls[i].path) << i;
      EXPECT_EQ(calls[i].body, c.calls[i].body) << i;
      EXPECT_EQ(calls[i].content_type, "application/json") << i;
    }
    // The loop never fed the side thread, so it never claimed health.
    EXPECT_EQ(health_count(got), 0u);
    // Calls after a shutdown are not sent.
    sdk->player_connect(7);
    sdk.reset();
    // The connect made after shutdown adds no request, even after the Sdk is destroyed.
    EXPECT_EQ(sidecar.requests().size(), got.size());
  }
}

// What the sidecar did with the lifecycle calls it accepted: the game
// server's states in order, a repeated state not counted again.
std::vector<std::string> states(const std::vector<RecordedRequest>& all) {
  std::vector<std::string> out;
  for (const auto& r : all) {
    const char* state = r.path == "/ready"      ? "Ready"
                        : r.path == "/allocate" ? "Allocated"
                        : r.path == "/shutdown" ? "Shutdown"
                                                : nullptr;
    // Repeats collapse: /ready, /ready, /allocate gives Ready, Allocated.
    if (state && (out.empty() || out.back() != state)) out.emplace_back(state);
  }
  return out;
}

std::string state(const LoopbackHttp& sidecar) {
  auto s = states(sidecar.requests());
  // With no lifecycle call yet, the server is still Scheduled.
  return s.empty() ? "Scheduled" : s.back();
}

// The "players" List as the sidecar keeps it.
std::set<std::string> listed_players(const std::vector<RecordedRequest>& all) {
  std::set<std::string> out;
  for (const auto& r : all) {
    auto pairs = text::json::object(r.body);
    // Skips bodies that are not objects, are empty or do not start with "value", so alpha bodies
    // with "playerID" never count.
    if (!pairs || pairs->empty() || pairs->front().first != "value") continue;
    if (r.path == "/v1beta1/lists/players:addValue") out.insert(pairs->front().second.text);
    // An add and then a remove of the same id leaves nothing; removing an id that is absent
    // changes nothing.
    if (r.path == "/v1beta1/lists/players:removeValue") out.erase(pairs->front().second.text);
  }
  return out;
}

// The Buffer policy of the fleet example's FleetAutoscaler: as many
// replicas as there are Allocated servers plus the buffer, within the
// bounds.
struct BufferPolicy {
  long buffer = 0, min = 0, max = 0;
  // With buffer 2, min 2 and max 10: 0 allocated gives 2, 1 gives 3, and 9 gives 11, which is
  // clamped to 10.
  long replicas(long allocated) const { return std::clamp(allocated + buffer, min, max); }
};

std::optional<BufferPolicy> fleet_example_policy() {
  // TARVO2_SOURCE_DIR comes from the build. A file that is missing reads as empty text, which then
  // fails the Buffer check.
  std::ifstream in(std::filesystem::path(TARVO2_SOURCE_DIR) / "packaging/agones/fleetautoscaler.yaml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string yaml = text.str();
  auto field = [&](const char* name) -> std::optional<long> {
    std::smatch m;
    // The key must follow a newline and indentation; the first match wins, and \d+ accepts no
    // sign.
    if (!std::regex_search(yaml, m, std::regex(std::string("\\n\\s+") + name + ":\\s*(\\d+)"))) return std::nullopt;
    return std::stol(m[1]);
  };
  if (yaml.find("type: Buffer") == std::string::npos) return std::nullopt;
  auto buffer = field("bufferSize"), min = field("minReplicas"), max = field("maxReplicas");
  if (!buffer || !min || !max) return std::nullopt;
  return BufferPolicy{*buffer, *min, *max};
}

TEST(Agones, PlayersMakeTheServerAllocatedSoTheFleetExampleScalesUp) {
  auto policy = fleet_example_policy();
  ASSERT_TRUE(policy) << "packaging/agones/fleetautoscaler.yaml: no Buffer policy with its sizes";
  // Two servers of the fleet, each with its sidecar.
  LoopbackHttp sidecar_a, sidecar_b;
  ASSERT_NE(sidecar_a.port(), 0);
  ASSERT_NE(sidecar_b.port(), 0);
  Options oa = options_for(sidecar_a), ob = options_for(sidecar_b);
  // 50 ms lets each server return to Ready within the test's waits.
  oa.ready_after = ob.ready_after = 50ms;
  auto a = Sdk::start(oa, {});
  auto b = Sdk::start(ob, {});
  ASSERT_TRUE(a && b);
  // Counts the servers whose last recorded lifecycle call is /allocate.
  auto allocated = [&] { return long(state(sidecar_a) == "Allocated") + long(state(sidecar_b) == "Allocated"); };
  auto in_state = [](const LoopbackHttp& sidecar, const char* wanted) {
    return sidecar.wait_for([&](const auto& r) { return states(r).size() > 0 && states(r).back() == wanted; });
  };

  a->ready();
  b->ready();
  ASSERT_TRUE(in_state(sidecar_a, "Ready"));
  ASSERT_TRUE(in_state(sidecar_b, "Ready"));
  // The replica count with no server Allocated, which every later step is compared against.
  const long idle = policy->replicas(allocated());

  // A first player on one server: it is Allocated, and the autoscaler asks
  // for one more server.
  a->player_connect(1);
  ASSERT_TRUE(in_state(sidecar_a, "Allocated"));
  // std::min because the policy's max may cap the growth.
  EXPECT_EQ(policy->replicas(allocated()), std::min(idle + 1, policy->max));
  b->player_connect(2);
  b->player_connect(3);
  ASSERT_TRUE(in_state(sidecar_b, "Allocated"));
  EXPECT_EQ(policy->replicas(allocated()), std::min(idle + 2, policy->max));

  // One of two players leaves: the server stays Allocated.
  b->player_disconnect(2);
  // Waits for the remove to reach the sidecar, so the state check sees one player still listed and
  // no Ready.
  ASSERT_TRUE(sidecar_b.wait_for([](const auto& r) { return listed_players(r) == std::set<std::string>{"3"}; }));
  EXPECT_EQ(state(sidecar_b), "Allocated");

  // The last players leave: after the time set, both are Ready again and the
  // fleet may shrink back, Ready servers only.
  b->player_disconnect(3);
  a->player_disconnect(1);
  ASSERT_TRUE(in_state(sidecar_a, "Ready"));
  ASSERT_TRUE(in_state(sidecar_b, "Ready"));
  EXPECT_EQ(policy->replicas(allocated()), idle);
  EXPECT_TRUE(listed_players(sidecar_a.requests()).empty());
  EXPECT_TRUE(listed_players(sidecar_b.requests()).empty());

  a->shutdown();
  b->shutdown();
  // Each server passed through exactly one Allocated and Ready cycle.
  EXPECT_EQ(states(sidecar_a.requests()), (std::vector<std::string>{"Ready", "Allocated", "Ready", "Shutdown"}));
  EXPECT_EQ(states(sidecar_b.requests()), (std::vector<std::string>{"Ready", "Allocated", "Ready", "Shutdown"}));
}

TEST(Agones, APlayerBackWithinTheTimeKeepsTheServerAllocated) {
  LoopbackHttp sidecar;
  ASSERT_NE(sidecar.port(), 0);
  Options o = options_for(sidecar);
  // An hour keeps the server Allocated between sessions, so a player coming back, or a second
  // player, must not allocate again.
  o.ready_after = 1h;
  auto sdk = Sdk::start(o, {});
  ASSERT_TRUE(sdk);
  sdk->ready();
  sdk->player_connect(1);
  sdk->player_disconnect(1);
  sdk->player_connect(1);
  sdk->player_connect(2);
  sdk->player_disconnect(1);
  sdk->player_disconnect(2);
  sdk->shutdown();
  // Allocated once, never Ready again within the hour.
  EXPECT_EQ(states(sidecar.requests()), (std::vector<std::string>{"Ready", "Allocated", "Shutdown"}));
  std::size_t allocations = 0;
  for (const auto& r : sidecar.requests()) allocations += r.path == "/allocate";
  // states would hide a repeated /allocate, so those requests are counted directly.
  EXPECT_EQ(allocations, 1u);
}

TEST(Agones, ReadyAgainIsLoggedAndAllocatesAfresh) {
  LoopbackHttp sidecar;
  ASSERT_NE(sidecar.port(), 0);
  Options o = options_for(sidecar);
  // 0 s: Ready again as soon as the last player leaves.
  o.ready_after = 0s;
  LogLines log;
  auto sdk = Sdk::start(o, log.sink());
  ASSERT_TRUE(sdk);
  sdk->ready();
  sdk->player_connect(1);
  sdk->player_disconnect(1);
  // Waits until the third state, Ready, is recorded, so the next connect must allocate afresh.
  ASSERT_TRUE(sidecar.wait_for([](const auto& r) { return states(r).size() == 3; }));
  sdk->player_connect(2);
  sdk->shutdown();
  EXPECT_EQ(states(sidecar.requests()),
            (std::vector<std::string>{"Ready", "Allocated", "Ready", "Allocated", "Shutdown"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"agones: ready", "agones: allocated, as a player signed in",
                                                   "agones: ready again, 0 s after the last player left",
                                                   "agones: allocated, as a player signed in"}));
}

TEST(Agones, HealthFollowsTheLoopsHeartbeat) {
  LoopbackHttp sidecar;
  ASSERT_NE(sidecar.port(), 0);
  auto sdk = Sdk::start(options_for(sidecar), {});
  ASSERT_TRUE(sdk);

  sdk->alive();
  ASSERT_TRUE(sidecar.wait_for([](const auto& r) { return health_count(r) >= 1; }));
  // A stalled loop: however many intervals pass, no further Health.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(health_count(sidecar.requests()), 1u);

  // The loop comes back: the pings resume.
  sdk->alive();
  ASSERT_TRUE(sidecar.wait_for([](const auto& r) { return health_count(r) >= 2; }));
  auto health = sidecar.requests();
  // Only Health calls were made before shutdown, so every recorded request is one of them.
  for (const auto& r : health) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{}");
  }
  sdk->shutdown();
}

TEST(Agones, ReadyIsRetriedUntilTheSidecarAccepts) {
  std::atomic<int> refusals{2};
  LoopbackHttp sidecar([&](const RecordedRequest& r) {
    // fetch_sub returns the old value: 2 and 1 refuse, and from 0 on each Ready is accepted.
    if (r.path == "/ready" && refusals.fetch_sub(1) > 0) return harness::CannedResponse{503, "text/plain", "starting"};
    return harness::CannedResponse{};
  });
  ASSERT_NE(sidecar.port(), 0);
  LogLines log;
  auto sdk = Sdk::start(options_for(sidecar), log.sink());
  ASSERT_TRUE(sdk);
  sdk->ready();
  sdk->player_connect(5);
  ASSERT_TRUE(
      sidecar.wait_for([](const auto& r) { return !r.empty() && r.back().path == "/v1beta1/lists/players:addValue"; }));
  sdk->shutdown();

  // A player who signs in meanwhile waits for Ready, then allocates.
  auto calls = without_health(sidecar.requests());
  // Three /ready attempts, then /allocate, the add and /shutdown make 6.
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].path, "/ready") << i;
  EXPECT_EQ(calls[3].path, "/allocate");
  EXPECT_EQ(calls[4].path, "/v1beta1/lists/players:addValue");
  EXPECT_EQ(calls[5].path, "/shutdown");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"agones: Ready failed (HTTP status 503), trying again",
                                      "agones: ready, after retries", "agones: allocated, as a player signed in"}));
}

TEST(Agones, ARefusedFeatureIsLoggedOncePerKindAndDoesNotStopTheRest) {
  // A sidecar without the feature refuses the player calls: the alpha ones
  // without the PlayerTracking gate, the List ones without CountsAndLists
  // or without a "players" List in the GameServer.
  struct Case {
    PlayerTracking players;
    const char* add;
    const char* remove;
  };
  const Case cases[] = {
      {PlayerTracking::list, "/v1beta1/lists/players:addValue", "/v1beta1/lists/players:removeValue"},
      {PlayerTracking::alpha, "/alpha/player/connect", "/alpha/player/disconnect"},
  };
  for (const auto& c : cases) {
    // Every player call gets 404, while the lifecycle calls are accepted.
    LoopbackHttp sidecar([](const RecordedRequest& r) {
      if (r.path.starts_with("/alpha/") || r.path.starts_with("/v1beta1/"))
        return harness::CannedResponse{404, "text/plain", "Not Found"};
      return harness::CannedResponse{};
    });
    ASSERT_NE(sidecar.port(), 0);
    LogLines log;
    Options o = options_for(sidecar);
    o.players = c.players;
    o.ready_after = 1h;
    auto sdk = Sdk::start(o, log.sink());
    ASSERT_TRUE(sdk);
    sdk->ready();
    // Ten players join and leave.
    for (std::uint64_t user = 1; user <= 10; ++user) {
      sdk->player_connect(user);
      sdk->player_disconnect(user);
    }
    // 22 is /ready, /allocate, 10 adds and 10 removes; /shutdown then makes 23.
    ASSERT_TRUE(sidecar.wait_for([](const auto& r) { return without_health(r).size() == 22; }));
    sdk->shutdown();

    auto calls = without_health(sidecar.requests());
    ASSERT_EQ(calls.size(), 23u);
    EXPECT_EQ(calls.back().path, "/shutdown");
    // Each of the two refused kinds is logged once, not ten times, and the later calls are still
    // sent.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"agones: ready", "agones: allocated, as a player signed in",
                                        std::string("agones: ") + c.add + " failed (HTTP status 404)",
                                        std::string("agones: ") + c.remove + " failed (HTTP status 404)"}));
  }
}

TEST(Agones, SettingsFromTheSettingsFile) {
  struct Case {
    const char* json;
    std::chrono::seconds ready_after;
    PlayerTracking players;
    std::size_t problems;
  };
  // The defaults are 60 s and list. A bad value keeps the default and adds one problem, and the
  // bounds are 0 to 86400.
  const Case cases[] = {
      {R"({"moderation_panel_port": 32083})", 60s, PlayerTracking::list, 0},
      {R"({"agones_ready_after_seconds": 300, "agones_player_tracking": "alpha"})", 300s, PlayerTracking::alpha, 0},
      {R"({"agones_ready_after_seconds": " 0 ", "agones_player_tracking": "off"})", 0s, PlayerTracking::off, 0},
      {R"({"agones_ready_after_seconds": 86400})", 86400s, PlayerTracking::list, 0},
      {R"({"agones_ready_after_seconds": 86401})", 60s, PlayerTracking::list, 1},
      {R"({"agones_ready_after_seconds": -1})", 60s, PlayerTracking::list, 1},
      {R"({"agones_ready_after_seconds": 1.5})", 60s, PlayerTracking::list, 1},
      {R"({"agones_ready_after_seconds": true})", 60s, PlayerTracking::list, 1},
      {R"({"agones_player_tracking": "List"})", 60s, PlayerTracking::list, 1},
      {R"({"agones_player_tracking": 1})", 60s, PlayerTracking::list, 1},
      // The first pair of a key counts, valid or not.
      {R"({"agones_ready_after_seconds": 5, "agones_ready_after_seconds": 9})", 5s, PlayerTracking::list, 0},
      {R"({"agones_player_tracking": "x", "agones_player_tracking": "alpha"})", 60s, PlayerTracking::list, 1},
      // Not an object: the defaults, and the panel's reading reports it.
      {"[1]", 60s, PlayerTracking::list, 0},
  };
  for (const auto& c : cases) {
    // The path only prefixes the problem texts, as the two checks below show.
    Settings s = read_settings("/srv/server-config.json", c.json);
    EXPECT_EQ(s.ready_after, c.ready_after) << c.json;
    EXPECT_EQ(s.players, c.players) << c.json;
    EXPECT_EQ(s.problems.size(), c.problems) << c.json;
  }
  EXPECT_EQ(read_settings("s.json", R"({"agones_ready_after_seconds": "soon"})").problems,
            (std::vector<std::string>{"s.json: agones_ready_after_seconds is not a whole number of seconds from 0 "
                                      "to 86400, so the server stays Allocated for 60 s after its last player left"}));
  EXPECT_EQ(read_settings("s.json", R"({"agones_player_tracking": "beta"})").problems,
            (std::vector<std::string>{
                "s.json: agones_player_tracking is not \"list\", \"alpha\" or \"off\", so players are tracked as "
                "\"list\""}));
}

TEST(Agones, ShutdownIsNotHeldUpByAnAbsentSidecar) {
  // A port with nothing listening: every call is refused at once.
  std::uint16_t port;
  {
    // The listener is gone once this block ends, so its port answers with refusals.
    LoopbackHttp gone;
    port = gone.port();
  }
  Options o;
  o.port = port;
  o.host = "127.0.0.1";
  LogLines log;
  auto sdk = Sdk::start(o, log.sink());
  ASSERT_TRUE(sdk);
  // A hundred disconnects of players who never joined queue ahead of shutdown, which must still be
  // tried last and must return.
  for (std::uint64_t user = 1; user <= 100; ++user) sdk->player_disconnect(user);
  sdk->shutdown();
  // Shutdown is still tried, and is the last call.
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The rest of the line depends on the system's error text, so only the prefix is checked.
  EXPECT_TRUE(lines.back().starts_with("agones: /shutdown failed (")) << lines.back();
}

TEST(Agones, PortComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::uint16_t> port;
  };
  // Only 1 to 65535 are accepted; unset, empty, 0, 65536, trailing text and a sign all give no
  // port.
  const Case cases[] = {{nullptr, std::nullopt}, {"9358", 9358},        {"", std::nullopt},   {"0", std::nullopt},
                        {"65536", std::nullopt}, {"93x", std::nullopt}, {"-1", std::nullopt}, {"65535", 65535}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("AGONES_SDK_HTTP_PORT", c.value, 1);
    else
      ::unsetenv("AGONES_SDK_HTTP_PORT");
    EXPECT_EQ(port_from_environment(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("AGONES_SDK_HTTP_PORT");
}

}  // namespace
}  // namespace tarvo2::host::agones
