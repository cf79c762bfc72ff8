/*
 * Turns one stream's event history into monitored, available and degraded time. Informational
 * events are dropped first; each remaining event then holds its health until the next one, and
 * that segment is clipped to the window or to each gap the exclusions leave. The sums stay exact
 * durations until StatOf converts them to seconds and forms the ratio. Nothing here sorts the
 * events, so they have to arrive in ascending time order.
 */
#include "internal/event/uptime.h"

#include <algorithm>

namespace telvora::event {
namespace {

using monitor::Health;

// The pointers refer into the caller's events and must not outlive them. Markers go before
// segments are formed, since a marker at 20 s would otherwise end the segment begun at 0 s and
// impose its own health.
std::vector<const Event*> withoutInformational(std::span<const Event> events) {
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
    // Whole seconds and remainder are converted apart to keep precision: 1,234,567,890,123 ns
    // becomes 1234 + 0.567890123.
    return static_cast<double>(nanos / kNanosPerSecond) +
           static_cast<double>(nanos % kNanosPerSecond) / 1e9;
}

namespace {

// The spans of one gap of the analysis window.
void addSpans(const std::vector<const Event*>& kept,
              platform::Time from,
              platform::Time to,
              UptimeSpans& spans) {
    if (to <= from) {
        return;
    }
    for (std::size_t index = 0; index < kept.size(); ++index) {
        const Event& event = *kept[index];
        // The time from a stop or removal to the next event is not monitored.
        if (Boundary(event.kind)) {
            // The boundary event still closes the segment before it, which reads this event's time
            // through index + 1.
            continue;
        }
        // Event times may lie centuries away; clamped, they clip to the window just the same.
        const platform::Time end = index + 1 < kept.size() ? kept[index + 1]->at.ToTime() : to;
        // With a window of 0 to 100 s, a segment from -50 to 40 s clips to 0 to 40 s; one wholly
        // outside ends no later than it starts and is skipped.
        const platform::Time clipped_start = std::max(event.at.ToTime(), from);
        const platform::Time clipped_end = std::min(end, to);
        if (clipped_end <= clipped_start) {
            continue;
        }
        const platform::Duration span = clipped_end - clipped_start;
        spans.monitored += span;
        if (event.to == Health::kReceiving || event.to == Health::kDegraded) {
            spans.available += span;
        }
        if (event.to == Health::kDegraded) {
            spans.degraded += span;
        }
    }
}

}  // namespace

UptimeSpans ComputeUptimeSpans(std::span<const Event> events,
                               platform::Time from,
                               platform::Time to,
                               const std::vector<Window>& excluded) {
    UptimeSpans spans;
    if (to <= from) {
        return spans;
    }
    const std::vector<const Event*> kept = withoutInformational(events);
    // Complement would return the whole window here, so this path only spares its copy and sort.
    if (excluded.empty()) {
        addSpans(kept, from, to, spans);
        return spans;
    }
    // Excluded time is neither monitored nor available: only the gaps between windows count.
    for (const Window& gap : Complement(from, to, excluded)) {
        addSpans(kept, gap.from, gap.to, spans);
    }
    return spans;
}

UptimeStat StatOf(const std::string& source,
                  platform::Time from,
                  platform::Time to,
                  const UptimeSpans& spans) {
    UptimeStat stat{.source = source, .from = from, .to = to};
    stat.monitored = Seconds(spans.monitored);
    stat.available = Seconds(spans.available);
    stat.degraded = Seconds(spans.degraded);
    // With nothing monitored the ratio keeps its default 0 instead of becoming 0 / 0, a NaN.
    if (stat.monitored > 0) {
        stat.ratio = stat.available / stat.monitored;
    }
    return stat;
}

UptimeStat ComputeUptime(const std::string& source,
                         const std::vector<Event>& events,
                         platform::Time from,
                         platform::Time to) {
    return StatOf(source, from, to, ComputeUptimeSpans(events, from, to, {}));
}

UptimeStat ComputeUptimeExcluding(const std::string& source,
                                  const std::vector<Event>& events,
                                  platform::Time from,
                                  platform::Time to,
                                  const std::vector<Window>& excluded) {
    return StatOf(source, from, to, ComputeUptimeSpans(events, from, to, excluded));
}

}  // namespace telvora::event
