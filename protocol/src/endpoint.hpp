// The Endpoint of one connection, which gives reliable ordered delivery of
// messages (pieces of 1000 bytes, cumulative acknowledgements, re-sending on
// an adaptive timer) and unreliable delivery of small messages over sealed
// Data datagrams.
//
// The endpoint is the same for both ends of a connection: the direction is
// the Session's (crypto::Role). Every operation takes `now`; nothing reads a
// clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "codec.hpp"
#include "crypto.hpp"
#include "datagram.hpp"

namespace tarvo2::protocol::transport {

using codec::Bytes;
using codec::ByteView;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// ---------------------------------------------------------------------------
// Endpoint
// ---------------------------------------------------------------------------

inline constexpr std::size_t max_piece = 1000;
inline constexpr std::size_t max_unreliable = 1164;
inline constexpr std::size_t max_message = 132096;
inline constexpr std::uint32_t receive_window = 512;
inline constexpr std::size_t max_datagrams_per_poll = 64;
inline constexpr std::size_t max_plain_datagram = 1180;  // before sealing
inline constexpr std::size_t max_datagram = 1200;        // after sealing
inline constexpr std::size_t data_prefix = 12;           // header, id, acknowledgement
inline constexpr std::size_t keep_alive_size = 32;
inline constexpr Duration initial_srtt = std::chrono::milliseconds(100);
inline constexpr Duration initial_rttvar = std::chrono::milliseconds(50);
inline constexpr Duration min_rto = std::chrono::milliseconds(40);
inline constexpr Duration max_rto = std::chrono::milliseconds(600);
inline constexpr Duration deferred_wait = std::chrono::milliseconds(60);
inline constexpr Duration ack_delay = std::chrono::milliseconds(60);
inline constexpr Duration keep_alive_interval = std::chrono::milliseconds(250);

// What a peer that stops acknowledging can make an endpoint send and hold.
// Pieces in flight (sent, not yet acknowledged) are at most max_in_flight
// (the peer's receive window) and carry at most a byte limit that starts at
// initial_in_flight_bytes and grows by every byte acknowledged up to
// max_in_flight_bytes; the others wait in `pending` until acknowledgements
// make room. Only the oldest resend_window pieces in flight are re-sent,
// each when its timer runs out; the timer doubles on every time-out of the oldest piece that found the
// peer silent since that piece was last sent, until something new is
// acknowledged, up to max_resend_interval. Re-sent bytes come from a bucket
// that holds resend_burst, refills at resend_rate a second and gains twice
// every byte acknowledged: a peer that acknowledges keeps its recovery (at
// 20 % loss re-sends are about a quarter of what is acknowledged), while
// one that acknowledges nothing is sent at most 64 KB and 6 KB a second
// again (12.4 KB a second over the 10 s before its connection times out),
// besides the first sending of the 80 KB it may have in flight.
inline constexpr std::size_t max_in_flight = receive_window;
inline constexpr std::size_t initial_in_flight_bytes = 80 * 1000;
inline constexpr std::size_t max_in_flight_bytes = 256 * 1000;
inline constexpr std::size_t resend_window = 64;
inline constexpr std::uint32_t max_backoff = 7;
inline constexpr Duration max_resend_interval = std::chrono::seconds(3);
inline constexpr std::size_t resend_burst = 64000;
inline constexpr std::size_t resend_rate = 6000;
// Bytes of messages queued and not yet acknowledged: past this a message is
// refused and the endpoint reports an overflow (its connection must close).
inline constexpr std::size_t max_queued = 2 * 1024 * 1024;
// Out-of-order pieces each cost their bytes and this much beside (the map
// node and its allocations); a connection may always hold held_reserve bytes
// of them, and more only while the server-wide budget allows.
inline constexpr std::size_t held_piece_overhead = 96;
inline constexpr std::size_t held_reserve = 32 * 1024;

inline constexpr std::uint8_t chunk_reliable = 1;
inline constexpr std::uint8_t chunk_unreliable = 2;

// Failure texts of Endpoint::receive_datagram beyond the codec's.
namespace errors {
inline constexpr const char* unknown_chunk = "unknown chunk";
inline constexpr const char* ack_unsent = "acknowledgement of pieces never sent";
inline constexpr const char* piece_too_far = "piece too far ahead";
inline constexpr const char* message_too_long = "message too long";
}  // namespace errors

// What the endpoints of one server hold together: the bytes of pieces
// received ahead of order and of messages being put together (held), and of
// messages queued and not yet acknowledged (queued). An out-of-order piece
// past `held_limit` is ignored (the peer sends it again later) unless its
// endpoint is within its own reserve. Used by one thread.
class MemoryBudget {
 public:
  static constexpr std::size_t default_held_limit = 48 * 1024 * 1024;
  explicit MemoryBudget(std::size_t held_limit = default_held_limit) : held_limit_(held_limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t held() const { return held_; }
  std::size_t queued() const { return queued_; }
  std::size_t held_limit() const { return held_limit_; }

 private:
  friend class MemoryCharge;
  std::size_t held_limit_;
  std::size_t held_ = 0;
  std::size_t queued_ = 0;
};

// One endpoint's part of a MemoryBudget, or its own figures alone when it
// shares none. Moving hands the part over; destruction gives it back.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(MemoryCharge&& other) noexcept { *this = std::move(other); }
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  ~MemoryCharge() { join(nullptr); }

