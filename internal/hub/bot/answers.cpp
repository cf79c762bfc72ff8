/*
 * Turns a bot command into a reply of Telegram HTML plus a keyboard. Answer puts a time limit on
 * the context, resolves the command's alias and hands over to one private method per command, with
 * the help text for whatever is left. Those methods read the store, directly or through the
 * short-lived Reads helper, which applies the staleness rule to streams and agents. Most of them
 * then fill a Listing with a head, items and sometimes a tail, and pass it to FitListing, while
 * the month's report is built as one string and goes through CutHTML. Nothing is kept between
 * calls, so a reply depends on its arguments, the clock and the store. A failed read ends the
 * answer with one fixed text, except where the missing data is only a side detail.
 */
#include "internal/hub/bot/answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/hub/bot/text.h"
#include "internal/hub/labels.h"
#include "internal/monitor/health.h"
#include "internal/platform/text.h"

namespace telvora::hub::bot {
namespace {

using namespace std::chrono_literals;
using pgstore::User;
using platform::Time;

// One allowance for all the reads of an answer together, not for each: the second read of a
// command gets only what the first left over.
constexpr platform::Duration kStoreLimit = 20s;
// Rows beyond this are not formatted, only counted: with 27 problems, 20 are listed and hidden
// becomes 7.
constexpr std::size_t kProblemRows = 20;
constexpr std::size_t kIncidentRows = 12;
constexpr std::size_t kSlaAgentRows = 10;
// Caps two separate lists of the month's report, the main causes and the most affected streams.
constexpr std::size_t kReportRows = 3;
// Telegram refuses callback data longer than this.
constexpr std::size_t kMaxCallbackBytes = 64;

std::string esc(std::string_view text) { return chat::EscapeHTML(text); }

double seconds(platform::Duration span) { return std::chrono::duration<double>(span).count(); }

// An empty tenant id means the user sees the whole fleet. The id decides this, not the tenant's
// name, and several replies add tenant names to their rows only in this case.
bool isGlobal(const User& user) { return user.TenantID.empty(); }

// The user's scope: its tenant's name, or the whole fleet.
std::string scopeText(const User& user) { return isGlobal(user) ? "toda la flota" : user.Tenant; }

// Takes the ratio as a fraction, not a percentage; callers multiply by 100 only for the text. A
// band other than "ok" and "warn" falls through to red.
std::string_view colourMark(double ratio) {
    const std::string_view band = AvailBand(ratio);
    if (band == "ok") {
        return "🟢";
    }
    if (band == "warn") {
        return "🟡";
    }
    return "🔴";
}

// kNoData has no case here and shares the black mark with the remaining states; healthLabel is
// what tells them apart. Stale streams never get their mark from here, since problemas picks the
// white one first.
std::string_view healthMark(monitor::Health health) {
    switch (health) {
        case monitor::Health::kDown:
            return "🔴";
        case monitor::Health::kStalled:
            return "🟠";
        case monitor::Health::kDegraded:
            return "🟡";
        case monitor::Health::kReceiving:
            return "🟢";
        default:
            return "⚫";
    }
}

std::string_view healthLabel(monitor::Health health) {
    switch (health) {
        case monitor::Health::kDown:
            return "caído";
        case monitor::Health::kStalled:
            return "detenido";
        case monitor::Health::kDegraded:
            return "degradado";
        case monitor::Health::kNoData:
            return "sin datos";
        case monitor::Health::kReceiving:
            return "recibiendo";
        default:
            return "conectando";
    }
}

// The name is optional, so the source id stands in for it. The result is not escaped; callers pass
// it through esc before putting it in HTML.
std::string streamName(std::string_view name, std::string_view source) {
    return std::string(name.empty() ? source : name);
}

// An incident without a category is shown under the label of "degraded".
std::string causeLabel(std::string_view category) {
    return CategoryLabel(category.empty() ? "degraded" : category);
}

std::string hhmm(Time at) {
    const platform::LocalTime local = platform::SplitLocal(at);
    return fmt::format("{:02d}:{:02d}", local.hour, local.minute);
}

// Writes the form parseYearMonth reads, so the month suggested in an error reply can be typed back
// as it is. The report link uses it too.
std::string yearMonth(Time at) {
    const platform::LocalTime local = platform::SplitLocal(at);
    return fmt::format("{:04d}-{:02d}", local.year, local.month);
}

// offline holds copies of the entries also present in all, so its size is the number of silent
// agents and all.size() is the total.
struct Agents {
    std::vector<pgstore::ProbeInfo> all;
    std::vector<pgstore::ProbeInfo> offline;
};

// The store reads of one answer, made against a single moment: now is fixed at construction, so
// streams and agents are judged by the same clock reading. It keeps references to the store and
// the context, so it must not outlive the call that made it.
class Reads {
public:
    Reads(BotStore& store, const platform::Context& ctx, Time now, platform::Duration stale_after)
        : store_(store), ctx_(ctx), now_(now), stale_after_(stale_after) {}

