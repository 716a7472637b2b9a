// The console writer: lines from many threads reach standard output whole and
// in each sender's order, and a stalled standard output never blocks a sender.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bind_address.hpp"
#include "console.hpp"
#include "loop.hpp"

using namespace std::chrono_literals;
using tarvo2::host::Console;

namespace {

// Points standard output at `fd` for the life of the object.
class StdoutTo {
 public:
  // Flushing first sends text buffered before the switch to the old target, and the dup keeps that
  // target so the destructor can restore it.
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  // Restores the saved descriptor over standard output, then releases the spare copy.
  ~StdoutTo() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // Holds the duplicate of the original standard output, taken in the constructor.
  int saved_ = -1;
};

// Reads from `fd` until `lines` line feeds arrived, `timeout` passed or
// nothing came for `quiet`.
std::string read_lines(int fd, std::size_t lines, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds quiet = 2s) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto last = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  char buf[65536];
  // Stops on whichever comes first: enough line feeds or the overall deadline.
  while (seen < lines && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll slices let the deadline and the quiet check run even when no data comes.
    if (::poll(&p, 1, 50) <= 0) {
      // Quiet is measured from the last successful read, not from the start: with quiet 2s,
      // silence from 3s to 5s ends the read.
      if (std::chrono::steady_clock::now() - last >= quiet) break;
      continue;
    }
    last = std::chrono::steady_clock::now();
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means every write end is closed, and a negative value is an error or, on a nonblocking
    // descriptor, no data; each ends the read.
    if (n <= 0) break;
    // Line feeds are counted per chunk, so the text may end in a partial line.
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

TEST(Console, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int threads = 4, per_thread = 200;  // 800 lines fit the channel
  std::string text;
  {
    StdoutTo redirect(fds[1]);
    {
      // Each writer lambda captures the console by value, so all four threads share one writer.
      // Closing this block joins them before the pipe is read.
      const Console console = Console::start();
      std::vector<std::thread> writers;
      for (int t = 0; t < threads; ++t)
        writers.emplace_back([console, t] {
          for (int i = 0; i < per_thread; ++i)
            console.line("writer " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, 'x'));
        });
      for (auto& w : writers) w.join();
    }
    // Reading happens after the console block has ended but while standard output still points
    // into the pipe.
    text = read_lines(fds[0], threads * per_thread, 20s, 10s);
  }
  ::close(fds[0]);
  ::close(fds[1]);

  std::map<int, int> next;
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char tail[64] = {};
    // All three fields must parse, and the tail must be the 40 x's, so a torn or interleaved line
    // fails here.
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d%63s", &t, &i, tail), 3) << line;
    EXPECT_EQ(std::string(tail), std::string(40, 'x')) << line;
    EXPECT_EQ(i, next[t]) << "writer " << t;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, threads * per_thread);
}

TEST(Console, FlushReturnsOnlyOnceEveryQueuedLineIsWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int total = 300;  // fits the channel and the pipe
  std::string text;
  {
    StdoutTo redirect(fds[1]);
    const Console console = Console::start();
    for (int i = 0; i < total; ++i) console.line("line " + std::to_string(i));
    EXPECT_TRUE(console.flush(60s));
    // Without waiting: everything must already be in the pipe.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), total);
  EXPECT_TRUE(text.ends_with("line " + std::to_string(total - 1) + "\n"));
}

TEST(Console, StalledOutputDropsLinesInsteadOfBlockingAndSaysHowMany) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Lines of about a kilobyte each, many more than the channel plus an unread pipe hold.
  constexpr int total = 4000;
  const std::string pad(1000, 'y');
  std::string text;
  std::uint64_t dropped = 0;
  {
    StdoutTo redirect(fds[1]);
    {
      const Console console = Console::start();
      // Nobody reads the pipe yet: once it and the channel are full, every
      // further line must be dropped at once rather than wait.
      for (int i = 0; i < total; ++i) console.line(std::to_string(i) + " " + pad);
      // Read while the console still exists, before the pipe is drained.
      dropped = console.dropped();
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    text = read_lines(fds[0], total, 20s, 1s);
  }
  ::close(fds[0]);
  ::close(fds[1]);

  std::istringstream in(text);
  std::string line;
  int count = 0, last = -1;
  std::uint64_t reported = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("console: ")) {
      // The 9 skipped characters are "console: ", and stoull stops at the space after the count.
      const std::uint64_t n = std::stoull(line.substr(9));
      EXPECT_EQ(line, "console: " + std::to_string(n) + " log lines dropped");
      reported += n;
      continue;
    }
    const int i = std::stoi(line);
    EXPECT_GT(i, last) << "lines keep their order";
    EXPECT_EQ(line, std::to_string(i) + " " + pad);
    last = i;
    ++count;
  }
  EXPECT_GE(count, static_cast<int>(Console::capacity)) << "the waiting lines are written once output moves";
  EXPECT_LT(count, total) << "lines beyond the channel's capacity were dropped";
  // Together with the next check, written lines plus reported drops must account for all 4000
  // sends.
  EXPECT_EQ(dropped, static_cast<std::uint64_t>(total - count)) << "every line is written or counted";
  EXPECT_EQ(reported, dropped) << "the log says how many were dropped";
}
