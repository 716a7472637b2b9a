/*
 * Turns addresses into references that show no address, and maps them back. of hashes a secret
 * followed by the address text; list records every address a page shows and drops those unseen for
 * reference_life; Lookup::find turns a posted reference back into its address, or null.
 */
#include "panel_references.hpp"

#include <span>

#include "ascii.hpp"
#include "crypto.hpp"

namespace tarvo2::host::panel {

std::string References::of(const protocol::IpAddress& ip) const {
  std::string text = ip.to_string();
  protocol::codec::Bytes input(secret_.begin(), secret_.end());
  input.insert(input.end(), text.begin(), text.end());
  protocol::crypto::Digest d = protocol::crypto::sha256(input);
  // Twelve digest bytes give 24 hex characters; the same address and secret always give the same
  // reference.
  return tarvo2::text::to_hex(std::span(d).first(12));
}

void References::list(const core::panel::View& view, Instant now) {
  std::lock_guard lock(mutex_);
  std::erase_if(listed_, [&](const auto& e) { return now - e.second.last >= reference_life; });
  auto record = [&](const protocol::IpAddress& ip) { listed_[of(ip)] = Listed{ip, now}; };
  for (const core::panel::Player& p : view.players) record(p.address);
  for (const core::panel::Entry& e : view.shadowbans) record(e.first);
  for (const core::panel::Entry& e : view.ip_bans) record(e.first);
}

const protocol::IpAddress* References::Lookup::find(std::string_view reference) const {
  auto it = references_.listed_.find(std::string(reference));
  return it == references_.listed_.end() ? nullptr : &it->second.address;
}

}  // namespace tarvo2::host::panel
