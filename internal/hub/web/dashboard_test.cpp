/*
 * Sends requests through the handler that Dashboard::Handler builds, so the session guard, the
 * route table and the serving functions are tested together over a fake store. The fixture logs in
 * while it is constructed and keeps the cookie. Requests made with get() carry that cookie, while
 * direct Serve calls have no session unless the test adds the header. The last two tests leave the
 * dashboard out and call OnlyMethods and the JSON writers on their own.
 */
#include "internal/hub/web/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "internal/hub/fakes_for_test.h"
#include "internal/hub/web/json_answer.h"
#include "internal/platform/clock.h"
#include "internal/platform/crypto.h"
#include "internal/platform/embed.h"
#include "internal/platform/json.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using hub::testing::Serve;
using testing::FakeReadStore;
using ::testing::HasSubstr;

constexpr std::string_view kVersion = "v2026.01.02.0badc0de";

// Members are initialised in the order they are declared, and later ones use earlier ones: the
// limiter needs the clock, the sessions need the store, limiter and clock, and the dashboard needs
// the store and sessions. Moving one above what it depends on would use an object that is not
// built yet. All of them exist before the constructor body runs, which is why it can already send
// a login.
class DashboardTest : public ::testing::Test {
protected:
    DashboardTest() {
        store_.AddUser("secreto", {"u1", "ana", "t1", "acme", "viewer"});
        const auto login = Serve(handler_, {.method = "POST",
                                            .target = "/api/login",
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = R"({"username":"ana","password":"secreto"})"});
        const std::string cookie(login.Header("Set-Cookie"));
        // Set-Cookie has attributes after the first semicolon, but a Cookie header takes only the
        // name and value, so "tv_session=abc; Path=/" is cut to "tv_session=abc". A failed login
        // is not reported here; it would leave this empty and show up as 401 answers in the tests.
        session_ = cookie.substr(0, cookie.find(';'));
    }

    // Adds the session cookie to the caller's headers and leaves the method at the default of
    // Serve, which the tests rely on being GET.
    platform::http::Response get(std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Cookie", session_);
        return Serve(handler_, {.target = std::move(target), .headers = std::move(headers)});
    }

