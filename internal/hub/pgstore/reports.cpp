// The incident list and the SLA report: the event history of a window or a month turned into
// the lists and figures operators hand to their clients. Maintenance time is cut out of every
// availability figure, but it hides no incident.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "internal/event/incident.h"
#include "internal/event/uptime.h"
#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Duration;
using platform::Result;
using platform::Status;
using platform::Time;

constexpr std::string_view kDegradedCause = "degraded";

double ratio(double available, double monitored) {
    return monitored > 0 ? available / monitored : 0;
}

// The end an incident is counted up to within a period ending at to: an open one counts up to
// to, also when its stream has gone silent.
Time countedEnd(const event::Incident& incident, Time to) {
    return incident.closed_at && *incident.closed_at < to ? incident.closed_at->ToTime() : to;
}

// The boundaries of the calendar days of [from, to) at from's wall-clock time, in the local zone:
// each day's start, then the first start at or after to (the last day's end). A day across a
// DST change lasts 23 or 25 hours. Each start is counted from from itself, and a wall time
// that the change skips (a midnight in America/Santiago) starts its day at the jump, so neither
// that day nor the following ones drift to the previous evening.
std::vector<Time> dayBounds(Time from, Time to) {
    const platform::LocalTime wall = platform::SplitLocal(from);
    std::vector<Time> bounds;
    for (int day = 0; bounds.empty() || bounds.back() < to; ++day) {
        Time start = platform::AddLocalDays(from, day);
        const platform::LocalTime got = platform::SplitLocal(start);
        if (got.hour != wall.hour || got.minute != wall.minute || got.second != wall.second) {
            const int jump =
                platform::SplitLocal(start + std::chrono::hours(24)).utc_offset - got.utc_offset;
            start += std::chrono::seconds(std::max(jump, 0));
        }
        bounds.push_back(start);
    }
    return bounds;
}

}  // namespace

Result<std::vector<IncidentRow>> Store::Incidents(const platform::Context& ctx,
                                                  const User& user,
                                                  Time since) {
    const TenantFilter filter = filterFor(user);
    std::vector<IncidentRow> rows;
    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto streams = scopedStreams(tx, filter);
        if (!streams) {
            return streams.error();
        }
        auto events = scopedEvents(tx, filter, since);
        if (!events) {
            return events.error();
        }
        for (const std::string& key : streams->order) {
            const StreamMeta& meta = streams->by_key.at(key);
            for (event::Incident& incident : event::DeriveIncidents(eventsOf(*events, key))) {
                // One that opened before since and closed after it belongs to an earlier
                // window; one still open is listed however old it is.
                if (!incident.Open() && incident.opened_at < since) {
                    continue;
                }
                rows.push_back({meta.tenant, meta.probe, meta.probe_id, meta.source_id, meta.name,
                                std::move(incident.cause_name), incident.outage,
                                std::move(incident.category), std::move(incident.detail),
                                incident.opened_at, incident.closed_at});
            }
        }
        return {};
    });
    if (!status) {
        return status.error();
    }
    std::stable_sort(rows.begin(), rows.end(), [](const IncidentRow& a, const IncidentRow& b) {
        return a.OpenedAt > b.OpenedAt;
    });
    return rows;
}

