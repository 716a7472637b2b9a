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

using namespace std::chrono_literals;

namespace {

constexpr std::size_t header = 6;

std::int64_t now_ns() { return client::Clock::now().time_since_epoch().count(); }

struct BareBot {
  int fd = -1;
  std::uint32_t group = 0;
  std::uint8_t slot = 0;
  int index = 0;
  bool joined = false;
  client::Instant next_join{};
  client::Instant first_run{};
  client::Instant next_run{};
  client::Instant last_ack{};
  bool ack_due = false;
  std::uint64_t runs_sent = 0, relays_received = 0;
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
};

struct Figures {
  client::LoadTally tally;  // `bots` is the worker's share
  std::uint64_t datagrams_out = 0, datagrams_in = 0;
  std::vector<std::uint64_t> latencies;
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
  Progress progress;

 private:
  bool open();
  void join_groups();
  client::Instant wait_for_start();
  void start_schedules(client::Instant start);
  client::Duration stream(client::Instant start);
  void count_datagrams();
  std::uint64_t received() const;
  void publish(client::Instant now, client::Duration busy);
  void send(BareBot& b, char kind, std::size_t size, std::int64_t stamp = 0) {
    std::array<std::uint8_t, 2048> d{};
    d[0] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<std::uint8_t>(b.group >> (8 * i));
    d[5] = b.slot;
    std::memcpy(d.data() + header, &stamp, sizeof stamp);
    size = std::clamp<std::size_t>(size, header + sizeof stamp, d.size());
    sockaddr_storage to;
    socklen_t to_length = tarvo2::protocol::to_sockaddr(options_.common.server, to);
    ::sendto(b.fd, d.data(), size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), to_length);
    ++b.datagrams_out;
  }
  // Waits at most 1 ms, reads what arrived, then sends what is due; returns
  // when the wait ended.
  client::Instant round(bool streaming, client::Instant end);
  // The runs due before `until` (and before the end) and sent, and their relays.
  client::LoadTally tally(client::Instant until) const;

  const LoadOptions& options_;
  Shared& shared_;
  std::vector<int> groups_;
  std::vector<BareBot> bots_;
  int epoll_ = -1;
  client::Instant end_{};
  std::uint64_t out0_ = 0, in0_ = 0;  // the datagram counters at the start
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
      socklen_t local_length =
          tarvo2::protocol::to_sockaddr(protocol::SocketAddress{load_source_address(b), 0, 0, 0}, local);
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

client::Instant BareWorker::round(bool streaming, client::Instant end) {
  std::array<epoll_event, 256> events;
  const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1);
  const client::Instant woke = client::Clock::now();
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
        if (streaming) {
          const auto us = static_cast<std::uint64_t>((now_ns() - stamp) / 1000);
          figures.latencies.push_back(us);
          progress.latencies.add(us);
        }
      }
    }
  }
  const client::Instant now = client::Clock::now();
  const client::Duration period = client::run_period(options_.rate);
  for (BareBot& b : bots_) {
    if (!b.joined) {
      if (now >= b.next_join) {
        send(b, 'J', header + 8);
        b.next_join = now + 250ms;
      }
      continue;
    }
    if (!streaming) continue;
    if (now >= b.next_run && b.next_run < end) {
      send(b, 'R', options_.bare_run_bytes, now_ns());
      ++b.runs_sent;
      b.next_run += period;
      // Far behind: skip the runs missed, as the bots of the real load do.
      if (b.next_run + 250ms < now) b.next_run = now + period;
      // Bots put their acknowledgements in the run's datagram.
      b.ack_due = false;
      b.last_ack = now;
    } else if (b.ack_due && now - b.last_ack >= 50ms) {
      send(b, 'A', options_.bare_ack_bytes);
      b.ack_due = false;
      b.last_ack = now;
    }
  }
  return woke;
}

void BareWorker::run() {
  if (!open()) {
    figures.problem = "could not open the bots' sockets";
    shared_.threads_set_up.fetch_add(1);
    return;
  }
  join_groups();
  shared_.threads_set_up.fetch_add(1);
  const client::Instant start = wait_for_start();
  start_schedules(start);
  const double cpu0 = thread_cpu_seconds();
  const client::Duration busy = stream(start);
  const double streamed = std::chrono::duration<double>(client::Clock::now() - start).count();
  figures.cpu = (thread_cpu_seconds() - cpu0) / streamed;
  figures.tally.busiest = std::chrono::duration<double>(busy).count() / streamed;
  count_datagrams();
  // Runs still under way get up to a second to arrive.
  const std::uint64_t expected = tally(end_).relays_expected;
  const client::Instant grace = client::Clock::now() + 1s;
  while (received() < expected && client::Clock::now() < grace) round(true, end_);
  publish(client::Clock::now(), busy);
  take_run_figures(figures.tally, tally(end_));
  figures.tally.relays_decoded = received();
}

// Joins every bot to its group at the relay, for at most 10 s.
void BareWorker::join_groups() {
  const client::Instant deadline = client::Clock::now() + 10s;
  while (client::Clock::now() < deadline &&
         !std::all_of(bots_.begin(), bots_.end(), [](const BareBot& b) { return b.joined; }))
    round(false, client::Instant{});
  for (const BareBot& b : bots_) figures.tally.bots_ready += b.joined ? 1 : 0;
  if (figures.tally.bots_ready != static_cast<int>(bots_.size())) figures.problem = "not every bot joined the relay";
}

