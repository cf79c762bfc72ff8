// The store's reads against a plain derivation from every stored event: random fleets with
// transitions into every health, markers, starts, stops and removals, equal times, times far from
// now, gaps, late events, stale streams and maintenance windows, in a zone with daylight saving.
// The reference loads every event of each stream (markers included) and runs the derivation the
// simplest way; every figure of Fleet, FleetTrend, Incidents, IncidentsPage and SLAReport must be
// the same, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <random>
#include <utility>

#include "internal/event/incident.h"
#include "internal/event/uptime.h"
#include "internal/hub/pgstore/store.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Context;
using platform::Duration;
using platform::FakeClock;
using platform::Status;
using platform::Time;
using platform::WideTime;

// Switches the process's time zone for as long as the object lives and puts the former one back on
// destruction. TZ is process-wide state, so two overlapping instances have to be destroyed in the
// reverse order of their creation.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        // The value is copied into a string before setenv runs, because a later setenv or unsetenv
        // may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; without it local-time conversions could go on with
        // the zone already cached.
        tzset();
    }
    ~ScopedZone() {
        // An unset TZ and an empty one mean different things to the C library, hence the optional:
        // no value leads to unsetenv rather than to an empty variable.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// Everything stored, read back plainly in administrator mode.
struct Stored {
    struct Stream {
        std::string tenant_id, tenant, probe_id, probe, source_id, name, uri, health;
        double mbps = 0;
        Time updated_at{};
    };
    struct Row {
        event::Event event;
        std::string probe_id;
    };
    // One maintenance row as load() reads it. A NULL agent in the table arrives here as an empty
    // probe_id, which windowsOf takes as matching the whole tenant.
    struct MaintenanceRow {
        std::string tenant_id;
        std::string probe_id;  // empty: every agent of the tenant
        event::Window window;
    };
    std::vector<Stream> streams;  // in stream order
    std::vector<Row> events;      // in time and id order
    std::vector<MaintenanceRow> windows;
    std::map<std::string, std::string> tenant_of_probe;
};

// The derivation as plainly as it can be written: for each stream the last event before since
// that carries a health, then every event from since on, markers and all.
class Reference {
public:
    Reference(const Stored& stored, Time now) : stored_(stored), now_(now) {}

    // An administrator gets each stored stream, another user those of their own tenant. The stored
    // order is kept, and the other methods depend on it: it decides ties in their stable sorts and
    // the order of first appearance of agents. The pointers refer into stored_.
    std::vector<const Stored::Stream*> visible(const User& user) const {
        std::vector<const Stored::Stream*> out;
        for (const Stored::Stream& s : stored_.streams) {
            if (user.IsAdmin() || s.tenant_id == user.TenantID) {
                out.push_back(&s);
            }
        }
        return out;
    }
    // The events one stream's figures are derived from. For health changes at 08:00, 09:00 and
    // 12:00 and a since of 10:00, the result is the 09:00 event followed by the 12:00 one: the
    // first gives the health in force when the window opens.
    std::vector<event::Event> eventsOf(const Stored::Stream& s, Time since) const {
        std::vector<event::Event> out;
        const event::Event* before = nullptr;
        // Relies on the events being in time and id order: the last assignment to before is then
        // the latest earlier event, with the higher id winning among equal times.
        for (const Stored::Row& row : stored_.events) {
            if (row.probe_id != s.probe_id || row.event.source_id != s.source_id) {
                continue;
            }
            // Strictly earlier, so an event exactly at since belongs to the window and does not
            // replace the one carried over from before it.
            if (row.event.at < WideTime(since)) {
                // An informational event before the window says nothing of the health, so the
                // search keeps the older event that does. From since on such events are passed
                // along with the rest.
                if (!event::Informational(row.event.kind)) {
                    before = &row.event;
                }
            } else {
                out.push_back(row.event);
            }
        }
        // The pointer leads into stored_.events, not into out, so inserting at the front leaves it
        // valid. The order by time holds, as this event is older than each of the others.
        if (before != nullptr) {
            out.insert(out.begin(), *before);
        }
        return out;
    }
    // Windows that overlap [from, to) on the stream's agent or its whole tenant. Both comparisons
    // are strict: a window from 10:00 to 11:00 is left out of a span that starts at 11:00, since
    // its end is exclusive.
    std::vector<event::Window> windowsOf(const Stored::Stream& s, Time from, Time to) const {
        std::vector<event::Window> out;
        for (const Stored::MaintenanceRow& m : stored_.windows) {
            if (m.tenant_id == s.tenant_id && (m.probe_id.empty() || m.probe_id == s.probe_id) &&
                m.window.to > from && m.window.from < to) {
                out.push_back(m.window);
            }
        }
        return out;
    }
    // The instant up to which the stream's health counts as known. With a time-out of 90 s, a
    // stream last updated 30 s ago runs to now and one updated 5 h ago stops at that update; a
    // time-out of 0 turns the cut off.
    static Time endOf(const Stored::Stream& s, Time now, Duration timeout) {
        return timeout > 0s && now - s.updated_at > timeout ? s.updated_at : now;
    }

    std::vector<FleetStream> fleet(const User& user, Time since, Duration timeout) const {
        std::vector<FleetStream> out;
        // Each stream is derived on its own from the raw events, so the rows come out in stream
        // order and can be compared with the store's by index.
        for (const Stored::Stream* s : visible(user)) {
            const auto events = eventsOf(*s, since);
            const auto windows = windowsOf(*s, since, now_);
            const auto u = event::ComputeUptimeExcluding(s->source_id, events, since,
                                                         endOf(*s, now_, timeout), windows);
            // Initialised by position, in the order of FleetStream's fields up to HasUptime; the
            // fields after it keep their defaults until set below. A field inserted in the middle
            // of that struct shifts these values.
            FleetStream row{s->tenant_id,   s->tenant,     s->probe, s->probe_id,
                            s->source_id,   s->name,       s->uri,   s->health,
                            s->mbps,        s->updated_at, u.ratio,  u.DegradedRatio(),
                            u.monitored > 0};
            const double span = event::Seconds(now_ - since);
            // Measured against the whole window, not against the part before the time-out. For a 6
            // h window and a stream silent for the last 5 h, at most 3600 of 21600 s are
            // monitored, a coverage of about 0.17. An empty window gives 0 instead of a division
            // by zero.
            row.Coverage = span > 0 ? std::min(u.monitored / span, 1.0) : 0;
            // The time-out plays no part here: an incident still open when the stream went silent
            // goes on counting as open.
            for (const auto& incident : event::DeriveIncidents(events)) {
                if (incident.Open()) {
                    // The conditional yields one of the two counters itself, so the increment
                    // lands in the row.
                    ++(incident.outage ? row.OpenIncidents : row.OpenQuality);
                }
            }
            // Start inclusive, end exclusive: a window that ends exactly at now no longer counts
            // as maintenance.
            row.Maintenance = std::any_of(windows.begin(), windows.end(), [&](const auto& w) {
                return w.from <= now_ && now_ < w.to;
            });
            out.push_back(row);
        }
        return out;
    }

    Trend trend(const User& user, int days, Duration timeout, const std::string& probe) const {
        // Days here are rolling spans of 24 hours ending at now, so a change of the clocks in
        // local time makes none of them longer or shorter.
        const Time start = now_ - days * 24h;
        std::vector<double> fleet_available(days), fleet_monitored(days);
        std::map<std::string, std::size_t> index;
        std::vector<std::pair<std::vector<double>, std::vector<double>>> sums;
        Trend out;
        for (const Stored::Stream* s : visible(user)) {
            if (!probe.empty() && probe != s->probe_id) {
                continue;
            }
            const auto events = eventsOf(*s, start);
            const auto windows = windowsOf(*s, start, now_);
            const Time end = endOf(*s, now_, timeout);
            // The index handed out is the size of sums before the insertion. sums and out.Agents
            // grow together below, so the same index serves both. The key is the agent's id,
            // because two agents of a tenant may share a name.
            auto [found, created] = index.try_emplace(s->probe_id, sums.size());
            if (created) {
                sums.emplace_back(std::vector<double>(days), std::vector<double>(days));
                out.Agents.push_back({s->tenant, s->probe, s->probe_id, {}});
            }
            for (int day = 0; day < days; ++day) {
                const Time from = start + day * 24h;
                // Cuts the day where the stream went silent. In a 7-day trend with the last update
                // 4 days ago, the third day still runs in full, the fourth is empty, and from the
                // fifth on this value lies before from.
                const Time to = std::min(from + 24h, end);
                const auto u =
                    event::ComputeUptimeExcluding(s->source_id, events, from, to, windows);
                // Sums are accumulated stream by stream in stream order. Floating-point addition
                // depends on its order, and the results are compared for exact equality, so
                // regrouping these additions could change the last bits.
                sums[found->second].first[day] += u.available;
                sums[found->second].second[day] += u.monitored;
                fleet_available[day] += u.available;
                fleet_monitored[day] += u.monitored;
            }
        }
        // Divides the sums instead of averaging the streams' ratios: one stream with 24 h
        // available out of 24 and another with 0 out of 6 give 24/30 = 0.8, not 0.5. A day without
        // monitored time gets 0.
        const auto toDays = [](const std::vector<double>& available,
                               const std::vector<double>& monitored) {
            std::vector<TrendDay> days;
            for (std::size_t day = 0; day < monitored.size(); ++day) {
                days.push_back(
                    {monitored[day] > 0 ? available[day] / monitored[day] : 0, monitored[day]});
            }
            return days;
        };
        out.Fleet = toDays(fleet_available, fleet_monitored);
        for (std::size_t agent = 0; agent < out.Agents.size(); ++agent) {
            out.Agents[agent].Days = toDays(sums[agent].first, sums[agent].second);
        }
        return out;
    }

    std::vector<IncidentRow> incidents(const User& user, Time since) const {
        std::vector<IncidentRow> out;
        for (const Stored::Stream* s : visible(user)) {
            for (auto& incident : event::DeriveIncidents(eventsOf(*s, since))) {
                // An incident that opened before the window is listed only while it is still open.
                // One may turn up here because eventsOf puts the last earlier event first, and
                // that event can open an incident.
                if (!incident.Open() && incident.opened_at < WideTime(since)) {
                    continue;
                }
                out.push_back(rowOf(*s, incident));
            }
        }
        // Stability matters: incidents with equal openings stay in stream order and, within a
        // stream, in the order they were derived.
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.OpenedAt > b.OpenedAt; });
        return out;
    }

    // The report over the days the store chose (their bounds are checked elsewhere).
    SLAReport report(const User& user,
                     const std::string& tenant,
                     Time from,
                     Time to,
                     Duration timeout,
                     const std::vector<Time>& day_starts) const {
        SLAReport out;
        // A user who is not an administrator gets the report of their own tenant, whatever name
        // was passed; the argument selects streams for administrators only.
        out.Tenant = user.IsAdmin() ? tenant : user.Tenant;
        out.From = from;
        out.To = to;
        // With the end of the period appended, day i spans bounds[i] to bounds[i + 1]. The lengths
        // follow from the starts passed in, so a 25-hour day needs no special case.
        std::vector<Time> bounds = day_starts;
        bounds.push_back(to);
        std::vector<double> day_available(day_starts.size()), day_monitored(day_starts.size());
        // ReportAgent holds a ratio and the monitored seconds but not the available ones, which
        // are summed beside it until the ratio can be worked out.
        struct Agent {
            ReportAgent agent;
            double available = 0;
        };
        std::vector<Agent> agents;
        std::map<std::string, std::size_t> agent_index;
        // The map is ordered by category, so causes with equal seconds end up in alphabetical
        // order after the stable sort below.
        std::map<std::string, ReportCause> causes;
        std::vector<std::pair<Duration, IncidentRow>> incidents;
        for (const Stored::Stream* s : visible(user)) {
            if (user.IsAdmin() && s->tenant != tenant) {
                continue;
            }
            const auto events = eventsOf(*s, from);
            const auto windows = windowsOf(*s, from, to);
            Time end = to;
            // Unlike endOf, this cuts only when the last update falls inside or before the period.
            // With now in early April and a stream silent for four days, the March report still
            // runs to its end, while that of the running month stops at the last update.
            if (timeout > 0s && now_ - s->updated_at > timeout && s->updated_at < to) {
                end = s->updated_at;
            }
            // The figures of the whole period and those of each day come from separate derivations
            // over the same events; the period's are not added up from the days.
            const auto u = event::ComputeUptimeExcluding(s->source_id, events, from, end, windows);
            for (std::size_t day = 0; day < day_starts.size(); ++day) {
                const auto d = event::ComputeUptimeExcluding(
                    s->source_id, events, bounds[day], std::min(bounds[day + 1], end), windows);
                day_available[day] += d.available;
                day_monitored[day] += d.monitored;
            }
            // The fields after Monitored start at zero and are filled by the loop over the
            // incidents.
            ReportStream stream{s->probe, s->probe_id,       s->name,    s->source_id,
                                u.ratio,  u.DegradedRatio(), u.monitored};
            for (auto& incident : event::DeriveIncidents(events)) {
                // Clips the incident to the period. One opened two days before the period and
                // closed an hour into it contributes 3600 s, its hour inside.
                const Time start = std::max(incident.opened_at.ToTime(), from);
                // The comparison is made in the wide type, so a closing is converted only once it
                // is known to lie before the end. An open incident, or one closed at or after the
                // end, is taken to last to the end.
                const Time stop = incident.closed_at && *incident.closed_at < WideTime(to)
                                      ? incident.closed_at->ToTime()
                                      : to;
                // Drops what has no time inside the period: incidents closed by its start and
                // those opened at or after its end, which events stored with future times can
                // produce.
                if (stop <= start) {
                    continue;
                }
                const double seconds = event::Seconds(stop - start);
                // Only outages add to the outage seconds. Quality incidents are merely counted
                // here, though the seconds of both kinds go into the causes below.
                if (incident.outage) {
                    ++stream.Outages;
                    stream.OutageSeconds += seconds;
                } else {
                    ++stream.QualityIncidents;
                }
                const std::string key = incident.category.empty() ? "degraded" : incident.category;
                // try_emplace leaves an existing entry untouched, so the zeroed cause is used for
                // the first incident of a category and later ones add to it.
                ReportCause& cause = causes.try_emplace(key, ReportCause{key, 0, 0}).first->second;
                ++cause.Count;
                cause.Seconds += seconds;
                // The length used for sorting starts at the real opening, not at the clipped one.
                // An incident opened 48 h before the period and closed an hour into it sorts as 49
                // h long while counting as 1 h.
                incidents.emplace_back(stop - incident.opened_at, rowOf(*s, incident));
            }
            // Streams without incidents or monitored time still reach this point, so their agents
            // appear in the report and their streams are counted.
            auto [found, created] = agent_index.try_emplace(s->probe_id, agents.size());
            if (created) {
                agents.push_back({ReportAgent{s->probe, s->probe_id}, 0});
            }
            Agent& agent = agents[found->second];
            ++agent.agent.Streams;
            agent.available += u.available;
            agent.agent.Monitored += u.monitored;
            agent.agent.Outages += stream.Outages;
            agent.agent.OutageSeconds += stream.OutageSeconds;
            agent.agent.QualityIncidents += stream.QualityIncidents;
            out.Monitored += u.monitored;
            out.Available += u.available;
            out.Degraded += u.degraded;
            out.OutageSeconds += stream.OutageSeconds;
            // A copy goes into the list, so the stream's counts have to be complete by now; the
            // incident loop above has to stay ahead of it.
            out.Streams.push_back(stream);
        }
        const auto ratio = [](double a, double m) { return m > 0 ? a / m : 0; };
        out.Availability = ratio(out.Available, out.Monitored);
        for (std::size_t day = 0; day < day_starts.size(); ++day) {
            out.Days.push_back({day_starts[day], ratio(day_available[day], day_monitored[day]),
                                day_monitored[day]});
        }
        // Ratios wait until all streams are added, since each needs its agent's final sums.
        for (Agent& agent : agents) {
            agent.agent.Availability = ratio(agent.available, agent.agent.Monitored);
            out.Agents.push_back(agent.agent);
        }
        for (auto& [key, cause] : causes) {
            out.Causes.push_back(cause);
        }
        // The three sorts are stable because their ties are visible in the result: equal causes
        // stay by category, equal streams in stream order, and equal incidents in the order they
        // were derived, stream by stream.
        std::stable_sort(out.Causes.begin(), out.Causes.end(),
                         [](const auto& a, const auto& b) { return a.Seconds > b.Seconds; });
        std::stable_sort(out.Streams.begin(), out.Streams.end(), [](const auto& a, const auto& b) {
            return a.Availability < b.Availability;
        });
        std::stable_sort(incidents.begin(), incidents.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (auto& [length, row] : incidents) {
            out.Incidents.push_back(row);
        }
        return out;
    }

private:
    // Joins the stream's names with the incident's own fields. The values follow the order of
    // IncidentRow's members, so that order must not change without this list.
    static IncidentRow rowOf(const Stored::Stream& s, const event::Incident& incident) {
        return {s.tenant,
                s.probe,
                s.probe_id,
                s.source_id,
                s.name,
                incident.cause_name,
                incident.outage,
                incident.category,
                incident.detail,
                incident.opened_at,
                incident.closed_at};
    }

    // Held by reference: the Stored value has to outlive the Reference, as well as the stream
    // pointers that visible() returns.
    const Stored& stored_;
    Time now_;
};

