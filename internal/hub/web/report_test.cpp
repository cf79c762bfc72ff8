/*
 * Tests the monthly availability report at three levels: the view that turns raw figures into
 * display text, the HTML template, and the /report page behind its login. Nearly everything starts
 * from sampleReport(), whose hand-set figures reappear as literal texts in the assertions, so
 * changing one there means recomputing the expectations below. The page tests share a fixture that
 * moves the clock, loads the sample into the store and logs two users in, in that order. They then
 * send real requests through the handler and check both the answer and what the store was last
 * asked.
 */
#include "internal/hub/web/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/hub/web/fixture_for_test.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kAdmin;
using testing::kViewer;
using ::testing::Not;

using platform::LocalDate;

// Builds an incident on agent enc-1 of tenant acme. Name stays empty, so the view has to fall back
// to the source id, and a closed of nullopt marks an incident still running.
pgstore::IncidentRow incident(std::string source,
                              std::string category,
                              bool outage,
                              platform::Time opened,
                              std::optional<platform::Time> closed) {
    return {.Tenant = "acme",
            .Probe = "enc-1",
            .ProbeID = "p1",
            .SourceID = std::move(source),
            .Name = {},
            .Cause = outage ? "DOWN" : "DEGRADED",
            .Outage = outage,
            .Category = std::move(category),
            .Detail = {},
            .OpenedAt = opened,
            .ClosedAt = closed};
}

// Three days of March 2026 (local time), the last one unmonitored; two agents, two streams,
// three causes and twelve incidents, the longest still open.
pgstore::SLAReport sampleReport() {
    // The aggregates below are set by hand and do not add up from the incident list: the agent row
    // claims 2 cuts and 1 quality incident, while the list holds 1 outage and 11 quality
    // incidents. That difference shows which input each displayed total follows.
    pgstore::SLAReport report;
    report.Tenant = "acme";
    report.From = LocalDate(2026, 3, 1);
    report.To = LocalDate(2026, 3, 4);
    report.Monitored = 2 * 86400;
    report.Availability = 0.995;
    report.OutageSeconds = 5400;
    // The third day has no monitored seconds, so its availability of 0 means no data rather than a
    // full day down.
    report.Days = {{LocalDate(2026, 3, 1), 0.995, 86400},
                   {LocalDate(2026, 3, 2), 0.96, 86400},
                   {LocalDate(2026, 3, 3), 0, 0}};
    // enc-2 was never monitored, which exercises the rows that show dashes in place of figures.
    report.Agents = {{"enc-1", "p1", 2, 0.9875, 172800, 2, 5400, 1},
                     {"enc-2", "p2", 1, 0, 0, 0, 0, 0}};
    report.Streams = {{"enc-2", "p2", "", "udp-9", 0, 0, 0, 0, 0, 0},
                      {"enc-1", "p1", "Canal 7", "udp-1", 0.98, 0.015, 86400, 2, 5400, 1}};
    // The causes are 3600, 1800 and 900 seconds so that their bars come out at 100, 50 and 25
    // percent. odd_thing has no translation, to test the fallback.
    report.Causes = {{"source_cut", 2, 3600}, {"degraded", 1, 1800}, {"odd_thing", 1, 900}};
    // The open one runs from the 2nd 21:00 up to `To` (27 hours); then eleven closed ones of
    // 11 h down to 1 h.
    report.Incidents.push_back(
        incident("udp-1", "", true, LocalDate(2026, 3, 2, 21, 0), std::nullopt));
    for (int hours = 11; hours >= 1; --hours) {
        // Start hour and length cancel out: 11 hours from 01:05 and 1 hour from 11:05 both end at
        // 12:05. Only the length separates these incidents, and the loop adds them longest first
        // because the view keeps the report's order.
        const platform::Time opened = LocalDate(2026, 3, 1, 12 - hours, 5);
        report.Incidents.push_back(incident("udp-" + std::to_string(hours), "packet_loss", false,
                                            opened, opened + std::chrono::hours(hours)));
    }
    // Index 1 is the 11 hour incident, right after the open one. It alone gets a name, so the
    // tests see both the name and the source id displayed.
    report.Incidents[1].Name = "Canal 11";
    return report;
}

