#include "console.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace tarvo2::host {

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

// Says how many lines were dropped since it last did, if any.
void report_dropped(std::atomic<std::uint64_t>& unreported) {
  const std::uint64_t n = unreported.exchange(0, std::memory_order_relaxed);
  if (n > 0) write_line("console: " + std::to_string(n) + " log lines dropped");
}

}  // namespace

Console Console::start() {
  auto [sender, receiver] = channel::make<std::string>(capacity);
  Console console;
  auto progress = std::make_shared<Progress>();
  try {
    std::thread thread([receiver = std::move(receiver), progress]() mutable {
      pthread_setname_np(pthread_self(), "console");
      auto reported_at = std::chrono::steady_clock::now();
      for (;;) {
        std::optional<std::string> text = receiver.try_receive();
        if (!text) {
          // Every waiting line is written: the channel has room.
          report_dropped(progress->unreported);
          text = receiver.receive();
          if (!text) break;
        } else if (const auto now = std::chrono::steady_clock::now(); now - reported_at >= std::chrono::seconds(1)) {
          // Still busy: one line taken makes room, and a flood that never
          // lets the channel empty is reported once a second.
          reported_at = now;
          report_dropped(progress->unreported);
        }
        write_line(*text);
        {
          std::lock_guard lock(progress->mutex);
          ++progress->written;
        }
        progress->written_one.notify_all();
      }
      report_dropped(progress->unreported);
    });
    thread.detach();
    console.sender_ = std::move(sender);
    console.progress_ = std::move(progress);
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
  if (sender_.try_send(std::move(text)) == channel::SendResult::Sent) {
    std::lock_guard lock(progress_->mutex);
    ++progress_->queued;
  } else {
    progress_->dropped.fetch_add(1, std::memory_order_relaxed);
    progress_->unreported.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t Console::dropped() const { return progress_ ? progress_->dropped.load(std::memory_order_relaxed) : 0; }

bool Console::flush(std::chrono::milliseconds bound) const {
  if (!progress_) return true;  // lines are written at once
  std::unique_lock lock(progress_->mutex);
  return progress_->written_one.wait_for(lock, bound, [&] { return progress_->written >= progress_->queued; });
}

}  // namespace tarvo2::host
