// The incident list and the SLA report: the event history of a window or a month turned into
// the lists and figures operators hand to their clients. Maintenance time is cut out of every
// availability figure, but it hides no incident.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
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
Time countedEnd(const std::optional<platform::WideTime>& closed_at, Time to) {
    return closed_at && *closed_at < to ? closed_at->ToTime() : to;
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

// Puts items in the given order in place (items[k] becomes the old items[order[k]]), each moved
// about once, with no second list of them.
template <typename T>
void arrange(std::vector<T>& items, const std::vector<std::size_t>& order) {
    std::vector<bool> placed(items.size());
    for (std::size_t start = 0; start < items.size(); ++start) {
        if (placed[start]) {
            continue;
        }
        T held = std::move(items[start]);
        std::size_t at = start;
        while (true) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) {
                items[at] = std::move(held);
                break;
            }
            items[at] = std::move(items[from]);
            at = from;
        }
    }
}

}  // namespace

void IncidentTally::Add(IncidentRow row, const Place& place) {
    const Facts facts{row.ProbeID, row.Category, row.OpenedAt, row.ClosedAt};
    Add(facts, place, [&row] { return std::move(row); });
}

void IncidentTally::count(const Facts& facts) {
    const Time opened = std::max(facts.opened_at.ToTime(), since_);
    const Time closed = facts.closed_at ? facts.closed_at->ToTime() : now_;
    AddUnlisted(facts.probe_id, facts.category, 1,
                closed > opened ? closed - opened : Duration::zero());
}

void IncidentTally::AddUnlisted(std::string_view probe_id,
                                std::string_view category,
                                std::int64_t count,
                                Duration time) {
    total_ += count;
    auto probe = by_probe_.find(probe_id);
    if (probe == by_probe_.end()) {
        probe = by_probe_.emplace(std::string(probe_id), 0).first;
    }
    probe->second += count;
    const std::string_view key = category.empty() ? kDegradedCause : category;
    auto found = categories_.find(key);
    if (found == categories_.end()) {
        found = categories_.emplace(std::string(key), Sum{}).first;
    }
    // Whole seconds and the rest apart: summed so, the pieces of one span give the very figure
    // of the span.
    Sum& sum = found->second;
    sum.count += count;
    sum.seconds += time / std::chrono::seconds(1);
    sum.nanos += (time % std::chrono::seconds(1)).count();
}

void IncidentTally::keep(std::vector<Kept>& kept, const Place& place, IncidentRow row) {
    const auto later = [](const Kept& a, const Kept& b) { return a.place < b.place; };
    if (kept.size() < limit_) {
        kept.push_back({place, std::move(row)});
        std::push_heap(kept.begin(), kept.end(), later);
        return;
    }
    std::pop_heap(kept.begin(), kept.end(), later);
    kept.back() = {place, std::move(row)};
    std::push_heap(kept.begin(), kept.end(), later);
}

