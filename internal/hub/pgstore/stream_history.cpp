// One stream's page: its row, its figures over the window and its history in it. Three statements
// in one scoped transaction (the stream, its events, its agent's maintenance windows); the
// figures, incidents and days are derived in memory from the events, like the fleet's.
#include <algorithm>
#include <chrono>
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

// The agent id is compared as text, so an id that is not a uuid finds nothing instead of failing.
constexpr std::string_view kOneStream = R"sql(
SELECT s.probe_id::text, s.tenant_id::text, t.name, p.name, s.source_id, s.name, s.uri, s.health,
       s.mbps, s.updated_at
FROM streams s
JOIN tenants t ON t.id = s.tenant_id
JOIN probes p ON p.id = s.probe_id
WHERE s.probe_id::text = $1 AND s.source_id = $2 {tenant:s})sql";

// The state in force at $3 (the last event before it that carries a health) and every event
// from $3 on, through the health index; markers change no figure and draw no band.
constexpr std::string_view kOneStreamEvents = R"sql(
SELECT kind, to_state, detail, category, at
FROM ((SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
       FROM events e
       WHERE e.probe_id = $1::uuid AND e.source_id = $2 AND e.at < $3
         AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
       ORDER BY e.at DESC, e.id DESC
       LIMIT 1)
      UNION ALL
      SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
      FROM events e
      WHERE e.probe_id = $1::uuid AND e.source_id = $2 AND e.at >= $3
        AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')) h
ORDER BY at, id)sql";

// A window without an agent covers every agent of its tenant.
constexpr std::string_view kOneAgentWindows = R"sql(
SELECT m.starts_at, m.ends_at
FROM maintenance m
JOIN probes p ON p.tenant_id = m.tenant_id AND (m.probe_id IS NULL OR m.probe_id = p.id)
WHERE p.id = $1::uuid AND m.ends_at > $2 AND m.starts_at < $3 {tenant:m}
ORDER BY m.starts_at, m.id)sql";

// A fixed span of 24 hours, not a calendar day, so the days built from it start and end at the
// current time of day.
constexpr Duration kDay = std::chrono::hours(24);

}  // namespace

