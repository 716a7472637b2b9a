// The HTTP/1.1 messages of the panel and the metrics listener: the paths
// served, the limits and waits of reading one request, parsing it, and
// writing the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "panel_sessions.hpp"

namespace tarvo2::host::panel {

inline constexpr std::string_view panel_path = "/moderationpanel";
inline constexpr std::string_view stats_path = "/serverstats";
inline constexpr std::string_view metrics_path = "/metrics";

inline constexpr std::size_t read_chunk = 4096;
inline constexpr std::size_t max_header_block = 8192;
inline constexpr std::size_t max_body = 16384;

// Waits of the panel's threads. The defaults are the server's; tests shorten
// them so that slow-client cases end quickly.
struct Timing {
  // Socket read and write time-outs.
  std::chrono::milliseconds io_timeout{5000};
  // The header block must arrive within this time of the accept.
  std::chrono::milliseconds header_deadline{2000};
  // The whole request must arrive within this time of the accept.
  std::chrono::milliseconds request_deadline{10000};
  // Wait for the server loop's answer.
  std::chrono::milliseconds loop_wait{2000};
  // Pause after a failed accept.
  std::chrono::milliseconds accept_pause{50};
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  // A browser marked the request as made by another site
  // (`Sec-Fetch-Site: cross-site`): it never reaches the moderation page.
  bool cross_site = false;
  // What the request says about who sent it (see panel_sessions.hpp).
  RequestMarks marks;
};

struct Response {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> location;
  bool cors = false;
  // A Set-Cookie header, sent after Location.
  std::optional<std::string> set_cookie;
  // The panel's own pages send their origin with their forms (same-origin);
  // every other answer sends no referrer at all.
  std::string_view referrer_policy = "no-referrer";
  // An answer to HEAD: the head is written as for GET, Content-Length
  // included, and the body is not.
  bool head_only = false;
};

// The reason phrase of a status code ("Error" for codes the panel never makes).
std::string_view reason(std::uint16_t status);
// A plain-text answer whose body is the reason phrase.
Response error(std::uint16_t status);
// The whole response as written: head in its fixed order, then the body.
std::string write(const Response& response);

// The outcome of reading one request from the header and body bytes that have
// arrived: a request, an answer to give at once (400, 413, 431), or the need
// for more bytes.
struct NeedMore {};
using Parsed = std::variant<HttpRequest, Response, NeedMore>;
// `bytes` is everything received so far on the connection.
Parsed parse(std::string_view bytes);

}  // namespace tarvo2::host::panel
