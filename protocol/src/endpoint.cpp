#include "endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "little_endian.hpp"

namespace tarvo2::protocol::transport {

namespace {

void push_varint(Bytes& b, std::uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

std::unexpected<codec::DecodeError> failure(const char* message) {
  return std::unexpected(codec::DecodeError{message});
}

}  // namespace

// ---------------------------------------------------------------------------
// MemoryCharge
// ---------------------------------------------------------------------------

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this == &other) return *this;
  join(nullptr);
  budget_ = std::exchange(other.budget_, nullptr);
  held_ = std::exchange(other.held_, 0);
  queued_ = std::exchange(other.queued_, 0);
  return *this;
}

void MemoryCharge::join(MemoryBudget* budget) {
  if (budget_) {
    budget_->held_ -= held_;
    budget_->queued_ -= queued_;
  }
  budget_ = budget;
  if (budget_) {
    budget_->held_ += held_;
    budget_->queued_ += queued_;
  }
}

void MemoryCharge::set_held(std::size_t bytes) {
  if (budget_) budget_->held_ = budget_->held_ - held_ + bytes;
  held_ = bytes;
}

void MemoryCharge::set_queued(std::size_t bytes) {
  if (budget_) budget_->queued_ = budget_->queued_ - queued_ + bytes;
  queued_ = bytes;
}

bool MemoryCharge::may_hold(std::size_t more) const {
  if (held_ + more <= held_reserve || !budget_) return true;
  return budget_->held_ + more <= budget_->held_limit_;
}

std::shared_ptr<Bytes> MessagePool::take() {
  for (std::size_t probe = 0; probe < std::min(max_probe, kept_.size()); ++probe) {
    if (next_ >= kept_.size()) next_ = 0;
    std::shared_ptr<Bytes>& b = kept_[next_++];
    if (b.use_count() == 1) {
      b->clear();
      return b;
    }
  }
  auto b = std::make_shared<Bytes>();
  if (kept_.size() < max_kept) kept_.push_back(b);
  return b;
}

// The plaintext Data datagrams of one poll, built in order into the
// endpoint's reused buffers (their storage stays from poll to poll). Each
// opens with the header, the connection id and the acknowledgement, then
// takes chunks while they fit in 1180 bytes; a poll builds at most 64.
struct DatagramBuilder {
  std::vector<Bytes>& plain;
  std::uint32_t id;
  std::uint32_t ack;         // next_recv_seq, the same for every datagram
  std::size_t closed = 0;    // datagrams finished, plain[0..closed)
  Bytes* filling = nullptr;  // plain[closed] while it takes chunks

  // Whether anything was built or is being built.
  bool any() const { return closed > 0 || filling; }

  // Opens the next datagram: the prefix only, which alone is a bare
  // acknowledgement or keep-alive.
  void open() {
    if (plain.size() <= closed) plain.emplace_back();
    Bytes& b = plain[closed];
    b.clear();
    b.reserve(max_plain_datagram);
    append_header(b, Kind::data);
    text::append_le<std::uint32_t>(b, id);
    text::append_le<std::uint32_t>(b, ack);
    filling = &b;
  }

  void close() {
    if (filling) {
      ++closed;
      filling = nullptr;
    }
  }

  // Makes room for a chunk of at most `bound` bytes: the datagram being
  // filled is closed when the chunk could overrun it, and a new one opened
  // when none is open. False, with nothing open, once 64 are closed.
  bool room_for(std::size_t bound) {
    if (filling && filling->size() + bound > max_plain_datagram) close();
    if (closed >= max_datagrams_per_poll) return false;
    if (!filling) open();
    return true;
  }

