// The panel's limits by client: the places of requests in service (`Slots`)
// and the wrong-key strikes (`Strikes`), with the bounds they keep.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "address.hpp"
#include "host_clock.hpp"
#include "panel_records.hpp"

namespace tarvo2::host::panel {

// Requests in service: a connection takes a place only once its whole request
// has arrived, and the last free place goes only to a privileged request
// (panel_privilege.hpp), so that a moderator gets in while others fill the
// rest.
inline constexpr std::size_t max_in_service = 16;
inline constexpr std::size_t reserved_in_service = 1;
// Requests in service from one client limit key (protocol::IpAddress::limit_key); a
// privileged request is not held to it.
inline constexpr std::size_t max_in_service_per_key = 2;
// Connections whose request is still arriving, in all and from one client
// limit key (see panel_accept.hpp).
inline constexpr std::size_t max_unfinished = 128;
inline constexpr std::size_t max_unfinished_per_key = 8;
// Connections that, after an early answer, read and drop what the client
// still sends before closing (see `connection`).
inline constexpr std::size_t max_lingering = 8;
inline constexpr std::uint32_t max_wrong_keys = 10;
inline constexpr std::chrono::seconds strike_memory{900};
inline constexpr std::size_t max_strike_addresses = 4096;

// The requests in service: at most max_in_service in all, of which the last
// reserved_in_service free places go only to privileged requests, and
// max_in_service_per_key from one client limit key (privileged requests
// aside). A request holds its place from the moment it has arrived in full
// until it is released, which happens before the client can see its
// connection end, so a client that saw the end may connect again at once.
// Thread-safe.
class Slots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), index_(other.index_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        index_ = other.index_;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    // Gives the place back; later calls do nothing.
    void release();

   private:
    friend class Slots;
    Slot(Slots* owner, std::size_t index) : owner_(owner), index_(index) {}
    Slots* owner_ = nullptr;
    std::size_t index_ = 0;
  };

  // A place for a request from `client` (any form: it is counted by its
  // limit key), or absent when every place open to it or its key's share is
  // taken. The slot must not outlive this table.
  std::optional<Slot> take(const protocol::IpAddress& client, bool privileged = false);
  std::size_t in_service();

 private:
  std::mutex mutex_;
  // The limit key of the connection holding each place.
  std::array<std::optional<protocol::IpAddress>, max_in_service> held_{};
};

// What the panel's connections occupy: the places of the requests in
// service, the count of connections whose request is still arriving (kept by
// the accept loop), and the connections reading out a client's unread bytes
// after an early answer, at most max_lingering at once.
class Occupancy {
 public:
  Slots slots;

  void set_unfinished(std::size_t count) { unfinished_.store(count); }
  std::size_t unfinished() const { return unfinished_.load(); }

  // Runs `drain` unless max_lingering connections are draining already.
  template <class Drain>
  void linger(Drain drain) {
    if (lingering_.fetch_add(1) < max_lingering) drain();
    lingering_.fetch_sub(1);
  }

 private:
  std::atomic<std::size_t> unfinished_{0};
  std::atomic<std::size_t> lingering_{0};
};

// Wrong-key strikes by client limit key. An entry lives strike_memory from
// its first wrong key; one that reached max_wrong_keys is locked out. The
// table holds at most `capacity` entries: a newcomer then takes the place of
// the unlocked entry with the oldest first wrong key, and when every entry is
// locked the newcomer is not tracked at all, so that rotating through
// addresses can never free a locked-out client. Not thread-safe.
class Strikes {
 public:
  explicit Strikes(std::size_t capacity = max_strike_addresses) : capacity_(capacity) {}

  // Forgets the entries whose first wrong key is strike_memory old at `now`.
  void expire(Instant now);
  bool locked(const protocol::IpAddress& key) const;
  void clear(const protocol::IpAddress& key);
  // Adds a wrong key and returns the new count; 0 when the newcomer could
  // not be tracked.
  std::uint32_t strike(const protocol::IpAddress& key, Instant now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t count = 0;
    Instant first{};
  };
  void forget(const protocol::IpAddress& key);

  std::size_t capacity_;
  std::unordered_map<protocol::IpAddress, Entry> entries_;
  // Every entry, oldest first wrong key first (for expiry).
  std::set<std::pair<Instant, protocol::IpAddress>> by_first_;
  // The entries not locked out, oldest first wrong key first (for eviction).
  std::set<std::pair<Instant, protocol::IpAddress>> unlocked_;
};

}  // namespace tarvo2::host::panel