    // The streams of the last 24 hours, each marked stale when its agent has been silent too long.
    platform::Result<std::vector<pgstore::FleetStream>> streams(const User& user) {
        auto fleet = store_.Fleet(ctx_, user, now_ - 24h, stale_after_);
        if (fleet) {
            for (pgstore::FleetStream& stream : *fleet) {
                // The limit is strict: a stream updated exactly stale_after_ ago still counts as
                // fresh. The mark is recomputed here from UpdatedAt, whatever the row carried.
                stream.Stale = now_ - stream.UpdatedAt > stale_after_;
            }
        }
        return fleet;
    }

    // Only the streams with a problem (stale, or not receiving), kept as the read hands them
    // over: the rest of a large fleet is never held or copied.
    platform::Result<std::vector<pgstore::FleetStream>> problemStreams(const User& user) {
        std::vector<pgstore::FleetStream> problems;
        platform::Status read = store_.FleetEach(
            ctx_, user, now_ - 24h, stale_after_, [&](const pgstore::FleetStream& stream) {
                const bool stale = now_ - stream.UpdatedAt > stale_after_;
                if (stale ||
                    monitor::HealthFromName(stream.Health) != monitor::Health::kReceiving) {
                    // The visited row is const, so it is copied first and the copy gets the mark.
                    // A fresh, receiving stream is passed over without a copy.
                    problems.push_back(stream);
                    problems.back().Stale = stale;
                }
                // An empty Status reports success, so the visitor itself never ends the read
                // early.
                return platform::Status();
            });
        if (!read) {
            return read.error();
        }
        return problems;
    }

    // The agents that are not revoked, and of those the silent ones, in list order.
    platform::Result<Agents> agents(const User& user) {
        auto probes = store_.ListProbes(ctx_, user.TenantID);
        if (!probes) {
            return probes.error();
        }
        Agents agents;
        for (pgstore::ProbeInfo& probe : *probes) {
            if (probe.Revoked) {
                continue;
            }
            // An agent that has never reported is measured from its creation, so a newly added one
            // has stale_after_ to connect before it counts as offline. LastSeen stays empty, which
            // lets the replies say it never reported.
            const Time heard = probe.LastSeen.value_or(probe.CreatedAt);
            probe.Offline = now_ - heard > stale_after_;
            if (probe.Offline) {
                // This copy must come before the move below; afterwards the strings of probe could
                // be empty.
                agents.offline.push_back(probe);
            }
            agents.all.push_back(std::move(probe));
        }
        return agents;
    }

