/*
 * This code converts between instants, RFC 3339 text, duration text and local calendar fields. An
 * instant is either one 64-bit nanosecond count or a wider pair of seconds and nanoseconds, and
 * both are reduced to the same pair before they are formatted or split. From there floor division
 * yields a day number and a second of the day, and the day number becomes a civil date. Parsing
 * runs the other way and builds the wide form first, which is range-checked before it is narrowed.
 * The local functions look up the zone offset anew for the instant at hand, and the calendar
 * functions split an instant, change its fields and rebuild it.
 */
#include "internal/platform/times.h"

#include <array>
#include <ctime>
#include <limits>
#include <ostream>

#include "internal/platform/text.h"

namespace telvora::platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division and remainder, so instants before 1970 split into the right day and second.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so one is taken off when there is a remainder and the
    // signs differ: -1 / 86400 is 0, but the floor is -1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
// For a positive b the result lies in 0 to b - 1: second -1 becomes 86399, the last second of the
// day before.
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian); month may be any value.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Carries surplus months into the year: month 14 of 2023 becomes month 2 of 2024, and month 0
    // becomes December of the year before.
    year += floorDiv(month - 1, 12);
    month = floorMod(month - 1, 12) + 1;
    // Years are counted from March here, which puts the leap day at the very end of the counted
    // year.
    year -= month <= 2 ? 1 : 0;
    // The Gregorian calendar repeats every 400 years, which is 146097 days, so the rest works on a
    // year from 0 to 399.
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    // With March as 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31 for
    // April, 61 for May. The day is simply added, so a day past the end of its month runs on into
    // the next.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01, so the epoch comes out as day 0.
    return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// The inverse of daysFromCivil, again with years that begin in March and eras of 400 years.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const std::int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days so that dividing by 365 gives the year. The last term
    // matters on the final day of an era: day 146096 would otherwise give year 400 instead of 399.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month formula: day 306 gives index 10, which is January, and the next line then
    // finds day 1.
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    // January and February belong to the counted year that began the March before, so the civil
    // year is one higher.
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int daysInMonth(std::int64_t year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The name is an owned copy, because the tm_zone pointer refers to storage of the C library.
struct Zone {
    int offset;  // seconds east of UTC
    std::string name;
};

// The local zone in force at an instant (whole seconds since the epoch).
Zone localZone(std::int64_t unix_seconds) {
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm fields{};
    // Fails when the year does not fit the fields of tm, and UTC is used then.
    if (localtime_r(&seconds, &fields) == nullptr) {
        return {0, "UTC"};
    }
    return {static_cast<int>(fields.tm_gmtoff), fields.tm_zone != nullptr ? fields.tm_zone : ""};
}

// The nanoseconds count forward from the second even before 1970: one nanosecond before the epoch
// is seconds -1 and nanos 999999999.
struct UnixParts {
    std::int64_t seconds;
    std::int64_t nanos;  // 0 to 999999999
};

UnixParts splitUnix(Time t) {
    const std::int64_t count = t.time_since_epoch().count();
    return {floorDiv(count, kNanosPerSecond), floorMod(count, kNanosPerSecond)};
}

UnixParts splitUnix(WideTime t) { return {t.UnixSeconds(), t.Nanos()}; }

// The bounds of WideTime::ToTime: 1900-01-01T00:00:00Z and 2190-01-01T00:00:00Z.
constexpr std::int64_t kFloorSeconds = -2'208'988'800;
constexpr std::int64_t kCeilingSeconds = 6'942'585'600;

// The value must not be negative. Digits are collected lowest first and then written out in
// reverse. The width is a minimum, so a five-digit year keeps all its digits, and the do loop
// makes zero yield one digit.
void appendDigits(std::string& out, std::int64_t value, int width) {
    std::array<char, 24> digits{};
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int pad = length; pad < width; ++pad) {
        out.push_back('0');
    }
    while (length > 0) {
        out.push_back(digits[--length]);
    }
}

