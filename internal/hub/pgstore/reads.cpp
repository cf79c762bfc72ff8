// The fleet view and its trends, and the scoped loaders that the reports share. Each read is
// three statements in one transaction (streams, events, windows) whatever the number of
// streams; incidents and uptime are derived in memory.
#include <algorithm>
#include <optional>
#include <span>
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

// The events that a read derives from, one stream after another: per stream row, the state in
// force at $1 (the last event before it that carries a health; a marker after an outage must not
// hide it), found by one backward probe of the health index, then the stream's events from $1 on.
// Markers (audio silence, SCTE-35) carry no health and change no figure, so they are left out.
// Events from $2 on are read only where an incident may be open at $2 (the last event before it
// closes none), and only up to the stream's first closing event (a return to RECEIVING, a stop
// or a removal), which ends that incident; 'infinity' reads them all.
// The streams ($3, $4) are the read's own, each named in its rows by its place in that list,
// which costs both ends less than its ids. Each is one lateral read of the health index, its
// rows sorted apart: the server sends each stream as soon as it is read, with no sort of the
// whole window, so the client derives a stream and drops it while the next one is read, and
// never holds the window's events together.
constexpr std::string_view kStreamEvents = R"sql(
SELECT e.kind, e.to_state, e.detail, e.category, e.at, s.place
FROM unnest($3::uuid[], $4::text[]) WITH ORDINALITY s(probe_id, source_id, place)
CROSS JOIN LATERAL (
    (SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
     FROM events e
     WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at < $1
       AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
     ORDER BY e.at DESC, e.id DESC
     LIMIT 1)
    UNION ALL
    SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
    FROM events e
    WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at >= $1 AND e.at < $2
      AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
    UNION ALL
    SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
    FROM (SELECT b.kind, b.to_state
          FROM events b
          WHERE b.probe_id = s.probe_id AND b.source_id = s.source_id AND b.at < $2
            AND b.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
          ORDER BY b.at DESC, b.id DESC
          LIMIT 1) before
    LEFT JOIN LATERAL (
        SELECT c.at, c.id
        FROM events c
        WHERE c.probe_id = s.probe_id AND c.source_id = s.source_id AND c.at >= $2
          AND c.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
          AND (c.kind IN ('stop', 'remove') OR c.to_state = 'RECEIVING')
        ORDER BY c.at, c.id
        LIMIT 1) closing ON true
    JOIN events e
      ON e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at >= $2
         AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
         AND (closing.at IS NULL OR (e.at, e.id) <= (closing.at, closing.id))
    WHERE $2 < 'infinity'::timestamptz AND before.kind NOT IN ('stop', 'remove')
      AND before.to_state IS DISTINCT FROM 'RECEIVING'
    ORDER BY at, id
) e)sql";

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
    streamKey(probe_id, source_id, key);
    return key;
}

void Store::streamKey(std::string_view probe_id, std::string_view source_id, std::string& key) {
    key.clear();
    key.reserve(probe_id.size() + 1 + source_id.size());
    key.append(probe_id).push_back('\0');
    key.append(source_id);
}

const std::vector<event::Window>& Store::windowsOf(const WindowsByProbe& windows,
                                                   const std::string& probe_id) {
    static const std::vector<event::Window> kNone;
    const auto found = windows.find(probe_id);
    return found == windows.end() ? kNone : found->second;
}

Status Store::scanStreamMeta(const pg::Row& row, StreamMeta& meta) {
    return row.Scan(meta.probe_id, meta.tenant_id, meta.tenant, meta.probe, meta.source_id,
                    meta.name, meta.uri, meta.health, meta.mbps, meta.updated_at);
}

Result<Store::ScopedStreams> Store::scopedStreams(pg::Tx& tx, const TenantFilter& filter) {
    std::vector<pg::Param> params;
    const std::string sql = withTenant(kScopedStreams, filter, params);
    auto rows = tx.Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    ScopedStreams streams;
    streams.list.reserve(rows->Size());
    for (const pg::Row& row : *rows) {
        StreamMeta meta;
        if (Status scanned = scanStreamMeta(row, meta); !scanned) {
            return scanned.error();
        }
        streams.index.emplace(streamKey(meta.probe_id, meta.source_id), streams.list.size());
        streams.list.push_back(std::move(meta));
    }
    return streams;
}

