// The read API over the fake store: the answers' exact JSON, the since and days defaults, the
// stale and tenants rules, and store failures as plain text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hub/web/fixture_for_test.h"
#include "internal/hub/web/json_answer.h"
#include "tests/support/gunzip.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using hub::testing::Serve;
using testing::ApiTest;
using testing::kAdmin;
using testing::kViewer;

using ReadApiTest = ApiTest;

// The body is compared byte for byte, so key order, escaping and the final newline all count.
// Callers write the newline into `body` themselves.
void expectJSON(const platform::http::Response& response, int status, std::string_view body) {
    EXPECT_EQ(response.Status(), status);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.Body(), body);
}

// The rows' JSON objects, comma-separated.
std::string writeRows(const std::vector<pgstore::IncidentRow>& rows) {
    platform::JsonWriter writer;
    writer.BeginArray();
    for (const pgstore::IncidentRow& row : rows) {
        pgstore::WriteJson(writer, row);
    }
    writer.EndArray();
    const std::string array = writer.Take();
    // Drops the array's brackets so a test can splice the rows into a larger expected text. An
    // empty list gives "[]", so the length taken is 0 and the result is an empty string.
    return array.substr(1, array.size() - 2);
}

// Adds the newline to `text` itself, unlike expectJSON, so callers pass the bare message.
void expectText(const platform::http::Response& response, int status, std::string_view text) {
    EXPECT_EQ(response.Status(), status);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.Body(), std::string(text) + "\n");
}

// The admin's answer has no tenant key at all, rather than an empty one, while the viewer's
// carries it between username and role.
TEST_F(ReadApiTest, MeShowsTheTenantOnlyForTenantUsers) {
    expectJSON(call(kAdmin, "GET", "/api/me"), 200, "{\"username\":\"root\",\"role\":\"admin\"}\n");
    // Any method gets the same answer.
    expectJSON(call(kViewer, "DELETE", "/api/me"), 200,
               "{\"username\":\"ana\",\"tenant\":\"acme\",\"role\":\"viewer\"}\n");
}

// Drives windowSince through both handlers that share it. A zero, negative or unreadable span
// falls back to 24h, while one beyond the cap is cut to the cap: 2400h becomes 2160h, not 24h.
// When the parameter is repeated, the first value counts.
TEST_F(ReadApiTest, SinceWindowDefaultsAndCap) {
    struct Case {
        std::string query;
        platform::Duration want;
    };
    const Case cases[] = {
        {"", 24h},
        {"?since=", 24h},
        {"?since=0", 24h},
        {"?since=-1h", 24h},
        {"?since=abc", 24h},
        {"?since=90", 24h},  // a number without a unit is not a span
        {"?since=90m", 90min},
        {"?since=1.5h", 90min},
        {"?since=1h30m", 90min},
        {"?since=168h", 168h},
        {"?since=2160h", 2160h},
        {"?since=2400h", 2160h},
        {"?since=1h&since=5h", 1h},
    };
    for (const Case& c : cases) {
        // The incidents path has no limit here, so it takes the branch that calls ListIncidents
        // directly and not the shared page answer.
        for (const char* path : {"/api/fleet", "/api/incidents"}) {
            const auto response = call(kViewer, "GET", path + c.query);
            EXPECT_EQ(response.Status(), 200) << path << c.query;
            // Exact equality works only because the test clock stands still between the request
            // and this check.
            EXPECT_EQ(store_.last.since, clock_.Now() - c.want) << path << c.query;
            EXPECT_EQ(store_.last.user.Username, "ana") << path << c.query;
        }
    }
}

// The handler compares age > timeout. An age equal to the timeout is therefore still fresh, and
// one nanosecond more is stale.
TEST_F(ReadApiTest, FleetMarksStreamsStaleStrictlyAfterTheTimeout) {
    const platform::Time now = clock_.Now();
    auto stream = [](std::string source, platform::Time updated) {
        pgstore::FleetStream s;
        s.SourceID = std::move(source);
        s.UpdatedAt = updated;
        // Starting from true also shows that the handler clears the flag, not just sets it: the
        // first two rows must come back false.
        s.Stale = true;  // whatever the store says, the handler decides
        return s;
    };
    store_.fleet = {stream("now", now), stream("exact", now - kProbeTimeout),
                    stream("older", now - kProbeTimeout - 1ns)};

    const auto response = call(kAdmin, "GET", "/api/fleet");
    ASSERT_EQ(response.Status(), 200);
    EXPECT_EQ(store_.last.timeout, kProbeTimeout);
    const auto document = parse(response);
    auto fleet = document.Root().Object()->FindArray("fleet");
    // Both levels are checked before the double dereference in the loop below.
    ASSERT_TRUE(fleet && *fleet);
    std::vector<bool> stale;
    for (platform::JsonValue item : **fleet) {
        stale.push_back(*item.Object()->Find("stale")->Bool());
    }
    EXPECT_THAT(stale, ::testing::ElementsAre(false, false, true));
}

