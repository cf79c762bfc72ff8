#include "internal/hub/alerts/compose.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace telvora::hub::alerts {
namespace {

using monitor::Health;
using namespace std::chrono_literals;

// Alert times print in the process's zone; the tests pin one without daylight saving.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* zone) {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTZ() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

// "s3": built without operator+ on a literal, which GCC 12 misreads as an overlapping copy.
std::string numbered(std::string_view prefix, std::size_t n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

class ComposeTest : public ::testing::Test {
protected:
    ScopedTZ zone_{"America/Argentina/Buenos_Aires"};
    // 2026-03-10 14:00:00 in Buenos Aires (UTC-3).
    const platform::Time now_ = platform::TimeFromUnix(1773162000);

    static Alert stream(std::string name,
                        Health health,
                        Phase phase = Phase::kOpen,
                        std::string probe_id = "p1",
                        std::string probe = "enc-1") {
        Alert alert;
        alert.phase = phase;
        alert.probe = std::move(probe);
        alert.probe_id = std::move(probe_id);
        alert.source = "udp://239.1.1.1:5000";
        alert.name = std::move(name);
        alert.health = health;
        alert.worst = health;
        return alert;
    }

    static StreamsOf counts(int streams) {
        return [streams](std::string_view probe_id) { return probe_id == "p1" ? streams : 0; };
    }

    static std::vector<std::string> lines(const std::string& body) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = body.find('\n', start);
            out.push_back(body.substr(start, end - start));
            if (end == std::string::npos) {
                return out;
            }
            start = end + 1;
        }
    }

    static std::string fields(const chat::Message& message) {
        std::string out;
        for (const chat::Field& field : message.Fields) {
            out += field.K + "=" + field.V + "\n";
        }
        return out;
    }
};

TEST_F(ComposeTest, DurES) {
    struct Case {
        platform::Duration d;
        std::string_view want;
    };
    const Case cases[] = {
        {0s, "0 s"},           {45s, "45 s"},        {59600ms, "60 s"}, {59400ms, "59 s"},
        {500ms, "1 s"},        {60s, "1 min"},       {90s, "1 min"},    {3599s, "59 min"},
        {3600s, "1 h"},        {7260s, "2 h 1 min"}, {4h, "4 h"},       {90min, "1 h 30 min"},
        {3min + 30s, "3 min"}, {26h + 59s, "26 h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DurES(c.d), c.want) << c.d.count();
    }
}

TEST_F(ComposeTest, WhenESUsesTheLocalCalendarDay) {
    // Same local day: time with seconds.
    EXPECT_EQ(WhenES(now_ - (4h + 54min + 53s), now_), "09:05:07");
    // 01:00 local is already the 10th locally but still the 10th in UTC too; 23:30 local on the
    // 10th is the 11th in UTC, and must still count as today.
    const platform::Time late = now_ + 9h + 30min;
    EXPECT_EQ(WhenES(now_ - 13h, late), "01:00:00");
    // The day before: day/month and time without seconds.
    EXPECT_EQ(WhenES(now_ - 14h - 30s, now_), "09/03 23:59");
    // A year ago on the same date is another day.
    EXPECT_EQ(WhenES(now_ - 365 * 24h, now_), "10/03 14:00");
}

TEST_F(ComposeTest, AgentCollapseNeedsAlmostEveryStreamOfOneAgent) {
    std::vector<Alert> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(stream(numbered("s", i), i == 3 ? Health::kDown : Health::kStalled));
        five.back().since = now_ - 10min + std::chrono::seconds(i);
        five.back().category = "source_cut";
    }

    // 5 of 6: collapsed; the representative is the DOWN one (highest rank).
    auto alerts = five;
    chat::Message collapsed = Compose(alerts, "Canal 9", counts(6), now_, "https://t.example");
    EXPECT_EQ(collapsed.Title, "🔴 Agente enc-1 — 5 de 6 streams caídos");
    EXPECT_EQ(collapsed.Body, "");
    EXPECT_EQ(collapsed.URL, "https://t.example");
    EXPECT_EQ(fields(collapsed),
              "Cliente=Canal 9\nCausa=sin señal (fuente cortada)\nDesde=13:50:03\n"
              "Diagnóstico=cayeron casi todos a la vez: mirá el enlace del agente antes que los "
              "streams\n");

    // 5 of 7 (5 < 5.6): a group message.
    alerts = five;
    EXPECT_EQ(Compose(alerts, "Canal 9", counts(7), now_, "").Title,
              "🔴 5 streams en alarma · 1 caído · 4 detenidos");

    // Something ended in the same window: no collapse.
    alerts = five;
    alerts.push_back(stream("s9", Health::kDown, Phase::kResolved));
    EXPECT_EQ(Compose(alerts, "Canal 9", counts(6), now_, "").Title,
              "🔴 5 en alarma · ✅ 1 resuelto");

    // Four open alerts never collapse, even when they are all the agent's streams.
    alerts.assign(five.begin(), five.begin() + 4);
    EXPECT_EQ(Compose(alerts, "Canal 9", counts(4), now_, "").Title,
              "🔴 4 streams en alarma · 1 caído · 3 detenidos");

    // Two agents that share a name are two agents: no collapse.
    alerts = five;
    alerts[4].probe_id = "p2";
    const StreamsOf both = [](std::string_view) { return 5; };
    EXPECT_EQ(Compose(alerts, "Canal 9", both, now_, "").Title.rfind("🔴 5 streams en alarma", 0),
              0u);

    // No stream count known for the agent: no collapse.
    alerts = five;
    EXPECT_EQ(Compose(alerts, "Canal 9", counts(0), now_, "").Fields.size(), 2u);
}