// Field-by-field equality, reported by name so a failure says which figure differs.
void expectSame(const FleetStream& got, const FleetStream& want) {
    // Agent and source are joined into one text so that a mismatch shows which stream was returned
    // in place of the expected one.
    EXPECT_EQ(got.ProbeID + "/" + got.SourceID, want.ProbeID + "/" + want.SourceID);
    EXPECT_EQ(got.Tenant, want.Tenant);
    // EXPECT_EQ compares doubles exactly, so a difference in the last bit fails. This is what
    // forces the store to add in the same order as the reference.
    EXPECT_EQ(got.UptimeRatio, want.UptimeRatio) << want.SourceID;
    EXPECT_EQ(got.DegradedRatio, want.DegradedRatio) << want.SourceID;
    EXPECT_EQ(got.HasUptime, want.HasUptime) << want.SourceID;
    EXPECT_EQ(got.Coverage, want.Coverage) << want.SourceID;
    EXPECT_EQ(got.OpenIncidents, want.OpenIncidents) << want.SourceID;
    EXPECT_EQ(got.OpenQuality, want.OpenQuality) << want.SourceID;
    EXPECT_EQ(got.Maintenance, want.Maintenance) << want.SourceID;
    EXPECT_EQ(got.UpdatedAt, want.UpdatedAt) << want.SourceID;
}

