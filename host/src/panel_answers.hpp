// The loop's answers to the moderation panel's requests: views and stats
// from the core, and actions carried out on the ban lists of the server
// folder, which are written back before the action is answered.
#pragma once

#include "channel.hpp"
#include "core.hpp"
#include "panel_request.hpp"
#include "server_folder.hpp"

namespace tarvo2::host {

// One panel request. An action works on the lists as they are on disk, and
// the lists it changes are written back before it is answered.
void answer_panel_request(ServerFolder& folder, core::ServerCore& core, panel::Request&& request, core::Instant now);
// Every request the panel has queued, in order.
void answer_panel_requests(channel::Receiver<panel::Request>& requests, ServerFolder& folder, core::ServerCore& core,
                           core::Instant now);

}  // namespace tarvo2::host
