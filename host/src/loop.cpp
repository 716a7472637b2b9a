// The server loop: the UDP socket and the pass that drives the core. Everything
// that touches the core runs on this thread.
#include "loop.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "console.hpp"
#include "core.hpp"
#include "crypto.hpp"
#include "panel.hpp"
#include "server_folder.hpp"
#include "system_error.hpp"
#include "sockaddr.hpp"
// ---------------------------------------------------------------------------

namespace tarvo2::server {

namespace {

// One decimal place, as the traffic line prints its rates.
std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The buffers and headers of one recvmmsg or sendmmsg call, reused every
// pass.
struct Batch {
  static constexpr std::size_t size = 64;

  std::array<std::array<std::uint8_t, 2048>, size> buffers;
  std::array<sockaddr_storage, size> addresses;
  std::array<iovec, size> vectors;
  std::array<mmsghdr, size> headers;

  void prepare_receive(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &addresses[i];
      headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // The datagram stays in the outbox until the call; only its address is
  // copied.
  void prepare_send(std::size_t i, const SocketAddress& to, const codec::Bytes& bytes) {
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_namelen = tarvo2::to_sockaddr(to, addresses[i]);
    headers[i].msg_hdr.msg_name = &addresses[i];
    vectors[i] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
};

std::uint64_t random_seed() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0x5EED;
  std::uint64_t nanos = std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
  return nanos | 1;
}

}  // namespace

std::string traffic_line(std::size_t players, std::size_t games, const Traffic& traffic,
                         std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds < 1.0) seconds = 1.0;
  auto rate = [&](std::uint64_t bytes, std::uint64_t datagrams) {
    return one_decimal(double(bytes) / 1024.0 / seconds) + " KB/s (" + one_decimal(double(datagrams) / seconds) +
           " datagrams/s)";
  };
  std::string text = std::to_string(players) + " players online, " + std::to_string(games) + " games, in " +
                     rate(traffic.bytes_in, traffic.datagrams_in) + ", out " +
                     rate(traffic.bytes_out, traffic.datagrams_out);
  if (traffic.unreadable > 0) text += ", " + std::to_string(traffic.unreadable) + " unreadable";
  return text;
}

namespace {

// One receive pass: at most 64 datagrams, each straight into the core, in
// the order read; true when any was read.
[[gnu::noinline]] bool receive_pass(int fd, Batch& batch, ServerCore& core, Traffic& traffic) {
  bool received = false;
  for (std::size_t attempts = 0; attempts < Batch::size;) {
    const std::size_t wanted = Batch::size - attempts;
    batch.prepare_receive(wanted);
    int n = ::recvmmsg(fd, batch.headers.data(), static_cast<unsigned>(wanted), 0, nullptr);
    if (n > 0) {
      received = true;
      for (int i = 0; i < n; ++i) {
        const std::size_t size = batch.headers[i].msg_len;
        ++traffic.datagrams_in;
        traffic.bytes_in += size;
        core.receive(tarvo2::from_sockaddr(batch.addresses[i]), codec::ByteView(batch.buffers[i].data(), size),
                     Clock::now());
      }
      attempts += static_cast<std::size_t>(n);
      // Fewer than asked for: the queue was empty a moment ago.
      if (static_cast<std::size_t>(n) < wanted) break;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    ++attempts;
    // An ICMP error from an earlier send surfaces here as a refused or
    // reset connection; it says nothing about this socket.
    if (errno == ECONNREFUSED || errno == ECONNRESET) continue;
    ++traffic.unreadable;
  }
  return received;
}

// Sends the whole outbox in order.
[[gnu::noinline]] void send_outbox(int fd, Batch& batch, const Outbox& outbox, Traffic& traffic) {
  for (std::size_t first = 0; first < outbox.size();) {
    const std::size_t count = std::min(Batch::size, outbox.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [to, bytes] = outbox[first + i];
      ++traffic.datagrams_out;
      traffic.bytes_out += bytes.size();
      batch.prepare_send(i, to, bytes);
    }
    // Send errors are ignored, datagram by datagram: a refused one is
    // skipped and the rest still go.
    std::size_t done = 0;
    while (done < count) {
      int n = ::sendmmsg(fd, batch.headers.data() + done, static_cast<unsigned>(count - done), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      done += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    first += count;
  }
}

// Waits until the socket has a datagram to read or `until` comes, whichever
// is first, and never longer than a millisecond (the panel's requests are
// taken once a pass, so none waits longer than that). Returns at once when
// `until` has passed. A signal or a failed poll ends the wait early: the
// next pass finds out what there is.
[[gnu::noinline]] void wait_for_work(int fd, Instant until) {
  constexpr auto longest = std::chrono::milliseconds(1);
  const Instant now = Clock::now();
  if (until <= now) return;
  const auto wait = std::min<Clock::duration>(until - now, longest);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec timeout{0, static_cast<long>(nanos)};
  pollfd socket{fd, POLLIN, 0};
  ::ppoll(&socket, 1, &timeout, nullptr);
}

}  // namespace

bool HeapTrim::due(std::uint64_t departed, Instant now) {
  if (departed == seen) return false;
  if (last && now - *last < std::chrono::seconds(1)) return false;
  seen = departed;
  last = now;
  return true;
}

namespace {

// Starts the panel and the stats document when server-config.json names a
// port, logging what it did; the channel of their requests, or absent.
std::optional<channel::Receiver<panel::Request>> start_panel(const SocketAddress& bind, const moderation::Path& folder,
                                                             const Console& console) {
  std::optional<channel::Receiver<panel::Request>> requests;
  auto settings = folder / "server-config.json";
  auto port = moderation::panel_port(settings);
  if (!port) {
    console.line("moderation panel and server stats: off, as " + port.error());
  } else if (!*port) {
    console.line("moderation panel and server stats: off, as " + settings.string() +
                 " names no moderation_panel_port");
  } else {
    std::optional<moderation::PanelKey> key;
    auto read = moderation::PanelKey::read(folder / "moderation-key.txt");
    if (read) {
      key = std::move(*read);
    } else {
      console.line("moderation panel: off, as " + read.error());
    }
    auto [sender, receiver] = channel::make<panel::Request>();
    SocketAddress panel_address{bind.ip, **port, 0, 0};
    LogSink panel_log = [console](std::string_view line) { console.line(std::string(line)); };
    bool has_key = key.has_value();
    auto started = panel::start(panel_address, std::move(key), std::move(sender), panel_log);
    if (!started) {
      console.line("moderation panel and server stats: off, as they could not start on port " +
                   std::to_string(**port) + " (" + started.error() + ")");
    } else {
      requests = std::move(receiver);
      if (has_key)
        console.line("moderation panel on http://" + panel_address.to_string() +
                     "/moderationpanel?key=<the key in moderation-key.txt>");
      console.line("server stats on http://" + panel_address.to_string() + "/serverstats");
    }
  }
  return requests;
}

// The passes of the loop, for ever.
[[noreturn]] void serve(int fd, ServerCore& core, ServerFolder& files,
                        std::optional<channel::Receiver<panel::Request>>& requests, const Console& console) {
  // The loop. Datagrams come and go in batches (recvmmsg, sendmmsg):
  // one system call for up to 64 received datagrams and one per 64 sent,
  // the same pass and the same order as one call per datagram.
  Traffic traffic;
  Instant minute_start = Clock::now();
  auto batch_storage = std::make_unique<Batch>();
  Batch& batch = *batch_storage;
  Outbox outbox;
  HeapTrim trim;
  for (;;) {
    const bool received = receive_pass(fd, batch, core, traffic);

    Instant now = Clock::now();
    files.watch(core, now);
    core.update(now);

    if (requests) {
      files.answer(*requests, core, now);
    }

    std::swap(outbox, core.outbox());
    send_outbox(fd, batch, outbox, traffic);
    core.reclaim(outbox);

    // Frame histories of members that left are freed to the allocator,
    // which keeps the pages; hand them back.
    if (trim.due(core.members_departed(), now)) malloc_trim(0);

    if (now - minute_start >= std::chrono::seconds(60)) {
      console.line(traffic_line(core.players_online(), core.game_count(), traffic, now - minute_start));
      traffic = Traffic{};
      minute_start = now;
    }

    // A pass that read nothing waits for the next datagram or the core's
    // next deadline; one that read something goes round at once, as more
    // may be queued.
    if (!received) wait_for_work(fd, core.next_deadline());
  }
}

}  // namespace

std::string run(const SocketAddress& bind, const std::array<std::uint8_t, 32>& build_key) {
  // The socket, non-blocking.
  sockaddr_storage ss;
  socklen_t len = tarvo2::to_sockaddr(bind, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return text::errno_text(errno);
  Socket socket(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return text::errno_text(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return text::errno_text(errno);
  // A deeper kernel queue rides out bursts between passes; the system caps it.
  int buffer_size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);

  // The seed of the core's fallback generator.
  std::uint64_t seed = random_seed();

  // The console.
  Console console = Console::start();
  LogSink log = [console](std::string_view line) { console.line(std::string(line)); };

  // The core.
  ServerCore core(crypto::Build(build_key), log, seed);

  // The bound address.
  sockaddr_storage bound_ss{};
  socklen_t bound_len = sizeof bound_ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_ss), &bound_len) != 0) return text::errno_text(errno);
  SocketAddress bound = tarvo2::from_sockaddr(bound_ss);

  // The listening line.
  console.line("tarvo2-pc dedicated server listening on " + bound.to_string() + " (build " + core.build().id() + ")");

  // The word list and the ban lists.
  ServerFolder files = ServerFolder::server(log);
  files.start(core);
  auto folder = moderation::folder();

  // The panel and the stats document.
  std::optional<channel::Receiver<panel::Request>> requests = start_panel(bind, folder, console);

  serve(fd, core, files, requests, console);
}

}  // namespace tarvo2::server
