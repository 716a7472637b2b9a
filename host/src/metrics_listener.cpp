/*
 * Serves /metrics on a TCP socket of its own. start_listener builds a shared Listener (board,
 * timing, in-service count) and gives serve to listen_and_serve as the accept loop. serve reserves
 * a place for each accepted client, or refuses it, then answers it on a detached thread that owns
 * a Place. Dropping the Place gives the count back when that thread's work ends. connection reads
 * one request with the panel's parser and answers it with answer.
 */
#include "metrics_listener.hpp"
#include "host_clock.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <variant>

#include "tcp_service.hpp"

namespace tarvo2::host::metrics {

namespace {

constexpr std::string_view thread_accept = "metrics";
constexpr std::string_view thread_request = "metrics request";

struct Listener {
  std::shared_ptr<Board> board;
  panel::Timing timing;
  // Counts connections that hold a Place, kept at or below listener_in_service.
  std::atomic<std::size_t> in_service{0};
};

// One place among the requests in service, given back when it goes.
class Place {
 public:
  // Only a Place that still holds its listener decrements, so a moved-from Place gives nothing
  // back.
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

// Reads one request within the deadline and answers it; nothing is written
// when the request does not arrive in time.
void connection(const Listener& listener, int fd) {
  // If the socket timeouts cannot be set, the request is never read; the caller still closes the
  // fd.
  if (!panel::set_timeouts(fd, listener.timing.io_timeout)) return;
  const Instant deadline = Clock::now() + listener.timing.request_deadline;
  std::string buffer;
  panel::Parsed parsed = panel::NeedMore{};
  // Parses what has arrived so far and reads more until the result is a request or a ready answer.
  // A failed or late read returns without writing anything.
  for (;;) {
    parsed = panel::parse(buffer);
    if (!std::holds_alternative<panel::NeedMore>(parsed)) break;
    if (!panel::read_request(fd, buffer, deadline)) return;
  }
  panel::Response response;
  // The parser can produce an answer by itself, such as an error for a malformed request; it is
  // sent as is.
  if (auto* early = std::get_if<panel::Response>(&parsed)) {
    response = std::move(*early);
  } else {
    const auto& request = std::get<panel::HttpRequest>(parsed);
    response = request.path == panel::metrics_path ? answer(*listener.board, request.method) : panel::error(404);
  }
  // Shuts down the write side so the client sees the end of the answer before the fd is closed.
  panel::send_all(fd, panel::write(response));
  ::shutdown(fd, SHUT_WR);
}

[[noreturn]] void serve(int fd, const std::shared_ptr<Listener>& listener) {
  panel::name_thread(thread_accept);
  for (;;) {
    // After a failed accept, pausing avoids a busy loop while the error persists.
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
    // If std::thread throws, the closure holding the moved Place is destroyed, which returns the
    // count; the catch then closes the client.
    Place place(listener);
    try {
      std::thread([client, place = std::move(place), listener] {
        panel::name_thread(thread_request);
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
  // Any other method, including lower-case forms, gets 405 with no body rendered.
  if (method != "GET" && method != "HEAD") return panel::error(405);
  panel::Response r;
  r.content_type = std::string(content_type);
  r.body = board.render(Clock::now());
  r.head_only = method == "HEAD";
  return r;
}

std::expected<protocol::SocketAddress, std::string> start_listener(const protocol::SocketAddress& address,
                                                                   std::shared_ptr<Board> board, panel::Timing timing) {
  auto listener = std::make_shared<Listener>();
  listener->board = std::move(board);
  listener->timing = timing;
  // The backlog is 16, and the Listener is shared by the accept loop and every request thread.
  return panel::listen_and_serve(address, 16, [listener = std::move(listener)](int fd) { serve(fd, listener); });
}

}  // namespace tarvo2::host::metrics
