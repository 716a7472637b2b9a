// The project's own game client, built from the server's modules: the client
// half of the handshake (with the accept-proof check), a client endpoint,
// and the message codecs of both directions.
//
// `Client` is pure protocol state: it takes datagrams and `now` and gives
// datagrams, so tests drive it against an in-process core datagram by
// datagram with hand-driven time. `UdpClient` puts a Client on a real UDP
// socket to talk to the running server binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"
#include "client_clock.hpp"
#include "codec.hpp"
#include "crypto.hpp"
#include "endpoint.hpp"
#include "messages.hpp"

namespace tarvo2::client {

// One message from the server, and how it came.
struct Incoming {
  protocol::ServerMessage message;
  bool reliable = true;
};

class Client {
 public:
  enum class Status { connecting, connected, rejected, closed };

  // A client with a fresh key pair and a random token; absent without a
  // system random source.
  static std::optional<Client> create(const protocol::crypto::Build& build);
  Client(const protocol::crypto::Build& build, std::uint64_t token, protocol::crypto::Handshake handshake);

  // The Connect datagram (send it again until an Accept or Reject arrives).
  protocol::codec::Bytes connect_datagram() const;

  // Feeds one datagram from the server. An Accept whose proof does not
  // verify is ignored (and noted in `error`); a Reject ends connecting; Data
  // delivers messages into `inbox`; a Disconnect closes.
  void receive(protocol::codec::ByteView datagram, Instant now);

  // Queues a message once connected; false otherwise (or when an unreliable
  // message is too large for one chunk).
  bool send(const protocol::ClientMessage& message, bool reliable = true);
  bool send_bytes(protocol::codec::ByteView payload, bool reliable = true);

  // The datagrams due now; none unless connected.
  std::vector<protocol::codec::Bytes> poll(Instant now);

  // A sealed Disconnect for the server; marks the client closed.
  std::optional<protocol::codec::Bytes> disconnect(std::uint8_t reason = 0);

  // The oldest message; absent when none waits.
  std::optional<Incoming> next();
  // Takes every waiting message of kind T, leaving the others in order.
  template <class T>
  std::vector<T> take() {
    std::vector<T> out;
    for (auto it = inbox.begin(); it != inbox.end();) {
      if (const T* m = it->message.template get<T>()) {
        out.push_back(*m);
        it = inbox.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Whether a message of kind T waits.
  template <class T>
  bool has() const {
    for (const Incoming& in : inbox)
      if (in.message.template get<T>()) return true;
    return false;
  }

  Status status() const { return status_; }
  bool connected() const { return status_ == Status::connected; }
  std::uint64_t token() const { return token_; }
  const protocol::crypto::PublicKey& public_key() const { return handshake_.public_key(); }

  std::uint32_t id = 0;  // connection id, once accepted
  std::optional<protocol::crypto::PublicKey> server_key;
  std::optional<std::uint8_t> reject_reason;
  std::optional<std::uint8_t> disconnect_reason;
  std::optional<std::uint64_t> user_id;  // from SignedIn
  std::optional<protocol::transport::Endpoint> endpoint;
  std::deque<Incoming> inbox;
  // The last protocol problem seen (bad accept proof, endpoint failure, a
  // message that does not decode); the client is closed on the latter two.
  std::optional<std::string> error;

 private:
  // One datagram of each kind the server sends.
  void accepted(protocol::codec::ByteView datagram, Instant now);
  void rejected(protocol::codec::ByteView datagram);
  void data(protocol::codec::ByteView datagram, Instant now);
  void closed_by_server(protocol::codec::ByteView datagram);
  void deliver(protocol::codec::Bytes payload, bool reliable);

  protocol::crypto::Build build_;
  std::uint64_t token_;
  protocol::crypto::Handshake handshake_;
  Status status_ = Status::connecting;
};

// A non-blocking UDP socket bound to an ephemeral port of the loopback
// address of the family (127.0.0.1 or ::1); -1 when that fails. `bound`,
// when given, receives the address it got.
int loopback_socket(bool v4, protocol::SocketAddress* bound);

// A Client on a UDP socket bound to a loopback address, for the real server.
class UdpClient {
 public:
  // A socket of the server address's family on its loopback address, any
  // port; absent when that fails or there is no random source.
  static std::optional<UdpClient> open(const protocol::SocketAddress& server, const protocol::crypto::Build& build);

  UdpClient(UdpClient&& other) noexcept;
  UdpClient& operator=(UdpClient&& other) noexcept;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  ~UdpClient();

  // Sends Connect (again every 250 ms) until accepted, rejected or the time
  // runs out; true when connected.
  bool connect(std::chrono::milliseconds timeout);
  // Signs in and waits for SignedIn; true when it came.
  bool sign_in(const std::string& nickname, const std::string& version, std::chrono::milliseconds timeout);
  bool send(const protocol::ClientMessage& message, bool reliable = true);
  // Receives what waits on the socket and sends what is due.
  void pump();
  // Pumps until the first waiting message that `match` accepts, removes and
  // returns it; absent after `timeout`.
  std::optional<protocol::ServerMessage> wait_for(const std::function<bool(const protocol::ServerMessage&)>& match,
                                                  std::chrono::milliseconds timeout);
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds timeout) {
    auto m = wait_for([](const protocol::ServerMessage& s) { return s.template get<T>() != nullptr; }, timeout);
    if (!m) return std::nullopt;
    return *m->template get<T>();
  }
  // Pumps for the given time.
  void run_for(std::chrono::milliseconds duration);
  // Sends a Disconnect (reason 0).
  void close();

  Client& client() { return client_; }
  const protocol::SocketAddress& local() const { return local_; }

 private:
  UdpClient(int fd, protocol::SocketAddress server, protocol::SocketAddress local, Client client);
  void send_datagram(protocol::codec::ByteView datagram);

  int fd_ = -1;
  protocol::SocketAddress server_;
  protocol::SocketAddress local_;
  Client client_;
};

}  // namespace tarvo2::client