// With a zero timeout the test becomes age > 0: the row updated at this very instant has age 0 and
// stays fresh, and the one updated 1ns earlier is stale.
TEST_F(ReadApiTest, FleetWithNoTimeoutCallsEveryEarlierStreamStale) {
    // A second dashboard is built because the timeout is given at construction. It shares the
    // fixture's store and sessions, so the rows set below reach it and the fixture's cookie is
    // accepted.
    Dashboard strict{store_, sessions_, "", platform::Duration::zero(), "v"};
    // Without this, now() would fall back to the system clock and the two ages would no longer be
    // 0 and 1ns.
    strict.SetClock(clock_);
    const auto handler = strict.Handler();
    pgstore::FleetStream current;
    current.UpdatedAt = clock_.Now();
    pgstore::FleetStream earlier;
    earlier.UpdatedAt = clock_.Now() - 1ns;
    store_.fleet = {current, earlier};
    const auto response =
        Serve(handler, {.target = "/api/fleet", .headers = {{"Cookie", cookie(kViewer)}}});
    // "stale" is the last key of a row, so the closing brace ties the match to the end of a row.
    // The EndsWith check then shows that the stale row comes second, in the order the store gave
    // them.
    EXPECT_THAT(response.Body(), ::testing::HasSubstr(R"("stale":false})"));
    EXPECT_THAT(response.Body(), ::testing::EndsWith("\"stale\":true}]}\n"));
}

// Pins the exact text of a row, as the handler builds the object by hand from pieces. With no rows
// the callback never runs, and the opening text and the closing "]}" are sent together as
// {"fleet":[]}.
TEST_F(ReadApiTest, FleetAnswersTheWholeRecordInFieldOrder) {
    expectJSON(call(kViewer, "GET", "/api/fleet"), 200, "{\"fleet\":[]}\n");

    pgstore::FleetStream s{.TenantID = "t1",
                           .Tenant = "acme",
                           .Probe = "enc",
                           .ProbeID = "p1",
                           .SourceID = "udp-1",
                           .Name = "<b>&",
                           .URI = "",
                           .Health = "RECEIVING",
                           .Mbps = 4.5,
                           .UpdatedAt = clock_.Now(),
                           .UptimeRatio = 1,
                           .DegradedRatio = 0.25,
                           .HasUptime = true,
                           .Coverage = 0.5,
                           .OpenIncidents = 1,
                           .OpenQuality = 2,
                           .Maintenance = true,
                           .Stale = false};
    store_.fleet = {s};
    expectJSON(call(kViewer, "GET", "/api/fleet"), 200,
               R"({"fleet":[{"tenant_id":"t1","tenant":"acme","probe":"enc","probe_id":"p1",)"
               R"("source":"udp-1","name":"\u003cb\u003e\u0026","health":"RECEIVING","mbps":4.5,)"
               R"("updated_at":")" +
                   platform::FormatRFC3339(clock_.Now()) +
                   R"(","uptime_ratio":1,"degraded_ratio":0.25,"has_uptime":true,"coverage":0.5,)"
                   R"("open_incidents":1,"open_quality":2,"maintenance":true,"stale":false}]})"
                   "\n");
}