    // The incidents of the last 30 days still open, by agent id, NUL, source id.
    platform::Result<std::unordered_map<std::string, pgstore::IncidentRow>> openCauses(
        const User& user) {
        // A page without rows: its open incidents alone.
        auto page = store_.IncidentsPage(ctx_, user, now_ - 30 * 24h, now_, 0);
        if (!page) {
            return page.error();
        }
        std::unordered_map<std::string, pgstore::IncidentRow> causes;
        for (pgstore::IncidentRow& row : page->Open) {
            // The NUL keeps the two ids apart: without it "a" + "bc" and "ab" + "c" would give the
            // same key. problemas builds the same key for its lookup, so both places must change
            // together.
            std::string key = row.ProbeID + '\0' + row.SourceID;
            // Should two open incidents share a key, the later one in the page replaces the
            // earlier, leaving one cause per stream.
            causes.insert_or_assign(std::move(key), std::move(row));
        }
        return causes;
    }

private:
    BotStore& store_;
    const platform::Context& ctx_;
    Time now_;
    platform::Duration stale_after_;
};

// The weighted availability of the last `days` days of a trend; nullopt when nothing was
// monitored, and when the trend is shorter than the window.
struct Weighted {
    double ratio = 0;
    double monitored = 0;
};
std::optional<Weighted> lastDays(const std::vector<pgstore::TrendDay>& trend, std::size_t days) {
    // Besides refusing a window that is not fully covered, this keeps the unsigned subtraction
    // below from wrapping round.
    if (days > trend.size()) {
        return std::nullopt;
    }
    Weighted sum;
    double available = 0;
    for (std::size_t index = trend.size() - days; index < trend.size(); ++index) {
        sum.monitored += trend[index].Monitored;
        available += trend[index].Ratio * trend[index].Monitored;
    }
    if (sum.monitored > 0) {
        sum.ratio = available / sum.monitored;
    }
    return sum;
}

// The build date of a version "vYYYY.MM.DD…", or empty when it is not of that form.
std::string_view versionDate(std::string_view version) {
    if (version.size() > 10 && version.front() == 'v') {
        return version.substr(1, 10);
    }
    return {};
}

// "2026-08": four-digit year, hyphen, two-digit month 01 to 12.
std::optional<std::pair<int, int>> parseYearMonth(std::string_view word) {
    // The length is tested first, which makes every index used below valid. "2026-08" gives 2026
    // and 0 * 10 + 8 = 8; "2026-13" passes the digit tests and is refused by the month range.
    if (word.size() != 7 || word[4] != '-') {
        return std::nullopt;
    }
    int year = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        if (word[index] < '0' || word[index] > '9') {
            return std::nullopt;
        }
        year = year * 10 + (word[index] - '0');
    }
    if (word[5] < '0' || word[5] > '9' || word[6] < '0' || word[6] > '9') {
        return std::nullopt;
    }
    const int month = (word[5] - '0') * 10 + (word[6] - '0');
    if (month < 1 || month > 12) {
        return std::nullopt;
    }
    return std::make_pair(year, month);
}

// A word that is meant as a month even when it is not a valid one: 6 or 7 characters, a hyphen
// fifth, four digits before it.
bool looksLikeMonth(std::string_view word) {
    if ((word.size() != 6 && word.size() != 7) || word[4] != '-') {
        return false;
    }
    return std::all_of(word.begin(), word.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

std::string helpText(const User& user) {
    return "<b>Hola 👋 soy el bot de telvora</b> · <b>" + esc(scopeText(user)) +
           "</b>.\n"
           "Además de avisar cuando algo se cae, puedo contestarte:\n\n"
           "/estado — cómo está todo ahora\n/problemas — qué señales fallan y por qué\n"
           "/incidentes — lo que pasó en las últimas 24 h\n/sla — disponibilidad 24 h, 7 y 30 "
           "días\n"
           "/reporte — el reporte del mes (o /reporte 2026-08)\n/agentes — conexión y versión de "
           "cada agente\n"
           "/avisos — las alarmas en tu chat privado\n\n"
           "O tocá un botón.";
}

// The reply for a failed read. reporte passes false for its own failed reads and so sends them
// without buttons.
BotReply failed(bool keyboard = true) {
    return {std::string(kReadFailed), keyboard ? MainKeyboard() : chat::Keyboard{}};
}

BotReply withKeyboard(std::string text) { return {std::move(text), MainKeyboard()}; }

}  // namespace

// Each button's data is a command name that Answer dispatches on, so renaming a command means
// changing it here as well. The keyboard is built once, on first use, and shared; replies take a
// copy.
const chat::Keyboard& MainKeyboard() {
    static const chat::Keyboard keyboard = {
        {{"📊 Estado", "estado"}, {"⚠️ Problemas", "problemas"}},
        {{"🕑 Incidentes", "incidentes"}, {"📈 SLA", "sla"}},
        {{"🗒 Reporte del mes", "reporte"}, {"🖥 Agentes", "agentes"}},
    };
    return keyboard;
}

std::string WhenText(Time at, Time now) {
    const platform::LocalTime when = platform::SplitLocal(at);
    const platform::LocalTime today = platform::SplitLocal(now);
    // Goes back one calendar day from local midnight rather than 24 hours from now. Where clocks
    // change, a day can last 23 hours: at 00:30 after such a day, 24 hours earlier is 23:30 two
    // dates back, and yesterday would be missed.
    const platform::LocalTime yesterday =
        platform::SplitLocal(platform::AddLocalDays(platform::StartOfLocalDay(now), -1));
    // The year is compared too, so the same date a year ago is not taken for today; it is printed
    // as day and month, without its year.
    auto sameDay = [&](const platform::LocalTime& day) {
        return when.year == day.year && when.month == day.month && when.day == day.day;
    };
    if (sameDay(today)) {
        return fmt::format("hoy {:02d}:{:02d}", when.hour, when.minute);
    }
    if (sameDay(yesterday)) {
        return fmt::format("ayer {:02d}:{:02d}", when.hour, when.minute);
    }
    return fmt::format("{:02d}/{:02d} {:02d}:{:02d}", when.day, when.month, when.hour, when.minute);
}

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative, and shifting one would index
        // outside kHex. As unsigned, the two bytes of a UTF-8 "ñ", C3 B1, become "%C3%B1".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

BotAnswers::BotAnswers(BotStore& store,
                       const platform::Clock& clock,
                       platform::Duration stale_after,
                       std::string public_url)
    : store_(store), clock_(clock), stale_after_(stale_after), public_url_(std::move(public_url)) {}

// Only the report command uses the argument. The limited context lives until the called method
// returns, which Reads needs because it holds a reference to it.
BotReply BotAnswers::Answer(const platform::Context& ctx,
                            std::string_view command,
                            std::string_view argument,
                            const User& user) const {
    const platform::Context limited = ctx.WithTimeout(kStoreLimit);
    const std::string_view name = CanonicalCommand(command);
    if (name == "estado") {
        return estado(limited, user);
    }
    if (name == "problemas") {
        return problemas(limited, user);
    }
    if (name == "incidentes") {
        return incidentes(limited, user);
    }
    if (name == "sla") {
        return sla(limited, user);
    }
    if (name == "reporte") {
        return reporte(limited, argument, user);
    }
    if (name == "agentes") {
        return agentes(limited, user);
    }
    if (name == "id") {
        return withKeyboard(CutHTML("Este chat ve <b>" + esc(scopeText(user)) + "</b>."));
    }
    // Reached by every name not matched above, so an unknown command gets the help text and not an
    // error.
    return withKeyboard(CutHTML(helpText(user)));
}

// Needs both the streams and the agents; if either read fails there is no partial reply. Streams
// are counted into one state each, then the head, the offline agents and the availability line are
// put together.
BotReply BotAnswers::estado(const platform::Context& ctx, const User& user) const {
    const Time now = clock_.Now();
    Reads reads(store_, ctx, now, stale_after_);
    auto streams = reads.streams(user);
    if (!streams) {
        return failed();
    }
    auto agents = reads.agents(user);
    if (!agents) {
        return failed();
    }
    // Only the availability line depends on the trend: without it the rest still answers.
    auto trend = store_.FleetTrend(ctx, user, 1, stale_after_, "");

    int receiving = 0, degraded = 0, stalled = 0, down = 0, stale = 0, problems = 0;
    for (const pgstore::FleetStream& stream : *streams) {
        const monitor::Health health = monitor::HealthFromName(stream.Health);
        // Staleness is tested before health, because the last reported health of a silent agent
        // says nothing about now. A stream last seen receiving but stale therefore counts as stale
        // and not as receiving.
        if (stream.Stale) {
            ++stale;
        } else if (health == monitor::Health::kReceiving) {
            ++receiving;
        } else if (health == monitor::Health::kDegraded) {
            ++degraded;
        } else if (health == monitor::Health::kStalled) {
            ++stalled;
        } else if (health == monitor::Health::kDown) {
            ++down;
        }
        // Also takes in fresh streams with no data or still connecting, which have no counter of
        // their own. With 7 receiving, 1 down, 1 stale and 1 without data, this gives 3 problems
        // while the counts line adds up to 9.
        if (stream.Stale || health != monitor::Health::kReceiving) {
            ++problems;
        }
    }

    Listing listing;
    listing.head = fmt::format("<b>{}</b> · {} señales · {}\n",
                               esc(isGlobal(user) ? "Toda la flota" : user.Tenant), streams->size(),
                               hhmm(now));
    if (streams->empty()) {
        listing.head += "Todavía no hay señales reportadas.\n";
    } else if (problems > 0) {
        listing.head += fmt::format("⚠️ <b>{} con problemas</b> — /problemas\n", problems);
    } else {
        listing.head += "✅ <b>Todo en orden</b>\n";
    }
    std::vector<std::string> counts;
    const std::pair<int, std::string_view> entries[] = {
        {receiving, "🟢 {} recibiendo"}, {degraded, "🟡 {} degradadas"},
        {stalled, "🟠 {} detenidas"},    {down, "🔴 {} caídas"},
        {stale, "⚪ {} sin reporte"},
    };
    for (const auto& [count, format] : entries) {
        // States with no streams are left out of the line instead of being shown as zero.
        if (count > 0) {
            // The format string comes from the table at run time, so it needs fmt::runtime. Each
            // entry there must hold exactly one placeholder that accepts an int.
            counts.push_back(fmt::format(fmt::runtime(format), count));
        }
    }
    if (!counts.empty()) {
        listing.head += fmt::format("{}\n", fmt::join(counts, " · "));
    }
    listing.head += fmt::format("\nAgentes: <b>{}</b>", agents->all.size());
    if (!agents->offline.empty()) {
        listing.head += " · 🔴 sin reportar: ";
        for (const pgstore::ProbeInfo& probe : agents->offline) {
            // The offline agents continue the sentence begun in the head, so every item after the
            // first brings its own leading comma.
            std::string item = listing.items.empty() ? "" : ", ";
            item += esc(probe.Name) + " (";
            item += probe.LastSeen ? "hace " + FmtDur(seconds(now - *probe.LastSeen))
                                   : std::string("nunca reportó");
            item += ")";
            listing.items.push_back(std::move(item));
        }
        listing.more_prefix = ", …y ";
        listing.more_suffix = " más";
    } else if (!agents->all.empty()) {
        listing.head += " · todos conectados";
    }
    // A failed trend read, an unexpected number of days or a day with nothing monitored drops this
    // line and leaves the rest of the reply intact.
    if (trend && trend->Fleet.size() == 1 && trend->Fleet.front().Monitored > 0) {
        const double ratio = trend->Fleet.front().Ratio;
        listing.tail = fmt::format("\nDisponibilidad 24 h: {} <b>{:.2f} %</b>", colourMark(ratio),
                                   ratio * 100);
    }
    return withKeyboard(FitListing(listing));
}

// Combines the problem streams with the open incidents, which supply the reason and the start
// time. Both reads must succeed. The sorting works on pointers into *streams, so that vector must
// not change while they are in use.
BotReply BotAnswers::problemas(const platform::Context& ctx, const User& user) const {
    const Time now = clock_.Now();
    Reads reads(store_, ctx, now, stale_after_);
    auto streams = reads.problemStreams(user);
    if (!streams) {
        return failed();
    }
    auto causes = reads.openCauses(user);
    if (!causes) {
        return failed();
    }
    std::vector<const pgstore::FleetStream*> problems;
    for (const pgstore::FleetStream& stream : *streams) {
        if (stream.Stale || monitor::HealthFromName(stream.Health) != monitor::Health::kReceiving) {
            problems.push_back(&stream);
        }
    }
    if (problems.empty()) {
        return withKeyboard("✅ <b>Ninguna señal con problemas ahora.</b>");
    }
    // Orders by urgency: down, stale, stalled, degraded, then the rest. Stale is checked first, so
    // a stream that was down when its agent went silent ranks 1, not 0. The sort is stable, so
    // streams of equal rank keep the order of the read.
    auto rank = [](const pgstore::FleetStream* stream) {
        if (stream->Stale) {
            return 1;
        }
        switch (monitor::HealthFromName(stream->Health)) {
            case monitor::Health::kDown:
                return 0;
            case monitor::Health::kStalled:
                return 2;
            case monitor::Health::kDegraded:
                return 3;
            default:
                return 4;
        }
    };
    std::stable_sort(problems.begin(), problems.end(),
                     [&](const auto* a, const auto* b) { return rank(a) < rank(b); });

    Listing listing;
    listing.head = fmt::format("⚠️ <b>{} señales con problemas</b>\n", problems.size());
    for (const pgstore::FleetStream* stream : problems) {
        if (listing.items.size() == kProblemRows) {
            // Set before leaving the loop, so the rows left out are still accounted for; the head
            // already gives the full number.
            listing.hidden = problems.size() - kProblemRows;
            break;
        }
        const monitor::Health health = monitor::HealthFromName(stream->Health);
        std::string detail;
        // The reason is chosen in steps: a silent agent comes before an open incident, and an open
        // incident before the bare health label. For a stale stream the incident is not even
        // looked up, as its cause may be out of date.
        if (stream->Stale) {
            detail = "sin reporte del agente";
        } else if (auto cause = causes->find(stream->ProbeID + '\0' + stream->SourceID);
                   cause != causes->end()) {
            detail = causeLabel(cause->second.Category) + " · hace " +
                     FmtDur(seconds(now - cause->second.OpenedAt.ToTime()));
        } else {
            detail = std::string(healthLabel(health));
        }
        const std::string agent =
            isGlobal(user) ? stream->Tenant + " · " + stream->Probe : stream->Probe;
        listing.items.push_back(fmt::format(
            "\n{} <b>{}</b> — {}\n    <i>{}</i>", stream->Stale ? "⚪" : healthMark(health),
            esc(streamName(stream->Name, stream->SourceID)), esc(detail), esc(agent)));
    }
    return withKeyboard(FitListing(listing));
}

// Lists the incidents of the last 24 hours, newest first, each with its start and its duration.
BotReply BotAnswers::incidentes(const platform::Context& ctx, const User& user) const {
    const Time now = clock_.Now();
    auto incidents = store_.Incidents(ctx, user, now - 24h);
    if (!incidents) {
        return failed();
    }
    if (incidents->empty()) {
        return withKeyboard("✅ <b>Sin incidentes en las últimas 24 h.</b>");
    }
    std::stable_sort(incidents->begin(), incidents->end(),
                     [](const auto& a, const auto& b) { return a.OpenedAt > b.OpenedAt; });
    // Counted over all the rows before the cut to kIncidentRows, so the head includes open
    // incidents that are not listed.
    const auto open = std::count_if(incidents->begin(), incidents->end(),
                                    [](const auto& row) { return !row.ClosedAt; });

    Listing listing;
    listing.head = fmt::format("🕑 <b>{} incidentes en 24 h</b>", incidents->size());
    if (open > 0) {
        listing.head += fmt::format(" · {} en curso", open);
    }
    listing.head += "\n";
    for (const pgstore::IncidentRow& row : *incidents) {
        if (listing.items.size() == kIncidentRows) {
            listing.hidden = incidents->size() - kIncidentRows;
            break;
        }
        const Time opened = row.OpenedAt.ToTime();
        // An incident still open is measured up to now, so its duration grows from one answer to
        // the next.
        const Time until = row.ClosedAt ? row.ClosedAt->ToTime() : now;
        listing.items.push_back(fmt::format(
            "\n{} <b>{}</b> — {}\n    {} · {}{}{}", healthMark(monitor::HealthFromName(row.Cause)),
            esc(streamName(row.Name, row.SourceID)), esc(causeLabel(row.Category)),
            WhenText(opened, now), FmtDur(seconds(until - opened)),
            row.ClosedAt ? "" : " · <b>en curso</b>",
            isGlobal(user) ? " · " + esc(row.Tenant) : std::string()));
    }
    return withKeyboard(FitListing(listing));
}

// A single 30-day read feeds all three fleet windows and the 7-day figure of each agent.
BotReply BotAnswers::sla(const platform::Context& ctx, const User& user) const {
    auto trend = store_.FleetTrend(ctx, user, 30, stale_after_, "");
    if (!trend) {
        return failed();
    }
    Listing listing;
    listing.head = fmt::format("📈 <b>Disponibilidad · {}</b>\n", esc(scopeText(user)));
    const std::pair<std::string_view, std::size_t> windows[] = {
        {"24 h", 1}, {"7 días", 7}, {"30 días", 30}};
    for (const auto& [label, days] : windows) {
        const std::optional<Weighted> window = lastDays(trend->Fleet, days);
        // A window longer than the trend gets no line at all, while one that is covered but had
        // nothing monitored is shown as having no data. With 10 days of trend, the 24-hour and
        // 7-day lines appear and the 30-day line does not.
        if (!window) {
            continue;
        }
        if (window->monitored == 0) {
            listing.head += fmt::format("⚪ {}: sin datos\n", label);
        } else {
            listing.head += fmt::format("{} {}: <b>{:.2f} %</b>\n", colourMark(window->ratio),
                                        label, window->ratio * 100);
        }
    }
    std::vector<std::pair<const pgstore::AgentTrend*, double>> agents;
    for (const pgstore::AgentTrend& agent : trend->Agents) {
        const std::optional<Weighted> week = lastDays(agent.Days, 7);
        // Agents with fewer than 7 days of trend, or nothing monitored in them, are left out
        // rather than shown at 0 %.
        if (week && week->monitored > 0) {
            agents.emplace_back(&agent, week->ratio);
        }
    }
    if (!agents.empty()) {
        // Lowest availability first, so the cut to kSlaAgentRows keeps the agents that did worst.
        std::stable_sort(agents.begin(), agents.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        listing.head += "\n<b>Por agente, 7 días</b>";
        for (std::size_t index = 0; index < agents.size() && index < kSlaAgentRows; ++index) {
            listing.items.push_back(
                fmt::format("\n{} {}: {:.2f} %", colourMark(agents[index].second),
                            esc(agents[index].first->Probe), agents[index].second * 100));
        }
    }
    listing.tail = "\n\n<i>Los mantenimientos programados y las pausas no cuentan.</i>";
    return withKeyboard(FitListing(listing));
}

// Works in three steps: splits the argument into an optional month and a tenant, settles which
// tenant applies, then reads and writes the report. Without a tenant it replies with one button
// per tenant, whose data is this same command with the tenant filled in.
BotReply BotAnswers::reporte(const platform::Context& ctx,
                             std::string_view argument,
                             const User& user) const {
    const Time now = clock_.Now();
    const Time current = platform::StartOfLocalMonth(now);
    const std::vector<std::string_view> words = SplitWords(argument);

    std::string month_word;
    std::string tenant;
    // Only the first word can be the month. "2026-08 Radio Sur" gives the month "2026-08" and the
    // tenant "Radio Sur"; "Radio Sur" alone is all tenant and means the current month.
    if (!words.empty() && (parseYearMonth(words.front()) || looksLikeMonth(words.front()))) {
        month_word = std::string(words.front());
        for (std::size_t index = 1; index < words.size(); ++index) {
            tenant += (index > 1 ? " " : "") + std::string(words[index]);
        }
        tenant = std::string(platform::TrimSpace(tenant));
    } else {
        tenant = std::string(platform::TrimSpace(argument));
    }

    Time from = current;
    if (!month_word.empty()) {
        const auto parsed = parseYearMonth(month_word);
        // The empty Time is only a filler for a month that did not parse: the test below returns
        // before it could become the start of the report.
        const Time start = parsed ? platform::LocalDate(parsed->first, parsed->second, 1) : Time{};
        // A month that has not begun is refused, but the current one passes because its first day
        // is not after now. The example in the reply is the month before the current one, so it is
        // valid itself.
        if (!parsed || start > now) {
            return withKeyboard("Mes inválido: usá /reporte AAAA-MM (por ejemplo /reporte " +
                                yearMonth(platform::AddLocalDate(current, 0, -1, 0)) + ").");
        }
        from = start;
    }
    // Whatever tenant was typed, a user bound to one gets that one. This must stay ahead of the
    // empty check and of the report read, which both use the result.
    if (!isGlobal(user)) {
        tenant = user.Tenant;
    }

    if (tenant.empty()) {
        auto probes = store_.ListProbes(ctx, "");
        if (!probes) {
            return failed(false);
        }
        BotReply reply{"🗒 ¿De qué cliente querés el reporte?", {}};
        std::set<std::string> offered;
        for (const pgstore::ProbeInfo& probe : *probes) {
            // The revoked test comes first, so a revoked agent does not mark its tenant as offered
            // and a later active agent of the same tenant still brings up the button.
            if (probe.Revoked || !offered.insert(probe.Tenant).second) {
                continue;
            }
            // With a month, "reporte 2026-08 " takes 16 bytes and leaves 48 for the tenant. The
            // size counts bytes, so an accented letter in UTF-8 takes two. A longer name gets no
            // button, as Telegram would refuse it, but can still be typed after the command.
            std::string data(platform::TrimSpace("reporte " + month_word + " " + probe.Tenant));
            if (data.size() > kMaxCallbackBytes) {
                continue;
            }
            reply.keyboard.push_back({chat::Button{probe.Tenant, std::move(data)}});
        }
        return reply;
    }

    // The range runs from the first of the month to the first of the next, cut at now while the
    // month is still running. On 14 August the August report ends at that moment and is marked as
    // partial.
    const Time next = platform::AddLocalDate(from, 0, 1, 0);
    const bool partial = next > now;
    auto report = store_.SLAReport(ctx, user, tenant, from, partial ? now : next, stale_after_);
    if (!report) {
        return failed(false);
    }
    const platform::LocalTime local = platform::SplitLocal(from);
    std::string text = fmt::format("🗒 <b>Reporte de {} · {}</b>",
                                   esc(fmt::format("{} {}", MonthName(local.month), local.year)),
                                   esc(report->Tenant));
    if (partial) {
        text += " <i>(parcial)</i>";
    }
    text += "\n";
    // With nothing monitored an availability figure would mean nothing, so the reply ends here,
    // without figures, causes or link.
    if (!(report->Monitored > 0)) {
        text += "Sin datos en ese período.";
        return withKeyboard(CutHTML(text));
    }
    // Three decimals here, where the other replies use two: 0.99954 reads as 99.954 %.
    text += fmt::format("{} Disponibilidad: <b>{:.3f} %</b>\n", colourMark(report->Availability),
                        report->Availability * 100);
    text += fmt::format("Tiempo sin señal: <b>{}</b>\n", FmtDur(report->OutageSeconds));
    int outages = 0, quality = 0;
    for (const pgstore::ReportStream& stream : report->Streams) {
        outages += stream.Outages;
        quality += stream.QualityIncidents;
    }
    text += fmt::format("Incidentes: <b>{}</b> cortes · {} de calidad · {} señales\n", outages,
                        quality, report->Streams.size());
    if (!report->Causes.empty()) {
        text += "\n<b>Causas principales</b>";
        // Takes the first entries as the report delivers them; no sorting is done here, so the
        // heading depends on the order of report->Causes.
        for (std::size_t index = 0; index < report->Causes.size() && index < kReportRows; ++index) {
            const pgstore::ReportCause& cause = report->Causes[index];
            text += fmt::format("\n• {} — {} ({})", esc(CategoryLabel(cause.Category)),
                                FmtDur(cause.Seconds), cause.Count);
        }
    }
    std::vector<const pgstore::ReportStream*> affected;
    for (const pgstore::ReportStream& stream : report->Streams) {
        // Leaves out streams that were never monitored and those without any loss. The rest keep
        // the order of report->Streams, from which the first kReportRows are shown.
        if (stream.Monitored > 0 && stream.Availability < 1) {
            affected.push_back(&stream);
        }
    }
    if (!affected.empty()) {
        text += "\n\n<b>Señales más afectadas</b>";
        for (std::size_t index = 0; index < affected.size() && index < kReportRows; ++index) {
            text += fmt::format("\n• {}: {:.2f} %",
                                esc(streamName(affected[index]->Name, affected[index]->Source)),
                                affected[index]->Availability * 100);
        }
    }
    // The link needs a configured public address; with an empty one the report ends after its
    // figures. The tenant is percent-encoded for the query first, and the whole address is then
    // escaped for HTML.
    if (!public_url_.empty()) {
        const std::string address = public_url_ + "/report?month=" + yearMonth(from) +
                                    "&tenant=" + QueryEscape(report->Tenant) + "&lang=es";
        // Inside the attribute a quote would end it early, so it is escaped too.
        std::string href = esc(address);
        // The replacement contains no quote itself, so searching on from the same position always
        // moves forward and the loop ends.
        for (std::size_t at = href.find('"'); at != std::string::npos; at = href.find('"', at)) {
            href.replace(at, 1, "&quot;");
        }
        text += "\n\n<a href=\"" + href + "\">Abrir el reporte completo (PDF)</a>";
    }
    return withKeyboard(CutHTML(text));
}

// Lists the agents that are not revoked, with their state, stream count and version. The version
// check is relative: the newest build date among the agents this user can see is the reference,
// not a fixed release.
BotReply BotAnswers::agentes(const platform::Context& ctx, const User& user) const {
    const Time now = clock_.Now();
    Reads reads(store_, ctx, now, stale_after_);
    auto agents = reads.agents(user);
    if (!agents) {
        return failed();
    }
    if (agents->all.empty()) {
        return withKeyboard("Todavía no hay agentes.");
    }
    // Stream counts are secondary: without them the list still answers, with zeros.
    std::unordered_map<std::string, int> streams_of;
    if (auto streams = reads.streams(user)) {
        for (const pgstore::FleetStream& stream : *streams) {
            ++streams_of[stream.ProbeID];
        }
    }
    // A view into a Version string of agents->all, which therefore must not be changed before the
    // last comparison below.
    std::string_view newest;
    for (const pgstore::ProbeInfo& probe : agents->all) {
        const std::string_view date = versionDate(probe.Version);
        if (!date.empty() && date > newest) {
            newest = date;
        }
    }
    std::vector<const pgstore::ProbeInfo*> sorted;
    for (const pgstore::ProbeInfo& probe : agents->all) {
        sorted.push_back(&probe);
    }
    // Offline agents come first, then byte order of the name within each group. Returning
    // a->Offline when the two differ puts the silent one ahead whichever side it is on.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        if (a->Offline != b->Offline) {
            return a->Offline;
        }
        return a->Name < b->Name;
    });

