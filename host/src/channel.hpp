// Channels between threads: a queue with a sending and a receiving side,
// bounded or unbounded, whose try operations never block. A channel is
// closed for senders when its receiver is gone and for the receiver when
// every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvo2::host::channel {

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Called after each value is queued, outside the lock: wakes a receiver
  // that waits on something other than the channel (a poll loop).
  std::function<void()> on_send;
};
}  // namespace detail

enum class SendResult { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Offers a value without waiting: Full when a bounded channel holds its
  // capacity, Closed when the receiver is gone.
  SendResult try_send(T value) const {
    if (!s_) return SendResult::Closed;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return SendResult::Closed;
      if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return SendResult::Full;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    if (s_->on_send) s_->on_send();
    return SendResult::Sent;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->senders;
    }
    s_->ready.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  // The oldest waiting value, without waiting.
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Waits for a value; absent once the channel is empty and every sender
  // is gone.
  std::optional<T> receive() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mutex);
    s_->ready.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->items.clear();
  }
  std::shared_ptr<detail::State<T>> s_;
};

// capacity 0 makes an unbounded channel. `on_send`, when given, is called
// on the sending thread after each value is queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity = 0, std::function<void()> on_send = {}) {
  auto s = std::make_shared<detail::State<T>>();
  s->capacity = capacity;
  s->on_send = std::move(on_send);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tarvo2::host::channel