// Out-of-range days are not clamped: 91 gives 7, not 90, unlike the since window. "2.5" fails
// because parseInt demands that the whole text be consumed. "%2B5" arrives as "+5" and the sign is
// dropped, giving 5, but a bare "+5" arrives with a space in front, which from_chars does not
// skip, so it gives 7.
TEST_F(ReadApiTest, TrendDaysDefaultToSevenOutsideOneToNinety) {
    struct Case {
        std::string query;
        int want;
    };
    const Case cases[] = {
        {"", 7},           {"?days=0", 7},   {"?days=91", 7},         {"?days=x", 7},
        {"?days=-3", 7},   {"?days=2.5", 7}, {"?days=1", 1},          {"?days=90", 90},
        {"?days=%2B5", 5}, {"?days=+5", 7},  {"?days=30&days=2", 30},
    };
    for (const Case& c : cases) {
        const auto response = call(kViewer, "GET", "/api/trend" + c.query);
        EXPECT_EQ(response.Status(), 200) << c.query;
        EXPECT_EQ(store_.last.days, c.want) << c.query;
        // The trailing comma closes the number, so "7" cannot match the start of a longer one such
        // as "70".
        EXPECT_THAT(response.Body(),
                    ::testing::HasSubstr("\"days\":" + std::to_string(c.want) + ","))
            << c.query;
    }
}

TEST_F(ReadApiTest, TrendPassesTheAgentAndListsEmptyAgentsAsAnEmptyList) {
    store_.trend.Fleet = {{.Ratio = 0, .Monitored = 0}, {.Ratio = 0.5, .Monitored = 3600}};
    // The handler sets days, then fleet, then agents, yet the text has agents first: JsonMap
    // writes its keys in sorted order. A day with nothing monitored still appears, with both
    // figures at 0, so the list keeps one entry per day given.
    expectJSON(call(kAdmin, "GET", "/api/trend?days=2&probe=p-9"), 200,
               R"({"agents":[],"days":2,"fleet":[{"ratio":0,"monitored_seconds":0},)"
               R"({"ratio":0.5,"monitored_seconds":3600}]})"
               "\n");
    EXPECT_EQ(store_.last.id, "p-9");
    EXPECT_EQ(store_.last.timeout, kProbeTimeout);

    // The agent's day {1, 60} is a ratio of 1 over 60 monitored seconds. The request names no
    // days, hence the 7 expected after the list.
    store_.trend.Agents = {{.Tenant = "acme", .Probe = "enc", .ProbeID = "p-9", .Days = {{1, 60}}}};
    EXPECT_THAT(call(kAdmin, "GET", "/api/trend").Body(),
                ::testing::StartsWith(R"({"agents":[{"tenant":"acme","probe":"enc",)"
                                      R"("probe_id":"p-9","days":[{"ratio":1,)"
                                      R"("monitored_seconds":60}]}],"days":7,)"));
}

TEST_F(ReadApiTest, IncidentsListAndEmptyList) {
    expectJSON(call(kViewer, "GET", "/api/incidents"), 200, "{\"incidents\":[]}\n");
    store_.incidents = {{.Tenant = "acme",
                         .Probe = "enc",
                         .ProbeID = "p1",
                         .SourceID = "udp-1",
                         .Name = "",
                         .Cause = "DOWN",
                         .Outage = true,
                         .Category = "",
                         .Detail = "",
                         .OpenedAt = clock_.Now() - 1h,
                         .ClosedAt = std::nullopt}};
    // Empty name, category and detail leave no key, and neither does a missing ClosedAt: an open
    // incident is known by the absence of its closing time.
    expectJSON(call(kViewer, "GET", "/api/incidents"), 200,
               R"({"incidents":[{"tenant":"acme","probe":"enc","probe_id":"p1","source":"udp-1",)"
               R"("cause":"DOWN","outage":true,"opened_at":")" +
                   platform::FormatRFC3339(clock_.Now() - 1h) + "\"}]}\n");
}