    Listing listing;
    listing.head = fmt::format("🖥 <b>{} agentes</b>\n", sorted.size());
    for (const pgstore::ProbeInfo* probe : sorted) {
        std::string status = "conectado";
        if (probe->Offline) {
            status = probe->LastSeen
                         ? "sin reportar hace " + FmtDur(seconds(now - *probe->LastSeen))
                         : "nunca reportó";
        }
        // Only the dates are compared, so two builds of the same day count as equally new. A
        // version without a date gives an empty view, which sorts before any date, so it is marked
        // as behind once some agent has a dated one; if none has, no mark is shown.
        const bool outdated = !newest.empty() && versionDate(probe->Version) < newest;
        const auto count = streams_of.find(probe->ID);
        listing.items.push_back(fmt::format(
            "\n{} <b>{}</b>{} — {}\n    {} señales · <code>{}</code>{}",
            probe->Offline ? "🔴" : "🟢", esc(probe->Name),
            isGlobal(user) ? " · " + esc(probe->Tenant) : std::string(), status,
            count == streams_of.end() ? 0 : count->second,
            probe->Version.empty() ? std::string("versión desconocida") : esc(probe->Version),
            outdated ? " · ⬆️ <b>atrasado</b>" : ""));
    }
    return withKeyboard(FitListing(listing));
}

}  // namespace telvora::hub::bot
