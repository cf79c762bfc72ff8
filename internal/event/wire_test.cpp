/*
 * Checks the ingest wire format from both sides: JSON bodies go through DecodeBatch and the
 * resulting records are compared field by field, while records built by hand go through toJson and
 * are compared with exact text. Two tests join the sides by decoding what was just written.
 * Accepted, refused and oversized bodies sit in tables that a loop runs, so a new case is usually
 * one more row. The tests share no mutable state, only the fixed instant kUnix, and the last one
 * covers the JSON form of an Incident.
 */
#include "internal/event/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "internal/event/incident.h"

namespace telvora::event {
namespace {

using monitor::Health;
using platform::FormatRFC3339;
using platform::FormatRFC3339UTC;
using platform::JsonWriter;
using platform::Time;
using platform::TimeFromUnix;

// 2026-09-25T17:47:23Z
constexpr std::int64_t kUnix = 1790358443;

// Works for any type with a WriteJson overload found through its own namespace, which is how
// Event, Ack and Incident share one helper. A writer error is reported as a non-fatal failure, so
// the caller's text comparison still runs and shows what was produced.
template <typename T>
std::string toJson(const T& value) {
    JsonWriter writer;
    WriteJson(writer, value);
    EXPECT_TRUE(writer.status());
    return writer.Take();
}

// Fills every field of the format once, with its key spelled exactly, so a field that is no longer
// decoded shows up here.
TEST(DecodeBatchTest, FullBatch) {
    const auto batch = DecodeBatch(R"({
        "probe": "sede-norte",
        "sent_at": "2026-09-25T17:47:23.5Z",
        "heartbeat": [
            {"source": "s1", "name": "Canal 1", "uri": "udp://239.0.0.1:1234",
             "health": "NO DATA", "mbps": 7.25, "at": "2026-09-25T14:47:23-03:00"}
        ],
        "events": [
            {"kind": "transition", "source": "s1", "name": "Canal 1", "from": "RECEIVING",
             "to": "DEGRADED", "detail": "PCR jitter", "category": "pcr_timing",
             "at": "2026-09-25T17:47:23.000000001Z",
             "metrics": {"mbps": 6, "cc_errors": 18446744073709551615, "lost_estimate": 3}}
        ],
        "machine": {"id": "m-1", "macs": ["aa", "bb"], "source": "dmi"},
        "version": "1.4.2"
    })");
    ASSERT_TRUE(batch) << batch.error().Text();
    EXPECT_EQ(batch->probe, "sede-norte");
    // The fraction .5 becomes 500,000,000 nanoseconds on top of the whole second.
    EXPECT_EQ(batch->sent_at, TimeFromUnix(kUnix, 500'000'000));
    EXPECT_EQ(batch->version, "1.4.2");

    ASSERT_EQ(batch->heartbeat.size(), 1u);
    const StreamState& state = batch->heartbeat[0];
    EXPECT_EQ(state.source_id, "s1");
    EXPECT_EQ(state.name, "Canal 1");
    EXPECT_EQ(state.uri, "udp://239.0.0.1:1234");
    EXPECT_EQ(state.health, "NO DATA");
    EXPECT_DOUBLE_EQ(state.mbps, 7.25);
    // 14:47:23 at offset -03:00 is 17:47:23 UTC, the same instant as kUnix. Ignoring the offset
    // would put it three hours early.
    EXPECT_EQ(state.at, TimeFromUnix(kUnix));

