// Agents reporting to the running binary: authentication, machine binding, storage, every
// refusal with its status and text, and event retention at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/pg/pg.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests compare these bodies whole, final newline included, so any change of wording breaks
// them. kMismatch and kUpdate both come with status 409; only the text tells a wrong machine from
// a missing fingerprint.
const std::string kNoToken = "falta Authorization: Bearer <token>\n";
const std::string kUnauthorized = "agente no autorizado\n";
const std::string kInvalid = "batch inválido\n";
const std::string kMismatch =
    "este token está vinculado a otro equipo: cada agente se instala con su propio token (si "
    "cambiaste el hardware, pedí que lo re-vinculen desde el dashboard del central)\n";
const std::string kUpdate =
    "este agente necesita una versión que mande la huella del equipo: actualizalo (install.sh "
    "--update)\n";
const std::string kAccepted = "{\"accepted\":null}\n";

// A batch from machine (no fingerprint when empty) with one heartbeat entry and one event.
std::string batch(const std::string& machine,
                  const std::string& at = "2026-09-25T17:47:23.5Z",
                  const std::string& detail = "PCR fuera de rango") {
    std::string body = R"({"probe":"enc-1","version":"3.1.0",)";
    // An empty machine drops the whole object instead of sending an empty id, as an agent that
    // does not report a fingerprint would.
    if (!machine.empty()) {
        body += R"("machine":{"id":")" + machine + R"(","macs":["aa:bb"],"source":"dmi"},)";
    }
    // Heartbeat and event share the same time. Nothing here depends on the clock, so two calls
    // with equal arguments give identical bytes, which the resend check relies on.
    body += R"("heartbeat":[{"source":"udp-1","name":"Canal 7","health":"DEGRADED","mbps":4.5,)"
            R"("at":")" +
            at +
            R"("}],"events":[{"kind":"transition","source":"udp-1","from":"RECEIVING",)"
            R"("to":"DEGRADED","category":"pcr_timing","detail":")" +
            detail + R"(","at":")" + at + R"(","metrics":{"mbps":4.5,"cc_errors":3}}]})";
    return body;
}

// A served database with agents inserted directly, their tokens known to the test.
class IngestE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure inside the base SetUp leaves only that function, so it has to be
        // checked here before Dsn() is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        server_ =
            std::make_unique<ServerProcess>(std::vector<std::string>{}, Env{{"TELVORA_DB", Dsn()}});
        ASSERT_TRUE(server_->started());
        // The test reads and writes through its own small pool, beside the server's connections,
        // so its checks look at what is stored and not at what the server says it stored.
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
        tenant_ = text("INSERT INTO tenants (name) VALUES ('acme') RETURNING id");
    }
    // The server and the pool let go of the database before the base class tears down. Both
    // pointers may still be null after an early return from SetUp, and reset() accepts that.
    void TearDown() override {
        server_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Enrols an agent whose token is token; returns its id.
    std::string agent(const std::string& token) {
        // The row holds just the SHA-256 of the token in hex. The plain token exists only in the
        // test, which is why a test can rotate it by overwriting the hash.
        return text(
            "INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, 'enc', $2) RETURNING id",
            {tenant_, platform::Sha256Hex(token)});
    }

    // The first column of the first row as text, read in administrator mode.
    std::string text(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        // This value survives if the transaction fails, so a comparison in the caller fails with a
        // readable text as well as the expectation below.
        std::string out = "<error>";
        platform::Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> platform::Status {
            // The third argument makes the setting local to the transaction. It therefore has to
            // run in the same transaction as the query, and it does not stay on the connection
            // when that returns to the pool.
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            auto row = tx.QueryRow(sql, params);
            if (!row) {
                return row.error();
            }
            // Reading into an optional keeps SQL NULL apart from an empty string. A row is
            // required, so the INSERT and UPDATE statements passed here end in RETURNING.
            out = row->Get<std::optional<std::string>>(0)->value_or("<null>");
            return {};
        });
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // and the test goes on with "<error>".
        EXPECT_TRUE(done) << done.error().Text();
        return out;
    }

    HttpResponse post(const std::string& authorization, const std::string& body) {
        HttpRequest request{.method = "POST", .target = "/api/v1/ingest", .body = body};
        if (!authorization.empty()) {
            request.headers.emplace_back("Authorization", authorization);
        }
        return Http(server_->port(), request);
    }

    // The 60 seconds start when the fixture is constructed and are shared by all text() calls of a
    // test, server start-up included. They are not renewed for each query.
    platform::Context ctx_ = platform::Context::Background().WithTimeout(60s);
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<pg::Pool> pool_;
    std::string tenant_;
};

