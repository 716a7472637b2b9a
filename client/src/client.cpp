/*
 * Implements Client, which holds protocol state with no socket, and UdpClient, which runs a Client
 * over a loopback UDP socket. A Client starts connecting with a random token and key pair. A
 * verified Accept makes it connected and a Reject makes it rejected; an endpoint failure, a server
 * Disconnect or its own disconnect closes it. receive() dispatches each datagram by header kind,
 * and each handler acts only in its matching status. UdpClient's pump is its one I/O step: it
 * drains the socket into the Client, then sends what the endpoint has due. connect, wait_for and
 * run_for loop over pump with 1 ms sleeps.
 */
#include "client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "sockaddr.hpp"

namespace tarvo2::client {

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

std::optional<Client> Client::create(const protocol::crypto::Build& build) {
  std::optional<protocol::crypto::Handshake> handshake = protocol::crypto::Handshake::generate();
  std::array<std::uint8_t, 8> bytes{};
  // Both the key pair and the token need system randomness; if either fails there is no client.
  if (!handshake || !protocol::crypto::random_bytes(bytes)) return std::nullopt;
  std::uint64_t token = 0;
  // The token reads the bytes little-endian: bytes[0] is the low byte, so 01 followed by seven
  // zeros gives 1.
  for (std::size_t i = 0; i < 8; ++i) token |= std::uint64_t(bytes[i]) << (8 * i);
  return Client(build, token, std::move(*handshake));
}

Client::Client(const protocol::crypto::Build& build, std::uint64_t token, protocol::crypto::Handshake handshake)
    : build_(build), token_(token), handshake_(std::move(handshake)) {}

protocol::codec::Bytes Client::connect_datagram() const {
  // The token and key stay fixed for the Client's life, so every resend carries the same ones.
  return protocol::transport::connect_datagram(token_, handshake_.public_key(),
                                               build_.connect_proof(token_, handshake_.public_key()));
}

void Client::receive(protocol::codec::ByteView datagram, Instant now) {
  const std::optional<protocol::transport::Header> header = protocol::transport::parse_header(datagram);
  if (!header) return;
  switch (static_cast<protocol::transport::Kind>(header->kind)) {
    case protocol::transport::Kind::accept: accepted(datagram, now); return;
    case protocol::transport::Kind::reject: rejected(datagram); return;
    case protocol::transport::Kind::data: data(datagram, now); return;
    case protocol::transport::Kind::disconnect: closed_by_server(datagram); return;
    default: return;
  }
}

// An Accept of our Connect whose proof verifies opens the session.
void Client::accepted(protocol::codec::ByteView datagram, Instant now) {
  // An Accept counts only while connecting, so a repeated Accept cannot replace an open session.
  if (status_ != Status::connecting) return;
  const std::optional<protocol::transport::Accept> accept = protocol::transport::parse_accept(datagram);
  if (!accept || accept->token != token_) return;
  if (!build_.verify_accept(token_, accept->id, handshake_.public_key(), accept->server_public, accept->proof)) {
    error = "accept proof does not verify";
    // The status stays connecting, so a later Accept that verifies can still open the session.
    return;
  }
  std::optional<protocol::crypto::Session> session =
      protocol::crypto::Session::client(handshake_, build_, accept->server_public, token_, accept->id);
  if (!session) {
    error = "server key is not contributory";
    return;
  }
  id = accept->id;
  server_key = accept->server_public;
  // Every use of endpoint first checks for the connected status, which is set only here, after the
  // endpoint exists.
  endpoint.emplace(accept->id, std::move(*session), now);
  status_ = Status::connected;
}

void Client::rejected(protocol::codec::ByteView datagram) {
  if (status_ != Status::connecting) return;
  const std::optional<protocol::transport::Reject> reject = protocol::transport::parse_reject(datagram);
  if (!reject || reject->token != token_) return;
  reject_reason = reject->reason;
  status_ = Status::rejected;
}

// Data: what it completes is delivered, reliable messages first; an
// endpoint failure closes the client.
void Client::data(protocol::codec::ByteView datagram, Instant now) {
  if (status_ != Status::connected) return;
  const protocol::transport::ReceiveResult result = endpoint->receive_datagram(datagram, now);
  // An endpoint failure ends the session: error holds its message and the client is closed.
  if (!result) {
    error = std::string("endpoint: ") + result.error().message;
    status_ = Status::closed;
    return;
  }
  // When the result holds false, nothing is taken. Otherwise all reliable messages are delivered
  // before the unreliable ones, so the inbox holds them in that order.
  if (!*result) return;
  while (std::optional<protocol::codec::Bytes> m = endpoint->take_reliable()) deliver(std::move(*m), true);
  while (std::optional<protocol::codec::Bytes> m = endpoint->take_unreliable()) deliver(std::move(*m), false);
}

void Client::closed_by_server(protocol::codec::ByteView datagram) {
  if (status_ != Status::connected) return;
  // A Disconnect that the endpoint cannot open leaves the client connected.
  if (std::optional<std::uint8_t> reason = endpoint->open_disconnect(datagram)) {
    disconnect_reason = *reason;
    status_ = Status::closed;
  }
}

void Client::deliver(protocol::codec::Bytes payload, bool reliable) {
  protocol::codec::Result<protocol::ServerMessage> message = protocol::ServerMessage::decode(payload);
  if (!message) {
    // A payload that does not decode is dropped and described in error.
    error = message.error().display();
    return;
  }
  // user_id is learned at delivery, so it is set even while the SignedIn still waits in the inbox.
  if (const auto* signed_in = message->get<protocol::SignedIn>()) user_id = signed_in->user_id;
  inbox.push_back(Incoming{std::move(*message), reliable});
}

bool Client::send(const protocol::ClientMessage& message, bool reliable) {
  return send_bytes(message.encode(), reliable);
}

bool Client::send_bytes(protocol::codec::ByteView payload, bool reliable) {
  if (status_ != Status::connected) return false;
  if (reliable) {
    // A reliable message is always queued once connected; an unreliable one may be refused.
    endpoint->send_reliable(payload);
    return true;
  }
  return endpoint->send_unreliable(payload);
}

std::vector<protocol::codec::Bytes> Client::poll(Instant now) {
  if (status_ != Status::connected) return {};
  return endpoint->poll(now);
}

std::optional<protocol::codec::Bytes> Client::disconnect(std::uint8_t reason) {
  if (status_ != Status::connected) return std::nullopt;
  // The client is marked closed before the datagram is made, so later sends, polls and disconnects
  // are refused.
  status_ = Status::closed;
  return endpoint->disconnect_datagram(reason);
}

std::optional<Incoming> Client::next() {
  if (inbox.empty()) return std::nullopt;
  Incoming in = std::move(inbox.front());
  inbox.pop_front();
  return in;
}

// ---------------------------------------------------------------------------
// UdpClient
// ---------------------------------------------------------------------------

std::optional<UdpClient> UdpClient::open(const protocol::SocketAddress& server, const protocol::crypto::Build& build) {
  std::optional<Client> client = Client::create(build);
  if (!client) return std::nullopt;
  protocol::SocketAddress local;
  // UdpClient always binds the loopback address of the server's family, so it reaches only a local
  // server.
  const int fd = loopback_socket(server.ip.is_v4(), &local);
  if (fd < 0) return std::nullopt;
  return UdpClient(fd, server, local, std::move(*client));
}

int loopback_socket(bool v4, protocol::SocketAddress* bound) {
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  protocol::SocketAddress local;
  local.ip = v4 ? protocol::IpAddress::v4(127, 0, 0, 1) : *protocol::IpAddress::parse("::1");
  sockaddr_storage ss{};
  socklen_t len = tarvo2::protocol::to_sockaddr(local, ss);
  // On a bind or getsockname failure the descriptor is closed before -1 is returned, so the caller
  // owns nothing.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname reports the port the kernel gave the socket.
  if (bound) *bound = tarvo2::protocol::from_sockaddr(ss);
  return fd;
}

UdpClient::UdpClient(int fd, protocol::SocketAddress server, protocol::SocketAddress local, Client client)
    : fd_(fd), server_(server), local_(local), client_(std::move(client)) {}

UdpClient::UdpClient(UdpClient&& other) noexcept
    : fd_(other.fd_), server_(other.server_), local_(other.local_), client_(std::move(other.client_)) {
  // The source's fd_ becomes -1 so its destructor does not close the moved socket.
  other.fd_ = -1;
}

UdpClient& UdpClient::operator=(UdpClient&& other) noexcept {
  if (this != &other) {
    // The socket already held is closed before the other's is taken.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    server_ = other.server_;
    local_ = other.local_;
    client_ = std::move(other.client_);
  }
  return *this;
}

UdpClient::~UdpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpClient::send_datagram(protocol::codec::ByteView datagram) {
  sockaddr_storage ss{};
  // The socket is not connected, so each datagram is addressed with sendto; its result is not
  // checked.
  const socklen_t len = tarvo2::protocol::to_sockaddr(server_, ss);
  (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

void UdpClient::pump() {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      // The loop drains every waiting datagram and ends on any error other than EINTR or
      // ECONNREFUSED, such as none waiting.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    // An unconnected socket can receive from anyone, so datagrams from any other address are
    // skipped.
    if (!(tarvo2::protocol::from_sockaddr(ss) == server_)) continue;
    client_.receive(protocol::codec::ByteView(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
  }
  for (const protocol::codec::Bytes& d : client_.poll(Clock::now())) send_datagram(d);
}

bool UdpClient::connect(std::chrono::milliseconds timeout) {
  const Instant end = Clock::now() + timeout;
  Instant next_connect = Clock::now();
  // With a 1000 ms timeout, Connects go out at about 0, 250, 500 and 750 ms; an Accept or Reject
  // ends the loop early.
  while (Clock::now() < end && client_.status() == Client::Status::connecting) {
    if (Clock::now() >= next_connect) {
      send_datagram(client_.connect_datagram());
      next_connect = Clock::now() + std::chrono::milliseconds(250);
    }
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return client_.connected();
}

bool UdpClient::sign_in(const std::string& nickname, const std::string& version, std::chrono::milliseconds timeout) {
  if (!send(protocol::SignIn{nickname, version})) return false;
  // wait_for removes the SignedIn from the inbox; user_id was already set at delivery.
  return wait_for<protocol::SignedIn>(timeout).has_value();
}

bool UdpClient::send(const protocol::ClientMessage& message, bool reliable) {
  const bool queued = client_.send(message, reliable);
  // Pumps at once so the message leaves without waiting for the next loop.
  if (queued) pump();
  return queued;
}

std::optional<protocol::ServerMessage> UdpClient::wait_for(
    const std::function<bool(const protocol::ServerMessage&)>& match, std::chrono::milliseconds timeout) {
  const Instant end = Clock::now() + timeout;
  for (;;) {
    pump();
    // The inbox is searched oldest first, and only the first match is removed.
    for (auto it = client_.inbox.begin(); it != client_.inbox.end(); ++it) {
      if (match(it->message)) {
        protocol::ServerMessage found = std::move(it->message);
        client_.inbox.erase(it);
        return found;
      }
    }
    // This check comes after the search, so a message already waiting is returned even with a zero
    // timeout; only the closed status stops the wait early.
    if (Clock::now() >= end || client_.status() == Client::Status::closed) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void UdpClient::run_for(std::chrono::milliseconds duration) {
  const Instant end = Clock::now() + duration;
  while (Clock::now() < end) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void UdpClient::close() {
  // Sends nothing unless connected; disconnect closes the client, so a second close sends nothing.
  if (std::optional<protocol::codec::Bytes> bye = client_.disconnect(0)) send_datagram(*bye);
}

}  // namespace tarvo2::client