    ASSERT_EQ(batch->events.size(), 1u);
    const Event& event = batch->events[0];
    // The id belongs to the hub, so decoding leaves it at zero.
    EXPECT_EQ(event.id, 0);
    EXPECT_EQ(event.kind_name, "transition");
    EXPECT_EQ(event.kind, Kind::kTransition);
    EXPECT_EQ(event.source_id, "s1");
    EXPECT_EQ(event.name, "Canal 1");
    EXPECT_EQ(event.from_name, "RECEIVING");
    // The body carries only the name; the number beside it proves that decoding looked the name
    // up, since the default would be kConnecting.
    EXPECT_EQ(event.from, Health::kReceiving);
    EXPECT_EQ(event.to_name, "DEGRADED");
    EXPECT_EQ(event.to, Health::kDegraded);
    EXPECT_EQ(event.detail, "PCR jitter");
    EXPECT_EQ(event.category, "pcr_timing");
    // A single nanosecond must survive. At this date a double holding seconds would lose it.
    EXPECT_EQ(event.at, TimeFromUnix(kUnix, 1));
    EXPECT_DOUBLE_EQ(event.metrics.mbps, 6);
    // The largest 64-bit value is a guard against parsing counters through a double, which would
    // round 18446744073709551615 up to 2^64.
    EXPECT_EQ(event.metrics.cc_errors, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(event.metrics.lost_estimate, 3u);

    ASSERT_TRUE(batch->machine.has_value());
    EXPECT_EQ(batch->machine->id, "m-1");
    EXPECT_EQ(batch->machine->macs, (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(batch->machine->source, "dmi");
}

// Each row pairs a body with its own check. An ASSERT inside a check returns from that lambda
// only, so the loop moves on to the next row.
TEST(DecodeBatchTest, AcceptedBodies) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::function<void(const Batch&)> check;
    };
    const Case cases[] = {
        {"keys match case-insensitively",
         R"({"PROBE":"p","Heartbeat":[{"SOURCE":"s","Health":"DOWN"}],
             "EVENTS":[{"Kind":"scte35","TO":"DOWN","Metrics":{"CC_ERRORS":4}}],
             "Machine":{"Source":"x"}})",
         [](const Batch& batch) {
             EXPECT_EQ(batch.probe, "p");
             ASSERT_EQ(batch.heartbeat.size(), 1u);
             EXPECT_EQ(batch.heartbeat[0].source_id, "s");
             // Folding applies to keys only. Values such as health and kind names are kept and
             // matched as sent, as the "Receiving" and "Stop" row further down shows.
             EXPECT_EQ(batch.heartbeat[0].health, "DOWN");
             ASSERT_EQ(batch.events.size(), 1u);
             EXPECT_EQ(batch.events[0].kind, Kind::kScte35);
             EXPECT_EQ(batch.events[0].to, Health::kDown);
             EXPECT_EQ(batch.events[0].metrics.cc_errors, 4u);
             ASSERT_TRUE(batch.machine);
             EXPECT_EQ(batch.machine->source, "x");
         }},
        {"an exact key wins over a folded one, in either order",
         R"({"Probe":"folded","probe":"exact","version":"exact","VERSION":"folded"})",
         [](const Batch& batch) {
             // The two pairs come in opposite orders: the exact "probe" is second, the exact
             // "version" first. A decoder that simply kept the first or the last match would get
             // one of them wrong.
             EXPECT_EQ(batch.probe, "exact");
             EXPECT_EQ(batch.version, "exact");
         }},
        {"unknown keys are ignored",
         R"({"probe":"p","extra":{"deep":[1,{"x":null}]},"events":[{"unknown":-1.5,"kind":"stop"}]})",
         [](const Batch& batch) {
             EXPECT_EQ(batch.probe, "p");
             ASSERT_EQ(batch.events.size(), 1u);
             // The unknown key holds -1.5, which a counter would refuse; an ignored key is not
             // checked for type either.
             EXPECT_EQ(batch.events[0].kind, Kind::kStop);
         }},
        {"missing keys leave zero values", R"({})",
         [](const Batch& batch) {
             EXPECT_EQ(batch.probe, "");
             EXPECT_EQ(batch.sent_at, Time{});
             EXPECT_TRUE(batch.heartbeat.empty());
             EXPECT_TRUE(batch.events.empty());
             EXPECT_FALSE(batch.machine.has_value());
             EXPECT_EQ(batch.version, "");
         }},
        {"nulls leave zero values",
         R"({"probe":null,"sent_at":null,"heartbeat":null,"events":[null],"machine":null})",
         [](const Batch& batch) {
             EXPECT_EQ(batch.probe, "");
             EXPECT_TRUE(batch.heartbeat.empty());
             // A null list is empty, but a null inside a list still counts as one entry and
             // becomes a record of zero values, so positions in the list are kept.
             ASSERT_EQ(batch.events.size(), 1u);
             EXPECT_EQ(batch.events[0].kind, Kind::kTransition);
             EXPECT_EQ(batch.events[0].at, Time{});
             EXPECT_FALSE(batch.machine.has_value());
         }},
        {"an event without kind is a transition, unknown names fall back",
         R"({"events":[{"source":"s","from":"UNKNOWN","to":"Receiving"},{"kind":"Stop"}]})",
         [](const Batch& batch) {
             ASSERT_EQ(batch.events.size(), 2u);
             EXPECT_EQ(batch.events[0].kind, Kind::kTransition);
             // A nameless event has to stay a change of state; if it fell among the informational
             // kinds it would be treated as a mere marker.
             EXPECT_FALSE(Informational(batch.events[0].kind));
             EXPECT_EQ(batch.events[0].from, Health::kConnecting);
             EXPECT_EQ(batch.events[0].to, Health::kConnecting);
             // The name keeps the text as sent even though its number fell back to kConnecting, so
             // the two can disagree for an unknown name.
             EXPECT_EQ(batch.events[0].to_name, "Receiving");
             EXPECT_EQ(batch.events[1].kind, Kind::kTransition);
             EXPECT_EQ(batch.events[1].kind_name, "Stop");
         }},
        {"a machine with only a source is present with an empty id",
         R"({"machine":{"source":"x"}})",
         [](const Batch& batch) {
             ASSERT_TRUE(batch.machine.has_value());
             // An empty id does not make the machine absent. Code that reads the id has to allow
             // for that.
             EXPECT_EQ(batch.machine->id, "");
             EXPECT_TRUE(batch.machine->macs.empty());
             EXPECT_EQ(batch.machine->source, "x");
         }},
        {"an empty machine is present", R"({"machine":{}})",
         [](const Batch& batch) { EXPECT_TRUE(batch.machine.has_value()); }},
        {"anything after the first value is ignored", R"({"probe":"p"} {"probe":"q"} garbage {)",
         [](const Batch& batch) { EXPECT_EQ(batch.probe, "p"); }},
        {"times of any year; digits below a nanosecond are dropped",
         R"({"sent_at":"0001-01-01T00:00:00Z",
             "heartbeat":[{"at":"9999-12-31T23:59:59.9999999999Z"}],
             "events":[{"at":"1066-10-14T09:00:00.123456789123+01:00"}]})",
         [](const Batch& batch) {
             // Nanoseconds since 1970 in 64 bits reach only from about 1677 to 2262, so none of
             // these three dates would fit in such a count. They are compared as UTC text, which
             // also makes the expected values readable.
             EXPECT_EQ(FormatRFC3339UTC(batch.sent_at), "0001-01-01T00:00:00Z");
             ASSERT_EQ(batch.heartbeat.size(), 1u);
             // Ten nines are cut to nine. Rounding would instead carry into the year 10000, which
             // RFC 3339 cannot write with its four-digit year.
             EXPECT_EQ(FormatRFC3339UTC(batch.heartbeat[0].at), "9999-12-31T23:59:59.999999999Z");
             ASSERT_EQ(batch.events.size(), 1u);
             // 09:00 at +01:00 is 08:00 UTC, and of the twelve digits .123456789123 the last three
             // are dropped.
             EXPECT_EQ(FormatRFC3339UTC(batch.events[0].at), "1066-10-14T08:00:00.123456789Z");
             // Written and read again, the times come back unchanged.
             auto again = DecodeBatch(toJson(batch));
             ASSERT_TRUE(again) << again.error().Text();
             EXPECT_EQ(again->sent_at, batch.sent_at);
             EXPECT_EQ(again->heartbeat[0].at, batch.heartbeat[0].at);
             EXPECT_EQ(again->events[0].at, batch.events[0].at);
         }},
        {"lone surrogate escapes read as U+FFFD, pairs and escaped backslashes as sent",
         R"({"probe":"a\ud800b","version":"\udc00","events":[{"name":"\\ud800",
             "detail":"\ud83d\ude00 \ud800\ud800\"\ud83d"}]})",
         [](const Batch& batch) {
             EXPECT_EQ(batch.probe, "a\uFFFDb");
             EXPECT_EQ(batch.version, "\uFFFD");
             ASSERT_EQ(batch.events.size(), 1u);
             EXPECT_EQ(batch.events[0].name, "\\ud800");
             // The valid pair d83d de00 joins into U+1F600, while two high halves in a row give
             // one U+FFFD each. The escaped quote and the lone half right before the closing quote
             // check that replacing does not swallow what follows.
             EXPECT_EQ(batch.events[0].detail, "\U0001F600 \uFFFD\uFFFD\"\uFFFD");
         }},
        {"a NUL in any text becomes U+FFFD, the rest of the text kept",
         R"({"probe":"a\u0000b","version":"\u0000","machine":{"id":"m\u0000","macs":["\u0000x"]},
             "heartbeat":[{"source":"s\u0000\u0000t","uri":"udp://\u0000"}],
             "events":[{"kind":"stop\u0000","detail":"d\u0000e","category":"c\u0000"}]})",
         [](const Batch& batch) {
             EXPECT_EQ(batch.probe, "a\uFFFDb");
             EXPECT_EQ(batch.version, "\uFFFD");
             ASSERT_TRUE(batch.machine);
             EXPECT_EQ(batch.machine->id, "m\uFFFD");
             EXPECT_EQ(batch.machine->macs, std::vector<std::string>{"\uFFFDx"});
             ASSERT_EQ(batch.heartbeat.size(), 1u);
             // Two NULs in a row give two replacements; runs are not merged.
             EXPECT_EQ(batch.heartbeat[0].source_id, "s\uFFFD\uFFFDt");
             EXPECT_EQ(batch.heartbeat[0].uri, "udp://\uFFFD");
             ASSERT_EQ(batch.events.size(), 1u);
             EXPECT_EQ(batch.events[0].kind_name, "stop\uFFFD");
             EXPECT_EQ(batch.events[0].kind, Kind::kTransition);
             EXPECT_EQ(batch.events[0].detail, "d\uFFFDe");
             EXPECT_EQ(batch.events[0].category, "c\uFFFD");
         }},
        {"integer rate and zero counters",
         R"({"heartbeat":[{"mbps":5}],"events":[{"metrics":{"mbps":0,"cc_errors":0}}]})",
         [](const Batch& batch) {
             ASSERT_EQ(batch.heartbeat.size(), 1u);
             // A rate written without a decimal point is accepted; only the counters insist on
             // integer form.
             EXPECT_DOUBLE_EQ(batch.heartbeat[0].mbps, 5);
         }},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure below, including those raised inside the check.
        SCOPED_TRACE(c.name);
        const auto batch = DecodeBatch(c.body);
        // Leaves the whole test on a refused body, so the next line never dereferences a result
        // without a value; the rows after it are then not run.
        ASSERT_TRUE(batch) << batch.error().Text();
        c.check(*batch);
    }
}

