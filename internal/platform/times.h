// Points in time and durations with nanosecond precision; RFC 3339 and duration notation.
// Depends on the standard library only.
#pragma once

#include <chrono>

namespace telvora::platform {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, Duration>;

}  // namespace telvora::platform