TEST_F(ComposeTest, GroupTitles) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<Health, Phase>> alerts;
        std::string_view want;
    };
    const Case cases[] = {
        {"mixed healths",
         {{Health::kDown, Phase::kOpen},
          {Health::kDegraded, Phase::kOpen},
          {Health::kDown, Phase::kWorse},
          {Health::kDegraded, Phase::kStill},
          {Health::kDown, Phase::kOpen}},
         "🔴 5 streams en alarma · 3 caídos · 2 degradados"},
        {"mixed with one resolved",
         {{Health::kDown, Phase::kOpen},
          {Health::kDegraded, Phase::kOpen},
          {Health::kDown, Phase::kOpen},
          {Health::kDegraded, Phase::kOpen},
          {Health::kDown, Phase::kOpen},
          {Health::kDown, Phase::kResolved}},
         "🔴 5 en alarma · ✅ 1 resuelto"},
        {"one health",
         {{Health::kStalled, Phase::kOpen}, {Health::kStalled, Phase::kStill}},
         "🔴 2 streams detenidos"},
        {"ended only",
         {{Health::kDown, Phase::kResolved},
          {Health::kDegraded, Phase::kUnwatched},
          {Health::kDown, Phase::kResolved}},
         "✅ 2 resueltos · ⏸ 1 sin vigilar"},
        {"resolved only",
         {{Health::kDown, Phase::kResolved}, {Health::kDown, Phase::kResolved}},
         "✅ 2 streams resueltos"},
        {"unwatched only",
         {{Health::kDown, Phase::kUnwatched}, {Health::kDown, Phase::kUnwatched}},
         "⏸ 2 sin vigilar"},
        {"open and unwatched",
         {{Health::kDown, Phase::kOpen}, {Health::kDown, Phase::kUnwatched}},
         "🔴 1 en alarma · ⏸ 1 sin vigilar"},
    };
    for (const Case& c : cases) {
        std::vector<Alert> alerts;
        for (const auto& [health, phase] : c.alerts) {
            alerts.push_back(stream(numbered("s", alerts.size()), health, phase));
        }
        EXPECT_EQ(Compose(alerts, "T", counts(100), now_, "").Title, c.want) << c.name;
    }
}

