// Which requests may take the place in service kept for moderators
// (reserved_in_service, panel.hpp): the accept loop asks this of every
// request that has arrived before it gives the request a place.
#pragma once

#include "panel.hpp"

namespace tarvo2::panel {

// Whether `request` is a moderator's: today a request to the moderation page
// that presents the panel key. It runs on the accept loop's thread for every
// request, so it must stay cheap (a digest compare or a table look-up, never
// a slow key derivation) and must not touch the strikes: admission still
// decides, on the request's own thread, what the request gets.
bool privileged(const Panel& panel, const HttpRequest& request);

}  // namespace tarvo2::panel
