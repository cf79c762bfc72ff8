/*
 * Drives the login screen, the login itself, the guard and logout through in-process requests,
 * with a fake store and a fake clock in place of the real ones. The fixture wires two handlers:
 * one screens and then logs in, the other guards an inner handler that notes which user it was
 * given. A typical test logs in, takes the token out of the session cookie, sends it back through
 * the guard, and checks both the answer and what the store or limiter now holds. Time moves only
 * when a test advances the clock, so expiry and lockout limits are hit exactly, while the two
 * threaded tests synchronise through a condition variable or by polling the limiter.
 */
#include "internal/hub/web/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/hub/fakes_for_test.h"
#include "internal/platform/clock.h"
#include "internal/platform/crypto.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using hub::testing::Serve;
using testing::FakeReadStore;
using ::testing::HasSubstr;
using testing::RequestParts;

// Used with regex_match, so the whole cookie has to fit: an extra attribute such as Secure fails
// it. Max-Age 43200 is 12 * 3600 seconds, the same twelve hours after which the session expiry
// test expects a refusal.
const std::regex kSessionCookie(
    R"(tv_session=([0-9a-f]{64}); Path=/; Max-Age=43200; HttpOnly; SameSite=Lax)");

// Login requests need this header, since any other content type is answered 415 before the body
// matters.
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

// Nothing is escaped, so neither argument may hold a quote or a backslash, or the result stops
// being the JSON the test means to send.
std::string loginBody(std::string_view user, std::string_view password) {
    return "{\"username\":\"" + std::string(user) + "\",\"password\":\"" + std::string(password) +
           "\"}";
}

// The members depend on their order. The default initialisers run from top to bottom, and
// makeSessions uses the clock, limiter, store and log, so those four have to be declared before
// sessions_, and sessions_ before guard_.
class SessionsTest : public ::testing::Test {
protected:
    SessionsTest() {
        // The password comes first, then the user's ID, username, tenant ID, tenant name and role.
        // The second user has empty tenant fields and the admin role, which makes it the global
        // administrator, and its password holds a non-ASCII letter.
        store_.AddUser("secreto", {"u1", "ana", "t1", "acme", "viewer"});
        store_.AddUser("raíz", {"u2", "root", "", "", "admin"});
    }

    // A Sessions over the fixture's store, limiter and clock, trusting proxies.
    std::unique_ptr<Sessions> makeSessions(std::string_view proxies = "") {
        // The proxy list is dereferenced unchecked, so tests pass only text that parses; the empty
        // default trusts no proxy. The log callback captures the fixture, so the object must not
        // outlive it.
        return std::make_unique<Sessions>(
            store_, limiter_, *audit::ParseTrustedProxies(proxies), clock_,
            [this](std::string_view line) { log_.emplace_back(line); });
    }

    // The default remote is one fixed address, so repeated calls count against the same client in
    // the limiter. Tests that need separate clients pass their own.
    platform::http::Response login(std::string_view user,
                                   std::string_view password,
                                   std::string remote = "192.0.2.10:40000") {
        return Serve(login_, {.method = "POST",
                              .target = "/api/login",
                              .headers = kJson,
                              .body = loginBody(user, password),
                              .remote = std::move(remote)});
    }

    // The session token a successful login set.
    static std::string tokenOf(const platform::http::Response& response) {
        std::smatch match;
        const std::string cookie(response.Header("Set-Cookie"));
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void. On a mismatch the test is marked failed and an empty token is returned.
        EXPECT_TRUE(std::regex_match(cookie, match, kSessionCookie)) << cookie;
        return match.size() > 1 ? match[1].str() : "";
    }

    // Sends no Accept header, so a refused session shows up as a 401 here and not as a redirect to
    // the login page.
    platform::http::Response guarded(std::string target, std::string token) {
        return Serve(guard_,
                     {.target = std::move(target), .headers = {{"Cookie", "tv_session=" + token}}});
    }

