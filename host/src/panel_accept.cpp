// The panel's accept loop and request threads. One thread ("moderation
// panel") accepts connections and reads every unfinished request with poll,
// each within its header and request deadlines; a request that has arrived
// in full (or that must be refused early) takes a place in service and runs
// on a "moderation request" thread of its own, which routes it, answers and
// closes.
#include "panel_accept.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "ban_list.hpp"
#include "panel.hpp"
#include "panel_privilege.hpp"
#include "sockaddr.hpp"
#include "tcp_service.hpp"

namespace tarvo2::host::panel {

namespace {

constexpr std::string_view thread_accept = "moderation panel";
constexpr std::string_view thread_request = "moderation request";
constexpr std::string_view header_end = "\r\n\r\n";
// Connections accepted in one pass before the unfinished ones are read again.
constexpr int accepts_per_pass = 64;
// The longest poll wait when no deadline is nearer.
constexpr std::chrono::milliseconds idle_wait{1000};

// After an answer given before the request was read in full, reads and drops
// what the client is still sending for a short while, so that closing the
// socket with unread bytes does not reset the connection before the client
// has read the answer. Runs after the connection's slot is given back, so
// its own count (Occupancy::linger) bounds how many do it at once.
void drain(int fd) {
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = 250000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto until = Clock::now() + std::chrono::seconds(1);
  char sink[4096];
  std::size_t total = 0;
  while (Clock::now() < until && total < 65536) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// The poll wait in milliseconds until `deadline` (rounded up), at most
// idle_wait.
int wait_ms(std::optional<Instant> deadline, Instant now) {
  if (!deadline) return static_cast<int>(idle_wait.count());
  if (*deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
  return static_cast<int>(std::min(left, idle_wait).count());
}

// The reading side of the accept loop.
class Reader {
 public:
  Reader(int listener, std::shared_ptr<Panel> panel) : listener_(listener), panel_(std::move(panel)) {}

  [[noreturn]] void run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({listener_, POLLIN, 0});
      for (const Unfinished::Reading& r : table_.all()) polled.push_back({r.fd, POLLIN, 0});
      const int ready = ::poll(polled.data(), polled.size(), wait_ms(table_.next_deadline(), Clock::now()));
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(panel_->timing.accept_pause);
      // From the back, so that taking one out leaves the earlier indices.
      for (std::size_t i = polled.size() - 1; ready > 0 && i >= 1; --i) {
        if (polled[i].revents != 0) read_from(i - 1);
      }
      expire(Clock::now());
      if (ready > 0 && polled[0].revents != 0) accept_all();
      panel_->occupancy.set_unfinished(table_.size());
    }
  }

 private:
  // Accepts what is waiting (a bounded number a pass), each newcomer making
  // room for itself, and reads what each has sent already.
  void accept_all() {
    for (int k = 0; k < accepts_per_pass; ++k) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(panel_->timing.accept_pause);
        return;
      }
      if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        ::close(fd);
        continue;
      }
      Unfinished::Reading r;
      r.fd = fd;
      r.client = core::moderation::address(tarvo2::protocol::from_sockaddr(peer));
      r.key = r.client.limit_key();
      const Instant now = Clock::now();
      r.header_by = now + panel_->timing.header_deadline;
      r.whole_by = now + panel_->timing.request_deadline;
      if (auto gone = table_.make_room(r.key)) ::close(gone->fd);
      table_.add(std::move(r));
      read_from(table_.size() - 1);
    }
  }

  // Reads once from the connection at `index`; hands on a request that has
  // arrived, and closes a connection that ended or failed unanswered.
  void read_from(std::size_t index) {
    Unfinished::Reading& r = table_.all()[index];
    char chunk[read_chunk];
    const ssize_t n = ::recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      ::close(table_.take(index).fd);
      return;
    }
    r.buffer.append(chunk, static_cast<std::size_t>(n));
    Parsed parsed = parse(r.buffer);
    if (std::holds_alternative<NeedMore>(parsed)) {
      if (!r.head_arrived) r.head_arrived = r.buffer.find(header_end) != std::string::npos;
      return;
    }
    hand_on(table_.take(index), std::move(parsed));
  }

  // Closes, unanswered, every connection past its deadline.
  void expire(Instant now) {
    for (std::size_t i = table_.size(); i-- > 0;) {
      if (now >= Unfinished::deadline(table_.all()[i])) ::close(table_.take(i).fd);
    }
  }

  // Gives a request that has arrived a place in service and a thread, or
  // closes it unanswered when no place is open to it.
  void hand_on(Unfinished::Reading r, Parsed parsed) {
    const auto* request = std::get_if<HttpRequest>(&parsed);
    auto slot = panel_->occupancy.slots.take(r.client, request && privileged(*panel_, *request));
    if (!slot || !set_blocking(r.fd, true)) {
      ::close(r.fd);
      return;
    }
    try {
      std::thread([panel = panel_, fd = r.fd, client = r.client, parsed = std::move(parsed),
                   slot = std::move(*slot)]() mutable {
        name_thread(thread_request);
        connection(panel, fd, client, std::move(parsed), std::move(slot));
      }).detach();
    } catch (...) {
      // The thread's function, with the slot, is gone: only the socket is left.
      ::close(r.fd);
    }
  }

  int listener_;
  std::shared_ptr<Panel> panel_;
  Unfinished table_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Unfinished requests
