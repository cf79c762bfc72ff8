// Records of the store's read side: the fleet and its trends, incident lists, the monthly SLA
// report and maintenance windows, plus the fixed errors of the maintenance operations.
// Plain values and their JSON form; depends on the platform basics only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/times.h"

namespace telvora::pgstore {

// The window ends before it starts, lasts nothing, or lasts more than 31 days.
inline const platform::Error ErrWindowSpan = platform::Error::Sentinel(
    "hub: la ventana tiene que terminar después de empezar y durar como mucho un mes");
// On creation the window starts more than 5 minutes ago; on ending it has already ended.
inline const platform::Error ErrWindowPast =
    platform::Error::Sentinel("hub: la ventana empieza (o terminó) en el pasado");
// The agent or window does not exist, or belongs to another tenant than the user's.
inline const platform::Error ErrNotFound = platform::Error::Sentinel("hub: no existe");

// One stream as the fleet view shows it.
struct FleetStream {
    std::string TenantID;
    std::string Tenant;
    std::string Probe;
    std::string ProbeID;
    std::string SourceID;
    std::string Name;
    std::string URI;
    std::string Health;  // as the agent's last heartbeat said it
    double Mbps = 0;
    platform::Time UpdatedAt{};
    double UptimeRatio = 0;
    double DegradedRatio = 0;
    bool HasUptime = false;  // some time of the window was monitored
    double Coverage = 0;     // fraction of the window whose health is known
    int OpenIncidents = 0;   // open outages
    int OpenQuality = 0;     // open quality incidents
    bool Maintenance = false;
    bool Stale = false;  // never set by the store: only the caller knows the agent time-out
};

// One rolling 24-hour day of a trend.
struct TrendDay {
    double Ratio = 0;      // available over monitored seconds; 0 when nothing was monitored
    double Monitored = 0;  // seconds, summed over the streams concerned
};

struct AgentTrend {
    std::string Tenant;
    std::string Probe;
    std::string ProbeID;
    std::vector<TrendDay> Days;  // oldest first
};

// The answer of FleetTrend: the whole fleet's days and each agent's, in stream order.
struct Trend {
    std::vector<TrendDay> Fleet;
    std::vector<AgentTrend> Agents;
};

// One incident as lists show it.
struct IncidentRow {
    std::string Tenant;
    std::string Probe;
    std::string ProbeID;
    std::string SourceID;
    std::string Name;
    std::string Cause;  // STALLED, DEGRADED or DOWN
    bool Outage = false;
    std::string Category;
    std::string Detail;
    // The agent's times of the opening and closing events, whatever year its clock gave.
    platform::WideTime OpenedAt;
    std::optional<platform::WideTime> ClosedAt;  // absent while open
};

// The whole incident list of a window, held compactly for answers that write it out row by row:
// each row names its stream by index and keeps only the incident's own fields (its detail in
// one shared buffer, its cause and category from small tables), so a month of a large fleet
// costs tens of bytes per incident instead of eight strings.
class IncidentList {
public:
    // What the rows of one stream share.
    struct Stream {
        std::string Tenant;
        std::string Probe;
        std::string ProbeID;
        std::string SourceID;
        std::string Name;
    };

    // A stream for the rows to come; they refer to it by the index returned.
    std::size_t AddStream(Stream stream);
    // Adds a row of the stream. A stream's rows are added in their order in the list.
    void Add(std::size_t stream,
             std::string_view cause,
             bool outage,
             std::string_view category,
             std::string_view detail,
             platform::WideTime opened_at,
             const std::optional<platform::WideTime>& closed_at);
    // Puts the rows in the list's order: newest opening first; equal openings in stream order,
    // then in the order they were added.
    void Sort();

    // A list of rows already in order, as it is.
    static IncidentList Of(const std::vector<IncidentRow>& rows);

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // The row at that place of the list.
    IncidentRow Row(std::size_t index) const;
    // Appends that row's JSON object to out, byte for byte what WriteJson writes for
    // Row(index). The stream's fields, the cause and the category are escaped once, when they
    // first come, so writing a month of rows costs little more than copying them.
    void AppendJson(std::string& out, std::size_t index) const;

private:
    struct Entry {
        platform::WideTime opened_at;
        platform::WideTime closed_at;  // meaningless while open
        std::uint64_t detail_at = 0;   // in details_
        std::uint32_t detail_size = 0;
        std::uint32_t stream = 0;
        std::uint32_t sequence = 0;  // order of addition
        std::uint32_t category = 0;  // in texts_
        std::uint32_t cause = 0;     // in texts_
        bool outage = false;
        bool open = false;
    };
    std::uint32_t textIndex(std::string_view text);