  // A reliable chunk: kind, sequence number, last flag, length, bytes. Its
  // framing takes at most 8 bytes; the fit test counts 9, and where the
  // datagrams break on the wire depends on that.
  bool add_piece(const Pending& p) {
    if (!room_for(p.bytes.size() + 9)) return false;
    Bytes& b = *filling;
    b.push_back(chunk_reliable);
    text::append_le<std::uint32_t>(b, p.seq);
    b.push_back(p.last ? 1 : 0);
    push_varint(b, p.bytes.size());
    b.insert(b.end(), p.bytes.begin(), p.bytes.end());
    return true;
  }

  // An unreliable chunk: kind, length, bytes. Its framing takes at most 3
  // bytes; the fit test counts 4, as with pieces.
  bool add_unreliable(ByteView m) {
    if (!room_for(m.size() + 4)) return false;
    Bytes& b = *filling;
    b.push_back(chunk_unreliable);
    push_varint(b, m.size());
    b.insert(b.end(), m.begin(), m.end());
    return true;
  }
};

// ---------------------------------------------------------------------------
// ResendBucket
// ---------------------------------------------------------------------------

void ResendBucket::refill(Instant now) {
  if (refilled_ && now > *refilled_) {
    const double gained = std::chrono::duration<double>(now - *refilled_).count() * resend_rate;
    tokens_ = std::min<double>(resend_burst, tokens_ + gained);
  }
  if (!refilled_ || now > *refilled_) refilled_ = now;
}

std::optional<Duration> ResendBucket::wait_for(double cost) const {
  if (tokens_ >= cost) return std::nullopt;
  return std::chrono::ceil<Duration>(std::chrono::duration<double>((cost - tokens_) / resend_rate));
}

void ResendBucket::earn(std::size_t acknowledged_bytes) {
  tokens_ = std::min<double>(resend_burst, tokens_ + 2.0 * static_cast<double>(acknowledged_bytes));
}

// ---------------------------------------------------------------------------
// ReliableSender
// ---------------------------------------------------------------------------

void ReliableSender::queue_pieces(ByteView message) {
  std::size_t off = 0;
  do {
    std::size_t len = std::min(max_piece, message.size() - off);
    Pending p;
    p.bytes.assign(message.begin() + off, message.begin() + off + len);
    p.seq = next_send_seq++;
    off += len;
    p.last = off == message.size();
    pending.push_back(std::move(p));
  } while (off < message.size());
}

bool ReliableSender::take_acknowledgement(std::uint32_t ack, Instant now, MemoryCharge& charge) {
  const std::uint32_t w = next_send_seq;
  const std::uint32_t v = pending.empty() ? w : pending.front().seq;
  if (ack - v > w - v) return static_cast<std::int32_t>(v - ack) >= 0;  // an old one is ignored
  if (ack == v) return true;
  const std::size_t bytes = acknowledged(ack - v, now);
  charge.set_queued(charge.queued() - std::min(bytes, charge.queued()));
  return true;
}

// Takes `pieces` acknowledged pieces off the front of `pending`: round-trip
// samples (Karn: none from a re-sent piece), the counts of what is in
// flight and stamped. Something new acknowledged ends the back-off and
// earns re-send bytes. Returns the bytes acknowledged.
std::size_t ReliableSender::acknowledged(std::uint32_t pieces, Instant now) {
  std::size_t bytes = 0;
  for (std::uint32_t n = pieces; n > 0 && !pending.empty(); --n) {
    const Pending& p = pending.front();
    if (p.last_sent && p.sends == 1) sample_round_trip(std::max(Duration::zero(), now - *p.last_sent));
    bytes += p.bytes.size();
    if (in_flight_ > 0) {
      --in_flight_;
      in_flight_bytes_ -= p.bytes.size();
    }
    if (stamped_ > 0) --stamped_;
    pending.pop_front();
  }
  backoff_ = 0;
  bucket_.earn(bytes);
  in_flight_limit_ = std::min(max_in_flight_bytes, in_flight_limit_ + bytes);
  return bytes;
}

