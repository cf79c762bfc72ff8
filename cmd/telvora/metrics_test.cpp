/*
 * Checks the exposition text byte for byte, the label escaping and the token guard. The metrics
 * tests fill a fake store with agents whose ages are counted back from a fake clock, then send a
 * request straight to the handler and compare the whole body. The guard tests wrap a stub handler
 * and look at the reply together with the warnings collected so far.
 */
#include "cmd/telvora/metrics.h"

#include <gtest/gtest.h>

#include "internal/hub/fakes_for_test.h"
#include "internal/platform/http/response.h"

namespace telvora::cli {
namespace {

using namespace std::chrono_literals;
using hub::testing::FakeReadStore;
using hub::testing::Serve;

// Written out again here instead of shared with the handler, so that any change to the exposed
// text makes a test fail.
constexpr std::string_view kHeader =
    "# HELP telvora_agent_up 1 si el agente reportó dentro del agent-timeout, 0 si está "
    "silencioso.\n"
    "# TYPE telvora_agent_up gauge\n";
constexpr std::string_view kSeenHeader =
    "# HELP telvora_agent_last_seen_seconds Segundos desde el último reporte del agente.\n"
    "# TYPE telvora_agent_last_seen_seconds gauge\n";

class MetricsTest : public ::testing::Test {
protected:
    // ago is the age of the last report at the fake clock's present time; nullopt leaves LastSeen
    // unset, as for an agent that never reported.
    void add(std::string tenant,
             std::string name,
             std::optional<platform::Duration> ago,
             bool revoked = false) {
        pgstore::ProbeInfo probe;
        probe.Tenant = std::move(tenant);
        probe.Name = std::move(name);
        if (ago) {
            probe.LastSeen = clock_.Now() - *ago;
        }
        probe.Revoked = revoked;
        store_.probes.push_back(std::move(probe));
    }

    // Stands still during a test, which is what makes the printed ages exact.
    platform::FakeClock clock_{platform::TimeFromUnix(1'767'225'600)};
    FakeReadStore store_;
};

TEST_F(MetricsTest, ExpositionOfActiveAgents) {
    add("acme", "cam \"norte\"", 12340ms);
    add("acme", "justo", 90040ms);  // just past the time-out: 90.0 shown, yet down
    add("acme", "nunca", std::nullopt);
    add("acme", "revocado", 1s, true);
    // An age equal to the time-out is still up. This entry also needs escaping in both labels: the
    // backslash in the tenant and the newline in the name.
    add("b\\c", "línea\nnueva", 90s);
    const auto response = Serve(MetricsHandler(store_, clock_, 90s), {.target = "/metrics"});
    EXPECT_EQ(store_.list_tenant, "");
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Samples follow the order in which agents were added. The revoked agent is in neither block,
    // and the one that never reported is only in the first.
    EXPECT_EQ(response.Body(),
              std::string(kHeader) +
                  "telvora_agent_up{tenant=\"acme\",agent=\"cam \\\"norte\\\"\"} 1\n"
                  "telvora_agent_up{tenant=\"acme\",agent=\"justo\"} 0\n"
                  "telvora_agent_up{tenant=\"acme\",agent=\"nunca\"} 0\n"
                  "telvora_agent_up{tenant=\"b\\\\c\",agent=\"línea\\nnueva\"} 1\n" +
                  std::string(kSeenHeader) +
                  "telvora_agent_last_seen_seconds{tenant=\"acme\",agent=\"cam \\\"norte\\\"\"} "
                  "12.3\n"
                  "telvora_agent_last_seen_seconds{tenant=\"acme\",agent=\"justo\"} 90.0\n"
                  "telvora_agent_last_seen_seconds{tenant=\"b\\\\c\",agent=\"línea\\nnueva\"} "
                  "90.0\n");
}

TEST_F(MetricsTest, NoAgentsAndZeroTimeoutAndStoreFailure) {
    // Without agents the HELP and TYPE lines are still sent, with a 200-style body and no samples.
    EXPECT_EQ(Serve(MetricsHandler(store_, clock_, 90s), {}).Body(),
              std::string(kHeader) + std::string(kSeenHeader));

    // With a zero time-out only a report stamped now counts as up.
    add("t", "ahora", 0s);
    // 0.001 s prints as 0.0, the same as the agent above, yet it is over the limit and so down.
    add("t", "recien", 1ms);
    EXPECT_EQ(Serve(MetricsHandler(store_, clock_, 0s), {}).Body(),
              std::string(kHeader) +
                  "telvora_agent_up{tenant=\"t\",agent=\"ahora\"} 1\n"
                  "telvora_agent_up{tenant=\"t\",agent=\"recien\"} 0\n" +
                  std::string(kSeenHeader) +
                  "telvora_agent_last_seen_seconds{tenant=\"t\",agent=\"ahora\"} 0.0\n"
                  "telvora_agent_last_seen_seconds{tenant=\"t\",agent=\"recien\"} 0.0\n");

    store_.list_error = platform::Error::New("pgstore: conexión: refused");
    const auto failed = Serve(MetricsHandler(store_, clock_, 90s), {});
    EXPECT_EQ(failed.Status(), 500);
    // The store's error text must not reach the client; the reply holds only the fixed word and
    // the newline that http::Error adds.
    EXPECT_EQ(failed.Body(), "error\n");
}

// The second literal is not raw, so it holds a real newline and a real tab. The newline becomes a
// backslash and an n, while the tab, braces and equals sign stay as they are.
TEST(PromEscape, EscapesOnlyBackslashQuoteAndNewline) {
    EXPECT_EQ(promEscape(R"(a\b"c)"
                         "\n\t{}="),
              R"(a\\b\"c\n)"
              "\t{}=");
    // The input is a backslash followed by the letter n, not a newline. Only the backslash is
    // doubled, so two characters become three and the result cannot be confused with an escaped
    // newline.
    EXPECT_EQ(promEscape("\\n"), "\\\\n");
}

class MetricsGuardTest : public ::testing::Test {
protected:
    // The stub's body "metrics" shows that a request got past the guard. Warnings are added to
    // warnings_ and never cleared, so a test that calls guard twice sees both.
    platform::Result<platform::http::Handler> guard(std::string_view token) {
        return metricsGuard(
            token, [](auto&, auto& response) { response.SetBody("metrics"); },
            [this](std::string_view line) { warnings_.emplace_back(line); });
    }