    std::vector<Stream> streams_;
    // Per stream, the start of its rows' JSON objects: every key up to "cause" and its colon.
    std::vector<std::string> stream_json_;
    std::vector<Entry> rows_;
    std::string details_;
    // The few distinct causes and categories, each also as a JSON string, and where each is.
    std::vector<std::string> texts_;
    std::vector<std::string> texts_json_;
    std::map<std::string, std::uint32_t, std::less<>> text_index_;
};

// The time that the incidents of one category (or "degraded" for those without one) spent in
// a window.
struct CategoryTime {
    std::string Category;
    std::int64_t Count = 0;
    double Seconds = 0;
};

// A page of the incident list of a window: the newest rows, and figures over the whole list.
struct IncidentPage {
    std::vector<IncidentRow> Rows;  // the first `limit` rows of the full list, in its order
    std::int64_t Total = 0;         // rows of the full list
    // The time of every listed incident within the window (from its opening, or the window's
    // start when it opened earlier, to its closing or now), per category, most seconds first.
    std::vector<CategoryTime> Categories;
    // The first `limit` open incidents of the full list, in its order (all of them for a limit
    // of 0: a page of the open incidents alone), and how many are open.
    std::vector<IncidentRow> Open;
    std::int64_t OpenTotal = 0;
    // Agent id -> rows, by id: the `limit` agents with the most rows (equal counts: the lower ids;
    // all of them for a limit of 0), and how many agents have rows.
    std::vector<std::pair<std::string, std::int64_t>> ByProbe;
    std::int64_t ProbeTotal = 0;
};

// Builds the page and its figures incrementally from the rows of the full list in any order:
// each row comes with its place in the list (a key that orders like the list), so the newest
// `limit` are kept without holding the rest.
class IncidentTally {
public:
    // A row's place in the full list: newest opening first, then by stream (in stream order),
    // then by its position among that stream's incidents newest first.
    struct Place {
        platform::WideTime opened_at;
        std::size_t stream = 0;
        std::size_t position = 0;

        // True when a comes before b in the list.
        friend bool operator<(const Place& a, const Place& b) {
            if (a.opened_at != b.opened_at) {
                return a.opened_at > b.opened_at;
            }
            return std::tie(a.stream, a.position) < std::tie(b.stream, b.position);
        }
    };

    // What a row adds to the figures.
    struct Facts {
        std::string_view probe_id;
        std::string_view category;
        platform::WideTime opened_at;
        std::optional<platform::WideTime> closed_at;
    };

    IncidentTally(platform::Time since, platform::Time now, std::size_t limit)
        : since_(since), now_(now), limit_(limit) {}
    void Add(IncidentRow row, const Place& place);
    // As Add, the row made by make() only when the page keeps it (open, or among the newest so
    // far), so a month of rows is never built for a page of them.
    template <class MakeRow>
    void Add(const Facts& facts, const Place& place, MakeRow&& make) {
        count(facts);
        const bool open = !facts.closed_at;
        const bool newest = wantsNewest(place);
        if (open) {
            ++open_total_;
        }
        const bool first_open = open && wantsOpen(place);
        if (!first_open && !newest) {
            return;
        }
        IncidentRow row = std::forward<MakeRow>(make)();
        if (first_open && limit_ == 0) {
            open_.push_back({place, row});
        } else if (first_open) {
            keep(open_, place, row);
        }
        if (newest) {
            keepNewest(place, std::move(row));
        }
    }
    // Incidents counted without rows: `count` closed ones of one agent and category, each opened
    // within the window, open for `time` in all. The page's rows must all come before them.
    void AddUnlisted(std::string_view probe_id,
                     std::string_view category,
                     std::int64_t count,
                     platform::Duration time);
    IncidentPage Finish() &&;

private:
    struct Sum {
        std::int64_t count = 0;
        std::int64_t seconds = 0;
        std::int64_t nanos = 0;
    };
    struct Kept {
        Place place;
        IncidentRow row;
    };
    void count(const Facts& facts);
    bool wantsNewest(const Place& place) const { return wants(newest_, place); }
    bool wantsOpen(const Place& place) const { return limit_ == 0 || wants(open_, place); }
    bool wants(const std::vector<Kept>& kept, const Place& place) const {
        return kept.size() < limit_ || (!kept.empty() && place < kept.front().place);
    }
    // Keeps the row among the first `limit` of the list in the heap `kept`.
    void keep(std::vector<Kept>& kept, const Place& place, IncidentRow row);
    void keepNewest(const Place& place, IncidentRow row) { keep(newest_, place, std::move(row)); }