void expectSame(const IncidentRow& got, const IncidentRow& want) {
    EXPECT_EQ(got.ProbeID + "/" + got.SourceID, want.ProbeID + "/" + want.SourceID);
    EXPECT_EQ(got.Cause, want.Cause);
    EXPECT_EQ(got.Outage, want.Outage);
    EXPECT_EQ(got.Category, want.Category);
    EXPECT_EQ(got.Detail, want.Detail);
    EXPECT_EQ(got.OpenedAt, want.OpenedAt);
    EXPECT_EQ(got.ClosedAt, want.ClosedAt);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Tenant, want.Tenant);
}

void expectSame(const std::vector<IncidentRow>& got, const std::vector<IncidentRow>& want) {
    // Ends this overload when the lengths differ, since the loop indexes both lists by the size of
    // one. The caller still carries on with its next comparison.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t index = 0; index < got.size(); ++index) {
        SCOPED_TRACE("incident " + std::to_string(index));
        expectSame(got[index], want[index]);
    }
}

void expectSame(const std::vector<TrendDay>& got, const std::vector<TrendDay>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t day = 0; day < got.size(); ++day) {
        EXPECT_EQ(got[day].Ratio, want[day].Ratio) << "day " << day;
        EXPECT_EQ(got[day].Monitored, want[day].Monitored) << "day " << day;
    }
}

