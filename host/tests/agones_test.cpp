#include "agones.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "loopback_http.hpp"

namespace tarvo2::agones {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttp;
using testing::RecordedRequest;

Options options_for(const LoopbackHttp& sidecar) {
  Options o;
  o.port = sidecar.port();
  o.host = "127.0.0.1";
  o.health_interval = 20ms;
  o.retry_interval = 20ms;
  return o;
}

std::vector<RecordedRequest> without_health(const std::vector<RecordedRequest>& all) {
  std::vector<RecordedRequest> out;
  for (const auto& r : all)
    if (r.path != "/health") out.push_back(r);
  return out;
}

std::size_t health_count(const std::vector<RecordedRequest>& all) {
  std::size_t n = 0;
  for (const auto& r : all) n += r.path == "/health";
  return n;
}

TEST(Agones, LifecycleAndPlayerCallsUseTheSdkPathsAndBodies) {
  LoopbackHttp sidecar;
  ASSERT_NE(sidecar.port(), 0);
  auto sdk = Sdk::start(options_for(sidecar), {});
  ASSERT_TRUE(sdk);
  sdk->ready();
  sdk->allocate();
  sdk->player_connect(42);
  sdk->player_disconnect(18446744073709551615ull);
  sdk->shutdown();

  struct Expected {
    const char* path;
    const char* body;
  };
  const Expected expected[] = {
      {"/ready", "{}"},
      {"/allocate", "{}"},
      {"/alpha/player/connect", "{\"playerID\":\"42\"}"},
      {"/alpha/player/disconnect", "{\"playerID\":\"18446744073709551615\"}"},
      {"/shutdown", "{}"},
  };
  auto got = sidecar.requests();
  auto calls = without_health(got);
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "POST") << i;
    EXPECT_EQ(calls[i].path, expected[i].path) << i;
    EXPECT_EQ(calls[i].body, expected[i].body) << i;
    EXPECT_EQ(calls[i].content_type, "application/json") << i;
  }
  // The loop never fed the side thread, so it never claimed health.
  EXPECT_EQ(health_count(got), 0u);
  // Calls after a shutdown are not sent.
  sdk->player_connect(7);
  sdk.reset();
  EXPECT_EQ(sidecar.requests().size(), got.size());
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
  for (const auto& r : health) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{}");
  }
  sdk->shutdown();
}

TEST(Agones, ReadyIsRetriedUntilTheSidecarAccepts) {
  std::atomic<int> refusals{2};
  LoopbackHttp sidecar([&](const RecordedRequest& r) {
    if (r.path == "/ready" && refusals.fetch_sub(1) > 0) return testing::CannedResponse{503, "text/plain", "starting"};
    return testing::CannedResponse{};
  });
  ASSERT_NE(sidecar.port(), 0);
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  auto sdk = Sdk::start(options_for(sidecar), [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(sdk);
  sdk->ready();
  sdk->player_connect(5);
  ASSERT_TRUE(sidecar.wait_for([](const auto& r) { return !r.empty() && r.back().path == "/alpha/player/connect"; }));
  sdk->shutdown();

  auto calls = without_health(sidecar.requests());
  ASSERT_EQ(calls.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].path, "/ready") << i;
  EXPECT_EQ(calls[3].path, "/alpha/player/connect");
  EXPECT_EQ(calls[4].path, "/shutdown");
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"agones: Ready failed (HTTP status 503), trying again",
                                             "agones: ready, after retries"}));
}

TEST(Agones, RefusedPlayerTrackingIsLoggedOnceAndDoesNotStopTheRest) {
  // A sidecar without the PlayerTracking feature gate refuses player calls.
  LoopbackHttp sidecar([](const RecordedRequest& r) {
    if (r.path.starts_with("/alpha/")) return testing::CannedResponse{404, "text/plain", "Not Found"};
    return testing::CannedResponse{};
  });
  ASSERT_NE(sidecar.port(), 0);
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  auto sdk = Sdk::start(options_for(sidecar), [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(sdk);
  sdk->ready();
  for (std::uint64_t user = 1; user <= 3; ++user) sdk->player_connect(user);
  ASSERT_TRUE(sidecar.wait_for([](const auto& r) { return without_health(r).size() == 4; }));
  sdk->shutdown();

  auto calls = without_health(sidecar.requests());
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back().path, "/shutdown");
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"agones: ready", "agones: /alpha/player/connect failed (HTTP status 404)"}));
}

TEST(Agones, ShutdownIsNotHeldUpByAnAbsentSidecar) {
  // A port with nothing listening: every call is refused at once.
  std::uint16_t port;
  {
    LoopbackHttp gone;
    port = gone.port();
  }
  Options o;
  o.port = port;
  o.host = "127.0.0.1";
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  auto sdk = Sdk::start(o, [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(sdk);
  for (std::uint64_t user = 1; user <= 100; ++user) sdk->player_disconnect(user);
  sdk->shutdown();
  // Shutdown is still tried, and is the last call.
  std::lock_guard lock(lines_mutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("agones: /shutdown failed (")) << lines.back();
}

TEST(Agones, PortComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {{nullptr, std::nullopt}, {"9358", 9358},        {"", std::nullopt},
                        {"0", std::nullopt},     {"65536", std::nullopt}, {"93x", std::nullopt},
                        {"-1", std::nullopt},    {"65535", 65535}};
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
}  // namespace tarvo2::agones
