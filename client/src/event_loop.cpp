/*
 * Runs many bots' socket work from one thread. add registers each bot's socket with epoll, storing
 * the bot's address as the event's data. run_once waits no longer than the nearest bot timer or
 * the caller's bound. It then hands each ready bot one shared arrival time and services every bot
 * that has pending work. run_until and run_for repeat rounds in slices of at most 1 ms, so their
 * own deadlines are checked often.
 */
#include "event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarvo2::client {

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
  if (epoll_ >= 0) ::close(epoll_);
}

bool EventLoop::add(Bot& bot) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &bot;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, bot.fd(), &ev) != 0) return false;
  bots_.push_back(&bot);
  return true;
}

void EventLoop::remove(Bot& bot) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, bot.fd(), nullptr);
  std::erase(bots_, &bot);
}

void EventLoop::run_once(Duration max_wait) {
  Instant now = Clock::now();
  Instant due = now + max_wait;
  // The wait ends at the earliest bot timer. A bot already past due makes due no later than now,
  // which leaves the timeout at 0.
  for (Bot* b : bots_) due = std::min(due, b->next_due());
  int timeout = 0;
  if (due > now) {
    // Rounding up keeps the wait from ending just before a timer: 0.3 ms becomes 1 ms, not 0. The
    // clamp caps a single wait at one second.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1000));
  }
  std::array<epoll_event, 256> events;
  const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
  now = Clock::now();
  // Every ready bot reads with the same timestamp, taken after the wait returns.
  for (int i = 0; i < n; ++i) static_cast<Bot*>(events[static_cast<std::size_t>(i)].data.ptr)->receive(now);
  for (Bot* b : bots_) {
    if (b->dirty() || now >= b->next_due()) b->service(now);
  }
  // Measured from the wake-up to the end of servicing, so the time spent blocked in epoll_wait is
  // left out.
  busy_ += Clock::now() - now;
}

bool EventLoop::run_until(const std::function<bool()>& done, Duration timeout) {
  const Instant end = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    // Each round waits at most 1 ms, or less near the end, so `done` is asked again about every
    // millisecond.
    run_once(std::min<Duration>(1ms, end - Clock::now()));
  }
}

void EventLoop::run_for(Duration duration) {
  const Instant end = Clock::now() + duration;
  while (Clock::now() < end) run_once(std::min<Duration>(1ms, end - Clock::now()));
}

}  // namespace tarvo2::client