// ---------------------------------------------------------------------------

std::optional<Unfinished::Reading> Unfinished::make_room(const protocol::IpAddress& key) {
  const auto same = static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [&](const Reading& r) { return r.key == key; }));
  std::optional<protocol::IpAddress> leaves;
  if (same >= per_key_) {
    leaves = key;
  } else if (open_.size() >= capacity_) {
    std::map<protocol::IpAddress, std::size_t> held;
    std::size_t most = 0;
    for (const Reading& r : open_) most = std::max(most, ++held[r.key]);
    // The oldest connection of a key that holds the most.
    for (const Reading& r : open_) {
      if (held[r.key] == most) {
        leaves = r.key;
        break;
      }
    }
  }
  if (!leaves) return std::nullopt;
  auto it = std::find_if(open_.begin(), open_.end(), [&](const Reading& r) { return r.key == *leaves; });
  if (it == open_.end()) return std::nullopt;
  return take(static_cast<std::size_t>(it - open_.begin()));
}

Unfinished::Reading Unfinished::take(std::size_t index) {
  Reading r = std::move(open_[index]);
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
  return r;
}

Instant Unfinished::deadline(const Reading& reading) {
  return reading.head_arrived ? reading.whole_by : std::min(reading.header_by, reading.whole_by);
}

std::optional<Instant> Unfinished::next_deadline() const {
  std::optional<Instant> next;
  for (const Reading& r : open_) {
    const Instant d = deadline(r);
    if (!next || d < *next) next = d;
  }
  return next;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

void connection(const std::shared_ptr<Panel>& panel, int fd, const protocol::IpAddress& client, Parsed parsed,
                Slots::Slot slot) {
  // However the request ends, its place is given back before the socket is
  // shut down or closed.
  struct Closer {
    int fd;
    Slots::Slot& slot;
    ~Closer() {
      slot.release();
      ::close(fd);
    }
  } closer{fd, slot};

  if (!set_timeouts(fd, panel->timing.io_timeout)) return;
  Response response;
  bool read_in_full = true;
  if (auto* early = std::get_if<Response>(&parsed)) {
    response = std::move(*early);
    read_in_full = false;
  } else if (auto* request = std::get_if<HttpRequest>(&parsed)) {
    response = panel->route(*request, client, panel->clock());
  } else {
    return;  // nothing to answer
  }
  if (panel->board) panel->board->panel().count(response.status);
  send_all(fd, write(response));
  slot.release();
  ::shutdown(fd, SHUT_WR);
  if (!read_in_full) {
    panel->occupancy.linger([fd] { drain(fd); });
  }
}

void serve(int listener, std::shared_ptr<Panel> panel) {
  name_thread(thread_accept);
  set_blocking(listener, false);
  Reader(listener, std::move(panel)).run();
}

}  // namespace tarvo2::host::panel
