/*
 * Turns a batch of alerts into one Spanish chat message: Compose for streams, ComposeAgents for
 * agents that fell silent or came back. Both reorder the caller's vector with split, and the
 * helpers rely on that order: the open alerts fill the front, worst first, and open_count marks
 * where the ended ones begin. Compose then picks one of three shapes: a single diagnosis for an
 * agent with nearly all its streams in alarm, a detailed message for one alert, or a title with a
 * list. An empty batch gives a message with just its URL.
 */
#include "internal/hub/alerts/compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/config/public_url.h"
#include "internal/hub/labels.h"

namespace telvora::hub::alerts {

namespace {

using monitor::Health;

constexpr std::size_t kMaxBodyLines = 12;

// The upper form goes in titles and list lines, the other two after a count. The views point to
// string literals, so they stay valid after wordsOf returns.
struct Words {
    std::string_view upper;
    std::string_view one;
    std::string_view several;
};

Words wordsOf(Health health) {
    switch (health) {
        case Health::kDown:
            return {"CAÍDO", "caído", "caídos"};
        case Health::kStalled:
            return {"DETENIDO", "detenido", "detenidos"};
        case Health::kDegraded:
            return {"DEGRADADO", "degradado", "degradados"};
        case Health::kNoData:
            return {"SIN DATOS", "sin datos", "sin datos"};
        case Health::kReceiving:
            return {"RECIBIENDO", "recibiendo", "recibiendo"};
        // Takes kConnecting and also a value outside the enum, so the words are never empty.
        default:
            return {"CONECTANDO", "conectando", "conectando"};
    }
}

std::string_view upperWord(Health health) { return wordsOf(health).upper; }

std::string_view lowerWord(Health health, std::size_t count) {
    const Words words = wordsOf(health);
    return count == 1 ? words.one : words.several;
}

// The Spanish label of a category, or empty when the table has none for it.
std::string categoryLabel(std::string_view category) {
    if (category.empty()) {
        return {};
    }
    std::string label = CategoryLabel(category, "es");
    // The table reads an unknown category as itself; no key is its own Spanish label.
    return label == category ? std::string() : label;
}

std::string streamName(const Alert& alert) {
    return alert.name.empty() ? config::PublicURL(alert.source) : alert.name;
}

// Sorts in place (open first, then higher rank, then earlier start; stable) and returns where
// the ended part begins.
std::size_t split(std::vector<Alert>& alerts) {
    // Open down since 10:05, resolved down and open degraded since 10:00 become open down, open
    // degraded, resolved down, and 2 is returned: phase comes before rank, and rank before age.
    std::stable_sort(alerts.begin(), alerts.end(), [](const Alert& a, const Alert& b) {
        const bool a_open = IsOpen(a.phase);
        const bool b_open = IsOpen(b.phase);
        if (a_open != b_open) {
            return a_open;
        }
        const int a_rank = AlarmRank(a.health);
        const int b_rank = AlarmRank(b.health);
        if (a_rank != b_rank) {
            return a_rank > b_rank;
        }
        return a.since < b.since;
    });
    return static_cast<std::size_t>(std::find_if(alerts.begin(), alerts.end(),
                                                 [](const Alert& a) { return !IsOpen(a.phase); }) -
                                    alerts.begin());
}

// The first lines (at most 12 are built) joined by newlines, then "… y N más" for the rest of
// total.
std::string joinLines(const std::vector<std::string>& lines, std::size_t total) {
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            body += '\n';
        }
        body += lines[i];
    }
    // With 15 alerts and 12 lines this adds "… y 3 más"; when all are listed nothing is added.
    if (total > lines.size()) {
        body += fmt::format("\n… y {} más", total - lines.size());
    }
    return body;
}

std::string joinParts(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += " · ";
        }
        out += parts[i];
    }
    return out;
}

// Almost every stream of one agent in trouble at once: one diagnosis instead of a list. Returns
// false when the open alerts do not qualify.
bool collapseByProbe(const std::vector<Alert>& alerts,
                     std::size_t open_count,
                     std::string_view tenant_name,
                     const StreamsOf& streams_of,
                     platform::Time now,
                     chat::Message& message) {
    // At least five must be open, which also makes alerts.front() valid below.
    if (open_count <= 4) {
        return false;
    }
    const std::string& probe_id = alerts.front().probe_id;
    for (std::size_t i = 1; i < open_count; ++i) {
        if (alerts[i].probe_id != probe_id) {
            return false;
        }
    }
    // An empty streams_of counts as 0 streams, which is refused below before the cast to an
    // unsigned type. Five open of 6 streams qualify (25 >= 24), five of 7 do not (25 < 28).
    const int total = streams_of ? streams_of(probe_id) : 0;
    // n >= 0.8 × total, in integers.
    if (total <= 0 || open_count * 5 < static_cast<std::size_t>(total) * 4) {
        return false;
    }
    // Sorted by rank first, so the representative (highest rank, first on ties) leads.
    const Alert& representative = alerts.front();
    // The message is written only from here on, so a false return leaves it untouched. The open
    // alerts may differ in health; the title uses the word of the worst.
    message.Title = fmt::format("🔴 Agente {} — {} de {} streams {}", representative.probe,
                                open_count, total, lowerWord(representative.health, open_count));
    message.Fields.push_back({"Cliente", std::string(tenant_name)});
    if (std::string label = categoryLabel(representative.category); !label.empty()) {
        message.Fields.push_back({"Causa", std::move(label)});
    }
    message.Fields.push_back({"Desde", WhenES(representative.since, now)});
    message.Fields.push_back(
        {"Diagnóstico",
         "cayeron casi todos a la vez: mirá el enlace del agente antes que los streams"});
    return true;
}

