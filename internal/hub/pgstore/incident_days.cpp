// Incident pages from daily summaries. A closed UTC day of a stream is walked once from its events
// and kept in incident_days (see event::IncidentDay): what it holds whatever was open when it
// began. A page over a month then walks the events of its edges (the part of the first day after
// the window's start, and the current day) and, in between, goes from day to day carrying the
// incident open at each day's end. Incidents the page shows no row of are counted from the
// days' sums; the rows come from events, read from as many of the latest days as hold enough of
// them. Rows and figures are the very ones the walk over every event of the window gives.
#include <algorithm>
#include <map>

#include "internal/event/incident.h"
#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Duration;
using platform::Result;
using platform::Status;
using platform::Time;
using platform::WideTime;

constexpr Duration kDay = std::chrono::hours(24);

// Both work on UTC days, and a time already at midnight is its own floor and ceiling. A window
// that starts at midnight therefore has no partial first day.
Time floorDay(Time t) { return std::chrono::floor<std::chrono::days>(t); }
Time ceilDay(Time t) { return std::chrono::ceil<std::chrono::days>(t); }

// The events of the streams ($3, $4) in [$1, $2).
constexpr std::string_view kDayEvents = R"sql(
SELECT s.probe_id::text, s.source_id, e.kind, e.to_state, e.detail, e.category, e.at
FROM unnest($3::uuid[], $4::text[]) s(probe_id, source_id)
CROSS JOIN LATERAL (
    SELECT e.kind, e.to_state, e.detail, e.category, e.at, e.id
    FROM events e
    WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at >= $1 AND e.at < $2
      AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
    OFFSET 0) e
ORDER BY s.probe_id, s.source_id, e.at, e.id)sql";

// Times and flags travel as text, so that an absent time is an empty one.
constexpr std::string_view kStoreDays = R"sql(
INSERT INTO incident_days (tenant_id, probe_id, source_id, day, first_close, unavailable, first_at,
                           first_cause, first_category, first_detail, first_outage, last_at,
                           last_cause, last_category, last_detail, last_outage, closed)
SELECT $1::uuid, d.probe_id::uuid, d.source_id, d.day::timestamptz,
       NULLIF(d.first_close, '')::timestamptz, d.unavailable::boolean,
       NULLIF(d.first_at, '')::timestamptz, d.first_cause, d.first_category, d.first_detail,
       d.first_outage::boolean, NULLIF(d.last_at, '')::timestamptz, d.last_cause, d.last_category,
       d.last_detail, d.last_outage::boolean, d.closed
FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[],
            $9::text[], $10::text[], $11::text[], $12::text[], $13::text[], $14::text[],
            $15::text[], $16::text[], $17::text[])
     d(probe_id, source_id, day, first_close, unavailable, first_at, first_cause, first_category,
       first_detail, first_outage, last_at, last_cause, last_category, last_detail, last_outage,
       closed)
ON CONFLICT (probe_id, source_id, day) DO UPDATE
SET first_close = EXCLUDED.first_close, unavailable = EXCLUDED.unavailable,
    first_at = EXCLUDED.first_at, first_cause = EXCLUDED.first_cause,
    first_category = EXCLUDED.first_category, first_detail = EXCLUDED.first_detail,
    first_outage = EXCLUDED.first_outage, last_at = EXCLUDED.last_at,
    last_cause = EXCLUDED.last_cause, last_category = EXCLUDED.last_category,
    last_detail = EXCLUDED.last_detail, last_outage = EXCLUDED.last_outage,
    closed = EXCLUDED.closed)sql";

// The visible summaries of the days of [$1, $2) (as their number of days after $1), of agent $3
// alone when it is not empty.
constexpr std::string_view kReadDays = R"sql(
SELECT u.probe_id::text, u.source_id,
       (extract(epoch FROM u.day - $1::timestamptz) / 86400)::int, u.first_close, u.unavailable,
       u.first_at, u.first_cause, u.first_category, u.first_detail, u.first_outage, u.last_at,
       u.last_cause, u.last_category, u.last_detail, u.last_outage, u.closed
FROM incident_days u
WHERE u.day >= $1 AND u.day < $2 AND ($3 = '' OR u.probe_id::text = $3) {tenant:u})sql";

