#include "panel_privilege.hpp"

namespace tarvo2::panel {

namespace {

// The panel key presented in the query: the first `key` field matches it.
bool presents_key(const Panel& panel, std::string_view query) {
  if (!panel.key) return false;
  for (const auto& [name, value] : fields(query)) {
    if (name == "key") return !value.empty() && panel.key->matches(std::string_view(value));
  }
  return false;
}

}  // namespace

bool privileged(const Panel& panel, const HttpRequest& request) {
  if (request.path != panel_path) return false;
  return presents_key(panel, request.query);
}

}  // namespace tarvo2::panel
