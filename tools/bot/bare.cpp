// tarvo2-bot load --bare: the same load against tarvo2-bare-relay, the
// baseline of the server's relay cost. The same bots, games, rates, source
// addresses and threads as `load`, and datagrams of the sizes the encrypted
// load sends, but no handshake, no crypto and no coding: a run is a plain
// datagram holding its send time, which the relay copies to the other
// members of the group (and its first 16 bytes back to the sender, as the
// server acknowledges every run). Bots acknowledge relayed runs inside their
// next run, or after 50 ms without one in a datagram the relay only reads.
//
// Datagram: byte 0 kind ('J' join, 'R' run, 'A' acknowledgement), bytes
// 1..4 group (little-endian), byte 5 slot, then for a run the send time
// (8 bytes, steady clock nanoseconds), padded with zeros to its size.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bot.hpp"
#include "commands.hpp"
#include "load_common.hpp"
#include "sockaddr.hpp"

namespace tarvo2::bot {

namespace {

constexpr std::size_t header = 6;

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

struct BareBot {
  int fd = -1;
  std::uint32_t group = 0;
  std::uint8_t slot = 0;
  int index = 0;
  bool joined = false;
  Instant next_join{};
  Instant next_run{};
  Instant last_ack{};
  bool ack_due = false;
  std::uint64_t runs_sent = 0, relays_received = 0;
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
};

struct Figures {
  std::uint64_t runs_sent = 0, expected = 0, received = 0;
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
  std::vector<std::uint64_t> latencies;
  int bots_ready = 0;
  double cpu = 0;
  std::string problem;
};

class BareWorker {
 public:
  BareWorker(const LoadOptions& options, Shared& shared, std::vector<int> groups)
      : options_(options), shared_(shared), groups_(std::move(groups)) {}
  ~BareWorker() {
    for (BareBot& b : bots_)
      if (b.fd >= 0) ::close(b.fd);
    if (epoll_ >= 0) ::close(epoll_);
  }

  void run();
  Figures figures;

 private:
  bool open();
  void send(BareBot& b, char kind, std::size_t size, std::int64_t stamp = 0) {
    std::array<std::uint8_t, 2048> d{};
    d[0] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<std::uint8_t>(b.group >> (8 * i));
    d[5] = b.slot;
    std::memcpy(d.data() + header, &stamp, sizeof stamp);
    size = std::clamp<std::size_t>(size, header + sizeof stamp, d.size());
    sockaddr_storage to;
    socklen_t to_length = tarvo2::to_sockaddr(options_.common.server, to);
    ::sendto(b.fd, d.data(), size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_length);
    ++b.datagrams_out;
  }
  // Waits at most 1 ms, reads what arrived, then sends what is due.
  void round(bool streaming, Instant end);

  const LoadOptions& options_;
  Shared& shared_;
  std::vector<int> groups_;
  std::vector<BareBot> bots_;
  std::vector<std::size_t> group_size_;
  int epoll_ = -1;
};

bool BareWorker::open() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return false;
  for (int g : groups_) {
    const int first = g * options_.per_game;
    const int last = std::min(options_.bots, first + options_.per_game);
    for (int b = first; b < last; ++b) {
      BareBot bot;
      bot.group = static_cast<std::uint32_t>(g);
      bot.slot = static_cast<std::uint8_t>(b - first);
      bot.index = b;
      bot.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (bot.fd < 0) return false;
      sockaddr_storage local;
      socklen_t local_length = tarvo2::to_sockaddr(SocketAddress{load_source_address(b), 0, 0, 0}, local);
      if (::bind(bot.fd, reinterpret_cast<sockaddr*>(&local), local_length) != 0) {
        ::close(bot.fd);
        return false;
      }
      bots_.push_back(bot);
    }
  }
  for (std::size_t i = 0; i < bots_.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, bots_[i].fd, &e) != 0) return false;
  }
  return true;
}

void BareWorker::round(bool streaming, Instant end) {
  std::array<epoll_event, 256> events;
  const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1);
  for (int i = 0; i < n; ++i) {
    BareBot& b = bots_[events[i].data.u64];
    std::array<std::uint8_t, 2048> d;
    for (;;) {
      const ssize_t got = ::recv(b.fd, d.data(), d.size(), 0);
      if (got < 0) break;
      ++b.datagrams_in;
      if (got < static_cast<ssize_t>(header)) continue;
      if (d[0] == 'J') {
        b.joined = true;
      } else if (d[0] == 'R' && d[5] != b.slot && static_cast<std::size_t>(got) >= header + 8) {
        std::int64_t stamp = 0;
        std::memcpy(&stamp, d.data() + header, sizeof stamp);
        ++b.relays_received;
        b.ack_due = true;
        if (streaming) figures.latencies.push_back(static_cast<std::uint64_t>((now_ns() - stamp) / 1000));
      }
    }
  }
  const Instant now = Clock::now();
  const auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / options_.rate));
  for (BareBot& b : bots_) {
    if (!b.joined) {
      if (now >= b.next_join) {
        send(b, 'J', header + 8);
        b.next_join = now + 250ms;
      }
      continue;
    }
    if (!streaming) continue;
    if (now >= b.next_run && now < end) {
      send(b, 'R', options_.bare_run_bytes, now_ns());
      ++b.runs_sent;
      b.next_run += period;
      if (b.next_run + 1s < now) b.next_run = now + period;
      // Bots put their acknowledgements in the run's datagram.
      b.ack_due = false;
      b.last_ack = now;
    } else if (b.ack_due && now - b.last_ack >= 50ms) {
      send(b, 'A', options_.bare_ack_bytes);
      b.ack_due = false;
      b.last_ack = now;
    }
  }
}

