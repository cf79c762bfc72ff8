// Fleet and trend reads from daily summaries. A UTC day of a stream is derived once from its
// events, hour by hour, and kept in uptime_days: the spans monitored, available and degraded up to
// the end of each hour, and the state in force at each hour's end. A closed day is kept whole, the
// current day up to its last hour that is over (the sealed time); that row is derived again once a
// read needs a later hour. A read over any window then takes whole hours from the summaries and
// derives from events only the pieces that do not fill an hour (at the window's edges) and the
// current hour. Spans are exact, so the pieces add up to the very figures of the whole window. A
// day that something it was derived from has changed (a late or deleted event, a maintenance
// window) is deleted by the database, and derived again by the next read that needs it.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "internal/event/incident.h"
#include "internal/event/uptime.h"
#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using event::UptimeSpans;
using platform::Duration;
using platform::Result;
using platform::Status;
using platform::Time;
using platform::WideTime;

constexpr Duration kHour = std::chrono::hours(1);
constexpr Duration kDay = std::chrono::hours(24);
constexpr int kHours = 24;

Time floorHour(Time t) { return std::chrono::floor<std::chrono::hours>(t); }
Time ceilHour(Time t) { return std::chrono::ceil<std::chrono::hours>(t); }
Time floorDay(Time t) { return std::chrono::floor<std::chrono::days>(t); }

Time windowEnd(Time now, Time updated_at, Duration probe_timeout) {
    if (probe_timeout > Duration::zero() && now - updated_at > probe_timeout) {
        return updated_at;
    }
    return now;
}

// The state in force after an event, as a summary keeps it: only whether the stream is observed
// and its health matter to uptime.
char stateAfter(const event::Event* last) {
    if (last == nullptr) {
        return '-';
    }
    if (event::Boundary(last->kind)) {
        return 'x';
    }
    return static_cast<char>('0' + static_cast<int>(last->to));
}

// An event that puts the stream in the kept state at t; none for "nothing known yet".
std::optional<event::Event> eventOfState(char state, Time t) {
    if (state == '-' || state == '\0') {
        return std::nullopt;
    }
    event::Event e;
    e.at = t;
    if (state == 'x') {
        e.kind = event::Kind::kStop;
    } else {
        e.kind = event::Kind::kTransition;
        e.to = static_cast<monitor::Health>(state - '0');
    }
    return e;
}

// The events days are derived from: per stream, the state in force at $1, then its events up to $2.
constexpr std::string_view kDayEvents = R"sql(
SELECT s.probe_id::text, s.source_id, e.kind, e.to_state, e.detail, e.category, e.at
FROM unnest($3::uuid[], $4::text[]) s(probe_id, source_id)
CROSS JOIN LATERAL (
    (SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
     FROM events e
     WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at < $1
       AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
     ORDER BY e.at DESC, e.id DESC
     LIMIT 1)
    UNION ALL
    (SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
     FROM events e
     WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at >= $1 AND e.at < $2
       AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
     OFFSET 0)
) e
ORDER BY s.probe_id, s.source_id, e.at, e.id)sql";

constexpr std::string_view kStoreDays = R"sql(
INSERT INTO uptime_days (tenant_id, probe_id, source_id, day, monitored, available, degraded,
                         states)
SELECT $1::uuid, d.probe_id::uuid, d.source_id, d.day, d.monitored::bigint[],
       d.available::bigint[], d.degraded::bigint[], d.states
FROM unnest($2::text[], $3::text[], $4::timestamptz[], $5::text[], $6::text[], $7::text[],
            $8::text[]) d(probe_id, source_id, day, monitored, available, degraded, states)
ON CONFLICT (probe_id, source_id, day) DO UPDATE
SET monitored = EXCLUDED.monitored, available = EXCLUDED.available,
    degraded = EXCLUDED.degraded, states = EXCLUDED.states)sql";

// Per visible stream and day of [$1, $2): the hours the row covers, its spans over them, the
// spans up to the start of hours $3 and $4 (0 for hour 0), the state at the start of hour $5
// (empty for hour 0) and at the end of the row. Read in binary form: a month of a large fleet has
// tens of thousands of these rows, ten numbers in each.
constexpr std::string_view kReadDays = R"sql(
SELECT u.probe_id::text, u.source_id, u.day, length(u.states),
       u.monitored[length(u.states)], u.available[length(u.states)],
       u.degraded[length(u.states)],
       coalesce(u.monitored[$3], 0), coalesce(u.available[$3], 0), coalesce(u.degraded[$3], 0),
       coalesce(u.monitored[$4], 0), coalesce(u.available[$4], 0), coalesce(u.degraded[$4], 0),
       substr(u.states, $5, 1), right(u.states, 1)
FROM uptime_days u
WHERE u.day >= $1 AND u.day < $2 {tenant:u})sql";

// Whole days of given streams, for the hours no other read asked for. Each day is one lookup of
// the key (OFFSET 0 keeps it so): row-level security hides the table's size from the planner,
// which would otherwise hash every summary of the fleet to find a few thousand.
constexpr std::string_view kReadWholeDays = R"sql(
SELECT u.probe_id::text, u.source_id, u.day, u.monitored::text, u.available::text,
       u.degraded::text, u.states
FROM unnest($1::uuid[], $2::text[], $3::timestamptz[]) w(probe_id, source_id, day)
CROSS JOIN LATERAL (
    SELECT u.probe_id, u.source_id, u.day, u.monitored, u.available, u.degraded, u.states
    FROM uptime_days u
    WHERE u.probe_id = w.probe_id AND u.source_id = w.source_id AND u.day = w.day
    OFFSET 0) u)sql";

