#include "system_error.hpp"

#include <system_error>

namespace tarvo2::text {

// The generic category's message is strerror's text, fetched thread-safely.
std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace tarvo2::text
