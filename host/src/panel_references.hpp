// The opaque references that stand for addresses on the moderation page.
//
// Addresses never appear in the page. Each is shown as a reference derived
// from it with the per-process secret, and a submitted reference is turned
// back into an address only when a page of this process listed it and it has
// not been forgotten since: form text never names an address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "address.hpp"
#include "panel_records.hpp"
#include "panel_sessions.hpp"

namespace tarvo2::host::panel {

// How long a listed address reference lives.
inline constexpr std::chrono::seconds reference_life{3600};

class References {
 public:
  explicit References(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}

  // The reference of an address: 24 hex digits of SHA-256(secret ||
  // address text).
  std::string of(const protocol::IpAddress& ip) const;
  // Forgets references that no page listed for reference_life, then records
  // the view's references at `now`.
  void list(const core::panel::View& view, Instant now);

  // The listed references, held still while a form's are read.
  class Lookup {
   public:
    // The address a reference stands for, or null when none is listed.
    const protocol::IpAddress* find(std::string_view reference) const;

   private:
    friend class References;
    explicit Lookup(References& references) : lock_(references.mutex_), references_(references) {}
    std::unique_lock<std::mutex> lock_;
    const References& references_;
  };
  Lookup lookup() { return Lookup(*this); }

 private:
  struct Listed {
    protocol::IpAddress address;
    Instant last{};
  };

  std::array<std::uint8_t, 32> secret_;
  std::mutex mutex_;
  std::unordered_map<std::string, Listed> listed_;
};

}  // namespace tarvo2::host::panel
