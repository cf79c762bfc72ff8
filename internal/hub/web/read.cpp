// The dashboard's read API: the user, the fleet, its trend, its incidents and the tenants. Each
// handler is one store call with the session's user; the store confines a tenant user to its own
// tenant, so nothing here filters by tenant.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/json_answer.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr platform::Duration kDefaultWindow = 24h;
constexpr platform::Duration kMaxWindow = 2160h;
constexpr int kDefaultDays = 7;
constexpr int kMaxDays = 90;
// The most incident rows one page may ask for.
constexpr int kMaxIncidentRows = 1000;
// The changes of one stream's history an answer holds by default and at most: a month of a
// flapping stream stays a bounded answer, its figures still computed from every event.
constexpr int kDefaultStreamChanges = 5000;
constexpr int kMaxStreamChanges = 20000;

// A decimal integer with an optional sign and nothing else, or nothing.
std::optional<int> parseInt(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

template <class T, class WriteFn>
void setList(platform::JsonMap& map, std::string key, const std::vector<T>& items, WriteFn write) {
    map.SetWith(std::move(key), [&](platform::JsonWriter& writer) {
        writer.BeginArray();
        for (const T& item : items) {
            write(writer, item);
        }
        writer.EndArray();
    });
}

constexpr auto writeRecord = [](platform::JsonWriter& writer, const auto& record) {
    pgstore::WriteJson(writer, record);
};

void writeTenant(platform::JsonWriter& writer, const pgstore::Tenant& tenant) {
    writer.BeginObject().Key("id").String(tenant.ID).Key("name").String(tenant.Name).EndObject();
}

}  // namespace

platform::Time Dashboard::now() const {
    return clock_ != nullptr ? clock_->Now() : platform::SystemClock().Now();
}

platform::Time Dashboard::windowSince(const http::Request& request) const {
    platform::Duration window = kDefaultWindow;
    if (const std::string since = request.QueryValue("since"); !since.empty()) {
        auto parsed = platform::ParseDuration(since);
        if (parsed && *parsed > platform::Duration::zero()) {
            window = std::min(*parsed, kMaxWindow);
        }
    }
    return now() - window;
}

void Dashboard::serveMe(http::Request& request, http::Response& response) {
    writeJSON(response, 200,
              [&](platform::JsonWriter& writer) { WriteUser(writer, SessionUser(request)); });
}

void Dashboard::serveFleet(http::Request& request, http::Response& response) {
    // A large fleet is a hundred megabytes of JSON: each row is written (and gzipped on the way
    // when the client takes it) as the store hands it over, so neither the rows nor the text are
    // ever held whole. The bytes are those of {"fleet": [...]} as writeJSON would send them.
    constexpr std::size_t kPiece = 64 * 1024;
    const platform::Time at = now();
    std::optional<JsonStreamAnswer> answer;
    std::string piece = "{\"fleet\":[";
    bool first = true;
    platform::Status read =
        store_.FleetEach(request.Ctx(), SessionUser(request), windowSince(request), probe_timeout_,
                         [&](const pgstore::FleetStream& stream) -> platform::Status {
                             pgstore::FleetStream row = stream;
                             row.Stale = at - row.UpdatedAt > probe_timeout_;
                             platform::JsonWriter writer;
                             pgstore::WriteJson(writer, row);
                             if (!writer.status()) {
                                 return writer.status();
                             }
                             if (!first) {
                                 piece.push_back(',');
                             }
                             first = false;
                             piece.append(writer.str());
                             if (piece.size() >= kPiece) {
                                 if (!answer) {
                                     answer.emplace(request, response, 200);
                                 }
                                 answer->Raw(piece);
                                 piece.clear();
                             }
                             return {};
                         });
    if (!read) {
        // A failure after the first rows leaves no partial answer: the body is set only at the end.
        answer.reset();
        http::Error(response, 500, read.error().Text());
        return;
    }
    if (!answer) {
        answer.emplace(request, response, 200);
    }
    piece.append("]}");
    answer->Raw(piece);
    answer->Finish();
}

void Dashboard::serveTrend(http::Request& request, http::Response& response) {
    int days = parseInt(request.QueryValue("days")).value_or(kDefaultDays);
    if (days < 1 || days > kMaxDays) {
        days = kDefaultDays;
    }
    auto trend = store_.FleetTrend(request.Ctx(), SessionUser(request), days, probe_timeout_,
                                   request.QueryValue("probe"));
    if (!trend) {
        http::Error(response, 500, trend.error().Text());
        return;
    }
    platform::JsonMap body;
    body.SetInt("days", days);
    setList(body, "fleet", trend->Fleet, writeRecord);
    setList(body, "agents", trend->Agents, writeRecord);
    writeJSON(response, 200, body);
}