    platform::Time since_;
    platform::Time now_;
    std::size_t limit_;
    std::int64_t total_ = 0;
    std::vector<Kept> newest_;  // a heap whose top is the last of the rows kept
    std::vector<Kept> open_;    // a heap as newest_ is
    std::int64_t open_total_ = 0;
    std::map<std::string, Sum, std::less<>> categories_;
    std::map<std::string, std::int64_t, std::less<>> by_probe_;
};

// The page of a full incident list (newest first), as IncidentTally makes it.
IncidentPage PageOf(const std::vector<IncidentRow>& rows,
                    platform::Time since,
                    platform::Time now,
                    std::size_t limit);

struct ReportDay {
    platform::Time Day{};  // the day's first instant
    double Ratio = 0;
    double Monitored = 0;
};

struct ReportAgent {
    std::string Probe;
    std::string ProbeID;
    int Streams = 0;
    double Availability = 0;
    double Monitored = 0;
    int Outages = 0;
    double OutageSeconds = 0;
    int QualityIncidents = 0;
};

struct ReportStream {
    std::string Probe;
    std::string ProbeID;
    std::string Name;
    std::string Source;
    double Availability = 0;
    double DegradedRatio = 0;
    double Monitored = 0;
    int Outages = 0;
    double OutageSeconds = 0;
    int QualityIncidents = 0;
};

struct ReportCause {
    std::string Category;  // "degraded" for incidents without one
    int Count = 0;
    double Seconds = 0;
};

// The availability report of one tenant over [From, To). Seconds are summed over streams;
// ratios are time-weighted (available over monitored), never averages of ratios.
struct SLAReport {
    std::string Tenant;
    platform::Time From{};
    platform::Time To{};
    double Availability = 0;
    double Monitored = 0;
    double Available = 0;
    double Degraded = 0;
    double OutageSeconds = 0;
    std::vector<ReportDay> Days;         // one per calendar day, in order
    std::vector<ReportAgent> Agents;     // in order of first appearance
    std::vector<ReportStream> Streams;   // worst availability first
    std::vector<ReportCause> Causes;     // most seconds first
    std::vector<IncidentRow> Incidents;  // every incident overlapping the period, longest first
};

// A maintenance window over one agent, or over a whole tenant when ProbeID is empty.
struct Maintenance {
    std::string ID;
    std::string Tenant;
    std::string ProbeID;
    std::string Probe;
    platform::Time StartsAt{};  // inclusive
    platform::Time EndsAt{};    // exclusive
    std::string Note;
    std::string CreatedBy;
    platform::Time CreatedAt{};
};

// One change of a stream's health in its history: a transition to State, or a start, stop or
// removal marker (a stop or removal ends what is known of its health until the next event).
struct StreamChange {
    platform::WideTime At;
    std::string Kind;   // transition, start, stop, remove
    std::string State;  // the health it went to, as stored
    std::string Category;
    std::string Detail;
};

// A time span of maintenance over a stream's agent.
struct MaintenanceSpan {
    platform::Time From{};
    platform::Time To{};
};

// One stream's page: its row with its figures over the window, and its history in the window.
struct StreamHistory {
    FleetStream Stream;
    // The newest changes of the window, oldest first; the first may be the one in force at the
    // window's start. At most the limit asked for: TotalChanges says how many there were.
    std::vector<StreamChange> Changes;
    std::int64_t TotalChanges = 0;
    // When the current health began (the last change), if the stream has any.
    std::optional<platform::WideTime> StateSince;
    std::vector<MaintenanceSpan> Maintenance;  // overlapping the window, in start order
    std::vector<IncidentRow> Incidents;        // the newest, at most kStreamIncidents
    std::int64_t TotalIncidents = 0;
    std::vector<TrendDay> Days;  // rolling 24-hour days ending now, oldest first
};

// The most incident rows of one stream's page.
inline constexpr std::size_t kStreamIncidents = 100;

// The dashboard's JSON form of each record: keys in field order, optional keys left out when
// empty (name, uri, maintenance; name, category, detail, closed_at; probe_id, probe, note,
// created_by).
void WriteJson(platform::JsonWriter& writer, const FleetStream& stream);
void WriteJson(platform::JsonWriter& writer, const TrendDay& day);
void WriteJson(platform::JsonWriter& writer, const AgentTrend& agent);
void WriteJson(platform::JsonWriter& writer, const IncidentRow& row);
// {"category","count","seconds"}
void WriteJson(platform::JsonWriter& writer, const CategoryTime& category);
void WriteJson(platform::JsonWriter& writer, const Maintenance& window);
// {"stream", "changes", "total_changes", "state_since" (left out when none), "maintenance",
// "incidents", "total_incidents", "days"}
void WriteJson(platform::JsonWriter& writer, const StreamHistory& history);

}  // namespace telvora::pgstore