// Compares the totals first, then each list behind a check of its length. A differing length ends
// the comparison, so the lists after it go unreported in that run.
void expectSame(const SLAReport& got, const SLAReport& want) {
    EXPECT_EQ(got.Tenant, want.Tenant);
    EXPECT_EQ(got.Availability, want.Availability);
    EXPECT_EQ(got.Monitored, want.Monitored);
    EXPECT_EQ(got.Available, want.Available);
    EXPECT_EQ(got.Degraded, want.Degraded);
    EXPECT_EQ(got.OutageSeconds, want.OutageSeconds);
    ASSERT_EQ(got.Days.size(), want.Days.size());
    for (std::size_t day = 0; day < got.Days.size(); ++day) {
        EXPECT_EQ(got.Days[day].Ratio, want.Days[day].Ratio) << "day " << day;
        EXPECT_EQ(got.Days[day].Monitored, want.Days[day].Monitored) << "day " << day;
    }
    ASSERT_EQ(got.Agents.size(), want.Agents.size());
    for (std::size_t index = 0; index < got.Agents.size(); ++index) {
        const ReportAgent& a = got.Agents[index];
        const ReportAgent& b = want.Agents[index];
        EXPECT_EQ(a.ProbeID, b.ProbeID);
        EXPECT_EQ(a.Streams, b.Streams);
        EXPECT_EQ(a.Availability, b.Availability);
        EXPECT_EQ(a.Monitored, b.Monitored);
        EXPECT_EQ(a.Outages, b.Outages);
        EXPECT_EQ(a.OutageSeconds, b.OutageSeconds);
        EXPECT_EQ(a.QualityIncidents, b.QualityIncidents);
    }
    // Compared place by place, so the order counts as well: streams of equal availability have to
    // come out in the same sequence on both sides.
    ASSERT_EQ(got.Streams.size(), want.Streams.size());
    for (std::size_t index = 0; index < got.Streams.size(); ++index) {
        const ReportStream& a = got.Streams[index];
        const ReportStream& b = want.Streams[index];
        EXPECT_EQ(a.ProbeID + "/" + a.Source, b.ProbeID + "/" + b.Source);
        EXPECT_EQ(a.Availability, b.Availability);
        EXPECT_EQ(a.DegradedRatio, b.DegradedRatio);
        EXPECT_EQ(a.Monitored, b.Monitored);
        EXPECT_EQ(a.Outages, b.Outages);
        EXPECT_EQ(a.OutageSeconds, b.OutageSeconds);
        EXPECT_EQ(a.QualityIncidents, b.QualityIncidents);
    }
    ASSERT_EQ(got.Causes.size(), want.Causes.size());
    for (std::size_t index = 0; index < got.Causes.size(); ++index) {
        EXPECT_EQ(got.Causes[index].Category, want.Causes[index].Category);
        EXPECT_EQ(got.Causes[index].Count, want.Causes[index].Count);
        EXPECT_EQ(got.Causes[index].Seconds, want.Causes[index].Seconds);
    }
    expectSame(got.Incidents, want.Incidents);
}

