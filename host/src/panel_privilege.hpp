// Which requests may take the place in service kept for moderators
// (reserved_in_service, panel_limits.hpp): the accept loop asks this of every
// request that has arrived before it gives the request a place.
#pragma once

#include "panel.hpp"

namespace tarvo2::host::panel {

// Whether `request` is a moderator's: a request to the moderation page that
// carries the cookie of a live signed-in session, or that presents the admin
// key (in its query, or in the form it posts). A named moderator's key is
// not looked at: telling it needs an Argon2id hash, far too slow for the
// accept loop, so such a key earns the place only once it has opened a
// session. It runs on the accept loop's thread for every request, so it
// stays cheap (a digest compare or a table look-up) and never touches the
// strikes or a session's idle time: admission still decides, on the
// request's own thread, what the request gets.
bool privileged(const Panel& panel, const HttpRequest& request);

}  // namespace tarvo2::host::panel