Result<SLAReport> Store::SLAReport(const platform::Context& ctx,
                                   const User& user,
                                   std::string_view tenant,
                                   Time from,
                                   Time to,
                                   Duration probe_timeout) {
    pgstore::SLAReport report;
    report.Tenant = user.IsAdmin() ? std::string(tenant) : user.Tenant;
    report.From = from;
    report.To = to;
    const Time now = this->now();

    const std::vector<Time> day_bounds = dayBounds(from, to);
    const std::size_t days = day_bounds.size() - 1;
    std::vector<double> day_available(days);
    std::vector<double> day_monitored(days);

    // A global user's report loads only the named tenant (an unknown name matches nothing).
    const TenantFilter filter = user.IsAdmin()
                                    ? TenantFilter{TenantFilter::By::kName, std::string(tenant)}
                                    : filterFor(user);

    struct AgentSums {
        ReportAgent agent;
        double available = 0;
    };
    std::vector<AgentSums> agents;
    std::unordered_map<std::string, std::size_t> agent_index;
    std::unordered_map<std::string, ReportCause> causes;
    std::vector<std::pair<Duration, IncidentRow>> incidents;

    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto scoped = loadScoped(tx, filter, from, to);
        if (!scoped) {
            return scoped.error();
        }
        const ScopedStreams& streams = scoped->streams;
        const EventsByStream& events = scoped->events;
        const WindowsByProbe& windows = scoped->windows;
        for (const std::string& key : streams.order) {
            const StreamMeta& meta = streams.by_key.at(key);
            const std::vector<event::Event>& stream_events = eventsOf(events, key);
            const std::vector<event::Window>& agent_windows = windowsOf(windows, meta.probe_id);

            Time stream_end = to;
            if (probe_timeout > Duration::zero() && now - meta.updated_at > probe_timeout &&
                meta.updated_at < to) {
                stream_end = meta.updated_at;
            }
            const event::UptimeStat uptime = event::ComputeUptimeExcluding(
                meta.source_id, stream_events, from, stream_end, agent_windows);

            const std::vector<event::UptimeStat> daily =
                dailyUptime(meta.source_id, stream_events, day_bounds, stream_end, agent_windows);
            for (std::size_t day = 0; day < days; ++day) {
                day_available[day] += daily[day].available;
                day_monitored[day] += daily[day].monitored;
            }

            ReportStream stream{meta.probe,      meta.probe_id, meta.name,
                                meta.source_id,  uptime.ratio,  uptime.DegradedRatio(),
                                uptime.monitored};
            for (event::Incident& incident : event::DeriveIncidents(stream_events)) {
                const Time counted_start = std::max(incident.opened_at.ToTime(), from);
                const Time counted_end = countedEnd(incident, to);
                if (counted_end <= counted_start) {
                    continue;
                }
                const double seconds = event::Seconds(counted_end - counted_start);
                if (incident.outage) {
                    ++stream.Outages;
                    stream.OutageSeconds += seconds;
                } else {
                    ++stream.QualityIncidents;
                }
                const std::string cause =
                    incident.category.empty() ? std::string(kDegradedCause) : incident.category;
                ReportCause& sums =
                    causes.try_emplace(cause, ReportCause{cause, 0, 0}).first->second;
                ++sums.Count;
                sums.Seconds += seconds;
                incidents.emplace_back(
                    counted_end - incident.opened_at,
                    IncidentRow{meta.tenant, meta.probe, meta.probe_id, meta.source_id, meta.name,
                                std::move(incident.cause_name), incident.outage,
                                std::move(incident.category), std::move(incident.detail),
                                incident.opened_at, incident.closed_at});
            }

            auto [found, created] = agent_index.try_emplace(meta.probe_id, agents.size());
            if (created) {
                agents.push_back({ReportAgent{meta.probe, meta.probe_id}, 0});
            }
            AgentSums& agent = agents[found->second];
            ++agent.agent.Streams;
            agent.available += uptime.available;
            agent.agent.Monitored += uptime.monitored;
            agent.agent.Outages += stream.Outages;
            agent.agent.OutageSeconds += stream.OutageSeconds;
            agent.agent.QualityIncidents += stream.QualityIncidents;

            report.Monitored += uptime.monitored;
            report.Available += uptime.available;
            report.Degraded += uptime.degraded;
            report.OutageSeconds += stream.OutageSeconds;
            report.Streams.push_back(std::move(stream));
        }
        return {};
    });
    if (!status) {
        return status.error();
    }

    report.Availability = ratio(report.Available, report.Monitored);
    report.Days.reserve(days);
    for (std::size_t day = 0; day < days; ++day) {
        report.Days.push_back(
            {day_bounds[day], ratio(day_available[day], day_monitored[day]), day_monitored[day]});
    }
    report.Agents.reserve(agents.size());
    for (AgentSums& sums : agents) {
        sums.agent.Availability = ratio(sums.available, sums.agent.Monitored);
        report.Agents.push_back(std::move(sums.agent));
    }
    report.Causes.reserve(causes.size());
    for (auto& [key, cause] : causes) {
        report.Causes.push_back(std::move(cause));
    }
    // Equal seconds have no defined order; the name makes the answer the same on every call.
    std::sort(report.Causes.begin(), report.Causes.end(),
              [](const ReportCause& a, const ReportCause& b) {
                  return a.Seconds != b.Seconds ? a.Seconds > b.Seconds : a.Category < b.Category;
              });
    std::stable_sort(report.Streams.begin(), report.Streams.end(),
                     [](const ReportStream& a, const ReportStream& b) {
                         return a.Availability < b.Availability;
                     });
    std::stable_sort(incidents.begin(), incidents.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    report.Incidents.reserve(incidents.size());
    for (auto& [length, row] : incidents) {
        report.Incidents.push_back(std::move(row));
    }
    return report;
}

}  // namespace telvora::pgstore
