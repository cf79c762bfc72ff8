// The shared tables of display texts (problem category labels, month names, the report's
// translations) and the display helpers for durations and availability bands. One source of truth
// for alerts, the bot and the SLA report; plain values only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace telvora::hub {

// The languages the report page offers, exactly the columns of the translation table.
inline constexpr std::string_view kLanguages[] = {"es", "en", "pt"};

// True for "es", "en" and "pt" (case-sensitive).
bool KnownLanguage(std::string_view lang);

// The label of a problem category in a language; a category not in the table reads as itself.
// The key "degraded" stands for incidents without a category.
std::string CategoryLabel(std::string_view category, std::string_view lang = "es");

// The month's name (1 to 12) in a language.
std::string_view MonthName(int month, std::string_view lang = "es");

// The report page's texts for a language (Spanish for an unknown one).
const std::map<std::string, std::string>& Translations(std::string_view lang);

// Seconds as "—", "45 s", "59 min", "1 h 0 min" or "1 d 1 h", rounded to the nearest second.
std::string FmtDur(double seconds);

// "ok" from 99 %, "warn" from 95 %, "bad" below.
std::string_view AvailBand(double ratio);

// The ratio as a percentage with two decimals and a point, e.g. "99.50%".
std::string Percent(double ratio);

}  // namespace telvora::hub
