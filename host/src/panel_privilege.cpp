#include "panel_privilege.hpp"

namespace tarvo2::host::panel {

namespace {

// The first `key` field of a query or form text is the admin key.
bool presents_admin_key(const Panel& panel, std::string_view text) {
  for (const auto& [name, value] : fields(text)) {
    if (name == "key") return !value.empty() && panel.access.moderators->admin_key(value);
  }
  return false;
}

}  // namespace

bool privileged(const Panel& panel, const HttpRequest& request) {
  if (request.path != panel_path) return false;
  if (panel.access.sessions.alive(cookie_value(request.marks.cookie), panel.clock(), panel.access.session_idle))
    return true;
  if (presents_admin_key(panel, request.query)) return true;
  return request.method == "POST" && presents_admin_key(panel, request.body);
}

}  // namespace tarvo2::host::panel
