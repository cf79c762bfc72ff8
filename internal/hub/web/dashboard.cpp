#include "internal/hub/web/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/hub/warnings.h"
#include "internal/hub/web/json_answer.h"
#include "internal/platform/crypto.h"
#include "internal/platform/embed.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {

namespace http = platform::http;

const std::string_view kManifest = R"({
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
)";

namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kLongCache = "public, max-age=86400";
// How long a heavy read waits for room before it is refused, and what the refusal says.
constexpr std::chrono::milliseconds kReadWait{5000};
constexpr std::string_view kReadsBusy = "demasiadas lecturas a la vez: reintentá en unos segundos";
constexpr std::size_t kReadsTotal = 4;
// The page asks for up to four heavy reads at once (summary, incidents, the streams on screen,
// the trend): one user's page never waits on itself.
constexpr std::size_t kReadsPerUser = 4;
// A poll every 15 s finds the answer of another dashboard's poll of the last 5 s.
constexpr std::chrono::milliseconds kAnswersKept{5000};
constexpr std::size_t kAnswersMost = 256;

void writePage(http::Response& response, std::string body) {
    response.SetHeader("Content-Type", std::string(kHTML));
    response.SetHeader("Cache-Control", "no-cache");
    response.SetBody(std::move(body));
}

http::Handler page(std::string path) {
    return [path = std::move(path)](http::Request&, http::Response& response) {
        auto file = platform::EmbeddedFile(path);
        if (!file) {
            http::Error(response, 404, "not found");
            return;
        }
        writePage(response, std::string(*file));
    };
}

// The asset name is everything after the folder in the path. It is checked before any lookup, so
// no name can reach outside the folder it is served from.
std::optional<std::string_view> assetName(const http::Request& request,
                                          std::string_view prefix,
                                          std::string_view ending) {
    std::string_view name = request.Path();
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    name.remove_prefix(prefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || !name.ends_with(ending)) {
        return std::nullopt;
    }
    return name;
}

// Fonts and icons: fixed files, cached for a day.
http::Handler asset(std::string_view prefix,
                    std::string_view folder,
                    std::string_view ending,
                    std::string_view content_type) {
    return [=](http::Request& request, http::Response& response) {
        auto name = assetName(request, prefix, ending);
        auto file = name ? platform::EmbeddedFile(std::string(folder).append(*name)) : std::nullopt;
        if (!file) {
            http::NotFound(response);
            return;
        }
        response.SetHeader("Content-Type", std::string(content_type));
        response.SetHeader("Cache-Control", std::string(kLongCache));
        response.SetBody(std::string(*file));
    };
}

// Images may change with a new build under the same name, so they are revalidated every time and
// the tag saves sending them again.
void serveImage(http::Request& request, http::Response& response) {
    auto name = assetName(request, "/img/", ".png");
    auto file = name ? platform::EmbeddedFile(std::string("img/").append(*name)) : std::nullopt;
    if (!file) {
        http::NotFound(response);
        return;
    }
    const std::string tag =
        fmt::format("\"{}\"", platform::Hex(platform::Sha256(*file).substr(0, 8)));
    response.SetHeader("Content-Type", "image/png");
    response.SetHeader("Cache-Control", "no-cache");
    response.SetHeader("ETag", tag);
    if (request.Header("If-None-Match") == tag) {
        response.SetStatus(304);
        return;
    }
    response.SetBody(std::string(*file));
}

void serveManifest(http::Request&, http::Response& response) {
    response.SetHeader("Content-Type", "application/manifest+json; charset=utf-8");
    response.SetHeader("Cache-Control", "public, max-age=3600");
    response.SetBody(std::string(kManifest));
}

}  // namespace

http::Handler OnlyMethods(std::initializer_list<std::string_view> methods, http::Handler inner) {
    return [allowed = std::vector<std::string_view>(methods), inner = std::move(inner)](
               http::Request& request, http::Response& response) {
        if (std::find(allowed.begin(), allowed.end(), request.Method()) == allowed.end()) {
            response.SetStatus(405);
            return;
        }
        inner(request, response);
    };
}

Dashboard::Dashboard(ReadStore& store,
                     Sessions& sessions,
                     std::string install_url,
                     platform::Duration probe_timeout,
                     std::string version)
    : store_(store),
      sessions_(sessions),
      install_url_(std::move(install_url)),
      probe_timeout_(probe_timeout),
      version_(std::move(version)),
      reads_(std::make_unique<ReadGate>(kReadsTotal, kReadsPerUser, kReadWait)),
      answers_(std::make_unique<AnswerCache>(kAnswersKept, kAnswersMost)),
      rows_(std::make_unique<RowsCache>(kAnswersKept)) {}

