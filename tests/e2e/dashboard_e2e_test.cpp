// The dashboard shell and the metrics endpoint through the built binary: login with its limiter
// and cookies, the session guard, forwarding headers from trusted and untrusted peers, and the
// Prometheus text with its token.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp creates the account with this password and the logins meant to succeed send it again. It
// goes into JSON without escaping, so it must hold no quote or backslash.
constexpr const char* kPassword = "clave-de-prueba";
// 32 characters long, above the minimum of 24 that MetricsTokenRules checks.
const std::string kMetricsToken = "0123456789abcdef0123456789abcdef";

// The header list is taken by value, so Content-Type can be added behind whatever the caller
// passes. User and password are pasted into the JSON as they are; a quote in either would break
// the body.
HttpRequest loginRequest(std::string_view user,
                         std::string_view password,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return {.method = "POST",
            .target = "/api/login",
            .headers = std::move(headers),
            .body = "{\"username\":\"" + std::string(user) + "\",\"password\":\"" +
                    std::string(password) + "\"}"};
}

// "tv_session=<token>" from a login answer.
std::string sessionCookie(const HttpResponse& response) {
    // Cutting at the first ';' drops Path, Max-Age and the other attributes, which leaves the form
    // a Cookie request header needs. Without a ';' the whole value is kept, and a missing header
    // gives an empty string.
    const std::string cookie = response.Header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
}

// Puts the account "ana" into the database before each test by running the binary's own user-add,
// so the servers started in the tests have someone to log in.
class DashboardE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        pgtest::DatabaseTest::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check user-add
        // would still run for a test that has been skipped.
        if (IsSkipped()) {
            return;
        }
        const RunResult added = RunTelvora({"user-add", "-db", Dsn(), "-pass", kPassword, "ana"});
        // A fatal failure in SetUp keeps the test body from running, so a login never fails later
        // merely because the account is missing.
        ASSERT_EQ(added.status, 0) << added.err;
    }

    // The empty value is an instruction to the harness: buildEnv drops an inherited
    // TELVORA_METRICS_TOKEN and adds none. A token set in the developer's shell therefore can't
    // reach the server.
    Env env() const { return {{"TELVORA_DB", Dsn()}, {"TELVORA_METRICS_TOKEN", ""}}; }
};

TEST_F(DashboardE2E, GuardLoginAndSecureCookieBehindATrustedProxy) {
    ServerProcess server({"-trusted-proxies", "127.0.0.1"}, env());
    ASSERT_TRUE(server.started());
    const int port = server.port();

    // The Accept header marks this as a browser loading a page, which the guard redirects to the
    // login. The API call after it has no such header and gets a 401 with JSON instead.
    const HttpResponse page =
        Http(port, {.target = "/", .headers = {{"Accept", "text/html,application/xhtml+xml"}}});
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.Header("location"), "/login");
    const HttpResponse api = Http(port, {.target = "/api/fleet"});
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(api.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(api.body, "{\"error\":\"no autenticado\"}\n");
    // The font and the login page must be served without a session; if the login page were guarded
    // too, the redirect above would lead nowhere.
    const HttpResponse font = Http(port, {.target = "/fonts/inter.woff2"});
    EXPECT_EQ(font.status, 200);
    EXPECT_EQ(font.Header("cache-control"), "public, max-age=86400");
    EXPECT_EQ(Http(port, {.target = "/login"}).status, 200);

    const HttpResponse get_login = Http(port, {.target = "/api/login"});
    EXPECT_EQ(get_login.status, 405);
    EXPECT_EQ(get_login.body, "");
    // Spaces before a JSON value are legal, so this body of 5002 bytes is still well-formed JSON;
    // the padding only makes it long.
    const HttpResponse big = Http(port, {.method = "POST",
                                         .target = "/api/login",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = std::string(5000, ' ') + "{}"});
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.body, "{\"error\":\"body inválido\"}\n");

    // The header value is a list in mixed case. Its first entry, HTTPS, decides, so the cookie
    // must be Secure even though "http" follows.
    const HttpResponse login =
        Http(port, loginRequest("ana", kPassword, {{"X-Forwarded-Proto", "HTTPS,http"}}));
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body, "{\"username\":\"ana\",\"role\":\"admin\"}\n");
    // regex_match has to cover the entire value, so an extra, missing or reordered attribute fails
    // the test. Max-Age=43200 is twelve hours.
    EXPECT_TRUE(std::regex_match(
        login.Header("set-cookie"),
        std::regex(
            R"(tv_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax)")))
        << login.Header("set-cookie");
    const std::string cookie = sessionCookie(login);

    const HttpResponse index = Http(port, {.target = "/", .headers = {{"Cookie", cookie}}});
    EXPECT_EQ(index.status, 200);
    EXPECT_TRUE(std::regex_search(index.body, std::regex(R"(telvora · v\d{4}\.\d{2}\.\d{2}\.)")));
    EXPECT_EQ(Http(port, {.target = "/api/fleet", .headers = {{"Cookie", cookie}}}).status, 200);

    // Logout changes state, so it is sent with the JSON content type;
    // RequestsForgedWithTheCookieChangeNothing shows a POST of another type refused with 415.
    const HttpResponse out =
        Http(port, {.method = "POST",
                    .target = "/api/logout",
                    .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}}});
    EXPECT_EQ(out.status, 200);
    // Max-Age=0 makes the browser drop the cookie at once. Path=/ has to equal the path used at
    // login, because a browser treats the same name under another path as a different cookie.
    EXPECT_EQ(out.Header("set-cookie"), "tv_session=; Path=/; Max-Age=0");
    // Replays the old cookie to show that the session ended on the server and not just in the
    // browser. Without an HTML Accept header the refusal is a 401, not the 302 seen at the start.
    EXPECT_EQ(Http(port, {.target = "/", .headers = {{"Cookie", cookie}}}).status, 401);
}

