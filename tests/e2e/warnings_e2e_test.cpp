// A store that fails behind the binary: ingest and the dashboard answer 500 and the operator reads
// why on standard error, once a minute per kind, never with a token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/crypto.h"
#include "internal/platform/pg/pg.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

namespace pg = platform::pg;
using ::testing::HasSubstr;
using ::testing::Not;

// Breaks the event store under a running server and checks both the answers and what the process
// wrote to standard error. The test seeds a tenant, a probe and an administrator through its own
// pool and logs in while the tables are intact. Only then does it rename one table, send the
// failing requests and stop the process to read its output.
constexpr const char* kToken = "5f0c3d2b9a8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";
constexpr const char* kBatch =
    R"({"probe":"enc","version":"3.1.0","heartbeat":[{"source":"udp-1","health":"RECEIVING"}],)"
    R"("events":[{"kind":"start","source":"udp-1","at":"2026-09-25T17:47:23Z"}]})";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class StoreFailureWarnings : public pgtest::DatabaseTest {};

TEST_F(StoreFailureWarnings, IngestAndDashboardFailuresAreReported) {
    auto pool = pg::Pool::Open(Dsn(), {.max_conns = 1});
    ASSERT_TRUE(pool) << pool.error().Text();
    ServerProcess server({}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(server.started());
    // An ASSERT inside a lambda leaves only the lambda, so a failed statement marks the test as
    // failed but the steps after the call still run.
    const auto exec = [&](std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto done = (*pool)->Exec(platform::Context::Background(), sql, params);
        ASSERT_TRUE(done) << done.error().Text();
    };
    exec("INSERT INTO tenants (name) VALUES ('acme')");
    // The table gets the SHA-256 of the token, while the ingest requests below carry the token
    // itself.
    exec(
        "INSERT INTO probes (tenant_id, name, token_hash, bind_required) SELECT id, 'enc', $1, "
        "false FROM tenants",
        {platform::Sha256Hex(kToken)});
    // Cost 4 is the lowest bcrypt allows and keeps the hashing quick.
    auto hash = platform::BcryptHash("clave-de-prueba", 4);
    ASSERT_TRUE(hash);
    exec("INSERT INTO users (username, pass_hash, role) VALUES ('root', $1, 'admin')", {*hash});

    const HttpResponse login =
        Http(server.port(), {.method = "POST",
                             .target = "/api/login",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = R"({"username":"root","password":"clave-de-prueba"})"});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string cookie =
        login.Header("set-cookie").substr(0, login.Header("set-cookie").find(';'));

    // Login has to come before this step, so that a later 500 comes from the missing table and not
    // from a missing session.
    exec("ALTER TABLE events RENAME TO events_gone");
    const HttpRequest ingest{.method = "POST",
                             .target = "/api/v1/ingest",
                             .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                             .body = kBatch};
    EXPECT_EQ(Http(server.port(), ingest).status, 500);
    // The same failure a second time must still answer 500, yet add no second warning to the count
    // below.
    EXPECT_EQ(Http(server.port(), ingest).status, 500);
    EXPECT_EQ(Http(server.port(), {.target = "/api/fleet", .headers = {{"Cookie", cookie}}}).status,
              500);

    const RunResult stopped = server.Stop();
    EXPECT_EQ(count(stopped.err, "aviso: ingest: no pude guardar el lote del agente \"enc\": "), 1u)
        << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("events"));
    EXPECT_EQ(count(stopped.err, "aviso: dashboard: GET /api/fleet: "), 1u) << stopped.err;
    EXPECT_THAT(stopped.err, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace telvora::e2e