// With a limit the answer holds the newest rows and the figures of the whole window: the count,
// each category's time (open incidents up to now, those opened earlier from the window's start),
// every open incident and the count per agent. Without one, or with a limit that is not a
// positive number, it is the whole list as before.
TEST_F(ReadApiTest, IncidentsPageWithLimit) {
    const platform::Time now = clock_.Now();
    const auto row = [](std::string probe_id, std::string category, platform::Time opened,
                        std::optional<platform::Time> closed) {
        pgstore::IncidentRow incident;
        incident.Tenant = "acme";
        incident.Probe = "enc";
        incident.ProbeID = std::move(probe_id);
        incident.SourceID = "udp-1";
        incident.Cause = "DOWN";
        incident.Outage = true;
        incident.Category = std::move(category);
        incident.OpenedAt = opened;
        if (closed) {
            incident.ClosedAt = *closed;
        }
        return incident;
    };
    // Newest first: one open incident without a category, one closed after an hour, and one still
    // open that began 30h ago, before the 24h window asked for below.
    store_.incidents = {row("p1", "", now - 1h, std::nullopt),
                        row("p2", "pcr_timing", now - 3h, now - 2h),
                        row("p1", "pcr_timing", now - 30h, std::nullopt)};

    const auto page = call(kViewer, "GET", "/api/incidents?since=24h&limit=2");
    ASSERT_EQ(page.Status(), 200);
    // The seconds follow from the rows: pcr_timing has 3600 for the closed hour plus 86400 for the
    // old incident, counted only from the window's start, so 90000. The row with an empty category
    // counts as "degraded", open for 3600. The limit of 2 leaves the third row out of "incidents",
    // but it still appears in "open" and in every figure.
    EXPECT_EQ(page.Body(), R"({"by_probe":{"p1":2,"p2":1},"by_probe_total":2,)"
                           R"("categories":[{"category":"pcr_timing","count":2,"seconds":90000},)"
                           R"({"category":"degraded","count":1,"seconds":3600}],"incidents":[)" +
                               writeRows({store_.incidents[0], store_.incidents[1]}) +
                               R"(],"open":[)" +
                               writeRows({store_.incidents[0], store_.incidents[2]}) +
                               R"(],"open_total":2,"total":3})"
                               "\n");

    // The limit caps every list, the open incidents and the agents' counts too (the agent with
    // the most rows is kept), each with its total: a large fleet's answer stays a page.
    const auto capped = call(kViewer, "GET", "/api/incidents?since=24h&limit=1");
    ASSERT_EQ(capped.Status(), 200);
    // With one row allowed, "open" keeps the newest open incident and by_probe keeps p1, which has
    // two rows against one for p2. The totals stay at 3, 2 and 2, and both categories keep the
    // figures they had under the larger limit.
    EXPECT_EQ(capped.Body(), R"({"by_probe":{"p1":2},"by_probe_total":2,)"
                             R"("categories":[{"category":"pcr_timing","count":2,"seconds":90000},)"
                             R"({"category":"degraded","count":1,"seconds":3600}],"incidents":[)" +
                                 writeRows({store_.incidents[0]}) + R"(],"open":[)" +
                                 writeRows({store_.incidents[0]}) +
                                 R"(],"open_total":2,"total":3})"
                                 "\n");

    // The agent page asks for one agent's incidents: rows and figures are its own alone.
    const auto agent = call(kViewer, "GET", "/api/incidents?since=24h&limit=5&probe=p2");
    ASSERT_EQ(agent.Status(), 200);
    // Only the p2 row is left, and it is closed, so "open" is an empty list with a total of 0 and
    // pcr_timing drops to that row's 3600 seconds.
    EXPECT_EQ(agent.Body(), R"({"by_probe":{"p2":1},"by_probe_total":1,)"
                            R"("categories":[{"category":"pcr_timing","count":1,"seconds":3600}],)"
                            R"("incidents":[)" +
                                writeRows({store_.incidents[1]}) +
                                R"(],"open":[],"open_total":0,"total":1})"
                                "\n");

    // An absent limit, a zero and a text that is no number all lead to the whole list, which has
    // none of the page's figures.
    for (const char* target : {"/api/incidents?since=24h", "/api/incidents?since=24h&limit=0",
                               "/api/incidents?since=24h&limit=x"}) {
        SCOPED_TRACE(target);
        expectJSON(call(kViewer, "GET", target), 200,
                   "{\"incidents\":[" + writeRows(store_.incidents) + "]}\n");
    }
}

