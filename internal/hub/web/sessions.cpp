#include "internal/hub/web/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>

#include "internal/hub/web/json_answer.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {

namespace http = platform::http;

namespace {

constexpr std::size_t kTokenBytes = 32;

struct Credentials {
    std::string username;
    std::string password;
};

// The login body: one JSON object with text fields; null reads as empty fields.
platform::Result<Credentials> readCredentials(http::Request& request) {
    auto body = request.ReadBody(Sessions::kMaxLoginBody);
    if (!body) {
        return body.error();
    }
    auto document = platform::JsonDocument::Parse(*body);
    if (!document) {
        return document.error();
    }
    Credentials credentials;
    const platform::JsonValue root = document->Root();
    if (root.IsNull()) {
        return credentials;
    }
    auto object = root.Object();
    if (!object) {
        return object.error();
    }
    if (auto status = object->ReadString("username", credentials.username); !status) {
        return status.error();
    }
    if (auto status = object->ReadString("password", credentials.password); !status) {
        return status.error();
    }
    return credentials;
}

// Pages and assets that the login page itself needs are reachable without a session.
bool isPublic(std::string_view path) {
    if (path == "/login" || path == "/api/login" || path == "/privacidad" ||
        path == "/manifest.webmanifest") {
        return true;
    }
    for (std::string_view prefix : {"/fonts/", "/icons/", "/img/"}) {
        if (path.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view kForeignOrigin =
    "origen no permitido: esta acción sólo se acepta desde el propio dashboard";
constexpr std::string_view kNotJSON = "se espera Content-Type: application/json";

// The media type names JSON, whatever its parameters. A form or a page of another site can only
// send text/plain or form types without the browser asking first (which this server never
// grants), so refusing them stops a forged request even from a browser that sends no Origin.
bool isJSON(const http::Request& request) {
    std::string_view type = request.Header("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
        type.remove_prefix(1);
    }
    constexpr std::string_view kJSON = "application/json";
    return type.size() == kJSON.size() &&
           std::equal(type.begin(), type.end(), kJSON.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Every method but these may change something.
bool changesState(const http::Request& request) {
    return request.Method() != "GET" && request.Method() != "HEAD";
}

bool acceptsHTML(const http::Request& request) {
    return request.Header("Accept").find("text/html") != std::string_view::npos;
}

}  // namespace

LogFn StderrLog(const platform::Clock& clock) {
    return [&clock](std::string_view line) {
        const platform::LocalTime now = platform::SplitLocal(clock.Now());
        // One write per line, so lines of concurrent requests never interleave.
        const std::string text =
            fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", now.year, now.month, now.day,
                        now.hour, now.minute, now.second, line);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

const pgstore::User& SessionUser(const http::Request& request) {
    // Never a global administrator: a request that reached a handler without a session user is
    // confined to a tenant that does not exist, so it sees nothing and may change nothing.
    static const pgstore::User kNobody{.ID = {},
                                       .Username = {},
                                       .TenantID = "00000000-0000-0000-0000-000000000000",
                                       .Tenant = {},
                                       .Role = "viewer"};
    const pgstore::User* user = request.Attached<pgstore::User>();
    return user != nullptr ? *user : kNobody;
}

void WriteUser(platform::JsonWriter& writer, const pgstore::User& user) {
    writer.BeginObject().Key("username").String(user.Username);
    if (!user.Tenant.empty()) {
        writer.Key("tenant").String(user.Tenant);
    }
    writer.Key("role").String(user.Role).EndObject();
}

Sessions::Sessions(ReadStore& auth,
                   loginlimit::Limiter& limit,
                   audit::TrustedProxies proxies,
                   const platform::Clock& clock,
                   LogFn log,
                   audit::SameOrigin origin)
    : auth_(auth),
      limit_(limit),
      proxies_(std::move(proxies)),
      clock_(clock),
      log_(std::move(log)),
      origin_(std::move(origin)) {}

bool Sessions::refuseForged(const http::Request& request, http::Response& response) const {
    // The session cookie goes with requests from any page of the same site (another port or
    // subdomain of the host), so the cookie alone proves nothing: the browser's own word on where
    // the request comes from decides.
    if (origin_.Foreign(request, proxies_.HTTPS(request))) {
        jsonError(response, 403, kForeignOrigin);
        return true;
    }
    if (!isJSON(request)) {
        jsonError(response, 415, kNotJSON);
        return true;
    }
    return false;
}

struct Sessions::Admission {
    Credentials credentials;
    std::string client;
    std::string device;
    // Holds one of the limiter's check slots once one is given: finished by the check, in an
    // attachment that is otherwise read-only. Dropped with the request when no check follows,
    // which frees the slot unrecorded.
    mutable std::optional<loginlimit::Attempt> attempt;
};

const Sessions::Admission* Sessions::admit(http::Request& request,
                                           http::Response& response,
                                           bool may_wait) {
    const Admission* admission = request.Attached<Admission>();
    if (admission == nullptr) {
        // A page of another site could otherwise log a visitor's browser into an account of the
        // attacker's.
        if (refuseForged(request, response)) {
            return nullptr;
        }
        auto credentials = readCredentials(request);
        if (!credentials) {
            jsonError(response, 400, "body inválido");
            return nullptr;
        }
        auto made = std::make_shared<const Admission>(Admission{
            .credentials = std::move(*credentials),
            .client = proxies_.Resolve(request).client,
            .device = request.Cookie(kDeviceCookie).value_or(std::string()),
            .attempt = std::nullopt,
        });
        request.Attach<Admission>(made);
        admission = made.get();
    }
    if (admission->attempt) {
        return admission;
    }
    loginlimit::Decision decision = limit_.Begin(
        {admission->client, admission->credentials.username, admission->device}, may_wait);
    if (decision.attempt) {
        admission->attempt = std::move(decision.attempt);
    } else if (decision.wait > platform::Duration::zero()) {
        // A refused attempt is not a failure: the password is not even looked at.
        const std::int64_t seconds = loginlimit::RetryAfterSeconds(decision.wait);
        response.SetHeader("Retry-After", std::to_string(seconds));
        platform::JsonMap body;
        body.SetString("error", "demasiados intentos: esperá y reintentá")
            .SetInt("retry_after", seconds);
        writeJSON(response, 429, body);
        return nullptr;
    }
    return admission;
}

bool Sessions::ScreenLogin(http::Request& request, http::Response& response) {
    if (request.Method() != "POST" || !request.BodyAtHand()) {
        return false;
    }
    // An attempt that must wait for a check slot goes on to Login, which waits on a worker.
    return admit(request, response, false) == nullptr;
}

void Sessions::Login(http::Request& request, http::Response& response) {
    const Admission* admission = admit(request, response, true);
    if (admission == nullptr) {
        return;
    }

    // A database failure counts as a failed attempt too, and looks like one to the client.
    auto user = auth_.Authenticate(request.Ctx(), admission->credentials.username,
                                   admission->credentials.password);
    if (admission->attempt->Finish(user.ok())) {
        log_(fmt::format(
            "login: demasiados intentos fallidos desde {} — se frena con espera creciente",
            admission->client));
    }
    if (!user) {
        jsonError(response, 401, "credenciales inválidas");
        return;
    }

    auto random = platform::RandomBytes(2 * kTokenBytes);
    if (!random) {
        http::Error(response, 500, random.error().Text());
        return;
    }
    std::string token = platform::Hex(random->substr(0, kTokenBytes));
    // Always a new device token, never the one the browser sent: a value planted in the browser
    // by a page of a sibling host would otherwise become known for this account.
    std::string device = platform::Hex(random->substr(kTokenBytes));
    limit_.RememberDevice(device, user->Username);
    const platform::Time now = clock_.Now();
    if (auto stored = auth_.CreateSession(request.Ctx(), platform::Sha256Hex(token), user->ID, now,
                                          now + kLifetime, kBounds);
        !stored) {
        http::Error(response, 500, stored.error().Text());
        return;
    }

    response.SetCookie({
        .name = std::string(kCookie),
        .value = std::move(token),
        .path = "/",
        .domain = {},
        .max_age = std::chrono::duration_cast<std::chrono::seconds>(kLifetime).count(),
        .expires = std::nullopt,
        .http_only = true,
        .secure = proxies_.HTTPS(request),
        .same_site = http::SameSite::kLax,
    });
    // Sent back with later logins only, so that this browser goes first while others flood the
    // password checks.
    response.SetCookie({
        .name = std::string(kDeviceCookie),
        .value = std::move(device),
        .path = "/api/login",
        .domain = {},
        .max_age =
            std::chrono::duration_cast<std::chrono::seconds>(loginlimit::Limiter::kDeviceKnownFor)
                .count(),
        .expires = std::nullopt,
        .http_only = true,
        .secure = proxies_.HTTPS(request),
        .same_site = http::SameSite::kStrict,
    });
    writeJSON(response, 200, [&](platform::JsonWriter& writer) { WriteUser(writer, *user); });
}

void Sessions::Logout(http::Request& request, http::Response& response) {
    if (auto token = request.Cookie(kCookie)) {
        // Gone from the store, so no server of the database takes the cookie again.
        if (auto ended = auth_.EndSession(request.Ctx(), platform::Sha256Hex(*token)); !ended) {
            http::Error(response, 500, ended.error().Text());
            return;
        }
    }
    response.SetCookie({
        .name = std::string(kCookie),
        .value = {},
        .path = "/",
        .domain = {},
        .max_age = 0,
        .expires = std::nullopt,
    });
    response.SetStatus(200);
}

platform::Result<std::optional<pgstore::User>> Sessions::lookup(
    const http::Request& request) const {
    auto token = request.Cookie(kCookie);
    if (!token) {
        return std::optional<pgstore::User>();
    }
    return auth_.SessionUser(request.Ctx(), platform::Sha256Hex(*token), clock_.Now());
}

http::Handler Sessions::Wrap(http::Handler inner) {
    return [this, inner = std::move(inner)](http::Request& request, http::Response& response) {
        if (changesState(request) && request.Path().starts_with("/api/") &&
            refuseForged(request, response)) {
            return;
        }
        if (isPublic(request.Path())) {
            inner(request, response);
            return;
        }
        auto user = lookup(request);
        if (!user) {
            http::Error(response, 500, user.error().Text());
            return;
        }
        // A user deleted since the login has no sessions left: the store ended them with it.
        if (!*user) {
            if (request.Method() == "GET" && acceptsHTML(request)) {
                response.SetHeader("Location", "/login");
                response.SetStatus(302);
                return;
            }
            jsonError(response, 401, "no autenticado");
            return;
        }
        request.Attach<pgstore::User>(std::make_shared<const pgstore::User>(std::move(**user)));
        inner(request, response);
    };
}

}  // namespace telvora::hub::web