std::string formatAt(UnixParts parts, int offset) {
    // Adding the offset lets the local wall time be split as if it were UTC. Offsets are whole
    // seconds, so the nanoseconds stay as they are.
    const std::int64_t local = parts.seconds + offset;
    const std::int64_t days = floorDiv(local, kSecondsPerDay);
    const std::int64_t second_of_day = floorMod(local, kSecondsPerDay);
    const CivilDate date = civilFromDays(days);

    std::string out;
    // The length of a four-digit year form with nine fraction digits and a numeric offset: 19 + 10
    // + 6.
    out.reserve(35);
    if (date.year < 0) {
        out.push_back('-');
    }
    appendDigits(out, date.year < 0 ? -date.year : date.year, 4);
    out.push_back('-');
    appendDigits(out, date.month, 2);
    out.push_back('-');
    appendDigits(out, date.day, 2);
    out.push_back('T');
    appendDigits(out, second_of_day / 3600, 2);
    out.push_back(':');
    appendDigits(out, second_of_day / 60 % 60, 2);
    out.push_back(':');
    appendDigits(out, second_of_day % 60, 2);
    if (parts.nanos != 0) {
        std::string fraction;
        // Padding to nine digits comes before the trailing zeros are cut: 5 gives .000000005 and
        // 500000000 gives .5. The value is not zero here, so a digit remains.
        appendDigits(fraction, parts.nanos, 9);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out.push_back('.');
        out.append(fraction);
    }
    if (offset == 0) {
        out.push_back('Z');
        return out;
    }
    // Whole minutes only, truncated toward zero, as RFC 3339 has no seconds in the offset.
    int minutes = offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    // The sign is already written, so the split works on the magnitude: -12600 seconds is -210
    // minutes and prints as -03:30.
    minutes = minutes < 0 ? -minutes : minutes;
    appendDigits(out, minutes / 60, 2);
    out.push_back(':');
    appendDigits(out, minutes % 60, 2);
    return out;
}

Error badTime(std::string_view text, std::string_view why) {
    return Error::New("parsing time " + Quote(text) + ": " + std::string(why));
}

// Reads exactly width decimal digits at pos.
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
    // The length is tested here, so callers may pass a position near the end of the text. On
    // failure the value may be left unset or half read and must not be used.
    if (pos + width > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

Error badDuration(std::string_view text) {
    return Error::New("time: invalid duration " + Quote(text));
}

LocalTime splitLocal(UnixParts parts) {
    Zone zone = localZone(parts.seconds);
    const std::int64_t local = parts.seconds + zone.offset;
    const std::int64_t days = floorDiv(local, kSecondsPerDay);
    const std::int64_t second_of_day = floorMod(local, kSecondsPerDay);
    const CivilDate date = civilFromDays(days);
    LocalTime out;
    out.year = static_cast<int>(date.year);
    out.month = date.month;
    out.day = date.day;
    out.hour = static_cast<int>(second_of_day / 3600);
    out.minute = static_cast<int>(second_of_day / 60 % 60);
    out.second = static_cast<int>(second_of_day % 60);
    out.nanosecond = parts.nanos;
    // Sunday is 0, so day 0 gives 4, and day -1 gives 3, a Wednesday.
    out.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
    out.utc_offset = zone.offset;
    out.zone = std::move(zone.name);
    return out;
}

}  // namespace

// The nanoseconds may be negative or exceed a second, as they are just added. The seconds must lie
// within about 292 years of 1970 or the product does not fit, so ToTime and ParseRFC3339 bound
// them first.
Time TimeFromUnix(std::int64_t sec, std::int64_t nsec) {
    return Time(Duration(sec * kNanosPerSecond + nsec));
}

WideTime::WideTime(Time t) {
    const UnixParts parts = splitUnix(t);
    seconds_ = parts.seconds;
    nanos_ = static_cast<std::int32_t>(parts.nanos);
}

// Brings any nanosecond count into 0 to 999999999 and moves the rest into the seconds: (0, -1)
// becomes second -1 with 999999999.
WideTime WideTime::FromUnix(std::int64_t seconds, std::int64_t nanos) {
    WideTime t;
    t.seconds_ = seconds + floorDiv(nanos, kNanosPerSecond);
    t.nanos_ = static_cast<std::int32_t>(floorMod(nanos, kNanosPerSecond));
    return t;
}