    platform::FakeClock clock_{platform::TimeFromUnix(1'767'225'600)};
    loginlimit::Limiter limiter_{clock_};
    FakeReadStore store_;
    std::vector<std::string> log_;
    // Tests may replace this to trust proxies. login_ reads the pointer at each call and so
    // follows the change, but guard_ was wrapped once around the first object, so a test that
    // replaces sessions_ must not go on using guard_.
    std::unique_ptr<Sessions> sessions_ = makeSessions();
    // As the server serves a login: the screen first, then Login when the screen left it.
    platform::http::Handler login_ = [this](auto& request, auto& response) {
        if (!sessions_->ScreenLogin(request, response)) {
            sessions_->Login(request, response);
        }
    };
    // The inner handler records the user the guard attached.
    std::optional<pgstore::User> seen_;
    // An empty seen_ after a request proves that the guard never reached the inner handler. The
    // value stays until reset, so a test that checks for emptiness after an earlier pass has to
    // reset it first.
    platform::http::Handler guard_ = sessions_->Wrap([this](auto& request, auto& response) {
        seen_ = SessionUser(request);
        response.SetBody("inner");
    });
};

TEST_F(SessionsTest, LoginAnswersTheUserAndSetsTheSessionCookie) {
    const auto response = login("ana", "secreto");
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.Body(), R"({"username":"ana","tenant":"acme","role":"viewer"})"
                               "\n");
    const std::string token = tokenOf(response);

    const auto inside = guarded("/api/anything", token);
    EXPECT_EQ(inside.Body(), "inner");
    ASSERT_TRUE(seen_.has_value());
    EXPECT_EQ(seen_->ID, "u1");
    EXPECT_EQ(seen_->TenantID, "t1");

    // A global administrator has no tenant key at all.
    EXPECT_EQ(login("root", "raíz").Body(), R"({"username":"root","role":"admin"})"
                                            "\n");
}

TEST_F(SessionsTest, SessionEndsTwelveHoursAfterLoginWhateverTheUse) {
    const std::string token = tokenOf(login("ana", "secreto"));
    // 11:59 after login the session is used, and that use must not extend it: one more minute
    // makes exactly 12:00, still valid, and one more second is past the end.
    clock_.Advance(11h + 59min);
    EXPECT_EQ(guarded("/", token).Body(), "inner");
    clock_.Advance(1min);  // exactly at the end: still valid
    EXPECT_EQ(guarded("/", token).Body(), "inner");
    clock_.Advance(1s);
    const auto refused = guarded("/api/fleet", token);
    EXPECT_EQ(refused.Status(), 401);
    EXPECT_EQ(refused.Body(), "{\"error\":\"no autenticado\"}\n");

    // The expired entry stays until a successful login sweeps it.
    EXPECT_EQ(store_.SessionCount(), 1u);
    const std::string fresh = tokenOf(login("ana", "secreto"));
    // Still one entry: the new login added its own session and removed the expired one. Without
    // the sweep the count would be 2.
    EXPECT_EQ(store_.SessionCount(), 1u);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(guarded("/", fresh).Body(), "inner");
}

TEST_F(SessionsTest, BadBodiesAreRefusedBeforeAnyCheck) {
    // The last case carries the right credentials and is well-formed JSON, but its 5000 bytes of
    // padding take it over the size limit, so only its length can be the reason for the 400.
    const std::string cases[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"username": 5, "password": "x"})",
        R"({"username": "ana", "password": "secreto", "pad": ")" + std::string(5000, 'x') + "\"}",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        const auto response = Serve(
            login_, {.method = "POST", .target = "/api/login", .headers = kJson, .body = body});
        EXPECT_EQ(response.Status(), 400);
        EXPECT_EQ(response.Body(), "{\"error\":\"body inválido\"}\n");
    }
    // No body got as far as a password check, so a malformed request costs the store nothing.
    EXPECT_EQ(store_.auth_calls, 0);

    // Keys match without regard to case, and a body of exactly 4096 bytes is read whole.
    std::string padded = R"({"USERNAME":"ana","Password":"secreto"})";
    // Trailing spaces are legal after a JSON value, so the padding changes the length and not the
    // meaning. This is the accepted side of the limit that the 5000-byte case above exceeds.
    padded.resize(Sessions::kMaxLoginBody, ' ');
    EXPECT_EQ(
        Serve(login_, {.method = "POST", .target = "/api/login", .headers = kJson, .body = padded})
            .Status(),
        200);
}

