// A bot's conversation with the server: its own connected, non-blocking UDP
// socket, the protocol client on it, and the Connect resends until the
// server answers.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "client.hpp"
#include "client_clock.hpp"
#include "codec.hpp"
#include "crypto.hpp"

namespace tarvo2::client {

// Owns the socket (closed with the link) and the `client::Client` that
// seals and opens its datagrams. While connecting, a Connect is due every
// 250 ms until the client leaves the connecting status.
class BotLink {
 public:
  // A socket of the server's family bound to `local` (absent: the loopback
  // address of that family for a loopback server, else the wildcard
  // address) and aimed at the server.
  static std::expected<BotLink, std::string> open(const protocol::SocketAddress& server,
                                                  const std::optional<protocol::IpAddress>& local,
                                                  const protocol::crypto::Build& build);
  BotLink(BotLink&& other) noexcept;
  BotLink& operator=(BotLink&&) = delete;
  BotLink(const BotLink&) = delete;
  BotLink& operator=(const BotLink&) = delete;
  ~BotLink();

  int fd() const { return fd_; }
  const protocol::SocketAddress& server() const { return server_; }
  const protocol::SocketAddress& local() const { return local_; }
  client::Client& client() { return client_; }
  const client::Client& client() const { return client_; }
  bool closed() const;

  // Reads one waiting datagram into the client; false when none waits.
  bool read(Instant now);
  // Starts sending Connect, the first at `now` (only while connecting).
  void start_connecting(Instant now);
  // Once the server answered (or the client gave up), no more Connects.
  void settle_connecting();
  bool connecting() const { return connecting_; }
  Instant next_connect() const { return next_connect_; }
  // Sends the Connect if one is due; true when it went.
  bool send_connect_if_due(Instant now);
  // Sends the endpoint's due datagrams; how many went.
  std::size_t flush(Instant now);
  // A sealed Disconnect at once; the client is closed. True when it went.
  bool disconnect();

 private:
  BotLink(int fd, protocol::SocketAddress server, protocol::SocketAddress local, client::Client client);
  void send_datagram(protocol::codec::ByteView datagram);

  int fd_ = -1;
  protocol::SocketAddress server_;
  protocol::SocketAddress local_;
  client::Client client_;
  bool connecting_ = false;
  Instant next_connect_{};
  std::vector<protocol::codec::Bytes> out_;  // reused by `flush`
};

}  // namespace tarvo2::client
