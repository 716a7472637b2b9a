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

namespace tarvo2::host::panel {

namespace {

// ---------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view json_type = "application/json; charset=utf-8";
constexpr std::string_view random_failed = "the system's random source failed: ";

}  // namespace

// ---------------------------------------------------------------------------
// The panel
// ---------------------------------------------------------------------------

Panel::Panel(channel::Sender<Request> requests_, LogSink log_, std::optional<moderation::PanelKey> key_,
             const std::array<std::uint8_t, 32>& secret_)
    : requests(std::move(requests_)), log(std::move(log_)), access(std::move(key_)), references_(secret_) {}

std::optional<std::string> Panel::admit(const protocol::IpAddress& client, std::string_view query, Instant now) {
  // When `any()` is false the key is not even read, so no strike is counted.
  if (!access.moderators->any()) return std::nullopt;
  std::optional<std::string> presented;
  // Only the first `key` field counts: for `key=a&key=b` the value `a` is checked and `b` ignored.
  for (auto& [name, value] : fields(query)) {
    if (name == "key") {
      presented = std::move(value);
      break;
    }
  }
  // An empty value presents no key either: never a strike.
  if (!presented || presented->empty()) return std::nullopt;
  // A locked, busy or wrong refusal all become absent, so the caller answers each with the same
  // 404.
  auto name = check_key(client, *presented, now);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::expected<std::string, Panel::Refusal> Panel::check_key(const protocol::IpAddress& client,
                                                            std::string_view presented, Instant now) {
  // The moderator lookup may wait up to the loop wait, and the log receives the lock-out notice.
  return access.check_key(client, presented, now, timing.loop_wait, log);
}

Response Panel::serve_stats(Instant now) {
  // get holds the cache's lock while this fetch runs, so readers arriving meanwhile wait and then
  // reuse its document.
  std::optional<std::string> document = stats_.get(now, [&]() -> std::optional<std::string> {
    auto [reply, answer] = channel::make<core::stats::Stats>();
    // A full queue gives up at once instead of blocking this thread; an absent result is not kept,
    // so the next reader tries again.
    if (requests.try_send(Request{Request::Stats{std::move(reply)}}) != channel::SendResult::Sent) return std::nullopt;
    // The loop gets at most loop_wait to answer; after that the reader gets 503.
    auto got = answer.receive_for(timing.loop_wait);
    if (!got) return std::nullopt;
    return stats::json(*got);
  });
  if (!document) return error(503);
  Response r;
  r.status = 200;
  r.content_type = std::string(json_type);
  r.cors = true;
  r.body = std::move(*document);
  return r;
}

Response Panel::route(const HttpRequest& request, const protocol::IpAddress& client, Instant now) {
  if (request.path == stats_path) {
    if (request.method != "GET") return error(405);
    return serve_stats(now);
  }
  // Without a board the metrics path is not served here and falls through to the checks below.
  if (request.path == metrics_path && board) return metrics::answer(*board, request.method);
  if (request.path == panel_path) return moderation(request, client, now);
  return error(404);
}

std::expected<protocol::SocketAddress, std::string> start(const protocol::SocketAddress& address,
                                                          std::shared_ptr<Panel> panel) {
  // The lambda keeps a share of the panel, holding it alive for the accept loop it runs on the
  // listening socket.
  return listen_and_serve(address, 128, [panel = std::move(panel)](int fd) { serve(fd, panel); });
}

std::expected<protocol::SocketAddress, std::string> start(const protocol::SocketAddress& address,
                                                          std::optional<moderation::PanelKey> key,
                                                          channel::Sender<Request> requests, LogSink log,
                                                          std::shared_ptr<metrics::Board> board, Setup setup) {
  std::array<std::uint8_t, 32> secret{};
  // Cleared first so that a failure which sets no errno reports "no bytes" rather than an older
  // error.
  errno = 0;
  if (!protocol::crypto::random_bytes(secret)) {
    int err = errno;
    return std::unexpected(std::string(random_failed) + (err != 0 ? tarvo2::text::errno_text(err) : "no bytes"));
  }
  // `key` is copied here and moved below, so Panel's own Access and the replacing moderator list
  // both receive it.
  auto panel = std::make_shared<Panel>(std::move(requests), std::move(log), key, secret);
  panel->board = std::move(board);
  // Set before start shares the panel, after which these are read-only; this list replaces the
  // key-only one the constructor built.
  panel->access.moderators = std::make_shared<moderation::Moderators>(std::move(key), std::move(setup.moderators));
  panel->audit = std::make_shared<moderation::AuditLog>(std::move(setup.trail));
  panel->access.session_idle = setup.session_idle;
  return start(address, std::move(panel));
}

}  // namespace tarvo2::host::panel
