// The server loop: the UDP socket and the pass that drives the core. Everything
// that touches the core runs on this thread.
#include "loop.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "agones.hpp"
#include "arguments.hpp"
#include "build_settings.hpp"
#include "console.hpp"
#include "core.hpp"
#include "crypto.hpp"
#include "loop_wait.hpp"
#include "metrics.hpp"
#include "metrics_listener.hpp"
#include "panel.hpp"
#include "panel_answers.hpp"
#include "server_file_names.hpp"
#include "server_folder.hpp"
#include "sockaddr.hpp"
#include "stop_signals.hpp"
#include "supervisor.hpp"
#include "system_error.hpp"
// ---------------------------------------------------------------------------

namespace tarvo2::host {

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
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The buffers and headers of recvmmsg and sendmmsg calls, reused every
// pass. The receive headers are set up once: a call afterwards only puts
// back the address lengths of the entries the last one filled. (A pass
// that reads one datagram would otherwise set up all 64 entries, twice:
// most of what a datagram costs the loop at a few thousand a second.)
struct Batch {
  static constexpr std::size_t size = 64;

  std::array<std::array<std::uint8_t, 2048>, size> buffers;
  std::array<sockaddr_storage, size> addresses;
  std::array<iovec, size> vectors;
  std::array<mmsghdr, size> headers;
  // Entries [0, ready) are set up for receiving; the first `filled` of them
  // were written by the last call.
  std::size_t ready = 0;
  std::size_t filled = 0;
  std::array<sockaddr_storage, size> send_addresses;
  std::array<iovec, size> send_vectors;
  std::array<mmsghdr, size> send_headers;

