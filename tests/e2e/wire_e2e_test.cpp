// What an agent may put in a batch, through the running binary: times of any year, sub-nanosecond
// digits and broken text are stored, and every read view of the tenant still answers afterwards.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/times.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kPassword = "clave-de-prueba";

// Fixture with one running server, one agent and two logged-in users. A test sends raw JSON
// through ingest(), compares the stored rows using text(), which goes straight to the database,
// and then reads the HTTP views. Checking both sides separates what was stored from how it is
// shown.
class WireE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(RunTelvora({"tenant-add", "-db", Dsn(), "acme"}).status, 0);
        const RunResult added = RunTelvora({"agent-add", "-db", Dsn(), "-tenant", "acme", "enc"});
        ASSERT_EQ(added.status, 0) << added.err;
        std::smatch match;
        // The token is the only part kept from the output: 64 hex digits alone on a line indented
        // by two spaces.
        ASSERT_TRUE(std::regex_search(added.out, match, std::regex(R"(\n  ([0-9a-f]{64})\n)")));
        token_ = match[1].str();
        // root gets no tenant and so sees across tenants, while ana is bound to acme. The
        // differing arguments go last because the user name follows the flags.
        for (std::vector<std::string> args : {std::vector<std::string>{"root"},
                                              std::vector<std::string>{"-tenant", "acme", "ana"}}) {
            std::vector<std::string> full{"user-add", "-db", Dsn(), "-pass", kPassword};
            full.insert(full.end(), args.begin(), args.end());
            ASSERT_EQ(RunTelvora(full).status, 0);
        }
        // Times print in the server's zone; UTC keeps the expected texts fixed.
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{},
                                                  Env{{"TELVORA_DB", Dsn()}, {"TZ", "UTC"}});
        ASSERT_TRUE(server_->started());
        // The login order fixes the order of cookies_: index 0 is root and index 1 is ana, and
        // tests pick a user by index.
        for (const char* name : {"root", "ana"}) {
            const HttpResponse login =
                Http(server_->port(), {.method = "POST",
                                       .target = "/api/login",
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = std::string(R"({"username":")") + name +
                                               R"(","password":")" + kPassword + "\"}"});
            ASSERT_EQ(login.status, 200) << login.body;
            const std::string cookie = login.Header("set-cookie");
            cookies_.push_back(cookie.substr(0, cookie.find(';')));
        }
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
    }
    void TearDown() override {
        // The server and then the test's own connections are released before the base class takes
        // the database down.
        server_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    HttpResponse ingest(const std::string& body) {
        return Http(server_->port(), {.method = "POST",
                                      .target = "/api/v1/ingest",
                                      .headers = {{"Authorization", "Bearer " + token_}},
                                      .body = body});
    }

    // Every read view, as the tenant's viewer and as the global administrator: each must answer
    // 200 whatever the agent stored. Returns the incident lists' bodies.
    std::vector<std::string> readEverything() {
        // The first seven characters are the year and month: "2031-04-09T10:20:30Z" gives
        // "2031-04", the form the monthly report takes.
        const std::string month =
            platform::FormatRFC3339UTC(platform::SystemClock().Now()).substr(0, 7);
        std::vector<std::string> incidents;
        for (const std::string& cookie : cookies_) {
            // Several views appear both with their default range and with a longer one, so that
            // old and recent rows are each read by more than one query.
            const std::vector<std::string> targets = {
                "/api/fleet",        "/api/fleet?since=720h",
                "/api/incidents",    "/api/incidents?since=720h",
                "/api/trend?days=7", "/api/trend?days=91",
                "/api/report.csv",   "/api/report.csv?since=2160h",
                "/api/probes",       "/report?tenant=acme&month=" + month};
            for (const std::string& target : targets) {
                const HttpResponse got =
                    Http(server_->port(),
                         {.method = "GET", .target = target, .headers = {{"Cookie", cookie}}});
                // EXPECT lets the loop go on, so one run names every view that fails and not just
                // the first.
                EXPECT_EQ(got.status, 200) << target << ": " << got.body;
                // Only the list without parameters is kept, one body for each user: two in all,
                // root's first.
                if (target == "/api/incidents") {
                    incidents.push_back(got.body);
                }
            }
        }
        return incidents;
    }

    // The first column of the first row as text, read in administrator mode.
    std::string text(std::string_view sql) {
        // Stays "<error>" if any step fails, so the comparison in the caller fails as well as the
        // check on the transaction.
        std::string out = "<error>";
        platform::Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> platform::Status {
            // The last argument, true, limits the setting to this transaction. The query must
            // therefore run in the same one, and the connection goes back to the pool without
            // administrator mode.
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            auto row = tx.QueryRow(sql);
            if (!row) {
                return row.error();
            }
            // NULL becomes "<null>", which keeps it apart from a stored empty string.
            out = row->Get<std::optional<std::string>>(0)->value_or("<null>");
            return {};
        });
        EXPECT_TRUE(done) << done.error().Text();
        return out;
    }

    // Made once with the fixture and shared by the text() calls of a test.
    platform::Context ctx_ = platform::Context::Background().WithTimeout(60s);
    std::string token_;
    std::vector<std::string> cookies_;  // root's, then ana's
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<pg::Pool> pool_;
};