Status Store::streamEvents(pg::Tx& tx,
                           const ScopedStreams& streams,
                           Time since,
                           std::optional<Time> until,
                           const StreamEventsFn& fn) {
    if (auto set = tx.Exec(kReadSettings); !set) {
        return set.error();
    }
    std::vector<std::string> probe_ids;
    std::vector<std::string> source_ids;
    probe_ids.reserve(streams.list.size());
    source_ids.reserve(streams.list.size());
    for (const StreamMeta& meta : streams.list) {
        probe_ids.push_back(meta.probe_id);
        source_ids.push_back(meta.source_id);
    }
    return groupedEvents(tx, kStreamEvents,
                         {since, until ? pg::Param(*until) : pg::Param("infinity"),
                          std::move(probe_ids), std::move(source_ids)},
                         streams, fn, RowStream::kPlace);
}

namespace {

// Event rows come in binary form: the text of a month of timestamps costs the server about as
// much as finding the rows. Their stream ids are selected as text, so they compare as text.
constexpr pg::Form kEventRowForm = pg::Form::kBinary;

// Reads event rows (probe id, source id, kind, to_state, detail, category, at, and the event's id
// when asked for; or, for rows that name their stream by place, kind to at, then the place), its
// texts kept from one row to the next.
class EventRows {
public:
    Status Read(const pg::Row& row, event::Event& ev, bool with_id) {
        Status scanned =
            with_id ? row.Scan(probe_id_, ev.source_id, kind_, to_, ev.detail, ev.category, ev.at,
                               ev.id)
                    : row.Scan(probe_id_, ev.source_id, kind_, to_, ev.detail, ev.category, ev.at);
        if (scanned) {
            named(ev);
        }
        return scanned;
    }
    Status ReadPlaced(const pg::Row& row, event::Event& ev) {
        Status scanned = row.Scan(kind_, to_, ev.detail, ev.category, ev.at);
        if (scanned) {
            named(ev);
        }
        return scanned;
    }

private:
    void named(event::Event& ev) const {
        ev.kind = event::KindFromName(kind_);
        ev.to = monitor::HealthFromName(to_);
    }

    std::string probe_id_;
    std::string kind_;
    std::string to_;
};

}  // namespace

Status Store::groupedEvents(pg::Tx& tx,
                            std::string_view sql,
                            const std::vector<pg::Param>& params,
                            const ScopedStreams& streams,
                            const StreamEventsFn& fn,
                            RowStream named_by) {
    // The place column of rows that name their stream by place.
    constexpr int kPlaceColumn = 5;
    std::vector<event::Event> events;
    // What names the stream whose rows are coming in.
    std::int64_t place = 0;
    std::string probe_id;
    std::string source_id;
    EventRows reader;
    // The stream whose rows are coming in; none when its key has no stream row.
    std::optional<std::size_t> current;
    bool started = false;
    // A stream is derived from its rows once: rows of a stream already handed over would be lost.
    std::vector<bool> handed(streams.list.size());
    const auto flush = [&]() -> Status {
        Status status;
        if (current && !events.empty()) {
            if (handed[*current]) {
                return platform::Error::New("the events of a stream did not come together");
            }
            handed[*current] = true;
            status = fn(*current, events);
        }
        events.clear();
        return status;
    };
    // Looks up the stream that the row names, when it is not the previous row's.
    const auto follow = [&](const pg::Row& row) -> Status {
        if (named_by == RowStream::kPlace) {
            auto row_place = row.Get<std::int64_t>(kPlaceColumn);
            if (!row_place) {
                return row_place.error();
            }
            if (started && *row_place == place) {
                return {};
            }
            if (Status flushed = flush(); !flushed) {
                return flushed;
            }
            place = *row_place;
            if (place < 1 || static_cast<std::uint64_t>(place) > streams.list.size()) {
                return platform::Error::New("pgstore: an event row names no stream of the read");
            }
            current = static_cast<std::size_t>(place - 1);
        } else {
            const std::string_view row_probe = row.Text(0);
            const std::string_view row_source = row.Text(1);
            if (started && row_probe == probe_id && row_source == source_id) {
                return {};
            }
            if (Status flushed = flush(); !flushed) {
                return flushed;
            }
            probe_id.assign(row_probe);
            source_id.assign(row_source);
            const auto found = streams.index.find(streamKey(probe_id, source_id));
            current = found == streams.index.end() ? std::nullopt
                                                   : std::optional<std::size_t>(found->second);
        }
        started = true;
        return {};
    };
    const auto take = [&](const pg::Row& row) -> Status {
        if (Status followed = follow(row); !followed) {
            return followed;
        }
        if (!current) {
            return {};
        }
        event::Event& ev = events.emplace_back();
        if (named_by == RowStream::kKey) {
            return reader.Read(row, ev, false);
        }
        ev.source_id = streams.list[*current].source_id;
        return reader.ReadPlaced(row, ev);
    };
    Status streamed = tx.Stream(sql, params, take, kEventRowForm);
    if (!streamed) {
        return streamed;
    }
    return flush();
}