// Title and fields both follow the phase: an open alert gets cause, detail and start, a resolved
// one its length, an unwatched one the reason and its health.
chat::Message single(const Alert& alert, std::string_view tenant_name, platform::Time now) {
    chat::Message message;
    const std::string name = streamName(alert);
    const std::string_view upper = upperWord(alert.health);
    // There is no default: a new phase needs its own case here, or its title stays empty.
    switch (alert.phase) {
        case Phase::kOpen:
            message.Title = fmt::format("🔴 {} · {}", upper, name);
            break;
        case Phase::kWorse:
            message.Title = fmt::format("🔺 EMPEORÓ a {} · {}", upper, name);
            break;
        case Phase::kStill:
            message.Title = fmt::format("🔴 SIGUE {} · {}", upper, name);
            break;
        case Phase::kResolved:
            message.Title = fmt::format("✅ RESUELTO · {}", name);
            break;
        case Phase::kUnwatched:
            message.Title = fmt::format("⏸ SIN VIGILAR · {}", name);
            break;
    }
    message.Fields.push_back({"Cliente", std::string(tenant_name)});
    message.Fields.push_back({"Agente", alert.probe});
    if (IsOpen(alert.phase)) {
        if (std::string label = categoryLabel(alert.category); !label.empty()) {
            message.Fields.push_back({"Causa", std::move(label)});
        }
        if (!alert.detail.empty()) {
            message.Fields.push_back({"Detalle", alert.detail});
        }
        std::string since = WhenES(alert.since, now);
        // With approx set, since is shown as the latest possible start.
        if (alert.approx) {
            since += " o antes";
        }
        // A zero duration would print as "hace 0 s", so such an alert shows its start alone.
        if (alert.dur > platform::Duration::zero()) {
            since += fmt::format(" (hace {})", DurES(alert.dur));
        }
        message.Fields.push_back({"Desde", std::move(since)});
    } else if (alert.phase == Phase::kResolved) {
        message.Fields.push_back({"Duró", DurES(alert.dur)});
    } else {
        // Here detail is shown as the reason the watch ended, not as a description of the trouble,
        // and health as the state the stream was in.
        message.Fields.push_back({"Motivo", alert.detail});
        message.Fields.push_back({"Estaba", fmt::format("{} hace {}", upper, DurES(alert.dur))});
        message.Fields.push_back(
            {"Ojo", "no se sabe si se resolvió: dejó de medirse con la alarma abierta"});
    }
    return message;
}

// "3 streams caídos", or "5 streams en alarma · 3 caídos · 2 degradados".
std::string breakdownES(const std::vector<Alert>& alerts, std::size_t open_count) {
    // groupTitle calls this with at least one open alert and none ended; since Compose sends a
    // lone alert to single, there are two or more, and the fixed plural "streams" fits.
    bool one_health = true;
    for (std::size_t i = 1; i < open_count; ++i) {
        if (alerts[i].health != alerts.front().health) {
            one_health = false;
            break;
        }
    }
    if (one_health) {
        return fmt::format("{} streams {}", open_count,
                           lowerWord(alerts.front().health, open_count));
    }
    std::vector<std::string> parts;
    for (Health health : {Health::kDown, Health::kStalled, Health::kDegraded}) {
        const auto count = static_cast<std::size_t>(
            std::count_if(alerts.begin(), alerts.begin() + static_cast<std::ptrdiff_t>(open_count),
                          [health](const Alert& a) { return a.health == health; }));
        if (count > 0) {
            parts.push_back(fmt::format("{} {}", count, lowerWord(health, count)));
        }
    }
    return fmt::format("{} streams en alarma · {}", open_count, joinParts(parts));
}

