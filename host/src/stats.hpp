// The public stats document: the core's stats snapshot as JSON, with
// challenge types, challenges and activities by display name.
#pragma once

#include <string>

#include "panel_records.hpp"

namespace tarvo2::host::stats {

// The public JSON document for a snapshot.
std::string json(const core::stats::Stats& stats);

}  // namespace tarvo2::host::stats
