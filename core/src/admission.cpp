#include "admission.hpp"

#include <utility>

namespace tarvo2::core {

std::shared_ptr<const protocol::crypto::Handshake> Admission::server_keys(Instant now) {
  // A new key pair once the current one has served its time (or when time
  // was driven backwards); the entries that used the old one keep it.
  if (server_keys_ && now >= server_keys_since_ && now - server_keys_since_ < UnprovenPool::key_lifetime)
    return server_keys_;
  std::optional<protocol::crypto::Handshake> fresh = protocol::crypto::Handshake::generate();
  if (!fresh) return nullptr;
  server_keys_ = std::make_shared<const protocol::crypto::Handshake>(std::move(*fresh));
  server_keys_since_ = now;
  return server_keys_;
}

void Admission::add(Unproven entry, Outbound& out) {
  if (std::optional<Unproven> evicted = unproven_.add(std::move(entry))) let_go(*evicted, out);
}

std::optional<Unproven> Admission::prove(std::uint32_t id, const protocol::SocketAddress& from,
                                         protocol::codec::ByteView d) {
  Unproven* u = unproven_.find(id);
  if (!u || !(u->address == from) || !UnprovenPool::opens(*u, build_, d, proof_scratch_)) return std::nullopt;
  return unproven_.take(id);
}

void Admission::forget(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d) {
  Unproven* u = unproven_.find(id);
  if (u && u->address == from && UnprovenPool::opens(*u, build_, d, proof_scratch_)) unproven_.take(id);
}

void Admission::answer_late(std::uint32_t id, const protocol::SocketAddress& from, protocol::codec::ByteView d,
                            Outbound& out) {
  Unproven* u = let_go_late_.find(id);
  if (!u || !(u->address == from) || !UnprovenPool::opens(*u, build_, d, proof_scratch_)) return;
  if (std::optional<protocol::codec::Bytes> bye = UnprovenPool::farewell(*u, disconnect::transport)) {
    out.queue(from, std::move(*bye));
  }
  let_go_late_.take(id);
}

void Admission::drop(std::uint32_t id, Outbound& out) {
  if (std::optional<Unproven> u = unproven_.take(id)) let_go(*u, out);
}

void Admission::let_go(Unproven& u, Outbound& out) {
  // A client that has spoken (its datagram made the session keys) is told;
  // a source that never answered is sent nothing past its Accept, and is
  // told only if it speaks after all.
  ++let_go_;
  if (std::optional<protocol::codec::Bytes> bye = UnprovenPool::farewell(u, disconnect::transport)) {
    out.queue(u.address, std::move(*bye));
  } else if (!u.exchanged) {
    let_go_late_.add(std::move(u));
  }
}

void Admission::expire(Instant now, Outbound& out) {
  if (now >= let_go_late_.next_expiry()) let_go_late_.expire(now);
  if (now < unproven_.next_expiry()) return;
  for (Unproven& u : unproven_.expire(now)) let_go(u, out);
}

}  // namespace tarvo2::core
