// The fleet view and its trends, and the scoped loaders that the reports share. Each read is
// three statements in one transaction (streams, events, windows) whatever the number of
// streams; incidents and uptime are derived in memory.
#include <algorithm>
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

// "{tenant:x}" marks where the explicit tenant condition on alias x goes (see withTenant). The
// agent id breaks ties between equally named agents, so the order is stable between calls.
constexpr std::string_view kScopedStreams = R"sql(
SELECT s.probe_id::text, s.tenant_id::text, t.name, p.name, s.source_id, s.name, s.uri, s.health,
       s.mbps, s.updated_at
FROM streams s
JOIN tenants t ON t.id = s.tenant_id
JOIN probes p ON p.id = s.probe_id
WHERE true {tenant:s}
ORDER BY t.name, p.name, s.source_id, s.probe_id)sql";

// Only events of streams that have a stream row are ever used, so the state in force at $1 is
// taken per stream row: one backward probe of the health index each, instead of a scan of every
// older event. Markers (audio silence, SCTE-35) carry no health, so the state in force is the
// last event before $1 that is not one: a marker after an outage must not hide it. No ORDER BY:
// each stream's list is put in order in memory, which costs far less than sorting the whole result
// on the server (a month of a fleet spills to disk there). The state in force comes first and the
// rest mostly in insertion order, so the lists rarely need it.
constexpr std::string_view kScopedEvents = R"sql(
SELECT last.source_id, last.kind, last.from_state, last.to_state, last.detail, last.category,
       last.at, last.id, last.probe_id::text
FROM streams s
CROSS JOIN LATERAL (
    SELECT e.source_id, e.kind, e.from_state, e.to_state, e.detail, e.category, e.at, e.id,
           e.probe_id
    FROM events e
    WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at < $1
      AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
    ORDER BY e.at DESC, e.id DESC
    LIMIT 1
) last
WHERE true {tenant:s}
UNION ALL
SELECT e.source_id, e.kind, e.from_state, e.to_state, e.detail, e.category, e.at, e.id,
       e.probe_id::text
FROM events e
WHERE e.at >= $1 {tenant:e})sql";

// A window without an agent covers every agent of its tenant.
constexpr std::string_view kScopedWindows = R"sql(
SELECT p.id::text, m.starts_at, m.ends_at
FROM maintenance m
JOIN probes p ON p.tenant_id = m.tenant_id AND (m.probe_id IS NULL OR m.probe_id = p.id)
WHERE m.ends_at > $1 AND m.starts_at < $2 {tenant:m}
ORDER BY m.starts_at, m.id)sql";

constexpr std::string_view kMarker = "{tenant:";

// The stream's analysis ends at its last update when its agent has been silent for longer than
// probe_timeout: the silence counts neither as monitored nor as unavailable.
Time windowEnd(Time now, Time updated_at, Duration probe_timeout) {
    if (probe_timeout > Duration::zero() && now - updated_at > probe_timeout) {
        return updated_at;
    }
    return now;
}

double ratio(double available, double monitored) {
    return monitored > 0 ? available / monitored : 0;
}

}  // namespace

void Store::SetClock(std::shared_ptr<const platform::Clock> clock) { clock_ = std::move(clock); }

Store::TenantFilter Store::filterFor(const User& user) {
    if (user.IsAdmin()) {
        return {};
    }
    return {TenantFilter::By::kID, user.TenantID};
}

std::string Store::withTenant(std::string_view sql,
                              const TenantFilter& filter,
                              std::vector<pg::Param>& params) {
    std::string condition_head;
    std::string condition_tail;
    if (filter.by != TenantFilter::By::kAny) {
        params.emplace_back(filter.value);
        const std::string param = "$" + std::to_string(params.size());
        condition_head = " AND ";
        condition_tail = filter.by == TenantFilter::By::kID
                             ? ".tenant_id = " + param + "::uuid"
                             : ".tenant_id = (SELECT id FROM tenants WHERE name = " + param + ")";
    }
    std::string out;
    std::size_t at = 0;
    for (std::size_t open = sql.find(kMarker); open != std::string_view::npos;
         open = sql.find(kMarker, at)) {
        const std::size_t close = sql.find('}', open);
        out.append(sql.substr(at, open - at));
        if (!condition_head.empty()) {
            const std::string_view alias =
                sql.substr(open + kMarker.size(), close - open - kMarker.size());
            out.append(condition_head).append(alias).append(condition_tail);
        }
        at = close + 1;
    }
    out.append(sql.substr(at));
    return out;
}