// What a page walks: per stream, the last event before $1 that carries a health, then its
// events in the ranges [$2[i], $3[i]); of agent $4 alone when it is not empty. (OFFSET 0 keeps
// each range a scan of its own, as in summaries.cpp.)
constexpr std::string_view kPageEvents = R"sql(
SELECT e.probe_id::text, e.source_id, e.kind, e.to_state, e.detail, e.category, e.at
FROM (
    SELECT last.*
    FROM streams s
    CROSS JOIN LATERAL (
        SELECT e.probe_id, e.source_id, e.kind, e.to_state, e.detail, e.category, e.at, e.id
        FROM events e
        WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at < $1
          AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
        ORDER BY e.at DESC, e.id DESC
        LIMIT 1
    ) last
    WHERE ($4 = '' OR s.probe_id::text = $4) {tenant:s}
    UNION ALL
    SELECT e.*
    FROM unnest($2::timestamptz[], $3::timestamptz[]) r(lo, hi)
    CROSS JOIN LATERAL (
        SELECT e.probe_id, e.source_id, e.kind, e.to_state, e.detail, e.category, e.at, e.id
        FROM events e
        WHERE e.at >= r.lo AND e.at < r.hi AND ($4 = '' OR e.probe_id::text = $4)
          AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35') {tenant:e}
        OFFSET 0) e
) e
ORDER BY e.probe_id, e.source_id, e.at, e.id)sql";

// An absent time becomes an empty text, which NULLIF in kStoreDays turns into a null.
std::string timeText(const std::optional<WideTime>& t) {
    return t ? platform::FormatRFC3339(*t) : std::string();
}

// [["category", count, nanoseconds], ...]
std::string closedJson(const std::vector<event::IncidentDay::Closed>& closed) {
    platform::JsonWriter writer;
    writer.BeginArray();
    for (const event::IncidentDay::Closed& sum : closed) {
        writer.BeginArray();
        writer.String(sum.category).Int(sum.count).Int(sum.time.count());
        writer.EndArray();
    }
    writer.EndArray();
    return writer.str();
}

// Appends what closedJson wrote; false when it is not that.
bool parseClosed(std::string_view text, std::vector<event::IncidentDay::Closed>& out) {
    auto document = platform::JsonDocument::Parse(text);
    if (!document) {
        return false;
    }
    auto list = document->Root().Array();
    if (!list) {
        return false;
    }
    for (const platform::JsonValue item : *list) {
        auto fields = item.Array();
        if (!fields || fields->size() != 3) {
            return false;
        }
        auto category = (*fields)[0].String();
        auto count = (*fields)[1].Int();
        auto nanos = (*fields)[2].Int();
        if (!category || !count || !nanos) {
            return false;
        }
        out.push_back({std::move(*category), *count, Duration(*nanos)});
    }
    return true;
}

}  // namespace

// The summaries a page reads: per stream and day, compactly, the openings kept apart.
struct Store::IncidentDays {
    struct Day {
        bool present = false;
        bool unavailable = false;
        bool first_outage = false;
        bool last_outage = false;
        std::optional<WideTime> first_close;
        std::int32_t first = -1;  // in openings
        std::int32_t last = -1;
        std::uint32_t closed_at = 0;  // in closed
        std::uint32_t closed_size = 0;
    };
    // What an incident's row takes from its opening event.
    struct Opening {
        WideTime at;
        monitor::Health cause = monitor::Health::kConnecting;
        std::string category;
        std::string detail;

        // Into e, whose other fields are left as they are.
        void Fill(event::Event& e) const {
            e.at = at;
            e.to = cause;
            e.category = category;
            e.detail = detail;
        }
    };
    std::size_t day_count = 0;
    std::vector<Day> days;  // stream by stream, day_count each
    std::vector<Opening> openings;
    std::vector<event::IncidentDay::Closed> closed;

    // With 30 days per stream, day 5 of stream 2 is cell 2 * 30 + 5 = 65. The indexes are not
    // checked, so callers keep day below day_count.
    Day& at(std::size_t stream, std::size_t day) { return days[stream * day_count + day]; }
    const Day& at(std::size_t stream, std::size_t day) const {
        return days[stream * day_count + day];
    }
};