    platform::FakeClock clock_{platform::TimeFromUnix(1'767'225'600)};
    loginlimit::Limiter limiter_{clock_};
    FakeReadStore store_;
    Sessions sessions_{store_, limiter_, {}, clock_, [](std::string_view) {}};
    Dashboard dashboard_{store_, sessions_, "https://example.test/i.sh", 90s,
                         std::string(kVersion)};
    // No Telegram link store is set before this call, so /api/telegram is not in the route table
    // of these tests. The handler keeps the dashboard's address; being declared after it, the
    // handler is also destroyed first.
    platform::http::Handler handler_ = dashboard_.Handler();
    std::string session_;
};

TEST_F(DashboardTest, IndexCarriesTheVersionAndOnlyAtTheRoot) {
    const auto page = get("/");
    EXPECT_EQ(page.Status(), 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
    EXPECT_THAT(page.Body(), HasSubstr("telvora · " + std::string(kVersion)));
    // serveIndex replaces only the first placeholder, so a second one added to the page would be
    // caught here.
    EXPECT_THAT(page.Body(), ::testing::Not(HasSubstr("__VERSION__")));

    for (const char* path : {"/index.html", "/api/nada"}) {
        // Asked with a session, so the guard lets the request through and the 404 comes from
        // serveIndex, which receives every path that no other route claims.
        const auto missing = get(path);
        EXPECT_EQ(missing.Status(), 404) << path;
        EXPECT_EQ(missing.Body(), "404 page not found\n") << path;
    }
}

TEST_F(DashboardTest, PublicPagesAndManifestNeedNoSession) {
    for (const char* path : {"/login", "/privacidad"}) {
        const auto page = Serve(handler_, {.target = path});
        EXPECT_EQ(page.Status(), 200) << path;
        EXPECT_EQ(page.Header("Cache-Control"), "no-cache") << path;
        EXPECT_THAT(page.Body(), HasSubstr("<html lang=\"es\">")) << path;
    }

    const auto manifest = Serve(handler_, {.target = "/manifest.webmanifest"});
    EXPECT_EQ(manifest.Status(), 200);
    EXPECT_EQ(manifest.Header("Content-Type"), "application/manifest+json; charset=utf-8");
    EXPECT_EQ(manifest.Header("Cache-Control"), "public, max-age=3600");
    // Compared byte for byte, final newline included, against a full copy instead of kManifest, so
    // an edit to the served manifest has to be repeated here.
    EXPECT_EQ(manifest.Body(), R"({
  "name": "telvora",
  "short_name": "telvora",
  "description": "Estado de la flota de agentes senrika",
  "start_url": "/",
  "scope": "/",
  "display": "standalone",
  "orientation": "portrait-primary",
  "background_color": "#0a0c11",
  "theme_color": "#0a0c11",
  "icons": [
    { "src": "/icons/icon-192.png", "sizes": "192x192", "type": "image/png" },
    { "src": "/icons/icon-512.png", "sizes": "512x512", "type": "image/png" },
    { "src": "/icons/icon-maskable.png", "sizes": "512x512", "type": "image/png", "purpose": "maskable" }
  ]
}
)");
    EXPECT_TRUE(platform::JsonDocument::Parse(manifest.Body()).ok());
}

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> pngSize(std::string_view png) {
    // PNG stores its integers with the high byte first, so the bytes 00 00 02 00 give 512. The
    // cast keeps bytes from 0x80 up from turning negative where char is signed.
    auto word = [&](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value = value << 8 | static_cast<unsigned char>(png[at + i]);
        }
        return value;
    };
    // The signature takes 8 bytes, and the length and type of the first chunk take 8 more, so the
    // width starts at byte 16 and the height at byte 20. Reading both needs 24 bytes; shorter
    // input gives 0 by 0.
    return png.size() < 24 ? std::pair{0u, 0u} : std::pair{word(16), word(20)};
}

TEST_F(DashboardTest, EveryListedAssetIsEmbeddedAndServedWithoutASession) {
    struct Case {
        std::string path;
        std::string content_type;
        std::string cache;
        unsigned size;  // for images: width and height
    };
    // Fonts and icons may be cached for a day, while files under /img/ must be revalidated on each
    // use. A size of 0 skips the dimension check.
    const Case cases[] = {
        {"/fonts/inter.woff2", "font/woff2", "public, max-age=86400", 0},
        {"/fonts/plexsans.woff2", "font/woff2", "public, max-age=86400", 0},
        {"/fonts/plexmono-400.woff2", "font/woff2", "public, max-age=86400", 0},
        {"/fonts/plexmono-500.woff2", "font/woff2", "public, max-age=86400", 0},
        {"/fonts/plexmono-600.woff2", "font/woff2", "public, max-age=86400", 0},
        {"/icons/icon-192.png", "image/png", "public, max-age=86400", 192},
        {"/icons/icon-512.png", "image/png", "public, max-age=86400", 512},
        {"/icons/icon-maskable.png", "image/png", "public, max-age=86400", 512},
        {"/img/app.png", "image/png", "no-cache", 0},
        {"/img/korrin-labs.png", "image/png", "no-cache", 0},
        {"/img/korrin-labs-light.png", "image/png", "no-cache", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = Serve(handler_, {.target = c.path});
        EXPECT_EQ(response.Status(), 200);
        EXPECT_EQ(response.Header("Content-Type"), c.content_type);
        EXPECT_EQ(response.Header("Cache-Control"), c.cache);
        // Checking the first bytes catches a file that has the right headers but the wrong
        // contents. The hex escape ends after 89 because P is not a hex digit.
        const std::string_view magic = c.content_type == "font/woff2" ? "wOF2" : "\x89PNG";
        EXPECT_TRUE(response.Body().starts_with(magic));
        if (c.size != 0) {
            EXPECT_EQ(pngSize(response.Body()), std::pair(c.size, c.size));
        }
    }
}

TEST_F(DashboardTest, BadAssetNamesAreRefusedBeforeAnyLookup) {
    // "/fonts/" leaves an empty name, and others fail on a slash, a backslash or the ending, which
    // is matched with its case, so app.PNG does not pass as .png. "/img/nope.png" differs: its
    // name is well formed, but no embedded file matches it.
    for (const char* path :
         {"/fonts/", "/fonts/inter.woff", "/fonts/inter.woff2.png", "/fonts/..\\inter.woff2",
          "/fonts/x\\inter.woff2", "/icons/icon-192.jpg", "/icons/../fonts/inter.woff2",
          "/img/nope.png", "/img/app.PNG", "/img/a\\app.png", "/icons/inter.woff2",
          "/fonts/../static/fonts/inter.woff2"}) {
        const auto response = Serve(handler_, {.target = path});
        // Here any status but 200 will do, and the next two checks make sure no font or image
        // bytes come back. The loop below pins the exact 404 body for three of these kinds of
        // name.
        EXPECT_NE(response.Status(), 200) << path;
        EXPECT_FALSE(response.Body().starts_with("wOF2")) << path;
        EXPECT_FALSE(response.Body().starts_with("\x89PNG")) << path;
    }
    for (const char* path : {"/fonts/inter.woff", "/fonts/a\\inter.woff2", "/img/x.png"}) {
        EXPECT_EQ(Serve(handler_, {.target = path}).Body(), "404 page not found\n") << path;
    }
}

TEST_F(DashboardTest, ImagesRevalidateWithTheirTag) {
    const auto first = Serve(handler_, {.target = "/img/app.png"});
    const std::string tag(first.Header("ETag"));
    // The tag is the first 8 bytes of the SHA-256 of the file, written as 16 hex digits between
    // double quotes. The quotes are part of the value, so the next check skips one character.
    EXPECT_TRUE(std::regex_match(tag, std::regex(R"("[0-9a-f]{16}")"))) << tag;
    EXPECT_EQ(tag.substr(1, 16),
              platform::Hex(platform::Sha256(*platform::EmbeddedFile("img/app.png")).substr(0, 8)));

    const auto again =
        Serve(handler_, {.target = "/img/app.png", .headers = {{"If-None-Match", tag}}});
    EXPECT_EQ(again.Status(), 304);
    EXPECT_EQ(again.Body(), "");
    // serveImage sets the headers before it compares tags, so the 304 carries the tag as well.
    EXPECT_EQ(again.Header("ETag"), tag);

    // Only an exact match saves the body.
    for (const std::string& other : {"W/" + tag, tag.substr(1, 16), std::string("\"x\"")}) {
        // The weak form, the tag without its quotes and an unrelated tag all differ as strings
        // from the served one, so the full image is sent.
        const auto full =
            Serve(handler_, {.target = "/img/app.png", .headers = {{"If-None-Match", other}}});
        EXPECT_EQ(full.Status(), 200) << other;
        EXPECT_EQ(full.Body(), first.Body());
    }
    // The tag depends on the contents alone, so two different images must not share one.
    EXPECT_NE(Serve(handler_, {.target = "/img/korrin-labs.png"}).Header("ETag"), tag);
}

TEST_F(DashboardTest, LoginTakesOnlyPostAndLogoutNeedsASession) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
        const auto response = Serve(handler_, {.method = method,
                                               .target = "/api/login",
                                               .headers = {{"Content-Type", "application/json"}}});
        EXPECT_EQ(response.Status(), 405) << method;
        EXPECT_EQ(response.Body(), "") << method;
    }
    // The method is right here, but there is no cookie, so the session guard answers 401.
    EXPECT_EQ(Serve(handler_, {.method = "POST",
                               .target = "/api/logout",
                               .headers = {{"Content-Type", "application/json"}}})
                  .Status(),
              401);

