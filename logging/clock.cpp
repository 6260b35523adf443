#include "logging/clock.hpp"

#include <ctime>

namespace vlm::logging {

std::int64_t SystemSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace vlm::logging