// Writes the summaries of the given streams, each from its own first day up to end, which is
// exclusive. Days in between that already have a row are computed again and overwritten by the
// upsert, so repeating a derivation does no harm. Each group is read and stored through the one
// transaction it is handed.
Status Store::deriveIncidentDays(const platform::Context& ctx,
                                 const ScopedStreams& streams,
                                 const std::vector<std::pair<std::size_t, Time>>& which,
                                 Time end) {
    return deriveByGroup(ctx, streams, which, [&](pg::Tx& tx, const DeriveGroup& group) -> Status {
        const Time first_day = group.first_day;
        const auto day_count = static_cast<std::size_t>((end - first_day) / kDay);
        // One vector per column, in the order of $2 to $17 of kStoreDays. Position n in all
        // sixteen belongs to the same stream and day, so a row must be added to every column or to
        // none.
        std::array<std::vector<std::string>, 16> rows;
        const auto add = [&](std::size_t stream, const std::vector<event::Event>& events) {
            const StreamMeta& meta = streams.list[stream];
            // The iterator only moves forward across the days, which relies on the events coming
            // sorted by time, as kDayEvents orders them.
            auto next = events.begin();
            std::vector<event::Event> of_day;
            // A day without events gets a row as well. If it were left out, readIncidentDays would
            // report it missing on every read.
            for (std::size_t day = 0; day < day_count; ++day) {
                const Time start = first_day + static_cast<std::int64_t>(day) * kDay;
                of_day.clear();
                for (; next != events.end() && next->at < WideTime(start + kDay); ++next) {
                    of_day.push_back(*next);
                }
                const event::IncidentDay summary = event::SummarizeDay(of_day);
                // The time, cause, category and detail of an opening event, or four empty texts
                // when there is none. The empty time is what tells a reader later that the day has
                // no such incident.
                const auto opening = [](const std::optional<event::Event>& e) {
                    return e ? std::array<std::string, 4>{platform::FormatRFC3339(e->at),
                                                          std::string(monitor::Name(e->to)),
                                                          e->category, e->detail}
                             : std::array<std::string, 4>{};
                };
                const auto first = opening(summary.first);
                const auto last = opening(summary.last);
                // The order here is the column order of kStoreDays. Everything is text, so two
                // swapped fields of like form would be stored without an error.
                const std::array<std::string, 16> row{meta.probe_id,
                                                      meta.source_id,
                                                      pg::Param(start).Text(),
                                                      timeText(summary.first_close),
                                                      summary.unavailable ? "t" : "f",
                                                      first[0],
                                                      first[1],
                                                      first[2],
                                                      first[3],
                                                      summary.first_outage ? "t" : "f",
                                                      last[0],
                                                      last[1],
                                                      last[2],
                                                      last[3],
                                                      summary.last_outage ? "t" : "f",
                                                      closedJson(summary.closed)};
                for (std::size_t column = 0; column < row.size(); ++column) {
                    rows[column].push_back(row[column]);
                }
            }
        };
        Status derived = membersEvents(
            tx, kDayEvents, {first_day, end, group.probe_ids, group.source_ids}, streams,
            group.members, [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                add(stream, events);
                return {};
            });
        if (!derived) {
            return derived;
        }
        // The tenant is $1, so column 0 of rows becomes $2 and column 15 becomes $17.
        std::vector<pg::Param> params{group.tenant_id};
        for (std::vector<std::string>& column : rows) {
            params.emplace_back(std::move(column));
        }
        auto stored = tx.Exec(kStoreDays, params);
        return stored ? Status() : stored.error();
    });
}

