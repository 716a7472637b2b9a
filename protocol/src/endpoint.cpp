#include "endpoint.hpp"

#include <algorithm>
#include <cstring>

#include "little_endian.hpp"

namespace tarvo2::transport {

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
// Endpoint
// ---------------------------------------------------------------------------

Endpoint::Endpoint(std::uint32_t id_, crypto::Session session_, Instant now)
    : id(id_), session(std::move(session_)), last_received(now), last_sent(now) {}

void Endpoint::send_reliable(ByteView message) {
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

Bytes Endpoint::copy_of(ByteView message) {
  if (spare_.empty()) return Bytes(message.begin(), message.end());
  Bytes b = std::move(spare_.back());
  spare_.pop_back();
  b.assign(message.begin(), message.end());
  return b;
}

bool Endpoint::send_deferred(ByteView message, Instant now) {
  if (message.size() > max_unreliable) return false;
  deferred.push_back(copy_of(message));
  if (!deferred_since) deferred_since = now;
  return true;
}

bool Endpoint::send_unreliable(ByteView message) {
  if (message.size() > max_unreliable) return false;
  unreliable_out.push_back(copy_of(message));
  return true;
}

bool Endpoint::send_shared(const SharedMessage& message) {
  if (message->size() > max_unreliable) return false;
  shared_out.push_back(Shared{unreliable_out.size(), message});
  return true;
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

ReceiveResult Endpoint::receive_datagram(ByteView datagram, Instant now) {
  // Open it; a datagram that does not open changes nothing.
  if (!session.open_into(datagram, sealed_header_size, body_)) return false;
  codec::Reader r(body_);

  // The acknowledgement.
  if (r.remaining() < 4) return failure(codec::errors::truncated);
  const std::uint32_t a = *r.u32();
  const std::uint32_t w = next_send_seq;
  const std::uint32_t v = pending.empty() ? w : pending.front().seq;
  if (a - v <= w - v) {
    for (std::uint32_t n = a - v; n > 0 && !pending.empty(); --n) {
      const Pending& p = pending.front();
      if (p.last_sent && p.sends == 1) {  // Karn: no sample from a re-sent piece
        Duration s = std::max(Duration::zero(), now - *p.last_sent);
        Duration diff = srtt > s ? srtt - s : s - srtt;
        rttvar = (3 * rttvar + diff) / 4;
        srtt = (7 * srtt + s) / 8;
      }
      pending.pop_front();
    }
  } else if (static_cast<std::int32_t>(v - a) >= 0) {
    // An old acknowledgement: ignored.
  } else {
    return failure(errors::ack_unsent);
  }

  // The chunks, in order.
  while (r.remaining() > 0) {
    const std::uint8_t kind = *r.u8();
    if (kind == chunk_reliable) {
      if (r.remaining() < 5) return failure(codec::errors::truncated);
      const std::uint32_t seq = *r.u32();
      const bool last = (*r.u8() & 1) != 0;
      auto piece = r.bytes(max_piece);
      if (!piece) return std::unexpected(piece.error());
      if (!ack_owed_since) ack_owed_since = now;
      const std::uint32_t d = seq - next_recv_seq;
      if (d < receive_window) {
        bool deliver_now = d == 0;  // never stored: the map holds no next_recv_seq
        if (!deliver_now && !out_of_order.contains(seq))
          out_of_order.emplace(seq, Received{Bytes(piece->begin(), piece->end()), last});
        auto deliver = [&](ByteView bytes, bool ends) -> bool {
          ++next_recv_seq;
          reassembly.insert(reassembly.end(), bytes.begin(), bytes.end());
          if (reassembly.size() > max_message) return false;
          if (ends) {
            inbox.push_back(std::move(reassembly));
            reassembly = Bytes();
          }
          return true;
        };
        if (deliver_now && !deliver(*piece, last)) return failure(errors::message_too_long);
        for (auto it = out_of_order.find(next_recv_seq); it != out_of_order.end();
             it = out_of_order.find(next_recv_seq)) {
          auto node = out_of_order.extract(it);
          if (!deliver(node.mapped().bytes, node.mapped().last))
            return failure(errors::message_too_long);
        }
      } else if (static_cast<std::int32_t>(next_recv_seq - seq) >= 0) {
        // Delivered before: ignored (the acknowledgement is owed all the same).
      } else {
        return failure(errors::piece_too_far);
      }
    } else if (kind == chunk_unreliable) {
      auto message = r.bytes(max_unreliable);
      if (!message) return std::unexpected(message.error());
      unreliable_in.push_back(copy_of(*message));
    } else {
      return failure(errors::unknown_chunk);
    }
  }

  // Read to its end: the peer is alive.
  last_received = now;
  return true;
}

Duration Endpoint::rto() const { return std::clamp(srtt + 4 * rttvar, min_rto, max_rto); }

namespace {

// The plaintext Data datagrams of one poll, built in order into the
// endpoint's reused buffers (their storage stays from poll to poll). Each
// opens with the header, the connection id and the acknowledgement, then
// takes chunks while they fit in 1180 bytes; a poll builds at most 64.
struct DatagramBuilder {
  std::vector<Bytes>& plain;
  std::uint32_t id;
  std::uint32_t ack;           // next_recv_seq, the same for every datagram
  std::size_t closed = 0;      // datagrams finished, plain[0..closed)
  Bytes* filling = nullptr;    // plain[closed] while it takes chunks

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

// The steps of Endpoint::poll, in order. They live here, with internal
// linkage, so that the compiler folds them back into poll: an idle poll,
// the common case, stays a few comparisons.

// Packs the reliable pieces that are due, among the first 512 pending.
// Returns when the earliest of the others falls due, or at once when the 64
// datagrams filled up (the pieces left are due as they stand).
Instant pack_pieces(Endpoint& e, Instant now, DatagramBuilder& datagrams) {
  const Duration timeout = e.rto();
  Instant due = Instant::max();
  std::size_t looked = 0;
  for (Pending& p : e.pending) {
    if (looked++ >= max_pieces_per_poll) break;
    if (p.last_sent && now - *p.last_sent < timeout) {
      due = std::min(due, *p.last_sent + timeout);
      continue;
    }
    if (!datagrams.add_piece(p)) return Instant::min();
    if (!p.first_sent) p.first_sent = now;
    p.last_sent = now;
    ++p.sends;
    due = std::min(due, now + timeout);
  }
  return due;
}

// Deferred messages leave with other traffic (`company`: datagrams built
// already), or after 60 ms.
void release_deferred(Endpoint& e, Instant now, bool company) {
  if (!e.deferred.empty() &&
      (company || !e.unreliable_out.empty() || !e.shared_out.empty() ||
       (e.deferred_since && now - *e.deferred_since >= deferred_wait))) {
    for (Bytes& m : e.deferred) e.unreliable_out.push_back(std::move(m));
    e.deferred.clear();
    e.deferred_since.reset();
  }
}

// Packs the unreliable messages, own and shared, in the order queued; what
// does not fit into 64 datagrams is dropped. Both queues are emptied
// whatever happens, keeping their storage.
void pack_unreliable(Endpoint& e, DatagramBuilder& datagrams) {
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

std::size_t Endpoint::poll(Instant now, std::vector<Bytes>& out, std::vector<Bytes>* spares) {
  DatagramBuilder datagrams{plain_, id, next_recv_seq};
  const Instant pieces_due = pack_pieces(*this, now, datagrams);
  release_deferred(*this, now, datagrams.any());
  pack_unreliable(*this, datagrams);
  datagrams.close();

  // An acknowledgement or keep-alive on its own.
  if (!datagrams.any() && ((ack_owed_since && now - *ack_owed_since >= ack_delay) ||
                           now - last_sent >= keep_alive_interval)) {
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

std::optional<Instant> Endpoint::oldest_unacked_sent() const {
  if (pending.empty()) return std::nullopt;
  return pending.front().first_sent;
}

std::optional<Bytes> Endpoint::take_reliable() {
  if (inbox.empty()) return std::nullopt;
  Bytes m = std::move(inbox.front());
  inbox.pop_front();
  return m;
}

void Endpoint::recycle(Bytes spent) {
  // Only buffers of an unreliable message's size: a large reliable message
  // must not stay allocated as a spare.
  if (spare_.size() < max_spare && spent.capacity() <= max_unreliable) spare_.push_back(std::move(spent));
}

std::optional<Bytes> Endpoint::take_unreliable() {
  if (unreliable_in.empty()) return std::nullopt;
  Bytes m = std::move(unreliable_in.front());
  unreliable_in.pop_front();
  return m;
}

}  // namespace tarvo2::transport