TEST_F(ComposeTest, GroupBodyOrderLinesAndFields) {
    std::vector<Alert> alerts;
    alerts.push_back(stream("resuelto", Health::kDegraded, Phase::kResolved, "p2", "zeta"));
    alerts.back().dur = 7260s;
    alerts.push_back(stream("baja", Health::kDown, Phase::kUnwatched, "p3", "Alfa"));
    alerts.back().detail = "dado de baja";
    alerts.push_back(stream("degradado", Health::kDegraded, Phase::kOpen));
    alerts.back().category = "no_such_category";
    alerts.push_back(stream("sigue", Health::kStalled, Phase::kStill));
    alerts.back().dur = 4h;
    alerts.push_back(stream("tarde", Health::kDown, Phase::kOpen));
    alerts.back().since = now_ - 1min;
    alerts.back().category = "packet_loss";
    alerts.push_back(stream("peor", Health::kDown, Phase::kWorse));
    alerts.back().since = now_ - 5min;
    alerts.push_back(stream("", Health::kDown, Phase::kOpen, "p1", ""));
    alerts.back().source = "srt://user:secreto@10.0.0.7:9000/live/?passphrase=x#frag";
    alerts.back().since = now_ - 2min;

    const chat::Message message = Compose(alerts, "Canal 9", counts(100), now_, "");
    EXPECT_EQ(message.Body,
              "🔺 peor — empeoró a CAÍDO\n"
              "🔴 srt://10.0.0.7:9000/live — CAÍDO\n"
              "🔴 tarde — CAÍDO · pérdida de paquetes\n"
              "🔴 sigue — sigue DETENIDO (hace 4 h)\n"
              "🔴 degradado — DEGRADADO\n"
              "⏸ baja — sin vigilar (dado de baja) con la alarma abierta\n"
              "✅ resuelto — resuelto (duró 2 h 1 min)");
    EXPECT_EQ(fields(message), "Cliente=Canal 9\nAgentes=Alfa, enc-1, zeta\n");
}

TEST_F(ComposeTest, GroupBodyKeepsTwelveLines) {
    std::vector<Alert> alerts;
    for (int i = 0; i < 15; ++i) {
        alerts.push_back(
            stream(numbered("s", i), Health::kDown, Phase::kOpen, numbered("p", i % 2)));
        alerts.back().since = now_ - std::chrono::minutes(30 - i);
    }
    const auto body = lines(Compose(alerts, "T", counts(15), now_, "").Body);
    ASSERT_EQ(body.size(), 13u);
    EXPECT_EQ(body[0], "🔴 s0 — CAÍDO");
    EXPECT_EQ(body[11], "🔴 s11 — CAÍDO");
    EXPECT_EQ(body[12], "… y 3 más");

    alerts.resize(12);
    EXPECT_EQ(lines(Compose(alerts, "T", counts(15), now_, "").Body).size(), 12u);
}

TEST_F(ComposeTest, SingleAlertMessages) {
    struct Case {
        std::string_view name;
        Phase phase;
        bool approx;
        platform::Duration dur;
        std::string_view title;
        std::string_view fields;
    };
    const Case cases[] = {
        {"open", Phase::kOpen, false, 0s, "🔴 CAÍDO · Señal 1",
         "Cliente=Canal 9\nAgente=enc-1\nCausa=pérdida de paquetes\nDetalle=cc errors\n"
         "Desde=13:55:00\n"},
        {"open first seen in a heartbeat", Phase::kOpen, true, 0s, "🔴 CAÍDO · Señal 1",
         "Cliente=Canal 9\nAgente=enc-1\nCausa=pérdida de paquetes\nDetalle=cc errors\n"
         "Desde=13:55:00 o antes\n"},
        {"worse", Phase::kWorse, true, 5min, "🔺 EMPEORÓ a CAÍDO · Señal 1",
         "Cliente=Canal 9\nAgente=enc-1\nCausa=pérdida de paquetes\nDetalle=cc errors\n"
         "Desde=13:55:00 o antes (hace 5 min)\n"},
        {"still", Phase::kStill, false, 4h, "🔴 SIGUE CAÍDO · Señal 1",
         "Cliente=Canal 9\nAgente=enc-1\nCausa=pérdida de paquetes\nDetalle=cc errors\n"
         "Desde=13:55:00 (hace 4 h)\n"},
        {"resolved", Phase::kResolved, false, 90min, "✅ RESUELTO · Señal 1",
         "Cliente=Canal 9\nAgente=enc-1\nDuró=1 h 30 min\n"},
        {"unwatched", Phase::kUnwatched, false, 20min, "⏸ SIN VIGILAR · Señal 1",
         "Cliente=Canal 9\nAgente=enc-1\nMotivo=cc errors\nEstaba=CAÍDO hace 20 min\n"
         "Ojo=no se sabe si se resolvió: dejó de medirse con la alarma abierta\n"},
    };
    for (const Case& c : cases) {
        std::vector<Alert> alerts{stream("Señal 1", Health::kDown, c.phase)};
        alerts[0].category = "packet_loss";
        alerts[0].detail = "cc errors";
        alerts[0].since = now_ - 5min;
        alerts[0].approx = c.approx;
        alerts[0].dur = c.dur;
        const chat::Message message = Compose(alerts, "Canal 9", counts(1), now_, "https://x");
        EXPECT_EQ(message.Title, c.title) << c.name;
        EXPECT_EQ(fields(message), c.fields) << c.name;
        EXPECT_EQ(message.Body, "") << c.name;
        EXPECT_EQ(message.URL, "https://x") << c.name;
    }

    // No label, no detail: neither field.
    std::vector<Alert> bare{stream("Señal 1", Health::kStalled)};
    bare[0].category = "unknown_cause";
    bare[0].since = now_ - 26h;
    const chat::Message message = Compose(bare, "T", counts(1), now_, "");
    EXPECT_EQ(message.Title, "🔴 DETENIDO · Señal 1");
    EXPECT_EQ(fields(message), "Cliente=T\nAgente=enc-1\nDesde=09/03 12:00\n");
}

