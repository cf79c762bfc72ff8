// Dashboard sessions: login and logout, the session lookup and the guard in front of every
// dashboard route. Sessions are kept in the store by their token's SHA-256, so they outlive the
// process and hold on every server of the database. Knows the store only through ReadStore, the
// client address and HTTPS only through audit::TrustedProxies, and the time only through Clock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/audit/origin.h"
#include "internal/audit/proxies.h"
#include "internal/hub/pgstore/user.h"
#include "internal/hub/stores.h"
#include "internal/loginlimit/limiter.h"
#include "internal/platform/clock.h"
#include "internal/platform/http/router.h"
#include "internal/platform/json.h"
#include "internal/platform/times.h"

namespace telvora::hub::web {

// Receives one line of the process log (without its line end).
using LogFn = std::function<void(std::string_view line)>;

// Writes each line to standard error after the local date and time read from clock, as
// "2026/12/15 10:00:00 login: ...". clock must outlive the function.
LogFn StderrLog(const platform::Clock& clock);

// The logged-in user the guard attached to the request; an empty User when there is none.
const pgstore::User& SessionUser(const platform::http::Request& request);

// The user as the dashboard shows it: username, tenant (left out when empty), role.
void WriteUser(platform::JsonWriter& writer, const pgstore::User& user);

class Sessions {
public:
    static constexpr std::string_view kCookie = "tv_session";
    // Names the browser of a successful login to the limiter, which lets it go first.
    static constexpr std::string_view kDeviceCookie = "tv_device";
    // From the login on, whatever the activity.
    static constexpr platform::Duration kLifetime = std::chrono::hours(12);
    static constexpr std::size_t kMaxLoginBody = 4096;
    // Sessions held at once: per user (a new login ends that user's oldest) and in all.
    static constexpr pgstore::SessionBounds kBounds{.per_user = 20, .total = 20000};

    // auth, limit and clock must outlive the sessions. log receives the lockout line. origin
    // knows the dashboard's public address, which requests that change something must come from.
    Sessions(ReadStore& auth,
             loginlimit::Limiter& limit,
             audit::TrustedProxies proxies,
             const platform::Clock& clock,
             LogFn log,
             audit::SameOrigin origin = audit::SameOrigin());

    // POST /api/login: {"username","password"} → the user, the session cookie and a new device
    // cookie. What ScreenLogin did for the request already is not done again; an attempt that
    // finds every password check busy waits here for one, briefly.
    void Login(platform::http::Request& request, platform::http::Response& response);
    // The steps of a login that never wait, for the server to take on its I/O thread, so that a
    // flood of refused logins costs no more than that: the body decoded, the client address
    // resolved and the limiter asked. Answers a refusal and returns true, or returns false with
    // the admission attached for Login (with its attempt, unless it has to wait for a check
    // slot, which Login then does). Leaves everything to Login (false, nothing
    // attached) for a method other than POST, which the route answers, and for a body that has
    // not been read ahead.
    bool ScreenLogin(platform::http::Request& request, platform::http::Response& response);
    // /api/logout (POST only, which the route enforces): ends the session of the request's cookie
    // and clears the cookie.
    void Logout(platform::http::Request& request, platform::http::Response& response);
    // The user of the request's session while it lasts, as the user is now: one lookup in the
    // store. Neither extends nor removes a session.
    platform::Result<std::optional<pgstore::User>> lookup(
        const platform::http::Request& request) const;
    // The guard around the whole dashboard: a request to the API that may change something must
    // come from the dashboard's own pages as JSON; then public paths pass, the rest need a
    // session, whose user is attached to the request for the inner handler.
    platform::http::Handler Wrap(platform::http::Handler inner);

private:
    // A login let through to the password check.
    struct Admission;

    // Answers 403 or 415 and returns true when a request that may change something was not sent
    // by the dashboard's own pages, or not as JSON.
    bool refuseForged(const platform::http::Request& request,
                      platform::http::Response& response) const;
    // The steps of ScreenLogin, waiting for the body if need be: the admission, attached to the
    // request (the one attached already, if any), or null when the request has been answered.
    // The admission holds an attempt unless may_wait is false and a check slot is yet to come.
    const Admission* admit(platform::http::Request& request,
                           platform::http::Response& response,
                           bool may_wait);

    ReadStore& auth_;
    loginlimit::Limiter& limit_;
    const audit::TrustedProxies proxies_;
    const platform::Clock& clock_;
    const LogFn log_;
    const audit::SameOrigin origin_;
};

}  // namespace telvora::hub::web
