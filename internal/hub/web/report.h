// The monthly SLA report page: the display data built from a pgstore::SLAReport and the page
// template (static/report.html) it fills. The template engine stays inside report.cpp; this
// header holds plain values only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hub/pgstore/reads.h"
#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::hub::web {

struct ReportDayView {
    int N = 0;  // the day of the month, counted from 1
    std::string Label;
    std::string Band;  // ok, warn, bad, or none when nothing was monitored
};

// An agent or a stream.
struct ReportRowView {
    std::string Name;
    std::string Sub;
    std::string Avail;
    std::string Band;
    std::string Degraded;
    std::string Outage;
    int Cuts = 0;
    int Quality = 0;
    bool NoData = false;
};

struct ReportCauseView {
    std::string Label;
    std::string Time;
    int Count = 0;
    double Width = 0;  // percent of the widest bar
};

struct ReportIncView {
    std::string Stream;
    std::string Agent;
    std::string Cause;
    std::string Opened;
    std::string Duration;
    bool Open = false;
    bool Outage = false;
};

// What the page template receives.
struct ReportView {
    pgstore::SLAReport R;
    std::map<std::string, std::string> T;
    std::string Lang;
    std::string Period;
    std::string Generated;
    std::string Zone;  // the zone of every date and time shown, as ZoneLabel gives it
    bool Partial = false;
    std::string Outage;
    int Cuts = 0;
    int Quality = 0;
    int NStreams = 0;
    std::vector<ReportDayView> Days;
    std::vector<ReportRowView> Agents;
    std::vector<ReportRowView> Streams;
    std::vector<ReportCauseView> Causes;
    std::vector<ReportIncView> Longest;  // the ten longest incidents
    double MaxCauseSecs = 0;
};

// "UTC" for no offset, else "UTC" with the sign (a minus sign for west) and the hours, and the
// minutes when there are any: "UTC−03", "UTC+05:30".
std::string ZoneLabel(int utc_offset_seconds);

// The display data of report in lang (a known language), rendered at now; partial when the month
// is still running (report.To is then the moment the figures end). Dates and times are shown in
// the process's local time zone.
ReportView BuildReportView(pgstore::SLAReport report,
                           std::string_view lang,
                           platform::Time now,
                           bool partial);

// A parsed page template. Rendering does not change it, so one template serves every request.
class ReportTemplate {
public:
    // The template text parsed; a syntax error (an unclosed section) is an error.
    static platform::Result<std::unique_ptr<ReportTemplate>> Parse(std::string_view text);
    ~ReportTemplate();

    // The page for view, every value HTML-escaped.
    platform::Result<std::string> Render(const ReportView& view) const;

private:
    struct Impl;
    explicit ReportTemplate(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The embedded static/report.html, parsed on the first call; every later call answers the same.
// Start-up calls it before serving, so a broken template stops the program instead of failing
// every report.
platform::Result<const ReportTemplate*> LoadReportTemplate();

}  // namespace telvora::hub::web
