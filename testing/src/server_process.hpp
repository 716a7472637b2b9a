// Support for end-to-end tests and tools that run the real program: a server
// folder of its own holding a copy of the program, its listening port, free
// ports and plain HTTP exchanges on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "address.hpp"
#include "crypto.hpp"
#include "process.hpp"

namespace tarvo2::harness {

// A fresh folder under the temporary directory holding a copy of `program`,
// so the program's files are the folder's own; removed with everything in
// it when the handle goes.
class ServerFolder {
 public:
  explicit ServerFolder(const std::filesystem::path& program, const std::string& tag = "tarvo2-test");
  ServerFolder(const ServerFolder&) = delete;
  ServerFolder& operator=(const ServerFolder&) = delete;
  ~ServerFolder();

  std::filesystem::path program() const { return dir_ / program_name_; }
  const std::filesystem::path& dir() const { return dir_; }
  void write(const std::string& name, const std::string& text) const;
  std::optional<std::string> read(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::string program_name_;
};

// The listening line "tarvo2-pc dedicated server listening on {address}
// (build {id})" of a server bound to 127.0.0.1 or to an IPv6 address, and
// its port.
struct Listening {
  std::string line;
  std::uint16_t port = 0;
  std::string build_id;
};
std::optional<Listening> wait_listening(Process& process, std::chrono::milliseconds timeout);

// The build key this tree was built with (all zeros when it names none).
protocol::crypto::Build this_build();

protocol::SocketAddress loopback(std::uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();
// A connected TCP socket to 127.0.0.1:port with 5 s read and write limits,
// or -1. `source`, when given, is the local IPv4 address to connect from
// (any of 127.0.0.0/8).
int tcp_connect(std::uint16_t port, const char* source = nullptr);
// Writes `request` and reads until the server closes (or 5 s of silence).
std::string http_exchange(std::uint16_t port, const std::string& request);
std::string http_get(std::uint16_t port, const std::string& path);

}  // namespace tarvo2::harness