// (OFFSET 0 keeps each lateral subquery a scan of its own range: row-level security hides how
// many events there are from the planner, which would otherwise filter a scan of the whole table.)
// The events of the pieces of windows that summaries do not cover: every visible stream's in the
// ranges [$1[i], $2[i]), and single streams' in the ranges [$5[i], $6[i]), in no order (the
// client sorts each stream's). No two ranges of a stream overlap.
// A tenant's read of them is made with the planner's plain index scans off (kIndexScansOff): it
// cannot see how short each range is, and would walk the time index through every tenant's rows
// of them, where a bitmap of the tenant's own (tenant, time) index reads a tenth of the rows.
constexpr std::string_view kPieceEvents = R"sql(
SELECT e.probe_id::text, e.source_id, e.kind, e.to_state, e.detail, e.category, e.at, e.id
FROM (
    SELECT e.*
    FROM unnest($1::timestamptz[], $2::timestamptz[]) r(lo, hi)
    CROSS JOIN LATERAL (
        SELECT e.probe_id, e.source_id, e.kind, e.to_state, e.detail, e.category, e.at, e.id
        FROM events e
        WHERE e.at >= r.lo AND e.at < r.hi
          AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35') {tenant:e}
        OFFSET 0) e
    UNION ALL
    SELECT e.*
    FROM unnest($3::uuid[], $4::text[], $5::timestamptz[], $6::timestamptz[])
         r(probe_id, source_id, lo, hi)
    CROSS JOIN LATERAL (
        SELECT e.probe_id, e.source_id, e.kind, e.to_state, e.detail, e.category, e.at, e.id
        FROM events e
        WHERE e.probe_id = r.probe_id AND e.source_id = r.source_id AND e.at >= r.lo
          AND e.at < r.hi
          AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
        OFFSET 0) e
) e)sql";

// Turns plain index scans off for the rest of the transaction, answering the setting it had, so
// that kIndexScans can put it back for the statements that follow.
constexpr std::string_view kIndexScansOff = R"sql(
WITH before AS MATERIALIZED (SELECT current_setting('enable_indexscan') AS value)
SELECT value, set_config('enable_indexscan', 'off', true) FROM before)sql";

constexpr std::string_view kIndexScans = "SELECT set_config('enable_indexscan', $1, true)";

// What decides the incidents still open at the end of the list from $1 of the streams ($2, $3): the
// events from its last closing event (a return to RECEIVING, a stop or a removal) when one comes at
// or after $1, else from the state in force at $1 (the list then holds no closing event). Every
// incident of the list before that point has closed. (The list's own start gives the same open
// incidents as its last closing event, so whichever start is found first is taken, without looking
// for the others.) Each stream's rows come together and in order, with no sort of them all.
constexpr std::string_view kOpenTail = R"sql(
SELECT s.probe_id::text, s.source_id, e.kind, e.to_state, e.detail, e.category, e.at
FROM unnest($2::uuid[], $3::text[]) s(probe_id, source_id)
CROSS JOIN LATERAL (
    SELECT x.at, x.id FROM (
        SELECT c.at, c.id, 1 AS rank
        FROM (SELECT c.at, c.id FROM events c
              WHERE c.probe_id = s.probe_id AND c.source_id = s.source_id
                AND c.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
                AND (c.kind IN ('stop', 'remove') OR c.to_state = 'RECEIVING')
              ORDER BY c.at DESC, c.id DESC
              LIMIT 1) c
        WHERE c.at >= $1
        UNION ALL
        (SELECT f.at, f.id, 2 FROM events f
         WHERE f.probe_id = s.probe_id AND f.source_id = s.source_id AND f.at < $1
           AND f.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
         ORDER BY f.at DESC, f.id DESC
         LIMIT 1)
        UNION ALL
        SELECT $1::timestamptz, 0::bigint, 3
        WHERE NOT EXISTS (
            SELECT FROM events f
            WHERE f.probe_id = s.probe_id AND f.source_id = s.source_id AND f.at < $1
              AND f.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35'))) x
    LIMIT 1) start
CROSS JOIN LATERAL (
    SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id FROM events e
    WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id
      AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
      AND (e.at, e.id) >= (start.at, start.id)
    ORDER BY e.at, e.id) e)sql";

// Per visible stream, the first hour of [$1, $2) (whole days from $1, the last one up to the hour
// $2) that its daily summaries do not cover: a day without a row, or a row that ends before the
// day does (or before $2, for the current day). Streams fully covered are not listed.
constexpr std::string_view kMissingUptimeDays = R"sql(
SELECT s.probe_id::text, s.source_id,
       min(d.day + coalesce(length(u.states), 0) * interval '1 hour')
FROM streams s
CROSS JOIN generate_series($1::timestamptz, $2::timestamptz - interval '1 hour',
                           interval '1 day') d(day)
LEFT JOIN uptime_days u ON u.probe_id = s.probe_id AND u.source_id = s.source_id
                        AND u.day = d.day
WHERE coalesce(length(u.states), 0)
      < least(24, floor(extract(epoch FROM $2::timestamptz - d.day) / 3600))
GROUP BY s.probe_id, s.source_id)sql";

// Per visible stream, the first whole day of [$1, $2) without its incident summary.
constexpr std::string_view kMissingIncidentDays = R"sql(
SELECT s.probe_id::text, s.source_id, min(d.day)
FROM streams s
CROSS JOIN generate_series($1::timestamptz, $2::timestamptz - interval '1 day',
                           interval '1 day') d(day)
WHERE NOT EXISTS (SELECT 1 FROM incident_days i
                  WHERE i.probe_id = s.probe_id AND i.source_id = s.source_id AND i.day = d.day)
GROUP BY s.probe_id, s.source_id)sql";

