/*
 * Pins down parsing, formatting and local-calendar arithmetic against fixed instants and strings.
 * mustParse turns RFC 3339 text into the Time under test, and many results are formatted back, so
 * that an expected value shows its date and offset together. ScopedTZ supplies the local zone by
 * changing TZ for the whole process, so it has to exist before the first call that reads the zone,
 * and tests using it cannot share a process with others running at the same time. The named zones
 * need the system's time zone database.
 */
#include "internal/platform/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace telvora::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets the process's zone for one test and puts the previous one back.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* zone) {
        // The text is copied at once: getenv's pointer refers to the environment itself, and the
        // setenv below may invalidate it.
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        setenv("TZ", zone, 1);
        // The C library keeps the zone rules it has loaded; tzset makes it read TZ again.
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
    // Holds nothing when TZ was not set, in which case the destructor removes the variable instead
    // of assigning one.
    std::optional<std::string> previous_;
};

// Returns the epoch after recording a failure. ASSERT_TRUE cannot be used in a function that
// returns a value, so the test goes on and its later comparisons see 1970-01-01T00:00:00Z.
Time mustParse(std::string_view text) {
    auto parsed = ParseRFC3339(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().Text());
    return parsed ? *parsed : Time{};
}

TEST(TimesTest, ParseRFC3339Accepts) {
    struct Case {
        std::string_view in;
        std::int64_t unix_nanos;
    };
    // The offset is subtracted from the written time: 18:30 at +05:30 is 13:00Z. A fraction counts
    // forward from its second even before 1970: 23:59:59 is second -1, and 0.9 s more gives -0.1
    // s, or -100000000 ns.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-03-01T13:00:00Z", 1772370000'000000000},
        {"2026-03-01T10:00:00.5-03:00", 1772370000'500000000},
        {"2026-03-01T18:30:00.123456789+05:30", 1772370000'123456789},
        {"2026-03-01T13:00:00.000000001Z", 1772370000'000000001},
        {"1969-12-31T23:59:59.9Z", -100000000},
        {"2024-02-29T00:00:00Z", 1709164800'000000000},
        {"2026-03-01T13:00:00-00:00", 1772370000'000000000},
        // Digits below a nanosecond are dropped, not rounded.
        {"2026-03-01T13:00:00.1234567899999Z", 1772370000'123456789},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mustParse(c.in).time_since_epoch().count(), c.unix_nanos) << c.in;
    }
}

TEST(TimesTest, ParseRFC3339Rejects) {
    // The entries break the notation or the calendar, except the last two: those are well formed
    // and fail on Time's range alone.
    for (const std::string_view in : {
             "",
             "2026-03-01",
             "2026-03-01T10:00:00",   // no zone
             "2026-03-01 10:00:00Z",  // space for T
             "2026-03-01t10:00:00z",  // lower case
             "2026-3-01T10:00:00Z",
             "2026-03-01T10:00Z",
             "2026-03-01T10:00:00.Z",   // point without digits
             "2026-03-01T10:00:00,5Z",  // comma fraction
             "2026-02-29T00:00:00Z",    // not a leap year
             "2026-04-31T00:00:00Z",
             "2026-13-01T00:00:00Z",
             "2026-03-01T24:00:00Z",
             "2026-03-01T10:60:00Z",
             "2026-03-01T10:00:60Z",  // no leap seconds
             "2026-03-01T10:00:00+24:00",
             "2026-03-01T10:00:00+03:60",
             "2026-03-01T10:00:00+0300",
             "2026-03-01T10:00:00+03",
             "2026-03-01T10:00:00Zjunk",
             "2026-03-01T10:00:00Z ",
             "9999-12-31T23:59:59Z",  // beyond Time's range
             "1066-10-14T09:00:00Z",
         }) {
        EXPECT_FALSE(ParseRFC3339(in)) << in;
    }
}

// Agents may send any RFC 3339 year; what Time cannot hold is kept as a WideTime, printed back
// as it came, and clamped for arithmetic.
TEST(TimesTest, WideTimesCoverEveryYear) {
    struct Case {
        std::string_view in;
        std::int64_t seconds;
        std::int32_t nanos;
        std::string_view utc;
    };
    // Year 0000 is a leap year, so it starts 366 * 86400 = 31622400 seconds before 0001. In the
    // last two rows the offset crosses the year limit: 23:00 at -02:00 is 01:00Z the next day, and
    // midnight at +01:00 is 23:00Z of the day before.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", -62167219200, 0, "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999,
         "9999-12-31T23:59:59.999999999Z"},
        {"1066-10-14T09:00:00.5+01:00", -28502726400, 500000000, "1066-10-14T08:00:00.5Z"},
        {"2026-03-01T13:00:00.0000000019Z", 1772370000, 1, "2026-03-01T13:00:00.000000001Z"},
        // An offset can carry an instant past the four-digit years.
        {"9999-12-31T23:00:00-02:00", 253402304400, 0, "10000-01-01T01:00:00Z"},
        {"0000-01-01T00:00:00+01:00", -62167222800, 0, "-0001-12-31T23:00:00Z"},
    };
    for (const Case& c : cases) {
        auto got = ParseRFC3339Wide(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
        EXPECT_EQ(got->UnixSeconds(), c.seconds) << c.in;
        EXPECT_EQ(got->Nanos(), c.nanos) << c.in;
        EXPECT_EQ(FormatRFC3339UTC(*got), c.utc) << c.in;
    }
    EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));
    EXPECT_FALSE(ParseRFC3339Wide("2026-02-29T00:00:00Z"));

    // Times and wide times compare and subtract across the two types.
    const Time now = mustParse("2026-03-01T13:00:00Z");
    const WideTime zero = *ParseRFC3339Wide("0001-01-01T00:00:00Z");
    const WideTime far = *ParseRFC3339Wide("9999-12-31T23:59:59Z");
    EXPECT_LT(zero, now);
    EXPECT_GT(far, now);
    EXPECT_EQ(WideTime(now), now);
    EXPECT_EQ(WideTime(now).ToTime(), now);
    EXPECT_EQ(now - WideTime(now - seconds(5)), seconds(5));
    EXPECT_EQ(far - zero, Duration::max());
    EXPECT_EQ(zero - far, Duration::min());
    EXPECT_EQ(zero.ToTime(), mustParse("1900-01-01T00:00:00Z"));
    EXPECT_EQ(far.ToTime(), mustParse("2190-01-01T00:00:00Z"));
    // Nanos of -1 borrow a second, giving 9 s and 999999999 ns. Equality compares the stored
    // fields, so an instant must have a single normalised form.
    EXPECT_EQ(WideTime::FromUnix(10, -1), WideTime::FromUnix(9, 999999999));
    {
        ScopedTZ zone("America/Santiago");
        // Santiago is behind UTC, so it is still December 31 there. Only the date part of the text
        // is compared below, which keeps the offset used for so distant a year out of the test.
        const LocalTime local = SplitLocal(far);
        EXPECT_EQ(local.year, 9999);
        EXPECT_EQ(local.month, 12);
        EXPECT_EQ(FormatRFC3339(far).substr(0, 10), "9999-12-31");
    }
}

TEST(TimesTest, FormatRFC3339UsesLocalZoneAndTrimsFraction) {
    const Time t = mustParse("2026-03-01T13:00:00.5Z");
    {
        ScopedTZ zone("America/Santiago");
        EXPECT_EQ(FormatRFC3339(t), "2026-03-01T10:00:00.5-03:00");
        EXPECT_EQ(FormatRFC3339(mustParse("2026-07-01T12:00:00Z")), "2026-07-01T08:00:00-04:00");
    }
    {
        ScopedTZ zone("Europe/Madrid");
        EXPECT_EQ(FormatRFC3339(t), "2026-03-01T14:00:00.5+01:00");
        // The fraction is 500000120 ns; trimming its one trailing zero leaves .50000012.
        EXPECT_EQ(FormatRFC3339(t + nanoseconds(120)), "2026-03-01T14:00:00.50000012+01:00");
    }
    {
        ScopedTZ zone("UTC");
        EXPECT_EQ(FormatRFC3339(t), "2026-03-01T13:00:00.5Z");
    }
    {
        // A zone whose offset is zero prints Z, as Go does, whatever its name.
        ScopedTZ zone("Europe/London");
        EXPECT_EQ(FormatRFC3339(t), "2026-03-01T13:00:00.5Z");
    }
    // The count is -100000000 ns, so the seconds must round down to -1 with 0.9 s left over;
    // rounding toward zero would leave a negative fraction.
    EXPECT_EQ(FormatRFC3339UTC(mustParse("1969-12-31T23:59:59.9Z")), "1969-12-31T23:59:59.9Z");
    EXPECT_EQ(FormatRFC3339(t, -hours(3) - minutes(30)), "2026-03-01T09:30:00.5-03:30");
}

TEST(TimesTest, FormatThenParseRoundTrips) {
    ScopedTZ zone("America/Santiago");
    // The last value is 2026-04-05T03:00:00Z, when Santiago's clocks go from midnight back to
    // 23:00. That hour occurs twice on the wall clock, and only the offset in the text tells the
    // two instants apart.
    for (const std::int64_t nanos :
         {std::int64_t{0}, std::int64_t{1772370000'123456789}, std::int64_t{-1},
          std::int64_t{1775358000'000000000} /* fall-back change */}) {
        const Time t{nanoseconds(nanos)};
        const std::string text = FormatRFC3339(t);
        EXPECT_EQ(mustParse(text), t) << text;
    }
}

TEST(TimesTest, ParseDuration) {
    struct Case {
        std::string_view in;
        Duration want;
    };
    // The micro prefix exists as two look-alike code points, U+00B5 and U+03BC. In the last row
    // 9223372036854775808 fits 64 signed bits only as a negative number, so the sign matters to
    // the overflow check.
    const Case cases[] = {
        {"0", Duration(0)},
        {"-0", Duration(0)},
        {"0s", Duration(0)},
        {"1h30m", minutes(90)},
        {"1.5h", minutes(90)},
        {"90m", minutes(90)},
        {"4320h", hours(4320)},
        {"1m30s", seconds(90)},
        {"-1s", seconds(-1)},
        {"+5s", seconds(5)},
        {"300ms", milliseconds(300)},
        {"1.5\u00B5s", nanoseconds(1500)},
        {"2\u03BCs", nanoseconds(2000)},
        {"3us", nanoseconds(3000)},
        {"10ns", nanoseconds(10)},
        {".5s", milliseconds(500)},
        {"1.s", seconds(1)},
        {"1h1h", hours(2)},
        {"9223372036854775807ns", Duration::max()},
        {"-9223372036854775808ns", Duration::min()},
    };
    for (const Case& c : cases) {
        auto parsed = ParseDuration(c.in);
        ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().Text();
        EXPECT_EQ(*parsed, c.want) << c.in;
    }
    // A sign may stand only at the front. 2562048h is 9223372800000000000 ns, just past the
    // maximum of 9223372036854775807.
    for (const std::string_view in :
         {"", "1", "-", "+", "h", ".s", ".", "1x", "1h 30m", " 1h", "1H", "1h-30m",
          "9223372036854775808ns", "2562048h", "99999999999999999999s"}) {
        EXPECT_FALSE(ParseDuration(in)) << in;
    }
    EXPECT_EQ(ParseDuration("1x").error().Text(), R"(time: unknown unit "x" in duration "1x")");
    EXPECT_EQ(ParseDuration("1").error().Text(), R"(time: missing unit in duration "1")");
}

TEST(TimesTest, FormatDuration) {
    struct Case {
        Duration in;
        std::string_view want;
    };
    // After the largest unit the smaller ones down to seconds follow even when zero, as in 10m0s;
    // below one second a single unit carries the fraction, as in 2.2ms.
    const Case cases[] = {
        {Duration(0), "0s"},
        {nanoseconds(1), "1ns"},
        {nanoseconds(1100), "1.1\u00B5s"},
        {nanoseconds(2200000), "2.2ms"},
        {milliseconds(1500), "1.5s"},
        {seconds(90), "1m30s"},
        {minutes(10), "10m0s"},
        {minutes(90), "1h30m0s"},
        {hours(4320), "4320h0m0s"},
        {hours(4) + nanoseconds(1), "4h0m0.000000001s"},
        {seconds(-1), "-1s"},
        {Duration::max(), "2562047h47m16.854775807s"},
        {Duration::min(), "-2562047h47m16.854775808s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDuration(c.in), c.want);
        auto back = ParseDuration(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(*back, c.in) << c.want;
    }
}

TEST(TimesTest, SplitLocal) {
    ScopedTZ zone("America/Santiago");
    // Three hours behind UTC this is 23:30:15 on February 28, so day, month and weekday all differ
    // from the UTC ones.
    const LocalTime local = SplitLocal(mustParse("2026-03-01T02:30:15.25Z"));
    EXPECT_EQ(local.year, 2026);
    EXPECT_EQ(local.month, 2);
    EXPECT_EQ(local.day, 28);
    EXPECT_EQ(local.hour, 23);
    EXPECT_EQ(local.minute, 30);
    EXPECT_EQ(local.second, 15);
    EXPECT_EQ(local.nanosecond, 250000000);
    EXPECT_EQ(local.weekday, 6);  // Saturday
    EXPECT_EQ(local.utc_offset, -3 * 3600);
    EXPECT_EQ(local.zone, "-03");
}

TEST(TimesTest, CalendarDaysAcrossDST) {
    {
        ScopedTZ zone("Europe/Madrid");
        // The input lies after the change to +02:00, but midnight of that day still had +01:00;
        // the result needs its own offset, not the input's.
        const Time day = StartOfLocalDay(mustParse("2026-03-29T15:00:00+02:00"));
        EXPECT_EQ(FormatRFC3339(day), "2026-03-29T00:00:00+01:00");
        const Time next = AddLocalDays(day, 1);
        EXPECT_EQ(FormatRFC3339(next), "2026-03-30T00:00:00+02:00");
        EXPECT_EQ(next - day, hours(23));

        // From 22:00Z on October 24 to 23:00Z on October 25 is 25 hours.
        const Time autumn = mustParse("2026-10-25T00:00:00+02:00");
        EXPECT_EQ(AddLocalDays(autumn, 1) - autumn, hours(25));
        EXPECT_EQ(AddLocalDays(AddLocalDays(autumn, 1), -1), autumn);
        // A week of days is not seven times 24 hours across the change.
        EXPECT_EQ(FormatRFC3339(AddLocalDays(mustParse("2026-10-20T09:15:00+02:00"), 7)),
                  "2026-10-27T09:15:00+01:00");
    }
    {
        ScopedTZ zone("America/Santiago");
        // Clocks go back at the end of this day, repeating its last hour: 03:00Z on April 4 to
        // 04:00Z on April 5.
        const Time saturday = mustParse("2026-04-04T00:00:00-03:00");
        EXPECT_EQ(FormatRFC3339(AddLocalDays(saturday, 1)), "2026-04-05T00:00:00-04:00");
        EXPECT_EQ(AddLocalDays(saturday, 1) - saturday, hours(25));
        // Santiago skips 2026-09-06 00:00: the day start resolves as Go's time.Date does.
        EXPECT_EQ(FormatRFC3339(StartOfLocalDay(mustParse("2026-09-06T12:00:00-03:00"))),
                  "2026-09-05T23:00:00-04:00");
    }
}

TEST(TimesTest, MonthsAndNormalisation) {
    ScopedTZ zone("America/Santiago");
    // April 1 lies before the change of April 5, hence -03:00 although the input has -04:00.
    EXPECT_EQ(FormatRFC3339(StartOfLocalMonth(mustParse("2026-04-15T12:00:00-04:00"))),
              "2026-04-01T00:00:00-03:00");
    // Just after midnight UTC on the 1st is still the previous month locally.
    EXPECT_EQ(FormatRFC3339(StartOfLocalMonth(mustParse("2026-05-01T02:00:00Z"))),
              "2026-04-01T00:00:00-03:00");
    EXPECT_EQ(FormatRFC3339(LocalDate(2026, 13, 1)), "2027-01-01T00:00:00-03:00");
    EXPECT_EQ(FormatRFC3339(LocalDate(2026, 3, 0)), "2026-02-28T00:00:00-03:00");
    EXPECT_EQ(FormatRFC3339(LocalDate(2026, 1, 1, 0, 0, 0, -1)),
              "2025-12-31T23:59:59.999999999-03:00");
    // February 2026 has 28 days, so day 31 runs three days into March.
    EXPECT_EQ(FormatRFC3339(AddLocalDate(mustParse("2026-01-31T10:00:00-03:00"), 0, 1, 0)),
              "2026-03-03T10:00:00-03:00");  // as Go: February 31 normalises to March 3
    EXPECT_EQ(TimeFromUnix(1772370000, 5).time_since_epoch().count(), 1772370000'000000005);
}

}  // namespace
}  // namespace telvora::platform