void ReliableSender::sample_round_trip(Duration s) {
  Duration diff = srtt > s ? srtt - s : s - srtt;
  rttvar = (3 * rttvar + diff) / 4;
  srtt = (7 * srtt + s) / 8;
}

Duration ReliableSender::rto() const { return std::clamp(srtt + 4 * rttvar, min_rto, max_rto); }

Duration ReliableSender::resend_timeout() const {
  const Duration base = rto();
  return std::max(base, std::min(base * (1 << backoff_), max_resend_interval));
}

// Re-sends, in order, those of the oldest resend_window pieces in flight
// that have waited resend_timeout since they were last sent, while the
// re-send bytes last. The timer doubles when the oldest piece is re-sent
// and nothing at all came from the peer since it was last sent: a peer that
// is heard is losing datagrams at random and keeps the plain rto (within
// the re-send bytes), while one that has gone silent soon costs a few
// pieces every few seconds. Returns when the next piece falls due, or when
// the bucket will hold the piece it stopped at, or at once when the 64
// datagrams filled up.
Instant ReliableSender::resend_oldest(Instant now, Instant last_received, DatagramBuilder& datagrams) {
  if (in_flight_ == 0) return Instant::max();
  const Duration timeout = resend_timeout();
  const std::size_t window = std::min(in_flight_, resend_window);
  Instant due = Instant::max();
  std::size_t k = 0;
  for (; k < window; ++k) {
    const Pending& p = pending[k];
    if (now - *p.last_sent < timeout)
      due = std::min(due, *p.last_sent + timeout);
    else
      break;
  }
  if (k == window) return due;  // nothing due
  bucket_.refill(now);
  const bool silent = last_received <= *pending.front().last_sent;
  bool resent_oldest = false;
  for (; k < window; ++k) {
    Pending& p = pending[k];
    if (now - *p.last_sent < timeout) {
      due = std::min(due, *p.last_sent + timeout);
      continue;
    }
    const double cost = static_cast<double>(p.bytes.size() + 9);
    if (const auto wait = bucket_.wait_for(cost)) {
      // Due again once the bucket holds this piece.
      due = std::min(due, now + *wait);
      break;
    }
    if (!datagrams.add_piece(p)) return Instant::min();
    bucket_.spend(cost);
    p.last_sent = now;
    ++p.sends;
    resent_oldest = resent_oldest || k == 0;
  }
  if (resent_oldest && silent) backoff_ = std::min(backoff_ + 1, max_backoff);
  // Every piece re-sent now falls due again one (new) timeout later.
  return std::min(due, now + resend_timeout());
}

// Sends pieces never sent, in order, while the pieces in flight stay within
// max_in_flight and the byte limit (one piece always may go). Due at
// once when the 64 datagrams filled up, else when the pieces just sent may
// go again; the pieces left wait for acknowledgements, which wake the
// endpoint.
Instant ReliableSender::send_new(Instant now, DatagramBuilder& datagrams) {
  bool sent = false;
  for (; in_flight_ < std::min(max_in_flight, pending.size()); ++in_flight_) {
    Pending& p = pending[in_flight_];
    if (in_flight_ > 0 && in_flight_bytes_ + p.bytes.size() > in_flight_limit_) break;
    if (!datagrams.add_piece(p)) return Instant::min();
    in_flight_bytes_ += p.bytes.size();
    p.first_sent = now;
    p.last_sent = now;
    p.sends = 1;
    sent = true;
  }
  // The pieces sent before are resend_oldest's to time.
  return sent ? now + resend_timeout() : Instant::max();
}

std::optional<Instant> ReliableSender::oldest_unacked_sent() const {
  if (pending.empty()) return std::nullopt;
  return pending.front().first_sent;
}

std::optional<Instant> ReliableSender::oldest_queued() const {
  if (pending.empty()) return std::nullopt;
  return pending.front().queued;
}

// ---------------------------------------------------------------------------
// ReliableReceiver
// ---------------------------------------------------------------------------