// Reads a bigint[] literal of exactly `hours` numbers (at most kHours).
bool parseHours(std::string_view text, int hours, std::array<std::int64_t, kHours>& out) {
    if (hours < 1 || hours > kHours || text.size() < 2 || text.front() != '{' ||
        text.back() != '}') {
        return false;
    }
    text = text.substr(1, text.size() - 2);
    for (int hour = 0; hour < hours; ++hour) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto [end, error] =
            std::from_chars(item.data(), item.data() + item.size(), out[hour]);
        if (error != std::errc() || end != item.data() + item.size()) {
            return false;
        }
        if ((comma == std::string_view::npos) != (hour == hours - 1)) {
            return false;
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

std::string listOf(const std::array<std::int64_t, kHours>& values, int hours) {
    std::string out = "{";
    for (int hour = 0; hour < hours; ++hour) {
        if (hour > 0) {
            out.push_back(',');
        }
        out += std::to_string(values[hour]);
    }
    out.push_back('}');
    return out;
}

}  // namespace

// One stream's summaries over the days of a read, and the events of the pieces they leave.
struct Store::StreamDays {
    struct Day {
        bool present = false;
        int length = 0;                   // hours covered: kHours but for the current day
        std::array<Duration, 3> total{};  // monitored, available, degraded over the day
        std::array<Duration, 3> first{};  // up to the start of the read's first hour
        std::array<Duration, 3> second{};
        char state_at = '\0';   // at the start of the read's state hour; '\0' for hour 0
        char state_end = '\0';  // at the day's end
        // The whole day, when read (held apart: few days are read whole, while a month of days
        // of every stream is held).
        std::unique_ptr<std::array<std::array<std::int64_t, kHours>, 3>> hours;
        std::string states;
    };
    std::vector<Day> days;
    std::vector<event::Event> events;  // of the pieces, in time and id order
    std::vector<Time> piece_hours;     // the stream's own single hours among them
};

Status Store::deriveByGroup(const platform::Context& ctx,
                            const ScopedStreams& streams,
                            const std::vector<std::pair<std::size_t, Time>>& which,
                            const DeriveFn& fn) {
    std::map<std::pair<std::string, Time>, std::vector<std::size_t>> groups;
    for (const auto& [stream, first_day] : which) {
        groups[{streams.list[stream].tenant_id, first_day}].push_back(stream);
    }
    for (const auto& [group, members] : groups) {
        const auto& [tenant_id, first_day] = group;
        Status status =
            withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
                if (auto set = tx.Exec(kReadSettings); !set) {
                    return set.error();
                }
                std::vector<std::string> probe_ids;
                std::vector<std::string> source_ids;
                for (const std::size_t stream : members) {
                    probe_ids.push_back(streams.list[stream].probe_id);
                    source_ids.push_back(streams.list[stream].source_id);
                }
                if (auto locked = tx.Exec(kLockAgents, {probe_ids}); !locked) {
                    return locked.error();
                }
                return fn(tx, {tenant_id, first_day, members, probe_ids, source_ids});
            });
        if (!status) {
            return status;
        }
    }
    return {};
}

Status Store::membersEvents(pg::Tx& tx,
                            std::string_view sql,
                            const std::vector<pg::Param>& params,
                            const ScopedStreams& streams,
                            const std::vector<std::size_t>& members,
                            const StreamEventsFn& fn) {
    std::vector<bool> seen(streams.list.size());
    Status status = groupedEvents(tx, sql, params, streams,
                                  [&](std::size_t stream, std::vector<event::Event>& events) {
                                      seen[stream] = true;
                                      return fn(stream, events);
                                  });
    std::vector<event::Event> none;
    for (auto member = members.begin(); status && member != members.end(); ++member) {
        if (!seen[*member]) {
            status = fn(*member, none);
        }
    }
    return status;
}

Status Store::deriveDays(const platform::Context& ctx,
                         const ScopedStreams& streams,
                         const std::vector<std::pair<std::size_t, Time>>& which,
                         Time sealed) {
    // Streams are derived from their first missing day on, in one transaction per tenant and
    // first day: as hours pass, that is the current day alone for every stream, and it is
    // extended from the hour where its row ends (the row's sums and states so far are kept).
    return deriveByGroup(ctx, streams, which, [&](pg::Tx& tx, const DeriveGroup& group) -> Status {
        const std::string& tenant_id = group.tenant_id;
        const Time first_day = group.first_day;
        const std::vector<std::string>& probe_ids = group.probe_ids;
        const std::vector<std::string>& source_ids = group.source_ids;
        std::vector<Time> bounds;
        for (Time hour = first_day; hour <= sealed; hour += kHour) {
            bounds.push_back(hour);
        }
        if (bounds.size() < 2) {
            return {};
        }
        const std::size_t hour_count = bounds.size() - 1;
        auto windows =
            scopedWindows(tx, TenantFilter{TenantFilter::By::kID, tenant_id}, first_day, sealed);
        if (!windows) {
            return windows.error();
        }
        // An extended row: what it held, read under the lock. A stream whose row has
        // changed since the read that asked for it is left for the next read.
        struct Prefix {
            std::array<std::array<std::int64_t, kHours>, 3> hours{};
            std::string states;
        };
        const Time day_of_first = floorDay(first_day);
        const int prefix_length = static_cast<int>((first_day - day_of_first) / kHour);
        std::unordered_map<std::size_t, Prefix> prefixes;
        if (prefix_length > 0) {
            std::string probe_id;
            std::string source_id;
            std::array<std::string, 3> lists;
            Prefix prefix;
            Status read = tx.Stream(
                kReadWholeDays,
                {probe_ids, source_ids,
                 std::vector<std::string>(probe_ids.size(), pg::Param(day_of_first).Text())},
                [&](const pg::Row& row) -> Status {
                    Time day{};
                    if (Status scanned = row.Scan(probe_id, source_id, day, lists[0], lists[1],
                                                  lists[2], prefix.states);
                        !scanned) {
                        return scanned;
                    }
                    const auto found = streams.index.find(streamKey(probe_id, source_id));
                    if (found == streams.index.end() ||
                        prefix.states.size() != static_cast<std::size_t>(prefix_length)) {
                        return {};
                    }
                    for (int measure = 0; measure < 3; ++measure) {
                        if (!parseHours(lists[measure], prefix_length, prefix.hours[measure])) {
                            return platform::Error::New("pgstore: resumen diario ilegible");
                        }
                    }
                    prefixes[found->second] = prefix;
                    return {};
                });
            if (!read) {
                return read;
            }
        }
        // Each stream's days, to be stored together; streams without events get empty days.
        struct Rows {
            std::vector<std::string> probe_id, source_id, day, monitored, available, degraded,
                states;
        } rows;
        const auto add = [&](std::size_t stream, const std::vector<event::Event>& events) {
            const StreamMeta& meta = streams.list[stream];
            const Prefix* prefix = nullptr;
            if (prefix_length > 0) {
                const auto found = prefixes.find(stream);
                if (found == prefixes.end()) {
                    return;
                }
                prefix = &found->second;
            }
            const std::vector<UptimeSpans> hours =
                dailyUptime(events, bounds, sealed, windowsOf(*windows, meta.probe_id));
            std::size_t next_event = 0;
            const event::Event* last = nullptr;
            // Bounds run from first_day; a row's first hour is `offset` into its day.
            int offset = prefix_length;
            for (std::size_t day_start = 0; day_start < hour_count;
                 day_start += static_cast<std::size_t>(kHours - offset), offset = 0) {
                const int length = offset + static_cast<int>(std::min<std::size_t>(
                                                kHours - offset, hour_count - day_start));
                std::array<std::array<std::int64_t, kHours>, 3> cumulative{};
                std::string states;
                UptimeSpans sum;
                if (offset > 0) {
                    cumulative = prefix->hours;
                    states = prefix->states;
                    sum = UptimeSpans{Duration(prefix->hours[0][offset - 1]),
                                      Duration(prefix->hours[1][offset - 1]),
                                      Duration(prefix->hours[2][offset - 1])};
                }
                for (int hour = offset; hour < length; ++hour) {
                    const std::size_t index = day_start + hour - offset;
                    sum += hours[index];
                    cumulative[0][hour] = sum.monitored.count();
                    cumulative[1][hour] = sum.available.count();
                    cumulative[2][hour] = sum.degraded.count();
                    const WideTime hour_end(bounds[index + 1]);
                    while (next_event < events.size() && events[next_event].at < hour_end) {
                        if (!event::Informational(events[next_event].kind)) {
                            last = &events[next_event];
                        }
                        ++next_event;
                    }
                    states.push_back(stateAfter(last));
                }
                rows.probe_id.push_back(meta.probe_id);
                rows.source_id.push_back(meta.source_id);
                rows.day.push_back(pg::Param(floorDay(bounds[day_start])).Text());
                rows.monitored.push_back(listOf(cumulative[0], length));
                rows.available.push_back(listOf(cumulative[1], length));
                rows.degraded.push_back(listOf(cumulative[2], length));
                rows.states.push_back(std::move(states));
            }
        };
        Status derived = membersEvents(
            tx, kDayEvents, {first_day, sealed, probe_ids, source_ids}, streams, group.members,
            [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                add(stream, events);
                return {};
            });
        if (!derived) {
            return derived;
        }
        auto stored =
            tx.Exec(kStoreDays, {tenant_id, rows.probe_id, rows.source_id, rows.day, rows.monitored,
                                 rows.available, rows.degraded, rows.states});
        return stored ? Status() : stored.error();
    });
}