void BareWorker::run() {
  if (!open()) {
    figures.problem = "could not open the bots' sockets";
    shared_.threads_set_up.fetch_add(1);
    return;
  }
  const Instant deadline = Clock::now() + 10s;
  while (Clock::now() < deadline &&
         !std::all_of(bots_.begin(), bots_.end(), [](const BareBot& b) { return b.joined; }))
    round(false, Instant{});
  for (const BareBot& b : bots_) figures.bots_ready += b.joined ? 1 : 0;
  if (figures.bots_ready != static_cast<int>(bots_.size())) figures.problem = "not every bot joined the relay";
  shared_.threads_set_up.fetch_add(1);
  while (shared_.start_ns.load() == 0) round(false, Instant{});
  const Instant start{Duration(shared_.start_ns.load())};
  while (Clock::now() < start) round(false, Instant{});

  const auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / options_.rate));
  std::uint64_t out0 = 0, in0 = 0;
  for (BareBot& b : bots_) {
    b.next_run = start + period * b.index / options_.bots;
    out0 += b.datagrams_out;
    in0 += b.datagrams_in;
  }
  const Instant end = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(options_.seconds));
  const double cpu0 = thread_cpu_seconds();
  while (Clock::now() < end) round(true, end);
  figures.cpu = (thread_cpu_seconds() - cpu0) / options_.seconds;
  for (const BareBot& b : bots_) {
    figures.datagrams_out += b.datagrams_out;
    figures.datagrams_in += b.datagrams_in;
  }
  figures.datagrams_out -= out0;
  figures.datagrams_in -= in0;
  // Runs still under way get up to a second to arrive.
  std::uint64_t expected = 0;
  for (const BareBot& b : bots_) {
    std::size_t members = 0;
    for (const BareBot& o : bots_) members += o.group == b.group ? 1 : 0;
    expected += b.runs_sent * (members - 1);
  }
  auto received = [&] {
    std::uint64_t r = 0;
    for (const BareBot& b : bots_) r += b.relays_received;
    return r;
  };
  const Instant grace = Clock::now() + 1s;
  while (received() < expected && Clock::now() < grace) round(true, end);
  for (const BareBot& b : bots_) figures.runs_sent += b.runs_sent;
  figures.expected = expected;
  figures.received = received();
}

}  // namespace

int run_bare_load(const LoadOptions& options) {
  if (!options.common.server.ip.is_v4()) {
    std::printf("load: failed, the bare load runs against an IPv4 loopback relay only\n");
    return 1;
  }
  const int games = (options.bots + options.per_game - 1) / options.per_game;
  const int threads = load_threads(options.threads, games);
  std::printf("load (bare): %d bots in %d games of up to %d, %g runs a second each for %g s, runs of %zu bytes, "
              "acknowledgements of %zu bytes, %d threads\n",
              options.bots, games, options.per_game, options.rate, options.seconds, options.bare_run_bytes,
              options.bare_ack_bytes, threads);
  std::fflush(stdout);

  auto [workers, setup_seconds] = run_workers<BareWorker>(options, games, threads);

  Figures all;
  for (auto& w : workers) {
    Figures& f = w->figures;
    all.runs_sent += f.runs_sent;
    all.expected += f.expected;
    all.received += f.received;
    all.datagrams_out += f.datagrams_out;
    all.datagrams_in += f.datagrams_in;
    all.bots_ready += f.bots_ready;
    all.latencies.insert(all.latencies.end(), f.latencies.begin(), f.latencies.end());
    all.cpu = std::max(all.cpu, f.cpu);
    if (all.problem.empty()) all.problem = f.problem;
  }
  const std::uint64_t lost = all.expected > all.received ? all.expected - all.received : 0;
  std::printf("set-up: %d of %d bots in their games after %.2f s\n", all.bots_ready, options.bots, setup_seconds);
  std::printf("runs sent: %" PRIu64 "\n", all.runs_sent);
  std::printf("bot threads: the busiest thread used %.0f%% of a processor\n", all.cpu * 100);
  std::printf("relayed runs: %" PRIu64 " expected, %" PRIu64 " received\n", all.expected, all.received);
  std::printf("runs lost: %" PRIu64 "\n", lost);
  print_latency_and_rates(std::move(all.latencies), all.datagrams_out, all.datagrams_in, options.seconds);
  const bool ok = all.bots_ready == options.bots && all.problem.empty();
  if (!all.problem.empty()) std::printf("problem: %s\n", all.problem.c_str());
  std::printf("load: %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

}  // namespace tarvo2::bot