TEST_F(IngestE2E, EveryRefusalAndTheAcceptedBatch) {
    const std::string token(64, 'a');
    const std::string id = agent(token);
    const std::string bearer = "Bearer " + token;

    struct Case {
        std::string name;
        std::string method;
        std::string authorization;
        std::string body;
        int status;
        std::string text;
    };
    // The cases run before any batch is accepted, so the agent is still unbound in each. GET gets
    // 405 without a token, so the method is judged before the credentials. The oversized body is
    // 9,437,184 spaces followed by a valid batch; leading white space is legal JSON, so size is
    // all that is wrong with it.
    const Case refusals[] = {
        {"GET without a token", "GET", "", "", 405, ""},
        {"no header", "POST", "", batch("m1"), 401, kNoToken},
        {"lower-case scheme", "POST", "bearer " + token, batch("m1"), 401, kNoToken},
        {"unknown token", "POST", "Bearer " + std::string(64, 'b'), batch("m1"), 401,
         kUnauthorized},
        {"empty body", "POST", bearer, "", 400, kInvalid},
        {"malformed body", "POST", bearer, "{\"heartbeat\":[", 400, kInvalid},
        {"body over 9 MiB", "POST", bearer, std::string(9 << 20, ' ') + batch("m1"), 400, kInvalid},
        {"first report without a fingerprint", "POST", bearer, batch(""), 409, kUpdate},
    };
    for (const Case& c : refusals) {
        HttpRequest request{.method = c.method, .target = "/api/v1/ingest", .body = c.body};
        if (!c.authorization.empty()) {
            request.headers.emplace_back("Authorization", c.authorization);
        }
        const HttpResponse response = Http(server_->port(), request);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.text) << c.name;
        // The 405 answer has an empty body, so its content type is left unchecked.
        if (c.status != 405) {
            EXPECT_EQ(response.Header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
    }
    // Nothing was stored and no conflict counted.
    EXPECT_EQ(text("SELECT concat_ws(' ', coalesce(machine_id, '-'), machine_conflicts, "
                   "coalesce(last_seen_at::text, '-'), (SELECT count(*) FROM events)) "
                   "FROM probes WHERE id = $1",
                   {id}),
              "- 0 - 0");

    // Trailing spaces after the token are not part of it; the first fingerprint binds.
    const HttpResponse accepted = post(bearer + "   ", batch("m1"));
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, kAccepted);
    EXPECT_EQ(accepted.Header("content-type"), "application/json");
    // concat_ws skips NULL arguments, so a column that was not filled shortens the string and the
    // comparison fails. The final t is PostgreSQL's text for true.
    EXPECT_EQ(text("SELECT concat_ws(' ', machine_id, machine_macs::text, agent_version, "
                   "last_seen_at IS NOT NULL) FROM probes WHERE id = $1",
                   {id}),
              "m1 {aa:bb} 3.1.0 t");
    EXPECT_EQ(text("SELECT concat_ws(' ', source_id, name, health, mbps) FROM streams"),
              "udp-1 Canal 7 DEGRADED 4.5");
    EXPECT_EQ(text("SELECT concat_ws(' ', kind, from_state, to_state, category, cc_errors) "
                   "FROM events"),
              "transition RECEIVING DEGRADED pcr_timing 3");

    // A resend after a lost answer stores no duplicate.
    EXPECT_EQ(post(bearer, batch("m1")).status, 200);
    // The second batch is byte for byte the first one, including the event's time, and still gets
    // 200; the count shows that it added no row.
    EXPECT_EQ(text("SELECT count(*) FROM events"), "1");

    // Copies of the token elsewhere are refused and counted, one per attempt.
    EXPECT_EQ(post(bearer, batch("m2")).body, kMismatch);
    const HttpResponse again = post(bearer, batch("m2"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, kMismatch);
    const HttpResponse silent = post(bearer, batch(""));
    EXPECT_EQ(silent.status, 409);
    EXPECT_EQ(silent.body, kUpdate);
    // Two attempts from m2 and one without a fingerprint make 3. A missing fingerprint counts as a
    // conflict once the agent is bound, whereas the same request before binding left the counter
    // at 0.
    EXPECT_EQ(text("SELECT machine_conflicts FROM probes WHERE id = $1", {id}), "3");

    // A NUL, which PostgreSQL cannot keep in a text, is stored as U+FFFD: a batch that can
    // never be stored would hold up everything the agent sends after it.
    const std::string fresh_token(64, 'f');
    // A second agent is needed because the first is already bound to m1: a different machine id
    // from it would be refused as a mismatch before storage could be tested.
    const std::string fresh = agent(fresh_token);
    const HttpResponse nul_machine = post("Bearer " + fresh_token, batch("m1\\u0000"));
    EXPECT_EQ(nul_machine.status, 200);
    EXPECT_EQ(nul_machine.body, kAccepted);
    EXPECT_EQ(text("SELECT coalesce(machine_id, '-') FROM probes WHERE id = $1", {fresh}),
              "m1\uFFFD");
    const HttpResponse nul_detail =
        post(bearer, batch("m1", "2026-09-25T18:00:00Z", "con\\u0000nulo"));
    EXPECT_EQ(nul_detail.status, 200);
    EXPECT_EQ(text("SELECT detail FROM events WHERE probe_id = $1 ORDER BY id DESC LIMIT 1", {id}),
              "con\uFFFDnulo");
    // A counter beyond the bigint range fails the batch as a whole.
    std::string over_int64 = batch("m1", "2026-09-25T18:00:00Z");
    // 13 is the length of the replaced text, quotes, colon and digit included. The new value is
    // 2^64 - 1, while bigint ends at 2^63 - 1; the JSON itself stays well formed, so the answer is
    // 500 and not 400.
    over_int64.replace(over_int64.find("\"cc_errors\":3"), 13,
                       "\"cc_errors\":18446744073709551615");
    const HttpResponse too_big = post(bearer, over_int64);
    EXPECT_EQ(too_big.status, 500);
    EXPECT_EQ(too_big.body, "error al persistir\n");
    // The count covers all agents: one event from the first accepted batch, one from the fresh
    // agent and one with the NUL in its detail. The failed batch added none.
    EXPECT_EQ(text("SELECT count(*) FROM events"), "3");
}

TEST_F(IngestE2E, RotatedAndRevokedTokensStopWorking) {
    const std::string old_token(64, 'c');
    const std::string new_token(64, 'd');
    const std::string id = agent(old_token);
    // This batch binds the agent to m1. The checks after the rotation mean nothing without that
    // binding, hence an ASSERT.
    ASSERT_EQ(post("Bearer " + old_token, batch("m1")).status, 200);

    // The hash is changed behind the running server's back and the very next request must already
    // be refused, so a server that remembered accepted tokens would fail here. RETURNING gives
    // text() the row it needs.
    text("UPDATE probes SET token_hash = $2 WHERE id = $1 RETURNING id",
         {id, platform::Sha256Hex(new_token)});
    const HttpResponse rotated_out = post("Bearer " + old_token, batch("m1"));
    EXPECT_EQ(rotated_out.status, 401);
    EXPECT_EQ(rotated_out.body, kUnauthorized);
    // The binding survives the rotation.
    EXPECT_EQ(post("Bearer " + new_token, batch("m1")).status, 200);
    EXPECT_EQ(post("Bearer " + new_token, batch("m2")).status, 409);

    // A revoked agent gets the same status and text as an unknown token, although its hash still
    // matches and the machine is the bound one.
    text("UPDATE probes SET revoked_at = now() WHERE id = $1 RETURNING id", {id});
    const HttpResponse revoked = post("Bearer " + new_token, batch("m1"));
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.body, kUnauthorized);
}