codec::Result<void> ReliableReceiver::receive_piece(std::uint32_t seq, ByteView piece, bool last, Instant now,
                                                    MemoryCharge& charge) {
  if (!ack_owed_since) ack_owed_since = now;
  const std::uint32_t d = seq - next_recv_seq;
  if (d >= receive_window) {
    // Delivered before: ignored (the acknowledgement is owed all the same).
    if (static_cast<std::int32_t>(next_recv_seq - seq) >= 0) return {};
    return failure(errors::piece_too_far);
  }
  // In order, it is delivered with whatever it completes; ahead of order it
  // is held, while the budget allows (else ignored: the peer sends it
  // again).
  bool fits = true;
  if (d == 0)
    fits = deliver(piece, last);
  else
    hold(seq, piece, last, charge);
  if (fits) fits = deliver_held();
  charge.set_held(held_cost());
  if (!fits) return failure(errors::message_too_long);
  return {};
}

// Stores a piece ahead of order unless it is there already (the first copy
// wins) or the budget refuses it.
bool ReliableReceiver::hold(std::uint32_t seq, ByteView piece, bool last, MemoryCharge& charge) {
  if (out_of_order.contains(seq)) return false;
  const std::size_t cost = piece.size() + held_piece_overhead;
  if (!charge.may_hold(cost)) return false;
  out_of_order.emplace(seq, Received{Bytes(piece.begin(), piece.end()), last});
  out_of_order_cost_ += cost;
  charge.set_held(held_cost());
  return true;
}

// Appends the next piece in order to the message being put together, and
// hands the message over when the piece ends it. False past max_message.
// The buffer grows by doubling but never past max_message, so that what a
// connection holds here stays within that.
bool ReliableReceiver::deliver(ByteView piece, bool last) {
  ++next_recv_seq;
  const std::size_t size = reassembly.size() + piece.size();
  if (size > max_message) return false;
  if (size > reassembly.capacity())
    reassembly.reserve(std::min(max_message, std::max(size, 2 * reassembly.capacity())));
  reassembly.insert(reassembly.end(), piece.begin(), piece.end());
  if (last) {
    inbox.push_back(std::move(reassembly));
    reassembly = Bytes();
  }
  return true;
}

// Delivers the held pieces that now follow in order. False past max_message.
bool ReliableReceiver::deliver_held() {
  for (auto it = out_of_order.find(next_recv_seq); it != out_of_order.end(); it = out_of_order.find(next_recv_seq)) {
    auto node = out_of_order.extract(it);
    out_of_order_cost_ -= node.mapped().bytes.size() + held_piece_overhead;
    if (!deliver(node.mapped().bytes, node.mapped().last)) return false;
  }
  return true;
}

std::optional<Bytes> ReliableReceiver::take_reliable() {
  if (inbox.empty()) return std::nullopt;
  Bytes m = std::move(inbox.front());
  inbox.pop_front();
  return m;
}

// ---------------------------------------------------------------------------
// UnreliableQueues
// ---------------------------------------------------------------------------

Bytes UnreliableQueues::copy_of(ByteView message) {
  if (spare_.empty()) return Bytes(message.begin(), message.end());
  Bytes b = std::move(spare_.back());
  spare_.pop_back();
  b.assign(message.begin(), message.end());
  return b;
}

bool UnreliableQueues::send_deferred(ByteView message, Instant now) {
  if (message.size() > max_unreliable) return false;
  deferred.push_back(copy_of(message));
  if (!deferred_since) deferred_since = now;
  return true;
}

bool UnreliableQueues::send_unreliable(ByteView message) {
  if (message.size() > max_unreliable) return false;
  unreliable_out.push_back(copy_of(message));
  return true;
}

bool UnreliableQueues::send_shared(const SharedMessage& message) {
  if (message->size() > max_unreliable) return false;
  shared_out.push_back(Shared{unreliable_out.size(), message});
  return true;
}

