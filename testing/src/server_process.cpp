/*
 * Gives each test a folder of its own in the temporary directory that holds a copy of the program,
 * and reads the listening line of a started server to learn its port and build id. The other
 * helpers work on IPv4 loopback: they pick a port, connect with time limits, and make one HTTP
 * exchange that reads until the server closes.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include "build_settings.hpp"

namespace fs = std::filesystem;

namespace tarvo2::harness {

ServerFolder::ServerFolder(const fs::path& program, const std::string& tag)
    : program_name_(program.filename().string()) {
  // The process id plus a counter shared by the process keeps names apart between processes and
  // between folders in one process; tag "t", pid 400 and the third folder give "t-400-2". A
  // leftover folder of that name is removed first. Filesystem errors go into ec and are not
  // reported.
  static std::atomic<int> counter{0};
  dir_ = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_, ec);
  fs::copy_file(program, dir_ / program_name_, ec);
}

ServerFolder::~ServerFolder() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServerFolder::write(const std::string& name, const std::string& text) const {
  // The file is replaced byte for byte.
  std::ofstream(dir_ / name, std::ios::binary) << text;
}

// Absent when the file cannot be opened.
std::optional<std::string> ServerFolder::read(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<Listening> wait_listening(Process& process, std::chrono::milliseconds timeout) {
  auto line = process.wait_for_line("tarvo2-pc dedicated server listening on ", timeout);
  if (!line) return std::nullopt;
  static const std::regex re(R"(listening on (?:127\.0\.0\.1|\[[0-9a-f:]+\]):(\d+) \(build ([0-9a-f]{8})\)$)");
  std::smatch m;
  if (!std::regex_search(*line, m, re)) return std::nullopt;
  return Listening{*line, static_cast<std::uint16_t>(std::stoi(m[1].str())), m[2].str()};
}

// Falls back to a default-constructed Build when the configured key does not parse as hexadecimal.
protocol::crypto::Build this_build() {
  return protocol::crypto::Build::from_hex(build_settings::build_key).value_or(protocol::crypto::Build());
}

protocol::SocketAddress loopback(std::uint16_t port) {
  return protocol::SocketAddress{protocol::IpAddress::v4(127, 0, 0, 1), port, 0, 0};
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back before the
// socket is closed. Another socket may take the port before the caller binds it.
std::uint16_t free_tcp_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int tcp_connect(std::uint16_t port, const char* source) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // The 5 s limits make blocked sends and receives give up, which ends the read loop in
  // http_exchange after 5 s of silence.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Binding a source address first sets which 127.x address the server sees. The result is -1 when
  // source is not an IPv4 address in text or the bind fails.
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(s);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string http_exchange(std::uint16_t port, const std::string& request) {
  int s = tcp_connect(port);
  if (s < 0) return {};
  (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads until recv returns 0 (the server closed), fails, or times out. An empty string means the
  // connection could not be made.
  std::string response;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return response;
}

std::string http_get(std::uint16_t port, const std::string& path) {
  // Connection: close asks the server to close after its response, which is what ends the read
  // loop in http_exchange.
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

}  // namespace tarvo2::harness
