// Records of the store's read side: the fleet and its trends, incident lists, the monthly SLA
// report and maintenance windows, plus the fixed errors of the maintenance operations.
// Plain values and their JSON form; depends on the platform basics only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The dashboard's JSON form of each record: keys in field order, optional keys left out when
// empty (name, uri, maintenance; name, category, detail, closed_at; probe_id, probe, note,
// created_by).
void WriteJson(platform::JsonWriter& writer, const FleetStream& stream);
void WriteJson(platform::JsonWriter& writer, const TrendDay& day);
void WriteJson(platform::JsonWriter& writer, const AgentTrend& agent);
void WriteJson(platform::JsonWriter& writer, const IncidentRow& row);
void WriteJson(platform::JsonWriter& writer, const Maintenance& window);

}  // namespace telvora::pgstore