// Clamps instead of failing. Both bounds are well inside what Time can hold, and a clamped result
// has no nanoseconds.
Time WideTime::ToTime() const {
    if (seconds_ < kFloorSeconds) {
        return TimeFromUnix(kFloorSeconds);
    }
    if (seconds_ >= kCeilingSeconds) {
        return TimeFromUnix(kCeilingSeconds);
    }
    return TimeFromUnix(seconds_, nanos_);
}

Duration operator-(const WideTime& a, const WideTime& b) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    std::int64_t total = 0;
    // The checks run left to right and stop at the first overflow. The result then saturates, with
    // its direction taken from comparing the operands, since the wrapped numbers no longer tell
    // the sign.
    if (__builtin_sub_overflow(a.seconds_, b.seconds_, &seconds) ||
        __builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
        __builtin_add_overflow(nanos, std::int64_t{a.nanos_} - b.nanos_, &total)) {
        return Duration(a < b ? kMin : kMax);
    }
    return Duration(total);
}

std::ostream& operator<<(std::ostream& out, const WideTime& t) {
    return out << FormatRFC3339UTC(t);
}

Result<WideTime> ParseRFC3339Wide(std::string_view text) {
    // 2006-01-02T15:04:05 is fixed width; the fraction and the offset follow.
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The total length is tested before any character is indexed directly. The first readDigits
    // call can precede that test because it checks its own bounds.
    if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
        text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
        !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
        return badTime(text, "not RFC 3339");
    }
    // The month is tested first, as daysInMonth relies on it. A leap second written as 60 is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return badTime(text, "field out of range");
    }
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        // Digits past the ninth are below a nanosecond: dropped, as the time is kept in
        // nanoseconds.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (++digits <= 9) {
                nanos = nanos * 10 + (text[pos] - '0');
            }
            ++pos;
        }
        if (digits == 0) {
            return badTime(text, "not RFC 3339");
        }
        // Scales a short fraction up to nanoseconds: .5 is read as 5 with one digit and multiplied
        // by ten eight times to 500000000.
        for (int scale = digits; scale < 9; ++scale) {
            nanos *= 10;
        }
    }
    int offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int offset_hours = 0;
        int offset_minutes = 0;
        if (!readDigits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() ||
            text[pos + 3] != ':' || !readDigits(text, pos + 4, 2, offset_minutes)) {
            return badTime(text, "not RFC 3339");
        }
        if (offset_hours > 23 || offset_minutes > 59) {
            return badTime(text, "offset out of range");
        }
        offset = (offset_hours * 60 + offset_minutes) * 60 * (text[pos] == '-' ? -1 : 1);
        // Sign, two hour digits, colon and two minute digits.
        pos += 6;
    } else {
        return badTime(text, "not RFC 3339");
    }
    if (pos != text.size()) {
        return badTime(text, "extra text");
    }
    // The text gives local wall time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
    // 10:00Z.
    const std::int64_t seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                                 minute * 60 + second - offset;
    return WideTime::FromUnix(seconds, nanos);
}

Result<Time> ParseRFC3339(std::string_view text) {
    auto wide = ParseRFC3339Wide(text);
    if (!wide) {
        return wide.error();
    }
    // Time counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
    // The last whole second on either side is refused too, because its nanoseconds could carry the
    // count past the limit.
    if (wide->UnixSeconds() >= kMaxSeconds || wide->UnixSeconds() <= -kMaxSeconds) {
        return badTime(text, "out of range");
    }
    return TimeFromUnix(wide->UnixSeconds(), wide->Nanos());
}

std::string FormatRFC3339(Time t) {
    const UnixParts parts = splitUnix(t);
    // The offset is the one in force at the instant being printed, not the current one.
    return formatAt(parts, localZone(parts.seconds).offset);
}

std::string FormatRFC3339(Time t, std::chrono::seconds utc_offset) {
    return formatAt(splitUnix(t), static_cast<int>(utc_offset.count()));
}

std::string FormatRFC3339UTC(Time t) { return formatAt(splitUnix(t), 0); }

std::string FormatRFC3339(WideTime t) {
    const UnixParts parts = splitUnix(t);
    return formatAt(parts, localZone(parts.seconds).offset);
}

std::string FormatRFC3339UTC(WideTime t) { return formatAt(splitUnix(t), 0); }