TEST(DecodeBatchTest, RefusedBodies) {
    struct Case {
        std::string_view name;
        std::string_view body;
    };
    // Each row spoils one thing. 1e3 equals 1000 but is refused for its exponent form, and
    // 18446744073709551616 is one above the largest 64-bit counter. The last row shows that one
    // bad entry refuses the whole batch, good entries included.
    const Case cases[] = {
        {"empty", ""},
        {"blank", " \n\t"},
        {"malformed", R"({"probe":)"},
        {"unterminated", R"({"probe":"p")"},
        {"a list at the top", "[]"},
        {"a text at the top", R"("batch")"},
        {"negative counter", R"({"events":[{"metrics":{"cc_errors":-1}}]})"},
        {"fractional counter", R"({"events":[{"metrics":{"cc_errors":1.5}}]})"},
        {"counter in exponent form", R"({"events":[{"metrics":{"lost_estimate":1e3}}]})"},
        {"counter as text", R"({"events":[{"metrics":{"cc_errors":"5"}}]})"},
        {"counter beyond 64 bits",
         R"({"events":[{"metrics":{"cc_errors":18446744073709551616}}]})"},
        {"rate as text", R"({"heartbeat":[{"mbps":"7"}]})"},
        {"time without T", R"({"sent_at":"2026-09-25 17:47:23Z"})"},
        {"time without zone", R"({"heartbeat":[{"at":"2026-09-25T17:47:23"}]})"},
        {"time as a word", R"({"events":[{"at":"yesterday"}]})"},
        {"time as a number", R"({"events":[{"at":1790358443}]})"},
        {"text where the heartbeat list belongs", R"({"heartbeat":"s1"})"},
        {"object where the event list belongs", R"({"events":{"kind":"stop"}})"},
        {"text where the mac list belongs", R"({"machine":{"macs":"aa:bb"}})"},
        {"number inside the mac list", R"({"machine":{"macs":["aa",1]}})"},
        {"number where a record belongs", R"({"heartbeat":[1]})"},
        {"text where the machine belongs", R"({"machine":"m-1"})"},
        {"text where metrics belong", R"({"events":[{"metrics":"none"}]})"},
        {"number where a text belongs", R"({"probe":5})"},
        {"number where a health name belongs", R"({"heartbeat":[{"health":2}]})"},
        {"bool where a kind name belongs", R"({"events":[{"kind":true}]})"},
        {"bad entry after good ones", R"({"events":[{"kind":"stop"},{"to":4}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = DecodeBatch(c.body);
        ASSERT_FALSE(batch);
        // Only the error's identity is compared, so the reason in its text can change freely.
        EXPECT_TRUE(platform::Is(batch.error(), ErrInvalidBatch)) << batch.error().Text();
    }
}

// A body of tiny entries would decode into millions of records: past the bounds it is refused
// before anything is built, and up to them it decodes.
TEST(DecodeBatchTest, EntriesAndValuesAreBounded) {
    // Joins count copies of item with commas: "{}" three times gives "{},{},{}", 8 characters out
    // of the 9 reserved.
    const auto repeated = [](std::string_view item, std::size_t count) {
        std::string list;
        list.reserve(count * (item.size() + 1));
        for (std::size_t index = 0; index < count; ++index) {
            list.append(index > 0 ? "," : "").append(item);
        }
        return list;
    };
    struct Case {
        std::string_view name;
        // Owns its text, unlike the tables above: these bodies are concatenated at run time, and a
        // view would outlive the temporary string.
        std::string body;
        bool refused;
    };
    // The mixed row sends 50,000 heartbeats and 50,001 events, each list under the bound but
    // 100,001 together. The last row has no entries at all: 2,001 lists of 1,000 zeros make over
    // 2,001,000 values, past kMaxBatchValues even though the key is unknown.
    const Case cases[] = {
        {"events up to the bound", R"({"events":[)" + repeated("{}", kMaxBatchEntries) + "]}",
         false},
        {"one event too many", R"({"events":[)" + repeated("{}", kMaxBatchEntries + 1) + "]}",
         true},
        {"null entries count", R"({"Events":[)" + repeated("null", kMaxBatchEntries + 1) + "]}",
         true},
        {"heartbeat and events together",
         R"({"heartbeat":[)" + repeated("{}", kMaxBatchEntries / 2) + R"(],"events":[)" +
             repeated("{}", kMaxBatchEntries / 2 + 1) + "]}",
         true},
        {"values under an unknown key",
         R"({"extra":[)" + repeated(R"([)" + repeated("0", 1000) + "]", 2001) + "]}", true},
    };
    for (const Case& c : cases) {
        const auto batch = DecodeBatch(c.body);
        if (!c.refused) {
            ASSERT_TRUE(batch) << c.name << ": " << batch.error().Text();
            // Holds for the one accepted row, whose entries are all events. Another accepted row
            // would need exactly kMaxBatchEntries events or its own expected count.
            EXPECT_EQ(batch->events.size(), kMaxBatchEntries) << c.name;
            continue;
        }
        ASSERT_FALSE(batch) << c.name;
        EXPECT_TRUE(platform::Is(batch.error(), ErrTooManyEntries)) << c.name;
        // The narrower error must also match the general one, so a caller that tests only for
        // ErrInvalidBatch still catches oversized batches.
        EXPECT_TRUE(platform::Is(batch.error(), ErrInvalidBatch)) << c.name;
    }
}

TEST(DecodeBatchTest, ErrorNamesTheField) {
    const auto batch = DecodeBatch(R"({"events":[{"metrics":{"cc_errors":-1}}]})");
    ASSERT_FALSE(batch);
    // Searches for the key alone, leaving the rest of the message free to change.
    EXPECT_NE(batch.error().Text().find("cc_errors"), std::string::npos) << batch.error().Text();
}

// The number stays kRemove throughout; only the name changes between the calls.
TEST(KindOfTest, NameFirstThenNumber) {
    Event event;
    event.kind = Kind::kRemove;
    EXPECT_EQ(KindOf(event), Kind::kRemove);
    event.kind_name = "scte35";
    EXPECT_EQ(KindOf(event), Kind::kScte35);
    event.kind_name = "bogus";
    // An unknown name does not fall back to the number: the result is kTransition although kind
    // still says kRemove.
    EXPECT_EQ(KindOf(event), Kind::kTransition);
}

TEST(WireJsonTest, EventNeverCarriesHubFields) {
    Event event;
    // The id, kind and healths get values other than their defaults so that any of them leaking
    // into the JSON would change the text.
    event.id = 42;
    event.kind = Kind::kStop;
    event.from = Health::kDown;
    event.to = Health::kReceiving;
    event.source_id = "s1";
    event.at = TimeFromUnix(kUnix, 250'000'000);
    // The expected time comes from the formatter itself, so the comparison checks where the time
    // is written, not how it is formatted.
    const std::string at = FormatRFC3339(event.at);
    // The keys kind, from and to are written even when empty, whereas name, detail and category
    // are left out. The numeric kind and healths do not fill in for the blank names.
    EXPECT_EQ(toJson(event), R"({"kind":"","source":"s1","from":"","to":"","at":")" + at +
                                 R"(","metrics":{"mbps":0,"cc_errors":0,"lost_estimate":0}})");

    event.kind_name = "transition";
    event.name = "Canal <1>";
    event.from_name = "DOWN";
    event.to_name = "RECEIVING";
    event.detail = "back";
    event.category = "signal_loss";
    event.metrics = {.mbps = 7.5, .cc_errors = 3, .lost_estimate = 9};
    EXPECT_EQ(toJson(event),
              R"({"kind":"transition","source":"s1","name":"Canal \u003c1\u003e","from":"DOWN",)"
              R"("to":"RECEIVING","detail":"back","category":"signal_loss","at":")" +
                  at + R"(","metrics":{"mbps":7.5,"cc_errors":3,"lost_estimate":9}})");
}

