// The real program's switches, its clean stop and its supervisors: --help
// and --version print and exit without binding; SIGTERM or SIGINT tells every
// connected client with a Disconnect of reason 0, writes the closing line and
// exits 0; a systemd notify socket and an Agones sidecar hear of the start,
// the loop's life, players and the stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "client.hpp"
#include "loopback_http.hpp"
#include "server_process.hpp"
#include "sockaddr.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2::harness;

namespace {

struct Folder : ServerFolder {
  Folder() : ServerFolder(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-stop-test") {}
};

// A client on its own UDP socket, connected to the server at `port`.
class Player {
 public:
  explicit Player(std::uint16_t port) : client_(*tarvo2::client::Client::create(this_build())) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    len_ = tarvo2::protocol::to_sockaddr(loopback(port), server_);
  }
  ~Player() { ::close(fd_); }

  bool send(const tarvo2::protocol::codec::Bytes& d) {
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&server_), len_) ==
           static_cast<ssize_t>(d.size());
  }
  // Feeds what arrives to the client until `done` holds or 10 s of silence.
  template <class Done>
  bool receive_until(Done done) {
    while (!done()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      std::uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      client_.receive(tarvo2::protocol::codec::ByteView(buf, static_cast<std::size_t>(n)),
                      std::chrono::steady_clock::now());
    }
    return true;
  }
  bool connect() {
    return send(client_.connect_datagram()) && receive_until([&] { return client_.connected(); });
  }
  bool sign_in(const std::string& name) {
    if (!client_.send(tarvo2::protocol::SignIn{name, "1.0"})) return false;
    for (const auto& d : client_.poll(std::chrono::steady_clock::now()))
      if (!send(d)) return false;
    return receive_until([&] { return client_.user_id.has_value(); });
  }
  tarvo2::client::Client& client() { return client_; }

 private:
  tarvo2::client::Client client_;
  int fd_ = -1;
  sockaddr_storage server_{};
  socklen_t len_ = 0;
};

}  // namespace

TEST(StopProcess, HelpAndVersionPrintAndExitWithoutStarting) {
  Folder folder;
  auto version = Process::spawn(folder.program().string(), {"127.0.0.1:0", "--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->read_line(10s).value_or(""), std::string(tarvo2::build_settings::program_name) + " " +
                                                      std::string(tarvo2::build_settings::version) + " (build " +
                                                      this_build().id() + ")");
  EXPECT_EQ(version->wait(10s), 0);

  auto help = Process::spawn(folder.program().string(), {"--update", "--help"});
  ASSERT_TRUE(help);
  const std::string text = help->read_stdout(10s);
  EXPECT_TRUE(text.starts_with("usage: tarvo2-server")) << text;
  EXPECT_EQ(text.find("listening on"), std::string::npos) << text;
  EXPECT_EQ(help->wait(10s), 0);
}

TEST(StopProcess, ATermOrIntSignalTellsEveryClientAndExitsZero) {
  struct Case {
    int signal;
    bool ignored_at_start;  // as a shell starts a job with "&"
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGINT, true}}) {
    const int signal = c.signal;
    SCOPED_TRACE(std::to_string(signal) + (c.ignored_at_start ? " ignored at start" : ""));
    Folder folder;
    // An ignored disposition passes through exec to the server.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    if (c.ignored_at_start) ::sigaction(SIGINT, &ignore, &saved);
    auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0", "--not-a-switch"});
    if (c.ignored_at_start) ::sigaction(SIGINT, &saved, nullptr);
    ASSERT_TRUE(p);
    auto listening = wait_listening(*p, 10s);
    ASSERT_TRUE(listening);
    EXPECT_EQ(p->read_line(5s).value_or(""), "ignored argument --not-a-switch");

    // A player, and a connection that has not signed in: both are told,
    // the player alone is counted.
    Player a(listening->port), b(listening->port);
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(a.sign_in("Ann"));
    ASSERT_TRUE(b.connect());
    ASSERT_EQ(::kill(p->pid(), signal), 0);

    for (Player* player : {&a, &b}) {
      ASSERT_TRUE(player->receive_until([&] { return player->client().disconnect_reason.has_value(); }));
      EXPECT_EQ(player->client().disconnect_reason, 0);
    }
    EXPECT_TRUE(p->wait_for_line("tarvo2-server stopping: 1 players disconnected", 10s));
    EXPECT_EQ(p->wait(10s), 0);
  }
}

