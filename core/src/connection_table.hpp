// The connections: the table by id, the same by address, the id to give
// next, the poll schedule of their endpoints, their slot counts under the
// subnet cap and the memory their endpoints share, with what has been closed
// since start.
// Every insertion and removal keeps the table, the address map, the slot
// counts and the schedule in step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "address.hpp"
#include "connection.hpp"
#include "endpoint.hpp"
#include "poll_schedule.hpp"
#include "random.hpp"
#include "slots.hpp"

namespace tarvo2::core {

class ConnectionTable {
 public:
  using Table = std::unordered_map<std::uint32_t, Connection>;

  const Table& all() const { return connections_; }
  std::size_t size() const { return connections_.size(); }
  bool empty() const { return connections_.empty(); }
  bool contains(std::uint32_t id) const { return connections_.contains(id); }
  Connection* find(std::uint32_t id);
  const Connection* find(std::uint32_t id) const;
  const std::unordered_map<protocol::SocketAddress, std::uint32_t>& by_address() const { return by_address_; }
  // The next id that neither the table nor `also_in_use` holds.
  template <typename InUse>
  std::uint32_t new_id(InUse&& also_in_use) {
    return next_id(next_id_,
                   [&](std::uint32_t candidate) { return connections_.contains(candidate) || also_in_use(candidate); });
  }
  void set_next_id(std::uint32_t id) { next_id_ = id; }
  // Puts `c` into the table under `id` (free), its address, its slot and
  // the schedule; its endpoint shares the memory budget.
  Connection& insert(std::uint32_t id, Connection c);
  // Takes the connection `id` out of all of them, counting it closed.
  std::optional<Connection> remove(std::uint32_t id);
  void count_closed(std::uint8_t reason) { ++closed_by_reason_[reason]; }

  // The earliest instant at which a connection may time out or miss its
  // sign-in deadline: none before. Each connection's deadlines are noted
  // as they move; a scan starts over with forget_deadlines.
  Instant timeouts_due() const { return timeouts_due_; }
  void note_deadlines(const Connection& c);
  void forget_deadlines() { timeouts_due_ = Instant::max(); }
  // Connections whose endpoint refused a message for its queue bound, found
  // by the poll that follows every queuing; closed after the polls.
  void note_overflowing(std::uint32_t id) { overflowing_.push_back(id); }
  const std::vector<std::uint32_t>& overflowing() const { return overflowing_; }
  void forget_overflowing() { overflowing_.clear(); }

  PollSchedule& schedule() { return schedule_; }
  const PollSchedule& schedule() const { return schedule_; }
  const SlotCounts& slots() const { return slots_; }
  // The cap on connections per subnet while the server is nearly full.
  void set_subnet_cap(const SubnetCap& cap) { subnet_cap_ = cap; }
  // Whether one more connection from `ip` may be established under the
  // slot rules and the subnet cap (see SlotCounts::admits).
  bool has_room(const protocol::IpAddress& ip, bool replacing) const {
    return slots_.admits(ip, subnet_cap_, replacing) == SlotCounts::Verdict::admitted;
  }
  // What every endpoint holds and queues together.
  const protocol::transport::MemoryBudget& memory() const { return memory_; }
  // Connections removed since start, whatever the cause.
  std::uint64_t closed() const { return closed_; }
  // Connections closed with a Disconnect since start, by its reason byte.
  const std::array<std::uint64_t, 256>& closed_by_reason() const { return closed_by_reason_; }

 private:
  // Declared before the connections, whose endpoints give their part back
  // as they go.
  protocol::transport::MemoryBudget memory_;
  Table connections_;
  std::unordered_map<protocol::SocketAddress, std::uint32_t> by_address_;
  std::uint32_t next_id_ = 1;
  PollSchedule schedule_;  // which endpoints update polls
  SlotCounts slots_;
  SubnetCap subnet_cap_;
  std::uint64_t closed_ = 0;
  std::array<std::uint64_t, 256> closed_by_reason_{};
  Instant timeouts_due_ = Instant::max();
  std::vector<std::uint32_t> overflowing_;
};

}  // namespace tarvo2::core
