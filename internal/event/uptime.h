// Uptime: seconds monitored, available and degraded of one stream within a window, derived on
// demand from its event history. Pure: no storage, no clock.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/event/window.h"
#include "internal/event/wire.h"
#include "internal/platform/times.h"

namespace telvora::event {

struct UptimeStat {
    std::string source;
    platform::Time from{};  // the window asked for, also when parts of it were excluded
    platform::Time to{};
    double monitored = 0;  // seconds in which the health was known
    double available = 0;  // part of monitored spent RECEIVING or DEGRADED
    double degraded = 0;   // part of available spent DEGRADED
    double ratio = 0;      // available / monitored, 0 when nothing was monitored

    // degraded / monitored, 0 when nothing was monitored.
    double DegradedRatio() const { return monitored > 0 ? degraded / monitored : 0; }
};

// A span as whole seconds plus the remaining nanoseconds over 10^9.
double Seconds(platform::Duration span);

// The sums of an uptime computation as exact spans. The spans of adjacent windows add up to those
// of their union, in any order and however the windows are cut, so figures put together from
// pieces (days, summaries) are the very figures of the whole; sums of seconds as doubles would
// differ in their last digits.
struct UptimeSpans {
    platform::Duration monitored{};
    platform::Duration available{};
    platform::Duration degraded{};

    UptimeSpans& operator+=(const UptimeSpans& other) {
        monitored += other.monitored;
        available += other.available;
        degraded += other.degraded;
        return *this;
    }
    friend bool operator==(const UptimeSpans&, const UptimeSpans&) = default;
};

// The spans of ComputeUptimeExcluding (an empty excluded list excludes nothing).
UptimeSpans ComputeUptimeSpans(std::span<const Event> events,
                               platform::Time from,
                               platform::Time to,
                               const std::vector<Window>& excluded);

// The figures of the spans over [from, to), in seconds, with their ratio.
UptimeStat StatOf(const std::string& source,
                  platform::Time from,
                  platform::Time to,
                  const UptimeSpans& spans);

// The events are those of one stream in ascending time order (not sorted here) and should include
// the last event before from, so the state at the start is known. Time before the first event and
// from a stop or remove to the next event is not monitored; after the last event its health holds
// up to to.
UptimeStat ComputeUptime(const std::string& source,
                         const std::vector<Event>& events,
                         platform::Time from,
                         platform::Time to);

// As ComputeUptime, with the excluded windows cut out of both numerator and denominator.
UptimeStat ComputeUptimeExcluding(const std::string& source,
                                  const std::vector<Event>& events,
                                  platform::Time from,
                                  platform::Time to,
                                  const std::vector<Window>& excluded);

}  // namespace telvora::event