TEST(WireJsonTest, OmittedWhenEmpty) {
    const Time at = TimeFromUnix(kUnix);
    const std::string at_text = FormatRFC3339(at);

    Machine machine;
    machine.source = "dmi";
    // For a machine, source is the key that is written regardless; id and macs appear once they
    // have content.
    EXPECT_EQ(toJson(machine), R"({"source":"dmi"})");
    machine.id = "m";
    machine.macs = {"aa", "bb"};
    EXPECT_EQ(toJson(machine), R"({"id":"m","macs":["aa","bb"],"source":"dmi"})");

    StreamState state;
    state.source_id = "s";
    state.health = "DOWN";
    state.at = at;
    // A rate of zero is a measurement, not an empty field, so mbps stays while name and uri are
    // dropped.
    EXPECT_EQ(toJson(state),
              R"({"source":"s","health":"DOWN","mbps":0,"at":")" + at_text + R"("})");
    state.name = "n";
    state.uri = "srt://h:1";
    state.mbps = 1.5;
    EXPECT_EQ(toJson(state), R"({"source":"s","name":"n","uri":"srt://h:1","health":"DOWN",)"
                             R"("mbps":1.5,"at":")" +
                                 at_text + R"("})");

    Batch batch;
    batch.probe = "p";
    batch.sent_at = at;
    // Empty lists in a batch are written as [], unlike the null of an empty Ack below.
    EXPECT_EQ(toJson(batch),
              R"({"probe":"p","sent_at":")" + at_text + R"(","heartbeat":[],"events":[]})");
    // Presence is decided by the optional, not by its content: a blank Machine is still written,
    // and reading it back gives a present machine again.
    batch.machine = Machine();
    batch.version = "1.0";
    EXPECT_EQ(toJson(batch), R"({"probe":"p","sent_at":")" + at_text +
                                 R"(","heartbeat":[],"events":[],"machine":{"source":""},)"
                                 R"("version":"1.0"})");

    Ack ack;
    EXPECT_EQ(toJson(ack), R"({"accepted":null})");
    ack.accepted = {1, -2};
    EXPECT_EQ(toJson(ack), R"({"accepted":[1,-2]})");
}

