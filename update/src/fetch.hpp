// HTTPS fetches from the release host.
//
// Two request profiles share one user agent: small fetches read a whole
// body into memory under a byte limit and a 20 s limit on the whole request;
// the download streams a release archive to a file through a running
// SHA-256 (15 s to connect, 30 s to the response head, 1800 s for the
// body). Only https is spoken, also after redirects (at most 10), and the
// server certificate is always verified.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo2::update::fetch {

inline constexpr std::size_t manifest_limit = 65536;
inline constexpr std::size_t signature_limit = 1024;

// Called with the number of bytes received so far after every block.
using Progress = std::function<void(std::uint64_t received)>;

// Release addresses on `host` (an HTTPS origin) for `repository` (owner/name).
std::string manifest_address(std::string_view host, std::string_view repository);
std::string signature_address(std::string_view host, std::string_view repository, std::string_view version);
std::string archive_address(std::string_view host, std::string_view repository, std::string_view version,
                            std::string_view file);

class Client {
 public:
  // `ca_file`, when not empty, replaces the system's trusted roots with the
  // certificates of that file (used to trust a test server's certificate).
  explicit Client(std::string user_agent, std::string ca_file = {});

  const std::string& user_agent() const { return user_agent_; }

  // GETs `address` and returns its body; a body longer than `limit` bytes
  // fails. Errors read "{address}: {error}".
  std::expected<std::vector<std::uint8_t>, std::string> small(const std::string& address, std::size_t limit) const;

  // GETs `address` into `destination` (created or truncated, bits 0666
  // before the umask, forced to disk at the end) and returns the SHA-256 of
  // the body. The body must be exactly `size` bytes. The destination is
  // left in place on failure; the caller removes it.
  std::expected<std::array<std::uint8_t, 32>, std::string> download(const std::string& address,
                                                                    const std::filesystem::path& destination,
                                                                    std::uint64_t size, const Progress& progress) const;

 private:
  std::string user_agent_;
  std::string ca_file_;
};

}  // namespace tarvo2::update::fetch