Result<std::vector<Store::StreamDays>> Store::readDays(
    pg::Tx& tx,
    const TenantFilter& filter,
    const ScopedStreams& streams,
    Time first_day,
    Time sealed,
    const std::array<int, 3>& hours,
    std::vector<std::pair<std::size_t, Time>>& missing) {
    // The days of [first_day, sealed), the last one cut at sealed when it is the current day.
    const auto day_count = static_cast<std::size_t>((sealed - first_day + kDay - kHour) / kDay);
    const auto lengthOf = [&](std::size_t day) {
        const Duration left = sealed - (first_day + static_cast<std::int64_t>(day) * kDay);
        return static_cast<int>(std::min<std::int64_t>(kHours, left / kHour));
    };
    std::vector<StreamDays> out(streams.list.size());
    for (StreamDays& stream : out) {
        stream.days.resize(day_count);
    }
    std::vector<pg::Param> params{first_day, sealed, hours[0], hours[1], hours[2]};
    const std::string sql = withTenant(kReadDays, filter, params);
    std::string probe_id;
    std::string source_id;
    Time day_start{};
    int length = 0;
    std::array<std::int64_t, 9> spans{};
    std::string state_at;
    std::string state_end;
    // A stream's days mostly come together: its index is looked up once for them.
    std::optional<std::size_t> stream;
    bool started = false;
    // The rows come a batch at a time, each batch's memory used again for the next: a month of
    // a large fleet's days held as one result cost more in allocating it than in reading it.
    const auto take = [&](const pg::Row& row) -> Status {
        if (!started || row.Text(0) != probe_id || row.Text(1) != source_id) {
            started = true;
            probe_id.assign(row.Text(0));
            source_id.assign(row.Text(1));
            const auto found = streams.index.find(streamKey(probe_id, source_id));
            stream = found == streams.index.end() ? std::nullopt
                                                  : std::optional<std::size_t>(found->second);
        }
        if (Status scanned = row.Scan(probe_id, source_id, day_start, length, spans[0], spans[1],
                                      spans[2], spans[3], spans[4], spans[5], spans[6], spans[7],
                                      spans[8], state_at, state_end);
            !scanned) {
            return scanned;
        }
        const std::int64_t day = (day_start - first_day + kDay / 2) / kDay;
        if (!stream || day < 0 || static_cast<std::size_t>(day) >= day_count) {
            return {};
        }
        StreamDays::Day& entry = out[*stream].days[static_cast<std::size_t>(day)];
        // A row of the current day derived for an earlier hour than the read's is not used; it
        // is extended from where it ends.
        if (length != lengthOf(static_cast<std::size_t>(day))) {
            if (length > 0 && length < lengthOf(static_cast<std::size_t>(day))) {
                entry.length = length;
            }
            return {};
        }
        entry.present = true;
        entry.length = length;
        for (int measure = 0; measure < 3; ++measure) {
            entry.total[measure] = Duration(spans[measure]);
            entry.first[measure] = Duration(spans[3 + measure]);
            entry.second[measure] = Duration(spans[6 + measure]);
        }
        entry.state_at = state_at.empty() ? '\0' : state_at[0];
        entry.state_end = state_end.empty() ? '\0' : state_end[0];
        return {};
    };
    if (Status streamed = tx.Stream(sql, params, take, pg::Form::kBinary); !streamed) {
        return streamed.error();
    }
    for (std::size_t stream = 0; stream < out.size(); ++stream) {
        for (std::size_t day = 0; day < out[stream].days.size(); ++day) {
            if (!out[stream].days[day].present) {
                missing.emplace_back(stream, first_day + static_cast<std::int64_t>(day) * kDay +
                                                 out[stream].days[day].length * kHour);
                break;
            }
        }
    }
    return out;
}

