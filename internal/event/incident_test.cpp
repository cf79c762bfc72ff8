/*
 * Checks how event histories become incidents and day summaries, using hand-made events whose
 * times are small second counts. The builders at, transition and marker make the input; the table
 * tests run each named case through DeriveIncidents or SummarizeDay and compare the results in
 * order. Two smaller tests pin what an incident keeps from its opening event and how its duration
 * is measured. Cases share no state, and a trace with the case name tells which row failed.
 */
#include "internal/event/incident.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace telvora::event {
namespace {

using monitor::Health;
using std::chrono::seconds;

platform::Time at(int second) { return platform::Time{} + seconds(second); }

// Fills just the numeric kind and health and leaves kind_name and to_name empty, as records built
// inside the hub may, so these histories carry no names to read either from.
Event transition(std::string source, int second, Health to) {
    Event event;
    event.kind = Kind::kTransition;
    event.source_id = std::move(source);
    event.to = to;
    event.at = at(second);
    return event;
}

// Reuses transition and then overwrites the kind. Stops and removals can leave out the health,
// while the start, audio and SCTE-35 markers are given one to show whether it counts.
Event marker(std::string source, int second, Kind kind, Health to = Health::kConnecting) {
    Event event = transition(std::move(source), second, to);
    event.kind = kind;
    return event;
}

// What a test checks of one incident; closed is empty while the incident is open.
struct Want {
    std::string source;
    Health cause;
    bool outage;
    int opened;
    std::optional<int> closed;
};

// The ASSERT macros return from this function alone, so after a failed one the calling table loop
// still goes on to its next case.
void expectIncidents(const std::vector<Incident>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t index = 0; index < want.size(); ++index) {
        SCOPED_TRACE("incident " + std::to_string(index));
        const Incident& incident = got[index];
        const Want& expected = want[index];
        EXPECT_EQ(incident.id, 0);
        EXPECT_EQ(incident.source_id, expected.source);
        EXPECT_EQ(incident.cause, expected.cause);
        // The events carry no to_name, so the expected text has to come from the numeric health.
        EXPECT_EQ(incident.cause_name, monitor::Name(expected.cause));
        EXPECT_EQ(incident.outage, expected.outage);
        EXPECT_EQ(incident.opened_at, at(expected.opened));
        if (expected.closed) {
            // Must hold before closed_at is dereferenced on the next line.
            ASSERT_FALSE(incident.Open());
            EXPECT_EQ(*incident.closed_at, at(*expected.closed));
        } else {
            EXPECT_TRUE(incident.Open());
        }
    }
}