TEST_F(IngestE2E, StalledUploadsOfOneTokenLeaveOtherTenantsReporting) {
    const std::string attacker(64, 'f');
    agent(attacker);
    const std::string other_tenant =
        text("INSERT INTO tenants (name) VALUES ('otra') RETURNING id");
    const std::string victim(64, '9');
    text("INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, 'enc', $2) RETURNING id",
         {other_tenant, platform::Sha256Hex(victim)});

    // Eight uploads with one token, each announcing the largest batch and sending 1 KiB of it.
    const std::string head = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             attacker + "\r\nContent-Length: 8388608\r\n\r\n" +
                             std::string(1024, ' ');
    std::vector<int> stalled;
    for (int index = 0; index < 8; ++index) {
        const int fd = Connect(server_->port());
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
    }
    // Meanwhile, for longer than the whole budget would make a batch wait, the other tenant's
    // agent is answered 200 every time.
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(400ms);
        const std::string at = "2026-09-25T18:00:0" + std::to_string(round) + "Z";
        const HttpResponse answer = post("Bearer " + victim, batch("m9", at));
        EXPECT_EQ(answer.status, 200) << "round " << round << ": " << answer.body;
    }
    // Seven of the eight were told at once to come back; one holds the agent's share and still
    // waits for the rest of its body.
    int refused = 0;
    for (const int fd : stalled) {
        char buffer[512];
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size > 0 && std::string_view(buffer, size).starts_with("HTTP/1.1 503")) {
            ++refused;
        }
        ::close(fd);
    }
    EXPECT_EQ(refused, 7);
}

TEST_F(IngestE2E, RetentionPassAtStartUp) {
    const std::string token(64, 'e');
    agent(token);
    for (const char* at :
         {"2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", "2020-01-03T00:00:00Z"}) {
        ASSERT_EQ(post("Bearer " + token, batch("m1", at)).status, 200) << at;
    }
    // Stopped, not killed: it gives up the lease, so the next server leads at once.
    server_->Stop(SIGTERM);
    server_.reset();

    // Two of the three old events go; the newest of the stream stays.
    {
        ServerProcess pruning({"-retention", "24h"}, {{"TELVORA_DB", Dsn()}});
        ASSERT_TRUE(pruning.started());
        const RunResult stopped = pruning.Stop(SIGTERM);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(stopped.err, "retención: 2 eventos anteriores a 24h0m0s podados\n");
    }
    EXPECT_EQ(text("SELECT at::date::text FROM events"), "2020-01-03");

    // Nothing left to prune: no line at all.
    ServerProcess idle({"-retention", "4320h"}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(idle.started());
    const RunResult stopped = idle.Stop(SIGTERM);
    EXPECT_EQ(stopped.status, 0);
    EXPECT_THAT(stopped.err, Not(HasSubstr("retención")));
}

}  // namespace
}  // namespace telvora::e2e
