#include "metrics_listener.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <variant>

#include "sockaddr.hpp"
#include "system_error.hpp"

namespace tarvo2::metrics {

namespace {

constexpr std::string_view thread_accept = "metrics";
constexpr std::string_view thread_request = "metrics request";

using Instant = Clock::time_point;

struct Listener {
  std::shared_ptr<Board> board;
  ListenerTiming timing;
  std::atomic<std::size_t> in_service{0};
};

// One place among the requests in service, given back when it goes.
class Place {
 public:
  explicit Place(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  Place(Place&&) noexcept = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (listener_) listener_->in_service.fetch_sub(1);
  }

 private:
  std::shared_ptr<Listener> listener_;
};

// Linux keeps at most 15 bytes of a thread's name.
void name_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are ignored
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one request within the deadline and answers it; nothing is written
// when the request does not arrive in time.
void connection(const Listener& listener, int fd) {
  if (!set_timeouts(fd, listener.timing.io_timeout)) return;
  const Instant deadline = Clock::now() + listener.timing.request_deadline;
  std::string buffer;
  panel::Parsed parsed = panel::NeedMore{};
  for (;;) {
    parsed = panel::parse(buffer);
    if (!std::holds_alternative<panel::NeedMore>(parsed)) break;
    if (!panel::read_request(fd, buffer, deadline)) return;
  }
  panel::Response response;
  if (auto* early = std::get_if<panel::Response>(&parsed)) {
    response = std::move(*early);
  } else {
    const auto& request = std::get<panel::HttpRequest>(parsed);
    response = request.path == panel::metrics_path ? answer(*listener.board, request.method) : panel::error(404);
  }
  send_all(fd, panel::write(response));
  ::shutdown(fd, SHUT_WR);
}

[[noreturn]] void serve(int fd, const std::shared_ptr<Listener>& listener) {
  name_thread(thread_accept);
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::this_thread::sleep_for(listener->timing.accept_pause);
      continue;
    }
    // Past the limit the connection is closed at once without a word.
    if (listener->in_service.fetch_add(1) >= listener_in_service) {
      listener->in_service.fetch_sub(1);
      ::close(client);
      continue;
    }
    Place place(listener);
    try {
      std::thread([client, place = std::move(place), listener] {
        name_thread(thread_request);
        connection(*listener, client);
        ::close(client);
      }).detach();
    } catch (...) {
      ::close(client);
    }
  }
}

}  // namespace

panel::Response answer(const Board& board, std::string_view method) {
  if (method != "GET" && method != "HEAD") return panel::error(405);
  panel::Response r;
  r.content_type = std::string(content_type);
  r.body = board.render(Clock::now());
  r.head_only = method == "HEAD";
  return r;
}

std::expected<SocketAddress, std::string> start_listener(const SocketAddress& address, std::shared_ptr<Board> board,
                                                         ListenerTiming timing) {
  sockaddr_storage ss{};
  socklen_t len = tarvo2::to_sockaddr(address, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(tarvo2::text::errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(tarvo2::text::errno_text(err));
  }
  auto listener = std::make_shared<Listener>();
  listener->board = std::move(board);
  listener->timing = timing;
  try {
    std::thread([fd, listener = std::move(listener)] { serve(fd, listener); }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
  return tarvo2::from_sockaddr(bound);
}

}  // namespace tarvo2::metrics