void Dashboard::serveIndex(http::Request& request, http::Response& response) {
    // "/" also catches every path no other route claims.
    if (request.Path() != "/") {
        http::NotFound(response);
        return;
    }
    auto file = platform::EmbeddedFile("static/index.html");
    if (!file) {
        http::Error(response, 404, "not found");
        return;
    }
    std::string body(*file);
    constexpr std::string_view kPlaceholder = "__VERSION__";
    if (auto at = body.find(kPlaceholder); at != std::string::npos) {
        body.replace(at, kPlaceholder.size(), version_);
    }
    writePage(response, std::move(body));
}

void Dashboard::SetReadLimits(std::size_t total, std::size_t per_user) {
    reads_ = std::make_unique<ReadGate>(total, per_user, kReadWait);
}

http::Handler Dashboard::Handler() {
    auto member = [this](void (Dashboard::*method)(http::Request&, http::Response&)) {
        return [this, method](http::Request& request, http::Response& response) {
            (this->*method)(request, response);
        };
    };
    // A heavy read runs only with room in the gate; without it, the client is told to come back
    // rather than stack one more read on the database.
    auto heavy = [this, member](void (Dashboard::*method)(http::Request&, http::Response&)) {
        return [this, handler = member(method)](http::Request& request, http::Response& response) {
            auto ticket = reads_->Enter(SessionUser(request).ID, request.Ctx());
            if (!ticket) {
                response.SetHeader("Retry-After", "5");
                jsonError(response, 503, kReadsBusy);
                return;
            }
            handler(request, response);
        };
    };
    http::Router routes;
    routes.Handle("/", member(&Dashboard::serveIndex));
    routes.Handle("/login", page("static/login.html"));
    routes.Handle("/privacidad", page("static/privacidad.html"));
    routes.Handle("/manifest.webmanifest", serveManifest);
    routes.Handle("/fonts/", asset("/fonts/", "static/fonts/", ".woff2", "font/woff2"));
    routes.Handle("/icons/", asset("/icons/", "static/icons/", ".png", "image/png"));
    routes.Handle("/img/", serveImage);

    routes.Handle("/api/login",
                  OnlyMethods({"POST"}, [this](http::Request& request, http::Response& response) {
                      sessions_.Login(request, response);
                  }));
    // Only by POST: a link or an image of another page could otherwise log the user out.
    routes.Handle("/api/logout",
                  OnlyMethods({"POST"}, [this](http::Request& request, http::Response& response) {
                      sessions_.Logout(request, response);
                  }));

    // Each API handler joins the table here with one line: routes.Handle(path, member(&handler)),
    // inside OnlyMethods where the route restricts its methods. A path not yet listed falls to
    // "/" and answers 404.
    routes.Handle("/api/me", member(&Dashboard::serveMe));
    routes.Handle("/api/fleet", heavy(&Dashboard::serveFleet));
    routes.Handle("/api/summary", heavy(&Dashboard::serveSummary));
    routes.Handle("/api/streams", heavy(&Dashboard::serveStreams));
    routes.Handle("/api/trend", heavy(&Dashboard::serveTrend));
    routes.Handle("/api/incidents", heavy(&Dashboard::serveIncidents));
    routes.Handle("/api/stream", member(&Dashboard::serveStream));
    routes.Handle("/api/tenants", member(&Dashboard::serveTenants));
    routes.Handle("/api/probes", member(&Dashboard::serveProbes));
    routes.Handle("/api/maintenance", member(&Dashboard::serveMaintenance));
    routes.Handle("/api/notify", member(&Dashboard::serveNotify));
    routes.Handle("/api/notify/test", member(&Dashboard::serveNotifyTest));
    routes.Handle("/api/notify/discover", member(&Dashboard::serveNotifyDiscover));
    if (telegram_links_ != nullptr) {
        routes.Handle("/api/telegram",
                      OnlyMethods({"GET", "POST", "DELETE"}, member(&Dashboard::serveTelegram)));
    }
    routes.Handle("/api/report.csv", heavy(&Dashboard::serveCSV));
    routes.Handle("/report", heavy(&Dashboard::serveReport));

    // A failed store read or write is answered with its text; the operator sees it too, so an
    // outage does not go unnoticed until users complain.
    http::Handler warned = [this, routes = std::move(routes)](http::Request& request,
                                                              http::Response& response) {
        routes(request, response);
        // A change made through the dashboard (an agent, a window) shows at the next poll.
        if (request.Method() != "GET" && request.Method() != "HEAD" && response.Status() < 400) {
            answers_->Clear();
            rows_->Clear();
        }
        if (response.Status() >= 500) {
            std::string_view text = response.Body();
            text = text.substr(0, text.find('\n'));
            ProcessWarnings().Warn(
                "dashboard " + std::string(request.Path()),
                fmt::format("dashboard: {} {}: {}", request.Method(), request.Path(), text));
        }
    };
    return sessions_.Wrap(std::move(warned));
}

}  // namespace telvora::hub::web
