/*
 * Relays UDP datagrams between clients and one server on a thread of its own, passing each
 * datagram through a fault stage that may drop, duplicate, corrupt or delay it. Datagrams on the
 * front socket go to the server from an upstream socket kept for each client address. Replies on
 * an upstream socket go back out of the front socket to the client that socket belongs to. Each
 * accepted copy waits in a queue ordered by due time, and the loop sends whatever is due before
 * each poll. Other threads read only the counters, which are atomic; the rest of State is used
 * only by the proxy thread once it starts.
 */
#include "udp_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <queue>
#include <random>
#include <vector>

#include "client.hpp"
#include "sockaddr.hpp"

namespace tarvo2::harness {

namespace {

using Clock = std::chrono::steady_clock;

// More clients than any test uses; datagrams from further addresses are
// dropped rather than given a socket each.
constexpr std::size_t max_clients = 256;

// Used with std::greater, so the queue's top is the copy due first; on equal due times the lower
// order goes first, keeping copies in the order they were taken.
struct Pending {
  Clock::time_point due;
  std::uint64_t order;  // keeps equal instants in arrival order
  int fd;               // the socket to send from
  protocol::SocketAddress to;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

// upstream and downstream are inverse maps kept in step, one entry each per client address.
struct UdpProxy::State {
  int front = -1;
  protocol::SocketAddress server;
  Settings settings;
  std::mt19937_64 random;
  std::map<protocol::SocketAddress, int> upstream;    // client address -> its socket towards the server
  std::map<int, protocol::SocketAddress> downstream;  // that socket -> the client address
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  // Sequence number stamped on each queued copy, increasing from 0.
  std::uint64_t order = 0;
  std::atomic<std::uint64_t> received{0}, dropped{0}, duplicated{0}, corrupted{0}, sent{0};

  // Runs only after the thread has been joined, because ~UdpProxy joins before its members are
  // destroyed. Each upstream socket is closed once; downstream holds the same descriptors.
  ~State() {
    if (front >= 0) ::close(front);
    for (const auto& [address, fd] : upstream) ::close(fd);
  }

  // Uniform in [0, 1), so a chance of 0 never happens and a chance of 1 always does.
  double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }

  // Applies the faults to one datagram bound for `to` through `fd`.
  void take(int fd, const protocol::SocketAddress& to, const std::uint8_t* data, std::size_t size,
            Clock::time_point now) {
    // The generator is drawn in a fixed order: loss, then duplicate, then for each copy its delay,
    // a corrupt draw only when the copy is longer than 8 bytes, and two more draws when it is
    // corrupted. For one seed and one arrival order the faults therefore repeat.
    received.fetch_add(1, std::memory_order_relaxed);
    if (chance() < settings.loss) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Counted once for each duplicated datagram, not once for each copy.
    const int copies = chance() < settings.duplicate ? 2 : 1;
    if (copies == 2) duplicated.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < copies; ++i) {
      // Each copy gets its own delay, so two copies of one datagram can arrive far apart, with
      // other datagrams between them.
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(settings.max_delay).count())(random));
      Pending p{now + delay, order++, fd, to, std::vector<std::uint8_t>(data, data + size)};
      // XORs one byte at index 8 or later with a mask from 1 to 255, so the byte always changes; a
      // 20-byte datagram is changed at some index from 8 to 19.
      if (size > 8 && chance() < settings.corrupt) {
        const std::size_t at = 8 + random() % (size - 8);
        p.bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
        corrupted.fetch_add(1, std::memory_order_relaxed);
      }
      queue.push(std::move(p));
    }
  }

  // Sends every copy whose due time has passed, earliest first. sent counts sendto calls whatever
  // their result.
  void flush(Clock::time_point now) {
    while (!queue.empty() && queue.top().due <= now) {
      // The reference into the top is used only before pop.
      const Pending& p = queue.top();
      sockaddr_storage ss{};
      const socklen_t len = tarvo2::protocol::to_sockaddr(p.to, ss);
      (void)::sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      sent.fetch_add(1, std::memory_order_relaxed);
      queue.pop();
    }
  }
};

// The front socket is bound on loopback in the server's family, and `address` receives where it
// was bound. Seeding here fixes the fault sequence before the thread starts.
std::unique_ptr<UdpProxy> UdpProxy::start(const protocol::SocketAddress& server, Settings settings) {
  auto state = std::make_unique<State>();
  protocol::SocketAddress address;
  state->front = client::loopback_socket(server.ip.is_v4(), &address);
  if (state->front < 0) return nullptr;
  state->server = server;
  state->settings = settings;
  state->random.seed(settings.seed);
  return std::unique_ptr<UdpProxy>(new UdpProxy(std::move(state), address));
}

// Members are built in declaration order, so thread_ starts only after state_ and address_ are
// set.
UdpProxy::UdpProxy(std::unique_ptr<State> state, protocol::SocketAddress address)
    : state_(std::move(state)), address_(address), thread_([this](std::stop_token stop) { run(stop); }) {}

// Stopping and joining come first, so run never sees state_ after it is gone.
UdpProxy::~UdpProxy() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Each counter is loaded separately, so the values may come from slightly different moments.
UdpProxy::Counts UdpProxy::counts() const {
  return Counts{state_->received.load(), state_->dropped.load(), state_->duplicated.load(), state_->corrupted.load(),
                state_->sent.load()};
}

void UdpProxy::run(std::stop_token stop) {
  State& s = *state_;
  std::array<std::uint8_t, 65536> buffer{};
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    s.flush(now);
    // Waits at most 5 ms, less when the next queued copy is due sooner: due in 2 ms gives 2,
    // overdue gives 0. Stop requests and due copies are therefore handled within about 5 ms.
    int wait_ms = 5;
    if (!s.queue.empty()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(s.queue.top().due - now).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(until, 0, 5));
    }
    fds.clear();
    fds.push_back(pollfd{s.front, POLLIN, 0});
    // The poll set is rebuilt each round so that upstream sockets made in the last round are
    // watched.
    for (const auto& [fd, client] : s.downstream) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
    now = Clock::now();
    for (const pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      // Reads at most 64 datagrams from a ready socket in one round, then returns to flushing; the
      // first failed recvfrom ends the reading.
      for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) break;
        const protocol::SocketAddress from = tarvo2::protocol::from_sockaddr(ss);
        // Datagrams on an upstream socket are relayed only when they come from the server address;
        // others are ignored.
        if (p.fd == s.front) {
          // Client -> server, through the client's own upstream socket.
          auto it = s.upstream.find(from);
          // A new client address gets an upstream socket and entries in both maps. Past
          // max_clients, or when no socket can be made, the datagram is dropped without being
          // counted as received.
          if (it == s.upstream.end()) {
            if (s.upstream.size() >= max_clients) continue;
            const int fd = client::loopback_socket(s.server.ip.is_v4(), nullptr);
            if (fd < 0) continue;
            it = s.upstream.emplace(from, fd).first;
            s.downstream.emplace(fd, from);
          }
          s.take(it->second, s.server, buffer.data(), static_cast<std::size_t>(n), now);
        } else if (from == s.server) {
          // Server -> client, out of the front socket.
          s.take(s.front, s.downstream.at(p.fd), buffer.data(), static_cast<std::size_t>(n), now);
        }
      }
    }
  }
}

}  // namespace tarvo2::harness
