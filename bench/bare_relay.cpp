// tarvo2-bare-relay: the floor under the server's relay cost. A UDP relay
// with the server loop's shape (one non-blocking socket; each pass reads at
// most 64 datagrams, then sends the whole outbox, and when nothing was read
// waits on the socket for the next datagram, at most 1 ms) and none of its
// work: no crypto, no message coding, no
// frame coding, no connection table. Driven by `tarvo2-bot load --bare` with
// the datagram sizes, rates and game fan-out of a real load, its CPU time
// per datagram is what the socket alone costs on this machine.
//
// Datagrams (all sizes; the load tool pads them to the server's sizes):
//   byte 0: 'J' join, 'R' run, 'A' acknowledgement, anything else dropped
//   bytes 1..4: group (little-endian, below 1024); byte 5: slot (0..7)
// A join takes the slot of the group for the sender's address and is echoed
// back; a run goes to every other occupied slot of the group, in slot order,
// and its first 16 bytes back to the sender (the server acknowledges every
// run to its sender); an acknowledgement is only read.
//
//   tarvo2-bare-relay [ip:port] [--seconds N] [--batch]
//
// --batch reads and writes with recvmmsg/sendmmsg (64 a call) instead of
// recvfrom/sendto. --seconds stops the relay after N seconds. It prints
// "bare relay listening on {address}" at start and its counters at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int pass_limit = 64;
constexpr std::size_t max_groups = 1024;
constexpr std::size_t header = 6;

struct Member {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct Group {
  std::array<Member, 8> slots{};
};

struct Datagram {
  sockaddr_storage to{};
  socklen_t to_length = 0;
  std::size_t size = 0;
  std::array<std::uint8_t, 2048> bytes;
};

bool parse_address(std::string_view text, sockaddr_storage& out, socklen_t& length) {
  std::string s(text);
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon);
  int port = std::atoi(s.c_str() + colon + 1);
  if (port < 0 || port > 65535) return false;
  std::memset(&out, 0, sizeof out);
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) return false;
    length = sizeof *a;
    return true;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
  length = sizeof *a;
  return true;
}

std::string address_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

class Relay {
 public:
  explicit Relay(int fd) : fd_(fd), groups_(max_groups) { outbox_.reserve(1024); }

  void handle(const sockaddr_storage& from, socklen_t from_length, const std::uint8_t* d, std::size_t n) {
    ++in_;
    if (n < header) return;
    const std::uint32_t g =
        std::uint32_t(d[1]) | std::uint32_t(d[2]) << 8 | std::uint32_t(d[3]) << 16 | std::uint32_t(d[4]) << 24;
    const std::uint8_t slot = d[5];
    if (g >= max_groups || slot >= 8) return;
    Group& group = groups_[g];
    switch (d[0]) {
      case 'J':
        group.slots[slot] = Member{from, from_length};
        queue(from, from_length, d, n);
        return;
      case 'R':
        for (std::uint8_t s = 0; s < 8; ++s) {
          if (s == slot || group.slots[s].length == 0) continue;
          queue(group.slots[s].address, group.slots[s].length, d, n);
        }
        queue(from, from_length, d, n < 16 ? n : 16);
        return;
      default: return;
    }
  }

  // One pass of reads: at most 64 datagrams; true when any was read.
  bool receive(bool batch) {
    if (!batch) {
      bool received = false;
      for (int attempt = 0; attempt < pass_limit; ++attempt) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n =
            ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          continue;
        }
        received = true;
        handle(from, from_length, buffer_.data(), static_cast<std::size_t>(n));
      }
      return received;
    }
    static std::array<std::array<std::uint8_t, 2048>, pass_limit> buffers;
    static std::array<sockaddr_storage, pass_limit> froms;
    static std::array<iovec, pass_limit> iovs;
    static std::array<mmsghdr, pass_limit> headers;
    for (int i = 0; i < pass_limit; ++i) {
      iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &froms[i];
      headers[i].msg_hdr.msg_namelen = sizeof froms[i];
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd_, headers.data(), pass_limit, 0, nullptr);
    if (got <= 0) return false;
    for (int i = 0; i < got; ++i)
      handle(froms[i], headers[i].msg_hdr.msg_namelen, buffers[i].data(), headers[i].msg_len);
    return true;
  }

  // Sends the whole outbox.
  void send(bool batch) {
    out_ += used_;
    if (!batch) {
      for (std::size_t i = 0; i < used_; ++i) {
        const Datagram& d = outbox_[i];
        ::sendto(fd_, d.bytes.data(), d.size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&d.to), d.to_length);
      }
      used_ = 0;
      return;
    }
    std::vector<mmsghdr>& headers = send_headers_;
    std::vector<iovec>& iovs = send_iovs_;
    headers.resize(used_);
    iovs.resize(used_);
    for (std::size_t i = 0; i < used_; ++i) {
      Datagram& d = outbox_[i];
      iovs[i] = iovec{d.bytes.data(), d.size};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &d.to;
      headers[i].msg_hdr.msg_namelen = d.to_length;
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < used_) {
      int sent = ::sendmmsg(fd_, headers.data() + done, static_cast<unsigned>(used_ - done), MSG_NOSIGNAL);
      // A datagram the kernel refuses is skipped, as sendto's failures are.
      done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
    used_ = 0;
  }

  std::uint64_t in() const { return in_; }
  std::uint64_t out() const { return out_; }

 private:
  void queue(const sockaddr_storage& to, socklen_t to_length, const std::uint8_t* d, std::size_t n) {
    if (used_ == outbox_.size()) outbox_.emplace_back();
    Datagram& out = outbox_[used_++];
    out.to = to;
    out.to_length = to_length;
    out.size = n;
    std::memcpy(out.bytes.data(), d, n);
  }

  int fd_;
  std::vector<Group> groups_;
  std::array<std::uint8_t, 2048> buffer_{};
  std::vector<Datagram> outbox_;
  std::size_t used_ = 0;
  std::vector<mmsghdr> send_headers_;
  std::vector<iovec> send_iovs_;
  std::uint64_t in_ = 0, out_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string_view bind_text = "127.0.0.1:0";
  double seconds = 0;
  bool batch = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--batch") {
      batch = true;
    } else if (!a.empty() && a.front() != '-') {
      bind_text = a;
    } else {
      std::fprintf(stderr, "usage: tarvo2-bare-relay [ip:port] [--seconds N] [--batch]\n");
      return 1;
    }
  }
  sockaddr_storage bind_address{};
  socklen_t bind_length = 0;
  if (!parse_address(bind_text, bind_address, bind_length)) {
    std::fprintf(stderr, "tarvo2-bare-relay: not an address: %.*s\n", int(bind_text.size()), bind_text.data());
    return 1;
  }
  int fd = ::socket(bind_address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bind_address), bind_length) != 0) {
    std::fprintf(stderr, "tarvo2-bare-relay: %s\n", std::strerror(errno));
    return 1;
  }
  // The server's socket buffers.
  int buffer_size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  std::printf("bare relay listening on %s\n", address_text(bound).c_str());
  std::fflush(stdout);

  Relay relay(fd);
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(seconds);
  for (;;) {
    const bool received = relay.receive(batch);
    relay.send(batch);
    if (seconds > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    if (!received) {
      pollfd watched{fd, POLLIN, 0};
      ::poll(&watched, 1, 1);
    }
  }
  std::printf("bare relay: %llu datagrams in, %llu out\n", static_cast<unsigned long long>(relay.in()),
              static_cast<unsigned long long>(relay.out()));
  ::close(fd);
  return 0;
}