Status Store::heldEvents(pg::Tx& tx,
                         std::string_view sql,
                         const std::vector<pg::Param>& params,
                         const ScopedStreams& streams,
                         const StreamEventsFn& fn) {
    std::vector<std::vector<event::Event>> by_stream(streams.list.size());
    std::string key;
    EventRows reader;
    Status streamed = tx.Stream(
        sql, params,
        [&](const pg::Row& row) -> Status {
            streamKey(row.Text(0), row.Text(1), key);
            const auto found = streams.index.find(key);
            if (found == streams.index.end()) {
                return {};
            }
            return reader.Read(row, by_stream[found->second].emplace_back(), true);
        },
        kEventRowForm);
    if (!streamed) {
        return streamed;
    }
    for (std::size_t stream = 0; stream < by_stream.size(); ++stream) {
        std::vector<event::Event>& events = by_stream[stream];
        if (events.empty()) {
            continue;
        }
        std::sort(events.begin(), events.end(), [](const event::Event& a, const event::Event& b) {
            return a.at < b.at || (!(b.at < a.at) && a.id < b.id);
        });
        Status taken = fn(stream, events);
        events = {};
        if (!taken) {
            return taken;
        }
    }
    return {};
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

FleetStream Store::fleetRowOf(const StreamMeta& meta) {
    FleetStream row;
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
    return row;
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

std::vector<event::UptimeSpans> Store::dailyUptime(const std::vector<event::Event>& events,
                                                   const std::vector<Time>& bounds,
                                                   Time end,
                                                   const std::vector<event::Window>& windows) {
    // The slices are views of the events, found by their times (clamped once here rather than
    // in every comparison; the bounds lie within the clamping range).
    std::vector<Time> times;
    times.reserve(events.size());
    for (const event::Event& e : events) {
        times.push_back(e.at.ToTime());
    }
    std::vector<event::UptimeSpans> days;
    days.reserve(bounds.empty() ? 0 : bounds.size() - 1);
    for (std::size_t day = 0; day + 1 < bounds.size(); ++day) {
        const Time from = bounds[day];
        const Time to = std::min(bounds[day + 1], end);
        if (to <= from) {
            days.emplace_back();
            continue;
        }
        // From the last event at or before from (the state in force) to the last before to:
        // earlier segments end by from, and the last one runs to `to` either way.
        std::size_t first = std::upper_bound(times.begin(), times.end(), from) - times.begin();
        if (first > 0) {
            --first;
        }
        const std::size_t last =
            std::lower_bound(times.begin() + first, times.end(), to) - times.begin();
        days.push_back(event::ComputeUptimeSpans(
            std::span<const event::Event>(events).subspan(first, last - first), from, to, windows));
    }
    return days;
}

Result<std::vector<FleetStream>> Store::fleetFromEvents(
    const platform::Context& ctx, const User& user, Time since, Duration probe_timeout, Time now) {
    const TenantFilter filter = filterFor(user);
    std::vector<FleetStream> fleet;
    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto streams = scopedStreams(tx, filter);
        if (!streams) {
            return streams.error();
        }
        auto windows = scopedWindows(tx, filter, since, now);
        if (!windows) {
            return windows.error();
        }
        // Every stream gets its row; those with events get their figures as their events come.
        fleet.reserve(streams->list.size());
        for (const StreamMeta& meta : streams->list) {
            FleetStream& row = fleet.emplace_back(fleetRowOf(meta));
            row.Coverage = coverage(since, now, 0);
            row.Maintenance = inWindow(windowsOf(*windows, meta.probe_id), now);
        }
        return streamEvents(
            tx, *streams, since, std::nullopt,
            [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                const StreamMeta& meta = streams->list[stream];
                FleetStream& row = fleet[stream];
                const Time end = windowEnd(now, meta.updated_at, probe_timeout);
                const event::UptimeStat uptime = event::ComputeUptimeExcluding(
                    meta.source_id, events, since, end, windowsOf(*windows, meta.probe_id));
                for (const event::Incident& incident : event::DeriveIncidents(events)) {
                    if (incident.Open()) {
                        ++(incident.outage ? row.OpenIncidents : row.OpenQuality);
                    }
                }
                row.UptimeRatio = uptime.ratio;
                row.DegradedRatio = uptime.DegradedRatio();
                row.HasUptime = uptime.monitored > 0;
                row.Coverage = coverage(since, now, uptime.monitored);
                return {};
            });
    });
    if (!status) {
        return status.error();
    }
    return fleet;
}

