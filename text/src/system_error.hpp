// The system's description of an errno value.
#pragma once

#include <string>

namespace tarvo2::text {

// The text strerror gives for `error` ("No such file or directory").
std::string errno_text(int error);

}  // namespace tarvo2::text