std::string Store::streamKey(std::string_view probe_id, std::string_view source_id) {
    std::string key;
    key.reserve(probe_id.size() + 1 + source_id.size());
    key.append(probe_id).push_back('\0');
    key.append(source_id);
    return key;
}

const std::vector<event::Event>& Store::eventsOf(const EventsByStream& events,
                                                 const std::string& key) {
    static const std::vector<event::Event> kNone;
    const auto found = events.find(key);
    return found == events.end() ? kNone : found->second;
}

const std::vector<event::Window>& Store::windowsOf(const WindowsByProbe& windows,
                                                   const std::string& probe_id) {
    static const std::vector<event::Window> kNone;
    const auto found = windows.find(probe_id);
    return found == windows.end() ? kNone : found->second;
}

Result<Store::ScopedStreams> Store::scopedStreams(pg::Tx& tx, const TenantFilter& filter) {
    std::vector<pg::Param> params;
    const std::string sql = withTenant(kScopedStreams, filter, params);
    auto rows = tx.Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    ScopedStreams streams;
    streams.order.reserve(rows->Size());
    for (const pg::Row& row : *rows) {
        StreamMeta meta;
        if (Status scanned =
                row.Scan(meta.probe_id, meta.tenant_id, meta.tenant, meta.probe, meta.source_id,
                         meta.name, meta.uri, meta.health, meta.mbps, meta.updated_at);
            !scanned) {
            return scanned.error();
        }
        std::string key = streamKey(meta.probe_id, meta.source_id);
        streams.order.push_back(key);
        streams.by_key.emplace(std::move(key), std::move(meta));
    }
    return streams;
}

Result<Store::EventsByStream> Store::scopedEvents(pg::Tx& tx,
                                                  const TenantFilter& filter,
                                                  Time since) {
    std::vector<pg::Param> params{since};
    const std::string sql = withTenant(kScopedEvents, filter, params);
    auto rows = tx.Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    EventsByStream events;
    // Rows of one stream mostly come together, so the list of the previous row is tried first.
    std::string key;
    std::string previous_key;
    std::vector<event::Event>* list = nullptr;
    for (const pg::Row& row : *rows) {
        event::Event ev;
        if (Status scanned = row.Scan(ev.source_id, ev.kind_name, ev.from_name, ev.to_name,
                                      ev.detail, ev.category, ev.at, ev.id);
            !scanned) {
            return scanned.error();
        }
        ev.kind = event::KindFromName(ev.kind_name);
        ev.from = monitor::HealthFromName(ev.from_name);
        ev.to = monitor::HealthFromName(ev.to_name);
        key.assign(row.Text(8)).push_back('\0');
        key.append(ev.source_id);
        if (list == nullptr || key != previous_key) {
            list = &events[key];
            previous_key = key;
        }
        list->push_back(std::move(ev));
    }
    const auto earlier = [](const event::Event& a, const event::Event& b) {
        return a.at != b.at ? a.at < b.at : a.id < b.id;
    };
    for (auto& [stream, stream_events] : events) {
        if (!std::is_sorted(stream_events.begin(), stream_events.end(), earlier)) {
            std::sort(stream_events.begin(), stream_events.end(), earlier);
        }
    }
    return events;
}