  // Moves this part from the budget it was in (if any) to `budget`.
  void join(MemoryBudget* budget);
  std::size_t held() const { return held_; }
  std::size_t queued() const { return queued_; }
  void set_held(std::size_t bytes);
  void set_queued(std::size_t bytes);
  // Whether `more` held bytes fit: within the reserve, or within the budget.
  bool may_hold(std::size_t more) const;

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t held_ = 0;
  std::size_t queued_ = 0;
};

struct DatagramBuilder;

// An unreliable message queued, unchanged, to several endpoints (a relayed
// frame run goes to every receiver that chose the same baselines): each
// queue holds a reference until its poll has packed it.
using SharedMessage = std::shared_ptr<const Bytes>;

// Buffers for shared messages, handed out again once no queue refers to
// them any more: a buffer's storage carries message after message, with no
// allocation once the pool has grown to the traffic.
class MessagePool {
 public:
  // An empty buffer that nothing else refers to, with the capacity it had.
  // Fill it, then hand it to the endpoints as a SharedMessage.
  std::shared_ptr<Bytes> take();

 private:
  // Buffers are released roughly in the order taken (every queue is
  // emptied by its next poll), so the search starts after the last one
  // handed out and gives up after a few.
  static constexpr std::size_t max_kept = 4096;
  static constexpr std::size_t max_probe = 8;
  std::vector<std::shared_ptr<Bytes>> kept_;
  std::size_t next_ = 0;
};

// One reliable piece not yet acknowledged.
struct Pending {
  Bytes bytes;  // at most 1000
  std::uint32_t seq = 0;
  bool last = false;  // ends a message
  // The poll that first saw the piece queued (the server polls an endpoint
  // in the loop pass that queues to it).
  std::optional<Instant> queued;
  std::optional<Instant> first_sent;
  std::optional<Instant> last_sent;
  std::uint32_t sends = 0;
};

// One piece held out of order.
struct Received {
  Bytes bytes;
  bool last = false;
};

// The outcome of receive_datagram: the value says whether the datagram
// opened (false: ignored, nothing changed); an error means it opened but
// broke the rules, and the connection must be closed (reason 1).
using ReceiveResult = std::expected<bool, codec::DecodeError>;

// The re-send byte bucket: holds at most resend_burst, refills at
// resend_rate a second as polls note the time, and gains twice every byte
// acknowledged.
class ResendBucket {
 public:
  // Bytes it holds (refilled as of the last refill).
  std::size_t allowance() const { return static_cast<std::size_t>(tokens_); }
  // Adds what the time since the last refill earned.
  void refill(Instant now);
  // The wait until it holds `cost` bytes; none when it holds them now.
  std::optional<Duration> wait_for(double cost) const;
  void spend(double cost) { tokens_ -= cost; }
  void earn(std::size_t acknowledged_bytes);

 private:
  double tokens_ = resend_burst;
  std::optional<Instant> refilled_;
};

// The sending side of reliable delivery: `pending` holds the pieces queued
// and not yet acknowledged in sequence order, the first in_flight() of them
// sent at least once and the first stamped_ with their `queued` instant;
// the round-trip estimate, the back-off and the bucket time and pay for
// re-sending them.
class ReliableSender {
 public:
  // The retransmission timeout: srtt + 4 rttvar, clamped to 40..600 ms.
  Duration rto() const;
  // The time a piece in flight waits before it is sent again: rto doubled
  // for every time-out that found the peer silent since something new was
  // acknowledged, at most max_resend_interval (never below rto).
  Duration resend_timeout() const;
  // Silent time-outs since something new was acknowledged (at most max_backoff).
  std::uint32_t backoff() const { return backoff_; }
  // Re-send bytes the bucket holds now (refilled as of the last poll).
  std::size_t resend_allowance() const { return bucket_.allowance(); }
  // Pieces sent and not yet acknowledged: the first ones of `pending`.
  std::size_t in_flight() const { return in_flight_; }
  // The bytes they may carry now.
  std::size_t in_flight_limit() const { return in_flight_limit_; }
  // first_sent of the oldest unacknowledged piece (the first of `pending`),
  // when there is one and it was sent.
  std::optional<Instant> oldest_unacked_sent() const;
  // When the oldest unacknowledged piece was queued (as its first poll saw
  // it): the connection's time-out counts from here.
  std::optional<Instant> oldest_queued() const;