Result<Duration> ParseDuration(std::string_view text) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative
    // Segments of number and unit are summed as an unsigned magnitude and the sign is applied at
    // the end, which lets the most negative value be parsed.
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (rest == "0") {
        return Duration(0);
    }
    if (rest.empty()) {
        return badDuration(text);
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::uint64_t total = 0;
    while (!rest.empty()) {
        if (!(rest[0] == '.' || isDigit(rest[0]))) {
            return badDuration(text);
        }
        std::uint64_t whole = 0;
        std::size_t pos = 0;
        for (; pos < rest.size() && isDigit(rest[pos]); ++pos) {
            // Tested before multiplying, so the product plus a digit stays within 64 unsigned bits
            // and the test after it is reliable.
            if (whole > kLimit / 10) {
                return badDuration(text);
            }
            whole = whole * 10 + static_cast<std::uint64_t>(rest[pos] - '0');
            if (whole > kLimit) {
                return badDuration(text);
            }
        }
        const bool has_whole = pos > 0;
        // Fraction digits beyond what 63 bits hold are ignored, not an error.
        std::uint64_t fraction = 0;
        double scale = 1;
        bool has_fraction = false;
        if (pos < rest.size() && rest[pos] == '.') {
            ++pos;
            bool overflow = false;
            // Scanning goes on after the fraction is full, so that pos still reaches the unit.
            for (; pos < rest.size() && isDigit(rest[pos]); ++pos) {
                has_fraction = true;
                if (overflow) {
                    continue;
                }
                if (fraction > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                fraction = fraction * 10 + static_cast<std::uint64_t>(rest[pos] - '0');
                scale *= 10;
            }
        }
        // Digits on one side of the point are enough: .5s and 5.s pass, a lone point does not.
        if (!has_whole && !has_fraction) {
            return badDuration(text);
        }
        std::size_t unit_end = pos;
        // The unit runs up to the next digit or point, so 1h30m yields h here and leaves 30m for
        // the next round.
        while (unit_end < rest.size() && rest[unit_end] != '.' && !isDigit(rest[unit_end])) {
            ++unit_end;
        }
        if (unit_end == pos) {
            return Error::New("time: missing unit in duration " + Quote(text));
        }
        const std::string_view unit_name = rest.substr(pos, unit_end - pos);
        rest.remove_prefix(unit_end);
        std::uint64_t unit = 0;
        if (unit_name == "ns") {
            unit = 1;
        } else if (unit_name == "us" || unit_name == "\u00B5s" || unit_name == "\u03BCs") {
            unit = 1'000;
        } else if (unit_name == "ms") {
            unit = 1'000'000;
        } else if (unit_name == "s") {
            unit = 1'000'000'000;
        } else if (unit_name == "m") {
            unit = 60'000'000'000;
        } else if (unit_name == "h") {
            unit = 3'600'000'000'000;
        } else {
            return Error::New("time: unknown unit " + Quote(unit_name) + " in duration " +
                              Quote(text));
        }
        // Dividing the limit by the unit tests the product without computing it.
        if (whole > kLimit / unit) {
            return badDuration(text);
        }
        whole *= unit;
        // For 1.5h the fraction is 5 and the scale 10, so 5 * (3.6e12 / 10) adds 1.8e12
        // nanoseconds to the 3.6e12 of the whole hour.
        if (fraction > 0) {
            // A double keeps fractions of an hour exact to the nanosecond.
            whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                                (static_cast<double>(unit) / scale));
            if (whole > kLimit) {
                return badDuration(text);
            }
        }
        total += whole;
        if (total > kLimit) {
            return badDuration(text);
        }
    }
    if (negative) {
        // Negating in unsigned arithmetic also covers a total of 2^63, which has no positive
        // signed form.
        return Duration(static_cast<std::int64_t>(0 - total));
    }
    if (total > kLimit - 1) {
        return badDuration(text);
    }
    return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
    // Built right to left in a fixed buffer, as the largest value needs 25 bytes.
    std::array<char, 32> buf{};
    std::size_t w = buf.size();
    const std::int64_t count = d.count();
    const bool negative = count < 0;
    // The magnitude is taken in unsigned arithmetic because the lowest count cannot be negated as
    // a signed value.
    std::uint64_t u =
        negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

    // Takes the given number of low digits off u and leaves the whole part in it. Zeros at the end
    // are skipped until a nonzero digit appears: 1500000 with precision 6 writes .5 and leaves 1.
    const auto putFraction = [&](int precision) {
        bool printed = false;
        for (int digit = 0; digit < precision; ++digit) {
            const auto value = static_cast<char>(u % 10);
            printed = printed || value != 0;
            if (printed) {
                buf[--w] = static_cast<char>('0' + value);
            }
            u /= 10;
        }
        if (printed) {
            buf[--w] = '.';
        }
    };
    const auto putInt = [&](std::uint64_t value) {
        do {
            buf[--w] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
    };

    if (u < 1'000'000'000) {
        // Under a second the unit shrinks instead: "1.5ms", "2µs", "7ns".
        buf[--w] = 's';
        if (u == 0) {
            return "0s";
        }
        int precision = 0;
        if (u < 1'000) {
            buf[--w] = 'n';
        } else if (u < 1'000'000) {
            precision = 3;
            // The two UTF-8 bytes of the micro sign go in last byte first, since the buffer fills
            // backwards.
            buf[--w] = '\xB5';
            buf[--w] = '\xC2';
        } else {
            precision = 6;
            buf[--w] = 'm';
        }
        putFraction(precision);
        putInt(u);
    } else {
        buf[--w] = 's';
        // This call must come first, as it reduces u from nanoseconds to whole seconds.
        putFraction(9);
        putInt(u % 60);
        u /= 60;
        // Larger units appear when they are needed, but smaller ones are kept even at zero: 5400
        // seconds prints as 1h30m0s. Hours are not turned into days.
        if (u > 0) {
            buf[--w] = 'm';
            putInt(u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                putInt(u);
            }
        }
    }
    if (negative) {
        buf[--w] = '-';
    }
    return std::string(buf.data() + w, buf.size() - w);
}

LocalTime SplitLocal(Time t) { return splitLocal(splitUnix(t)); }

LocalTime SplitLocal(WideTime t) { return splitLocal(splitUnix(t)); }

Time LocalDate(
    int year, int month, int day, int hour, int minute, int second, std::int64_t nanosecond) {
    // Nanoseconds outside one second are carried into the seconds, and the other fields are not
    // range-checked either: they are summed, so hour 25 lands on the next day.
    const std::int64_t carry_seconds = floorDiv(nanosecond, kNanosPerSecond);
    const std::int64_t nanos = floorMod(nanosecond, kNanosPerSecond);
    const std::int64_t local =
        daysFromCivil(year, month, 1) * kSecondsPerDay + (std::int64_t{day} - 1) * kSecondsPerDay +
        std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second + carry_seconds;
    // Take the offset in force at the wall time read as UTC; if that offset puts the instant in
    // another zone period (a DST change lies between), use the offset of that period instead.
    int offset = localZone(local).offset;
    // Suppose the offset goes from +1 to +2 hours at 01:00Z. Wall time 01:30 read as UTC finds +2,
    // which points to 23:30Z the day before, where +1 holds, so the result is 00:30Z.
    if (offset != 0) {
        offset = localZone(local - offset).offset;
    }
    return TimeFromUnix(local - offset, nanos);
}

// The date is converted with its own zone lookup rather than by subtracting the time of day, since
// the offset may have changed between midnight and t.
Time StartOfLocalDay(Time t) {
    const LocalTime local = SplitLocal(t);
    return LocalDate(local.year, local.month, local.day);
}

Time StartOfLocalMonth(Time t) {
    const LocalTime local = SplitLocal(t);
    return LocalDate(local.year, local.month, 1);
}

// Keeps the wall-clock time, so adding a day across a DST change may move the instant by 23 or 25
// hours. Overlong dates roll over: January 31 plus one month is February 31, which becomes March
// 3, or March 2 in a leap year.
Time AddLocalDate(Time t, int years, int months, int days) {
    const LocalTime local = SplitLocal(t);
    return LocalDate(local.year + years, local.month + months, local.day + days, local.hour,
                     local.minute, local.second, local.nanosecond);
}

}  // namespace telvora::platform