// The common start, keeping the groups joined until then.
client::Instant BareWorker::wait_for_start() {
  while (shared_.start_ns.load() == 0) round(false, client::Instant{});
  const client::Instant start{client::Duration(shared_.start_ns.load())};
  while (client::Clock::now() < start) round(false, client::Instant{});
  return start;
}

// Each bot's schedule from its own point of the first period, and the
// datagram counters at the start.
void BareWorker::start_schedules(client::Instant start) {
  const client::Duration period = client::run_period(options_.rate);
  for (BareBot& b : bots_) {
    b.next_run = schedule_start(start, period, b.index, options_.bots);
    b.first_run = b.next_run;
    out0_ += b.datagrams_out;
    in0_ += b.datagrams_in;
  }
  end_ = start + std::chrono::duration_cast<client::Duration>(std::chrono::duration<double>(options_.seconds));
}

// Every run due before the end, within a second past it; the time spent
// outside the waits.
client::Duration BareWorker::stream(client::Instant start) {
  client::Instant next_publish = start;
  client::Duration busy{};
  for (;;) {
    const client::Instant now = client::Clock::now();
    if (now >= next_publish) {
      publish(now, busy);
      next_publish = now + 100ms;
    }
    if (now >= end_ + 1s || (now >= end_ && std::all_of(bots_.begin(), bots_.end(), [&](const BareBot& b) {
                               return !b.joined || b.next_run >= end_;
                             })))
      break;
    const client::Instant woke = round(true, end_);
    busy += client::Clock::now() - woke;
  }
  return busy;
}

// The datagrams of the streaming time.
void BareWorker::count_datagrams() {
  for (const BareBot& b : bots_) {
    figures.datagrams_out += b.datagrams_out;
    figures.datagrams_in += b.datagrams_in;
  }
  figures.datagrams_out -= out0_;
  figures.datagrams_in -= in0_;
}

std::uint64_t BareWorker::received() const {
  std::uint64_t r = 0;
  for (const BareBot& b : bots_) r += b.relays_received;
  return r;
}

client::LoadTally BareWorker::tally(client::Instant until) const {
  client::LoadTally t;
  const client::Duration period = client::run_period(options_.rate);
  for (const BareBot& b : bots_) {
    if (!b.joined) continue;
    std::uint64_t members = 0;
    for (const BareBot& o : bots_) members += o.group == b.group ? 1 : 0;
    const std::uint64_t due = client::runs_due(b.first_run, std::min(until, end_), period);
    t.runs_due += due;
    t.runs_sent += b.runs_sent;
    t.kept_runs_due += due;  // the relay drops nobody
    t.kept_runs_sent += b.runs_sent;
    t.relays_due += due * (members - 1);
    t.relays_expected += b.runs_sent * (members - 1);
  }
  return t;
}

void BareWorker::publish(client::Instant now, client::Duration busy) {
  const client::LoadTally t = tally(now);
  progress.runs_due.store(t.runs_due, std::memory_order_relaxed);
  progress.runs_sent.store(t.runs_sent, std::memory_order_relaxed);
  progress.relays_expected.store(t.relays_expected, std::memory_order_relaxed);
  progress.relays_received.store(received(), std::memory_order_relaxed);
  progress.busy_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count(), std::memory_order_relaxed);
}

}  // namespace

int run_bare_load(const LoadOptions& options) {
  if (!options.common.server.ip.is_v4()) {
    std::printf("load: failed: the bare load runs against an IPv4 loopback relay only\n");
    return 1;
  }
  const int games = (options.bots + options.per_game - 1) / options.per_game;
  const ThreadChoice threads = load_threads(options, games);
  std::printf(
      "load (bare): %d bots in %d games of up to %d, %g runs a second each for %g s, runs of %zu bytes, "
      "acknowledgements of %zu bytes, %d thread%s (%s)\n",
      options.bots, games, options.per_game, options.rate, options.seconds, options.bare_run_bytes,
      options.bare_ack_bytes, threads.threads, threads.threads == 1 ? "" : "s", threads.why.c_str());
  std::fflush(stdout);

  auto [workers, setup_seconds] = run_workers<BareWorker>(options, games, threads.threads);

  LoadReport r = new_report(options, setup_seconds);
  client::LoadTally& all = r.tally;
  std::string problem;
  for (auto& w : workers) {
    const Figures& f = w->figures;
    add_worker_figures(r, f);
    if (problem.empty()) problem = f.problem;
  }
  return print_report(options, std::move(r), problem, [&] {
    std::printf("runs sent: %" PRIu64 " (%s of due)\n", all.runs_sent,
                client::percent(all.runs_sent, all.runs_due).c_str());
    std::printf("relayed runs: %" PRIu64 " due, %" PRIu64 " expected, %" PRIu64 " received (%s of due)\n",
                all.relays_due, all.relays_expected, all.relays_decoded,
                client::percent(all.relays_decoded, all.relays_due).c_str());
  });
}

}  // namespace tarvo2::bot