Status Store::readWholeDays(pg::Tx& tx,
                            const ScopedStreams& streams,
                            Time first_day,
                            const std::vector<std::pair<std::size_t, Time>>& wanted,
                            std::vector<StreamDays>& days) {
    if (wanted.empty()) {
        return {};
    }
    std::vector<std::string> probe_ids;
    std::vector<std::string> source_ids;
    std::vector<std::string> day_texts;
    for (const auto& [stream, day] : wanted) {
        probe_ids.push_back(streams.list[stream].probe_id);
        source_ids.push_back(streams.list[stream].source_id);
        day_texts.push_back(pg::Param(day).Text());
    }
    std::string probe_id;
    std::string source_id;
    Time day{};
    std::array<std::string, 3> lists;
    std::string states;
    return tx.Stream(
        kReadWholeDays, {probe_ids, source_ids, day_texts}, [&](const pg::Row& row) -> Status {
            if (Status scanned =
                    row.Scan(probe_id, source_id, day, lists[0], lists[1], lists[2], states);
                !scanned) {
                return scanned;
            }
            const auto found = streams.index.find(streamKey(probe_id, source_id));
            if (found == streams.index.end() || day < first_day) {
                return {};
            }
            std::vector<StreamDays::Day>& stream_days = days[found->second].days;
            const auto index = static_cast<std::size_t>((day - first_day) / kDay);
            if (index >= stream_days.size()) {
                return {};
            }
            // A row derived again since the day read (for a later hour) is not the one read:
            // left out, the hours it would have given are missing and the read falls back on
            // the events.
            const int length = stream_days[index].length;
            if (states.size() != static_cast<std::size_t>(length)) {
                return {};
            }
            std::array<std::array<std::int64_t, kHours>, 3> hours{};
            for (int measure = 0; measure < 3; ++measure) {
                if (!parseHours(lists[measure], length, hours[measure])) {
                    return platform::Error::New("pgstore: resumen diario ilegible");
                }
            }
            stream_days[index].hours =
                std::make_unique<std::array<std::array<std::int64_t, kHours>, 3>>(hours);
            stream_days[index].states = states;
            return {};
        });
}

// Sums and states of one stream at hour boundaries, from its summaries.
class Store::DayLookup {
public:
    DayLookup(const StreamDays& days, Time first_day, std::array<int, 3> hours)
        : days_(days), first_day_(first_day), hours_(hours) {}

    // The spans from the first day's start to t (an hour boundary within the days, or their end).
    std::optional<UptimeSpans> cumulative(Time t) const {
        const auto index = static_cast<std::size_t>((floorDay(t) - first_day_) / kDay);
        const int hour = static_cast<int>((t - floorDay(t)) / kHour);
        UptimeSpans sum;
        for (std::size_t day = 0; day < index && day < days_.days.size(); ++day) {
            sum += spansOf(days_.days[day].total);
        }
        if (hour == 0) {
            return sum;
        }
        if (index >= days_.days.size()) {
            return std::nullopt;
        }
        const StreamDays::Day& day = days_.days[index];
        if (hour == day.length) {
            sum += spansOf(day.total);
            return sum;
        }
        if (hour > day.length) {
            return std::nullopt;
        }
        if (day.hours) {
            sum += UptimeSpans{Duration((*day.hours)[0][hour - 1]),
                               Duration((*day.hours)[1][hour - 1]),
                               Duration((*day.hours)[2][hour - 1])};
        } else if (hour == hours_[0]) {
            sum += spansOf(day.first);
        } else if (hour == hours_[1]) {
            sum += spansOf(day.second);
        } else {
            return std::nullopt;
        }
        return sum;
    }

    // The state in force at the start of the hour that begins at t; nullopt when not read.
    std::optional<char> stateAt(Time t) const {
        const Time day_start = floorDay(t);
        const int hour = static_cast<int>((t - day_start) / kHour);
        const auto index = static_cast<std::ptrdiff_t>((day_start - first_day_) / kDay);
        if (hour == 0) {
            if (index < 1 || index > static_cast<std::ptrdiff_t>(days_.days.size())) {
                return std::nullopt;
            }
            return days_.days[index - 1].state_end;
        }
        if (index < 0 || index >= static_cast<std::ptrdiff_t>(days_.days.size())) {
            return std::nullopt;
        }
        const StreamDays::Day& day = days_.days[index];
        if (hour == day.length) {
            return day.state_end;
        }
        if (hour > day.length) {
            return std::nullopt;
        }
        if (!day.states.empty()) {
            return day.states[hour - 1];
        }
        if (hour == hours_[2]) {
            return day.state_at;
        }
        return std::nullopt;
    }

private:
    static UptimeSpans spansOf(const std::array<Duration, 3>& values) {
        return {values[0], values[1], values[2]};
    }

    const StreamDays& days_;
    Time first_day_;
    std::array<int, 3> hours_;
};