// Offsets are in seconds, positive to the east. Minutes appear only when they are not zero, and
// they come from the size of the offset: -34200 reads as 09:30 behind UTC, not as 10 hours less 30
// minutes. The minus is the typographic U+2212, so a plain hyphen would fail.
TEST(ReportView, ZoneLabels) {
    EXPECT_EQ(ZoneLabel(0), "UTC");
    EXPECT_EQ(ZoneLabel(-3 * 3600), "UTC\u221203");
    EXPECT_EQ(ZoneLabel(5 * 3600 + 1800), "UTC+05:30");
    EXPECT_EQ(ZoneLabel(-(9 * 3600 + 1800)), "UTC\u221209:30");
}

TEST(ReportView, BuildsTheDisplayTexts) {
    // Nine hours after the report's end, so a duration wrongly measured up to now would differ
    // from one measured up to To.
    const platform::Time now = LocalDate(2026, 3, 4, 9, 7);
    const ReportView view = BuildReportView(sampleReport(), "es", now, true);

    EXPECT_EQ(view.Lang, "es");
    EXPECT_EQ(view.T.at("title"), "Reporte de disponibilidad");
    EXPECT_EQ(view.Period, "marzo 2026");
    EXPECT_EQ(view.Generated, "2026-03-04 09:07");
    EXPECT_TRUE(view.Partial);
    EXPECT_EQ(view.Outage, "1 h 30 min");
    // These totals match the agent and stream rows, not the incident list. The stream count is the
    // number of stream rows, 2, although the agents' own counts add up to 3.
    EXPECT_EQ(view.Cuts, 2);
    EXPECT_EQ(view.Quality, 1);
    EXPECT_EQ(view.NStreams, 2);
    EXPECT_EQ(view.R.Tenant, "acme");

    ASSERT_EQ(view.Days.size(), 3u);
    // Days are numbered from 1, unlike the vector's indexes.
    EXPECT_EQ(view.Days[0].N, 1);
    EXPECT_EQ(view.Days[0].Label, "01/03: 99.50%");
    EXPECT_EQ(view.Days[0].Band, "ok");
    EXPECT_EQ(view.Days[1].Label, "02/03: 96.00%");
    EXPECT_EQ(view.Days[1].Band, "warn");
    EXPECT_EQ(view.Days[2].N, 3);
    EXPECT_EQ(view.Days[2].Label, "03/03: sin datos");
    // The band follows the monitored time: with none, the day is "none" and not the worst band
    // that 0 would suggest.
    EXPECT_EQ(view.Days[2].Band, "none");

    ASSERT_EQ(view.Agents.size(), 2u);
    const ReportRowView& agent = view.Agents[0];
    EXPECT_EQ(agent.Name, "enc-1");
    EXPECT_EQ(agent.Sub, "2 señales");
    EXPECT_EQ(agent.Avail, "98.75%");
    // 98.75% is already "warn" while 99.50% above is "ok", so the limit between the two bands lies
    // somewhere in that range.
    EXPECT_EQ(agent.Band, "warn");
    EXPECT_EQ(agent.Outage, "1 h 30 min");
    // An agent's degraded text is empty even with data; only stream rows carry that share.
    EXPECT_EQ(agent.Degraded, "");
    EXPECT_FALSE(agent.NoData);
    EXPECT_TRUE(view.Agents[1].NoData);
    EXPECT_EQ(view.Agents[1].Outage, "—");

    // Report order (worst first); a stream without a name shows its source id.
    ASSERT_EQ(view.Streams.size(), 2u);
    EXPECT_EQ(view.Streams[0].Name, "udp-9");
    EXPECT_EQ(view.Streams[0].Sub, "enc-2");
    EXPECT_EQ(view.Streams[0].Degraded, "—");
    EXPECT_TRUE(view.Streams[0].NoData);
    EXPECT_EQ(view.Streams[1].Name, "Canal 7");
    EXPECT_EQ(view.Streams[1].Degraded, "1.50%");
    EXPECT_EQ(view.Streams[1].Cuts, 2);
    EXPECT_EQ(view.Streams[1].Quality, 1);

    // The longest cause sets the scale of the bars: each width is its seconds over 3600, times
    // 100, so 1800 gives 50 and 900 gives 25.
    EXPECT_EQ(view.MaxCauseSecs, 3600);
    ASSERT_EQ(view.Causes.size(), 3u);
    EXPECT_EQ(view.Causes[0].Label, "sin señal (fuente cortada)");
    EXPECT_EQ(view.Causes[0].Time, "1 h 0 min");
    EXPECT_EQ(view.Causes[0].Count, 2);
    EXPECT_DOUBLE_EQ(view.Causes[0].Width, 100);
    EXPECT_EQ(view.Causes[1].Label, "degradado");
    EXPECT_DOUBLE_EQ(view.Causes[1].Width, 50);
    // A category without a translation shows its own code instead of an empty label.
    EXPECT_EQ(view.Causes[2].Label, "odd_thing");
    EXPECT_DOUBLE_EQ(view.Causes[2].Width, 25);

    // Twelve incidents, ten shown, in report order.
    ASSERT_EQ(view.Longest.size(), 10u);
    const ReportIncView& open = view.Longest[0];
    EXPECT_EQ(open.Stream, "udp-1");
    EXPECT_EQ(open.Agent, "enc-1");
    EXPECT_EQ(open.Cause, "degradado");  // an outage without category still names the class
    EXPECT_EQ(open.Opened, "02/03 21:00");
    // From the 2nd at 21:00 to the 4th at 00:00 is 27 hours, or 1 d 3 h. Measured up to now it
    // would read 1 d 12 h.
    EXPECT_EQ(open.Duration, "1 d 3 h");  // up to To, not to now
    EXPECT_TRUE(open.Open);
    EXPECT_TRUE(open.Outage);
    EXPECT_EQ(view.Longest[1].Stream, "Canal 11");
    EXPECT_EQ(view.Longest[1].Cause, "pérdida de paquetes");
    EXPECT_EQ(view.Longest[1].Opened, "01/03 01:05");
    EXPECT_EQ(view.Longest[1].Duration, "11 h 0 min");
    EXPECT_FALSE(view.Longest[1].Open);
    EXPECT_FALSE(view.Longest[1].Outage);
    // Index 0 is the open incident and index 1 the 11 hour one, so index 9 is the 3 hour one;
    // those of 2 and 1 hours fall past the limit of ten.
    EXPECT_EQ(view.Longest[9].Duration, "3 h 0 min");
}