// The whole list is written row by row and gzipped on the way when the client accepts it; once
// decompressed its bytes are exactly those of the object written whole: keys, order, escaping,
// optional keys and the final newline. A list that stays within 1 KB goes out plain either way.
TEST_F(ReadApiTest, IncidentsWrittenRowByRowAreTheWholeAnswerByteForByte) {
    const platform::Time now = clock_.Now();
    std::vector<pgstore::IncidentRow> rows;
    // The different moduli mix the optional fields, causes and outage flags across rows, so rows
    // with and without each optional key sit next to each other. The texts hold quotes, markup, a
    // tab, a control byte and a non-ASCII letter to exercise the escaping.
    for (int index = 0; index < 40; ++index) {
        pgstore::IncidentRow row;
        row.Tenant = index % 3 == 0 ? "acme <&> \"sur\"" : "beta";
        row.Probe = "enc-" + std::to_string(index % 4);
        row.ProbeID = "p" + std::to_string(index % 4);
        row.SourceID = "udp://239.0.0." + std::to_string(index % 5) + ":5000";
        row.Name = index % 2 == 0 ? "" : "Canal ñ\t" + std::to_string(index);
        row.Cause = index % 3 == 0 ? "DOWN" : (index % 3 == 1 ? "DEGRADED" : "STALLED");
        row.Outage = index % 3 != 1;
        row.Category = index % 4 == 0 ? "" : "pcr_timing";
        row.Detail = index % 5 == 0 ? "" : "jitter 45 ms </script> \x01";
        // The extra milliseconds give the rows times that are not whole seconds, so the fraction
        // has to match as well.
        row.OpenedAt = now - std::chrono::minutes(7 * index) - std::chrono::milliseconds(index);
        // Every sixth row stays open, row 0 among them. The others close 3 minutes and `index`
        // milliseconds after they open: row 1 opens 7 minutes and 1ms ago and closes 4 minutes
        // ago.
        if (index % 6 != 0) {
            row.ClosedAt = now - std::chrono::minutes(7 * index - 3);
        }
        rows.push_back(row);
    }
    // The reference answer: the same rows in one JsonMap, sent by writeJSON into a fresh response.
    // No request is involved, so the result is plain text to compare with the streamed one.
    const auto whole = [](const std::vector<pgstore::IncidentRow>& list) {
        platform::JsonMap body;
        body.SetWith("incidents", [&](platform::JsonWriter& writer) {
            writer.BeginArray();
            for (const pgstore::IncidentRow& row : list) {
                pgstore::WriteJson(writer, row);
            }
            writer.EndArray();
        });
        platform::http::Response response;
        writeJSON(response, 200, body);
        return response.Body();
    };
    // Goes to the handler directly because the case needs its own Accept-Encoding. An empty
    // `accept` sends no such header at all, which is a different case from sending one that
    // refuses gzip.
    const auto get = [&](std::string accept) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", cookie(kAdmin)}};
        if (!accept.empty()) {
            headers.emplace_back("Accept-Encoding", std::move(accept));
        }
        return Serve(handler_, {.method = "GET",
                                .target = "/api/incidents?since=720h",
                                .headers = std::move(headers)});
    };

    struct Case {
        std::string name;
        std::vector<pgstore::IncidentRow> rows;
        std::string accept;
        bool gzip;
    };
    // "gzip;q=0" names gzip but refuses it, so looking for the word alone would fail this case.
    // The last two accept gzip but are too short to be compressed.
    const std::vector<Case> cases = {
        {"large, gzip accepted", rows, "gzip, br", true},
        {"large, gzip refused", rows, "gzip;q=0", false},
        {"large, no Accept-Encoding", rows, "", false},
        {"one row, gzip accepted", {rows[1]}, "gzip", false},
        {"none, gzip accepted", {}, "gzip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_.incidents = c.rows;
        const std::string want = whole(c.rows);
        const auto response = get(c.accept);
        EXPECT_EQ(response.Status(), 200);
        EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(response.Header("Content-Encoding"), c.gzip ? "gzip" : "");
        EXPECT_EQ(c.gzip ? testsupport::Gunzip(response.Body()) : response.Body(), want);
    }
    // Guards the table above: if the rows shrank below the size where compression starts, the
    // large cases would no longer exercise it.
    ASSERT_GT(whole(rows).size(), 4000U);
    EXPECT_EQ(whole({}), "{\"incidents\":[]}\n");
}