// Runs the store on a fixed clock next to a separate connection pool. The tests write rows, and
// alter summaries, through that pool and without the store's methods, then read through the store
// and compare.
class ReadsEquivalenceTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or a fatal failure in the base class's SetUp only returns from that function, so
        // it has to be checked before a database that may not be there is opened.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        // Gives the store the same instant as now_. The reference computes with now_, and windows,
        // time-outs and rolling days would drift apart if the store read the real time.
        store_->SetClock(clock_);
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
    }
    void TearDown() override {
        // The store and the pool are released before the base class tears down, so neither of them
        // still holds connections at that point.
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Runs a query and returns the first column of its row as text. A failure is recorded without
    // stopping the test, and the caller gets an empty string.
    std::string one(std::string_view sql, const std::vector<pg::Param>& params) {
        auto row = pool_->QueryRow(ctx_, sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? std::string(row->Text(0)) : "";
    }
    // Runs fn in a transaction with the tenant setting in place. The fatal check at the end leaves
    // only this helper, so a test goes on after a failure here.
    void asTenant(const std::string& tenant, const std::function<Status(pg::Tx&)>& fn) {
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // The last argument of set_config makes the setting local to the transaction, so a
            // pooled connection does not carry one tenant over to its next user.
            if (auto set = tx.Exec("SELECT set_config('app.current_tenant', $1, true)", {tenant});
                !set) {
                return set.error();
            }
            return fn(tx);
        });
        ASSERT_TRUE(done) << done.error().Text();
    }

    // The tests fill this by position, with the time last; the order of the members is therefore
    // part of how it is used.
    struct NewEvent {
        std::string probe_id, source_id, kind, to, detail, category;
        WideTime at;
    };
    // Inserts the events in the order given (their ids follow it), duplicates skipped.
    void insertEvents(const std::string& tenant_id, const std::vector<NewEvent>& events) {
        asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
            // Rows go in one at a time and in sequence because ids decide the order of events with
            // equal times, both in load() and in the derivation that follows from it.
            for (const NewEvent& e : events) {
                auto done = tx.Exec(
                    "INSERT INTO events (tenant_id, probe_id, source_id, kind, to_state, detail, "
                    "category, at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT DO NOTHING",
                    {tenant_id, e.probe_id, e.source_id, e.kind, e.to, e.detail, e.category, e.at});
                if (!done) {
                    return done.error();
                }
            }
            return {};
        });
    }

    // A tenant with one agent and its stream "cam", reporting now: their ids.
    std::pair<std::string, std::string> oneStream() {
        const std::string tenant_id =
            one("INSERT INTO tenants (name) VALUES ('acme') RETURNING id", {});
        const std::string probe_id = one(
            "INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, 'enc', 'h') RETURNING id",
            {tenant_id});
        asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
            // The last update is now_, so no time-out shortens this stream's figures.
            auto done = tx.Exec(
                "INSERT INTO streams (tenant_id, probe_id, source_id, updated_at) VALUES ($1, $2, "
                "'cam', $3)",
                {tenant_id, probe_id, now_});
            return done ? Status() : done.error();
        });
        return {tenant_id, probe_id};
    }

    std::string summaryCount(const std::string& table = "uptime_days") {
        std::string count;
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // The administrator setting makes the count cover the rows of all tenants, and it
            // lasts for this transaction only.
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            // A table name cannot be a bound parameter, so it is joined into the text; the callers
            // pass literals. If the query fails the result is empty, which std::stoi answers with
            // an exception.
            auto row = tx.QueryRow("SELECT count(*) FROM " + table);
            return row ? row->Scan(count) : row.error();
        });
        EXPECT_TRUE(done) << done.error().Text();
        return count;
    }

    Stored load() {
        Stored stored;
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            // This ORDER BY defines what the reference calls stream order. The agent's id comes
            // last because two agents of one tenant can share a name and also have sources of the
            // same name, which would leave their order open.
            auto streams = tx.Query(
                "SELECT s.tenant_id::text, t.name, s.probe_id::text, p.name, s.source_id, s.name, "
                "s.uri, s.health, s.mbps, s.updated_at FROM streams s JOIN tenants t ON t.id = "
                "s.tenant_id JOIN probes p ON p.id = s.probe_id ORDER BY t.name, p.name, "
                "s.source_id, s.probe_id");
            if (!streams) {
                return streams.error();
            }
            for (const pg::Row& row : *streams) {
                // The row is appended first and scanned in place; the reference holds until the
                // next emplace_back.
                Stored::Stream& s = stored.streams.emplace_back();
                if (Status scanned =
                        row.Scan(s.tenant_id, s.tenant, s.probe_id, s.probe, s.source_id, s.name,
                                 s.uri, s.health, s.mbps, s.updated_at);
                    !scanned) {
                    return scanned;
                }
                stored.tenant_of_probe[s.probe_id] = s.tenant_id;
            }
            // Ordered by time and then id, as eventsOf expects: among events at one instant, the
            // one stored later comes later.
            auto events = tx.Query(
                "SELECT probe_id::text, source_id, kind, to_state, detail, category, at, id "
                "FROM events ORDER BY at, id");
            if (!events) {
                return events.error();
            }
            for (const pg::Row& row : *events) {
                Stored::Row& r = stored.events.emplace_back();
                std::string kind, to;
                if (Status scanned =
                        row.Scan(r.probe_id, r.event.source_id, kind, to, r.event.detail,
                                 r.event.category, r.event.at, r.event.id);
                    !scanned) {
                    return scanned;
                }
                // Kinds and healths are stored as text. The random fleets also write names such as
                // "Stop" and "bogus", so these conversions meet words outside the usual ones.
                r.event.kind = event::KindFromName(kind);
                r.event.to = monitor::HealthFromName(to);
            }
            // A window over a whole tenant has a NULL agent, turned here into the empty string
            // that MaintenanceRow uses for it.
            auto windows = tx.Query(
                "SELECT tenant_id::text, coalesce(probe_id::text, ''), starts_at, ends_at FROM "
                "maintenance");
            if (!windows) {
                return windows.error();
            }
            for (const pg::Row& row : *windows) {
                Stored::MaintenanceRow& m = stored.windows.emplace_back();
                if (Status scanned = row.Scan(m.tenant_id, m.probe_id, m.window.from, m.window.to);
                    !scanned) {
                    return scanned;
                }
            }
            return {};
        });
        EXPECT_TRUE(done) << done.error().Text();
        return stored;
    }

    // Compares every read the store offers with the reference, for both kinds of user.
    void compareAll(const std::string& tenant_id, const std::string& tenant_name) {
        // Loaded once, before the store reads anything. The store's reads may write summaries, but
        // load() does not look at those tables, so the reference cannot pick up a wrong summary.
        // Times are those the database holds, not the values the test passed in.
        const Stored stored = load();
        const Reference want(stored, now_);
        // The administrator has no tenant and sees both fleets; the viewer sees only the tenant
        // under test. The reference applies the same rule in visible().
        const User admin{"u0", "root", "", "", "admin"};
        const User viewer{"u1", "ana", tenant_id, tenant_name, "viewer"};
        for (const User& user : {admin, viewer}) {
            SCOPED_TRACE(user.Username);
            for (const Duration window : {Duration(6h), Duration(24h), Duration(7 * 24h),
                                          Duration(30 * 24h), Duration(50 * 24h)}) {
                SCOPED_TRACE("window " + platform::FormatDuration(window));
                // The three time-outs split the streams differently: 0 cuts none, 90 s cuts those
                // silent for hours or days, and 3 days cuts only those silent for four days.
                for (const Duration timeout : {Duration(0s), Duration(90s), Duration(3 * 24h)}) {
                    auto got = store_->Fleet(ctx_, user, now_ - window, timeout);
                    ASSERT_TRUE(got) << got.error().Text();
                    const auto fleet = want.fleet(user, now_ - window, timeout);
                    ASSERT_EQ(got->size(), fleet.size());
                    for (std::size_t index = 0; index < fleet.size(); ++index) {
                        expectSame((*got)[index], fleet[index]);
                    }
                }
                // Read once per window, outside the loop over time-outs, since incidents do not
                // depend on one.
                auto incidents = store_->Incidents(ctx_, user, now_ - window);
                ASSERT_TRUE(incidents) << incidents.error().Text();
                const auto listed = want.incidents(user, now_ - window);
                expectSame(*incidents, listed);
                // The compact list, as the whole-list answer writes it: the same JSON, row by
                // row, as the reference rows give.
                auto compact = store_->ListIncidents(ctx_, user, now_ - window);
                ASSERT_TRUE(compact) << compact.error().Text();
                ASSERT_EQ(compact->size(), listed.size());
                for (std::size_t index = 0; index < listed.size(); ++index) {
                    std::string got;
                    platform::JsonWriter reference;
                    compact->AppendJson(got, index);
                    WriteJson(reference, listed[index]);
                    EXPECT_EQ(got, reference.str()) << "incident " << index;
                }
                // The page of the whole scope and that of one agent, whose rows and figures
                // are those of its own incidents alone.
                const std::string agent = stored.streams[0].probe_id;
                // The first stream belongs to the tenant whose name sorts first. For a viewer of
                // the other tenant this list is therefore empty, which checks that asking for a
                // foreign agent gives an empty page.
                std::vector<IncidentRow> of_agent;
                std::copy_if(listed.begin(), listed.end(), std::back_inserter(of_agent),
                             [&](const IncidentRow& row) { return row.ProbeID == agent; });
                // The pairs hold references to the two lists, so neither is copied. An empty probe
                // stands for the whole scope.
                for (const auto& [probe, rows] :
                     {std::pair<std::string, const std::vector<IncidentRow>&>{"", listed},
                      {agent, of_agent}}) {
                    // A page of one row, a short one, and a limit above the number of events ever
                    // inserted, for which the page has to hold the complete list.
                    for (std::size_t limit : {1u, 7u, 100000u}) {
                        SCOPED_TRACE("probe '" + probe + "' limit " + std::to_string(limit));
                        auto page =
                            store_->IncidentsPage(ctx_, user, now_ - window, now_, limit, probe);
                        ASSERT_TRUE(page) << page.error().Text();
                        // Built from the reference's rows, not from the store's, so the counts and
                        // seconds per category are checked against the plain derivation.
                        const IncidentPage whole = PageOf(rows, now_ - window, now_, limit);
                        expectSame(page->Rows, whole.Rows);
                        expectSame(page->Open, whole.Open);
                        EXPECT_EQ(page->Total, whole.Total);
                        EXPECT_EQ(page->ByProbe, whole.ByProbe);
                        ASSERT_EQ(page->Categories.size(), whole.Categories.size());
                        for (std::size_t index = 0; index < whole.Categories.size(); ++index) {
                            EXPECT_EQ(page->Categories[index].Category,
                                      whole.Categories[index].Category);
                            EXPECT_EQ(page->Categories[index].Count, whole.Categories[index].Count);
                            EXPECT_EQ(page->Categories[index].Seconds,
                                      whole.Categories[index].Seconds);
                        }
                    }
                }
            }
            for (const int days : {1, 7, 30, 45}) {
                SCOPED_TRACE("trend days " + std::to_string(days));
                // For a viewer of the other tenant the named agent is out of reach: the reference
                // then has no agents, and a fleet of as many zero days as were asked for.
                for (const std::string& probe : {std::string(), stored.streams[0].probe_id}) {
                    auto got = store_->FleetTrend(ctx_, user, days, 90s, probe);
                    ASSERT_TRUE(got) << got.error().Text();
                    const Trend trend = want.trend(user, days, 90s, probe);
                    expectSame(got->Fleet, trend.Fleet);
                    ASSERT_EQ(got->Agents.size(), trend.Agents.size());
                    for (std::size_t index = 0; index < trend.Agents.size(); ++index) {
                        EXPECT_EQ(got->Agents[index].ProbeID, trend.Agents[index].ProbeID);
                        expectSame(got->Agents[index].Days, trend.Agents[index].Days);
                    }
                }
            }
            // The month of the daylight-saving change, the running month, and a month long past.
            const Time this_month = platform::StartOfLocalMonth(now_);
            // With now in early April, the three spans are March, April so far, and February. The
            // running month ends at now_, in the middle of a day, so its last day is a partial
            // one.
            const std::pair<Time, Time> months[] = {
                {platform::AddLocalDate(this_month, 0, -1, 0), this_month},
                {this_month, now_},
                {platform::AddLocalDate(this_month, 0, -2, 0),
                 platform::AddLocalDate(this_month, 0, -1, 0)},
            };
            for (const auto& [from, to] : months) {
                SCOPED_TRACE("month from " + platform::FormatRFC3339(from));
                for (const Duration timeout : {Duration(0s), Duration(90s)}) {
                    // The administrator picks the tenant through this name; for the viewer it is
                    // their own tenant's anyway.
                    auto got = store_->SLAReport(ctx_, user, tenant_name, from, to, timeout);
                    ASSERT_TRUE(got) << got.error().Text();
                    std::vector<Time> day_starts;
                    // The day starts are taken from the store's answer and handed to the
                    // reference, so what is checked here is the figures within those days.
                    for (const ReportDay& day : got->Days) {
                        day_starts.push_back(day.Day);
                    }
                    expectSame(*got, want.report(user, tenant_name, from, to, timeout, day_starts));
                }
            }
        }
    }

    // One deadline for the whole test, counted from the construction of the fixture and not from
    // each query.
    Context ctx_ = Context::Background().WithTimeout(120s);
    // Early April 2025 in Santiago: the clocks went back an hour on the night of April 5th, so
    // the last 30 days and the month before hold a 25-hour day.
    Time now_ = platform::TimeFromUnix(1'744'108'245) + 123456789ns;  // 2025-04-08T10:30:45Z
    // Initialised from now_, so it has to be declared after it. The clock keeps its own time: a
    // test that moves now_ has to set the clock too.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(now_);
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
};