TEST(ReportView, FollowsTheLanguage) {
    struct Case {
        std::string_view lang;
        std::string_view period;
        std::string_view sub;
        std::string_view no_data;
        std::string_view cause;
    };
    // Each row covers one language with a month name, a plural, a missing-data text and a cause,
    // so a table entry left in another language shows up here.
    const Case cases[] = {
        {"es", "marzo 2026", "2 señales", "03/03: sin datos", "sin señal (fuente cortada)"},
        {"en", "March 2026", "2 streams", "03/03: no data", "no signal (source cut)"},
        {"pt", "março 2026", "2 sinais", "03/03: sem dados", "sem sinal (fonte cortada)"},
    };
    for (const Case& c : cases) {
        const ReportView view =
            BuildReportView(sampleReport(), c.lang, LocalDate(2026, 4, 1), false);
        EXPECT_EQ(view.Period, c.period) << c.lang;
        EXPECT_EQ(view.Agents[0].Sub, c.sub) << c.lang;
        EXPECT_EQ(view.Days[2].Label, c.no_data) << c.lang;
        EXPECT_EQ(view.Causes[0].Label, c.cause) << c.lang;
        EXPECT_EQ(view.Agents[0].Avail, "98.75%") << c.lang;  // a point in every language
    }
}

// With nothing monitored the outage is a dash, not a zero duration, and with no causes the scale
// of the bars stays 0.
TEST(ReportView, EmptyReportHasNoBars) {
    pgstore::SLAReport empty;
    empty.Tenant = "nadie";
    empty.From = LocalDate(2026, 2, 1);
    empty.To = LocalDate(2026, 3, 1);
    const ReportView view = BuildReportView(empty, "es", LocalDate(2026, 3, 2), false);
    EXPECT_EQ(view.Outage, "—");
    EXPECT_EQ(view.MaxCauseSecs, 0);
    EXPECT_EQ(view.Period, "febrero 2026");
    EXPECT_TRUE(view.Longest.empty());
}

