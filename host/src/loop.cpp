// The server loop: the UDP socket, the console writer and the pass that
// drives the core. Everything that touches the core runs on this thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "server.hpp"
#include "crypto.hpp"
#include "moderation.hpp"
#include "panel.hpp"
#include "words.hpp"

namespace tarvo2::server {

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

namespace {

void write_line(std::string_view text) {
  // One write per line, flushed at once: operators pipe the log into
  // journald and files, and a buffered line is a line they do not see.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Console Console::start() {
  auto [sender, receiver] = channel::make<std::string>(capacity);
  Console console;
  try {
    std::thread thread([receiver = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), "console");
      while (auto text = receiver.receive()) write_line(*text);
    });
    thread.detach();
    console.sender_ = std::move(sender);
  } catch (const std::system_error&) {
    // No thread: the console writes each line itself.
  }
  return console;
}

void Console::line(std::string text) const {
  if (!sender_) {
    write_line(text);
    return;
  }
  // Full or closed: the line is dropped, so logging never blocks the loop.
  sender_.try_send(std::move(text));
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

namespace {

// Length of the Unicode white space character that starts `s`, or 0.
std::size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto has = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (auto n = has(seq)) return n;
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

std::size_t unicode_space_before(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (unicode_space_at(s.substr(s.size() - len)) == len) return len;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto n = unicode_space_at(s)) s.remove_prefix(n);
  while (auto n = unicode_space_before(s)) s.remove_suffix(n);
  return s;
}

template <class T>
std::optional<T> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// An optional single "+" and one or more decimal digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return decimal<std::uint16_t>(text);
}

std::optional<SocketAddress> full_socket_address(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || s.substr(close + 1, 1) != ":") return std::nullopt;
    std::string_view inside = s.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      auto parsed = decimal<std::uint32_t>(inside.substr(pct + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inside = inside.substr(0, pct);
    }
    auto ip = IpAddress::parse(inside);
    auto port = port_text(s.substr(close + 2));
    if (!ip || ip->is_v4() || !port) return std::nullopt;
    return SocketAddress{*ip, *port, 0, scope};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(s.substr(0, colon));
  auto port = port_text(s.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return SocketAddress{*ip, *port, 0, 0};
}

}  // namespace

std::optional<SocketAddress> parse_bind(std::optional<std::string_view> text) {
  const SocketAddress any{IpAddress::v4(0, 0, 0, 0), default_port, 0, 0};
  if (!text) return any;
  std::string_view s = trim_unicode(*text);
  if (s.empty()) return any;
  if (auto full = full_socket_address(s)) return full;
  // A bare address: IPv6 text may itself begin with a colon (::1).
  if (s.find('%') == std::string_view::npos) {
    if (auto ip = IpAddress::parse(s)) return SocketAddress{*ip, default_port, 0, 0};
  }
  if (s.starts_with(':')) {
    if (auto port = port_text(s.substr(1))) return SocketAddress{any.ip, *port, 0, 0};
  }
  return std::nullopt;
}

}  // namespace tarvo2::server

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

namespace tarvo2::server {

namespace {

std::string system_error_text(int error) { return std::strerror(error); }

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
    headers[i].msg_hdr.msg_namelen = to.to_sockaddr(addresses[i]);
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
        core.receive(SocketAddress::from_sockaddr(batch.addresses[i]), codec::ByteView(batch.buffers[i].data(), size),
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

}  // namespace

std::string run(const SocketAddress& bind, const std::array<std::uint8_t, 32>& build_key) {
  // 1. The socket, non-blocking.
  sockaddr_storage ss;
  socklen_t len = bind.to_sockaddr(ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error_text(errno);
  Socket socket(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return system_error_text(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return system_error_text(errno);
  // A deeper kernel queue rides out bursts between passes; the system caps it.
  int buffer_size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);

  // 2. The seed of the core's fallback generator.
  std::uint64_t seed = random_seed();

  // 3. The console.
  Console console = Console::start();
  LogSink log = [console](std::string_view line) { console.line(std::string(line)); };

  // 4. The core.
  ServerCore core(crypto::Build(build_key), log, seed);

  // 5. The bound address.
  sockaddr_storage bound_ss{};
  socklen_t bound_len = sizeof bound_ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_ss), &bound_len) != 0) return system_error_text(errno);
  SocketAddress bound = SocketAddress::from_sockaddr(bound_ss);

  // 6. The listening line.
  console.line("tarvo2-pc dedicated server listening on " + bound.to_string() + " (build " + core.build.id() + ")");

  // 7. The word list.
  words::WordList words = words::WordList::server();
  words.refresh();
  console.line(words.startup_line());
  core.set_words(std::move(words));

  // 8. The ban lists.
  auto folder = moderation::folder();
  moderation::BanList shadowbans(folder / "chat-shadowbans.json");
  moderation::BanList ip_bans(folder / "ip-bans.json");
  for (auto* list : {&shadowbans, &ip_bans}) console.line(list->refresh().value_or(list->no_bans_line()));
  core.set_bans(std::move(shadowbans), std::move(ip_bans));

  // 9 and 10. The panel and the stats document.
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

  // 11. The loop. Datagrams come and go in batches (recvmmsg, sendmmsg):
  // one system call for up to 64 received datagrams and one per 64 sent,
  // the same pass and the same order as one call per datagram.
  Traffic traffic;
  Instant minute_start = Clock::now();
  auto batch_storage = std::make_unique<Batch>();
  Batch& batch = *batch_storage;
  Outbox outbox;
  for (;;) {
    const bool received = receive_pass(fd, batch, core, traffic);

    Instant now = Clock::now();
    core.update(now);

    if (requests) {
      while (auto request = requests->try_receive()) core.moderate(std::move(*request), now);
    }

    std::swap(outbox, core.outbox);
    send_outbox(fd, batch, outbox, traffic);
    core.reclaim(outbox);

    if (now - minute_start >= std::chrono::seconds(60)) {
      console.line(traffic_line(core.players_online(), core.game_count(), traffic, now - minute_start));
      traffic = Traffic{};
      minute_start = now;
    }

    if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tarvo2::server