// Fills a table of every stream by every day in [first_day, end), and adds to missing, for each
// stream concerned, the first day without a summary. The result can serve a page only when missing
// stays empty.
Result<Store::IncidentDays> Store::readIncidentDays(
    pg::Tx& tx,
    const TenantFilter& filter,
    const ScopedStreams& streams,
    Time first_day,
    Time end,
    std::string_view probe,
    std::vector<std::pair<std::size_t, Time>>& missing) {
    IncidentDays out;
    out.day_count = static_cast<std::size_t>((end - first_day) / kDay);
    out.days.resize(streams.list.size() * out.day_count);
    std::vector<pg::Param> params{first_day, end, std::string(probe)};
    const std::string sql = withTenant(kReadDays, filter, params);
    auto rows = tx.Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    std::string probe_id;
    std::string source_id;
    std::int64_t day = 0;
    std::optional<WideTime> first_close;
    bool unavailable = false;
    std::array<std::optional<WideTime>, 2> at;
    std::array<std::string, 2> cause;
    std::array<std::string, 2> category;
    std::array<std::string, 2> detail;
    std::array<bool, 2> outage{};
    std::string closed;
    // Most days hold an incident before their first closing event; about as many, one after.
    out.openings.reserve(2 * static_cast<std::size_t>(rows->Size()));
    for (const pg::Row& row : *rows) {
        if (Status scanned = row.Scan(probe_id, source_id, day, first_close, unavailable, at[0],
                                      cause[0], category[0], detail[0], outage[0], at[1], cause[1],
                                      category[1], detail[1], outage[1], closed);
            !scanned) {
            return scanned.error();
        }
        // The table has cells only for the streams in scope and the days asked for; a summary
        // outside of them is passed over, since its cell would lie elsewhere in the table or
        // beyond its end.
        const auto found = streams.index.find(streamKey(probe_id, source_id));
        if (found == streams.index.end() || day < 0 ||
            static_cast<std::size_t>(day) >= out.day_count) {
            continue;
        }
        IncidentDays::Day& entry = out.at(found->second, static_cast<std::size_t>(day));
        entry.present = true;
        entry.unavailable = unavailable;
        entry.first_close = first_close;
        entry.first_outage = outage[0];
        entry.last_outage = outage[1];
        std::array<std::int32_t*, 2> indexes{&entry.first, &entry.last};
        // The two halves of the row, first and last, are handled alike. A null time means that
        // there is no such opening and leaves the index at -1.
        for (std::size_t which = 0; which < 2; ++which) {
            if (!at[which]) {
                continue;
            }
            *indexes[which] = static_cast<std::int32_t>(out.openings.size());
            out.openings.push_back({*at[which], monitor::HealthFromName(cause[which]),
                                    std::move(category[which]), std::move(detail[which])});
        }
        // The start is taken before parseClosed appends and the size after it, so the pair marks
        // exactly this day's items; for "[]" the size is 0.
        entry.closed_at = static_cast<std::uint32_t>(out.closed.size());
        if (closed != "[]" && !parseClosed(closed, out.closed)) {
            return platform::Error::New("pgstore: resumen de incidentes ilegible");
        }
        entry.closed_size = static_cast<std::uint32_t>(out.closed.size() - entry.closed_at);
    }
    for (std::size_t stream = 0; stream < streams.list.size(); ++stream) {
        // With an agent named, the query read no other agent's days. Their cells are empty for
        // that reason alone and must not count as missing.
        if (!probe.empty() && streams.list[stream].probe_id != probe) {
            continue;
        }
        for (std::size_t index = 0; index < out.day_count; ++index) {
            if (!out.at(stream, index).present) {
                // One day per stream is enough, because deriveIncidentDays goes on from it to the
                // end of the range.
                missing.emplace_back(stream, first_day + static_cast<std::int64_t>(index) * kDay);
                break;
            }
        }
    }
    return out;
}