  std::deque<Pending> pending;
  std::uint32_t next_send_seq = 0;
  Duration srtt = initial_srtt;
  Duration rttvar = initial_rttvar;

 protected:
  // Cuts a message into pieces of 1000 bytes at the back of `pending`.
  void queue_pieces(ByteView message);
  // The peer's acknowledgement (the next piece it expects): the pieces it
  // newly acknowledges come off `pending` and out of the charge's queued
  // bytes; an old one changes nothing. False when it acknowledges pieces
  // never sent.
  bool take_acknowledgement(std::uint32_t ack, Instant now, MemoryCharge& charge);
  // A poll's pieces: those queued since the last poll stamped, those due
  // re-sent (the peer counts as silent when nothing came from it since
  // `last_received`), then new ones. When the pieces fall due next; at once
  // when the 64 datagrams filled up. Nothing pending, the common case, costs
  // one comparison.
  Instant send_pieces(Instant now, Instant last_received, DatagramBuilder& datagrams) {
    if (pending.empty()) return Instant::max();
    stamp_queued(now);
    const Instant resend_due = resend_oldest(now, last_received, datagrams);
    if (resend_due == Instant::min()) return resend_due;
    return std::min(resend_due, send_new(now, datagrams));
  }

 private:
  // Gives every piece queued since the last poll its `queued` instant.
  void stamp_queued(Instant now) {
    for (; stamped_ < pending.size(); ++stamped_) pending[stamped_].queued = now;
  }
  Instant resend_oldest(Instant now, Instant last_received, DatagramBuilder& datagrams);
  Instant send_new(Instant now, DatagramBuilder& datagrams);
  std::size_t acknowledged(std::uint32_t pieces, Instant now);
  void sample_round_trip(Duration sample);

  std::size_t in_flight_ = 0;
  std::size_t in_flight_bytes_ = 0;
  std::size_t in_flight_limit_ = initial_in_flight_bytes;
  std::size_t stamped_ = 0;
  std::uint32_t backoff_ = 0;
  ResendBucket bucket_;
};

// The receiving side of reliable delivery: pieces are delivered in sequence
// from next_recv_seq, those ahead of order held in `out_of_order` (within
// the receive window and the budget), the message being put together in
// `reassembly` and the complete ones in `inbox`; an acknowledgement is owed
// from the first piece received since the last datagram sent.
class ReliableReceiver {
 public:
  // Takes the oldest message of `inbox`, if any.
  std::optional<Bytes> take_reliable();

  std::uint32_t next_recv_seq = 0;
  std::map<std::uint32_t, Received> out_of_order;
  Bytes reassembly;
  std::deque<Bytes> inbox;
  std::optional<Instant> ack_owed_since;

 protected:
  // One reliable piece received: delivered with whatever it completes when
  // in order, held when ahead, ignored when delivered before; the charge's
  // held bytes follow. Fails when it is too far ahead or makes a message
  // too long.
  codec::Result<void> receive_piece(std::uint32_t seq, ByteView piece, bool last, Instant now, MemoryCharge& charge);

 private:
  bool hold(std::uint32_t seq, ByteView piece, bool last, MemoryCharge& charge);
  bool deliver(ByteView piece, bool last);
  bool deliver_held();
  std::size_t held_cost() const { return out_of_order_cost_ + reassembly.capacity(); }

  std::size_t out_of_order_cost_ = 0;  // bytes of out_of_order with their overhead
};

// The unreliable messages of one connection: those received, those queued
// for the next poll (own and shared, in queue order), those waiting up to
// 60 ms for company, and spare buffers for the next ones.
class UnreliableQueues {
 public:
  // Queues an unreliable message that may wait up to 60 ms for company.
  // False (dropped) above 1164 bytes.
  bool send_deferred(ByteView message, Instant now);
  // Queues an unreliable message for the next poll (the same as appending
  // to `unreliable_out`). Messages above 1164 bytes are the caller's to
  // send reliably instead; this refuses them (false).
  bool send_unreliable(ByteView message);
  // The same for a message shared with other endpoints: queued by
  // reference, packed in queue order with the messages of send_unreliable.
  bool send_shared(const SharedMessage& message);
  // Takes the oldest message of `unreliable_in`, if any.
  std::optional<Bytes> take_unreliable();
  // Hands back the buffer of a message taken and handled, for the next
  // unreliable message received or queued (a datagram usually carries a
  // run and its acknowledgements: without this, two allocations a datagram).
  void recycle(Bytes spent);