void UnreliableQueues::recycle(Bytes spent) {
  // Only buffers of an unreliable message's size: a large reliable message
  // must not stay allocated as a spare.
  if (spare_.size() < max_spare && spent.capacity() <= max_unreliable) spare_.push_back(std::move(spent));
}

std::optional<Bytes> UnreliableQueues::take_unreliable() {
  if (unreliable_in.empty()) return std::nullopt;
  Bytes m = std::move(unreliable_in.front());
  unreliable_in.pop_front();
  return m;
}

namespace {

// The steps of Endpoint::poll, in order. They live here, with internal
// linkage, so that the compiler folds them back into poll: an idle poll,
// the common case, stays a few comparisons.

// Deferred messages leave with other traffic (`company`: datagrams built
// already), or after 60 ms.
void release_deferred(UnreliableQueues& e, Instant now, bool company) {
  if (!e.deferred.empty() && (company || !e.unreliable_out.empty() || !e.shared_out.empty() ||
                              (e.deferred_since && now - *e.deferred_since >= deferred_wait))) {
    for (Bytes& m : e.deferred) e.unreliable_out.push_back(std::move(m));
    e.deferred.clear();
    e.deferred_since.reset();
  }
}

// Packs the unreliable messages, own and shared, in the order queued; what
// does not fit into 64 datagrams is dropped. Both queues are emptied
// whatever happens, keeping their storage.
void pack_unreliable(UnreliableQueues& e, DatagramBuilder& datagrams) {
  if (e.unreliable_out.empty() && e.shared_out.empty()) return;
  std::size_t next_shared = 0;
  // The shared messages queued before own message `before`; false once the
  // datagrams are full.
  auto pack_shared = [&](std::size_t before) {
    for (; next_shared < e.shared_out.size() && e.shared_out[next_shared].before <= before; ++next_shared)
      if (!datagrams.add_unreliable(*e.shared_out[next_shared].message)) return false;
    return true;
  };
  bool room = true;
  for (std::size_t k = 0; k < e.unreliable_out.size() && room; ++k) {
    room = pack_shared(k);
    if (!room) break;
    Bytes& m = e.unreliable_out[k];
    if (m.size() > max_unreliable) continue;  // never queued by the rules; kept out of the 1200 limit
    room = datagrams.add_unreliable(m);
    if (room) e.recycle(std::move(m));
  }
  if (room) pack_shared(e.unreliable_out.size());
  e.unreliable_out.clear();
  e.shared_out.clear();
}

// Seals the datagrams built into `out`, into the storage of `spares` while
// it has any; returns how many were sealed.
std::size_t seal(crypto::Session& session, const DatagramBuilder& datagrams, std::vector<Bytes>& out,
                 std::vector<Bytes>* spares) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < datagrams.closed; ++i) {
    Bytes sealed;
    if (spares && !spares->empty()) {
      sealed = std::move(spares->back());
      spares->pop_back();
    }
    if (!session.seal_into(datagrams.plain[i], sealed_header_size, sealed)) continue;
    out.push_back(std::move(sealed));
    ++sent;
  }
  return sent;
}

// poll_due as a poll leaves the endpoint. What can make the next poll act
// besides the pieces: packing the unreliable messages always empties
// unreliable_out, so only waiting deferred messages, an owed
// acknowledgement and the keep-alive remain.
Instant next_poll_due(const Endpoint& e, Instant pieces_due) {
  Instant due = pieces_due;
  if (!e.deferred.empty() && e.deferred_since) due = std::min(due, *e.deferred_since + deferred_wait);
  if (e.ack_owed_since) due = std::min(due, *e.ack_owed_since + ack_delay);
  return std::min(due, e.last_sent + keep_alive_interval);
}

}  // namespace

// ---------------------------------------------------------------------------
// Endpoint
// ---------------------------------------------------------------------------

Endpoint::Endpoint(std::uint32_t id_, crypto::Session session_, Instant now)
    : id(id_), session(std::move(session_)), last_received(now), last_sent(now) {}

