/*
 * Shared socket steps for the panel and the metrics listener. listen_and_serve opens, binds and
 * listens a TCP socket, then hands it to a detached thread that runs the caller's serve function.
 * For each accepted connection, set_timeouts bounds every recv and send, read_request appends one
 * recv's worth to the caller's buffer, and send_all writes until done or failed. A recv that
 * blocks is bounded by the receive time-out set here; the deadline is checked only before reading
 * and on EINTR retries.
 */
#include "tcp_service.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "http_message.hpp"
#include "sockaddr.hpp"
#include "system_error.hpp"

namespace tarvo2::host::panel {

std::expected<protocol::SocketAddress, std::string> listen_and_serve(const protocol::SocketAddress& address,
                                                                     int backlog, std::function<void(int)> serve) {
  sockaddr_storage ss{};
  socklen_t len = tarvo2::protocol::to_sockaddr(address, ss);
  // SOCK_CLOEXEC keeps the listening socket out of any program started by exec.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(tarvo2::text::errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // getsockname reads back the address actually bound, so a requested port 0 comes back as the
  // port the kernel chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(tarvo2::text::errno_text(err));
  }
  try {
    // From here the thread owns fd. std::thread throws system_error when no thread can start, and
    // then the socket is closed here instead.
    std::thread([fd, serve = std::move(serve)] { serve(fd); }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
  return tarvo2::protocol::from_sockaddr(bound);
}

void name_thread(std::string_view name) {
  // Linux allows 16 bytes with the terminator and refuses longer names, so the name is cut:
  // "metrics-listener" becomes "metrics-listene".
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a send of zero bytes, stops here and leaves the rest unsent.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool read_request(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  char chunk[read_chunk];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // Zero means the peer closed; a negative result also covers the receive time-out expiring.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace tarvo2::host::panel