TEST_F(DashboardE2E, ForgedHeadersFromAnUntrustedPeerChangeNothing) {
    // No -trusted-proxies here, so the same loopback peer that was believed in the test above is
    // now an ordinary client.
    ServerProcess server({}, env());
    ASSERT_TRUE(server.started());
    const int port = server.port();
    const std::vector<std::pair<std::string, std::string>> forged = {
        {"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "203.0.113.50"}};

    const HttpResponse login = Http(port, loginRequest("ana", kPassword, forged));
    ASSERT_EQ(login.status, 200);
    EXPECT_THAT(login.Header("set-cookie"), Not(HasSubstr("Secure")));

    // Every failure counts against the peer, whatever X-Forwarded-For claims.
    for (int failure = 1; failure <= 6; ++failure) {
        auto headers = forged;
        headers[1].second = "203.0.113." + std::to_string(failure);
        EXPECT_EQ(Http(port, loginRequest("ana", "mal", headers)).status, 401) << failure;
    }
    const HttpResponse throttled = Http(port, loginRequest("ana", kPassword));
    EXPECT_EQ(throttled.status, 429);
    // The remaining wait depends on how much time has passed since the last failure, so two values
    // are accepted. The JSON body must then repeat exactly the number in the header.
    const std::string retry = throttled.Header("retry-after");
    EXPECT_TRUE(retry == "1" || retry == "2") << retry;
    EXPECT_EQ(throttled.body,
              "{\"error\":\"demasiados intentos: esperá y reintentá\","
              "\"retry_after\":" +
                  retry + "}\n");

    // Stop reads stderr until the process has closed it, so the log is complete before it is
    // searched. Status 0 means the server handled SIGTERM and exited by itself; dying from the
    // signal would give 128 + 15 = 143.
    const RunResult stopped = server.Stop(SIGTERM);
    EXPECT_EQ(stopped.status, 0);
    const std::regex line(
        R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} login: demasiados intentos fallidos desde )"
        R"(127\.0\.0\.1 — se frena con espera creciente\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(stopped.err.begin(), stopped.err.end(), line),
                            std::sregex_iterator()),
              1)
        << stopped.err;
}