namespace {

// A unix datagram socket playing the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.string().copy(a.sun_path, sizeof a.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Reads messages until one holds `line` among its lines; 10 s of silence
  // ends the wait.
  bool wait_for(const std::string& line) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      const std::string message(buf, static_cast<std::size_t>(n));
      seen.push_back(message);
      if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
    }
  }
  std::vector<std::string> seen;

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Sets an environment variable for the scope (the spawned server inherits it).
struct Env {
  Env(const char* name, const std::string& value) : name(name) { ::setenv(name, value.c_str(), 1); }
  ~Env() { ::unsetenv(name); }
  const char* name;
};

}  // namespace

TEST(StopProcess, SystemdAndAgonesHearOfTheStartTheLoopPlayersAndTheStop) {
  using tarvo2::harness::LoopbackHttp;
  using tarvo2::harness::RecordedRequest;
  TempFolder scratch("tarvo2-supervisors");
  NotifySocket notify(scratch.file("notify"));
  ASSERT_TRUE(notify.bound());
  LoopbackHttp sidecar;
  ASSERT_NE(sidecar.port(), 0);

  Folder folder;
  std::optional<Process> p;
  {
    Env socket("NOTIFY_SOCKET", scratch.file("notify").string());
    Env watchdog("WATCHDOG_USEC", "200000");
    Env agones("AGONES_SDK_HTTP_PORT", std::to_string(sidecar.port()));
    p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  }
  ASSERT_TRUE(p);
  auto listening = wait_listening(*p, 10s);
  ASSERT_TRUE(listening);

  EXPECT_TRUE(notify.wait_for("READY=1"));
  EXPECT_TRUE(notify.wait_for("WATCHDOG=1"));

  Player ann(listening->port);
  ASSERT_TRUE(ann.connect());
  ASSERT_TRUE(ann.sign_in("Ann"));
  const std::string player = "{\"value\":\"" + std::to_string(*ann.client().user_id) + "\"}";
  // Health comes every 2 s while the loop runs.
  EXPECT_TRUE(sidecar.wait_for([](const std::vector<RecordedRequest>& all) {
    for (const auto& r : all)
      if (r.path == "/health") return true;
    return false;
  }));

  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_TRUE(notify.wait_for("STOPPING=1"));
  EXPECT_TRUE(p->wait_for_line("tarvo2-server stopping: 1 players disconnected", 10s));
  EXPECT_EQ(p->wait(20s), 0);

  // The sidecar's calls in order, health pings aside.
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& r : sidecar.requests())
    if (r.path != "/health") calls.emplace_back(r.path, r.body);
  // The first sign-in allocates the server; the stop comes before the time
  // after the last player runs out, so it is not Ready again.
  const std::vector<std::pair<std::string, std::string>> expected = {{"/ready", "{}"},
                                                                     {"/allocate", "{}"},
                                                                     {"/v1beta1/lists/players:addValue", player},
                                                                     {"/v1beta1/lists/players:removeValue", player},
                                                                     {"/shutdown", "{}"}};
  EXPECT_EQ(calls, expected);
}