// In order: a section never closed, the two Mustache forms that print a value without escaping it,
// and a closing tag with no opening. Refusing the raw forms at parse time keeps a template edit
// from putting a tenant's or stream's name into the page as markup.
TEST(ReportTemplate, RefusesBrokenAndUnescapedTemplates) {
    for (std::string_view text :
         {"<p>{{#Days}}</p>", "<p>{{{R.Tenant}}}</p>", "<p>{{& Lang}}</p>", "<p>{{/Days}}</p>"}) {
        auto parsed = ReportTemplate::Parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_THAT(parsed.error().Text(), ::testing::StartsWith("plantilla del reporte: "));
    }
    // The template the program really uses must pass the same checks, and loading it again must
    // give an equal value.
    auto loaded = LoadReportTemplate();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*LoadReportTemplate(), *loaded);
}

// Mid-March 2026 in local time, so the month cases read the same in every time zone.
class ReportPage : public ApiTest {
protected:
    ReportPage() {
        // The clock moves before the logins because a session lasts twelve hours from the time
        // read at login.
        clock_.Set(LocalDate(2026, 3, 15, 12, 30));
        store_.report = sampleReport();
        // The fixture's sessions began at its own start; these begin at the new time.
        root_ = login("root", "clave-root");
        ana_ = login("ana", "clave-ana");
    }

    // The user only selects which cookie is sent: root's for an administrator, ana's for anyone
    // else. The handler learns who is asking from the session.
    platform::http::Response call(const pgstore::User& user,
                                  const std::string& method,
                                  const std::string& target) {
        return hub::testing::Serve(handler_,
                                   {.method = method,
                                    .target = target,
                                    .headers = {{"Cookie", user.IsAdmin() ? root_ : ana_}}});
    }

private:
    std::string login(const std::string& name, const std::string& password) {
        // The JSON content type is required, since the guard answers 415 to a POST under /api/
        // without it. Name and password are pasted into the body unescaped, so they must not
        // contain quotes or backslashes.
        const auto answer = hub::testing::Serve(
            handler_, {.method = "POST",
                       .target = "/api/login",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"username":")" + name + R"(","password":")" + password + "\"}"});
        // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(answer.Status(), 200) << answer.Body();
        const std::string cookie(answer.Header("Set-Cookie"));
        // Drops the attributes, which a Cookie header does not carry: "tv_session=ab; Path=/"
        // becomes "tv_session=ab".
        return cookie.substr(0, cookie.find(';'));
    }

    std::string root_;
    std::string ana_;
};

TEST_F(ReportPage, MonthSelectsThePeriod) {
    const platform::Time now = LocalDate(2026, 3, 15, 12, 30);
    struct Case {
        std::string_view query;
        platform::Time from;
        platform::Time to;
        bool partial;
    };
    // The current month, named or by default, ends at the present moment and is marked partial. A
    // past month ends at the first instant of the next one, and December has to roll over into
    // January of the following year.
    const Case cases[] = {
        {"", LocalDate(2026, 3, 1), now, true},
        {"&month=2026-03", LocalDate(2026, 3, 1), now, true},
        {"&month=2026-02", LocalDate(2026, 2, 1), LocalDate(2026, 3, 1), false},
        {"&month=2025-12", LocalDate(2025, 12, 1), LocalDate(2026, 1, 1), false},
    };
    for (const Case& c : cases) {
        const auto page = call(kViewer, "GET", "/report?lang=es" + std::string(c.query));
        ASSERT_EQ(page.Status(), 200) << c.query << page.Body();
        EXPECT_EQ(store_.last.op, "SLAReport");
        EXPECT_EQ(store_.last.since, c.from) << c.query;
        EXPECT_EQ(store_.last.until, c.to) << c.query;
        EXPECT_EQ(store_.last.timeout, kProbeTimeout);
        // Compares presence with expectation, so the partial note must also be absent for complete
        // months.
        EXPECT_EQ(page.Body().find("(parcial, hasta hoy)") != std::string::npos, c.partial)
            << c.query;
    }
}