TEST(WireJsonTest, BatchRoundTrip) {
    Batch batch;
    batch.probe = "p";
    batch.sent_at = TimeFromUnix(kUnix, 123'456'789);
    StreamState state;
    state.source_id = "s";
    state.health = "STALLED";
    state.mbps = 2.5;
    state.at = TimeFromUnix(kUnix);
    batch.heartbeat.push_back(state);
    Event event;
    // Only the names are set. The numeric kind and healths keep their defaults here, so the
    // decoded event is meant to differ from this one in those fields.
    event.kind_name = "audio_silence";
    event.source_id = "s";
    event.to_name = "DEGRADED";
    event.at = TimeFromUnix(kUnix, 1);
    event.metrics.cc_errors = 12;
    batch.events.push_back(event);
    batch.machine = Machine();
    batch.machine->id = "m";
    batch.machine->macs = {"aa"};
    batch.machine->source = "dmi";
    batch.version = "2.0";

    const auto decoded = DecodeBatch(toJson(batch));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(decoded->sent_at, batch.sent_at);
    ASSERT_EQ(decoded->heartbeat.size(), 1u);
    EXPECT_EQ(decoded->heartbeat[0].health, "STALLED");
    EXPECT_EQ(decoded->heartbeat[0].at, TimeFromUnix(kUnix));
    ASSERT_EQ(decoded->events.size(), 1u);
    // The source event's own kind is still kTransition; this value can only have come from the
    // name that travelled.
    EXPECT_EQ(decoded->events[0].kind, Kind::kAudioSilence);
    EXPECT_EQ(decoded->events[0].to, Health::kDegraded);
    EXPECT_EQ(decoded->events[0].at, TimeFromUnix(kUnix, 1));
    EXPECT_EQ(decoded->events[0].metrics.cc_errors, 12u);
    ASSERT_TRUE(decoded->machine);
    EXPECT_EQ(decoded->machine->macs, (std::vector<std::string>{"aa"}));
    EXPECT_EQ(decoded->version, "2.0");
}