    // A link or an image of another page cannot log the user out.
    EXPECT_EQ(get("/api/logout").Status(), 405);
    EXPECT_EQ(get("/api/me").Status(), 200);
    // The Origin names the same host as the Host header and the type is JSON, so this logout meets
    // the conditions that the next test breaks one by one.
    const auto out = Serve(handler_, {.method = "POST",
                                      .target = "/api/logout",
                                      .headers = {{"Cookie", session_},
                                                  {"Content-Type", "application/json"},
                                                  {"Host", "dash.example"},
                                                  {"Origin", "http://dash.example"},
                                                  {"Sec-Fetch-Site", "same-origin"}}});
    EXPECT_EQ(out.Status(), 200);
    EXPECT_EQ(out.Header("Set-Cookie"), "tv_session=; Path=/; Max-Age=0");
    // get() still sends the old cookie, so the 401 proves that the session ended on the server and
    // was not merely dropped by the browser.
    EXPECT_EQ(get("/").Status(), 401);
}

// The session cookie goes along with requests from any page of the same site, so a request that
// changes something must say it is JSON and come from the dashboard's own origin.
TEST_F(DashboardTest, ForgedRequestsThatWouldChangeSomethingAreRefused) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The host includes a port so that a case below can differ from it in the port alone.
    const Headers json = {{"Content-Type", "application/json"}, {"Host", "dash.example:8090"}};
    const auto with = [&](Headers extra) {
        Headers headers = json;
        headers.insert(headers.end(), extra.begin(), extra.end());
        return headers;
    };
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        Headers headers;
        int status;
        std::string error;
    };
    const std::string foreign =
        "origen no permitido: esta acción sólo se acepta desde el propio dashboard";
    const std::string not_json = "se espera Content-Type: application/json";
    // The 415 cases have a missing or different content type; the 403 cases have the right type
    // but a foreign Origin or a Sec-Fetch-Site other than same-origin. The /api/telegram case gets
    // its 415 although that route is not registered in this fixture, so the check runs ahead of
    // the routing.
    const Case cases[] = {
        {"text/plain enrolment",
         "POST",
         "/api/probes",
         {{"Content-Type", "text/plain"}, {"Host", "dash.example:8090"}},
         415,
         not_json},
        {"enrolment without a type",
         "POST",
         "/api/probes",
         {{"Host", "dash.example:8090"}},
         415,
         not_json},
        {"enrolment from another site", "POST", "/api/probes",
         with({{"Origin", "http://evil.example"}}), 403, foreign},
        {"channel from another site", "POST", "/api/notify",
         with({{"Origin", "http://evil.example"}}), 403, foreign},
        {"another port of the host", "POST", "/api/notify",
         with({{"Origin", "http://dash.example:9000"}}), 403, foreign},
        {"cross-site by the browser's word", "DELETE", "/api/maintenance?id=1",
         with({{"Sec-Fetch-Site", "cross-site"}}), 403, foreign},
        {"a subdomain by the browser's word", "PATCH", "/api/probes?id=1",
         with({{"Sec-Fetch-Site", "same-site"}}), 403, foreign},
        {"bodiless delete without a type",
         "DELETE",
         "/api/telegram",
         {{"Host", "dash.example:8090"}},
         415,
         not_json},
        {"logout from another site", "POST", "/api/logout",
         with({{"Origin", "https://evil.example"}}), 403, foreign},
        {"login from another site", "POST", "/api/login",
         with({{"Origin", "https://evil.example"}}), 403, foreign},
    };
    for (const Case& c : cases) {
        Headers headers = c.headers;
        // Each request carries a valid session, so a refusal comes from the type or the origin and
        // not from a missing login.
        headers.emplace_back("Cookie", session_);
        const auto response = Serve(handler_, {.method = c.method,
                                               .target = c.target,
                                               .headers = std::move(headers),
                                               .body = R"({"name":"x"})"});
        EXPECT_EQ(response.Status(), c.status) << c.name;
        // Comparing the whole body tells a refusal over the origin from a 403 given for another
        // reason.
        EXPECT_EQ(response.Body(), "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
    // Reads are left alone, and the session survived every refusal above.
    EXPECT_EQ(get("/api/me", {{"Origin", "http://evil.example"}}).Status(), 200);
}

TEST(OnlyMethods, AnswersOtherMethodsWithAnEmptyRefusal) {
    const auto handler = OnlyMethods({"GET", "POST", "DELETE"},
                                     [](auto&, auto& response) { response.SetBody("ran"); });
    for (const char* method : {"GET", "POST", "DELETE"}) {
        EXPECT_EQ(Serve(handler, {.method = method}).Body(), "ran");
    }
    // Methods are compared as exact strings, so lowercase "get" is refused, and allowing GET does
    // not allow HEAD.
    for (const char* method : {"PATCH", "PUT", "get", "HEAD"}) {
        const auto response = Serve(handler, {.method = method});
        EXPECT_EQ(response.Status(), 405) << method;
        EXPECT_EQ(response.Body(), "") << method;
    }
}

TEST(WriteJSON, EscapesForHTMLEndsWithNewlineAndDropsUnencodableBodies) {
    platform::http::Response response;
    platform::JsonMap value;
    value.SetString("z", "<b>&</b>").SetInt("a", 1);
    writeJSON(response, 201, value);
    EXPECT_EQ(response.Status(), 201);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.Body(), "{\"a\":1,\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");

    platform::http::Response failed;
    // JSON has no way to write NaN, so the encoding fails and the body is left empty, while the
    // status that was asked for stays.
    writeJSON(failed, 200, [](platform::JsonWriter& writer) {
        writer.BeginObject().Key("x").Double(std::nan("")).EndObject();
    });
    EXPECT_EQ(failed.Status(), 200);
    EXPECT_EQ(failed.Body(), "");

    platform::http::Response error;
    jsonError(error, 403, "sólo admins");
    EXPECT_EQ(error.Status(), 403);
    EXPECT_EQ(error.Body(), "{\"error\":\"sólo admins\"}\n");
}

}  // namespace
}  // namespace telvora::hub::web