std::optional<UptimeSpans> Store::spansOver(const StreamDays& days,
                                            const DayLookup& lookup,
                                            Time sealed,
                                            Time from,
                                            Time to,
                                            const std::vector<event::Window>& windows) {
    UptimeSpans sum;
    if (to <= from) {
        return sum;
    }
    // From events: [x, y) within the hour (or, from the sealed time on, ever after) that starts
    // at start, from the events before events_end.
    std::vector<event::Event> piece;
    const auto spansFromEvents = [&](Time start, Time x, Time y,
                                     Time events_end) -> std::optional<UptimeSpans> {
        const std::optional<char> state = lookup.stateAt(start);
        if (!state) {
            return std::nullopt;
        }
        piece.clear();
        if (auto initial = eventOfState(*state, start)) {
            piece.push_back(*initial);
        }
        const auto first =
            std::lower_bound(days.events.begin(), days.events.end(), WideTime(start),
                             [](const event::Event& e, const WideTime& t) { return e.at < t; });
        for (auto it = first; it != days.events.end() && it->at < WideTime(events_end); ++it) {
            piece.push_back(*it);
        }
        return event::ComputeUptimeSpans(piece, x, y, windows);
    };
    const auto fromEvents = [&](Time start, Time x, Time y, Time events_end) -> bool {
        const std::optional<UptimeSpans> spans = spansFromEvents(start, x, y, events_end);
        if (spans) {
            sum += *spans;
        }
        return spans.has_value();
    };
    const Time closed_end = std::min(to, sealed);
    if (from < closed_end) {
        const Time whole_from = ceilHour(from);
        const Time whole_to = floorHour(closed_end);
        if (whole_from <= whole_to) {
            if (from < whole_from) {
                // The hour that from cuts: its spans from the summaries less its part before
                // from, so that only its events before from are read. Spans are exact, so
                // the difference is the very figure of the part after from.
                const Time hour = floorHour(from);
                const auto hour_start = lookup.cumulative(hour);
                const auto hour_end = lookup.cumulative(whole_from);
                const auto head = spansFromEvents(hour, hour, from, from);
                if (!hour_start || !hour_end || !head) {
                    return std::nullopt;
                }
                sum.monitored += hour_end->monitored - hour_start->monitored - head->monitored;
                sum.available += hour_end->available - hour_start->available - head->available;
                sum.degraded += hour_end->degraded - hour_start->degraded - head->degraded;
            }
            const auto before = lookup.cumulative(whole_from);
            const auto after = lookup.cumulative(whole_to);
            if (!before || !after) {
                return std::nullopt;
            }
            sum.monitored += after->monitored - before->monitored;
            sum.available += after->available - before->available;
            sum.degraded += after->degraded - before->degraded;
            if (whole_to < closed_end &&
                !fromEvents(whole_to, whole_to, closed_end, whole_to + kHour)) {
                return std::nullopt;
            }
        } else if (!fromEvents(floorHour(from), from, closed_end, floorHour(from) + kHour)) {
            return std::nullopt;
        }
    }
    if (to > sealed && !fromEvents(sealed, std::max(from, sealed), to,
                                   Time(Duration(std::numeric_limits<std::int64_t>::max())))) {
        return std::nullopt;
    }
    return sum;
}

void Store::openTail(const StreamDays& days,
                     const DayLookup& lookup,
                     Time sealed,
                     SummaryRead& read,
                     std::size_t stream) {
    // The events from the sealed time on lie after the window's start; the last one that closes
    // whatever is open (a return to RECEIVING, a stop, a removal) starts the tail.
    const auto closes = [](const event::Event& e) {
        return event::Boundary(e.kind) || e.to == monitor::Health::kReceiving;
    };
    const auto first_unsealed =
        std::lower_bound(days.events.begin(), days.events.end(), WideTime(sealed),
                         [](const event::Event& e, const WideTime& t) { return e.at < t; });
    auto start = days.events.end();
    for (auto it = first_unsealed; it != days.events.end(); ++it) {
        if (closes(*it)) {
            start = it;
        }
    }
    std::vector<event::Event>& tail = read.tails[stream];
    if (start == days.events.end()) {
        // None since: the state at the sealed time decides, when it closed everything before.
        const std::optional<char> state = lookup.stateAt(sealed);
        if (!state || (*state != '-' && *state != 'x' &&
                       *state != '0' + static_cast<int>(monitor::Health::kReceiving))) {
            read.needs_tail[stream] = true;
            return;
        }
        if (auto initial = eventOfState(*state, sealed)) {
            tail.push_back(*initial);
        }
        start = first_unsealed;
    }
    tail.insert(tail.end(), start, days.events.end());
}