// Two open, one resolved and one unwatched give "🔴 2 en alarma · ✅ 1 resuelto · ⏸ 1 sin vigilar".
// With nothing ended, the healths are broken down instead.
std::string groupTitle(const std::vector<Alert>& alerts, std::size_t open_count) {
    std::size_t resolved = 0;
    std::size_t unwatched = 0;
    for (std::size_t i = open_count; i < alerts.size(); ++i) {
        if (alerts[i].phase == Phase::kResolved) {
            ++resolved;
        } else {
            ++unwatched;
        }
    }
    std::vector<std::string> ended;
    if (resolved >= 1) {
        ended.push_back(fmt::format("✅ {} {}", resolved, resolved == 1 ? "resuelto" : "resueltos"));
    }
    if (unwatched >= 1) {
        ended.push_back(fmt::format("⏸ {} sin vigilar", unwatched));
    }
    if (open_count > 0 && !ended.empty()) {
        return fmt::format("🔴 {} en alarma · {}", open_count, joinParts(ended));
    }
    if (open_count > 0) {
        return "🔴 " + breakdownES(alerts, open_count);
    }
    // Nothing is open here, so without unwatched alerts all of them are resolved, and there are at
    // least two.
    if (unwatched == 0) {
        return fmt::format("✅ {} streams resueltos", resolved);
    }
    return joinParts(ended);
}

// Follows the order split left, so when the list is cut, the ended and less severe alerts are the
// ones dropped. Each phase adds exactly one line: joinLines works out how many are left from
// alerts.size() minus the lines built.
std::string groupBody(const std::vector<Alert>& alerts) {
    std::vector<std::string> lines;
    lines.reserve(std::min(alerts.size(), kMaxBodyLines));
    for (std::size_t i = 0; i < alerts.size() && i < kMaxBodyLines; ++i) {
        const Alert& alert = alerts[i];
        const std::string name = streamName(alert);
        const std::string_view upper = upperWord(alert.health);
        switch (alert.phase) {
            case Phase::kOpen: {
                std::string line = fmt::format("🔴 {} — {}", name, upper);
                if (std::string label = categoryLabel(alert.category); !label.empty()) {
                    line += " · " + label;
                }
                lines.push_back(std::move(line));
                break;
            }
            case Phase::kWorse:
                lines.push_back(fmt::format("🔺 {} — empeoró a {}", name, upper));
                break;
            case Phase::kStill:
                lines.push_back(
                    fmt::format("🔴 {} — sigue {} (hace {})", name, upper, DurES(alert.dur)));
                break;
            case Phase::kResolved:
                lines.push_back(fmt::format("✅ {} — resuelto (duró {})", name, DurES(alert.dur)));
                break;
            case Phase::kUnwatched:
                lines.push_back(fmt::format("⏸ {} — sin vigilar ({}) con la alarma abierta",
                                            name, alert.detail));
                break;
        }
    }
    return joinLines(lines, alerts.size());
}

// The distinct non-empty agent names, in byte order, joined by ", ".
std::string probesOf(const std::vector<Alert>& alerts) {
    std::set<std::string> names;
    for (const Alert& alert : alerts) {
        if (!alert.probe.empty()) {
            names.insert(alert.probe);
        }
    }
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

}  // namespace

// Orders the alarm healths for split, which uses the values only by comparison. The other healths
// share 0 and sort last among alerts that are equally open or ended.
int AlarmRank(monitor::Health health) {
    switch (health) {
        case Health::kDegraded:
            return 1;
        case Health::kStalled:
            return 2;
        case Health::kDown:
            return 3;
        default:
            return 0;
    }
}

// The caller's alerts come back sorted. The collapse is considered before the single and list
// forms, and each form gets its own Message, so the URL is copied into whichever is returned.
chat::Message Compose(std::vector<Alert>& alerts,
                      std::string_view tenant_name,
                      const StreamsOf& streams_of,
                      platform::Time now,
                      std::string_view url) {
    chat::Message message;
    message.URL = std::string(url);
    // The helpers read alerts.front(), so an empty batch must leave here.
    if (alerts.empty()) {
        return message;
    }
    const std::size_t open_count = split(alerts);
    const bool ended = open_count < alerts.size();
    chat::Message collapsed;
    // A collapsed message has no room for ended alerts, so it is used only when there are none;
    // otherwise it is dropped and the list, which shows both, is built.
    if (collapseByProbe(alerts, open_count, tenant_name, streams_of, now, collapsed) && !ended) {
        collapsed.URL = message.URL;
        return collapsed;
    }
    if (alerts.size() == 1) {
        chat::Message one = single(alerts.front(), tenant_name, now);
        one.URL = message.URL;
        return one;
    }
    message.Title = groupTitle(alerts, open_count);
    message.Body = groupBody(alerts);
    message.Fields.push_back({"Cliente", std::string(tenant_name)});
    message.Fields.push_back({"Agentes", probesOf(alerts)});
    return message;
}

