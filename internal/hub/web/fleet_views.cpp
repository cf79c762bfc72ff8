// The dashboard's summary-first reads: the fleet summed up per tenant and agent, and the streams
// of only what is open on screen (an expanded agent, the problem list, a filter's matches), a
// page at a time. Both walk the same fleet read as /api/fleet and keep only their answer, so the
// page's poll stays small however large the fleet grows.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/json_answer.h"
#include "internal/hub/web/summary.h"
#include "internal/platform/http/compress.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {
namespace {

namespace http = platform::http;

constexpr std::size_t kDefaultPage = 100;
constexpr std::size_t kMaxPage = 1000;

// A count from the query: missing, malformed or negative gives the default; at most `most`.
std::size_t countOf(const http::Request& request,
                    std::string_view key,
                    std::size_t fallback,
                    std::size_t most) {
    const std::string text = request.QueryValue(key);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return fallback;
    }
    return std::min(value, most);
}

bool flagOf(const http::Request& request, std::string_view key) {
    const std::string value = request.QueryValue(key);
    return value == "1" || value == "true";
}

StreamFilter filterOf(const http::Request& request) {
    return StreamFilter::Of(request.QueryValue("q"), flagOf(request, "problems"));
}

}  // namespace

// What decides an answer of these reads: the user's scope (a tenant, or every tenant), the
// path, the query's values and whether the body goes gzipped.
std::string Dashboard::answerKey(const http::Request& request) {
    const pgstore::User& user = SessionUser(request);
    std::string key = user.IsAdmin() ? "*" : user.TenantID;
    key.append("\n").append(request.Path());
    for (const char* name : {"since", "q", "problems", "probe", "limit", "offset"}) {
        key.append("\n").append(request.QueryValue(name));
    }
    key.append(http::AcceptsGzip(request.HeaderValues("Accept-Encoding")) ? "\ngzip" : "\nplain");
    return key;
}

namespace {

// The rows of one fleet read: the user's scope and the window.
std::string rowsKey(const http::Request& request) {
    const pgstore::User& user = SessionUser(request);
    return (user.IsAdmin() ? std::string("*") : user.TenantID) + "\n" + request.QueryValue("since");
}

}  // namespace

platform::Result<std::shared_ptr<const RowsCache::Rows>> Dashboard::fleetRows(
    http::Request& request) {
    return rows_->Get(rowsKey(request), [&]() -> platform::Result<RowsCache::Rows> {
        const platform::Time at = now();
        RowsCache::Rows rows;
        platform::Status read =
            store_.FleetEach(request.Ctx(), SessionUser(request), windowSince(request),
                             probe_timeout_, [&](const pgstore::FleetStream& stream) {
                                 rows.push_back(stream);
                                 rows.back().Stale = at - stream.UpdatedAt > probe_timeout_;
                                 return platform::Status();
                             });
        if (!read) {
            return read.error();
        }
        return rows;
    });
}

void Dashboard::serveSummary(http::Request& request, http::Response& response) {
    answers_->Answer(answerKey(request), response,
                     [&](http::Response& out) { summaryAnswer(request, out); });
}

void Dashboard::serveStreams(http::Request& request, http::Response& response) {
    answers_->Answer(answerKey(request), response,
                     [&](http::Response& out) { streamsAnswer(request, out); });
}

void Dashboard::summaryAnswer(http::Request& request, http::Response& response) {
    auto rows = fleetRows(request);
    if (!rows) {
        http::Error(response, 500, rows.error().Text());
        return;
    }
    FleetSummary summary(filterOf(request));
    for (const pgstore::FleetStream& row : **rows) {
        summary.Add(row);
    }
    const std::size_t offset = countOf(request, "offset", 0, SIZE_MAX);
    const std::size_t limit = countOf(request, "limit", kDefaultPage, kMaxPage);
    JsonStreamAnswer answer(request, response, 200);
    platform::JsonWriter writer;
    summary.Write(writer, offset, limit);
    answer.Raw(writer.str());
    answer.Finish();
}

void Dashboard::streamsAnswer(http::Request& request, http::Response& response) {
    auto rows = fleetRows(request);
    if (!rows) {
        http::Error(response, 500, rows.error().Text());
        return;
    }
    const StreamFilter filter = filterOf(request);
    const std::string probe = request.QueryValue("probe");
    const std::size_t offset = countOf(request, "offset", 0, SIZE_MAX);
    const std::size_t limit = countOf(request, "limit", kDefaultPage, kMaxPage);
    std::size_t total = 0;
    std::string out;
    for (const pgstore::FleetStream& row : **rows) {
        if ((!probe.empty() && row.ProbeID != probe) || !filter.Matches(row)) {
            continue;
        }
        const std::size_t place = total++;
        if (place < offset || place - offset >= limit) {
            continue;
        }
        platform::JsonWriter writer;
        pgstore::WriteJson(writer, row);
        if (!writer.status()) {
            http::Error(response, 500, writer.status().error().Text());
            return;
        }
        if (!out.empty()) {
            out.push_back(',');
        }
        out.append(writer.str());
    }
    // {"streams":[...],"total":n}, keys in order as writeJSON writes them.
    JsonStreamAnswer answer(request, response, 200);
    answer.Raw("{\"streams\":[");
    answer.Raw(out);
    answer.Raw("],\"total\":" + std::to_string(total) + "}");
    answer.Finish();
}

}  // namespace telvora::hub::web