Result<Trend> Store::trendFromEvents(const platform::Context& ctx,
                                     const User& user,
                                     int days,
                                     Duration probe_timeout,
                                     std::string_view probe,
                                     Time now) {
    constexpr Duration kDay = std::chrono::hours(24);
    const Time start = now - days * kDay;
    // Rolling 24-hour days ending now: no time zone enters the trend.
    std::vector<Time> bounds;
    for (int day = 0; day <= days; ++day) {
        bounds.push_back(start + day * kDay);
    }
    const TenantFilter filter = filterFor(user);
    // Each stream's days, summed afterwards in stream order, so the sums are the same whatever
    // order the streams' events come in.
    std::vector<std::vector<event::UptimeSpans>> stream_days;
    std::optional<ScopedStreams> streams;
    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto scoped = scopedStreams(tx, filter);
        if (!scoped) {
            return scoped.error();
        }
        streams = std::move(*scoped);
        auto windows = scopedWindows(tx, filter, start, now);
        if (!windows) {
            return windows.error();
        }
        stream_days.resize(streams->list.size());
        return streamEvents(tx, *streams, start, std::nullopt,
                            [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                                const StreamMeta& meta = streams->list[stream];
                                if (!probe.empty() && probe != meta.probe_id) {
                                    return {};
                                }
                                stream_days[stream] = dailyUptime(
                                    events, bounds, windowEnd(now, meta.updated_at, probe_timeout),
                                    windowsOf(*windows, meta.probe_id));
                                return {};
                            });
    });
    if (!status) {
        return status.error();
    }

    return sumTrend(*streams, stream_days, probe, days);
}

Trend Store::sumTrend(const ScopedStreams& streams,
                      const std::vector<std::vector<event::UptimeSpans>>& stream_days,
                      std::string_view probe,
                      int days) {
    struct Sums {
        std::vector<double> available;
        std::vector<double> monitored;
    };
    const auto size = static_cast<std::size_t>(days);
    Trend trend;
    Sums fleet{std::vector<double>(size), std::vector<double>(size)};
    // Keyed by agent id: agent names are not unique, even within a tenant. Agents come in the
    // order of their first stream (tenant name, then agent name).
    std::unordered_map<std::string, std::size_t> agent_index;
    std::vector<Sums> agent_sums;
    for (std::size_t stream = 0; stream < streams.list.size(); ++stream) {
        const StreamMeta& meta = streams.list[stream];
        if (!probe.empty() && probe != meta.probe_id) {
            continue;
        }
        auto [found, created] = agent_index.try_emplace(meta.probe_id, agent_sums.size());
        if (created) {
            agent_sums.push_back({std::vector<double>(size), std::vector<double>(size)});
            trend.Agents.push_back({meta.tenant, meta.probe, meta.probe_id, {}});
        }
        Sums& agent = agent_sums[found->second];
        const std::vector<event::UptimeSpans>& spans = stream_days[stream];
        for (std::size_t day = 0; day < spans.size() && day < size; ++day) {
            const double available = event::Seconds(spans[day].available);
            const double monitored = event::Seconds(spans[day].monitored);
            agent.available[day] += available;
            agent.monitored[day] += monitored;
            fleet.available[day] += available;
            fleet.monitored[day] += monitored;
        }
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

void WriteJson(platform::JsonWriter& writer, const CategoryTime& category) {
    writer.BeginObject();
    writer.Key("category").String(category.Category);
    writer.Key("count").Int(category.Count);
    writer.Key("seconds").Double(category.Seconds);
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