TEST_F(WireE2E, TimesOfAnyYearAreStoredAndEveryViewStillReads) {
    // Also the base of the last event's time: its first 19 characters run up to the seconds, and
    // the test adds a fraction of 13 digits in place of whatever follows.
    const std::string recent = platform::FormatRFC3339UTC(platform::SystemClock().Now() - 1h);
    // The zero time a client writes for an unset one, a clock centuries ahead, a fraction finer
    // than nanoseconds, and a lone surrogate escape.
    const std::string body =
        R"({"probe":"enc","sent_at":"0001-01-01T00:00:00Z",)"
        R"("machine":{"id":"m-1","source":"dmi"},)"
        R"("heartbeat":[{"source":"past","health":"DOWN","at":"0001-01-01T00:00:00Z"},)"
        R"({"source":"future","health":"DEGRADED","at":"9999-12-31T23:59:59.9999999999Z"},)"
        R"({"source":"now","health":"RECEIVING","at":")" +
        recent +
        R"("}],"events":[)"
        R"({"source":"past","from":"RECEIVING","to":"DOWN","at":"0001-01-01T00:00:00Z"},)"
        R"({"source":"future","from":"RECEIVING","to":"DEGRADED","detail":"a\ud800b",)"
        R"("at":"9999-12-31T23:59:59.9999999999Z"},)"
        R"({"source":"now","from":"CONNECTING","to":"RECEIVING",)"
        R"("at":")" +
        recent.substr(0, 19) + R"(.1234567891234Z"}]})";
    const HttpResponse stored = ingest(body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body, "{\"accepted\":null}\n");
    // Resent after a lost answer: the same events, nothing new.
    ASSERT_EQ(ingest(body).status, 200);

    // Ids follow the order of the batch. Times are cut to microseconds, not rounded:
    // .1234567891234 is kept as .123456, where rounding would give .123457, and the last second of
    // 9999 does not spill into the year 10000. An empty detail leaves just the space before the
    // comma; a NULL one would drop its event from the list.
    EXPECT_EQ(text("SELECT string_agg(source_id || ' ' || to_char(at AT TIME ZONE 'UTC', "
                   "'YYYY-MM-DD HH24:MI:SS.US') || ' ' || detail, ', ' ORDER BY id) FROM events"),
              "past 0001-01-01 00:00:00.000000 , future 9999-12-31 23:59:59.999999 a\uFFFDb, "
              "now " +
                  recent.substr(0, 10) + " " + recent.substr(11, 8) + ".123456 ");

    const std::vector<std::string> incidents = readEverything();
    ASSERT_EQ(incidents.size(), 2u);
    for (const std::string& list : incidents) {
        // The extreme times must come back through JSON unchanged for both users: no fraction when
        // it is zero, and six digits when it is not.
        EXPECT_THAT(list, HasSubstr(R"("opened_at":"0001-01-01T00:00:00Z")"));
        EXPECT_THAT(list, HasSubstr(R"("opened_at":"9999-12-31T23:59:59.999999Z")"));
    }
}

