/*
 * Checks uptime figures against small hand-computed histories. Times are whole-second offsets from
 * the clock's epoch, so expected values can be added up from the event list. The first table
 * covers plain windows, the last one the same kind of computation with periods cut out, and the
 * tests between them cover fractions of a second, the conversion to seconds and the degraded
 * ratio.
 */
#include "internal/event/uptime.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace telvora::event {
namespace {

using monitor::Health;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Negative offsets are allowed and give times before the window, as needed for a state that was
// already known at its start.
platform::Time at(int second) { return platform::Time{} + seconds(second); }

// Sets just the three fields the computation reads: kind, to and at. The health before the change
// and the name fields play no part in the figures.
Event transition(int second, Health to, Kind kind = Kind::kTransition) {
    Event event;
    event.kind = kind;
    event.to = to;
    event.at = at(second);
    return event;
}

struct Want {
    double monitored;
    double available;
    double degraded;
    double ratio;
};

TEST(ComputeUptimeTest, Histories) {
    constexpr Health R = Health::kReceiving;
    constexpr Health D = Health::kDegraded;
    constexpr Health X = Health::kDown;
    constexpr Health N = Health::kNoData;
    struct Case {
        std::string_view name;
        std::vector<Event> events;
        int from;
        int to;
        Want want;
    };
    // Each row can be traced by hand. In "no data lowers the ratio" the stream receives for 50 s,
    // has no data for 10 s and receives for 40 s, so 90 of 100 s are available. In "stop to start
    // is not monitored" the segments 0 to 30 and 70 to 100 count, and the 40 s between them enter
    // neither figure.
    const Case cases[] = {
        {"no events", {}, 0, 100, {0, 0, 0, 0}},
        {"state before the window holds throughout",
         {transition(-50, R)},
         0,
         100,
         {100, 100, 0, 1}},
        {"time before the first event is not monitored",
         {transition(40, R)},
         0,
         100,
         {60, 60, 0, 1}},
        {"no data lowers the ratio",
         {transition(0, R), transition(50, N), transition(60, R)},
         0,
         100,
         {100, 90, 0, 0.9}},
        {"degraded counts as available and degraded",
         {transition(0, R), transition(40, D), transition(60, R)},
         0,
         100,
         {100, 100, 20, 1}},
        {"every other health is unavailable",
         {transition(0, Health::kConnecting), transition(10, Health::kStalled), transition(20, X),
          transition(30, static_cast<Health>(7)), transition(40, R)},
         0,
         50,
         {50, 10, 0, 0.2}},
        {"stop to start is not monitored",
         {transition(0, R), transition(30, R, Kind::kStop), transition(70, R, Kind::kStart)},
         0,
         100,
         {60, 60, 0, 1}},
        {"nothing after a final removal",
         {transition(0, X), transition(25, R, Kind::kRemove)},
         0,
         100,
         {25, 0, 0, 0}},
        {"informational events change nothing",
         {transition(0, R), transition(20, X, Kind::kScte35),
          transition(30, N, Kind::kAudioSilence), transition(40, X, Kind::kAudioSilenceEnd)},
         0,
         100,
         {100, 100, 0, 1}},
        {"events after the window are clipped",
         {transition(0, R), transition(150, X)},
         0,
         100,
         {100, 100, 0, 1}},
        {"to equal to from", {transition(0, R)}, 50, 50, {0, 0, 0, 0}},
        {"to before from", {transition(0, R)}, 50, 40, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UptimeStat got = ComputeUptime("a", c.events, at(c.from), at(c.to));
        // Source and window come back as given, even in the rows where to is not after from and
        // the figures are all 0.
        EXPECT_EQ(got.source, "a");
        EXPECT_EQ(got.from, at(c.from));
        EXPECT_EQ(got.to, at(c.to));
        EXPECT_DOUBLE_EQ(got.monitored, c.want.monitored);
        EXPECT_DOUBLE_EQ(got.available, c.want.available);
        EXPECT_DOUBLE_EQ(got.degraded, c.want.degraded);
        EXPECT_DOUBLE_EQ(got.ratio, c.want.ratio);
    }
}

TEST(ComputeUptimeTest, SubsecondSegments) {
    Event receiving = transition(0, Health::kReceiving);
    Event down = transition(0, Health::kDown);
    // The change of health falls inside a second: 1.25 s of 2 s are available, a ratio of 0.625.
    // Rounding segments to whole seconds would give 0.5.
    down.at = at(1) + milliseconds(250);
    const UptimeStat got = ComputeUptime("a", {receiving, down}, at(0), at(2));
    EXPECT_DOUBLE_EQ(got.monitored, 2);
    EXPECT_DOUBLE_EQ(got.available, 1.25);
    EXPECT_DOUBLE_EQ(got.ratio, 0.625);
}

TEST(UptimeStatTest, SecondsAndDegradedRatio) {
    // Whole and fractional parts have to survive together, and a single nanosecond must not
    // vanish.
    EXPECT_DOUBLE_EQ(Seconds(seconds(1234) + nanoseconds(567'890'123)), 1234.567890123);
    EXPECT_DOUBLE_EQ(Seconds(nanoseconds(1)), 1e-9);

    UptimeStat stat;
    stat.monitored = 200;
    stat.degraded = 50;
    EXPECT_DOUBLE_EQ(stat.DegradedRatio(), 0.25);
    // degraded is still 50 here, so this shows that the guard on monitored prevents a division by
    // zero.
    stat.monitored = 0;
    EXPECT_DOUBLE_EQ(stat.DegradedRatio(), 0);
}

TEST(ComputeUptimeExcludingTest, Windows) {
    // RECEIVING for [0, 50), DOWN for [50, 80), DEGRADED from 80 on; analysis window [0, 100).
    const std::vector<Event> events = {transition(0, Health::kReceiving),
                                       transition(50, Health::kDown),
                                       transition(80, Health::kDegraded)};
    const auto window = [](int from, int to) { return Window{at(from), at(to)}; };
    struct Case {
        std::string_view name;
        std::vector<Window> excluded;
        Want want;
    };
    // In "overlapping windows count once" the exclusions merge to 40 to 85, leaving 40 s receiving
    // and 15 s degraded, so all 55 s are available. In "window beyond to leaves no trailing gap" 0
    // to 90 remains: 50 s receiving, 30 s down and 10 s degraded, which makes 60 of 90.
    const Case cases[] = {
        {"nothing excluded", {}, {100, 70, 20, 0.7}},
        {"outage cut out", {window(50, 80)}, {70, 70, 20, 1}},
        {"overlapping windows count once", {window(40, 60), window(55, 85)}, {55, 55, 15, 1}},
        {"window beyond to leaves no trailing gap", {window(90, 500)}, {90, 60, 10, 60.0 / 90}},
        {"window outside the analysis window", {window(200, 300)}, {100, 70, 20, 0.7}},
        {"whole window excluded", {window(-10, 110)}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UptimeStat got = ComputeUptimeExcluding("a", events, at(0), at(100), c.excluded);
        EXPECT_EQ(got.source, "a");
        // The reported window stays the one asked for; exclusions shrink the monitored time, not
        // from and to.
        EXPECT_EQ(got.from, at(0));
        EXPECT_EQ(got.to, at(100));
        EXPECT_DOUBLE_EQ(got.monitored, c.want.monitored);
        EXPECT_DOUBLE_EQ(got.available, c.want.available);
        EXPECT_DOUBLE_EQ(got.degraded, c.want.degraded);
        EXPECT_DOUBLE_EQ(got.ratio, c.want.ratio);
    }
}

}  // namespace
}  // namespace telvora::event