IncidentPage IncidentTally::Finish() && {
    const auto before = [](const Kept& a, const Kept& b) { return a.place < b.place; };
    std::sort(newest_.begin(), newest_.end(), before);
    std::sort(open_.begin(), open_.end(), before);
    IncidentPage page;
    page.Total = total_;
    page.Rows.reserve(newest_.size());
    for (Kept& kept : newest_) {
        page.Rows.push_back(std::move(kept.row));
    }
    page.Open.reserve(open_.size());
    for (Kept& kept : open_) {
        page.Open.push_back(std::move(kept.row));
    }
    for (const auto& [category, sum] : categories_) {
        const double seconds = static_cast<double>(sum.seconds + sum.nanos / 1'000'000'000) +
                               static_cast<double>(sum.nanos % 1'000'000'000) / 1e9;
        page.Categories.push_back({category, sum.count, seconds});
    }
    // Equal seconds keep the categories' alphabetical order.
    std::stable_sort(
        page.Categories.begin(), page.Categories.end(),
        [](const CategoryTime& a, const CategoryTime& b) { return a.Seconds > b.Seconds; });
    page.OpenTotal = open_total_;
    page.ProbeTotal = static_cast<std::int64_t>(by_probe_.size());
    page.ByProbe.assign(by_probe_.begin(), by_probe_.end());
    if (limit_ > 0 && page.ByProbe.size() > limit_) {
        std::nth_element(page.ByProbe.begin(), page.ByProbe.begin() + limit_, page.ByProbe.end(),
                         [](const auto& a, const auto& b) {
                             return a.second != b.second ? a.second > b.second : a.first < b.first;
                         });
        page.ByProbe.resize(limit_);
        std::sort(page.ByProbe.begin(), page.ByProbe.end());
    }
    return page;
}

IncidentPage PageOf(const std::vector<IncidentRow>& rows, Time since, Time now, std::size_t limit) {
    IncidentTally tally(since, now, limit);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        tally.Add(rows[index], {rows[index].OpenedAt, 0, index});
    }
    return std::move(tally).Finish();
}

std::size_t IncidentList::AddStream(Stream stream) {
    std::string json = "{\"tenant\":" + platform::JsonQuote(stream.Tenant);
    json.append(",\"probe\":").append(platform::JsonQuote(stream.Probe));
    json.append(",\"probe_id\":").append(platform::JsonQuote(stream.ProbeID));
    json.append(",\"source\":").append(platform::JsonQuote(stream.SourceID));
    if (!stream.Name.empty()) {
        json.append(",\"name\":").append(platform::JsonQuote(stream.Name));
    }
    json.append(",\"cause\":");
    stream_json_.push_back(std::move(json));
    streams_.push_back(std::move(stream));
    return streams_.size() - 1;
}

std::uint32_t IncidentList::textIndex(std::string_view text) {
    // Causes and categories are a handful of texts: a look along them beats the map.
    constexpr std::size_t kFew = 8;
    for (std::size_t index = 0; index < std::min(texts_.size(), kFew); ++index) {
        if (texts_[index] == text) {
            return static_cast<std::uint32_t>(index);
        }
    }
    if (texts_.size() > kFew) {
        const auto found = text_index_.find(text);
        if (found != text_index_.end()) {
            return found->second;
        }
    }
    const auto index = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    texts_json_.push_back(platform::JsonQuote(text));
    text_index_.emplace(texts_.back(), index);
    return index;
}

void IncidentList::Add(std::size_t stream,
                       std::string_view cause,
                       bool outage,
                       std::string_view category,
                       std::string_view detail,
                       platform::WideTime opened_at,
                       const std::optional<platform::WideTime>& closed_at) {
    Entry& row = rows_.emplace_back();
    row.opened_at = opened_at;
    row.open = !closed_at;
    if (closed_at) {
        row.closed_at = *closed_at;
    }
    row.detail_at = details_.size();
    row.detail_size = static_cast<std::uint32_t>(detail.size());
    details_.append(detail);
    row.stream = static_cast<std::uint32_t>(stream);
    row.sequence = static_cast<std::uint32_t>(rows_.size() - 1);
    row.category = textIndex(category);
    row.cause = textIndex(cause);
    row.outage = outage;
}

void IncidentList::Sort() {
    std::sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) {
        if (a.opened_at != b.opened_at) {
            return a.opened_at > b.opened_at;
        }
        return std::tie(a.stream, a.sequence) < std::tie(b.stream, b.sequence);
    });
}

IncidentList IncidentList::Of(const std::vector<IncidentRow>& rows) {
    IncidentList list;
    for (const IncidentRow& row : rows) {
        const Stream* last = list.streams_.empty() ? nullptr : &list.streams_.back();
        if (last == nullptr || last->Tenant != row.Tenant || last->Probe != row.Probe ||
            last->ProbeID != row.ProbeID || last->SourceID != row.SourceID ||
            last->Name != row.Name) {
            list.AddStream({row.Tenant, row.Probe, row.ProbeID, row.SourceID, row.Name});
        }
        list.Add(list.streams_.size() - 1, row.Cause, row.Outage, row.Category, row.Detail,
                 row.OpenedAt, row.ClosedAt);
    }
    return list;
}

IncidentRow IncidentList::Row(std::size_t index) const {
    const Entry& row = rows_[index];
    const Stream& stream = streams_[row.stream];
    IncidentRow out{
        stream.Tenant,   stream.Probe,         stream.ProbeID,
        stream.SourceID, stream.Name,          texts_[row.cause],
        row.outage,      texts_[row.category], details_.substr(row.detail_at, row.detail_size),
        row.opened_at,   std::nullopt};
    if (!row.open) {
        out.ClosedAt = row.closed_at;
    }
    return out;
}

void IncidentList::AppendJson(std::string& out, std::size_t index) const {
    const Entry& row = rows_[index];
    out.append(stream_json_[row.stream]);
    out.append(texts_json_[row.cause]);
    out.append(row.outage ? ",\"outage\":true" : ",\"outage\":false");
    if (!texts_[row.category].empty()) {
        out.append(",\"category\":").append(texts_json_[row.category]);
    }
    if (row.detail_size > 0) {
        out.append(",\"detail\":")
            .append(platform::JsonQuote(
                std::string_view(details_).substr(row.detail_at, row.detail_size)));
    }
    // An RFC 3339 text has nothing to escape.
    out.append(",\"opened_at\":\"").append(platform::FormatRFC3339(row.opened_at));
    if (!row.open) {
        out.append("\",\"closed_at\":\"").append(platform::FormatRFC3339(row.closed_at));
    }
    out.append("\"}");
}