TEST_F(ReadsEquivalenceTest, RandomFleetsReadTheSameAsEveryEvent) {
    // Set before any read, so that the store's and the test's local months and days are computed
    // in the same zone. It is restored when the test ends, even after a fatal failure.
    ScopedZone zone("America/Santiago");
    // A fixed seed repeats the same draws in each run, and the plain remainders below avoid the
    // standard distributions, whose results differ between libraries. Adding or removing one draw
    // changes all that come after it.
    std::mt19937_64 random(20250408);
    // Picks one of the options evenly. Naming an option twice doubles its weight, as with
    // "transition" and "RECEIVING" below.
    const auto pick = [&](auto... options) {
        const std::vector<std::string> all{options...};
        return all[random() % all.size()];
    };
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

    std::vector<std::pair<std::string, std::string>> tenants;
    // Events held back per tenant until the first reads have derived their summaries.
    std::map<std::string, std::vector<NewEvent>> late_events;
    for (const char* name : {"acme", "bravo"}) {
        tenants.emplace_back(one("INSERT INTO tenants (name) VALUES ($1) RETURNING id", {name}),
                             name);
    }
    for (const auto& [tenant_id, tenant_name] : tenants) {
        std::vector<std::string> probes;
        for (const char* name : {"enc-a", "enc-b", "enc-a"}) {  // two agents share a name
            probes.push_back(
                one("INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, $2, "
                    "gen_random_uuid()::text) RETURNING id",
                    {tenant_id, name}));
        }
        std::vector<NewEvent> on_time;
        // About 15 in 100 events go here instead of into on_time. They are inserted later, so they
        // get higher ids than events that are newer than they are.
        std::vector<NewEvent> late;
        for (const std::string& probe_id : probes) {
            for (int stream = 0; stream < 3; ++stream) {
                const std::string source = "cam-" + std::to_string(stream);
                // Some streams went silent hours or days ago; some report now.
                const Time updated =
                    now_ - std::vector<Duration>{0s, 30s, 5h, 4 * 24h}[random() % 4];
                asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
                    // The stored health is the same for all streams and is not tied to the events,
                    // so the uptime figures have to come from the events.
                    auto done = tx.Exec(
                        "INSERT INTO streams (tenant_id, probe_id, source_id, name, health, "
                        "updated_at) VALUES ($1, $2, $3, $4, 'RECEIVING', $5)",
                        {tenant_id, probe_id, source, "Canal " + source, updated});
                    return done ? Status() : done.error();
                });
                // A history over the last 70 days and a little beyond now, with bursts of events
                // at one instant and long gaps.
                Time at = now_ - 70 * 24h + std::chrono::seconds(random() % 86400);
                // Between 20 and 179 events. With gaps of roughly ten hours on average, short
                // histories end weeks before now and leave their last health in force, while long
                // ones can reach the limit of one hour past now.
                const int count = 20 + static_cast<int>(random() % 160);
                for (int index = 0; index < count && at < now_ + 1h; ++index) {
                    NewEvent e{probe_id, source, "transition", "", "", "", at};
                    // Out of 100 events, about 6 are stops or removals, 6 are starts, 10 are of
                    // the three kinds in the next branch, and the rest are mostly transitions.
                    const int roll = static_cast<int>(random() % 100);
                    if (roll < 6) {
                        e.kind = pick("stop", "remove");
                    } else if (roll < 12) {
                        e.kind = "start";
                        e.to = pick("RECEIVING", "CONNECTING", "DOWN");
                    } else if (roll < 22) {
                        // These kinds come with an empty state as well as with a health's name, so
                        // kind and state vary independently of each other.
                        e.kind = pick("audio_silence", "audio_silence_end", "scte35");
                        e.to = pick("", "DOWN", "RECEIVING");
                    } else {
                        // The empty kind and the capitalised one check that the store and the
                        // derivation read unusual names in the same way.
                        e.kind = pick("transition", "transition", "", "Stop");
                        e.to = pick("RECEIVING", "RECEIVING", "DEGRADED", "STALLED", "DOWN",
                                    "NO DATA", "CONNECTING", "UNKNOWN", "bogus");
                    }
                    // The accented detail puts a multi-byte character through the JSON comparison.
                    e.detail = pick("", "pcr", "perdida de señal prolongada en la entrada");
                    e.category = pick("", "pcr_timing", "cc_errors", "signal_loss");
                    (chance(15) ? late : on_time).push_back(e);
                    if (!chance(10)) {  // otherwise the next one comes at the same instant
                        // Usually up to about 11 hours, and now and then five whole days, which
                        // leaves days without any event that have to take their health from an
                        // earlier one. The microseconds keep most events off whole seconds.
                        const std::int64_t gap = chance(5) ? 5 * 86400 : random() % 40000;
                        at +=
                            std::chrono::seconds(gap) + std::chrono::microseconds(random() % 1000);
                    }
                }
            }
            // An agent clock far off now and then.
            if (chance(50)) {
                // The years 1 and 2500 lie outside what 64 bits of nanoseconds around 1970 can
                // hold, roughly 1677 to 2262, so these events need the wide time type from end to
                // end. The first precedes each window; the second lies after now.
                on_time.push_back({probe_id, "cam-0", "transition", "DOWN", "", "",
                                   WideTime::FromUnix(-62135596800)});  // 0001-01-01
                on_time.push_back({probe_id, "cam-1", "transition", "STALLED", "", "",
                                   WideTime::FromUnix(16725225600)});  // 2500-01-01
            }
            // Windows over this agent, over the DST night, and over the whole tenant.
            const Time starts = now_ - std::chrono::hours(random() % (60 * 24));
            asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
                // The tenant-wide window is inserted once per agent, so three identical ones
                // overlap one another and possibly the random one. Time covered by several windows
                // must be excluded only once.
                for (const auto& [probe, from, to] :
                     std::vector<std::tuple<std::string, Time, Time>>{
                         {probe_id, starts, starts + std::chrono::minutes(30 + random() % 3000)},
                         {probe_id, platform::TimeFromUnix(1'743'908'400),
                          platform::TimeFromUnix(1'743'922'800)},
                         {"", now_ - 1h, now_ + 1h}}) {
                    // NULLIF turns the empty agent into the NULL that stands for the whole tenant,
                    // the reverse of the coalesce in load().
                    auto done = tx.Exec(
                        "INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at) VALUES "
                        "($1, NULLIF($2, '')::uuid, $3, $4)",
                        {tenant_id, probe, from, to});
                    if (!done) {
                        return done.error();
                    }
                }
                return {};
            });
        }
        insertEvents(tenant_id, on_time);
        late_events[tenant_id] = std::move(late);
    }
    // Although one tenant is named, the administrator's reads cover both, so the late events of
    // either tenant meet summaries that exist already.
    compareAll(tenants[0].first, tenants[0].second);
    // The reads above derived the closed days of every stream.
    EXPECT_GT(std::stoi(summaryCount()), 0);
    EXPECT_GT(std::stoi(summaryCount("incident_days")), 0);

    // Late events: stored after the rest (higher ids), in the middle of the history.
    for (const auto& [tenant_id, late] : late_events) {
        // Each tenant's late events are stored under its own setting, in one transaction.
        insertEvents(tenant_id, late);
    }
    compareAll(tenants[1].first, tenants[1].second);

    // A window over days already summarised, and events deleted as retention deletes them.
    asTenant(tenants[0].first, [&](pg::Tx& tx) -> Status {
        // Two days and five hours long and starting off a day boundary, so it covers one day in
        // part and others in full. Its NULL agent makes it hold for the whole tenant.
        auto done = tx.Exec(
            "INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at) VALUES ($1, NULL, "
            "$2, $3)",
            {tenants[0].first, now_ - 20 * 24h - 5h, now_ - 18 * 24h});
        return done ? Status() : done.error();
    });
    Status pruned = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
        if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
            return set.error();
        }
        // Deletes about one in three of the events older than 25 days, for both tenants. Choosing
        // by id leaves holes in the history; the 30- and 50-day windows and the longer trends
        // reach back to them.
        auto done = tx.Exec("DELETE FROM events WHERE at < $1 AND id % 3 = 0", {now_ - 25 * 24h});
        return done ? Status() : done.error();
    });
    ASSERT_TRUE(pruned) << pruned.error().Text();
    compareAll(tenants[0].first, tenants[0].second);

    // Time goes on past the next hours: the current day's summaries were cut at an earlier hour.
    // The agents that reported report again, with events of the current hour (which change no
    // summary) and one from an hour of the current day already summarised (which does).
    const Time before = now_;
    // Moves the time from 10:30:45 to 12:47:48 UTC. now_ and the clock must move together, because
    // the reference uses the one and the store the other.
    now_ += 2h + 17min + 3s;
    clock_->Set(now_);
    // The start of the running hour, 12:00:00 here. Later events belong to an hour that is not
    // over yet.
    const Time sealed = std::chrono::floor<std::chrono::hours>(now_);
    for (const auto& [tenant_id, tenant_name] : tenants) {
        std::vector<NewEvent> recent;
        asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
            // Picks the streams last updated within a minute of the old time, those created with
            // an age of 0 or 30 s. The ones silent for 5 hours or 4 days stay silent.
            auto streams = tx.Query(
                "UPDATE streams SET updated_at = $1 WHERE updated_at >= $2 "
                "RETURNING probe_id::text, source_id",
                {now_, before - 1min});
            if (!streams) {
                return streams.error();
            }
            for (const pg::Row& row : *streams) {
                const std::string probe_id(row.Text(0));
                const std::string source_id(row.Text(1));
                const std::string to = pick("RECEIVING", "DEGRADED", "DOWN");
                // One second into the running hour, at 12:00:01; the optional second event comes a
                // minute before now, at 12:46:48.
                recent.push_back({probe_id, source_id, "transition", to, "", "", sealed + 1s});
                if (chance(50)) {
                    recent.push_back(
                        {probe_id, source_id, "transition", "RECEIVING", "", "", now_ - 1min});
                }
            }
            return {};
        });
        // Compared before and after the insertion: the first pass brings the summaries up to the
        // new hour, and the second shows that events after that hour's start are still seen.
        compareAll(tenant_id, tenant_name);
        insertEvents(tenant_id, recent);
        compareAll(tenant_id, tenant_name);
        if (!recent.empty()) {
            // Takes over the agent and source of a stream that reports again, then moves the event
            // to 11:20, in an hour that ended before the reads above.
            NewEvent late = recent.front();
            late.to = "STALLED";
            late.at = sealed - 40min;
            insertEvents(tenant_id, {late});
            compareAll(tenant_id, tenant_name);
        }
    }
}

