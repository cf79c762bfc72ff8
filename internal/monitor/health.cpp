/*
 * Converts health values to names and back through one table indexed by the enum's number, so the
 * order of kNames must match the enum.
 */
#include "internal/monitor/health.h"

#include <array>
#include <ostream>

namespace telvora::monitor {
namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "CONNECTING", "NO DATA", "RECEIVING", "STALLED", "DEGRADED", "DOWN",
};

}  // namespace

std::string_view Name(Health health) {
    const auto value = static_cast<std::int32_t>(health);
    // An enum can hold a number outside its named values, so -1 or 6 must be caught before it
    // indexes the table.
    if (value < 0 || value >= static_cast<std::int32_t>(kNames.size())) {
        return "UNKNOWN";
    }
    return kNames[static_cast<std::size_t>(value)];
}

bool Available(Health health) {
    return health == Health::kReceiving || health == Health::kDegraded;
}

Health HealthFromName(std::string_view name) {
    for (std::size_t index = 0; index < kNames.size(); ++index) {
        if (kNames[index] == name) {
            return static_cast<Health>(index);
        }
    }
    return Health::kConnecting;
}

std::ostream& operator<<(std::ostream& out, Health health) { return out << Name(health); }

}  // namespace telvora::monitor
