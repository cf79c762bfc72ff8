// The health of a watched stream, as agents report it and every later computation reads it.
// Pure vocabulary: depends on the standard library only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace telvora::monitor {

// Travels and is stored as its name; values outside the table print as "UNKNOWN".
enum class Health : std::int32_t {
    kConnecting = 0,
    kNoData = 1,
    kReceiving = 2,
    kStalled = 3,
    kDegraded = 4,
    kDown = 5,
};

// "CONNECTING", "NO DATA", "RECEIVING", "STALLED", "DEGRADED", "DOWN", else "UNKNOWN".
std::string_view Name(Health health);

// True for RECEIVING and DEGRADED: the stream is on air, a degraded one with defects.
bool Available(Health health);

// Exact, case-sensitive match against the names; anything else (even "UNKNOWN") is CONNECTING.
Health HealthFromName(std::string_view name);

std::ostream& operator<<(std::ostream& out, Health health);

}  // namespace telvora::monitor