// With the session cookie alone nothing changes: the request must be JSON and come from the
// dashboard's own origin, which is the address the request was sent to or -public-url.
TEST_F(DashboardE2E, RequestsForgedWithTheCookieChangeNothing) {
    ServerProcess server({"-public-url", "https://dash.example/panel"}, env());
    ASSERT_TRUE(server.started());
    const int port = server.port();
    const HttpResponse login = Http(port, loginRequest("ana", kPassword));
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string cookie = sessionCookie(login);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Tries to create a probe with a valid session cookie, so a refusal comes from the form or
    // origin of the request and not from a missing login.
    const auto enrol = [&](Headers headers) {
        headers.emplace_back("Cookie", cookie);
        return Http(port, {.method = "POST",
                           .target = "/api/probes",
                           .headers = std::move(headers),
                           .body = R"({"name":"intruso"})"});
    };
    const HttpResponse plain = enrol({{"Content-Type", "text/plain"}});
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "{\"error\":\"se espera Content-Type: application/json\"}\n");
    const HttpResponse foreign =
        enrol({{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body,
              "{\"error\":\"origen no permitido: esta acción sólo se acepta desde el propio "
              "dashboard\"}\n");
    // "same-site" covers sibling hosts under the same domain. They are not the dashboard's own
    // origin, so this is refused even without an Origin header.
    EXPECT_EQ(enrol({{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-site"}}).status,
              403);
    // A plain GET, such as a link or an image could trigger, must not log anyone out. The requests
    // after it still need this session.
    EXPECT_EQ(Http(port, {.target = "/api/logout", .headers = {{"Cookie", cookie}}}).status, 405);
    // Looks at the effect as well as the status codes: a refused request must not have stored the
    // probe before it was turned down.
    const HttpResponse listed =
        Http(port, {.target = "/api/probes", .headers = {{"Cookie", cookie}}});
    EXPECT_THAT(listed.body, Not(HasSubstr("intruso")));

    // The dashboard's own pages: reached at the address the request names, or at the public one
    // when a proxy passes its own address as Host.
    const Headers own = {{"Content-Type", "application/json"},
                         {"Host", "127.0.0.1:" + std::to_string(port)},
                         {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                         {"Sec-Fetch-Site", "same-origin"}};
    const Headers published = {{"Content-Type", "application/json; charset=utf-8"},
                               {"Origin", "https://dash.example"},
                               {"Sec-Fetch-Site", "same-origin"}};
    // The same DELETE runs twice and must answer 204 both times, so finding nothing left to delete
    // is not an error.
    for (const Headers& headers : {own, published}) {
        Headers with_cookie = headers;
        with_cookie.emplace_back("Cookie", cookie);
        const HttpResponse telegram =
            Http(port, {.method = "DELETE", .target = "/api/telegram", .headers = with_cookie});
        EXPECT_EQ(telegram.status, 204) << headers[2].second << ": " << telegram.body;
    }
    // Logout comes last because it ends the session that the requests above depend on.
    Headers with_cookie = published;
    with_cookie.emplace_back("Cookie", cookie);
    EXPECT_EQ(
        Http(port, {.method = "POST", .target = "/api/logout", .headers = with_cookie}).status,
        200);
}

// Wrong passwords from ever new addresses of one IPv6 /64, each used fewer than five times, keep
// the password checks busy; the administrator, from a browser or an address that logged in
// before, still gets in.
TEST_F(DashboardE2E, LoginFloodFromRotatingAddressesLetsAKnownBrowserIn) {
    // With the loopback peer trusted, X-Forwarded-For sets the client address, so one machine can
    // play many clients.
    ServerProcess server({"-trusted-proxies", "127.0.0.1"}, env());
    ASSERT_TRUE(server.started());
    const int port = server.port();
    const auto from = [](std::string address) {
        return std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", address}};
    };
    // This login runs before the flood and makes two things known to the server: the address
    // 2001:db8:1::1 and the browser that receives the device cookie.
    const HttpResponse first = Http(port, loginRequest("ana", kPassword, from("2001:db8:1::1")));
    ASSERT_EQ(first.status, 200) << first.body;
    std::string device;
    // The login answer sets more than one cookie while Header() returns a single value, so all
    // headers are walked to find the one named tv_device.
    for (const auto& [name, value] : first.headers) {
        if (name == "set-cookie" && value.starts_with("tv_device=")) {
            device = value.substr(0, value.find(';'));
        }
    }
    ASSERT_FALSE(device.empty());

    // Two loops guess the administrator's password, two guess other accounts'.
    std::atomic<bool> stop{false};
    std::atomic<int> flood_answers{0};
    // Use no ASSERT between here and the joins: it would return from the test, and destroying a
    // thread that is still joinable calls std::terminate.
    std::vector<std::thread> flood;
    for (int loop = 0; loop < 4; ++loop) {
        // loop is captured by value because the variable changes and goes out of scope while the
        // threads run. The rest is captured by reference and outlives them thanks to the joins.
        flood.emplace_back([&, loop] {
            for (int count = 0; !stop; ++count) {
                // Each address serves four attempts: in loop 1, counts 8 to 11 give
                // 2001:db8:ffff:0:1:2::1 and count 12 moves on to 2001:db8:ffff:0:1:3::1. The
                // first four groups never change, so every address lies in the same /64.
                const std::string address =
                    fmt::format("2001:db8:ffff:0:{:x}:{:x}::1", loop, count / 4);
                const std::string user = loop < 2 ? "ana" : fmt::format("u{}", count);
                Http(port, loginRequest(user, "mal", from(address)), 5s);
                ++flood_answers;
                // Thousands a second still, and a machine shared with other tests.
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // A correct login every 300 ms: half from a new address with the browser's device cookie,
    // half from the address that logged in, without it.
    int admitted = 0;
    std::string refusals;
    std::chrono::steady_clock::duration slowest{};
    for (int round = 0; round < 10; ++round) {
        std::this_thread::sleep_for(300ms);
        // Even rounds test the device cookie alone, from addresses not seen before (2001:db8:2::0,
        // ::2 and so on). Odd rounds test the known address alone, without a cookie.
        auto headers =
            round % 2 == 0 ? from(fmt::format("2001:db8:2::{}", round)) : from("2001:db8:1::1");
        if (round % 2 == 0) {
            headers.emplace_back("Cookie", device);
        }
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse login = Http(port, loginRequest("ana", kPassword, headers), 10s);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        if (login.status == 200) {
            ++admitted;
        } else {
            refusals += fmt::format("round {}: {} {}", round, login.status, login.body);
        }
    }
    // Must be set before the joins, or the loops never end. A thread may still need to finish its
    // current request, which has a limit of 5 seconds.
    stop = true;
    for (std::thread& thread : flood) {
        thread.join();
    }
    std::cout << flood_answers.load() << " flooding logins answered beside the 10 correct ones; "
              << "the slowest of those took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    // One refusal in ten is tolerated. The round number in the text tells which way failed: even
    // for the device cookie, odd for the known address.
    EXPECT_GE(admitted, 9) << refusals;
    // Guards the test itself: without a real flood, the correct logins would get through and prove
    // nothing.
    EXPECT_GT(flood_answers.load(), 100);
}

TEST_F(DashboardE2E, BadTrustedProxiesStopStartUp) {
    // An IPv4 prefix has at most 32 bits, so /33 can't be valid. If the server started anyway,
    // RunTelvora would kill it at its timeout and report 137 instead of 1.
    const RunResult result =
        RunTelvora({"serve", "-listen", "127.0.0.1:0", "-trusted-proxies", "10.0.0.0/33"}, env());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                ::testing::StartsWith("error: -trusted-proxies: proxy de confianza \"10.0.0.0/33\" "
                                      "inválido: "));
}

// promtool's verdict on an exposition text; nullopt when promtool is not installed.
std::optional<std::string> promtoolCheck(const std::string& text) {
    // The shell's "command -v" only looks the tool up; a machine without it skips the check
    // instead of failing the test.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    const std::string path = ::testing::TempDir() + "telvora-metrics.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(path) << text;
    // popen captures standard output only, so stderr is merged into it to keep promtool's
    // complaints for the failure message.
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // A pipe that could not be opened counts as a failure, not as "not installed". An empty string
    // means the text was accepted.
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return status == 0 ? std::string() : "exit " + std::to_string(status) + ": " + output;
}

TEST_F(DashboardE2E, MetricsWithTokenListsActiveAgents) {
    std::string reporting_token;
    // Order matters: the tenant must exist before its agents, and "viejo" must be added before it
    // can be removed. The quotes in the first agent's name are there to test label escaping.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"tenant-add", "-db", Dsn(), "acme"},
             {"agent-add", "-db", Dsn(), "-tenant", "acme", "cam \"norte\""},
             {"agent-add", "-db", Dsn(), "-tenant", "acme", "enc-1"},
             {"agent-add", "-db", Dsn(), "-tenant", "acme", "viejo"},
             {"agent-rm", "-db", Dsn(), "-tenant", "acme", "viejo"}}) {
        const RunResult result = RunTelvora(command);
        ASSERT_EQ(result.status, 0) << command[0] << ": " << result.err;
        std::smatch token;
        // Only the token of enc-1 is kept, since it is the one agent that reports. The pattern
        // takes the word on the indented line below the one that mentions "token": "token x:\n
        // abc\n" yields abc.
        if (command.back() == "enc-1" &&
            std::regex_search(result.out, token, std::regex(R"(token[^\n]*:\n  (\S+)\n)"))) {
            reporting_token = token[1];
        }
    }
    ASSERT_FALSE(reporting_token.empty());
    // The token comes from the environment when the option is empty.
    ServerProcess server({"-metrics"},
                         {{"TELVORA_DB", Dsn()}, {"TELVORA_METRICS_TOKEN", kMetricsToken}});
    ASSERT_TRUE(server.started());
    // This report is what separates the two agents below: enc-1 has been heard from and shows 1,
    // while the quoted one never reports and shows 0.
    const HttpResponse reported =
        Http(server.port(),
             {.method = "POST",
              .target = "/api/v1/ingest",
              .headers = {{"Authorization", "Bearer " + reporting_token}},
              .body = R"({"probe":"enc-1","version":"3.1.0",)"
                      R"("machine":{"id":"m-1","macs":["aa:bb"],"source":"dmi"},"heartbeat":[]})"});
    ASSERT_EQ(reported.status, 200) << reported.body;

    const HttpResponse metrics =
        Http(server.port(),
             {.target = "/metrics", .headers = {{"Authorization", "Bearer " + kMetricsToken}}});
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The Prometheus text format escapes a quote inside a label value with a backslash, so cam
    // "norte" must appear as cam \"norte\".
    EXPECT_THAT(metrics.body,
                HasSubstr("telvora_agent_up{tenant=\"acme\",agent=\"cam \\\"norte\\\"\"} 0\n"));
    EXPECT_THAT(metrics.body, HasSubstr("telvora_agent_up{tenant=\"acme\",agent=\"enc-1\"} 1\n"));
    // The age depends on timing, so only its form is checked: digits, a point and one decimal. The
    // leading \n ties the match to the start of a line.
    EXPECT_TRUE(std::regex_search(
        metrics.body,
        std::regex(
            R"(\ntelvora_agent_last_seen_seconds\{tenant="acme",agent="enc-1"\} \d+\.\d\n)")))
        << metrics.body;
    EXPECT_THAT(metrics.body, Not(HasSubstr("viejo")));
    // The notifier's own health: nothing waits, nothing was flushed or sent yet.
    for (const char* line : {"telvora_notify_outbox_rows{state=\"pending\"} 0\n",
                             "telvora_notify_outbox_rows{state=\"sending\"} 0\n",
                             "telvora_notify_outbox_oldest_seconds 0.0\n",
                             "telvora_notify_last_flush_timestamp_seconds 0\n",
                             "telvora_notify_last_sent_timestamp_seconds 0\n"}) {
        EXPECT_THAT(metrics.body, HasSubstr(line));
    }
    // The notifier's discards, by reason, all zero here.
    for (const char* reason : {"tracked_full", "outbox_full", "queue_full", "expired", "refused"}) {
        EXPECT_THAT(metrics.body,
                    HasSubstr(std::string("telvora_notify_discarded_total{reason=\"") + reason +
                              "\"} 0\n"));
    }
    // Without promtool there is no verdict and the block is skipped.
    if (auto verdict = promtoolCheck(metrics.body)) {
        EXPECT_EQ(*verdict, "") << metrics.body;
    }

    // The token is correct and only the case of the scheme differs; this endpoint takes "Bearer"
    // exactly as written.
    const HttpResponse lower =
        Http(server.port(),
             {.target = "/metrics", .headers = {{"Authorization", "bearer " + kMetricsToken}}});
    EXPECT_EQ(lower.status, 401);
    EXPECT_EQ(lower.Header("www-authenticate"), "Bearer realm=\"telvora-metrics\"");
    // Counterpart of the check in MetricsTokenRules: the warning about a missing token must not
    // appear when one came from the environment.
    EXPECT_THAT(server.Stop().err, Not(HasSubstr("aviso: -metrics")));
}

TEST_F(DashboardE2E, MetricsTokenRules) {
    // 23 characters is one below the minimum, which pins the limit exactly.
    const RunResult short_token = RunTelvora(
        {"serve", "-listen", "127.0.0.1:0", "-metrics", "-metrics-token", std::string(23, 'x')},
        env());
    EXPECT_EQ(short_token.status, 1);
    EXPECT_EQ(short_token.err,
              "error: -metrics-token: al menos 24 caracteres (ej. openssl rand -hex 24)\n");

    // env() removes the token. That is no reason to stop the start-up: the server runs, warns on
    // stderr and keeps the endpoint closed with a 503.
    ServerProcess closed({"-metrics"}, env());
    ASSERT_TRUE(closed.started());
    const HttpResponse refused = Http(closed.port(), {.target = "/metrics"});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "/metrics deshabilitado: falta TELVORA_METRICS_TOKEN en el central\n");
    EXPECT_THAT(closed.Stop().err, HasSubstr("aviso: -metrics sin -metrics-token"));

    // Without -metrics the path belongs to the dashboard and its guard.
    ServerProcess off({"-metrics-token", "off"}, env());
    ASSERT_TRUE(off.started());
    // The 401 is the session guard's answer to a request without an HTML Accept header; the
    // metrics endpoint itself would have given the 503 above.
    EXPECT_EQ(Http(off.port(), {.target = "/metrics"}).status, 401);
}

}  // namespace
}  // namespace telvora::e2e
