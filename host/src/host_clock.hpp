// The clock the host keeps time by: the core's steady clock, so that what
// the loop hands the core and what the panel, the metrics and the side
// threads measure are on one time line.
#pragma once

#include "limits.hpp"

namespace tarvo2::host {

using Clock = core::Clock;
using Instant = core::Instant;

}  // namespace tarvo2::host
