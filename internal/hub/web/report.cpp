/*
 * Answers a request for one month's availability report with an HTML page. The query is checked
 * and turned into a time range, the store returns the figures for it, the figures become text and
 * numbers in the chosen language, and those are copied into the template engine's data and
 * rendered. Bad input is answered with 400 and a failure in a later step with 500. The parsed
 * template is built once and shared by the requests, while the view and its data are built anew
 * for each page.
 */
#include "internal/hub/web/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <utility>

#include "internal/hub/labels.h"
#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/helpers.h"
#include "internal/platform/embed.h"
#include "internal/platform/http/response.h"
#include "internal/platform/text.h"

namespace telvora::hub::web {

namespace http = platform::http;
namespace mustache = kainjow::mustache;

namespace {

// Typed as std::size_t so that std::min can compare it with a vector's size without a cast.
constexpr std::size_t kLongest = 10;

// The local calendar date a period or day starting at start belongs to. It is read twelve hours
// in, because a midnight that a DST change skips starts the day an hour early, on the day before.
platform::LocalTime calendarDay(platform::Time start) {
    // A normal day gives 00:00 + 12 h = 12:00 of the same date. When the start falls at 23:00 of
    // the day before, twelve elapsed hours still land around noon of the right date.
    return platform::SplitLocal(start + std::chrono::hours(12));
}

std::string dayMonth(const platform::LocalTime& local) {
    return fmt::format("{:02d}/{:02d}", local.day, local.month);
}

double seconds(platform::Duration span) { return std::chrono::duration<double>(span).count(); }

// Changes only the bytes A to Z, so the bytes of a multi-byte UTF-8 letter pass through intact and
// an accented capital stays a capital.
std::string lowerASCII(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

ReportRowView rowView(std::string name,
                      std::string sub,
                      double availability,
                      double monitored,
                      double outage_seconds,
                      int outages,
                      int quality) {
    // Degraded starts empty because the sources differ: BuildReportView fills it for streams and
    // leaves it empty for agents. The initializers must keep the order in which ReportRowView
    // declares its fields.
    return {.Name = std::move(name),
            .Sub = std::move(sub),
            .Avail = Percent(availability),
            .Band = std::string(AvailBand(availability)),
            .Degraded = {},
            .Outage = FmtDur(outage_seconds),
            .Cuts = outages,
            .Quality = quality,
            .NoData = monitored == 0};
}

// ---- The template's data --------------------------------------------------------------------
// Mustache has strings, booleans, lists and objects only: numbers travel as text (doubles in
// their shortest exact form, so the pct3 and band functions read back the same value).

mustache::data text(std::string value) { return mustache::data(std::move(value)); }
mustache::data number(int value) { return text(std::to_string(value)); }
mustache::data number(double value) { return text(fmt::format("{}", value)); }

// A section function: renders its content, reads it as a number and writes format(number).
// A content that is not a number renders as nothing.
template <class Format>
mustache::data numberFunction(Format format) {
    return mustache::data(mustache::lambda2(
        [format](const std::string& content, const mustache::renderer& render) -> std::string {
            // The content arrives as raw template text, tags included, so it has to be rendered
            // before there is a number to read.
            const std::string rendered = render(content);
            double value = 0;
            const auto [end, err] =
                std::from_chars(rendered.data(), rendered.data() + rendered.size(), value);
            // The whole text must be the number. std::from_chars skips no blanks, so a space or
            // line break between the section tags and the value makes the section render as
            // nothing.
            if (err != std::errc() || end != rendered.data() + rendered.size()) {
                return {};
            }
            return format(value);
        }));
}

mustache::data rowData(const ReportRowView& row) {
    mustache::data data;
    data.set("Name", text(row.Name));
    data.set("Sub", text(row.Sub));
    data.set("Avail", text(row.Avail));
    data.set("Band", text(row.Band));
    data.set("Degraded", text(row.Degraded));
    data.set("Outage", text(row.Outage));
    data.set("Cuts", number(row.Cuts));
    data.set("Quality", number(row.Quality));
    // A name missing from a list item is looked up in the enclosing data, and the report has a
    // NoData of its own. Without this key a row would show the state of the whole report.
    data.set("NoData", mustache::data(row.NoData));
    return data;
}

template <class Item, class Convert>
mustache::data listData(const std::vector<Item>& items, Convert convert) {
    // The type is given explicitly because default-constructed data is an object, which cannot
    // take push_back. An empty vector gives an empty list, whose section draws nothing.
    mustache::data list(mustache::data::type::list);
    for (const Item& item : items) {
        list.push_back(convert(item));
    }
    return list;
}

// Beside the fields of ReportView, the data carries what a logic-less template cannot work out
// itself: NoData (nothing was monitored), HasCauses and HasLongest (whether to draw those tables)
// and each cause's Bar (its width rounded to a whole percent).
mustache::data viewData(const ReportView& view) {
    // Only these three fields of the report reach the template under R. A tag for another one
    // renders as empty text until it is set here.
    mustache::data report;
    report.set("Tenant", text(view.R.Tenant));
    report.set("Monitored", number(view.R.Monitored));
    report.set("Availability", number(view.R.Availability));

    mustache::data translations;
    for (const auto& [key, value] : view.T) {
        translations.set(key, text(value));
    }

    mustache::data data;
    data.set("R", report);
    data.set("T", translations);
    data.set("Lang", text(view.Lang));
    data.set("Period", text(view.Period));
    data.set("Generated", text(view.Generated));
    data.set("Zone", text(view.Zone));
    data.set("Partial", mustache::data(view.Partial));
    data.set("Outage", text(view.Outage));
    data.set("Cuts", number(view.Cuts));
    data.set("Quality", number(view.Quality));
    data.set("NStreams", number(view.NStreams));
    data.set("Days", listData(view.Days, [](const ReportDayView& day) {
                 mustache::data item;
                 item.set("N", number(day.N));
                 item.set("Label", text(day.Label));
                 item.set("Band", text(day.Band));
                 return item;
             }));
    data.set("Agents", listData(view.Agents, rowData));
    data.set("Streams", listData(view.Streams, rowData));
    data.set("Causes", listData(view.Causes, [](const ReportCauseView& cause) {
                 mustache::data item;
                 item.set("Label", text(cause.Label));
                 item.set("Time", text(cause.Time));
                 item.set("Count", number(cause.Count));
                 item.set("Width", number(cause.Width));
                 // A Width of 66.67 becomes a Bar of 67, and one of 0.4 becomes 0.
                 item.set("Bar", number(static_cast<int>(std::lround(cause.Width))));
                 return item;
             }));
    data.set("Longest", listData(view.Longest, [](const ReportIncView& incident) {
                 mustache::data item;
                 item.set("Stream", text(incident.Stream));
                 item.set("Agent", text(incident.Agent));
                 item.set("Cause", text(incident.Cause));
                 item.set("Opened", text(incident.Opened));
                 item.set("Duration", text(incident.Duration));
                 item.set("Open", mustache::data(incident.Open));
                 // A boolean here, which hides the report-wide Outage text of the same name while
                 // the template is inside an incident.
                 item.set("Outage", mustache::data(incident.Outage));
                 return item;
             }));
    data.set("MaxCauseSecs", number(view.MaxCauseSecs));

    data.set("NoData", mustache::data(view.R.Monitored == 0));
    // A section over a list repeats its content for each item, so a heading that is drawn once
    // needs a boolean of its own.
    data.set("HasCauses", mustache::data(!view.Causes.empty()));
    data.set("HasLongest", mustache::data(!view.Longest.empty()));

    // Takes a ratio, not a percentage: 0.99953 gives 99.95 here and 99.953 with pct3.
    data.set("pct",
             numberFunction([](double ratio) { return fmt::format("{:.2f}", ratio * 100); }));
    data.set("pct3",
             numberFunction([](double ratio) { return fmt::format("{:.3f}", ratio * 100); }));
    data.set("band", numberFunction([](double ratio) { return std::string(AvailBand(ratio)); }));
    // The fraction is dropped before adding one, so 0 gives 1 and 9 gives 10.
    data.set("inc", numberFunction([](double value) {
                 return std::to_string(static_cast<long long>(value) + 1);
             }));
    return data;
}

// ---- The request ----------------------------------------------------------------------------

struct Period {
    platform::Time from;
    platform::Time to;
    bool partial = false;
};

// text as a decimal number; false when it holds anything but ASCII digits.
bool digits(std::string_view text, int& value) {
    // Empty text counts as valid and gives 0. There is no overflow check, so the caller must bound
    // the length: reportPeriod passes at most four digits, hence at most 9999. On false, value
    // holds a partial number that must not be used.
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// The month of the query ("AAAA-MM", empty for the current one) as [from, to) ending at now while
// it runs. Years before 1900 are refused with the format's text: no stream data can be that old,
// and the instants of the distant past do not fit the nanosecond clock.
platform::Result<Period> reportPeriod(std::string_view month, platform::Time now) {
    const platform::LocalTime today = platform::SplitLocal(now);
    // The current month is the default; a given month overwrites both numbers.
    int year = today.year;
    int number = today.month;
    if (!month.empty()) {
        // The length test comes first because the index and the substr calls after it rely on
        // seven characters. "2024-3" fails there, while "2024-13" and "2024-00" pass the digit
        // tests and fail the month range.
        if (month.size() != 7 || month[4] != '-' || !digits(month.substr(0, 4), year) ||
            !digits(month.substr(5, 2), number) || number < 1 || number > 12 || year < 1900) {
            return platform::Error::New("month espera AAAA-MM");
        }
        // Compared as numbers, so a far-future year never reaches the clock's arithmetic.
        if (std::pair(year, number) > std::pair(today.year, today.month)) {
            // Pairs compare the year first and then the month: with today in 2024-05, 2024-06 is
            // refused and 2023-12 accepted. The current month is accepted too.
            return platform::Error::New("ese mes todavía no empezó");
        }
    }
    Period period;
    period.from = platform::LocalDate(year, number, 1);
    // The end is one calendar month on, not a fixed number of days. With now at 2024-05-10 15:00,
    // month 2024-05 ends at now and is partial, while 2024-04 ends at the start of May and is
    // complete.
    const platform::Time end = platform::AddLocalDate(period.from, 0, 1, 0);
    period.partial = end > now;
    period.to = period.partial ? now : end;
    return period;
}

}  // namespace

std::string ZoneLabel(int utc_offset_seconds) {
    if (utc_offset_seconds == 0) {
        return "UTC";
    }
    // The absolute value keeps the division simple, so the sign has to come from the original
    // offset. -12600 s gives 210 minutes, then 3 hours and 30 minutes, hence "UTC−03:30"; -1800 s
    // still shows its sign as "UTC−00:30".
    const int minutes = std::abs(utc_offset_seconds) / 60;
    std::string label =
        fmt::format("UTC{}{:02d}", utc_offset_seconds < 0 ? "\u2212" : "+", minutes / 60);
    if (minutes % 60 != 0) {
        label += fmt::format(":{:02d}", minutes % 60);
    }
    return label;
}

ReportView BuildReportView(pgstore::SLAReport report,
                           std::string_view lang,
                           platform::Time now,
                           bool partial) {
    ReportView view;
    view.T = Translations(lang);
    view.Lang = std::string(lang);
    // A month whose first midnight is skipped starts on the last day of the month before, and
    // reading that instant directly would name the wrong month.
    const platform::LocalTime month = calendarDay(report.From);
    view.Period = fmt::format("{} {}", MonthName(month.month, lang), month.year);
    const platform::LocalTime generated = platform::SplitLocal(now);
    view.Generated = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", generated.year,
                                 generated.month, generated.day, generated.hour, generated.minute);
    view.Zone = ZoneLabel(generated.utc_offset);
    view.Partial = partial;
    view.Outage = FmtDur(report.OutageSeconds);
    view.NStreams = static_cast<int>(report.Streams.size());

    int position = 0;
    // N is the position in report.Days, not a date read from the entry, so it matches the day of
    // the month only if the list holds every day from the first, in order.
    for (const pgstore::ReportDay& day : report.Days) {
        const std::string date = dayMonth(calendarDay(day.Day));
        // With nothing monitored the ratio has no meaning, so the day gets the noData text and the
        // band "none". T.at throws when a key is missing, so the translations must hold noData and
        // streams.
        const bool monitored = day.Monitored > 0;
        view.Days.push_back(
            {.N = ++position,
             .Label = date + ": " + (monitored ? Percent(day.Ratio) : view.T.at("noData")),
             .Band = monitored ? std::string(AvailBand(day.Ratio)) : "none"});
    }

    const std::string streams_word = lowerASCII(view.T.at("streams"));
    for (const pgstore::ReportAgent& agent : report.Agents) {
        view.Agents.push_back(rowView(
            agent.Probe, fmt::format("{} {}", agent.Streams, streams_word), agent.Availability,
            agent.Monitored, agent.OutageSeconds, agent.Outages, agent.QualityIncidents));
        // The report's totals are summed over the agents only. Stream rows show their own counts
        // and add nothing here.
        view.Cuts += agent.Outages;
        view.Quality += agent.QualityIncidents;
    }

    for (const pgstore::ReportStream& stream : report.Streams) {
        ReportRowView row = rowView(stream.Name.empty() ? stream.Source : stream.Name, stream.Probe,
                                    stream.Availability, stream.Monitored, stream.OutageSeconds,
                                    stream.Outages, stream.QualityIncidents);
        // The dash stands for a ratio of exactly zero; a tiny ratio above zero still goes through
        // Percent.
        row.Degraded = stream.DegradedRatio == 0 ? "—" : Percent(stream.DegradedRatio);
        view.Streams.push_back(std::move(row));
    }

    // The maximum needs a pass of its own, since each width is relative to it. Causes of 3600 s
    // and 1800 s get widths 100 and 50; if all are zero the widths are 0, which avoids dividing
    // zero by zero.
    for (const pgstore::ReportCause& cause : report.Causes) {
        view.MaxCauseSecs = std::max(view.MaxCauseSecs, cause.Seconds);
    }
    for (const pgstore::ReportCause& cause : report.Causes) {
        view.Causes.push_back(
            {.Label = CategoryLabel(cause.Category, lang),
             .Time = FmtDur(cause.Seconds),
             .Count = cause.Count,
             .Width = view.MaxCauseSecs > 0 ? cause.Seconds / view.MaxCauseSecs * 100 : 0});
    }

    // Nothing is sorted here: the first ten are taken as they come, so report.Incidents must
    // already be ordered from the longest down.
    const std::size_t shown = std::min(report.Incidents.size(), kLongest);
    for (std::size_t index = 0; index < shown; ++index) {
        const pgstore::IncidentRow& incident = report.Incidents[index];
        // This is a real moment, not the start of a day, so calendarDay would be wrong: it would
        // date an incident opened at 15:00 one day late. An incident still open has no ClosedAt,
        // and its duration runs to report.To.
        const platform::LocalTime opened = platform::SplitLocal(incident.OpenedAt);
        // The label names the problem class, so an outage without a category reads "degraded"
        // like any other incident without one.
        view.Longest.push_back(
            {.Stream = incident.Name.empty() ? incident.SourceID : incident.Name,
             .Agent = incident.Probe,
             .Cause =
                 CategoryLabel(incident.Category.empty() ? "degraded" : incident.Category, lang),
             .Opened =
                 fmt::format("{} {:02d}:{:02d}", dayMonth(opened), opened.hour, opened.minute),
             .Duration = FmtDur(seconds(incident.ClosedAt.value_or(report.To) - incident.OpenedAt)),
             .Open = !incident.ClosedAt.has_value(),
             .Outage = incident.Outage});
    }

    // Must stay last, because the loops above read the report and the move empties its lists.
    view.R = std::move(report);
    return view;
}

// ---- The template ---------------------------------------------------------------------------

struct ReportTemplate::Impl {
    mustache::mustache parsed;
};

ReportTemplate::ReportTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
// Defaulting it in the header would not compile for other users of the class.
ReportTemplate::~ReportTemplate() = default;

platform::Result<std::unique_ptr<ReportTemplate>> ReportTemplate::Parse(std::string_view text) {
    // Unescaped tags are refused outright, so every value the page shows is HTML-escaped.
    for (std::string_view raw : {"{{{", "{{&"}) {
        // A plain text search before parsing, so either sequence refuses the template wherever it
        // stands, even inside a template comment.
        if (text.find(raw) != std::string_view::npos) {
            return platform::Error::New(
                fmt::format("plantilla del reporte: etiqueta sin escapar {}", raw));
        }
    }
    try {
        auto impl = std::make_unique<Impl>(Impl{mustache::mustache(std::string(text))});
        // The engine reports syntax errors through is_valid instead of throwing, so this test is
        // needed beside the catch below.
        if (!impl->parsed.is_valid()) {
            return platform::Error::New("plantilla del reporte: " + impl->parsed.error_message());
        }
        // The constructor is private, so std::make_unique cannot reach it, but a member function
        // can.
        return std::unique_ptr<ReportTemplate>(new ReportTemplate(std::move(impl)));
    } catch (const std::exception& err) {
        return platform::Error::New(std::string("plantilla del reporte: ") + err.what());
    }
}

platform::Result<std::string> ReportTemplate::Render(const ReportView& view) const {
    try {
        // The engine records render errors in the template object, so each render works on its
        // own copy and concurrent requests never share that state.
        mustache::mustache page = impl_->parsed;
        std::string body = page.render(viewData(view));
        // Has to follow the render, which is what sets the error. The text of a failed render is
        // dropped.
        if (!page.is_valid()) {
            return platform::Error::New("reporte: " + page.error_message());
        }
        return body;
    } catch (const std::exception& err) {
        return platform::Error::New(std::string("reporte: ") + err.what());
    }
}

platform::Result<const ReportTemplate*> LoadReportTemplate() {
    // A local static is initialized once even when several threads make the first call together. A
    // failure is kept as well, so it is returned again without another attempt.
    static const platform::Result<std::unique_ptr<ReportTemplate>> parsed =
        []() -> platform::Result<std::unique_ptr<ReportTemplate>> {
        auto file = platform::EmbeddedFile("static/report.html");
        if (!file) {
            return platform::Error::New(
                "plantilla del reporte: static/report.html no está embebido");
        }
        return ReportTemplate::Parse(*file);
    }();
    if (!parsed) {
        return parsed.error();
    }
    // The pointer is borrowed: the static above keeps ownership, and callers must not delete it.
    return static_cast<const ReportTemplate*>(parsed->get());
}

// ---- The handler ----------------------------------------------------------------------------

void Dashboard::serveReport(http::Request& request, http::Response& response) {
    // An unknown or absent language falls back to "es" instead of failing, which also meets
    // BuildReportView's need for a known one.
    std::string lang = request.QueryValue("lang");
    if (!KnownLanguage(lang)) {
        lang = "es";
    }
    // Read once, so the end of the period, the partial flag and the generation time on the page
    // agree. The this-> is required, since the new variable hides the method of the same name.
    const platform::Time now = this->now();
    auto period = reportPeriod(request.QueryValue("month"), now);
    if (!period) {
        http::Error(response, 400, period.error().Text());
        return;
    }
    const pgstore::User& user = SessionUser(request);
    const std::string tenant(platform::TrimSpace(request.QueryValue("tenant")));
    // An admin has to name a tenant, and one made of blanks counts as missing after the trim. For
    // other users it may be empty and goes to the store together with the user.
    if (user.IsAdmin() && tenant.empty()) {
        http::Error(response, 400, "elegí un cliente (tenant=)");
        return;
    }
    // Loaded before the store is asked, so a template failure costs no query.
    auto page_template = LoadReportTemplate();
    if (!page_template) {
        http::Error(response, 500, page_template.error().Text());
        return;
    }
    auto report =
        store_.SLAReport(request.Ctx(), user, tenant, period->from, period->to, probe_timeout_);
    if (!report) {
        http::Error(response, 500, report.error().Text());
        return;
    }
    // The report is moved into the view and must not be read after this.
    auto page =
        (*page_template)->Render(BuildReportView(std::move(*report), lang, now, period->partial));
    if (!page) {
        http::Error(response, 500, page.error().Text());
        return;
    }
    // The headers and body are set only once the page exists, so the failures above are answered
    // by http::Error alone.
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The figures of a running month change from one request to the next and the page depends on
    // the signed-in user, so caches are told to keep no copy.
    response.SetHeader("Cache-Control", "no-store");
    response.SetBody(std::move(*page));
}

}  // namespace telvora::hub::web