Result<bool> Store::summaryUptime(const platform::Context& ctx,
                                  const User& user,
                                  Time now,
                                  Duration probe_timeout,
                                  const std::vector<Time>& bounds,
                                  SummaryRead& read,
                                  const std::function<Status(pg::Tx&, SummaryRead&)>& more,
                                  bool catch_up) {
    // Summaries reach the end of the last hour that is over; the current hour comes from events.
    const Time sealed = floorHour(now);
    if (bounds.size() < 2 || bounds.front() >= sealed) {
        return false;
    }
    // One day more than the reads reach, for the state at the first day's start.
    const Time first_day = floorDay(floorHour(bounds.front())) - kDay;
    const int ceil_hour =
        static_cast<int>((ceilHour(bounds.front()) - floorDay(ceilHour(bounds.front()))) / kHour);
    const int floor_hour =
        static_cast<int>((floorHour(bounds.front()) - floorDay(floorHour(bounds.front()))) / kHour);
    const std::array<int, 3> hours{ceil_hour, floor_hour, floor_hour};
    const TenantFilter filter = filterFor(user);

    const bool want_tails = read.want_tails;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::pair<std::size_t, Time>> missing;
        read = SummaryRead{};
        read.want_tails = want_tails;
        Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
            if (auto set = tx.Exec(kReadSettings); !set) {
                return set.error();
            }
            auto streams = scopedStreams(tx, filter);
            if (!streams) {
                return streams.error();
            }
            read.streams = std::move(*streams);
            auto windows = scopedWindows(tx, filter, bounds.front(), now);
            if (!windows) {
                return windows.error();
            }
            read.windows = std::move(*windows);
            auto days = readDays(tx, filter, read.streams, first_day, sealed, hours, missing);
            if (!days) {
                return days.error();
            }
            if (!missing.empty()) {
                return {};
            }
            std::vector<StreamDays>& stream_days = *days;

            // Pieces from events: the parts before the bounds of the hours they cut, the current
            // hour on, and the hour in which each silent stream's analysis ends (or the rest of
            // it after a bound that cuts it too).
            std::vector<Time> cuts;
            for (const Time bound : bounds) {
                if (bound < sealed && bound != floorHour(bound)) {
                    cuts.push_back(bound);
                }
            }
            std::vector<std::string> lows;
            std::vector<std::string> highs;
            for (const Time cut : cuts) {
                lows.push_back(pg::Param(floorHour(cut)).Text());
                highs.push_back(pg::Param(cut).Text());
            }
            lows.push_back(pg::Param(sealed).Text());
            highs.push_back("infinity");
            std::vector<std::pair<std::size_t, Time>> whole_days;
            std::vector<std::string> single_probe;
            std::vector<std::string> single_source;
            std::vector<std::string> single_low;
            std::vector<std::string> single_high;
            for (std::size_t stream = 0; stream < read.streams.list.size(); ++stream) {
                const StreamMeta& meta = read.streams.list[stream];
                const Time end = windowEnd(now, meta.updated_at, probe_timeout);
                if (end >= sealed || end <= bounds.front()) {
                    continue;
                }
                whole_days.emplace_back(stream, floorDay(end));
                const Time hour = floorHour(end);
                if (hour == end) {
                    continue;
                }
                Time low = hour;
                const auto cut = std::find_if(cuts.begin(), cuts.end(),
                                              [&](Time t) { return floorHour(t) == hour; });
                if (cut != cuts.end()) {
                    if (end <= *cut) {
                        continue;
                    }
                    low = *cut;
                }
                single_probe.push_back(meta.probe_id);
                single_source.push_back(meta.source_id);
                single_low.push_back(pg::Param(low).Text());
                single_high.push_back(pg::Param(hour + kHour).Text());
            }
            if (Status whole = readWholeDays(tx, read.streams, first_day, whole_days, stream_days);
                !whole) {
                return whole;
            }
            std::vector<pg::Param> params{lows,          highs,      single_probe,
                                          single_source, single_low, single_high};
            const std::string sql = withTenant(kPieceEvents, filter, params);
            std::optional<std::string> index_scans;
            if (filter.by != TenantFilter::By::kAny) {
                auto before = tx.QueryRow(kIndexScansOff);
                if (!before) {
                    return before.error();
                }
                if (Status scanned = before->Scan(index_scans.emplace()); !scanned) {
                    return scanned;
                }
            }
            if (Status pieces = heldEvents(
                    tx, sql, params, read.streams,
                    [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                        stream_days[stream].events = std::move(events);
                        events = {};
                        return {};
                    });
                !pieces) {
                return pieces;
            }
            if (index_scans) {
                if (auto restored = tx.Exec(kIndexScans, {*index_scans}); !restored) {
                    return restored.error();
                }
            }

            read.spans.resize(read.streams.list.size());
            read.tails.resize(read.streams.list.size());
            read.needs_tail.assign(read.streams.list.size(), false);
            for (std::size_t stream = 0; stream < read.streams.list.size(); ++stream) {
                const StreamMeta& meta = read.streams.list[stream];
                const Time end = windowEnd(now, meta.updated_at, probe_timeout);
                const DayLookup lookup(stream_days[stream], first_day, hours);
                const std::vector<event::Window>& agent_windows =
                    windowsOf(read.windows, meta.probe_id);
                std::vector<UptimeSpans>& out = read.spans[stream];
                for (std::size_t piece = 0; piece + 1 < bounds.size(); ++piece) {
                    const auto spans = spansOver(stream_days[stream], lookup, sealed, bounds[piece],
                                                 std::min(bounds[piece + 1], end), agent_windows);
                    if (!spans) {
                        read.complete = false;
                        return {};
                    }
                    out.push_back(*spans);
                }
                if (read.want_tails) {
                    openTail(stream_days[stream], lookup, sealed, read, stream);
                }
                stream_days[stream] = StreamDays{};
            }
            read.complete = true;
            return more ? more(tx, read) : Status();
        });
        if (!status) {
            return status.error();
        }
        if (missing.empty()) {
            return read.complete;
        }
        if (attempt == 0) {
            if (!catch_up && !readsMayDerive(missing, sealed, now)) {
                return false;
            }
            std::sort(missing.begin(), missing.end());
            if (Status derived = deriveDays(ctx, read.streams, missing, sealed); !derived) {
                return derived.error();
            }
        }
    }
    return false;
}

bool Store::readsMayDerive(const std::vector<std::pair<std::size_t, Time>>& missing,
                           Time sealed,
                           Time now) const {
    if (!background_summaries_) {
        return true;
    }
    const Time horizon = floorDay(now - kCatchUpHorizon);
    return std::all_of(missing.begin(), missing.end(), [&](const auto& piece) {
        return piece.second >= sealed - kHour || piece.second < horizon;
    });
}

Result<int> Store::CatchUpSummaries(const platform::Context& ctx, Duration back) {
    auto tenants = Tenants(ctx);
    if (!tenants) {
        return tenants.error();
    }
    // Streams are derived a slice at a time, so what is held at once (their events since the
    // first missing day) stays bounded however large a tenant is.
    constexpr std::size_t kSlice = 500;
    int done = 0;
    for (const Tenant& tenant : *tenants) {
        User user;
        user.TenantID = tenant.ID;
        user.Tenant = tenant.Name;
        const Time now = this->now();
        const Time sealed = floorHour(now);
        const Time first_day = floorDay(now - back);
        const Time today = floorDay(now);
        ScopedStreams streams;
        std::vector<std::pair<std::size_t, Time>> uptime;
        std::vector<std::pair<std::size_t, Time>> incidents;
        Status found = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
            if (auto set = tx.Exec(kReadSettings); !set) {
                return set.error();
            }
            auto scoped = scopedStreams(tx, filterFor(user));
            if (!scoped) {
                return scoped.error();
            }
            streams = std::move(*scoped);
            std::string probe_id;
            std::string source_id;
            Time from{};
            const auto collect = [&](std::vector<std::pair<std::size_t, Time>>& out) {
                return [&](const pg::Row& row) -> Status {
                    if (Status scanned = row.Scan(probe_id, source_id, from); !scanned) {
                        return scanned;
                    }
                    if (const auto at = streams.index.find(streamKey(probe_id, source_id));
                        at != streams.index.end()) {
                        out.emplace_back(at->second, from);
                    }
                    return {};
                };
            };
            if (first_day < sealed) {
                if (Status read =
                        tx.Stream(kMissingUptimeDays, {first_day, sealed}, collect(uptime));
                    !read) {
                    return read;
                }
            }
            if (first_day < today) {
                return tx.Stream(kMissingIncidentDays, {first_day, today}, collect(incidents));
            }
            return {};
        });
        if (!found) {
            return found.error();
        }
        std::sort(uptime.begin(), uptime.end());
        std::sort(incidents.begin(), incidents.end());
        for (std::size_t start = 0; start < uptime.size(); start += kSlice) {
            const std::vector<std::pair<std::size_t, Time>> slice(
                uptime.begin() + static_cast<std::ptrdiff_t>(start),
                uptime.begin() +
                    static_cast<std::ptrdiff_t>(std::min(uptime.size(), start + kSlice)));
            if (Status derived = deriveDays(ctx, streams, slice, sealed); !derived) {
                return derived.error();
            }
        }
        for (std::size_t start = 0; start < incidents.size(); start += kSlice) {
            const std::vector<std::pair<std::size_t, Time>> slice(
                incidents.begin() + static_cast<std::ptrdiff_t>(start),
                incidents.begin() +
                    static_cast<std::ptrdiff_t>(std::min(incidents.size(), start + kSlice)));
            if (Status derived = deriveIncidentDays(ctx, streams, slice, today); !derived) {
                return derived.error();
            }
        }
        ++done;
    }
    return done;
}