// An agent's figures are stored as sent and shown as stored: each of these shortest forms names a
// double that a rounding reader would take one step off.
TEST_F(WireE2E, NumbersAreStoredExactly) {
    const std::string at = platform::FormatRFC3339UTC(platform::SystemClock().Now() - 1min);
    // Kept as strings so that the digits reach the batch exactly as written here, without passing
    // through a double in the test.
    const std::vector<std::string> rates = {"62.572030410805404", "14.177972296038723",
                                            "108.09518612751903", "41.959642346051204"};
    std::vector<std::string> entries;
    for (std::size_t index = 0; index < rates.size(); ++index) {
        entries.push_back(
            fmt::format(R"({{"source":"s{}","health":"RECEIVING","mbps":{},"at":"{}"}})", index,
                        rates[index], at));
    }
    const std::string heartbeat = fmt::format("{}", fmt::join(entries, ","));
    const HttpResponse stored = ingest(R"({"probe":"enc","machine":{"id":"m-1","source":"dmi"},)"
                                       R"("heartbeat":[)" +
                                       heartbeat + "]}");
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The comparison is digit for digit, with no tolerance. Sorting by source_id matches the order
    // of rates because the names run from s0 to s3; with more than ten entries, s10 would sort
    // before s2.
    EXPECT_EQ(text("SELECT string_agg(mbps::text, ' ' ORDER BY source_id) FROM streams"),
              rates[0] + " " + rates[1] + " " + rates[2] + " " + rates[3]);
    // Read as ana, the tenant's own viewer, to check that the figure also survives the way out
    // through JSON.
    const HttpResponse fleet =
        Http(server_->port(),
             {.method = "GET", .target = "/api/fleet", .headers = {{"Cookie", cookies_[1]}}});
    ASSERT_EQ(fleet.status, 200) << fleet.body;
    for (const std::string& rate : rates) {
        EXPECT_THAT(fleet.body, HasSubstr("\"mbps\":" + rate)) << rate;
    }
}

// PostgreSQL refuses a NUL in a text; a batch holding one must still be stored, or the agent would
// resend it forever with everything behind it.
TEST_F(WireE2E, NulsInTextsAreStoredAsReplacementCharacters) {
    const std::string at = platform::FormatRFC3339UTC(platform::SystemClock().Now() - 1h);
    const std::string body =
        R"({"probe":"enc","version":"3.1\u0000","machine":{"id":"m\u0000","source":"dmi"},)"
        R"("heartbeat":[{"source":"udp\u0000","name":"Canal\u0000 7","uri":"udp://\u0000",)"
        R"("health":"DEGRADED","at":")" +
        at +
        R"("}],"events":[{"source":"udp\u0000","from":"RECEIVING","to":"DEGRADED",)"
        R"("detail":"PCR\u0000\u0000fuera","category":"pcr\u0000","at":")" +
        at + R"("}]})";
    const HttpResponse stored = ingest(body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body, "{\"accepted\":null}\n");

    // Each replacement stands where the NUL was, with the text around it kept. concat_ws skips
    // NULL columns, so a value that was dropped would shorten the result and fail the comparison.
    EXPECT_EQ(text("SELECT concat_ws('|', source_id, name, uri) FROM streams"),
              "udp\uFFFD|Canal\uFFFD 7|udp://\uFFFD");
    EXPECT_EQ(text("SELECT concat_ws('|', source_id, detail, category) FROM events"),
              "udp\uFFFD|PCR\uFFFD\uFFFDfuera|pcr\uFFFD");
    // The machine id and the agent version arrive outside the heartbeat and event lists, and have
    // to be treated in the same way.
    EXPECT_EQ(text("SELECT concat_ws('|', machine_id, agent_version) FROM probes"),
              "m\uFFFD|3.1\uFFFD");
    // The detail must also reach the incident list of both users, which shows that the replaced
    // text can be read back as well as stored.
    for (const std::string& list : readEverything()) {
        EXPECT_THAT(list, HasSubstr("PCR\uFFFD\uFFFDfuera"));
    }
}

}  // namespace
}  // namespace telvora::e2e