Result<Store::WindowsByProbe> Store::scopedWindows(pg::Tx& tx,
                                                   const TenantFilter& filter,
                                                   Time from,
                                                   Time to) {
    std::vector<pg::Param> params{from, to};
    const std::string sql = withTenant(kScopedWindows, filter, params);
    auto rows = tx.Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    WindowsByProbe windows;
    std::string probe_id;
    for (const pg::Row& row : *rows) {
        event::Window window;
        if (Status scanned = row.Scan(probe_id, window.from, window.to); !scanned) {
            return scanned.error();
        }
        windows[probe_id].push_back(window);
    }
    return windows;
}

double Store::coverage(Time from, Time to, double monitored) {
    const double span = event::Seconds(to - from);
    if (span <= 0) {
        return 0;
    }
    return std::min(monitored / span, 1.0);
}

bool Store::inWindow(const std::vector<event::Window>& windows, Time t) {
    return std::any_of(windows.begin(), windows.end(),
                       [t](const event::Window& w) { return w.from <= t && t < w.to; });
}

std::vector<event::UptimeStat> Store::dailyUptime(const std::string& source,
                                                  const std::vector<event::Event>& events,
                                                  const std::vector<Time>& bounds,
                                                  Time end,
                                                  const std::vector<event::Window>& windows) {
    // The slices are cut from light copies of the events that carry a health: only the time,
    // kind and health matter to uptime, and the days copy them many times over.
    std::vector<event::Event> history;
    history.reserve(events.size());
    for (const event::Event& e : events) {
        const event::Kind kind = event::KindOf(e);
        if (!event::Informational(kind)) {
            event::Event& light = history.emplace_back();
            light.kind = kind;
            light.to = e.to;
            // Clamped once here rather than in every comparison below; the bounds lie within
            // the clamping range.
            light.at = e.at.ToTime();
        }
    }
    const auto at_or_before = [](Time t, const event::Event& e) { return t < e.at; };
    const auto before = [](const event::Event& e, Time t) { return e.at < t; };

    std::vector<event::UptimeStat> days;
    days.reserve(bounds.empty() ? 0 : bounds.size() - 1);
    std::vector<event::Event> slice;
    for (std::size_t day = 0; day + 1 < bounds.size(); ++day) {
        const Time from = bounds[day];
        const Time to = std::min(bounds[day + 1], end);
        if (to <= from) {
            days.push_back({source, from, to});
            continue;
        }
        // From the last event at or before from (the state in force) to the last before to:
        // earlier segments end by from, and the last one runs to `to` either way.
        auto first = std::upper_bound(history.begin(), history.end(), from, at_or_before);
        if (first != history.begin()) {
            --first;
        }
        const auto last = std::lower_bound(first, history.end(), to, before);
        slice.assign(first, last);
        days.push_back(event::ComputeUptimeExcluding(source, slice, from, to, windows));
    }
    return days;
}

Result<Store::Scoped> Store::loadScoped(pg::Tx& tx,
                                        const TenantFilter& filter,
                                        Time since,
                                        Time to) {
    auto streams = scopedStreams(tx, filter);
    if (!streams) {
        return streams.error();
    }
    auto events = scopedEvents(tx, filter, since);
    if (!events) {
        return events.error();
    }
    auto windows = scopedWindows(tx, filter, since, to);
    if (!windows) {
        return windows.error();
    }
    return Scoped{std::move(*streams), std::move(*events), std::move(*windows)};
}