// The settings of server-config.json reach the sidecar calls: the alpha
// player calls, and Ready again as soon as the last player left.
TEST(StopProcess, AgonesSettingsComeFromTheSettingsFile) {
  using tarvo2::harness::LoopbackHttp;
  using tarvo2::harness::RecordedRequest;
  LoopbackHttp sidecar;
  ASSERT_NE(sidecar.port(), 0);
  Folder folder;
  folder.write("server-config.json", R"({"agones_ready_after_seconds": 0, "agones_player_tracking": "alpha"})");
  std::optional<Process> p;
  {
    Env agones("AGONES_SDK_HTTP_PORT", std::to_string(sidecar.port()));
    p = Process::spawn(folder.program().string(), {"127.0.0.1:0"});
  }
  ASSERT_TRUE(p);
  auto listening = wait_listening(*p, 10s);
  ASSERT_TRUE(listening);
  EXPECT_TRUE(p->wait_for_line("agones: SDK sidecar on port " + std::to_string(sidecar.port()) +
                                   "; players tracked by the alpha PlayerTracking calls; Ready again 0 s after the "
                                   "last player left",
                               10s));

  Player ann(listening->port);
  ASSERT_TRUE(ann.connect());
  ASSERT_TRUE(ann.sign_in("Ann"));
  const std::string player = "{\"playerID\":\"" + std::to_string(*ann.client().user_id) + "\"}";
  auto bye = ann.client().disconnect(0);
  ASSERT_TRUE(bye);
  ASSERT_TRUE(ann.send(*bye));
  auto calls = [](const std::vector<RecordedRequest>& all) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : all)
      if (r.path != "/health") out.emplace_back(r.path, r.body);
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> expected = {{"/ready", "{}"},
                                                                     {"/allocate", "{}"},
                                                                     {"/alpha/player/connect", player},
                                                                     {"/alpha/player/disconnect", player},
                                                                     {"/ready", "{}"}};
  EXPECT_TRUE(sidecar.wait_for([&](const std::vector<RecordedRequest>& all) { return calls(all).size() >= 5; }));
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(20s), 0);
  auto got = calls(sidecar.requests());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"/shutdown", "{}"}));
  got.pop_back();
  EXPECT_EQ(got, expected);
}

namespace {

// The process's state letter in /proc/PID/stat ('T' when stopped), or 0.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A line of /proc/PID/status after its "Name:" and tab, or "".
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return line.substr(name.size() + 2);
  return {};
}

// Waits for `done` to hold, looking every millisecond, for at most 30 s.
template <class Done>
bool eventually(Done done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace

// A container's entry runs as process 1 of its PID namespace, where the
// kernel ignores a signal whose action is the default one: the second stop
// signal must end the server there too. Both signals are made to wait while
// the server is stopped, so that it meets them together, with no race
// against its clean stop.
TEST(StopProcess, ASecondSignalEndsTheServerAsProcessOneOfAPidNamespace) {
  const std::string unshare = "/usr/bin/unshare";
  {
    auto probe = Process::spawn(unshare, {"--pid", "--fork", "--mount-proc", "/bin/true"});
    if (!probe || probe->wait(30s) != 0)
      GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here (it needs root)";
  }
  Folder folder;
  auto p = Process::spawn(unshare, {"--pid", "--fork", "--mount-proc", folder.program().string(), "127.0.0.1:0"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(wait_listening(*p, 10s));

  // The server, as this namespace sees it: unshare's one child, which is
  // process 1 of its own.
  const std::string children_path =
      "/proc/" + std::to_string(p->pid()) + "/task/" + std::to_string(p->pid()) + "/children";
  pid_t server = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(children_path);
    return static_cast<bool>(in >> server);
  }));
  EXPECT_TRUE(status_field(server, "NSpid").ends_with("\t1")) << status_field(server, "NSpid");

  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(server) == 'T'; }));
  ASSERT_EQ(::kill(server, SIGINT), 0);
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  // Both wait, held for the process: SIGINT is bit 1, SIGTERM bit 14.
  ASSERT_TRUE(eventually([&] {
    const unsigned long pending = std::stoul("0" + status_field(server, "ShdPnd"), nullptr, 16);
    return (pending & (1ul << (SIGINT - 1))) && (pending & (1ul << (SIGTERM - 1)));
  }));
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  // One of them asks for the stop, the other ends the process at once with
  // 128 + its number. Which comes first is the kernel's choice of threads;
  // a server that let the second pass would finish its clean stop with 0.
  const auto status = p->wait(30s);
  EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status.value_or(-1000);
}