bool Endpoint::send_reliable(ByteView message) {
  if (charge_.queued() + message.size() > max_queued) {
    overflowed_ = true;
    return false;
  }
  queue_pieces(message);
  charge_.set_queued(charge_.queued() + message.size());
  return true;
}

ReceiveResult Endpoint::receive_datagram(ByteView datagram, Instant now) {
  // Open it; a datagram that does not open changes nothing.
  if (!session.open_into(datagram, sealed_header_size, body_)) return false;
  codec::Reader r(body_);
  if (auto st = read_acknowledgement(r, now); !st) return std::unexpected(st.error());
  while (r.remaining() > 0) {
    if (auto st = read_chunk(r, now); !st) return std::unexpected(st.error());
  }
  // Read to its end: the peer is alive.
  last_received = now;
  return true;
}

codec::Result<void> Endpoint::read_acknowledgement(codec::Reader& r, Instant now) {
  if (r.remaining() < 4) return failure(codec::errors::truncated);
  if (!take_acknowledgement(*r.u32(), now, charge_)) return failure(errors::ack_unsent);
  return {};
}

codec::Result<void> Endpoint::read_chunk(codec::Reader& r, Instant now) {
  const std::uint8_t kind = *r.u8();
  if (kind == chunk_reliable) return read_piece(r, now);
  if (kind != chunk_unreliable) return failure(errors::unknown_chunk);
  auto message = r.bytes(max_unreliable);
  if (!message) return std::unexpected(message.error());
  receive_unreliable(*message);
  return {};
}

codec::Result<void> Endpoint::read_piece(codec::Reader& r, Instant now) {
  if (r.remaining() < 5) return failure(codec::errors::truncated);
  const std::uint32_t seq = *r.u32();
  const bool last = (*r.u8() & 1) != 0;
  auto piece = r.bytes(max_piece);
  if (!piece) return std::unexpected(piece.error());
  return receive_piece(seq, *piece, last, now, charge_);
}

std::size_t Endpoint::poll(Instant now, std::vector<Bytes>& out, std::vector<Bytes>* spares) {
  DatagramBuilder datagrams{plain_, id, next_recv_seq};
  const Instant pieces_due = send_pieces(now, last_received, datagrams);
  release_deferred(*this, now, datagrams.any());
  pack_unreliable(*this, datagrams);
  datagrams.close();

  // An acknowledgement or keep-alive on its own.
  if (!datagrams.any() &&
      ((ack_owed_since && now - *ack_owed_since >= ack_delay) || now - last_sent >= keep_alive_interval)) {
    datagrams.open();
    datagrams.close();
  }

  const std::size_t sent = seal(session, datagrams, out, spares);
  // Anything sent carries the acknowledgement and counts as sending.
  if (sent > 0) {
    ack_owed_since.reset();
    last_sent = now;
  }
  poll_due_ = next_poll_due(*this, pieces_due);
  return sent;
}

std::vector<Bytes> Endpoint::poll(Instant now) {
  std::vector<Bytes> out;
  poll(now, out);
  return out;
}

std::optional<Bytes> Endpoint::disconnect_datagram(std::uint8_t reason) {
  std::uint8_t plain[9];
  plain[0] = magic0;
  plain[1] = magic1;
  plain[2] = protocol_version;
  plain[3] = static_cast<std::uint8_t>(Kind::disconnect);
  text::write_le<std::uint32_t>(plain + 4, id);
  plain[8] = reason;
  return session.seal(ByteView(plain, sizeof plain), sealed_header_size);
}

std::optional<std::uint8_t> Endpoint::open_disconnect(ByteView datagram) {
  if (!session.open_into(datagram, sealed_header_size, body_)) return std::nullopt;
  if (body_.empty()) return std::nullopt;
  return body_[0];
}

}  // namespace tarvo2::protocol::transport