Status Store::eachIncident(const platform::Context& ctx,
                           const User& user,
                           Time since,
                           const std::function<void(const ScopedStreams& streams)>& start,
                           const IncidentFn& fn) {
    const TenantFilter filter = filterFor(user);
    return withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto streams = scopedStreams(tx, filter);
        if (!streams) {
            return streams.error();
        }
        if (start) {
            start(*streams);
        }
        return streamEvents(tx, *streams, since, std::nullopt,
                            [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                                // DeriveIncidents would sort them again and copy every
                                // incident's texts.
                                inTimeOrder(events);
                                const StreamMeta& meta = streams->list[stream];
                                // Incidents come out in the order they end: those of the stream
                                // that opened at the same instant in the order DeriveIncidents
                                // keeps them.
                                std::size_t position = 0;
                                const auto found = [&](const event::IncidentSpan& span) {
                                    // One that opened before since and closed after it belongs to
                                    // an earlier window; one still open is listed however old it
                                    // is.
                                    if (!span.Open() && span.opening->at < since) {
                                        return;
                                    }
                                    fn(meta, span, {span.opening->at, stream, position++});
                                };
                                event::EachIncident(events, found);
                                return {};
                            });
    });
}

void Store::inTimeOrder(std::vector<event::Event>& events) {
    const auto earlier = [](const event::Event& a, const event::Event& b) { return a.at < b.at; };
    if (!std::is_sorted(events.begin(), events.end(), earlier)) {
        std::stable_sort(events.begin(), events.end(), earlier);
    }
}

void Store::tallyIncident(IncidentTally& tally,
                          const StreamMeta& meta,
                          const event::IncidentSpan& span,
                          const IncidentTally::Place& place) {
    const event::Event& opening = *span.opening;
    tally.Add({meta.probe_id, opening.category, opening.at, span.closed_at}, place, [&] {
        return IncidentRow{meta.tenant,    meta.probe,       meta.probe_id,
                           meta.source_id, meta.name,        std::string(monitor::Name(opening.to)),
                           span.outage,    opening.category, opening.detail,
                           opening.at,     span.closed_at};
    });
}

Result<IncidentList> Store::ListIncidents(const platform::Context& ctx,
                                          const User& user,
                                          Time since) {
    IncidentList list;
    Status status = eachIncident(
        ctx, user, since,
        [&](const ScopedStreams& streams) {
            // The list's streams are the scoped streams, index for index, so the stream order
            // is theirs.
            for (const StreamMeta& meta : streams.list) {
                list.AddStream({meta.tenant, meta.probe, meta.probe_id, meta.source_id, meta.name});
            }
        },
        [&](const StreamMeta&, const event::IncidentSpan& span, const IncidentTally::Place& place) {
            const event::Event& opening = *span.opening;
            list.Add(place.stream, monitor::Name(opening.to), span.outage, opening.category,
                     opening.detail, opening.at, span.closed_at);
        });
    if (!status) {
        return status.error();
    }
    list.Sort();
    return list;
}

Result<std::vector<IncidentRow>> Store::Incidents(const platform::Context& ctx,
                                                  const User& user,
                                                  Time since) {
    auto list = ListIncidents(ctx, user, since);
    if (!list) {
        return list.error();
    }
    std::vector<IncidentRow> rows;
    rows.reserve(list->size());
    for (std::size_t index = 0; index < list->size(); ++index) {
        rows.push_back(list->Row(index));
    }
    return rows;
}