Result<std::vector<FleetStream>> Store::Fleet(const platform::Context& ctx,
                                              const User& user,
                                              Time since,
                                              Duration probe_timeout) {
    std::vector<FleetStream> fleet;
    Status status = FleetEach(ctx, user, since, probe_timeout, [&](const FleetStream& row) {
        fleet.push_back(row);
        return Status();
    });
    if (!status) {
        return status.error();
    }
    return fleet;
}

Status Store::FleetEach(const platform::Context& ctx,
                        const User& user,
                        Time since,
                        Duration probe_timeout,
                        const std::function<Status(const FleetStream&)>& each) {
    const Time now = this->now();
    // The figures of each stream, a few bytes each; its row is made only as it is handed over,
    // after the transaction, so a read of a large fleet never holds every row at once.
    struct Figures {
        double uptime = 0;
        double degraded = 0;
        double coverage = 0;
        int open = 0;
        int quality = 0;
        bool has_uptime = false;
        bool maintenance = false;
    };
    std::vector<Figures> figures;
    SummaryRead read;
    read.want_tails = true;
    auto summarized = summaryUptime(
        ctx, user, now, probe_timeout, {since, now}, read,
        [&](pg::Tx& tx, SummaryRead& got) -> Status {
            figures.resize(got.streams.list.size());
            for (std::size_t stream = 0; stream < got.streams.list.size(); ++stream) {
                const StreamMeta& meta = got.streams.list[stream];
                const event::UptimeStat uptime =
                    event::StatOf(meta.source_id, since, now, got.spans[stream][0]);
                Figures& row = figures[stream];
                row.uptime = uptime.ratio;
                row.degraded = uptime.DegradedRatio();
                row.has_uptime = uptime.monitored > 0;
                row.coverage = coverage(since, now, uptime.monitored);
                row.maintenance = inWindow(windowsOf(got.windows, meta.probe_id), now);
            }
            got.spans = {};
            const auto count = [&](std::size_t stream, const std::vector<event::Event>& events) {
                Figures& row = figures[stream];
                for (const event::Incident& incident : event::DeriveIncidents(events)) {
                    if (incident.Open()) {
                        ++(incident.outage ? row.open : row.quality);
                    }
                }
            };
            std::vector<std::string> probe_ids;
            std::vector<std::string> source_ids;
            for (std::size_t stream = 0; stream < got.streams.list.size(); ++stream) {
                if (got.needs_tail[stream]) {
                    probe_ids.push_back(got.streams.list[stream].probe_id);
                    source_ids.push_back(got.streams.list[stream].source_id);
                } else {
                    count(stream, got.tails[stream]);
                }
            }
            got.tails = {};
            if (probe_ids.empty()) {
                return {};
            }
            return groupedEvents(tx, kOpenTail, {since, probe_ids, source_ids}, got.streams,
                                 [&](std::size_t stream, std::vector<event::Event>& events) {
                                     count(stream, events);
                                     return Status();
                                 });
        });
    if (!summarized) {
        return summarized.error();
    }
    if (!*summarized) {
        auto fleet = fleetFromEvents(ctx, user, since, probe_timeout, now);
        if (!fleet) {
            return fleet.error();
        }
        for (const FleetStream& row : *fleet) {
            if (Status handed = each(row); !handed) {
                return handed;
            }
        }
        return {};
    }
    for (std::size_t stream = 0; stream < read.streams.list.size(); ++stream) {
        const Figures& figure = figures[stream];
        FleetStream row = fleetRowOf(read.streams.list[stream]);
        row.UptimeRatio = figure.uptime;
        row.DegradedRatio = figure.degraded;
        row.HasUptime = figure.has_uptime;
        row.Coverage = figure.coverage;
        row.OpenIncidents = figure.open;
        row.OpenQuality = figure.quality;
        row.Maintenance = figure.maintenance;
        if (Status handed = each(row); !handed) {
            return handed;
        }
    }
    return {};
}

Result<Trend> Store::FleetTrend(const platform::Context& ctx,
                                const User& user,
                                int days,
                                Duration probe_timeout,
                                std::string_view probe) {
    const Time now = this->now();
    const Time start = now - days * kDay;
    // Rolling 24-hour days ending now: no time zone enters the trend.
    std::vector<Time> bounds;
    for (int day = 0; day <= days; ++day) {
        bounds.push_back(start + day * kDay);
    }
    SummaryRead read;
    auto summarized = summaryUptime(ctx, user, now, probe_timeout, bounds, read, nullptr);
    if (!summarized) {
        return summarized.error();
    }
    if (!*summarized) {
        return trendFromEvents(ctx, user, days, probe_timeout, probe, now);
    }
    return sumTrend(read.streams, read.spans, probe, days);
}

}  // namespace telvora::pgstore