// The fleet reads really come from the summaries once they exist: a summary changed behind the
// store's back shows in the figures (and a late event puts the truth back).
TEST_F(ReadsEquivalenceTest, ClosedDaysComeFromTheirSummaries) {
    const auto [tenant_id, probe_id] = oneStream();
    // A single event, older than the window, keeps the stream healthy throughout, so the true
    // ratio is exactly 1 and a deviation can only come from a summary.
    insertEvents(tenant_id,
                 {{probe_id, "cam", "transition", "RECEIVING", "", "", now_ - 10 * 24h}});
    const User admin{"u0", "root", "", "", "admin"};
    const auto ratio = [&] {
        auto fleet = store_->Fleet(ctx_, admin, now_ - 7 * 24h, 0s);
        EXPECT_TRUE(fleet) << fleet.error().Text();
        return fleet && fleet->size() == 1 ? (*fleet)[0].UptimeRatio : -1;
    };
    // Besides checking the truth, this first read derives the summaries; without it the update
    // below would find no row to change.
    EXPECT_EQ(ratio(), 1);
    // Sets the 24 available values of one closed day to zero. One day of seven lost gives about
    // 6/7 = 0.857, under the 0.9 expected below.
    asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
        auto done = tx.Exec(
            "UPDATE uptime_days SET available = array_fill(0::bigint, ARRAY[24]) WHERE day = $1",
            {Time(std::chrono::floor<std::chrono::days>(now_)) - 3 * 24h});
        return done ? Status() : done.error();
    });
    EXPECT_LT(ratio(), 0.9);
    // Repeats the health already in force, so the truth stays at 1. Only the renewal of the days
    // after it, the altered one among them, can bring the ratio back.
    insertEvents(tenant_id, {{probe_id, "cam", "transition", "RECEIVING", "", "", now_ - 9 * 24h}});
    EXPECT_EQ(ratio(), 1);

    // The current day up to its last hour that is over comes from its summary too, and an event
    // within those hours puts the truth back.
    const auto recent = [&] {
        // The window runs from 04:30:45 to 10:30:45 UTC. The five whole hours from 05:00 to 10:00
        // are those the current day's summary can supply.
        auto fleet = store_->Fleet(ctx_, admin, now_ - 6h, 0s);
        EXPECT_TRUE(fleet) << fleet.error().Text();
        return fleet && fleet->size() == 1 ? (*fleet)[0].UptimeRatio : -1;
    };
    EXPECT_EQ(recent(), 1);
    asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
        // The current day has no fixed 24 values yet, so the length of the zero array is taken
        // from the row's own states.
        auto done = tx.Exec(
            "UPDATE uptime_days SET available = array_fill(0::bigint, ARRAY[length(states)]) "
            "WHERE day = $1",
            {Time(std::chrono::floor<std::chrono::days>(now_))});
        return done ? Status() : done.error();
    });
    EXPECT_LT(recent(), 0.9);
    // At 08:30:45, within the hours already summarised, and again without any change of health.
    insertEvents(tenant_id, {{probe_id, "cam", "transition", "RECEIVING", "", "", now_ - 2h}});
    EXPECT_EQ(recent(), 1);
}