// A stream that does not exist, or that the user's tenant filter hides, gives ErrNotFound. A
// statement or row that fails gives its error and no partial history. The limit cuts only the list
// of changes; the totals and figures are worked out from every event read.
Result<StreamHistory> Store::StreamHistoryOf(const platform::Context& ctx,
                                             const User& user,
                                             std::string_view probe_id,
                                             std::string_view source_id,
                                             Time since,
                                             std::size_t limit,
                                             Duration probe_timeout) {
    // The clock is read once. The maintenance query, the coverage, the days and the current
    // maintenance flag all take this value, so they agree on where the window ends.
    const Time now = this->now();
    const TenantFilter filter = filterFor(user);
    StreamHistory history;
    std::vector<event::Event> events;
    std::vector<event::Window> windows;
    StreamMeta meta;
    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        std::vector<pg::Param> params{std::string(probe_id), std::string(source_id)};
        auto rows = tx.Query(withTenant(kOneStream, filter, params), params);
        if (!rows) {
            return rows.error();
        }
        // This check also guards the event statement below, which has no tenant clause of its own:
        // events are read only for a stream found here under the user's filter.
        if (rows->Size() == 0) {
            return ErrNotFound;
        }
        if (Status scanned = scanStreamMeta((*rows)[0], meta); !scanned) {
            return scanned.error();
        }
        std::string kind;
        std::string to;
        // The ids come from the row just found, not from the caller. The statement casts the agent
        // id to uuid, and text that came from a stored id passes the cast where the caller's text
        // might not.
        Status read = tx.Stream(
            kOneStreamEvents, {meta.probe_id, meta.source_id, since},
            [&](const pg::Row& row) -> Status {
                event::Event& ev = events.emplace_back();
                Status scanned = row.Scan(kind, to, ev.detail, ev.category, ev.at);
                ev.source_id = meta.source_id;
                ev.kind = event::KindFromName(kind);
                // The stored names stay beside the parsed values because the list of changes shows
                // them as they were written.
                ev.kind_name = kind;
                ev.to = monitor::HealthFromName(to);
                ev.to_name = to;
                return scanned;
            },
            pg::Form::kBinary);
        if (!read) {
            return read;
        }
        // A window counts if it overlaps the span from since to now. One that began an hour before
        // since and ended an hour after it is kept with its full bounds, while one starting after
        // now is left out.
        std::vector<pg::Param> window_params{meta.probe_id, since, now};
        auto spans = tx.Query(withTenant(kOneAgentWindows, filter, window_params), window_params);
        if (!spans) {
            return spans.error();
        }
        for (const pg::Row& row : *spans) {
            event::Window& window = windows.emplace_back();
            if (Status scanned = row.Scan(window.from, window.to); !scanned) {
                return scanned.error();
            }
        }
        return {};
    });
    if (!status) {
        return status.error();
    }

    // The figures, as the fleet computes them for this stream.
    FleetStream& row = history.Stream = fleetRowOf(meta);
    // An agent silent for longer than the timeout vouches for nothing after its last update, so
    // the figures stop there. With a timeout of 60 seconds, an update 5 minutes old ends them 5
    // minutes ago and one 30 seconds old ends them now. A zero timeout turns the cut off.
    const Time end = probe_timeout > Duration::zero() && now - meta.updated_at > probe_timeout
                         ? meta.updated_at
                         : now;
    const event::UptimeStat uptime =
        event::ComputeUptimeExcluding(meta.source_id, events, since, end, windows);
    row.UptimeRatio = uptime.ratio;
    row.DegradedRatio = uptime.DegradedRatio();
    // Tells a stream with no monitored time from one whose ratio really is 0.
    row.HasUptime = uptime.monitored > 0;
    // Measured up to now rather than to the cut end, so an agent's silence shows as missing
    // coverage.
    row.Coverage = coverage(since, now, uptime.monitored);
    row.Maintenance = inWindow(windows, now);

    std::vector<event::Incident> incidents = event::DeriveIncidents(events);
    history.TotalIncidents = static_cast<std::int64_t>(incidents.size());
    for (const event::Incident& incident : incidents) {
        if (incident.Open()) {
            ++(incident.outage ? row.OpenIncidents : row.OpenQuality);
        }
        // Only the list is capped. The loop must run on past the cap, as the open counts above
        // take in every incident.
        if (history.Incidents.size() < kStreamIncidents) {
            history.Incidents.push_back({meta.tenant, meta.probe, meta.probe_id, meta.source_id,
                                         meta.name, std::string(monitor::Name(incident.cause)),
                                         incident.outage, incident.category, incident.detail,
                                         incident.opened_at, incident.closed_at});
        }
    }

    // Rolling 24-hour days ending now, as many as the window holds whole (at least one); the
    // window is asked as a span before now, so it lasts a moment more than its days.
    const int days = std::max<int>(1, static_cast<int>((now - since + kDay / 2) / kDay));
    std::vector<Time> bounds;
    // Oldest edge first, one more edge than days: for 2 days these are now less 48 hours, now less
    // 24 hours, and now.
    for (int day = days; day >= 0; --day) {
        bounds.push_back(now - day * kDay);
    }
    for (const event::UptimeSpans& day : dailyUptime(events, bounds, end, windows)) {
        const double monitored = event::Seconds(day.monitored);
        // A day without monitored time gets ratio 0 instead of a division by zero; the monitored
        // seconds beside it tell it from a day of full outage.
        history.Days.push_back(
            {monitored > 0 ? event::Seconds(day.available) / monitored : 0, monitored});
    }

    for (const event::Window& window : windows) {
        history.Maintenance.push_back({window.from, window.to});
    }
    // Counted before the limit applies, and including the event from before the window when there
    // is one.
    history.TotalChanges = static_cast<std::int64_t>(events.size());
    if (!events.empty()) {
        // The events are in time order, so the last is the newest. If nothing happened in the
        // window, this time lies before since; with no events it stays unset.
        history.StateSince = events.back().at;
    }
    // Keeps the newest entries: 250 events with a limit of 100 start at index 150, and 40 events
    // start at 0. Comparing first keeps the unsigned subtraction from wrapping.
    const std::size_t first = events.size() > limit ? events.size() - limit : 0;
    history.Changes.reserve(events.size() - first);
    for (std::size_t index = first; index < events.size(); ++index) {
        event::Event& ev = events[index];
        // The strings are moved out of the events, so this step must come after the incidents and
        // days have been derived from them.
        history.Changes.push_back({ev.at, std::move(ev.kind_name), std::move(ev.to_name),
                                   std::move(ev.category), std::move(ev.detail)});
    }
    return history;
}

// Arrays are written even when empty, while an empty category or detail and an unset state time
// leave their keys out. The totals go out beside the capped lists, so a reader can tell when
// entries were dropped.
void WriteJson(platform::JsonWriter& writer, const StreamHistory& history) {
    writer.BeginObject();
    writer.Key("stream");
    WriteJson(writer, history.Stream);
    writer.Key("changes").BeginArray();
    for (const StreamChange& change : history.Changes) {
        writer.BeginObject();
        writer.Key("at").String(platform::FormatRFC3339(change.At));
        writer.Key("kind").String(change.Kind);
        writer.Key("state").String(change.State);
        if (!change.Category.empty()) {
            writer.Key("category").String(change.Category);
        }
        if (!change.Detail.empty()) {
            writer.Key("detail").String(change.Detail);
        }
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("total_changes").Int(history.TotalChanges);
    if (history.StateSince) {
        writer.Key("state_since").String(platform::FormatRFC3339(*history.StateSince));
    }
    writer.Key("maintenance").BeginArray();
    for (const MaintenanceSpan& span : history.Maintenance) {
        writer.BeginObject();
        writer.Key("starts_at").TimeValue(span.From);
        writer.Key("ends_at").TimeValue(span.To);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("incidents").BeginArray();
    for (const IncidentRow& incident : history.Incidents) {
        WriteJson(writer, incident);
    }
    writer.EndArray();
    writer.Key("total_incidents").Int(history.TotalIncidents);
    writer.Key("days").BeginArray();
    for (const TrendDay& day : history.Days) {
        WriteJson(writer, day);
    }
    writer.EndArray();
    writer.EndObject();
}

}  // namespace telvora::pgstore
