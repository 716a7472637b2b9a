// The panel: admission by key, the stats document with its one-second reuse,
// routing, and starting the server. Parsing and writing the HTTP messages
// are in http_message.cpp, the limits by client in panel_limits.cpp, and
// accepting and reading in panel_accept.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "ban_list.hpp"
#include "crypto.hpp"
#include "metrics_listener.hpp"
#include "panel.hpp"
#include "panel_find.hpp"
#include "sockaddr.hpp"
#include "stats.hpp"
#include "system_error.hpp"
#include "tcp_service.hpp"

namespace tarvo2::panel {

namespace {

// ---------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view json_type = "application/json; charset=utf-8";
constexpr std::string_view random_failed = "the system's random source failed: ";

long whole_seconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// The panel
// ---------------------------------------------------------------------------

Panel::Panel(channel::Sender<Request> requests_, LogSink log_, std::optional<moderation::PanelKey> key_,
             const std::array<std::uint8_t, 32>& secret_)
    : requests(std::move(requests_)),
      log(std::move(log_)),
      moderators(std::make_shared<moderation::Moderators>(std::move(key_), std::nullopt)),
      secret(secret_) {}

std::optional<std::string> Panel::admit(const IpAddress& client, std::string_view query, Instant now) {
  if (!moderators->any()) return std::nullopt;
  std::optional<std::string> presented;
  for (auto& [name, value] : fields(query)) {
    if (name == "key") {
      presented = std::move(value);
      break;
    }
  }
  // An empty value presents no key either: never a strike.
  if (!presented || presented->empty()) return std::nullopt;
  auto name = check_key(client, *presented, now);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::expected<std::string, Panel::Refusal> Panel::check_key(const IpAddress& client, std::string_view presented,
                                                            Instant now) {
  const IpAddress limit_key = client.limit_key();
  {
    std::lock_guard lock(strikes_mutex_);
    strikes_.expire(now);
    if (strikes_.locked(limit_key)) return std::unexpected(Refusal::locked);
  }
  // The slow part (a moderator's Argon2id hash) runs without the lock.
  auto who = moderators->identify(presented, timing.loop_wait);
  if (!who) return std::unexpected(Refusal::busy);
  std::lock_guard lock(strikes_mutex_);
  if (*who) {
    strikes_.clear(limit_key);
    return std::move(**who);
  }
  if (strikes_.strike(limit_key, now) == max_wrong_keys && log) {
    log("moderation panel: " + client.to_string() + " sent " + std::to_string(max_wrong_keys) +
        " wrong keys and is refused for " + std::to_string(strike_memory.count() / 60) + " minutes");
  }
  return std::unexpected(Refusal::wrong);
}

Response Panel::serve_stats(Instant now) {
  std::lock_guard lock(stats_mutex_);
  Response r;
  r.status = 200;
  r.content_type = std::string(json_type);
  r.cors = true;
  if (stats_cache_ && whole_seconds(now - stats_cache_->first) < 1 && now >= stats_cache_->first) {
    r.body = stats_cache_->second;
    return r;
  }
  auto [reply, answer] = channel::make<stats::Stats>();
  if (requests.try_send(Request{Request::Stats{std::move(reply)}}) != channel::SendResult::Sent) {
    return error(503);
  }
  auto got = answer.receive_for(timing.loop_wait);
  if (!got) return error(503);
  r.body = stats::json(*got);
  stats_cache_ = std::pair{now, r.body};
  return r;
}

Response Panel::route(const HttpRequest& request, const IpAddress& client, Instant now) {
  if (request.path == stats_path) {
    if (request.method != "GET") return error(405);
    return serve_stats(now);
  }
  if (request.path == metrics_path && board) return metrics::answer(*board, request.method);
  if (request.path == panel_path) return moderation(request, client, now);
  return error(404);
}

std::expected<SocketAddress, std::string> start(const SocketAddress& address, std::shared_ptr<Panel> panel) {
  return listen_and_serve(address, 128, [panel = std::move(panel)](int fd) { serve(fd, panel); });
}

std::expected<SocketAddress, std::string> start(const SocketAddress& address, std::optional<moderation::PanelKey> key,
                                                channel::Sender<Request> requests, LogSink log,
                                                std::shared_ptr<metrics::Board> board, Setup setup) {
  std::array<std::uint8_t, 32> secret{};
  errno = 0;
  if (!crypto::random_bytes(secret)) {
    int err = errno;
    return std::unexpected(std::string(random_failed) + (err != 0 ? tarvo2::text::errno_text(err) : "no bytes"));
  }
  auto panel = std::make_shared<Panel>(std::move(requests), std::move(log), key, secret);
  panel->board = std::move(board);
  panel->moderators = std::make_shared<moderation::Moderators>(std::move(key), std::move(setup.moderators));
  panel->audit = std::make_shared<moderation::AuditLog>(std::move(setup.trail));
  panel->session_idle = setup.session_idle;
  return start(address, std::move(panel));
}

}  // namespace tarvo2::panel
