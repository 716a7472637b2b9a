/*
 * Opens a bot's own UDP socket and drives its connection. open() makes the Client, picks a local
 * address, and binds and connects the socket. Only then does it wrap the descriptor in a BotLink,
 * which closes it. Callers call start_connecting, then loop over send_connect_if_due and read,
 * call settle_connecting once the status moves on, and call flush to send the endpoint's
 * datagrams. read handles one datagram per call, so callers repeat it until it returns false.
 */
#include "bot_link.hpp"
#include "bot_addresses.hpp"
#include "sockaddr.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo2::client {
namespace {

std::expected<protocol::SocketAddress, std::string> local_address(const protocol::SocketAddress& server,
                                                                  const std::optional<protocol::IpAddress>& chosen) {
  const bool v4 = server.ip.is_v4();
  protocol::SocketAddress local;
  if (chosen) {
    local.ip = *chosen;
    if (local.ip.is_v4() != v4)
      return std::unexpected("the local address " + local.ip.to_string() + " is not of the server address's family");
  } else if (is_loopback(server.ip)) {
    local.ip = v4 ? protocol::IpAddress::v4(127, 0, 0, 1) : *protocol::IpAddress::parse("::1");
  } else {
    local.ip = v4 ? protocol::IpAddress::v4(0, 0, 0, 0) : *protocol::IpAddress::parse("::");
  }
  return local;
}

// Binds `fd` to `local`, aims it at `server` and gives the address it got.
std::expected<protocol::SocketAddress, std::string> bind_and_aim(int fd, const protocol::SocketAddress& local,
                                                                 const protocol::SocketAddress& server) {
  // fail reads errno, so it is only called right after the system call that failed.
  auto fail = [](const std::string& what) { return std::unexpected(what + ": " + std::strerror(errno)); };
  sockaddr_storage ss{};
  socklen_t len = tarvo2::protocol::to_sockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("could not bind " + local.ip.to_string());
  len = tarvo2::protocol::to_sockaddr(server, ss);
  // Connecting the UDP socket lets plain send and recv use the server address, and the kernel then
  // drops datagrams from other peers.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("could not aim at " + server.to_string());
  len = sizeof ss;
  // getsockname reports the address and port the kernel actually gave the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname");
  return tarvo2::protocol::from_sockaddr(ss);
}

}  // namespace

std::expected<BotLink, std::string> BotLink::open(const protocol::SocketAddress& server,
                                                  const std::optional<protocol::IpAddress>& local,
                                                  const protocol::crypto::Build& build) {
  std::optional<client::Client> client = client::Client::create(build);
  if (!client) return std::unexpected("no system random source");
  std::expected<protocol::SocketAddress, std::string> want = local_address(server, local);
  if (!want) return std::unexpected(want.error());
  const int fd = ::socket(server.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("a UDP socket could not be made: ") + std::strerror(errno));
  std::expected<protocol::SocketAddress, std::string> bound = bind_and_aim(fd, *want, server);
  if (!bound) {
    ::close(fd);
    return std::unexpected(bound.error());
  }
  return BotLink(fd, server, *bound, std::move(*client));
}

BotLink::BotLink(int fd, protocol::SocketAddress server, protocol::SocketAddress local, client::Client client)
    : fd_(fd), server_(server), local_(local), client_(std::move(client)) {}

// fd_ becomes -1 in the source so its destructor leaves the socket open.
BotLink::BotLink(BotLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      server_(other.server_),
      local_(other.local_),
      client_(std::move(other.client_)),
      connecting_(other.connecting_),
      next_connect_(other.next_connect_),
      out_(std::move(other.out_)) {}

BotLink::~BotLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool BotLink::closed() const {
  return client_.status() == client::Client::Status::closed || client_.status() == client::Client::Status::rejected;
}

void BotLink::send_datagram(protocol::codec::ByteView datagram) {
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    // Only EINTR retries; any other error drops the datagram.
    if (n >= 0 || errno != EINTR) break;
  }
}

bool BotLink::read(Instant now) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // ECONNREFUSED on a connected UDP socket reports an earlier send, so reading goes on; any
      // other error, such as no datagram waiting, ends it.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return false;
    }
    client_.receive(protocol::codec::ByteView(buffer.data(), static_cast<std::size_t>(n)), now);
    return true;
  }
}

void BotLink::start_connecting(Instant now) {
  // Arms resends only while the client is still connecting; setting next_connect_ to now makes the
  // first Connect due at once.
  connecting_ = client_.status() == client::Client::Status::connecting;
  next_connect_ = now;
}

void BotLink::settle_connecting() {
  if (client_.status() != client::Client::Status::connecting) connecting_ = false;
}

bool BotLink::send_connect_if_due(Instant now) {
  if (!connecting_ || client_.status() != client::Client::Status::connecting || now < next_connect_) return false;
  send_datagram(client_.connect_datagram());
  // A Connect sent at 0 ms makes the next one due at 250 ms, so a call at 100 ms sends nothing.
  next_connect_ = now + 250ms;
  return true;
}

std::size_t BotLink::flush(Instant now) {
  // out_ keeps its capacity between calls; it is cleared even when nothing will be sent.
  out_.clear();
  if (!client_.connected()) return 0;
  client_.endpoint->poll(now, out_);
  for (const protocol::codec::Bytes& d : out_) send_datagram(d);
  return out_.size();
}

bool BotLink::disconnect() {
  // Resends stop first, even when the client is not connected and no Disconnect goes out.
  connecting_ = false;
  std::optional<protocol::codec::Bytes> bye = client_.disconnect(0);
  if (!bye) return false;
  send_datagram(*bye);
  return true;
}

}  // namespace tarvo2::client
