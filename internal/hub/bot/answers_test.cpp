/*
 * Checks the Spanish HTML replies that BotAnswers builds for each chat command, character by
 * character. A test fills the fake store with rows dated relative to a fixed fake clock, sends a
 * command through the fixture's ask(), and compares the reply's text and keyboard. The store also
 * records what was read and can be told to fail a named read, which shows the tenant a command
 * read for and which failures spoil a reply. GoogleTest builds a new fixture for each test, so
 * rows, failures and recorded reads do not carry over. The local zone has to be set before any
 * local date is built, because the expected hours and month limits depend on it.
 */
#include "internal/hub/bot/answers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/hub/bot/fakes_for_test.h"
#include "internal/hub/bot/text.h"
#include "internal/hub/labels.h"
#include "internal/platform/text.h"

namespace telvora::hub::bot {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using testing::FakeBotStore;
using testing::Layout;

// A fixed zone without daylight saving that needs no zone files: UTC-3.
void useLocalZone() {
    // POSIX TZ offsets count westward, so the positive 3 means three hours behind UTC. The angle
    // brackets are required because the zone's name contains a sign and digits.
    setenv("TZ", "<-03>3", 1);
    tzset();
}

// The ampersand in the tenant's name is deliberate input for escaping: replies that show the name
// must contain "Acme &amp; Co", and the report link must carry it URL-encoded.
const pgstore::User kTenantUser{
    .ID = "u1", .Username = "ana", .TenantID = "t1", .Tenant = "Acme & Co", .Role = "viewer"};
// An empty TenantID stands for the whole fleet: reads are then made with an empty tenant, and
// headers say "Toda la flota" in place of a client's name.
const pgstore::User kGlobalUser{
    .ID = "u0", .Username = "root", .TenantID = "", .Tenant = "", .Role = "admin"};

class BotAnswersTest : public ::testing::Test {
protected:
    // The comma operator sets the zone before LocalDate runs. With the two the other way round,
    // 15:04:05 would be taken in the zone of the machine running the tests and the expected hours
    // would shift.
    BotAnswersTest() : clock_((useLocalZone(), platform::LocalDate(2026, 8, 20, 15, 4, 5))) {}

    BotReply ask(std::string_view command,
                 std::string_view argument = "",
                 const pgstore::User& user = kTenantUser) {
        return answers_.Answer(platform::Context::Background(), command, argument, user);
    }
    // No test moves the clock, so this gives the same instant when rows are built and when the
    // reply is made; ages such as "hace 2 h 0 min" are therefore exact.
    Time now() const { return clock_.Now(); }

    // Builds a row for tenant t1. The default age of 5 s is well inside the fixture's 90 s
    // staleness limit; a test passes a larger age to make the stream count as unreported. Name
    // stays unset, so replies fall back to the source id.
    pgstore::FleetStream stream(std::string source,
                                std::string health,
                                platform::Duration age = 5s,
                                std::string probe_id = "p1") {
        pgstore::FleetStream row;
        row.TenantID = "t1";
        row.Tenant = "Acme & Co";
        // Has to come before the next line, which moves probe_id away.
        row.Probe = "agente-" + probe_id;
        row.ProbeID = std::move(probe_id);
        row.SourceID = std::move(source);
        row.Health = std::move(health);
        row.UpdatedAt = now() - age;
        return row;
    }
    // The silent argument is the time since the last report. With nullopt LastSeen stays unset,
    // which replies show as "nunca reportó" and count among the agents not reporting.
    pgstore::ProbeInfo agent(std::string name,
                             std::optional<platform::Duration> silent,
                             std::string version = "") {
        pgstore::ProbeInfo probe;
        // Built before name is moved from. Tests that tie streams to an agent rely on this "id-"
        // form as the stream's ProbeID.
        probe.ID = "id-" + name;
        probe.Name = std::move(name);
        probe.Tenant = "Acme & Co";
        probe.TenantID = "t1";
        probe.CreatedAt = now() - 1h;
        if (silent) {
            probe.LastSeen = now() - *silent;
        }
        probe.Version = std::move(version);
        return probe;
    }

