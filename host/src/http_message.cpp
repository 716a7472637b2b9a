// The panel's HTTP/1.1 messages: parsing one request within tight limits and
// writing the response. Accepting and reading are in panel_accept.cpp.
#include "http_message.hpp"

#include <string>
#include <vector>

#include "ascii.hpp"
#include "utf8.hpp"

namespace tarvo2::host::panel {

namespace {

// ---------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------

constexpr std::string_view text_plain = "text/plain; charset=utf-8";
// The blank line that ends the header block; the body starts right after it.
constexpr std::string_view header_end = "\r\n\r\n";

// Splits at every separator, so adjacent separators give empty parts; the result always has at
// least one element, which lines.front() below relies on.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    // Any status not listed gets the generic phrase.
    default: return "Error";
  }
}

// A plain-text response whose body is the reason phrase: error(404) has the body "Not Found".
Response error(std::uint16_t status) {
  Response r;
  r.status = status;
  r.content_type = std::string(text_plain);
  r.body = std::string(reason(status));
  return r;
}

std::string write(const Response& response) {
  std::string out;
  // Room for the fixed headers is reserved beside the body so the string does not regrow.
  out.reserve(512 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason(response.status);
  out += "\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\n";
  if (response.location) {
    out += "Location: ";
    out += *response.location;
    out += "\r\n";
  }
  if (response.set_cookie) {
    out += "Set-Cookie: ";
    out += *response.set_cookie;
    out += "\r\n";
  }
  if (response.cors) out += "Access-Control-Allow-Origin: *\r\n";
  out += "Cache-Control: no-store\r\nReferrer-Policy: ";
  out += response.referrer_policy;
  out +=
      "\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
      "frame-ancestors 'none'; base-uri 'none'\r\n"
      "Content-Length: ";
  // Content-Length is the full body size even for a HEAD response, where the body itself is left
  // out.
  out += std::to_string(response.body.size());
  // Each connection carries one response and is then closed.
  out += "\r\nConnection: close\r\n\r\n";
  if (!response.head_only) out += response.body;
  return out;
}

// ---------------------------------------------------------------------------
// Reading a request
// ---------------------------------------------------------------------------

Parsed parse(std::string_view bytes) {
  std::size_t end = bytes.find(header_end);
  if (end == std::string_view::npos) {
    // Without a complete header block, more bytes are awaited only while the buffer is within
    // max_header_block; past it the request gets 431.
    if (bytes.size() > max_header_block) return error(431);
    return NeedMore{};
  }
  // A terminator found beyond the limit is refused the same way.
  if (end > max_header_block) return error(431);
  std::string_view block = bytes.substr(0, end);
  // Only the header block is checked for UTF-8; the body is not.
  if (!tarvo2::text::valid_utf8(block)) return error(400);

  std::vector<std::string_view> lines = split(block, "\r\n");
  std::vector<std::string_view> start = split(lines.front(), " ");
  // The request line must split into exactly method, target and version; a doubled space gives
  // four parts and a 400.
  if (start.size() != 3) return error(400);
  std::string_view version = start[2];
  // Any version text of at least seven characters that starts with HTTP/1. is accepted.
  if (version.size() < 7 || !version.starts_with("HTTP/1.")) return error(400);

  std::uint64_t length = 0;
  bool cross_site = false;
  RequestMarks marks;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // Every header line needs a colon.
    if (colon == std::string_view::npos) return error(400);
    std::string_view name = line.substr(0, colon);
    // Transfer encodings are refused outright, so the body length comes only from Content-Length.
    if (tarvo2::text::ascii_iequal(name, "Transfer-Encoding")) return error(400);
    if (tarvo2::text::ascii_iequal(name, "Content-Length")) {
      auto value = tarvo2::text::parse_unsigned(tarvo2::text::trim_unicode(line.substr(colon + 1)));
      if (!value) return error(400);
      // When Content-Length repeats, the last value wins.
      length = *value;
    }
    // Every header, whatever its name, is also passed to note_header.
    note_header(marks, name, line.substr(colon + 1));
    // Any one of several such headers marks the request.
    if (tarvo2::text::ascii_iequal(name, "Sec-Fetch-Site") &&
        tarvo2::text::ascii_iequal(tarvo2::text::trim_unicode(line.substr(colon + 1)), "cross-site")) {
      cross_site = true;
    }
  }
  // Checked before waiting for the body, so an oversized declared length fails at once with 413.
  if (length > max_body) return error(413);

  std::string_view rest = bytes.substr(end + header_end.size());
  // Bytes beyond the declared length are ignored.
  if (rest.size() < length) return NeedMore{};

  HttpRequest request;
  request.method = std::string(start[0]);
  std::string_view target = start[1];
  // Only the first "?" splits: "/a?b?c" gives path "/a" and query "b?c"; without one the query is
  // left as it was.
  std::size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  request.body = std::string(rest.substr(0, length));
  request.cross_site = cross_site;
  request.marks = std::move(marks);
  return request;
}

}  // namespace tarvo2::host::panel