TEST_F(ReportPage, RefusesBadMonthsAndAMissingTenant) {
    struct Case {
        const pgstore::User& user;
        std::string_view target;
        std::string_view text;
    };
    // %2B decodes to a plus sign, giving "+026-03": the right length, and a number to a lenient
    // parser. 1000-01 has the right shape but is refused as well, so the year has a lower bound.
    // Months after the clock's March get their own message, and a tenant of only a space and a tab
    // counts as none.
    const Case cases[] = {
        {kViewer, "/report?month=2026-3", "month espera AAAA-MM\n"},
        {kViewer, "/report?month=2026-13", "month espera AAAA-MM\n"},
        {kViewer, "/report?month=2026-00", "month espera AAAA-MM\n"},
        {kViewer, "/report?month=26-03-01", "month espera AAAA-MM\n"},
        {kViewer, "/report?month=%2B026-03", "month espera AAAA-MM\n"},
        {kViewer, "/report?month=1000-01", "month espera AAAA-MM\n"},
        {kViewer, "/report?month=2026-04", "ese mes todavía no empezó\n"},
        {kViewer, "/report?month=9999-01", "ese mes todavía no empezó\n"},
        {kAdmin, "/report?month=2026-02", "elegí un cliente (tenant=)\n"},
        {kAdmin, "/report?tenant=%20%09", "elegí un cliente (tenant=)\n"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that an operation recorded earlier cannot be mistaken for one
        // made by this request.
        store_.last = {};
        const auto answer = call(c.user, "GET", std::string(c.target));
        EXPECT_EQ(answer.Status(), 400) << c.target;
        EXPECT_EQ(answer.Body(), c.text) << c.target;
        EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(store_.last.op, "") << c.target << ": nothing is computed";
    }
}

TEST_F(ReportPage, TenantComesTrimmedAndTheUserDecidesTheScope) {
    ASSERT_EQ(call(kAdmin, "GET", "/report?tenant=%20acme%20").Status(), 200);
    EXPECT_EQ(store_.last.name, "acme");
    EXPECT_EQ(store_.last.user.Username, "root");

    // A tenant user's foreign tenant goes to the store with the user, whose scope wins there.
    ASSERT_EQ(call(kViewer, "GET", "/report?tenant=beta").Status(), 200);
    EXPECT_EQ(store_.last.user.TenantID, kViewer.TenantID);
}

TEST_F(ReportPage, LanguageIsExactlyOneOfTheTable) {
    struct Case {
        std::string_view lang;
        std::string_view want;
        std::string_view title;
    };
    // The match is exact and case-sensitive: "EN", an unknown code and an empty value all fall
    // back to Spanish instead of failing.
    const Case cases[] = {
        {"", "es", "Reporte de disponibilidad · acme · marzo 2026"},
        {"es", "es", "Reporte de disponibilidad · acme · marzo 2026"},
        {"en", "en", "Availability report · acme · March 2026"},
        {"pt", "pt", "Relatório de disponibilidade · acme · março 2026"},
        {"EN", "es", "Reporte de disponibilidad · acme · marzo 2026"},
        {"fr", "es", "Reporte de disponibilidad · acme · marzo 2026"},
    };
    for (const Case& c : cases) {
        const auto page = call(kViewer, "GET", "/report?lang=" + std::string(c.lang));
        ASSERT_EQ(page.Status(), 200) << c.lang;
        // The lang attribute names the language actually used, not the one requested.
        EXPECT_THAT(page.Body(), HasSubstr("<html lang=\"" + std::string(c.want) + "\">"));
        EXPECT_THAT(page.Body(), HasSubstr("<title>" + std::string(c.title) + "</title>"));
    }
    const auto pt = call(kViewer, "GET", "/report?lang=pt");
    EXPECT_THAT(pt.Body(), HasSubstr("sem sinal (fonte cortada)"));
    EXPECT_THAT(pt.Body(), HasSubstr("Voltar ao painel"));
    EXPECT_THAT(pt.Body(), HasSubstr("2 sinais"));
}

TEST_F(ReportPage, RendersTheFiguresEscaped) {
    // Holds every character that HTML escaping has to replace: angle brackets, ampersand, double
    // and single quotes.
    store_.report.Tenant = "<b>\"Acme\" & 'Co'</b>";
    store_.report.Streams[1].Name = "<script>alert(1)</script>";
    const auto page = call(kViewer, "GET", "/report");
    ASSERT_EQ(page.Status(), 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    const std::string& body = page.Body();

    EXPECT_THAT(body, HasSubstr("&lt;b&gt;&quot;Acme&quot; &amp; &apos;Co&apos;&lt;/b&gt;"));
    EXPECT_THAT(body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(body, Not(HasSubstr("<script>alert")));
    // No opening braces may survive, which would mean a tag was left unrendered.
    EXPECT_THAT(body, Not(HasSubstr("{{")));

    // The headline figure has three decimals, while the rows and days have two.
    EXPECT_THAT(body, HasSubstr("<div class=\"value ok\">99.500%</div>"));
    EXPECT_THAT(body, HasSubstr("title=\"03/03: sin datos\"><span class=\"bar none\">"));
    EXPECT_THAT(body, HasSubstr("<span class=\"warn\"><span class=\"dot warn\"></span>98.75%"));
    EXPECT_THAT(body, HasSubstr("style=\"width: 50%\""));
    EXPECT_THAT(body, HasSubstr("1 d 3 h · <span class=\"ongoing\">en curso</span>"));
    EXPECT_THAT(body, HasSubstr("<div class=\"value\">2 <small>cortes</small></div>"));
    EXPECT_THAT(body, HasSubstr("<div class=\"sub\">1 de calidad</div>"));
    EXPECT_THAT(body, Not(HasSubstr("Sin incidentes en el período.")));
    // Ten incident rows: the eleventh and twelfth (2 h and 1 h) are left out.
    EXPECT_THAT(body, HasSubstr("udp-3"));
    EXPECT_THAT(body, Not(HasSubstr("udp-2<")));
}

TEST_F(ReportPage, AnEmptyTenantRendersDashesAndNone) {
    store_.report = {};
    store_.report.Tenant = "acme";
    store_.report.From = LocalDate(2026, 3, 1);
    store_.report.To = clock_.Now();
    // A day without monitoring still gets its bar, in the "none" band.
    store_.report.Days = {{LocalDate(2026, 3, 1), 0, 0}};
    const auto page = call(kViewer, "GET", "/report?lang=en");
    ASSERT_EQ(page.Status(), 200);
    EXPECT_THAT(page.Body(), HasSubstr("<div class=\"value none\">—</div>"));
    EXPECT_THAT(page.Body(), HasSubstr("<div class=\"value\">—</div>"));
    EXPECT_THAT(page.Body(), HasSubstr("<span class=\"bar none\">"));
    const std::string none = "<p class=\"empty\">No incidents in the period.</p>";
    const std::string& body = page.Body();
    const auto first = body.find(none);
    // Has to be fatal: npos + 1 wraps to 0, so the second search would start over from the
    // beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(body.find(none, first + 1), std::string::npos) << "both incident sections";
}

// The store's error text becomes the body as it is, with a line end added, instead of an HTML
// page.
TEST_F(ReportPage, StoreFailureIsPlainText500) {
    store_.store_error = platform::Error::New("pgstore: conexión: caída");
    const auto answer = call(kViewer, "GET", "/report");
    EXPECT_EQ(answer.Status(), 500);
    EXPECT_EQ(answer.Body(), "pgstore: conexión: caída\n");
}

}  // namespace
}  // namespace telvora::hub::web
