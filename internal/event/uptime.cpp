#include "internal/event/uptime.h"

#include <algorithm>

namespace telvora::event {
namespace {

using monitor::Health;

std::vector<const Event*> withoutInformational(const std::vector<Event>& events) {
    std::vector<const Event*> kept;
    kept.reserve(events.size());
    for (const Event& event : events) {
        if (!Informational(event.kind)) {
            kept.push_back(&event);
        }
    }
    return kept;
}

}  // namespace

double Seconds(platform::Duration span) {
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    const std::int64_t nanos = span.count();
    return static_cast<double>(nanos / kNanosPerSecond) +
           static_cast<double>(nanos % kNanosPerSecond) / 1e9;
}

UptimeStat ComputeUptime(const std::string& source,
                         const std::vector<Event>& events,
                         platform::Time from,
                         platform::Time to) {
    UptimeStat stat{.source = source, .from = from, .to = to};
    if (to <= from) {
        return stat;
    }
    const std::vector<const Event*> kept = withoutInformational(events);
    for (std::size_t index = 0; index < kept.size(); ++index) {
        const Event& event = *kept[index];
        if (Boundary(event.kind)) {
            continue;
        }
        // Event times may lie centuries away; clamped, they clip to the window just the same.
        const platform::Time end = index + 1 < kept.size() ? kept[index + 1]->at.ToTime() : to;
        const platform::Time clipped_start = std::max(event.at.ToTime(), from);
        const platform::Time clipped_end = std::min(end, to);
        if (clipped_end <= clipped_start) {
            continue;
        }
        const double seconds = Seconds(clipped_end - clipped_start);
        stat.monitored += seconds;
        if (event.to == Health::kReceiving || event.to == Health::kDegraded) {
            stat.available += seconds;
        }
        if (event.to == Health::kDegraded) {
            stat.degraded += seconds;
        }
    }
    if (stat.monitored > 0) {
        stat.ratio = stat.available / stat.monitored;
    }
    return stat;
}

UptimeStat ComputeUptimeExcluding(const std::string& source,
                                  const std::vector<Event>& events,
                                  platform::Time from,
                                  platform::Time to,
                                  const std::vector<Window>& excluded) {
    if (excluded.empty()) {
        return ComputeUptime(source, events, from, to);
    }
    UptimeStat stat{.source = source, .from = from, .to = to};
    for (const Window& gap : Complement(from, to, excluded)) {
        const UptimeStat part = ComputeUptime(source, events, gap.from, gap.to);
        stat.monitored += part.monitored;
        stat.available += part.available;
        stat.degraded += part.degraded;
    }
    if (stat.monitored > 0) {
        stat.ratio = stat.available / stat.monitored;
    }
    return stat;
}

}  // namespace telvora::event