void Dashboard::serveIncidents(http::Request& request, http::Response& response) {
    const platform::Time at = now();
    const platform::Time since = windowSince(request);
    const std::optional<int> limit = parseInt(request.QueryValue("limit"));
    if (!limit || *limit < 1) {
        // The whole list, as the export and older clients read it. A month of a large fleet is
        // hundreds of megabytes of JSON, so it is written row by row (gzipped on the way when
        // the client takes it) and never held whole. The bytes are those of the object
        // {"incidents": [...]} that writeJSON would send.
        auto incidents = store_.ListIncidents(request.Ctx(), SessionUser(request), since);
        if (!incidents) {
            http::Error(response, 500, incidents.error().Text());
            return;
        }
        constexpr std::size_t kPiece = 64 * 1024;
        JsonStreamAnswer answer(request, response, 200);
        std::string piece = "{\"incidents\":[";
        for (std::size_t index = 0; index < incidents->size(); ++index) {
            if (index > 0) {
                piece.push_back(',');
            }
            incidents->AppendJson(piece, index);
            if (piece.size() >= kPiece) {
                answer.Raw(piece);
                piece.clear();
            }
        }
        piece.append("]}");
        answer.Raw(piece);
        answer.Finish();
        return;
    }
    // The newest rows only, with the figures of the whole list, so the dashboard never has to
    // fetch a month of incidents to show a page of them. Every dashboard of one scope polls the
    // same page: it is made once and shared for a few seconds.
    answers_->Answer(answerKey(request), response,
                     [&](http::Response& out) { incidentsPage(request, out, since, at, *limit); });
}

void Dashboard::incidentsPage(http::Request& request,
                              http::Response& response,
                              platform::Time since,
                              platform::Time at,
                              int limit) {
    auto page = store_.IncidentsPage(request.Ctx(), SessionUser(request), since, at,
                                     static_cast<std::size_t>(std::min(limit, kMaxIncidentRows)),
                                     request.QueryValue("probe"));
    if (!page) {
        http::Error(response, 500, page.error().Text());
        return;
    }
    platform::JsonMap body;
    setList(body, "incidents", page->Rows, writeRecord);
    body.SetInt("total", page->Total);
    setList(body, "categories", page->Categories, writeRecord);
    // Every list is capped by the limit, with its total beside it.
    setList(body, "open", page->Open, writeRecord);
    body.SetInt("open_total", page->OpenTotal);
    body.SetInt("by_probe_total", page->ProbeTotal);
    body.SetWith("by_probe", [&](platform::JsonWriter& writer) {
        writer.BeginObject();
        for (const auto& [probe_id, count] : page->ByProbe) {
            writer.Key(probe_id).Int(count);
        }
        writer.EndObject();
    });
    writeJSON(response, 200, body);
}

void Dashboard::serveStream(http::Request& request, http::Response& response) {
    const std::string probe = request.QueryValue("probe");
    const std::string source = request.QueryValue("source");
    if (probe.empty() || source.empty()) {
        jsonError(response, 400, "faltan probe y source");
        return;
    }
    int limit = parseInt(request.QueryValue("limit")).value_or(kDefaultStreamChanges);
    if (limit < 1) {
        limit = kDefaultStreamChanges;
    }
    auto history = store_.StreamHistory(
        request.Ctx(), SessionUser(request), probe, source, windowSince(request),
        static_cast<std::size_t>(std::min(limit, kMaxStreamChanges)), probe_timeout_);
    if (!history) {
        if (platform::Is(history.error(), pgstore::ErrNotFound)) {
            jsonError(response, 404, "señal no encontrada");
        } else {
            http::Error(response, 500, history.error().Text());
        }
        return;
    }
    history->Stream.Stale = now() - history->Stream.UpdatedAt > probe_timeout_;
    writeJSON(response, 200,
              [&](platform::JsonWriter& writer) { pgstore::WriteJson(writer, *history); });
}

void Dashboard::serveTenants(http::Request& request, http::Response& response) {
    if (!SessionUser(request).IsAdmin()) {
        response.SetStatus(403);
        return;
    }
    auto tenants = store_.Tenants(request.Ctx());
    if (!tenants) {
        http::Error(response, 500, tenants.error().Text());
        return;
    }
    platform::JsonMap body;
    // An empty tenants table answers null rather than []: the web client reads both as none.
    if (tenants->empty()) {
        body.SetNull("tenants");
    } else {
        setList(body, "tenants", *tenants, writeTenant);
    }
    writeJSON(response, 200, body);
}

}  // namespace telvora::hub::web