TEST(DeriveIncidentsTest, Histories) {
    constexpr Health R = Health::kReceiving;
    constexpr Health D = Health::kDegraded;
    constexpr Health S = Health::kStalled;
    constexpr Health X = Health::kDown;
    constexpr Health N = Health::kNoData;
    constexpr Health C = Health::kConnecting;
    // A scoped enum can hold any value of its underlying type, so this cast is well defined and
    // lets a case feed a health given only as a number.
    const Health unknown = static_cast<Health>(7);
    struct Case {
        std::string_view name;
        std::vector<Event> events;
        std::vector<Want> want;
    };
    // Wanted incidents are listed newest opening first. In the stop case, down at 0 opens, the
    // stop at 10 closes it and down at 20 opens another, so the row lists 20 (open) before 0 to
    // 10. No data opens nothing by itself, yet at 20 it turns the degraded incident of 10 into an
    // outage, which degraded at 30 does not undo. With two events at 10, the order passed decides
    // between an incident closed at once and one left open.
    const Case cases[] = {
        {"empty", {}, {}},
        {"quality incident",
         {transition("a", 0, R), transition("a", 10, D), transition("a", 20, R)},
         {{"a", D, false, 10, 20}}},
        {"degraded then down becomes an outage",
         {transition("a", 0, R), transition("a", 10, D), transition("a", 20, X),
          transition("a", 30, R)},
         {{"a", D, true, 10, 30}}},
        {"outage never goes back to false",
         {transition("a", 0, R), transition("a", 10, D), transition("a", 20, N),
          transition("a", 30, D), transition("a", 40, R)},
         {{"a", D, true, 10, 40}}},
        {"no data alone opens nothing",
         {transition("a", 0, R), transition("a", 10, N), transition("a", 20, R)},
         {}},
        {"connecting and unknown open nothing",
         {transition("a", 0, C), transition("a", 10, unknown), transition("a", 20, R)},
         {}},
        {"stalled opens an outage", {transition("a", 5, S)}, {{"a", S, true, 5, std::nullopt}}},
        {"stop closes, a later down opens a new one",
         {transition("a", 0, X), marker("a", 10, Kind::kStop), transition("a", 20, X)},
         {{"a", X, true, 20, std::nullopt}, {"a", X, true, 0, 10}}},
        {"remove closes",
         {transition("a", 0, D), marker("a", 10, Kind::kRemove)},
         {{"a", D, false, 0, 10}}},
        {"boundary without an incident",
         {marker("a", 0, Kind::kStop), marker("a", 10, Kind::kRemove)},
         {}},
        {"second bad state does not open a second incident",
         {transition("a", 0, X), transition("a", 10, D), transition("a", 20, S)},
         {{"a", X, true, 0, std::nullopt}}},
        {"start events open and close like transitions",
         {marker("a", 0, Kind::kStart, X), marker("a", 10, Kind::kStart, R)},
         {{"a", X, true, 0, 10}}},
        {"informational events change nothing",
         {transition("a", 0, R), transition("a", 10, D), marker("a", 15, Kind::kScte35, R),
          marker("a", 16, Kind::kAudioSilence, X), marker("a", 17, Kind::kAudioSilenceEnd, N),
          transition("a", 20, R), marker("a", 25, Kind::kScte35, X)},
         {{"a", D, false, 10, 20}}},
        {"input order does not matter",
         {transition("a", 20, R), transition("a", 0, R), transition("a", 10, D)},
         {{"a", D, false, 10, 20}}},
        {"equal times keep the order passed: closed at once",
         {transition("a", 10, D), transition("a", 10, R)},
         {{"a", D, false, 10, 10}}},
        {"equal times keep the order passed: left open",
         {transition("a", 10, R), transition("a", 10, D)},
         {{"a", D, false, 10, std::nullopt}}},
        {"streams are kept apart and sorted newest first",
         {transition("a", 0, X), transition("b", 20, D), transition("a", 25, D),
          transition("b", 30, R)},
         {{"b", D, false, 20, 30}, {"a", X, true, 0, std::nullopt}}},
        {"a later stream does not close another's incident",
         {transition("b", 0, X), transition("c", 10, R)},
         {{"b", X, true, 0, std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectIncidents(DeriveIncidents(c.events), c.want);
    }
}

// The second event makes the open incident an outage but must not replace its name, detail,
// category or cause, all of which differ here so that a mix-up shows.
TEST(DeriveIncidentsTest, DescriptionComesFromTheOpeningEvent) {
    Event open = transition("a", 10, Health::kDegraded);
    open.name = "Canal 1";
    open.detail = "PCR jitter";
    open.category = "pcr_timing";
    Event worse = transition("a", 20, Health::kDown);
    worse.name = "Canal 1 (renamed)";
    worse.detail = "no signal";
    worse.category = "signal_loss";

    const std::vector<Incident> got = DeriveIncidents({open, worse});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "Canal 1");
    EXPECT_EQ(got[0].detail, "PCR jitter");
    EXPECT_EQ(got[0].category, "pcr_timing");
    EXPECT_EQ(got[0].cause, Health::kDegraded);
    EXPECT_TRUE(got[0].outage);
}

// While open, the incident is measured up to the now passed in: 160 - 100 gives 60 s and 220 - 100
// gives 120 s.
TEST(IncidentTest, Duration) {
    Incident incident;
    incident.opened_at = at(100);
    EXPECT_TRUE(incident.Open());
    EXPECT_EQ(incident.Duration(at(160)), seconds(60));
    EXPECT_EQ(incident.Duration(at(220)), seconds(120));

    // Once closed, now stops mattering: 500 is ignored and 130 - 100 leaves 30 s, with the 5 ns
    // kept to show that nothing is rounded to seconds.
    incident.closed_at = at(130) + std::chrono::nanoseconds(5);
    EXPECT_FALSE(incident.Open());
    EXPECT_EQ(incident.Duration(at(500)), seconds(30) + std::chrono::nanoseconds(5));
}

// A day walked from a start with nothing open, and what an incident open at its start would take
// from it: the first closing event, and every unavailable health before it.
TEST(SummarizeDayTest, Days) {
    constexpr Health R = Health::kReceiving;
    constexpr Health D = Health::kDegraded;
    constexpr Health X = Health::kDown;
    constexpr Health N = Health::kNoData;
    const auto with = [](Event e, std::string category) {
        e.category = std::move(category);
        return e;
    };
    struct Case {
        std::string_view name;
        std::vector<Event> events;
        std::optional<int> first_close;
        bool unavailable;
        std::optional<int> first;  // its opening
        std::optional<int> last;
        std::vector<std::tuple<std::string, std::int64_t, int>> closed;  // category, count, seconds
    };
    // In the last row degraded at 5 opens first and the stop at 10 is the first close; unavailable
    // stays false because down comes only at 20. After that, pcr runs 20 to 30 and 40 to 45, so 2
    // incidents and 15 s, cc runs 50 to 52, and degraded at 60 is left open as last. The incident
    // of 5 is kept out of closed, since one already open as the day began would have absorbed it.
    const Case cases[] = {
        {"empty", {}, std::nullopt, false, std::nullopt, std::nullopt, {}},
        {"one incident open all day",
         {transition("a", 10, D), transition("a", 20, X)},
         std::nullopt,
         true,
         10,
         std::nullopt,
         {}},
        {"no data before the first close: nothing opened, but an open incident becomes an outage",
         {transition("a", 5, N), transition("a", 10, R)},
         10,
         true,
         std::nullopt,
         std::nullopt,
         {}},
        {"the incident before the first close, then two closed and one left open",
         {transition("a", 5, D), marker("a", 10, Kind::kStop), with(transition("a", 20, X), "pcr"),
          transition("a", 30, R), with(transition("a", 40, D), "pcr"), transition("a", 45, R),
          with(transition("a", 50, D), "cc"), transition("a", 52, R), transition("a", 60, D)},
         10,
         false,
         5,
         60,
         {{"pcr", 2, 15}, {"cc", 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IncidentDay day = SummarizeDay(c.events);
        EXPECT_EQ(day.first_close, c.first_close
                                       ? std::optional<platform::WideTime>(at(*c.first_close))
                                       : std::nullopt);
        EXPECT_EQ(day.unavailable, c.unavailable);
        // Both sides become optionals of the opening time, so one comparison covers a missing
        // incident and a wrong time.
        EXPECT_EQ(day.first ? std::optional<platform::WideTime>(day.first->at) : std::nullopt,
                  c.first ? std::optional<platform::WideTime>(at(*c.first)) : std::nullopt);
        EXPECT_EQ(day.last ? std::optional<platform::WideTime>(day.last->at) : std::nullopt,
                  c.last ? std::optional<platform::WideTime>(at(*c.last)) : std::nullopt);
        ASSERT_EQ(day.closed.size(), c.closed.size());
        for (std::size_t index = 0; index < c.closed.size(); ++index) {
            // Compared by position, so pcr, whose first incident closes at 30, must come before
            // cc, which closes at 52.
            EXPECT_EQ(day.closed[index].category, std::get<0>(c.closed[index]));
            EXPECT_EQ(day.closed[index].count, std::get<1>(c.closed[index]));
            EXPECT_EQ(day.closed[index].time, seconds(std::get<2>(c.closed[index])));
        }
    }
}

}  // namespace
}  // namespace telvora::event