// Incident pages over whole days come from the days' summaries: a summary changed behind the
// store's back shows in the figures, and a late or deleted event of that day puts the truth back.
TEST_F(ReadsEquivalenceTest, IncidentPagesComeFromTheirDays) {
    const auto [tenant_id, probe_id] = oneStream();
    // Days of the summaries are counted in UTC, so flooring the time gives the same day as the one
    // stored.
    const Time today = std::chrono::floor<std::chrono::days>(now_);
    // The page's row comes from the events of its day, the days before it from their summaries.
    insertEvents(tenant_id,
                 {{probe_id, "cam", "transition", "RECEIVING", "", "", today - 6 * 24h + 30min},
                  {probe_id, "cam", "transition", "RECEIVING", "", "", today - 5 * 24h + 9h},
                  {probe_id, "cam", "transition", "DOWN", "", "signal_loss", today - 5 * 24h + 10h},
                  {probe_id, "cam", "transition", "RECEIVING", "", "", today - 5 * 24h + 11h}});
    const User admin{"u0", "root", "", "", "admin"};
    const auto page = [&] {
        // A limit of 1 lets a single incident fill the page, so older days add only to its figures
        // and not to its rows.
        auto got = store_->IncidentsPage(ctx_, admin, now_ - 7 * 24h, now_, 1);
        EXPECT_TRUE(got) << got.error().Text();
        return got ? *got : IncidentPage{};
    };
    // Gives -1 unless there is exactly one category, so an unexpected second category fails the
    // comparison as well.
    const auto counted = [](const IncidentPage& got) {
        return got.Categories.size() == 1 ? got.Categories[0].Count : -1;
    };
    IncidentPage truth = page();
    EXPECT_EQ(truth.Total, 1);
    ASSERT_EQ(truth.Rows.size(), 1u);
    EXPECT_EQ(truth.Rows[0].Cause, "DOWN");
    EXPECT_EQ(counted(truth), 1);
    // The window starts at 10:30:45 seven days ago. That day is covered only in part, which leaves
    // six whole days before today to be summarised.
    EXPECT_EQ(std::stoi(summaryCount("incident_days")), 6);

    // Replaces a day's closed incidents with five invented ones in the category of the real
    // incident, so the number of categories stays at one while the count rises.
    const auto tamper = [&](Time day) {
        asTenant(tenant_id, [&](pg::Tx& tx) -> Status {
            auto done = tx.Exec(
                "UPDATE incident_days SET closed = '[[\"signal_loss\",5,18000000000000]]' "
                "WHERE day = $1",
                {day});
            return done ? Status() : done.error();
        });
    };
    // The altered day comes before the one with the real incident and has none of its own. Its
    // five are added to the one true incident, hence a total of 6.
    tamper(today - 6 * 24h);
    EXPECT_EQ(page().Total, 6);
    EXPECT_EQ(counted(page()), 6);
    // A further event of the same health opens no incident; its one effect is that the altered day
    // is derived again, which removes the invented five.
    insertEvents(tenant_id,
                 {{probe_id, "cam", "transition", "RECEIVING", "", "", today - 6 * 24h + 12h}});
    EXPECT_EQ(page().Total, 1);

    tamper(today - 6 * 24h);
    EXPECT_EQ(page().Total, 6);
    Status pruned = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
        if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
            return set.error();
        }
        // The bound lies one hour into the altered day, so only its 00:30 event goes. The real
        // incident a day later keeps its events, and the total returns to 1.
        auto done = tx.Exec("DELETE FROM events WHERE at < $1", {today - 6 * 24h + 1h});
        return done ? Status() : done.error();
    });
    ASSERT_TRUE(pruned) << pruned.error().Text();
    EXPECT_EQ(page().Total, 1);
}

// With summaries kept in the background, a read that finds days missing answers from the events,
// with the same figures, and derives nothing; the catch-up then derives every day of its horizon
// for each tenant, and reads come from the summaries again.
TEST_F(ReadsEquivalenceTest, BackgroundSummariesLeaveReadsToTheEvents) {
    const auto [tenant_id, probe_id] = oneStream();
    const Time today = std::chrono::floor<std::chrono::days>(now_);
    // Healthy since long before the window, with one outage of six hours three days ago: one
    // incident, and 6 of 168 hours lost in a week.
    insertEvents(tenant_id,
                 {{probe_id, "cam", "transition", "RECEIVING", "", "", today - 20 * 24h},
                  {probe_id, "cam", "transition", "DOWN", "", "signal_loss", today - 3 * 24h},
                  {probe_id, "cam", "transition", "RECEIVING", "", "", today - 3 * 24h + 6h}});
    // Has to come before the first read, which would otherwise derive the missing days itself and
    // make the zero counts below fail.
    store_->KeepSummariesInBackground();
    const User admin{"u0", "root", "", "", "admin"};
    // Returns the ratio and the number of incidents together, so the answers before and after the
    // catch-up can be compared in one step.
    const auto read = [&] {
        auto fleet = store_->Fleet(ctx_, admin, now_ - 7 * 24h, 0s);
        EXPECT_TRUE(fleet) << fleet.error().Text();
        auto page = store_->IncidentsPage(ctx_, admin, now_ - 7 * 24h, now_, 10);
        EXPECT_TRUE(page) << page.error().Text();
        return std::make_pair(fleet && fleet->size() == 1 ? (*fleet)[0].UptimeRatio : -1,
                              page ? page->Total : -1);
    };
    const auto from_events = read();
    EXPECT_EQ(from_events.second, 1);
    // The expected value, about 0.964, is worked out by another route than the store's, so a small
    // tolerance is allowed for rounding.
    EXPECT_NEAR(from_events.first, 1 - 6.0 / (7 * 24), 1e-9);
    EXPECT_EQ(summaryCount(), "0");
    EXPECT_EQ(summaryCount("incident_days"), "0");

    auto done = store_->CatchUpSummaries(ctx_);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(*done, 1);
    // Lower bounds, so a longer horizon would still pass.
    EXPECT_GE(std::stoi(summaryCount()), 31);
    EXPECT_GE(std::stoi(summaryCount("incident_days")), 30);
    // Exact equality, the ratio included: deriving from summaries must give the same bits as
    // deriving from the events did.
    EXPECT_EQ(read(), from_events);
    // Caught up already: a second pass changes nothing.
    const std::string days = summaryCount();
    ASSERT_TRUE(store_->CatchUpSummaries(ctx_));
    EXPECT_EQ(summaryCount(), days);
}

}  // namespace
}  // namespace telvora::pgstore
