// Moderation requests of the panel; the panel owner fills these in.
#include "server.hpp"

namespace tarvo2::server {

void ServerCore::moderate(panel::Request, Instant) {}

std::string ServerCore::moderated(const std::optional<std::expected<void, std::string>>&, const IpAddress&,
                                  std::string_view, std::string_view, std::string_view) {
  return {};
}

panel::View ServerCore::moderation_view(Instant) const { return {}; }

std::vector<stats::PublicGame> ServerCore::public_stats() const { return {}; }

}  // namespace tarvo2::server