    std::vector<std::string> warnings_;
};

TEST_F(MetricsGuardTest, EmptyTokenClosesAndOffOpensWithAWarning) {
    auto closed = guard("");
    ASSERT_TRUE(closed.ok());
    // Sends a bearer header with nothing after the space: an empty configured token must close the
    // endpoint, not match an empty one.
    const auto refused = Serve(*closed, {.headers = {{"Authorization", "Bearer "}}});
    EXPECT_EQ(refused.Status(), 503);
    EXPECT_EQ(refused.Body(),
              "/metrics deshabilitado: falta TELVORA_METRICS_TOKEN en el central\n");
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0],
              "aviso: -metrics sin -metrics-token (o TELVORA_METRICS_TOKEN): /metrics queda "
              "cerrado (lista los tenants y sus agentes)");

    auto open = guard("off");
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(Serve(*open, {}).Body(), "metrics");
    ASSERT_EQ(warnings_.size(), 2u);
    EXPECT_EQ(warnings_[1],
              "aviso: -metrics-token off: /metrics sin autenticación lista los tenants y sus "
              "agentes; acotalo por red");
}

TEST_F(MetricsGuardTest, ShortTokensAreRefusedAtStart) {
    // 23 and 24 characters lie on either side of kMinMetricsToken. Neither case warns: the first
    // is reported as an error, the second is accepted silently.
    auto short_token = guard(std::string(23, 'k'));
    ASSERT_FALSE(short_token.ok());
    EXPECT_EQ(short_token.error().Text(),
              "-metrics-token: al menos 24 caracteres (ej. openssl rand -hex 24)");
    EXPECT_TRUE(guard(std::string(24, 'k')).ok());
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(MetricsGuardTest, OnlyTheExactBearerHeaderPasses) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    auto guarded = guard(token);
    ASSERT_TRUE(guarded.ok());
    EXPECT_EQ(Serve(*guarded, {.headers = {{"Authorization", "Bearer " + token}}}).Body(),
              "metrics");

    // In order: no header, scheme in lower case, two spaces, a trailing space, the last of the 32
    // characters changed from f to 0, another scheme, and the token without a scheme.
    const std::vector<std::pair<std::string, std::string>> refused[] = {
        {},
        {{"Authorization", "bearer " + token}},
        {{"Authorization", "Bearer  " + token}},
        {{"Authorization", "Bearer " + token + " "}},
        {{"Authorization", "Bearer " + token.substr(0, 31) + "0"}},
        {{"Authorization", "Basic " + token}},
        {{"Authorization", token}},
    };
    for (const auto& headers : refused) {
        // Names the failing header in the test output; the empty list has no first element to
        // read, hence the check.
        SCOPED_TRACE(headers.empty() ? "none" : headers[0].second);
        const auto response = Serve(*guarded, {.headers = headers});
        EXPECT_EQ(response.Status(), 401);
        EXPECT_EQ(response.Header("WWW-Authenticate"), "Bearer realm=\"telvora-metrics\"");
        EXPECT_EQ(response.Body(), "no autorizado\n");
    }
}

}  // namespace
}  // namespace telvora::cli