TEST_F(SessionsTest, WrongPasswordAndStoreFailureLookAlike) {
    // The first round is a wrong password with a working store, the second the right password with
    // a store that fails. The client must get the same status, body and missing cookie both times.
    for (const char* password : {"nope", "secreto"}) {
        if (std::string_view(password) == "secreto") {
            store_.auth_error = platform::Error::New("pgstore: conexión: refused");
        }
        const auto response = login("ana", password);
        EXPECT_EQ(response.Status(), 401);
        EXPECT_EQ(response.Body(), "{\"error\":\"credenciales inválidas\"}\n");
        EXPECT_EQ(response.Header("Set-Cookie"), "");
    }
    // Both rounds came from login's default address, so one tracked entry covers them.
    EXPECT_EQ(limiter_.Tracked(), 1u);
}

TEST_F(SessionsTest, RepeatedFailuresLockOutWithRetryAfterAndOneLogLine) {
    // Behind a trusted proxy the failures count against the forwarded client.
    sessions_ = makeSessions("10.0.0.0/8");
    auto attempt = [&] {
        return Serve(login_, {.method = "POST",
                              .target = "/api/login",
                              .headers = {{"X-Forwarded-For", "203.0.113.9, 10.2.2.2"},
                                          {"Content-Type", "application/json"}},
                              .body = loginBody("ana", "mal"),
                              .remote = "10.1.1.1:5555"});
    };
    // Failures one to five are answered 401 and leave the log empty. The sixth is still checked
    // and answered 401, but it starts the lockout and writes the line.
    for (int failure = 1; failure <= 6; ++failure) {
        EXPECT_EQ(attempt().Status(), 401) << failure;
        EXPECT_EQ(log_.size(), failure < 6 ? 0u : 1u) << failure;
    }
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0],
              "login: demasiados intentos fallidos desde 203.0.113.9 — se frena con espera "
              "creciente");

    // Taken before the refused attempts, to show further down that a 429 is given without asking
    // the store.
    const int calls = store_.auth_calls;
    auto refused = attempt();
    EXPECT_EQ(refused.Status(), 429);
    EXPECT_EQ(refused.Header("Retry-After"), "2");
    EXPECT_EQ(refused.Body(),
              "{\"error\":\"demasiados intentos: esperá y reintentá\",\"retry_after\":2}\n");
    // Of the 2 second wait 0.5 remains, and Retry-After is rounded up to 1. Rounding down would
    // give 0 and invite a retry that is still refused.
    clock_.Advance(1500ms);  // half a second left still reads as one
    refused = attempt();
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    EXPECT_EQ(store_.auth_calls, calls);

    // Another client is not affected, and the line is not written again for further failures.
    EXPECT_EQ(login("ana", "secreto", "198.51.100.1:1").Status(), 200);
    // 2.5 seconds have now passed since the lockout began, more than the 2 it asked for, so the
    // attempt is checked again and fails as an ordinary 401.
    clock_.Advance(1s);
    EXPECT_EQ(attempt().Status(), 401);
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(SessionsTest, ThirdSimultaneousLoginIsTurnedAwayUncounted) {
    std::mutex mu;
    std::condition_variable changed;
    int inside = 0;
    bool release = false;
    // Runs inside the store's password check and holds it there until the test sets release, so
    // both checks are certain to be in progress at the same time. The predicate also covers a
    // release that comes before the wait begins.
    store_.during_auth = [&] {
        std::unique_lock lock(mu);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    std::vector<std::jthread> checks;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<int> statuses(2);
    for (int i = 0; i < 2; ++i) {
        checks.emplace_back([&, i] {
            statuses[i] = login("ana", "mal", "192.0.2." + std::to_string(i + 1) + ":1").Status();
        });
    }
    {
        std::unique_lock lock(mu);
        // Wait until both threads are inside the store; otherwise the third login could find a
        // free check and be answered normally.
        changed.wait(lock, [&] { return inside == 2; });
    }
    // The password is right and the address is new, so neither bad credentials nor earlier
    // failures can explain the refusal. Up to the release below, the checks use EXPECT: an early
    // return would leave both threads blocked and the jthread destructors waiting for them.
    const auto third = login("ana", "secreto", "192.0.2.3:1");
    EXPECT_EQ(third.Status(), 429);
    EXPECT_EQ(third.Header("Retry-After"), "1");
    EXPECT_THAT(third.Body(), HasSubstr("\"retry_after\":1}"));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    changed.notify_all();
    // Destroying a jthread joins it, so the statuses are complete when read on the next line. This
    // has to follow the release, or the join would never end.
    checks.clear();
    EXPECT_EQ(statuses, (std::vector<int>{401, 401}));
    EXPECT_EQ(store_.auth_calls, 2);
    // Only the two checked failures are remembered; the turned-away client is not.
    EXPECT_EQ(limiter_.Tracked(), 2u);
}

TEST_F(SessionsTest, CookieIsSecureOnlyWhenHTTPSIsBelieved) {
    sessions_ = makeSessions("10.0.0.0/8");
    struct Case {
        const char* name;
        std::string remote;
        std::string proto;
        bool secure;
    };
    // The first entry of the forwarded list decides, compared without regard to case, and only
    // when the peer is a trusted proxy. "HTTPS,http" gives Secure, "http, https" does not, and the
    // untrusted peer's header is ignored.
    const Case cases[] = {
        {"trusted proxy says HTTPS first", "10.1.1.1:443", "HTTPS,http", true},
        {"trusted proxy says http first", "10.1.1.1:443", "http, https", false},
        {"untrusted peer", "203.0.113.5:443", "https", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = Serve(login_, {.method = "POST",
                                             .target = "/api/login",
                                             .headers = {{"X-Forwarded-Proto", c.proto},
                                                         {"Content-Type", "application/json"}},
                                             .body = loginBody("ana", "secreto"),
                                             .remote = c.remote});
        // Searched by substring because tokenOf's pattern has no room for the Secure attribute.
        const std::string cookie(response.Header("Set-Cookie"));
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
        EXPECT_EQ(response.Status(), 200);
    }
}

TEST_F(SessionsTest, GuardPassesPublicPathsAndRefusesTheRest) {
    // The list mixes exact paths with files below /fonts/, /icons/ and /img/. No cookie is sent,
    // so the inner handler runs with a blank user.
    for (const char* path : {"/login", "/api/login", "/privacidad", "/manifest.webmanifest",
                             "/fonts/inter.woff2", "/icons/x", "/img/app.png"}) {
        EXPECT_EQ(Serve(guard_, {.target = path}).Body(), "inner") << path;
        EXPECT_EQ(seen_->Username, "") << "no user for a public path";
    }

    struct Case {
        std::string method;
        std::string path;
        std::string accept;
        int status;
    };
    // The three redirects are GET requests whose Accept names text/html. A POST with the same
    // Accept, or a GET without it, gets the JSON 401, which a script can read. "/fonts" without
    // its trailing slash is not under the public prefix.
    const Case cases[] = {
        {"GET", "/", "text/html,application/xhtml+xml", 302},
        {"GET", "/report", "text/html", 302},
        {"GET", "/api/fleet", "", 401},
        {"GET", "/", "application/json", 401},
        {"POST", "/", "text/html", 401},
        {"GET", "/login/", "text/html", 302},  // only the exact public paths
        {"GET", "/fonts", "", 401},
    };
    // The public paths above left a blank user here; clearing it lets the check after the loop
    // show that no refused request got through.
    seen_.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto response = Serve(
            guard_, {.method = c.method, .target = c.path, .headers = {{"Accept", c.accept}}});
        EXPECT_EQ(response.Status(), c.status);
        if (c.status == 302) {
            EXPECT_EQ(response.Header("Location"), "/login");
        } else {
            EXPECT_EQ(response.Body(), "{\"error\":\"no autenticado\"}\n");
        }
    }
    EXPECT_FALSE(seen_.has_value());
    // A token that was never handed out is no session.
    EXPECT_EQ(guarded("/", std::string(64, 'a')).Status(), 401);
}

// A browser that logged in before names itself with its device cookie, and goes through while
// others have spent the account's failed checks.
TEST_F(SessionsTest, ABrowserThatLoggedInBeforePassesTheAccountsLock) {
    // A limiter of its own, set so that a single failed check locks the account. The fixture's
    // limiter would need more failures.
    loginlimit::Limiter limiter(clock_, {.account_failures = 1, .unknown_rate = 0});
    Sessions sessions(store_, limiter, {}, clock_, [](std::string_view) {});
    const platform::http::Handler handler = [&](auto& request, auto& response) {
        if (!sessions.ScreenLogin(request, response)) {
            sessions.Login(request, response);
        }
    };
    // Callers give each attempt a different address, so a refusal comes from the account's lock
    // and not from a count kept per client.
    const auto attempt = [&](std::string password, std::string remote, std::string cookie = "") {
        RequestParts parts{.method = "POST",
                           .target = "/api/login",
                           .headers = kJson,
                           .body = loginBody("ana", password),
                           .remote = std::move(remote)};
        if (!cookie.empty()) {
            parts.headers.emplace_back("Cookie", cookie);
        }
        return Serve(handler, parts);
    };
    const auto first = attempt("secreto", "192.0.2.1:1");
    ASSERT_EQ(first.Status(), 200);
    const std::vector<std::string_view> cookies = first.HeaderValues("Set-Cookie");
    // A successful login sets two cookies, the session first and the device second; the index
    // below relies on that order.
    ASSERT_EQ(cookies.size(), 2u);
    std::smatch device;
    // Copied into a named string because the match results hold iterators into it, and it is read
    // again through device after the regex_match call. The pattern's Max-Age is 30 days, and its
    // Path limits the cookie to login requests.
    const std::string device_cookie(cookies[1]);
    ASSERT_TRUE(std::regex_match(
        device_cookie, device,
        std::regex(
            R"(tv_device=([0-9a-f]{64}); Path=/api/login; Max-Age=2592000; HttpOnly; SameSite=Strict)")))
        << device_cookie;

    // One wrong password locks the account, so the right password from a new address is refused
    // with 429. The same password with the device cookie from the first login is checked and
    // accepted.
    EXPECT_EQ(attempt("mal", "203.0.113.1:1").Status(), 401);
    EXPECT_EQ(attempt("secreto", "203.0.113.2:1").Status(), 429);
    EXPECT_EQ(attempt("secreto", "203.0.113.3:1", "tv_device=" + device[1].str()).Status(), 200);
    // A token the browser holds but the server never gave counts for nothing.
    EXPECT_EQ(attempt("secreto", "203.0.113.4:1", "tv_device=" + std::string(64, 'a')).Status(),
              429);
}

// While both password checks run, a login waits for one instead of being refused.
TEST_F(SessionsTest, ALoginThatFindsTheChecksBusyWaitsForOne) {
    // Takes both check slots straight from the limiter, with no login behind them, so the login
    // below has none free.
    loginlimit::Decision first = limiter_.Begin("198.51.100.1");
    loginlimit::Decision second = limiter_.Begin("198.51.100.2");
    ASSERT_TRUE(first.attempt && second.attempt);
    platform::http::Response waited;
    std::thread waiting([&] { waited = login("ana", "secreto"); });
    // Finishing the first check before the login is queued would hand it a free slot at once, and
    // the test would pass without any waiting having happened.
    while (limiter_.Waiting() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    first.attempt->Finish(true);
    // The join comes before waited is read, as the other thread writes it. The second slot is held
    // to the end, so the one given back was enough.
    waiting.join();
    EXPECT_EQ(waited.Status(), 200) << waited.Body();
}

TEST_F(SessionsTest, LogoutEndsTheSessionAndClearsTheCookie) {
    const std::string token = tokenOf(login("ana", "secreto"));
    const std::string other = tokenOf(login("root", "raíz"));
    platform::http::Handler logout = sessions_->Wrap(
        [this](auto& request, auto& response) { sessions_->Logout(request, response); });
    // The session cookie comes after an unrelated one, so it has to be found by name within the
    // header.
    const auto response = Serve(logout, {.method = "POST",
                                         .target = "/api/logout",
                                         .headers = {{"Cookie", "theme=dark; tv_session=" + token},
                                                     {"Content-Type", "application/json"}}});
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Body(), "");
    // An empty value with Max-Age=0 makes the browser drop the cookie. The Path has to equal the
    // one set at login, or the browser would treat it as a different cookie.
    EXPECT_EQ(response.Header("Set-Cookie"), "tv_session=; Path=/; Max-Age=0");
    EXPECT_EQ(guarded("/", token).Status(), 401);
    EXPECT_EQ(guarded("/", other).Body(), "inner");
}

TEST_F(SessionsTest, TheStoreKeepsOnlyTheTokensHashAndItsFailuresEndNoSession) {
    const std::string token = tokenOf(login("ana", "secreto"));
    const platform::Context ctx = platform::Context::Background();
    // The store finds the session by the SHA-256 of the token in hex. Looking it up by the token
    // itself finds nothing, so the stored value cannot be sent back as a cookie.
    EXPECT_TRUE(store_.SessionUser(ctx, platform::Sha256Hex(token), clock_.Now())->has_value());
    EXPECT_FALSE(store_.SessionUser(ctx, token, clock_.Now())->has_value());

    // A store that cannot answer is a failure, not a missing session: no redirect to the login.
    store_.session_error = platform::Error::New("pg: caída");
    // This is a GET that accepts HTML, which would be redirected if the session were merely
    // missing; the 500 shows that the two cases are kept apart.
    const auto failed = Serve(
        guard_,
        {.target = "/", .headers = {{"Cookie", "tv_session=" + token}, {"Accept", "text/html"}}});
    EXPECT_EQ(failed.Status(), 500);
    EXPECT_EQ(failed.Body(), "pg: caída\n");
    EXPECT_FALSE(seen_.has_value());
    const auto no_login = login("root", "raíz");
    EXPECT_EQ(no_login.Status(), 500);
    EXPECT_EQ(no_login.Header("Set-Cookie"), "");

    store_.session_error.reset();
    EXPECT_EQ(guarded("/", token).Body(), "inner");
    // The administrator's failed login left no session behind, and the first user's session
    // outlived the store's failure.
    EXPECT_EQ(store_.SessionCount(), 1u);
}

// Another site's form can post text/plain without asking first; only JSON logs in.
TEST_F(SessionsTest, LoginTakesOnlyJSON) {
    // "application/jsonp" is there because it starts with the accepted type: a bare prefix
    // comparison would let it in.
    for (const char* type : {"", "text/plain", "application/x-www-form-urlencoded",
                             "multipart/form-data; boundary=x", "application/jsonp"}) {
        SCOPED_TRACE(type);
        const auto response = Serve(login_, {.method = "POST",
                                             .target = "/api/login",
                                             .headers = {{"Content-Type", type}},
                                             .body = loginBody("ana", "secreto")});
        EXPECT_EQ(response.Status(), 415);
        EXPECT_EQ(response.Header("Set-Cookie"), "");
    }
    EXPECT_EQ(store_.auth_calls, 0);
    // The media type is compared without regard to case, and parameters after the semicolon do not
    // matter.
    const auto with_charset =
        Serve(login_, {.method = "POST",
                       .target = "/api/login",
                       .headers = {{"Content-Type", "Application/JSON; charset=utf-8"}},
                       .body = loginBody("ana", "secreto")});
    EXPECT_EQ(with_charset.Status(), 200);
}

// Login takes every step itself when the screen did not run (a body not read ahead), and the
// screen leaves other methods to the route, which answers them.
TEST_F(SessionsTest, LoginAloneAnswersAsAfterTheScreen) {
    const platform::http::Handler alone = [this](auto& request, auto& response) {
        sessions_->Login(request, response);
    };
    const std::pair<std::string, std::string> text = {"Content-Type", "text/plain"};
    // One case for each outcome, in the order the steps are taken: content type, body,
    // credentials, success. Each is served twice, with and without the screen, and both answers
    // must agree.
    const std::pair<testing::RequestParts, int> cases[] = {
        {{.method = "POST", .target = "/api/login", .headers = {text}, .body = "{}"}, 415},
        {{.method = "POST", .target = "/api/login", .headers = kJson, .body = "not json"}, 400},
        {{.method = "POST",
          .target = "/api/login",
          .headers = kJson,
          .body = loginBody("ana", "x")},
         401},
        {{.method = "POST",
          .target = "/api/login",
          .headers = kJson,
          .body = loginBody("ana", "secreto")},
         200},
    };
    for (const auto& [parts, status] : cases) {
        SCOPED_TRACE(parts.body);
        const auto screened = Serve(login_, parts);
        const auto direct = Serve(alone, parts);
        EXPECT_EQ(direct.Status(), status);
        EXPECT_EQ(direct.Status(), screened.Status());
        EXPECT_EQ(direct.Body(), screened.Body());
    }
    // Only the last two cases reach the password check, and each is served twice, which makes 4.
    // The screen therefore adds no check of its own.
    EXPECT_EQ(store_.auth_calls, 4);

    auto request = testing::MakeRequest({.target = "/api/login"});
    platform::http::Response response;
    // False means the screen has not answered and the request goes on to the route, so the
    // response must still be untouched.
    EXPECT_FALSE(sessions_->ScreenLogin(request, response));
    EXPECT_EQ(response.Body(), "");
}

TEST_F(SessionsTest, SessionsAreBoundedPerUserOldestFirst) {
    const std::string first = tokenOf(login("ana", "secreto"));
    clock_.Advance(1s);
    const std::string second = tokenOf(login("ana", "secreto"));
    // With the two logins above, this brings the user to exactly per_user sessions. The clock
    // moves a second before each login so that no two are equally old and "oldest" has one answer.
    for (std::size_t i = 2; i < Sessions::kBounds.per_user; ++i) {
        clock_.Advance(1s);
        login("ana", "secreto");
    }
    const std::string admin = tokenOf(login("root", "raíz"));
    // At the bound, nothing has been removed yet. Using the oldest session here does not spare it
    // from the next login either: the order follows the login time, not the last use.
    EXPECT_EQ(guarded("/", first).Body(), "inner");
    clock_.Advance(1s);
    const std::string newest = tokenOf(login("ana", "secreto"));
    // The user's sessions stay at the bound, and the extra one is the administrator's, which the
    // other user's logins do not push out.
    EXPECT_EQ(store_.SessionCount(), Sessions::kBounds.per_user + 1);
    EXPECT_EQ(guarded("/", first).Status(), 401);
    for (const std::string& kept : {second, newest, admin}) {
        EXPECT_EQ(guarded("/", kept).Body(), "inner");
    }
}

TEST_F(SessionsTest, DeletedUserLosesItsSessionsAtTheNextRequest) {
    const std::string token = tokenOf(login("ana", "secreto"));
    EXPECT_EQ(guarded("/api/fleet", token).Body(), "inner");
    store_.RemoveUser("ana");
    // The request before the removal filled seen_, so it is cleared to show that the next one
    // never reaches the inner handler.
    seen_.reset();
    const auto refused = guarded("/api/fleet", token);
    EXPECT_EQ(refused.Status(), 401);
    EXPECT_FALSE(seen_.has_value());
    EXPECT_EQ(store_.SessionCount(), 0u);
}

// A handler reached without the guard must never act as the global administrator.
TEST(SessionUserTest, NoSessionIsNeverTheAdministrator) {
    const platform::http::Request bare;
    // A request that never passed the guard still yields a user, not a null. The fixture's
    // administrator has empty tenant fields, so a user with nothing filled in must not be taken
    // for one.
    const pgstore::User& user = SessionUser(bare);
    EXPECT_FALSE(user.IsAdmin());
    EXPECT_NE(user.Role, "admin");
}

}  // namespace
}  // namespace telvora::hub::web
