// Half-open time intervals and what remains of an interval once some are cut out of it.
#pragma once

#include <vector>

#include "internal/platform/times.h"

namespace telvora::event {

// [from, to): contains from, not to. An excluded period (a maintenance window) or a piece of an
// analysis window left after exclusion.
struct Window {
    platform::Time from{};
    platform::Time to{};

    friend bool operator==(const Window&, const Window&) = default;
};

// The parts of [from, to) covered by none of the windows, in time order. Overlapping and nested
// windows merge; windows outside [from, to) and windows that end before they start are ignored.
// The input is not modified.
std::vector<Window> Complement(platform::Time from,
                               platform::Time to,
                               const std::vector<Window>& windows);

}  // namespace telvora::event