TEST_F(ReadApiTest, StreamAsksForOneStreamAndAnswersItsHistory) {
    const platform::Time now = clock_.Now();
    const auto missing = call(kViewer, "GET", "/api/stream?probe=p1");
    expectJSON(missing, 400, "{\"error\":\"faltan probe y source\"}\n");
    // The 400 has to come before the store is asked, so the last recorded operation must not be
    // StreamHistory.
    EXPECT_NE(store_.last.op, "StreamHistory");

    // A reference into the fake store's record, so the assignments below change what the handler
    // will be given.
    pgstore::FleetStream& stream = store_.stream.Stream;
    stream.ProbeID = "p1";
    stream.SourceID = "udp 1";
    stream.Health = "DOWN";
    // One nanosecond past the timeout, so the handler must mark the stream stale, by the same
    // strict comparison as for the fleet.
    stream.UpdatedAt = now - kProbeTimeout - 1ns;
    pgstore::StreamChange change;
    change.At = now - 1h;
    change.Kind = "transition";
    change.State = "DOWN";
    change.Category = "source_cut";
    store_.stream.Changes = {change};
    // Larger than the single change listed, to show that the total is passed on as the store gave
    // it and not counted from the list.
    store_.stream.TotalChanges = 7;
    store_.stream.StateSince = now - 1h;
    store_.stream.Days = {{.Ratio = 0.5, .Monitored = 60}};
    // "udp%201" is "udp", an encoded space and "1", which the store must receive as "udp 1".
    const auto response =
        call(kViewer, "GET", "/api/stream?probe=p1&source=udp%201&since=720h&limit=50000");
    ASSERT_EQ(response.Status(), 200);
    EXPECT_EQ(store_.last.id, "p1");
    EXPECT_EQ(store_.last.name, "udp 1");
    EXPECT_EQ(store_.last.since, now - 720h);
    EXPECT_EQ(store_.last.days, 20000);  // the limit, capped
    EXPECT_EQ(store_.last.user.Username, "ana");
    const std::string at = platform::FormatRFC3339(now - 1h);
    EXPECT_THAT(response.Body(), ::testing::HasSubstr(R"("stale":true},"changes":[{"at":")" + at +
                                                      R"(","kind":"transition","state":"DOWN",)"
                                                      R"("category":"source_cut"}],)"
                                                      R"("total_changes":7,"state_since":")" +
                                                      at +
                                                      R"(","maintenance":[],"incidents":[],)"
                                                      R"("total_incidents":0,"days":[{"ratio":0.5,)"
                                                      R"("monitored_seconds":60}]})"));

    // A limit below 1 falls back to the default of 5000, whereas one that is too high is capped.
    // The fake store keeps the limit it was given in `days`.
    call(kViewer, "GET", "/api/stream?probe=p1&source=s&limit=0");
    EXPECT_EQ(store_.last.days, 5000);
    // This one error becomes a 404 with a JSON body. Other store errors on the same path answer
    // 500 in plain text, as the last test shows.
    store_.store_error = pgstore::ErrNotFound;
    expectJSON(call(kViewer, "GET", "/api/stream?probe=p2&source=s"), 404,
               "{\"error\":\"señal no encontrada\"}\n");
}

// The viewer is refused with an empty body and before the store is asked, so the tenant set here
// cannot reach the answer.
TEST_F(ReadApiTest, TenantsOnlyForGlobalUsersAndNullWhenNone) {
    store_.tenants = {{"a1", "acme"}};
    const auto refused = call(kViewer, "GET", "/api/tenants");
    EXPECT_EQ(refused.Status(), 403);
    EXPECT_EQ(refused.Body(), "");
    EXPECT_NE(store_.last.op, "Tenants");

    expectJSON(call(kAdmin, "GET", "/api/tenants"), 200,
               "{\"tenants\":[{\"id\":\"a1\",\"name\":\"acme\"}]}\n");
    store_.tenants.clear();
    // An empty table must answer null and not [], and a POST is answered just as a GET is.
    expectJSON(call(kAdmin, "POST", "/api/tenants"), 200, "{\"tenants\":null}\n");
}

// Covers the streamed answers too: the fleet and the whole incident list must still be able to
// send a clean 500, which they can since no part of the body has been set when the store fails.
TEST_F(ReadApiTest, StoreFailuresAnswerPlainText500) {
    store_.store_error = platform::Error::New("pgstore: se cayó la base");
    for (const char* path : {"/api/fleet", "/api/trend", "/api/incidents", "/api/tenants",
                             "/api/stream?probe=p&source=s"}) {
        SCOPED_TRACE(path);
        // The admin is needed for the tenants path, where a viewer would get 403 before the store
        // could fail. The stream path gets both its parameters for the same reason, as it would
        // otherwise stop at 400.
        expectText(call(kAdmin, "GET", path), 500, "pgstore: se cayó la base");
    }
}

}  // namespace
}  // namespace telvora::hub::web