Result<std::vector<FleetStream>> Store::Fleet(const platform::Context& ctx,
                                              const User& user,
                                              Time since,
                                              Duration probe_timeout) {
    const Time now = this->now();
    const TenantFilter filter = filterFor(user);
    std::vector<FleetStream> fleet;
    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto scoped = loadScoped(tx, filter, since, now);
        if (!scoped) {
            return scoped.error();
        }
        const ScopedStreams& streams = scoped->streams;
        const EventsByStream& events = scoped->events;
        const WindowsByProbe& windows = scoped->windows;
        fleet.reserve(streams.order.size());
        for (const std::string& key : streams.order) {
            const StreamMeta& meta = streams.by_key.at(key);
            const std::vector<event::Event>& stream_events = eventsOf(events, key);
            const std::vector<event::Window>& agent_windows = windowsOf(windows, meta.probe_id);
            const Time end = windowEnd(now, meta.updated_at, probe_timeout);
            const event::UptimeStat uptime = event::ComputeUptimeExcluding(
                meta.source_id, stream_events, since, end, agent_windows);

            FleetStream row;
            for (const event::Incident& incident : event::DeriveIncidents(stream_events)) {
                if (incident.Open()) {
                    ++(incident.outage ? row.OpenIncidents : row.OpenQuality);
                }
            }
            row.TenantID = meta.tenant_id;
            row.Tenant = meta.tenant;
            row.Probe = meta.probe;
            row.ProbeID = meta.probe_id;
            row.SourceID = meta.source_id;
            row.Name = meta.name;
            row.URI = meta.uri;
            row.Health = meta.health;
            row.Mbps = meta.mbps;
            row.UpdatedAt = meta.updated_at;
            row.UptimeRatio = uptime.ratio;
            row.DegradedRatio = uptime.DegradedRatio();
            row.HasUptime = uptime.monitored > 0;
            row.Coverage = coverage(since, now, uptime.monitored);
            row.Maintenance = inWindow(agent_windows, now);
            fleet.push_back(std::move(row));
        }
        return {};
    });
    if (!status) {
        return status.error();
    }
    return fleet;
}

Result<Trend> Store::FleetTrend(const platform::Context& ctx,
                                const User& user,
                                int days,
                                Duration probe_timeout,
                                std::string_view probe) {
    constexpr Duration kDay = std::chrono::hours(24);
    const Time now = this->now();
    const Time start = now - days * kDay;
    // Rolling 24-hour days ending now: no time zone enters the trend.
    std::vector<Time> bounds;
    for (int day = 0; day <= days; ++day) {
        bounds.push_back(start + day * kDay);
    }
    const TenantFilter filter = filterFor(user);

    struct Sums {
        std::vector<double> available;
        std::vector<double> monitored;
    };
    const auto size = static_cast<std::size_t>(days);
    Sums fleet{std::vector<double>(size), std::vector<double>(size)};
    // Keyed by agent id: agent names are not unique, even within a tenant.
    std::unordered_map<std::string, std::size_t> agent_index;
    std::vector<Sums> agent_sums;
    Trend trend;

    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto scoped = loadScoped(tx, filter, start, now);
        if (!scoped) {
            return scoped.error();
        }
        const ScopedStreams& streams = scoped->streams;
        const EventsByStream& events = scoped->events;
        const WindowsByProbe& windows = scoped->windows;
        for (const std::string& key : streams.order) {
            const StreamMeta& meta = streams.by_key.at(key);
            if (!probe.empty() && probe != meta.probe_id) {
                continue;
            }
            const Time end = windowEnd(now, meta.updated_at, probe_timeout);
            auto [found, created] = agent_index.try_emplace(meta.probe_id, agent_sums.size());
            if (created) {
                agent_sums.push_back({std::vector<double>(size), std::vector<double>(size)});
                trend.Agents.push_back({meta.tenant, meta.probe, meta.probe_id, {}});
            }
            Sums& agent = agent_sums[found->second];
            const std::vector<event::UptimeStat> uptime =
                dailyUptime(meta.source_id, eventsOf(events, key), bounds, end,
                            windowsOf(windows, meta.probe_id));
            for (std::size_t day = 0; day < size; ++day) {
                agent.available[day] += uptime[day].available;
                agent.monitored[day] += uptime[day].monitored;
                fleet.available[day] += uptime[day].available;
                fleet.monitored[day] += uptime[day].monitored;
            }
        }
        return {};
    });
    if (!status) {
        return status.error();
    }

    const auto toDays = [](const Sums& sums) {
        std::vector<TrendDay> out;
        out.reserve(sums.monitored.size());
        for (std::size_t day = 0; day < sums.monitored.size(); ++day) {
            out.push_back({ratio(sums.available[day], sums.monitored[day]), sums.monitored[day]});
        }
        return out;
    };
    trend.Fleet = toDays(fleet);
    for (std::size_t agent = 0; agent < trend.Agents.size(); ++agent) {
        trend.Agents[agent].Days = toDays(agent_sums[agent]);
    }
    return trend;
}

