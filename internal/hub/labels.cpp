/*
 * Turns keys and numbers into display text in Spanish, English and Portuguese. The texts sit in
 * compile-time tables with one column per language, and one selector picks the column for both the
 * category labels and the report's texts. Lookups fall back instead of failing: a language other
 * than "en" or "pt" reads as Spanish, and a month outside the year as the nearest one. The
 * report's texts are built into one map per language on first use and handed out by reference
 * afterwards. The number formatters keep no state, so no order of calls is needed.
 */
#include "internal/hub/labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace telvora::hub {

namespace {

// One row of a text table. The views point at string literals, so a row owns nothing and can be
// constexpr.
struct Label {
    std::string_view key;
    std::string_view es;
    std::string_view en;
    std::string_view pt;
};

// CategoryLabel searches from the top and stops at the first match, so a second row with the same
// key would not be reached.
constexpr Label kCategories[] = {
    {"pcr_timing", "timing de PCR (transcoder)", "PCR timing (transcoder)",
     "timing de PCR (transcoder)"},
    {"packet_loss", "pérdida de paquetes", "packet loss", "perda de pacotes"},
    {"source_cut", "sin señal (fuente cortada)", "no signal (source cut)",
     "sem sinal (fonte cortada)"},
    {"no_connect", "no conecta", "can't connect", "não conecta"},
    {"scrambled", "señal cifrada", "scrambled", "criptografado"},
    {"encap", "encapsulación incorrecta", "bad encapsulation", "encapsulamento incorreto"},
    {"sync_loss", "pérdida de sync", "sync loss", "perda de sync"},
    {"crc", "CRC / corrupción", "CRC / corruption", "CRC / corrupção"},
    {"pcr_disc", "discontinuidad de PCR", "PCR discontinuity", "descontinuidade de PCR"},
    {"srt_link", "enlace SRT (pérdida)", "SRT link (loss)", "link SRT (perda)"},
    {"hls_slow", "HLS lento", "HLS slow", "HLS lento"},
    {"hls_stale", "HLS detenido", "HLS stalled", "HLS parado"},
    {"undecrypt", "passphrase SRT", "SRT passphrase", "passphrase SRT"},
    {"tables", "PAT/PMT tardías", "late PAT/PMT", "PAT/PMT atrasadas"},
    {"degraded", "degradado", "degraded", "degradado"},
};

// The three month arrays share one index, month minus one, so their order must stay January to
// December.
constexpr std::array<std::string_view, 12> kMonthsEs = {
    "enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
    "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};
constexpr std::array<std::string_view, 12> kMonthsEn = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kMonthsPt = {
    "janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
    "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};

// Rows go into a map by emplace, which keeps the first of two equal keys, so a duplicate row would
// vanish silently. The test expects 33 entries per language; adding or removing a row means
// changing that number too.
constexpr Label kTranslations[] = {
    {"title", "Reporte de disponibilidad", "Availability report", "Relatório de disponibilidade"},
    {"cutsQuality", "Cortes / calidad", "Outages / quality", "Quedas / qualidade"},
    {"client", "Cliente", "Client", "Cliente"},
    {"period", "Período", "Period", "Período"},
    {"partial", "parcial, hasta hoy", "partial, up to today", "parcial, até hoje"},
    {"generated", "Generado", "Generated", "Gerado"},
    {"avail", "Disponibilidad", "Availability", "Disponibilidade"},
    {"outage", "Tiempo sin señal", "Time without signal", "Tempo sem sinal"},
    {"incidents", "Incidentes", "Incidents", "Incidentes"},
    {"cuts", "cortes", "outages", "quedas"},
    {"quality", "de calidad", "quality", "de qualidade"},
    {"streams", "Señales", "Streams", "Sinais"},
    {"monitored", "monitoreadas", "monitored", "monitorados"},
    {"byDay", "Por día", "By day", "Por dia"},
    {"byAgent", "Por agente", "By agent", "Por agente"},
    {"byStream", "Por señal", "By stream", "Por sinal"},
    {"agent", "Agente", "Agent", "Agente"},
    {"stream", "Señal", "Stream", "Sinal"},
    {"degraded", "Degradado", "Degraded", "Degradado"},
    {"causes", "Causas", "Causes", "Causas"},
    {"cause", "Causa", "Cause", "Causa"},
    {"time", "Tiempo", "Time", "Tempo"},
    {"count", "Cantidad", "Count", "Quantidade"},
    {"longest", "Incidentes más largos", "Longest incidents", "Incidentes mais longos"},
    {"opened", "Inicio", "Start", "Início"},
    {"duration", "Duración", "Duration", "Duração"},
    {"state", "Estado", "State", "Estado"},
    {"ongoing", "en curso", "ongoing", "em curso"},
    {"none", "Sin incidentes en el período.", "No incidents in the period.",
     "Sem incidentes no período."},
    {"noData", "sin datos", "no data", "sem dados"},
    {"print", "Imprimir / guardar PDF", "Print / save PDF", "Imprimir / salvar PDF"},
    {"back", "Volver al tablero", "Back to dashboard", "Voltar ao painel"},
    {"method",
     "Cómo se calcula: disponibilidad = tiempo con la señal al aire ÷ tiempo monitoreado. Una "
     "señal degradada (al aire con defectos) cuenta como disponible y se informa aparte; los "
     "períodos en pausa, sin reporte del agente o en una ventana de mantenimiento programada no "
     "cuentan ni a favor ni en contra. Horario del central.",
     "How it is computed: availability = time with the signal on air ÷ monitored time. A "
     "degraded stream (on air with defects) counts as available and is reported separately; "
     "paused periods, periods without agent reports and scheduled maintenance windows count "
     "neither for nor against. Central server time.",
     "Como se calcula: disponibilidade = tempo com o sinal no ar ÷ tempo monitorado. Um sinal "
     "degradado (no ar com defeitos) conta como disponível e é informado à parte; períodos em "
     "pausa, sem relatório do agente ou em uma janela de manutenção agendada não contam nem a "
     "favor nem contra. Horário do central."},
};

// The comparison is exact, so "EN" or an empty code falls through to Spanish, just as "es" does.
std::string_view column(const Label& label, std::string_view lang) {
    if (lang == "en") {
        return label.en;
    }
    if (lang == "pt") {
        return label.pt;
    }
    return label.es;
}

// Copies one column into strings the map owns, so the result no longer depends on the table.
std::map<std::string, std::string> buildTranslations(std::string_view lang) {
    std::map<std::string, std::string> table;
    for (const Label& label : kTranslations) {
        table.emplace(label.key, column(label, lang));
    }
    return table;
}

}  // namespace

// Compares the whole code with kLanguages, the list that callers can also loop over; "en-US" is
// not known.
bool KnownLanguage(std::string_view lang) {
    return std::find(std::begin(kLanguages), std::end(kLanguages), lang) != std::end(kLanguages);
}

std::string CategoryLabel(std::string_view category, std::string_view lang) {
    for (const Label& label : kCategories) {
        if (label.key == category) {
            return std::string(column(label, lang));
        }
    }
    // Returning the key keeps a category without a row readable; an empty category gives an empty
    // string.
    return std::string(category);
}

std::string_view MonthName(int month, std::string_view lang) {
    const auto& names = lang == "en" ? kMonthsEn : lang == "pt" ? kMonthsPt : kMonthsEs;
    // Clamping keeps the index within 0 to 11: month 0 gives January and month 13 gives December.
    // The view points at static text, so it does not expire.
    return names.at(static_cast<std::size_t>(std::clamp(month, 1, 12) - 1));
}

// The first call builds all three maps, whatever the language asked for. Function-local statics
// are initialised once even under concurrent calls, and the maps are const, so the returned
// reference can be shared between threads.
const std::map<std::string, std::string>& Translations(std::string_view lang) {
    static const std::map<std::string, std::string> es = buildTranslations("es");
    static const std::map<std::string, std::string> en = buildTranslations("en");
    static const std::map<std::string, std::string> pt = buildTranslations("pt");
    return lang == "en" ? en : lang == "pt" ? pt : es;
}

std::string FmtDur(double seconds) {
    // std::llround rounds halves away from zero.
    const long long total = std::llround(seconds);
    // Tested after rounding, so 0.4 shows the dash while 0.5 becomes 1 and reads "1 s".
    if (total == 0) {
        return "—";
    }
    if (total < 60) {
        return fmt::format("{} s", total);
    }
    // From here on the smaller units are cut off, not rounded: 3599 / 60 gives 59 min.
    if (total < 3600) {
        return fmt::format("{} min", total / 60);
    }
    if (total < 86400) {
        return fmt::format("{} h {} min", total / 3600, total % 3600 / 60);
    }
    // 90061 seconds is 1 day with 3661 left, which gives 1 h; the remaining 61 seconds are
    // dropped.
    return fmt::format("{} d {} h", total / 86400, total % 86400 / 3600);
}

std::string_view AvailBand(double ratio) {
    // The bands compare the unrounded percentage, whereas Percent rounds to two decimals: a ratio
    // of 0.98996 is "warn" although it prints as "99.00%".
    const double percent = ratio * 100;
    if (percent >= 99) {
        return "ok";
    }
    if (percent >= 95) {
        return "warn";
    }
    return "bad";
}

// The format spec does not ask for the locale, so the decimal point is the same in all three
// languages.
std::string Percent(double ratio) { return fmt::format("{:.2f}%", ratio * 100); }

}  // namespace telvora::hub