TEST(IncidentJsonTest, OpenAndClosed) {
    Incident incident;
    incident.source_id = "s1";
    incident.cause = Health::kDegraded;
    incident.cause_name = "DEGRADED";
    incident.opened_at = TimeFromUnix(kUnix, 500'000'000);
    const std::string opened = FormatRFC3339(incident.opened_at);
    // Unlike an event, an incident writes its id, even when it is 0. While it is open closed_at is
    // left out, but outage is written as false.
    EXPECT_EQ(toJson(incident), R"({"id":0,"source":"s1","cause":"DEGRADED","opened_at":")" +
                                    opened + R"(","outage":false})");

    incident.name = "Canal 1";
    incident.detail = "PCR jitter";
    incident.category = "pcr_timing";
    // Setting the optional is what makes closed_at appear, and it must be set before the expected
    // text below dereferences it.
    incident.closed_at = TimeFromUnix(kUnix + 60);
    incident.outage = true;
    EXPECT_EQ(toJson(incident),
              R"({"id":0,"source":"s1","name":"Canal 1","cause":"DEGRADED","detail":"PCR jitter",)"
              R"("category":"pcr_timing","opened_at":")" +
                  opened + R"(","closed_at":")" + FormatRFC3339(*incident.closed_at) +
                  R"(","outage":true})");
}

}  // namespace
}  // namespace telvora::event