void WriteJson(platform::JsonWriter& writer, const FleetStream& stream) {
    writer.BeginObject();
    writer.Key("tenant_id").String(stream.TenantID);
    writer.Key("tenant").String(stream.Tenant);
    writer.Key("probe").String(stream.Probe);
    writer.Key("probe_id").String(stream.ProbeID);
    writer.Key("source").String(stream.SourceID);
    if (!stream.Name.empty()) {
        writer.Key("name").String(stream.Name);
    }
    if (!stream.URI.empty()) {
        writer.Key("uri").String(stream.URI);
    }
    writer.Key("health").String(stream.Health);
    writer.Key("mbps").Double(stream.Mbps);
    writer.Key("updated_at").TimeValue(stream.UpdatedAt);
    writer.Key("uptime_ratio").Double(stream.UptimeRatio);
    writer.Key("degraded_ratio").Double(stream.DegradedRatio);
    writer.Key("has_uptime").Bool(stream.HasUptime);
    writer.Key("coverage").Double(stream.Coverage);
    writer.Key("open_incidents").Int(stream.OpenIncidents);
    writer.Key("open_quality").Int(stream.OpenQuality);
    if (stream.Maintenance) {
        writer.Key("maintenance").Bool(true);
    }
    writer.Key("stale").Bool(stream.Stale);
    writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const TrendDay& day) {
    writer.BeginObject();
    writer.Key("ratio").Double(day.Ratio);
    writer.Key("monitored_seconds").Double(day.Monitored);
    writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const AgentTrend& agent) {
    writer.BeginObject();
    writer.Key("tenant").String(agent.Tenant);
    writer.Key("probe").String(agent.Probe);
    writer.Key("probe_id").String(agent.ProbeID);
    writer.Key("days").BeginArray();
    for (const TrendDay& day : agent.Days) {
        WriteJson(writer, day);
    }
    writer.EndArray();
    writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const IncidentRow& row) {
    writer.BeginObject();
    writer.Key("tenant").String(row.Tenant);
    writer.Key("probe").String(row.Probe);
    writer.Key("probe_id").String(row.ProbeID);
    writer.Key("source").String(row.SourceID);
    if (!row.Name.empty()) {
        writer.Key("name").String(row.Name);
    }
    writer.Key("cause").String(row.Cause);
    writer.Key("outage").Bool(row.Outage);
    if (!row.Category.empty()) {
        writer.Key("category").String(row.Category);
    }
    if (!row.Detail.empty()) {
        writer.Key("detail").String(row.Detail);
    }
    writer.Key("opened_at").String(platform::FormatRFC3339(row.OpenedAt));
    if (row.ClosedAt) {
        writer.Key("closed_at").String(platform::FormatRFC3339(*row.ClosedAt));
    }
    writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const Maintenance& window) {
    writer.BeginObject();
    writer.Key("id").String(window.ID);
    writer.Key("tenant").String(window.Tenant);
    if (!window.ProbeID.empty()) {
        writer.Key("probe_id").String(window.ProbeID);
    }
    if (!window.Probe.empty()) {
        writer.Key("probe").String(window.Probe);
    }
    writer.Key("starts_at").TimeValue(window.StartsAt);
    writer.Key("ends_at").TimeValue(window.EndsAt);
    if (!window.Note.empty()) {
        writer.Key("note").String(window.Note);
    }
    if (!window.CreatedBy.empty()) {
        writer.Key("created_by").String(window.CreatedBy);
    }
    writer.Key("created_at").TimeValue(window.CreatedAt);
    writer.EndObject();
}

}  // namespace telvora::pgstore