  std::deque<Bytes> unreliable_in;
  // Messages above 1164 bytes found here by poll are dropped (they could not
  // fit a 1200-byte datagram); ServerCore::send_unreliable sends those
  // reliably instead.
  std::vector<Bytes> unreliable_out;  // emptied by every poll
  // Shared messages queued, each after the first `before` messages of
  // unreliable_out; emptied by every poll.
  struct Shared {
    std::size_t before = 0;
    SharedMessage message;
  };
  std::vector<Shared> shared_out;
  std::deque<Bytes> deferred;
  std::optional<Instant> deferred_since;

 protected:
  void receive_unreliable(ByteView message) { unreliable_in.push_back(copy_of(message)); }

 private:
  // Buffers of unreliable messages already packed or handled, reused for
  // the next ones queued or received (a relayed frame run goes to every
  // member of a game, so this saves an allocation per message); at most
  // `max_spare`.
  static constexpr std::size_t max_spare = 16;
  std::vector<Bytes> spare_;
  Bytes copy_of(ByteView message);
};

// The delivery state of one connection: its sending and receiving sides of
// reliable delivery, its unreliable queues, and what they share — the
// session that seals and opens its datagrams, the memory charge, the
// keep-alive and time-out instants. Fields carry the system's names and are
// public: the core reads `inbox`, `unreliable_in`, `last_received` and the
// first piece of `pending`, and queues into `unreliable_out` directly.
class Endpoint : public ReliableSender, public ReliableReceiver, public UnreliableQueues {
 public:
  // A new endpoint: queues empty, sequence numbers 0, srtt 100 ms, rttvar
  // 50 ms, last_received = last_sent = now.
  Endpoint(std::uint32_t id, crypto::Session session, Instant now);

  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept = default;

  // Queues a message for reliable, ordered delivery: pieces of 1000 bytes,
  // the last one shorter; an empty message is one empty piece. False, and
  // nothing queued, when it would take the bytes queued past max_queued:
  // overflowed() then says so for good.
  bool send_reliable(ByteView message);

  // Feeds one Data datagram of this connection.
  ReceiveResult receive_datagram(ByteView datagram, Instant now);

  // The sealed datagrams due now (0 to 64), appended to `out`; returns how
  // many were appended. With `spares`, datagrams are sealed into buffers
  // taken from its end while it has any (the storage of datagrams already
  // sent), instead of new ones.
  std::size_t poll(Instant now, std::vector<Bytes>& out, std::vector<Bytes>* spares = nullptr);
  // The same as a new list.
  std::vector<Bytes> poll(Instant now);

  // The sealed Disconnect (header kind 4, id, reason; 29 bytes). Absent when
  // the session can seal no more.
  std::optional<Bytes> disconnect_datagram(std::uint8_t reason);
  // Opens a Disconnect datagram of this connection: the reason byte when it
  // opens with a non-empty body, else absent.
  std::optional<std::uint8_t> open_disconnect(ByteView datagram);

  // The earliest instant at which poll can have anything to do, as the last
  // poll left the endpoint: a piece's retransmission, deferred messages
  // waiting their 60 ms, an owed acknowledgement, the keep-alive (or at once
  // when that poll stopped at 64 datagrams, and before the first poll).
  // Until then a poll sends nothing and changes nothing, provided nothing
  // was queued or received since: either makes this value stale.
  Instant poll_due() const { return poll_due_; }

  // Bytes of messages queued and not yet acknowledged.
  std::size_t queued_bytes() const { return charge_.queued(); }
  // Bytes held: pieces out of order (with their overhead) and the message
  // being put together.
  std::size_t held_bytes() const { return charge_.held(); }
  // Whether a message was refused for max_queued.
  bool overflowed() const { return overflowed_; }
  // Counts what this endpoint holds and queues in `budget` (which must
  // outlive it) from now on.
  void share_budget(MemoryBudget& budget) { charge_.join(&budget); }

  std::uint32_t id;
  crypto::Session session;
  Instant last_received;
  Instant last_sent;

 private:
  // The steps of receive_datagram.
  codec::Result<void> read_acknowledgement(codec::Reader& r, Instant now);
  codec::Result<void> read_chunk(codec::Reader& r, Instant now);
  codec::Result<void> read_piece(codec::Reader& r, Instant now);

  // Reused buffers: the opened body of the datagram being received, and the
  // plaintext datagrams of a poll.
  Bytes body_;
  std::vector<Bytes> plain_;
  Instant poll_due_ = Instant::min();
  bool overflowed_ = false;
  MemoryCharge charge_;
};

}  // namespace tarvo2::protocol::transport