// Here each alert stands for an agent: an open phase means it is silent, kResolved that it reports
// again; since is its last report and dur the length of the silence.
chat::Message ComposeAgents(std::vector<Alert>& alerts,
                            std::string_view tenant_name,
                            platform::Time now,
                            std::string_view url) {
    chat::Message message;
    message.URL = std::string(url);
    if (alerts.empty()) {
        return message;
    }
    const std::size_t silent = split(alerts);
    const std::size_t back = alerts.size() - silent;
    if (alerts.size() == 1) {
        const Alert& alert = alerts.front();
        if (alert.phase == Phase::kResolved) {
            message.Title = "✅ VOLVIÓ · Agente " + alert.probe;
            message.Fields.push_back({"Cliente", std::string(tenant_name)});
            message.Fields.push_back({"Estuvo sin reportar", DurES(alert.dur)});
            message.Fields.push_back({"Qué sigue", "los streams que sigan mal van a avisar solos"});
            return message;
        }
        // The parentheses make the agent's name follow either text; without them + would bind to
        // the second literal alone.
        message.Title = (alert.phase == Phase::kStill ? "⚫ SIGUE SIN REPORTAR · Agente "
                                                      : "⚫ SIN REPORTAR · Agente ") +
                        alert.probe;
        message.Fields.push_back({"Cliente", std::string(tenant_name)});
        message.Fields.push_back(
            {"Último reporte",
             fmt::format("{} (hace {})", WhenES(alert.since, now), DurES(alert.dur))});
        if (alert.streams > 0) {
            message.Fields.push_back({"Sin vigilar", fmt::format("{} streams", alert.streams)});
        }
        message.Fields.push_back(
            {"Qué revisar",
             "energía y enlace a internet del sitio, o el servicio senrika del equipo"});
        return message;
    }
    if (silent > 0 && back > 0) {
        message.Title = fmt::format("⚫ {} agentes sin reportar · ✅ {} volvieron", silent, back);
    } else if (back == 0) {
        message.Title = fmt::format("⚫ {} agentes sin reportar", silent);
    } else {
        message.Title = fmt::format("✅ {} agentes volvieron a reportar", back);
    }
    std::vector<std::string> lines;
    // Silent agents come first, so the cut at kMaxBodyLines drops returned ones before them.
    for (std::size_t i = 0; i < alerts.size() && i < kMaxBodyLines; ++i) {
        const Alert& alert = alerts[i];
        if (alert.phase == Phase::kResolved) {
            lines.push_back(fmt::format("✅ {} — volvió (estuvo {} sin reportar)", alert.probe,
                                        DurES(alert.dur)));
        } else {
            lines.push_back(
                fmt::format("⚫ {} — sin reportar hace {}", alert.probe, DurES(alert.dur)));
        }
    }
    message.Body = joinLines(lines, alerts.size());
    message.Fields.push_back({"Cliente", std::string(tenant_name)});
    return message;
}

// Same day means the same local calendar day, not the last 24 hours: 23:59:50 seen twenty seconds
// later, after midnight, gets day and month, and loses its seconds.
std::string WhenES(platform::Time t, platform::Time now) {
    const platform::LocalTime at = platform::SplitLocal(t);
    const platform::LocalTime today = platform::SplitLocal(now);
    if (at.year == today.year && at.month == today.month && at.day == today.day) {
        return fmt::format("{:02d}:{:02d}:{:02d}", at.hour, at.minute, at.second);
    }
    return fmt::format("{:02d}/{:02d} {:02d}:{:02d}", at.day, at.month, at.hour, at.minute);
}

// Under a minute the result is in rounded seconds, from a minute on in whole minutes and hours.
// The arithmetic takes d.count() as nanoseconds.
std::string DurES(platform::Duration d) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t ns = d.count();
    // The test is on the unrounded span, so 59.7 s prints as "60 s" and not as "1 min".
    if (d < std::chrono::seconds(60)) {
        // Nearest whole second, halves up (also below zero).
        std::int64_t shifted = ns + kSecond / 2;
        std::int64_t seconds = shifted / kSecond;
        // Integer division cuts towards zero, so a negative remainder needs one less: -1.7 s
        // shifts to -1.2 s, is cut to -1 and becomes -2.
        if (shifted % kSecond != 0 && shifted < 0) {
            --seconds;
        }
        return fmt::format("{} s", seconds);
    }
    // From here the rest is cut, not rounded: 119 s gives "1 min", 3725 s gives "1 h 2 min" and
    // 7230 s gives "2 h".
    const std::int64_t seconds = ns / kSecond;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds / 60 % 60;
    if (hours > 0 && minutes > 0) {
        return fmt::format("{} h {} min", hours, minutes);
    }
    if (hours > 0) {
        return fmt::format("{} h", hours);
    }
    return fmt::format("{} min", minutes);
}

}  // namespace telvora::hub::alerts
