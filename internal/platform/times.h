// Points in time and durations with nanosecond precision; RFC 3339 and duration notation, and the
// local-calendar arithmetic (days, months, DST) that reports and trends need.
// Depends on the standard library and error.h only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace telvora::platform {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, Duration>;

// The instant sec seconds plus nsec nanoseconds after 1970-01-01T00:00:00Z.
Time TimeFromUnix(std::int64_t sec, std::int64_t nsec = 0);

// An instant of any RFC 3339 time, which Time (years 1678 to 2261) cannot always hold: agents may
// send any year from 0000 to 9999 (a client writes 0001-01-01T00:00:00Z for an unset time), and
// the database keeps what they sent. Whole seconds since 1970-01-01T00:00:00Z, negative before,
// plus nanoseconds. Every Time converts to one; arithmetic goes through ToTime().
class WideTime {
public:
    constexpr WideTime() = default;
    // Implicit: every Time is a WideTime, so records that hold one can be filled from either.
    WideTime(Time t);  // NOLINT(google-explicit-constructor)
    // The instant seconds plus nanos after the epoch; nanos may lie outside 0..999999999.
    static WideTime FromUnix(std::int64_t seconds, std::int64_t nanos = 0);

    std::int64_t UnixSeconds() const { return seconds_; }
    std::int32_t Nanos() const { return nanos_; }  // 0 to 999999999

    // The nearest Time from 1900-01-01 to 2190-01-01. Any two such Times are less than 292 years
    // apart, so their difference, and a day or two added to them, never overflows.
    Time ToTime() const;

    friend bool operator==(const WideTime&, const WideTime&) = default;
    friend auto operator<=>(const WideTime&, const WideTime&) = default;
    // From b to a, saturated at Duration's limits (about 292 years either way).
    friend Duration operator-(const WideTime& a, const WideTime& b);

private:
    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;
};

// The UTC form, for test failure messages and logs.
std::ostream& operator<<(std::ostream& out, const WideTime& t);

// Parses "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5-03:00": a four-digit year, 'T', an optional
// fraction of one or more digits (those past the ninth are dropped: nanoseconds are kept), then
// 'Z' or a ±hh:mm offset. Fields are range-checked (no February 30, no second 60); anything else
// is an error. Every year from 0000 to 9999 is accepted.
Result<WideTime> ParseRFC3339Wide(std::string_view text);

// As ParseRFC3339Wide, and instants outside Time's range (years 1678 to 2261 are safe) are an
// error.
Result<Time> ParseRFC3339(std::string_view text);

// t as RFC 3339 in the process's local time zone (TZ honoured) with the fraction trimmed of
// trailing zeros and left out when zero, "Z" for a zero offset: "2026-03-01T10:00:00.5-03:00".
std::string FormatRFC3339(Time t);

// The same form at a fixed offset east of UTC; FormatRFC3339UTC(t) ends in "Z".
std::string FormatRFC3339(Time t, std::chrono::seconds utc_offset);
std::string FormatRFC3339UTC(Time t);

// The same forms for any instant; a year outside 0000 to 9999 (possible only through an offset)
// prints with all its digits, and a minus sign before year 0.
std::string FormatRFC3339(WideTime t);
std::string FormatRFC3339UTC(WideTime t);

// Parses "1h30m", "1.5h", "-1s", "300ms", "0": an optional sign and one or more decimal numbers,
// each with a unit (ns, us, µs, μs, ms, s, m, h); only "0" may go without a unit. Overflow of
// the nanosecond range is an error.
Result<Duration> ParseDuration(std::string_view text);

// d in the notation ParseDuration reads, largest unit hours: "1h30m0s", "4320h0m0s", "1m30s",
// "10m0s", "1.5s", "2ms", "1µs", "0s", "-1s".
std::string FormatDuration(Duration d);

// The local-time fields of an instant.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanosecond = 0;
    int weekday = 0;     // 0 = Sunday
    int utc_offset = 0;  // seconds east of UTC
    std::string zone;    // abbreviation, e.g. "-03" or "CET"
};

// t split in the process's local time zone.
LocalTime SplitLocal(Time t);
LocalTime SplitLocal(WideTime t);

// The instant of a local wall-clock time; out-of-range fields are normalised (month 13 is January
// of the next year, day 0 the last day of the previous month). A wall time that a DST change
// repeats or skips resolves as Go's time.Date does: one of the two instants for a repeated time,
// and for a skipped one a time shifted by the size of the change (a midnight that America/Santiago
// skips becomes 23:00 of the previous day).
Time LocalDate(int year,
               int month,
               int day,
               int hour = 0,
               int minute = 0,
               int second = 0,
               std::int64_t nanosecond = 0);

// Local midnight of the day that contains t (through LocalDate, so a midnight that a DST change
// skips resolves as described there).
Time StartOfLocalDay(Time t);

// Local midnight of the first day of the month that contains t.
Time StartOfLocalMonth(Time t);

// The same local wall-clock time years, months and days later by the calendar (Go's AddDate), so
// a step of one day from midnight lands on the next midnight across a 23- or 25-hour DST day.
Time AddLocalDate(Time t, int years, int months, int days);
inline Time AddLocalDays(Time t, int days) { return AddLocalDate(t, 0, 0, days); }

}  // namespace telvora::platform
