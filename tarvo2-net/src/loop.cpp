// The server loop: the UDP socket, the console writer and the pass that
// drives the core. Everything that touches the core runs on this thread.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "server.hpp"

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