Result<IncidentPage> Store::IncidentsPage(const platform::Context& ctx,
                                          const User& user,
                                          Time since,
                                          Time now,
                                          std::size_t limit,
                                          std::string_view probe) {
    auto summarized = pageFromDays(ctx, user, since, now, limit, probe);
    if (!summarized) {
        return summarized.error();
    }
    if (*summarized) {
        return std::move(**summarized);
    }
    IncidentTally tally(since, now, limit);
    Status status = eachIncident(ctx, user, since, nullptr,
                                 [&](const StreamMeta& meta, const event::IncidentSpan& span,
                                     const IncidentTally::Place& place) {
                                     if (!probe.empty() && meta.probe_id != probe) {
                                         return;
                                     }
                                     tallyIncident(tally, meta, span, place);
                                 });
    if (!status) {
        return status.error();
    }
    return std::move(tally).Finish();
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

    // What each stream gives, kept until every stream is in and then added up in stream order,
    // so the sums do not depend on the order in which the streams' events come.
    struct Counted {
        double seconds = 0;  // within the period
        Duration length{};   // the whole incident's, up to its close or to
        std::size_t row = 0;
    };
    struct StreamFigures {
        event::UptimeStat uptime;
        std::vector<event::UptimeSpans> days;
        // Each incident, the latest opened first.
        std::vector<Counted> incidents;
    };
    std::vector<StreamFigures> figures;
    // The incident rows, built as each stream comes (while the server reads the next ones), in
    // the order the streams come; put longest first once all are in.
    std::vector<IncidentRow> rows;
    std::optional<ScopedStreams> streams;

    Status status = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto scoped = scopedStreams(tx, filter);
        if (!scoped) {
            return scoped.error();
        }
        streams = std::move(*scoped);
        auto windows = scopedWindows(tx, filter, from, to);
        if (!windows) {
            return windows.error();
        }
        figures.resize(streams->list.size());
        for (std::size_t stream = 0; stream < streams->list.size(); ++stream) {
            figures[stream].uptime =
                event::StatOf(streams->list[stream].source_id, from, to, event::UptimeSpans{});
            figures[stream].days.resize(days);
        }
        return streamEvents(
            tx, *streams, from, to,
            [&](std::size_t stream, std::vector<event::Event>& events) -> Status {
                const StreamMeta& meta = streams->list[stream];
                const std::vector<event::Window>& agent_windows =
                    windowsOf(*windows, meta.probe_id);
                StreamFigures& out = figures[stream];
                Time stream_end = to;
                if (probe_timeout > Duration::zero() && now - meta.updated_at > probe_timeout &&
                    meta.updated_at < to) {
                    stream_end = meta.updated_at;
                }
                inTimeOrder(events);
                out.uptime = event::ComputeUptimeExcluding(meta.source_id, events, from, stream_end,
                                                           agent_windows);
                out.days = dailyUptime(events, day_bounds, stream_end, agent_windows);
                // The incidents are walked here rather than through DeriveIncidents, which would
                // copy each one's texts and sort them again.
                const auto found = [&](const event::IncidentSpan& span) {
                    const event::Event& opening = *span.opening;
                    const Time counted_start = std::max(opening.at.ToTime(), from);
                    const Time counted_end = countedEnd(span.closed_at, to);
                    if (counted_end <= counted_start) {
                        return;
                    }
                    out.incidents.push_back({event::Seconds(counted_end - counted_start),
                                             counted_end - opening.at, rows.size()});
                    rows.push_back(
                        IncidentRow{meta.tenant, meta.probe, meta.probe_id, meta.source_id,
                                    meta.name, std::string(monitor::Name(opening.to)), span.outage,
                                    opening.category, opening.detail, opening.at, span.closed_at});
                };
                event::EachIncident(events, found);
                // DeriveIncidents' order, which equal lengths keep in the report: the latest
                // opened first. A stream's incidents follow one another, so they were found in
                // the order they opened; no two counted ones opened at the same instant, as the
                // first would have closed there too and counted nothing.
                std::reverse(out.incidents.begin(), out.incidents.end());
                return {};
            });
    });
    if (!status) {
        return status.error();
    }

    struct AgentSums {
        ReportAgent agent;
        double available = 0;
    };
    std::vector<AgentSums> agents;
    std::unordered_map<std::string, std::size_t> agent_index;
    // Found by the incident's own text: no key is built for each of a month's incidents.
    std::map<std::string, ReportCause, std::less<>> causes;
    // Each incident's length and row, in stream order.
    std::vector<std::pair<Duration, std::size_t>> by_length;
    by_length.reserve(rows.size());
    for (std::size_t index = 0; index < streams->list.size(); ++index) {
        const StreamMeta& meta = streams->list[index];
        StreamFigures& stream_figures = figures[index];
        const event::UptimeStat& uptime = stream_figures.uptime;
        for (std::size_t day = 0; day < days; ++day) {
            day_available[day] += event::Seconds(stream_figures.days[day].available);
            day_monitored[day] += event::Seconds(stream_figures.days[day].monitored);
        }

        ReportStream stream{meta.probe,   meta.probe_id,          meta.name,       meta.source_id,
                            uptime.ratio, uptime.DegradedRatio(), uptime.monitored};
        for (const Counted& counted : stream_figures.incidents) {
            const IncidentRow& incident = rows[counted.row];
            if (incident.Outage) {
                ++stream.Outages;
                stream.OutageSeconds += counted.seconds;
            } else {
                ++stream.QualityIncidents;
            }
            const std::string_view cause =
                incident.Category.empty() ? kDegradedCause : std::string_view(incident.Category);
            auto found = causes.find(cause);
            if (found == causes.end()) {
                found = causes.emplace(cause, ReportCause{std::string(cause), 0, 0}).first;
            }
            ReportCause& sums = found->second;
            ++sums.Count;
            sums.Seconds += counted.seconds;
            by_length.emplace_back(counted.length, counted.row);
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
    // Equal lengths keep stream order.
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> order;
    order.reserve(by_length.size());
    for (const auto& [length, row] : by_length) {
        order.push_back(row);
    }
    arrange(rows, order);
    report.Incidents = std::move(rows);
    return report;
}

}  // namespace telvora::pgstore
