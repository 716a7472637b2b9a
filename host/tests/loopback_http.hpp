// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one request per
// connection, answered by a handler, every request recorded. It stops when
// it goes out of scope.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo2::harness {

// One parsed request. content_type is the trimmed header value, or empty, and body holds exactly
// Content-Length bytes.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

// Sent when no handler was given.
struct CannedResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
};

class LoopbackHttp {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Binding port 0 lets the system pick a free port, read back with getsockname. If bind or listen
  // fails, no thread starts and port() stays 0.
  explicit LoopbackHttp(Handler handler = {}) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
  }

  // serve sees stop_ within one 50 ms poll, but a request being answered can hold the join up to
  // the 5 s receive timeout. The join comes before close, so the thread never polls a closed
  // descriptor.
  ~LoopbackHttp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until `pred(requests)` holds or `limit` passes; returns whether it
  // held.
  bool wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock and again after each notify_all from answer, so it sees
    // every recorded request.
    return changed_.wait_for(lock, limit, [&] { return pred(requests_); });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Connections are served one at a time; a second client waits in the backlog of 16.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }

  // Reads one request within a few seconds and answers it.
  void answer(int c) {
    // After 5 s of silence recv fails and the request is dropped unrecorded.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    // Before each read the head is searched for. Example: head ending at offset 100 with
    // Content-Length 5 is complete once data holds 109 bytes.
    for (int reads = 0; reads < 1000; ++reads) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) length = content_length(data.substr(0, head_end));
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Without a blank line nothing is recorded and no answer is sent.
    if (head_end == std::string::npos) return;
    RecordedRequest r;
    std::string head = data.substr(0, head_end);
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    // The path is the text between the first two spaces of the request line.
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    r.content_type = header(head, "content-type");
    r.body = data.substr(head_end + 4, length);
    // The handler runs before the request is stored, so wait_for only succeeds after the handler
    // returned.
    CannedResponse response = handler_ ? handler_(r) : CannedResponse{};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    changed_.notify_all();
    // The reason phrase is always X; Connection: close matches the one-request-per-connection
    // rule.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      response.body;
    std::size_t done = 0;
    while (done < out.size()) {
      // MSG_NOSIGNAL turns a peer that closed into an error instead of SIGPIPE; partial sends loop
      // until done.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  // Only ASCII A to Z are changed.
  static std::string lower(std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  }

  // The value of header `name` (lower case), trimmed of spaces.
  static std::string header(const std::string& head, const std::string& name) {
    // Searching a lowered copy but slicing the original at the same offsets keeps the value's
    // case. The leading CRLF skips the request line.
    std::string l = lower(head);
    auto at = l.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    auto start = at + 2 + name.size() + 1;
    auto end = l.find("\r\n", start);
    std::string v = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }

  static std::size_t content_length(const std::string& head) {
    std::string v = header(head, "content-length");
    // A missing header counts as no body.
    return v.empty() ? 0 : std::stoul(v);
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on one thread while serve reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so the const requests and wait_for can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tarvo2::harness