  void prepare_receive(std::size_t count) {
    for (std::size_t i = 0; i < filled; ++i) headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
    filled = 0;
    for (std::size_t i = ready; i < count; ++i) {
      vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &addresses[i];
      headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    ready = std::max(ready, count);
  }

  // The datagram stays in the outbox until the call; only its address is
  // copied.
  void prepare_send(std::size_t i, const protocol::SocketAddress& to, const protocol::codec::Bytes& bytes) {
    send_headers[i] = mmsghdr{};
    send_headers[i].msg_hdr.msg_namelen = tarvo2::protocol::to_sockaddr(to, send_addresses[i]);
    send_headers[i].msg_hdr.msg_name = &send_addresses[i];
    send_vectors[i] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    send_headers[i].msg_hdr.msg_iov = &send_vectors[i];
    send_headers[i].msg_hdr.msg_iovlen = 1;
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

// The datagrams the last receive call filled, each into the core in the
// order read, counted as they go.
void hand_to_core(const Batch& batch, core::ServerCore& core, Traffic& traffic) {
  for (std::size_t i = 0; i < batch.filled; ++i) {
    const std::size_t size = batch.headers[i].msg_len;
    ++traffic.datagrams_in;
    traffic.bytes_in += size;
    core.receive(tarvo2::protocol::from_sockaddr(batch.addresses[i]),
                 protocol::codec::ByteView(batch.buffers[i].data(), size), core::Clock::now());
  }
}

// One receive pass: at most 64 datagrams, each straight into the core, in
// the order read; true when any was read.
[[gnu::noinline]] bool receive_pass(int fd, Batch& batch, core::ServerCore& core, Traffic& traffic) {
  bool received = false;
  for (std::size_t attempts = 0; attempts < Batch::size;) {
    const std::size_t wanted = Batch::size - attempts;
    batch.prepare_receive(wanted);
    int n = ::recvmmsg(fd, batch.headers.data(), static_cast<unsigned>(wanted), 0, nullptr);
    if (n > 0) {
      batch.filled = static_cast<std::size_t>(n);
      received = true;
      hand_to_core(batch, core, traffic);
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
[[gnu::noinline]] void send_outbox(int fd, Batch& batch, const core::Outbox& outbox, Traffic& traffic) {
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
      int n = ::sendmmsg(fd, batch.send_headers.data() + done, static_cast<unsigned>(count - done), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      done += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    first += count;
  }
}

}  // namespace

bool HeapTrim::due(std::uint64_t departed, Instant now) {
  if (departed == seen) return false;
  if (last && now - *last < std::chrono::seconds(1)) return false;
  seen = departed;
  last = now;
  return true;
}

Instant HeapTrim::next_due(std::uint64_t departed) const {
  if (departed == seen) return Instant::max();
  return last ? *last + std::chrono::seconds(1) : Instant::min();
}

namespace {

// The subnet cap from server-config.json, each problem with it logged.
void apply_connection_settings(core::ServerCore& core, const moderation::Path& folder, const Console& console) {
  moderation::ConnectionSettings read = moderation::connection_settings(folder / text::server_file_names::settings);
  for (const std::string& problem : read.problems) console.line(problem);
  core.set_subnet_cap(read.subnet_cap);
}

// The panel's files in the server folder and its session setting.
panel::Setup panel_setup(const moderation::Path& folder, const moderation::Path& settings, const Console& console) {
  panel::Setup setup;
  setup.moderators = folder / text::server_file_names::moderators;
  setup.trail = folder / text::server_file_names::moderation_log;
  auto idle = moderation::session_idle_minutes(settings);
  if (!idle) console.line("moderation panel: " + idle.error() + "; sessions end after 30 minutes idle");
  if (idle && *idle) setup.session_idle = std::chrono::minutes(**idle);
  return setup;
}

// Starts the panel and the stats document when server-config.json names a
// port, logging what it did; the channel of their requests, or absent.
std::optional<channel::Receiver<panel::Request>> start_panel(const protocol::SocketAddress& bind,
                                                             const moderation::Path& folder, const Console& console,
                                                             std::shared_ptr<metrics::Board> board,
                                                             const std::shared_ptr<Wake>& wake) {
  std::optional<channel::Receiver<panel::Request>> requests;
  auto settings = folder / text::server_file_names::settings;
  auto port = moderation::panel_port(settings);
  if (!port) {
    console.line("moderation panel and server stats: off, as " + port.error());
  } else if (!*port) {
    console.line("moderation panel and server stats: off, as " + settings.string() + " names no moderation_panel_port");
  } else {
    std::optional<moderation::PanelKey> key;
    auto read = moderation::PanelKey::read(folder / text::server_file_names::panel_key);
    if (read) key = std::move(*read);
    panel::Setup setup = panel_setup(folder, settings, console);
    auto moderators = moderation::read_moderators(*setup.moderators);
    if (!moderators) console.line("moderation panel: " + moderators.error());
    const bool named = moderators && !moderators->empty();
    if (!read)
      console.line((named ? "moderation panel: no admin key, as " : "moderation panel: off, as ") + read.error());
    // Each request queued wakes the loop out of its wait.
    std::function<void()> on_send;
    if (wake) on_send = [wake] { wake->signal(); };
    auto [sender, receiver] = channel::make<panel::Request>(0, std::move(on_send));
    protocol::SocketAddress panel_address{bind.ip, **port, 0, 0};
    core::LogSink panel_log = [console](std::string_view line) { console.line(std::string(line)); };
    bool has_key = key.has_value() || named;
    auto started =
        panel::start(panel_address, std::move(key), std::move(sender), panel_log, std::move(board), std::move(setup));
    if (!started) {
      console.line("moderation panel and server stats: off, as they could not start on port " + std::to_string(**port) +
                   " (" + started.error() + ")");
    } else {
      requests = std::move(receiver);
      if (has_key)
        console.line("moderation panel on http://" + panel_address.to_string() +
                     "/moderationpanel?key=<the key in moderation-key.txt>");
      console.line("server stats on http://" + panel_address.to_string() + "/serverstats");
      console.line("metrics on http://" + panel_address.to_string() + "/metrics");
    }
  }
  return requests;
}

// Starts the metrics listener when server-config.json names a metrics_port,
// logging what it did.
void start_metrics_listener(const moderation::Path& folder, const Console& console,
                            std::shared_ptr<metrics::Board> board) {
  auto address = moderation::metrics_listener(folder / text::server_file_names::settings);
  if (!address) {
    console.line("metrics listener: off, as " + address.error());
    return;
  }
  if (!*address) return;
  auto started = metrics::start_listener(**address, std::move(board));
  if (!started) {
    console.line("metrics listener: off, as it could not start on " + (*address)->to_string() + " (" + started.error() +
                 ")");
    return;
  }
  console.line("metrics on http://" + started->to_string() + "/metrics");
}

// What the operators' tools see of the loop: systemd's notify socket, the
// Agones sidecar and the figures behind /metrics. Fed once per pass; its
// figures go to the board once a second.
struct Operators {
  supervisor::Notifier notifier;
  std::unique_ptr<agones::Sdk> sdk;
  std::shared_ptr<metrics::Board> board;
  metrics::LoopFigures figures;
  // Traffic of the minutes already logged; the current minute's is added at
  // publication.
  Traffic earlier;
  std::optional<Instant> published;

  // The end of one pass that started at `start`: its time, and the
  // heartbeats of the supervisors.
  void pass_done(Instant start, Instant now) {
    figures.loop_pass.observe(core::Clock::now() - start);
    notifier.tick(now);
    if (sdk) sdk->alive();
  }

  // The minute's traffic is about to start over.
  void minute_done(const Traffic& minute) {
    earlier.datagrams_in += minute.datagrams_in;
    earlier.bytes_in += minute.bytes_in;
    earlier.datagrams_out += minute.datagrams_out;
    earlier.bytes_out += minute.bytes_out;
    earlier.unreadable += minute.unreadable;
  }

  // The earliest instant at which pass_done or publish_if_due has work.
  Instant next_due() const {
    Instant due = published ? *published + std::chrono::seconds(1) : Instant::min();
    if (std::optional<Instant> ping = notifier.next_ping()) due = std::min(due, *ping);
    return due;
  }

  // At most once a second: the figures to the board, all of the core's from
  // one instant, so that each published copy adds up.
  void publish_if_due(const core::ServerCore& core, const Traffic& minute, Instant now) {
    if (published && now - *published < std::chrono::seconds(1)) return;
    published = now;
    const core::CoreFigures of_core = core.figures();
    figures.players = of_core.players;
    figures.connections = of_core.connections;
    figures.connection_limit = core::limits::max_connections;
    std::copy(of_core.games.begin(), of_core.games.end(), figures.games.begin());
    figures.datagrams_in = earlier.datagrams_in + minute.datagrams_in;
    figures.bytes_in = earlier.bytes_in + minute.bytes_in;
    figures.datagrams_out = earlier.datagrams_out + minute.datagrams_out;
    figures.bytes_out = earlier.bytes_out + minute.bytes_out;
    figures.unreadable_receives = earlier.unreadable + minute.unreadable;
    figures.connects_refused = of_core.connects_dropped;
    figures.closed = of_core.closed_by_reason;
    figures.relay = of_core.relay;
    board->publish(figures, now);
  }
};

static_assert(core::CoreFigures::phases == metrics::phase_count);

// The traffic of the minute under way; at its end the traffic line is
// logged and the count starts over.
struct TrafficMinute {
  Traffic traffic;
  Instant start = core::Clock::now();

  Instant end() const { return start + std::chrono::seconds(60); }

  // Logs the traffic line when the minute is over, and starts the next.
  void log_if_over(const core::ServerCore& core, const Console& console, Operators& operators, Instant now) {
    if (now < end()) return;
    std::string line = traffic_line(core.players_online(), core.game_count(), traffic, now - start);
    operators.notifier.status(line);
    console.line(std::move(line));
    operators.minute_done(traffic);
    traffic = Traffic{};
    start = now;
  }
};

// What the pass does after receiving: the watched files, the core's own
// deadlines and the panel's requests, all at one instant.
void tend(core::ServerCore& core, ServerFolder& files, std::optional<channel::Receiver<panel::Request>>& requests,
          Instant now) {
  files.watch(core, now);
  core.update(now);
  if (requests) answer_panel_requests(*requests, files, core, now);
}

// Sends everything the core queued, in order, and hands the emptied buffers
// back to it.
void send_queued(int fd, Batch& batch, core::Outbox& outbox, core::ServerCore& core, Traffic& traffic) {
  std::swap(outbox, core.outbox());
  send_outbox(fd, batch, outbox, traffic);
  core.reclaim(outbox);
}

// Frame histories of members that left, and the queues and held pieces of
// connections that closed, are freed to the allocator, which keeps the
// pages; hand them back.
void trim_heap_if_due(HeapTrim& trim, const core::ServerCore& core, Instant now) {
  if (trim.due(core.members_departed() + core.connections_closed(), now)) malloc_trim(0);
}

// The first of the deadlines a pass that read nothing waits for: the core's,
// the watched files', the operators' figures and pings, the heap trim's and
// the traffic line's.
Instant next_work(const core::ServerCore& core, const ServerFolder& files, const Operators& operators,
                  const HeapTrim& trim, const TrafficMinute& minute) {
  return std::min({core.next_deadline(), files.next_watch(), operators.next_due(),
                   trim.next_due(core.members_departed()), minute.end()});
}

// The passes of the loop, until a stop is asked for; the last pass is
// finished whole. Datagrams come and go in batches (recvmmsg, sendmmsg):
// one system call for up to 64 received datagrams and one per 64 sent, the
// same pass and the same order as one call per datagram.
void serve(int fd, core::ServerCore& core, ServerFolder& files,
           std::optional<channel::Receiver<panel::Request>>& requests, const Console& console, Operators& operators,
           const Wake* wake) {
  TrafficMinute minute;
  auto batch = std::make_unique<Batch>();
  core::Outbox outbox;
  HeapTrim trim;
  for (;;) {
    const Instant pass_start = core::Clock::now();
    const bool received = receive_pass(fd, *batch, core, minute.traffic);
    const Instant now = core::Clock::now();
    tend(core, files, requests, now);
    send_queued(fd, *batch, outbox, core, minute.traffic);
    operators.pass_done(pass_start, now);
    trim_heap_if_due(trim, core, now);
    operators.figures.log_lines_dropped = console.dropped();
    operators.publish_if_due(core, minute.traffic, now);
    minute.log_if_over(core, console, operators, now);
    if (stop_signals::requested()) return;
    // A pass that read nothing waits for the next datagram, a panel request,
    // a stop or the first deadline. One that read something goes round at
    // once, as more may be queued.
    if (!received) wait_for_work(fd, wake, next_work(core, files, operators, trim, minute));
  }
}

// A clean stop after the last pass: the supervisors hear of it, every
// connection is told with the transport's Disconnect reason 0 (a normal
// close), the closing line is written before the process goes on to exit,
// and the Agones sidecar gets its Shutdown last.
void stop(int fd, core::ServerCore& core, const Console& console, Operators& operators) {
  operators.notifier.stopping();
  const Instant now = core::Clock::now();
  // The closing line counts players, as the traffic line does: connections
  // not yet signed in are told too, but are nobody's game.
  const std::size_t players = core.players_online();
  core.disconnect_all(0, now);
  auto batch = std::make_unique<Batch>();
  Traffic traffic;
  core::Outbox outbox;
  std::swap(outbox, core.outbox());
  send_outbox(fd, *batch, outbox, traffic);
  console.line(stop_signals::stopping_line(players));
  console.flush();
  if (operators.sdk) operators.sdk->shutdown();
}

// The game port's UDP socket, bound and non-blocking, or the system's error
// text.
std::expected<Socket, std::string> open_socket(const protocol::SocketAddress& bind) {
  auto fail = [](int err) { return std::unexpected(text::errno_text(err)); };
  sockaddr_storage ss;
  socklen_t len = tarvo2::protocol::to_sockaddr(bind, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  Socket socket(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  // A deeper kernel queue rides out bursts between passes; the system caps it.
  int buffer_size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  return socket;
}

// The address the socket was bound to (a port 0 becomes the real one).
std::expected<protocol::SocketAddress, std::string> bound_address(int fd) {
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
    return std::unexpected(text::errno_text(errno));
  return tarvo2::protocol::from_sockaddr(bound);
}

// The listening line, and a line for each command-line argument ignored.
void announce_listening(const Console& console, const protocol::SocketAddress& bound, const core::ServerCore& core,
                        std::span<const std::string_view> ignored) {
  console.line("tarvo2-pc dedicated server listening on " + bound.to_string() + " (build " + core.build().id() + ")");
  for (std::string_view argument : ignored) console.line(arguments::ignored_line(argument));
}

// The Agones sidecar, when the environment names one: it hears of every
// player from the core.
void start_agones(Operators& operators, core::ServerCore& core, const moderation::Path& folder,
                  const core::LogSink& log) {
  operators.sdk = agones::start_from_environment(folder / text::server_file_names::settings, log);
  agones::Sdk* sdk = operators.sdk.get();
  if (!sdk) return;
  core.set_player_hook([sdk](std::uint64_t user, bool signed_in) {
    if (signed_in)
      sdk->player_connect(user);
    else
      sdk->player_disconnect(user);
  });
}

// Last of the start-up lines, where an operator reading the log's head
// finds it: a server that refuses every real client says why.
void warn_if_no_build_key(const Console& console, const std::array<std::uint8_t, 32>& build_key) {
  if (std::ranges::all_of(build_key, [](std::uint8_t b) { return b == 0; }))
    console.line(arguments::no_build_key_line());
}

}  // namespace

std::expected<void, std::string> run(const protocol::SocketAddress& bind, const std::array<std::uint8_t, 32>& build_key,
                                     std::span<const std::string_view> ignored) {
  std::expected<Socket, std::string> socket = open_socket(bind);
  if (!socket) return std::unexpected(socket.error());
  const int fd = socket->fd();
  std::expected<protocol::SocketAddress, std::string> bound = bound_address(fd);
  if (!bound) return std::unexpected(bound.error());

  Console console = Console::start();
  core::LogSink log = [console](std::string_view line) { console.line(std::string(line)); };
  Operators operators;
  operators.notifier = supervisor::Notifier::from_environment();
  core::ServerCore core(protocol::crypto::Build(build_key), log, random_seed());
  operators.board = std::make_shared<metrics::Board>(metrics::BuildInfo{
      std::string(build_settings::program_name), std::string(build_settings::version), core.build().id()});
  announce_listening(console, *bound, core, ignored);

  // The word list, the ban lists and the settings of the server folder.
  ServerFolder files = ServerFolder::server(log);
  files.start(core);
  auto folder = moderation::folder();
  apply_connection_settings(core, folder, console);
  start_agones(operators, core, folder, log);

  // What wakes the loop for a panel request. Without one (the system gave no
  // eventfd) requests are taken at the loop's next deadline, which the
  // watched files keep within a second.
  std::shared_ptr<Wake> wake = Wake::make();
  std::optional<channel::Receiver<panel::Request>> requests = start_panel(bind, folder, console, operators.board, wake);
  start_metrics_listener(folder, console, operators.board);
  warn_if_no_build_key(console, build_key);

  operators.notifier.ready("listening on " + bound->to_string());
  if (operators.sdk) operators.sdk->ready();
  serve(fd, core, files, requests, console, operators, wake.get());
  stop(fd, core, console, operators);
  return {};
}

}  // namespace tarvo2::host