// Builds the page in at most two attempts: read the summaries, derive what is missing after that
// transaction has ended, then read again. No page is returned when the window holds no whole
// closed day, when the missing days are left to the background, or when some are still missing at
// the second attempt.
Result<std::optional<IncidentPage>> Store::pageFromDays(const platform::Context& ctx,
                                                        const User& user,
                                                        Time since,
                                                        Time now,
                                                        std::size_t limit,
                                                        std::string_view probe,
                                                        bool catch_up) {
    // For a window from the 2nd at 10:00 to the 5th at 15:00, first_day is the 3rd and today the
    // 5th: the 3rd and 4th have summaries, while the rest of the 2nd and the 5th are walked from
    // events. Had it begun on the 4th at 10:00, first_day would be the 5th too and no whole day
    // would be left.
    const Time first_day = ceilDay(since);
    const Time today = floorDay(now);
    if (first_day >= today) {
        return std::nullopt;
    }
    const TenantFilter filter = filterFor(user);
    std::optional<IncidentPage> page;
    for (int attempt = 0; attempt < 2 && !page; ++attempt) {
        std::vector<std::pair<std::size_t, Time>> missing;
        ScopedStreams streams;
        Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
            if (auto set = tx.Exec(kReadSettings); !set) {
                return set.error();
            }
            auto scoped = scopedStreams(tx, filter);
            if (!scoped) {
                return scoped.error();
            }
            // Kept outside the transaction, because missing refers to streams by their position in
            // this list and the derivation after it needs both.
            streams = std::move(*scoped);
            auto days = readIncidentDays(tx, filter, streams, first_day, today, probe, missing);
            if (!days) {
                return days.error();
            }
            // Ends the transaction without a page and without an error; the code after withScope
            // tells this case by missing.
            if (!missing.empty()) {
                return {};
            }
            std::vector<std::size_t> members;
            for (std::size_t stream = 0; stream < streams.list.size(); ++stream) {
                if (probe.empty() || streams.list[stream].probe_id == probe) {
                    members.push_back(stream);
                }
            }
            // Rows come from the events from split on; the days before it give only figures.
            // The current day's events hold enough rows for most pages; when they do not, the
            // latest days that do (by the incidents each surely lists) are read too.
            Time split = today;
            while (true) {
                // A new tally for each split. The previous one has already counted some days from
                // their sums, and going on with it would count the same incidents twice.
                IncidentTally tally(since, now, limit);
                std::size_t fresh = 0;  // rows opened at or after split
                const auto walk = [&](std::size_t stream,
                                      std::vector<event::Event>& events) -> Status {
                    const StreamMeta& meta = streams.list[stream];
                    inTimeOrder(events);
                    std::size_t position = 0;
                    // The one gate through which listed incidents reach the tally. An incident
                    // that opened before the window and has closed is left out; one still open is
                    // kept however old it is. Time, stream and position together give each a
                    // distinct place, even when two open at the same instant.
                    const auto found = [&](const event::IncidentSpan& span) {
                        const event::Event& opening = *span.opening;
                        if (!span.Open() && opening.at < since) {
                            return;
                        }
                        if (opening.at >= WideTime(split)) {
                            ++fresh;
                        }
                        tallyIncident(tally, meta, span, {opening.at, stream, position++});
                    };
                    // The window's first hours, up to its first whole day.
                    auto next = events.begin();
                    // The events begin with the last one before the window, when the stream has
                    // one, so the tracker knows whether an incident was already open when the
                    // window began.
                    event::IncidentTracker head;
                    for (; next != events.end() && next->at < WideTime(first_day); ++next) {
                        if (const auto closed = head.Next(*next)) {
                            found(*closed);
                        }
                    }
                    // Day by day, the incident open at each day's start carried on.
                    std::optional<event::IncidentSpan> carried = head.Current();
                    // The openings of the summaries' incidents, as events: one carried on, one
                    // closed within its day.
                    event::Event carried_opening;
                    event::Event closed_opening;
                    const auto opening = [&](std::int32_t at, event::Event& into) {
                        days->openings[at].Fill(into);
                        return &into;
                    };
                    for (std::size_t index = 0;
                         first_day + static_cast<std::int64_t>(index) * kDay < split; ++index) {
                        const IncidentDays::Day& day = days->at(stream, index);
                        // An incident already open takes precedence over the day's own first one,
                        // which was summarised without knowing what was open when the day began.
                        // With no closing event the incident runs through the whole day, so there
                        // is nothing else to count in it. The outage flag is only ever switched
                        // on: one unavailable day marks the entire incident.
                        if (carried) {
                            carried->outage = carried->outage || day.unavailable;
                            if (!day.first_close) {
                                continue;
                            }
                            carried->closed_at = day.first_close;
                            found(*carried);
                            carried.reset();
                        } else if (day.first >= 0) {
                            // Nothing was open, so the day's first incident is a real one. It is
                            // carried on if the day has no closing event, and otherwise ends at
                            // the first.
                            if (!day.first_close) {
                                carried = event::IncidentSpan{opening(day.first, carried_opening),
                                                              std::nullopt, day.first_outage};
                                continue;
                            }
                            found({opening(day.first, closed_opening), day.first_close,
                                   day.first_outage});
                        }
                        // These opened and closed inside the day, after its first closing event,
                        // so they do not depend on what was carried in. They count in the figures
                        // without a row: a page is finished only when enough newer rows exist, or
                        // when split has reached first_day and this loop has no day to visit.
                        for (std::uint32_t sum = 0; sum < day.closed_size; ++sum) {
                            const event::IncidentDay::Closed& closed =
                                days->closed[day.closed_at + sum];
                            tally.AddUnlisted(meta.probe_id, closed.category, closed.count,
                                              closed.time);
                        }
                        if (day.last >= 0) {
                            carried = event::IncidentSpan{opening(day.last, carried_opening),
                                                          std::nullopt, day.last_outage};
                        }
                    }
                    // The latest days' events.
                    event::IncidentTracker tail(carried);
                    for (; next != events.end(); ++next) {
                        if (const auto closed = tail.Next(*next)) {
                            found(*closed);
                        }
                    }
                    if (tail.Current()) {
                        found(*tail.Current());
                    }
                    return {};
                };
                // The two lists are the starts and ends of two ranges, [since, first_day) and
                // [split, infinity). The days between them are not read as events, which is where
                // the summaries save work.
                std::vector<pg::Param> params{
                    since,
                    std::vector<std::string>{pg::Param(since).Text(), pg::Param(split).Text()},
                    std::vector<std::string>{pg::Param(first_day).Text(), "infinity"},
                    std::string(probe)};
                const std::string sql = withTenant(kPageEvents, filter, params);
                if (Status walked = membersEvents(tx, sql, params, streams, members, walk);
                    !walked) {
                    return walked;
                }
                // Enough rows opened from split on to fill the page, so no older incident can
                // displace them. At first_day everything has been walked, and the page is complete
                // however few rows it has.
                if (fresh >= limit || split == first_day) {
                    page = std::move(tally).Finish();
                    return {};
                }
                // The latest day from which the days' own incidents, with the current day's
                // rows, surely fill the page; the walk above then ends.
                std::vector<std::size_t> listed(days->day_count);
                for (std::size_t stream = 0; stream < streams.list.size(); ++stream) {
                    for (std::size_t index = 0; index < days->day_count; ++index) {
                        const IncidentDays::Day& day = days->at(stream, index);
                        // Only incidents sure to have opened that day are counted. The day's first
                        // one is left out, as it may merely continue an incident carried in from
                        // the day before. Cells of agents not asked for are empty and add nothing.
                        listed[index] += day.last >= 0 ? 1 : 0;
                        for (std::uint32_t sum = 0; sum < day.closed_size; ++sum) {
                            listed[index] +=
                                static_cast<std::size_t>(days->closed[day.closed_at + sum].count);
                        }
                    }
                }
                split = first_day;
                // Goes back from yesterday, adding to the rows found from today. With a limit of
                // 50, 20 rows today, 10 yesterday and 25 the day before, the sum reaches 55 there
                // and split is set to that day. If no day reaches the limit, split stays at
                // first_day.
                for (std::size_t index = days->day_count; index-- > 0;) {
                    fresh += listed[index];
                    if (fresh >= limit) {
                        split = first_day + static_cast<std::int64_t>(index) * kDay;
                        break;
                    }
                }
            }
        });
        if (!status) {
            return status.error();
        }
        if (!missing.empty()) {
            if (attempt > 0) {
                return std::nullopt;
            }
            // Whole days are the background's to derive, bar those before its horizon.
            const Time horizon = floorDay(now - kCatchUpHorizon);
            // A request leaves days within the horizon to the background when that is running, and
            // gets no page from here meanwhile. If each stream's first missing day is older than
            // the horizon, or catch_up is set, they are derived at once, up to today.
            if (!catch_up && background_summaries_ &&
                std::any_of(missing.begin(), missing.end(),
                            [&](const auto& piece) { return piece.second >= horizon; })) {
                return std::nullopt;
            }
            std::sort(missing.begin(), missing.end());
            if (Status derived = deriveIncidentDays(ctx, streams, missing, today); !derived) {
                return derived.error();
            }
        }
    }
    return page;
}

}  // namespace telvora::pgstore