TEST_F(ComposeTest, AgentMessages) {
    auto agent = [this](std::string name, Phase phase, platform::Duration silent) {
        Alert alert;
        alert.agent = true;
        alert.phase = phase;
        alert.probe = std::move(name);
        alert.probe_id = alert.probe;
        alert.since = now_ - silent;
        alert.dur = silent;
        return alert;
    };

    std::vector<Alert> one{agent("enc-1", Phase::kOpen, 5min)};
    one[0].streams = 12;
    chat::Message message = ComposeAgents(one, "Canal 9", now_, "https://x");
    EXPECT_EQ(message.Title, "⚫ SIN REPORTAR · Agente enc-1");
    EXPECT_EQ(fields(message),
              "Cliente=Canal 9\nÚltimo reporte=13:55:00 (hace 5 min)\nSin vigilar=12 streams\n"
              "Qué revisar=energía y enlace a internet del sitio, o el servicio senrika del "
              "equipo\n");
    EXPECT_EQ(message.URL, "https://x");

    one = {agent("enc-1", Phase::kStill, 4h)};
    message = ComposeAgents(one, "Canal 9", now_, "");
    EXPECT_EQ(message.Title, "⚫ SIGUE SIN REPORTAR · Agente enc-1");
    EXPECT_EQ(fields(message),
              "Cliente=Canal 9\nÚltimo reporte=10:00:00 (hace 4 h)\n"
              "Qué revisar=energía y enlace a internet del sitio, o el servicio senrika del "
              "equipo\n");

    one = {agent("enc-1", Phase::kResolved, 7260s)};
    message = ComposeAgents(one, "Canal 9", now_, "");
    EXPECT_EQ(message.Title, "✅ VOLVIÓ · Agente enc-1");
    EXPECT_EQ(fields(message),
              "Cliente=Canal 9\nEstuvo sin reportar=2 h 1 min\n"
              "Qué sigue=los streams que sigan mal van a avisar solos\n");

    // Several: silent ones first, twelve lines at most.
    std::vector<Alert> many{agent("vuelto", Phase::kResolved, 10min)};
    for (int i = 0; i < 13; ++i) {
        many.push_back(agent(numbered("a", i), Phase::kOpen, std::chrono::minutes(30 - i)));
    }
    message = ComposeAgents(many, "Canal 9", now_, "");
    EXPECT_EQ(message.Title, "⚫ 13 agentes sin reportar · ✅ 1 volvieron");
    const auto body = lines(message.Body);
    ASSERT_EQ(body.size(), 13u);
    EXPECT_EQ(body[0], "⚫ a0 — sin reportar hace 30 min");
    EXPECT_EQ(body[12], "… y 2 más");
    EXPECT_EQ(fields(message), "Cliente=Canal 9\n");

    std::vector<Alert> back{agent("b1", Phase::kResolved, 10min),
                            agent("b2", Phase::kResolved, 90s)};
    message = ComposeAgents(back, "T", now_, "");
    EXPECT_EQ(message.Title, "✅ 2 agentes volvieron a reportar");
    EXPECT_EQ(message.Body,
              "✅ b1 — volvió (estuvo 10 min sin reportar)\n"
              "✅ b2 — volvió (estuvo 1 min sin reportar)");

    std::vector<Alert> silent{agent("s1", Phase::kStill, 10min), agent("s2", Phase::kOpen, 5min)};
    EXPECT_EQ(ComposeAgents(silent, "T", now_, "").Title, "⚫ 2 agentes sin reportar");
}

}  // namespace
}  // namespace telvora::hub::alerts
