// The real program's switches and its clean stop: --help and --version print
// and exit without binding, and SIGTERM or SIGINT tells every connected
// client with a Disconnect of reason 0, writes the closing line and exits 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "build_settings.hpp"
#include "client.hpp"
#include "server_process.hpp"
#include "sockaddr.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvo2::testing;

namespace {

struct Folder : ServerFolder {
  Folder() : ServerFolder(fs::path(TARVO2_BIN_DIR) / "tarvo2-server", "tarvo2-stop-test") {}
};

// A client on its own UDP socket, connected to the server at `port`.
class Player {
 public:
  explicit Player(std::uint16_t port) : client_(*tarvo2::client::Client::create(this_build())) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    len_ = tarvo2::to_sockaddr(loopback(port), server_);
  }
  ~Player() { ::close(fd_); }

  bool send(const tarvo2::codec::Bytes& d) {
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
      client_.receive(tarvo2::codec::ByteView(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now());
    }
    return true;
  }
  bool connect() {
    return send(client_.connect_datagram()) && receive_until([&] { return client_.connected(); });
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
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Folder folder;
    auto p = Process::spawn(folder.program().string(), {"127.0.0.1:0", "--not-a-switch"});
    ASSERT_TRUE(p);
    auto listening = wait_listening(*p, 10s);
    ASSERT_TRUE(listening);
    EXPECT_EQ(p->read_line(5s).value_or(""), "ignored argument --not-a-switch");

    Player a(listening->port), b(listening->port);
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    ASSERT_EQ(::kill(p->pid(), signal), 0);

    for (Player* player : {&a, &b}) {
      ASSERT_TRUE(player->receive_until([&] { return player->client().disconnect_reason.has_value(); }));
      EXPECT_EQ(player->client().disconnect_reason, 0);
    }
    EXPECT_TRUE(p->wait_for_line("tarvo2-server stopping: 2 players disconnected", 10s));
    EXPECT_EQ(p->wait(10s), 0);
  }
}