    FakeBotStore store_;
    platform::FakeClock clock_;
    // Declared after store_ and clock_ because members are constructed in declaration order and
    // this one is handed both. The 90 s is the staleness limit, so an agent heard 10 s ago is
    // connected and one silent for 2 h is not; the URL is the base of the report link.
    BotAnswers answers_{store_, clock_, 90s, "https://tv.example"};
};

TEST_F(BotAnswersTest, EstadoCountsStaleStreamsAndSilentAgents) {
    // Stream c is DOWN, but its row is 10 min old, past the 90 s limit. Staleness wins over the
    // stored health, so the reply counts it as "sin reporte" and not as down.
    store_.fleet = {stream("a", "RECEIVING"), stream("b", "RECEIVING"), stream("c", "DOWN", 10min)};
    store_.probes = {agent("agente-1", 10s), agent("agente <2>", 2h), agent("nuevo", std::nullopt)};
    // A revoked agent is neither counted nor listed as silent: four probes are stored and the
    // reply says 3.
    pgstore::ProbeInfo revoked = agent("viejo", 1h);
    revoked.Revoked = true;
    store_.probes.push_back(revoked);
    store_.trend_day.Fleet = {{.Ratio = 0.995, .Monitored = 3600}};

    const BotReply reply = ask("estado");
    EXPECT_EQ(reply.text,
              "<b>Acme &amp; Co</b> · 3 señales · 15:04\n"
              "⚠️ <b>1 con problemas</b> — /problemas\n"
              "🟢 2 recibiendo · ⚪ 1 sin reporte\n"
              "\nAgentes: <b>3</b> · 🔴 sin reportar: agente &lt;2&gt; (hace 2 h 0 min), nuevo "
              "(nunca reportó)"
              "\nDisponibilidad 24 h: 🟢 <b>99.50 %</b>");
    EXPECT_EQ(Layout(reply.keyboard), Layout(MainKeyboard()));
    // Every read was made in the user's tenant.
    for (const std::string& read : store_.Reads()) {
        EXPECT_TRUE(read.ends_with(" t1")) << read;
    }
}

TEST_F(BotAnswersTest, EstadoOfAnEmptyFleetAndItsFailures) {
    // With no trend days stored, the availability line is left out altogether instead of showing a
    // zero.
    EXPECT_EQ(ask("estado", "", kGlobalUser).text,
              "<b>Toda la flota</b> · 0 señales · 15:04\nTodavía no hay señales reportadas.\n"
              "\nAgentes: <b>0</b>");
    // Reads are logged as the method's name, a blank and the tenant, so the trailing blank proves
    // that the tenant was empty.
    EXPECT_EQ(store_.Reads().back(), "FleetTrend ");

    store_.fleet = {stream("a", "RECEIVING")};
    store_.probes = {agent("agente-1", 10s)};
    // Availability is an extra in this reply: when its read fails, the rest is still answered. The
    // agent list read below is essential, and its failure replaces the whole text.
    store_.Fail("FleetTrend");
    EXPECT_EQ(ask("estado").text,
              "<b>Acme &amp; Co</b> · 1 señales · 15:04\n✅ <b>Todo en orden</b>\n"
              "🟢 1 recibiendo\n\nAgentes: <b>1</b> · todos conectados");

    store_.Fail("ListProbes");
    const BotReply failed = ask("estado");
    EXPECT_EQ(failed.text, kReadFailed);
    EXPECT_EQ(Layout(failed.keyboard), Layout(MainKeyboard()));
}

TEST_F(BotAnswersTest, ProblemasRanksCapsAndExplains) {
    // An open incident explains a stream when it has the same probe and source. Here down-1 shows
    // the incident's category and its 90 min age instead of a plain state.
    pgstore::IncidentRow cause;
    cause.ProbeID = "p1";
    cause.SourceID = "down-1";
    cause.Category = "pcr_timing";
    cause.OpenedAt = now() - 90min;
    pgstore::IncidentRow closed = cause;
    closed.SourceID = "stalled-1";
    // Once closed, an incident no longer explains anything, so stalled-1 falls back to "detenido".
    closed.ClosedAt = now() - 1min;
    store_.incidents = {cause, closed};

    store_.fleet.push_back(stream("ok", "RECEIVING"));
    // The 21 degraded streams push the list past its cap. With stalled, stale, down and no-data
    // that makes 25 problems, of which 20 are listed: three worse ones, then degraded-0 to
    // degraded-16 in fleet order. The other 5 are only counted.
    for (int index = 0; index < 21; ++index) {
        store_.fleet.push_back(stream("degraded-" + std::to_string(index), "DEGRADED"));
    }
    store_.fleet.push_back(stream("stalled-1", "STALLED"));
    store_.fleet.push_back(stream("stale-1", "RECEIVING", 1h));
    pgstore::FleetStream named = stream("down-1", "DOWN");
    named.Name = "Canal <9> & más";
    store_.fleet.push_back(named);
    store_.fleet.push_back(stream("nodata-1", "NO DATA"));

    const std::string text = ask("problemas", "", kGlobalUser).text;
    EXPECT_TRUE(text.starts_with(
        "⚠️ <b>25 señales con problemas</b>\n"
        "\n🔴 <b>Canal &lt;9&gt; &amp; más</b> — " +
        platform::EscapeHTML(CategoryLabel("pcr_timing")) +
        " · hace 1 h 30 min\n    <i>Acme &amp; Co · agente-p1</i>"
        "\n⚪ <b>stale-1</b> — sin reporte del agente\n    <i>Acme &amp; Co · agente-p1</i>"
        "\n🟠 <b>stalled-1</b> — detenido\n    <i>Acme &amp; Co · agente-p1</i>"
        "\n🟡 <b>degraded-0</b> — degradado\n"))
        << text;
    EXPECT_TRUE(
        text.ends_with("<b>degraded-16</b> — degradado\n    <i>Acme &amp; Co · "
                       "agente-p1</i>\n…y 5 más (en el tablero)"))
        << text;
    // Causes are looked up over 30 days, unlike the 24 h of /incidentes, so a fault open for weeks
    // can still be explained.
    EXPECT_EQ(store_.incidents_since.back(), now() - 30 * 24h);

    store_.fleet = {stream("ok", "RECEIVING")};
    EXPECT_EQ(ask("problemas").text, "✅ <b>Ninguna señal con problemas ahora.</b>");
    // The only stream is healthy, yet the reply fails: without the incidents read the command does
    // not claim that all is well.
    store_.Fail("Incidents");
    EXPECT_EQ(ask("problemas").text, kReadFailed);
}

TEST_F(BotAnswersTest, IncidentesListsTheNewestTwelve) {
    // Rows go in oldest first, so the newest-first order has to come from the reply itself. Row 0
    // opened 30 min ago, at 14:34, and row 14 opened 7 h 30 min ago, so all 15 fall inside the 24
    // h. Rows 0 to 11 are listed and the last 3 counted.
    for (int index = 14; index >= 0; --index) {
        pgstore::IncidentRow row;
        row.Tenant = "Acme & Co";
        row.SourceID = "src-" + std::to_string(index);
        row.Name = index == 0 ? "Canal 0" : "";
        row.Cause = index == 0 ? "DOWN" : "DEGRADED";
        row.OpenedAt = now() - (index + 1) * 30min;
        // Only row 0 stays open, which gives "1 en curso" and a duration measured up to now.
        if (index > 0) {
            row.ClosedAt = row.OpenedAt.ToTime() + 10min;
        }
        store_.incidents.push_back(row);
    }
    const std::string text = ask("incidentes", "", kGlobalUser).text;
    EXPECT_TRUE(
        text.starts_with("🕑 <b>15 incidentes en 24 h</b> · 1 en curso\n"
                         "\n🔴 <b>Canal 0</b> — " +
                         platform::EscapeHTML(CategoryLabel("degraded")) +
                         "\n    hoy 14:34 · 30 min · <b>en curso</b> · Acme &amp; Co"
                         "\n🟡 <b>src-1</b> — "))
        << text;
    EXPECT_NE(text.find("<b>src-11</b>"), std::string::npos);
    EXPECT_EQ(text.find("<b>src-12</b>"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n…y 3 más (en el tablero)")) << text;
    EXPECT_EQ(store_.incidents_since.back(), now() - 24h);

    store_.incidents.clear();
    EXPECT_EQ(ask("incidentes").text, "✅ <b>Sin incidentes en las últimas 24 h.</b>");
}

TEST(WhenText, TodayYesterdayOrTheDate) {
    // This test has no fixture to set the zone, so it does so itself before the first LocalDate.
    useLocalZone();
    const Time now = platform::LocalDate(2026, 8, 20, 15, 4, 5);
    EXPECT_EQ(WhenText(platform::LocalDate(2026, 8, 20, 0, 0), now), "hoy 00:00");
    // The choice goes by calendar day, not by elapsed time: this is only about 15 hours back and
    // is still yesterday.
    EXPECT_EQ(WhenText(platform::LocalDate(2026, 8, 19, 23, 59), now), "ayer 23:59");
    EXPECT_EQ(WhenText(platform::LocalDate(2026, 8, 18, 9, 5), now), "18/08 09:05");
    // Same day and month a year earlier: the year must take part in the comparison, or this would
    // read "hoy", although the printed date leaves it out.
    EXPECT_EQ(WhenText(platform::LocalDate(2025, 8, 20, 10, 0), now), "20/08 10:00");
}

TEST_F(BotAnswersTest, SlaWeighsDaysAndSortsAgents) {
    // Days with nothing monitored carry no weight, so the result is "sin datos" and not 0 %.
    store_.trend_month.Fleet.assign(30, {.Ratio = 0, .Monitored = 0});
    const std::string empty = ask("sla").text;
    EXPECT_EQ(empty,
              "📈 <b>Disponibilidad · Acme &amp; Co</b>\n⚪ 24 h: sin datos\n⚪ 7 días: sin datos\n"
              "⚪ 30 días: sin datos\n\n\n<i>Los mantenimientos programados y las pausas no "
              "cuentan.</i>");

    store_.trend_month.Fleet.assign(30, {.Ratio = 1, .Monitored = 100});
    // The last entry is the most recent day. All days weigh the same here, so 24 h gives 90 %, 7
    // days (6 + 0.9) / 7 = 98.57 % and 30 days 29.9 / 30 = 99.67 %.
    store_.trend_month.Fleet.back().Ratio = 0.9;
    pgstore::AgentTrend good{.Tenant = "Acme", .Probe = "bueno", .ProbeID = "p1", .Days = {}};
    good.Days.assign(30, {.Ratio = 1, .Monitored = 50});
    pgstore::AgentTrend bad = good;
    bad.Probe = "malo <1>";
    // Exactly the 7 days of the per-agent window are spoiled, giving 50.00 %. Over all 30 days the
    // same agent would be near 98.5 %, so a wrong window would show.
    std::fill(bad.Days.end() - 7, bad.Days.end(), pgstore::TrendDay{.Ratio = 0.5, .Monitored = 5});
    pgstore::AgentTrend idle = good;
    idle.Probe = "quieto";
    idle.Days.assign(30, {});
    // The bad agent is stored second but expected first, as the worst leads; the agent without
    // monitored days gets no line.
    store_.trend_month.Agents = {good, bad, idle};
    EXPECT_EQ(ask("sla").text,
              "📈 <b>Disponibilidad · Acme &amp; Co</b>\n🔴 24 h: <b>90.00 %</b>\n"
              "🟡 7 días: <b>98.57 %</b>\n🟢 30 días: <b>99.67 %</b>\n"
              "\n<b>Por agente, 7 días</b>\n🔴 malo &lt;1&gt;: 50.00 %\n🟢 bueno: 100.00 %"
              "\n\n<i>Los mantenimientos programados y las pausas no cuentan.</i>");
}

TEST_F(BotAnswersTest, ReporteRefusesBadMonths) {
    // Two months out of range, one still in the future for a clock in August 2026, and one without
    // its leading zero.
    for (std::string_view month : {"2026-13", "2026-09", "2026-8", "2026-00"}) {
        const BotReply reply = ask("reporte", month);
        EXPECT_EQ(reply.text, "Mes inválido: usá /reporte AAAA-MM (por ejemplo /reporte 2026-07).")
            << month;
        EXPECT_EQ(Layout(reply.keyboard), Layout(MainKeyboard()));
    }
}

TEST_F(BotAnswersTest, ReporteAsksAGlobalUserWhichTenant) {
    auto probe = [](std::string tenant, bool revoked) {
        pgstore::ProbeInfo info;
        info.Tenant = std::move(tenant);
        info.Revoked = revoked;
        return info;
    };
    // Acme appears twice but gets one button, and revoked Beta gets none. The 60-letter name is
    // dropped because "reporte 2026-07 " adds 16 bytes, and the total of 76 exceeds the 64 that
    // Telegram allows in a button's data.
    store_.probes = {probe("Acme", false), probe("Acme", false), probe("Beta", true),
                     probe(std::string(60, 'x'), false), probe("Gamma", false)};
    BotReply reply = ask("reporte", "2026-07", kGlobalUser);
    EXPECT_EQ(reply.text, "🗒 ¿De qué cliente querés el reporte?");
    const chat::Keyboard want = {{{"Acme", "reporte 2026-07 Acme"}},
                                 {{"Gamma", "reporte 2026-07 Gamma"}}};
    EXPECT_EQ(Layout(reply.keyboard), Layout(want));
    EXPECT_EQ(store_.Reads().back(), "ListProbes ");

    // Without a month the data keeps two blanks, which command parsing reads as one.
    reply = ask("reporte", "", kGlobalUser);
    ASSERT_FALSE(reply.keyboard.empty());
    EXPECT_EQ(reply.keyboard[0][0].Data, "reporte  Acme");
    BotCommand pressed;
    ASSERT_TRUE(ParseCommand(reply.keyboard[0][0].Data, pressed));
    EXPECT_EQ(pressed.argument, "Acme");
}

TEST_F(BotAnswersTest, ReporteSummarisesTheUsersOwnTenant) {
    store_.report.Tenant = "Acme & Co";
    store_.report.Monitored = 1000;
    store_.report.Availability = 0.9875;
    // 3725 s is 1 h 2 min 5 s; the reply drops the seconds.
    store_.report.OutageSeconds = 3725;
    pgstore::ReportStream worst;
    worst.Name = "Canal <1>";
    worst.Source = "s1";
    worst.Availability = 0.9;
    worst.Monitored = 500;
    worst.Outages = 2;
    worst.QualityIncidents = 1;
    // A stream without outages or quality incidents still counts in "2 señales" but is kept out of
    // the most affected ones.
    pgstore::ReportStream fine = worst;
    fine.Name = "";
    fine.Availability = 1;
    fine.Outages = 0;
    fine.QualityIncidents = 0;
    store_.report.Streams = {worst, fine};
    store_.report.Causes = {{.Category = "pcr_timing", .Count = 2, .Seconds = 3725}};

    // The argument names another client. A tenant's user gets their own tenant's report
    // regardless, and the month in progress runs from its first day to now and is marked partial.
    const BotReply reply = ask("reporte", "2026-08 Otro Cliente");
    EXPECT_EQ(store_.report_tenant, "Acme & Co");
    EXPECT_EQ(store_.report_from, platform::LocalDate(2026, 8, 1));
    EXPECT_EQ(store_.report_to, now());
    // The tenant passes through two encodings in the link: its ampersand becomes %26 for the URL,
    // while those between parameters become &amp; for the HTML attribute.
    EXPECT_EQ(
        reply.text,
        "🗒 <b>Reporte de agosto 2026 · Acme &amp; Co</b> <i>(parcial)</i>\n"
        "🟡 Disponibilidad: <b>98.750 %</b>\n"
        "Tiempo sin señal: <b>1 h 2 min</b>\n"
        "Incidentes: <b>2</b> cortes · 1 de calidad · 2 señales\n"
        "\n<b>Causas principales</b>\n• " +
            platform::EscapeHTML(CategoryLabel("pcr_timing")) +
            " — 1 h 2 min (2)"
            "\n\n<b>Señales más afectadas</b>\n• Canal &lt;1&gt;: 90.00 %"
            "\n\n<a href=\"https://tv.example/report?month=2026-08&amp;tenant=Acme+%26+Co&amp;"
            "lang=es\">Abrir el reporte completo (PDF)</a>");
    EXPECT_EQ(Layout(reply.keyboard), Layout(MainKeyboard()));

    // A past month is whole; a month without data says so.
    store_.report.Monitored = 0;
    EXPECT_EQ(ask("reporte", "2026-07").text,
              "🗒 <b>Reporte de julio 2026 · Acme &amp; Co</b>\nSin datos en ese período.");
    // A finished month ends at the first instant of the next one.
    EXPECT_EQ(store_.report_to, platform::LocalDate(2026, 8, 1));

    store_.Fail("SLAReport");
    const BotReply failed = ask("reporte");
    EXPECT_EQ(failed.text, kReadFailed);
    EXPECT_TRUE(failed.keyboard.empty());
}

TEST_F(BotAnswersTest, AgentesPutsSilentFirstAndMarksOutdated) {
    // Given out of order on purpose: silent agents must come first, then connected ones, by name
    // within each group. An older version and an empty one are both marked "atrasado".
    store_.probes = {agent("zeta", 10s, "v2026.08.01.abcdef12"), agent("alfa", 2h, "v2026.07.01.x"),
                     agent("beta", 10s), agent("gamma", std::nullopt)};
    store_.fleet = {stream("a", "RECEIVING", 5s, "id-zeta"),
                    stream("b", "RECEIVING", 5s, "id-zeta"), stream("c", "DOWN", 5s, "id-zeta")};
    const std::string want_tail =
        "\n🟢 <b>beta</b> — conectado\n    0 señales · <code>versión desconocida</code> · "
        "⬆️ "
        "<b>atrasado</b>";
    EXPECT_EQ(ask("agentes").text,
              "🖥 <b>4 agentes</b>\n"
              "\n🔴 <b>alfa</b> — sin reportar hace 2 h 0 min\n    0 señales · "
              "<code>v2026.07.01.x</code> · ⬆️ <b>atrasado</b>"
              "\n🔴 <b>gamma</b> — nunca reportó\n    0 señales · <code>versión "
              "desconocida</code> · ⬆️ <b>atrasado</b>" +
                  want_tail +
                  "\n🟢 <b>zeta</b> — conectado\n    3 señales · "
                  "<code>v2026.08.01.abcdef12</code>");

    // The stream counts are secondary; the tenant shows for a global user.
    store_.Fail("Fleet");
    // A failed fleet read turns zeta's 3 streams into 0 instead of failing the reply.
    const std::string global = ask("agentes", "", kGlobalUser).text;
    EXPECT_NE(global.find("\n🟢 <b>zeta</b> · Acme &amp; Co — conectado\n    0 señales"),
              std::string::npos)
        << global;

    store_.probes.clear();
    EXPECT_EQ(ask("agentes").text, "Todavía no hay agentes.");
}

TEST_F(BotAnswersTest, ALargeFleetStillGetsAnAnswerTelegramAccepts) {
    // Far more rows than one message holds. The "<&>" in each name grows from 3 to 13 characters
    // when escaped, so length has to be measured on the escaped text.
    for (int index = 0; index < 1500; ++index) {
        store_.probes.push_back(
            agent("agente-" + std::to_string(index) + " <&>", 10s, "v2026.08.01.abcdef12"));
    }
    const std::string text = ask("agentes").text;
    EXPECT_LE(platform::RuneCount(text), kReplyRunes);
    EXPECT_TRUE(text.starts_with("🖥 <b>1500 agentes</b>\n"));
    // Whole rows only, then how many were left out.
    EXPECT_TRUE(text.ends_with(" más (en el tablero)")) << text.substr(text.size() - 200);
    // The last such line is the closing count. What precedes it must end in a complete version
    // cell, which proves that no row or tag was cut in half.
    const std::size_t more = text.rfind("\n…y ");
    ASSERT_NE(more, std::string::npos);
    EXPECT_TRUE(text.substr(0, more).ends_with("<code>v2026.08.01.abcdef12</code>"));
}

TEST_F(BotAnswersTest, IdHelpAndUnknownCommands) {
    EXPECT_EQ(ask("id").text, "Este chat ve <b>Acme &amp; Co</b>.");
    EXPECT_EQ(ask("id", "", kGlobalUser).text, "Este chat ve <b>toda la flota</b>.");
    const std::string help = ask("hola").text;
    EXPECT_EQ(help,
              "<b>Hola 👋 soy el bot de telvora</b> · <b>Acme &amp; Co</b>.\n"
              "Además de avisar cuando algo se cae, puedo contestarte:\n\n"
              "/estado — cómo está todo ahora\n/problemas — qué señales fallan y por qué\n"
              "/incidentes — lo que pasó en las últimas 24 h\n/sla — disponibilidad 24 h, 7 y 30 "
              "días\n/reporte — el reporte del mes (o /reporte 2026-08)\n/agentes — conexión y "
              "versión de cada agente\n/avisos — las alarmas en tu chat privado\n\nO tocá un "
              "botón.");
    EXPECT_EQ(ask("start").text, help);
    EXPECT_EQ(Layout(ask("help").keyboard), Layout(MainKeyboard()));
    // These replies are built from the user alone, so they work even when the store cannot be
    // read.
    EXPECT_TRUE(store_.Reads().empty());
}

}  // namespace
}  // namespace telvora::hub::bot
