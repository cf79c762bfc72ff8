// /api/report.csv: the fleet view as a spreadsheet file, one record per visible stream.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/hub/web/dashboard.h"
#include "internal/platform/http/response.h"

namespace telvora::hub::web {

namespace http = platform::http;

namespace {

constexpr std::string_view kHeader =
    "cliente,agente,stream,nombre,salud,disponibilidad_%,degradado_%,cortes_abiertos,"
    "calidad_abiertos\n";

// A spreadsheet runs a cell that starts like a formula (=, +, -, @, or a tab or carriage return
// in front of one), so text from agents and operators is defused with a leading quote.
std::string guarded(std::string_view text) {
    std::string cell;
    if (!text.empty() &&
        std::string_view("\t\r+-=@").find(text.front()) != std::string_view::npos) {
        cell.push_back('\'');
    }
    cell.append(text);
    return cell;
}

// Appends one field: quoted when it holds a comma, a double quote or a line break, or starts with
// a space, with inner double quotes doubled.
void appendField(std::string& out, std::string_view field) {
    const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!field.empty() && field.front() == ' ');
    if (!quote) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

std::string percentCell(bool has_uptime, double ratio) {
    return has_uptime ? fmt::format("{:.2f}", ratio * 100) : "s/d";
}

void appendRecord(std::string& out, const pgstore::FleetStream& stream) {
    const std::string fields[] = {
        guarded(stream.Tenant),
        guarded(stream.Probe),
        guarded(stream.SourceID),
        guarded(stream.Name),
        guarded(stream.Health),
        percentCell(stream.HasUptime, stream.UptimeRatio),
        percentCell(stream.HasUptime, stream.DegradedRatio),
        std::to_string(stream.OpenIncidents),
        std::to_string(stream.OpenQuality),
    };
    bool first = true;
    for (const std::string& field : fields) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        appendField(out, field);
    }
    out.push_back('\n');
}

}  // namespace

void Dashboard::serveCSV(http::Request& request, http::Response& response) {
    auto fleet =
        store_.Fleet(request.Ctx(), SessionUser(request), windowSince(request), probe_timeout_);
    if (!fleet) {
        http::Error(response, 500, fleet.error().Text());
        return;
    }
    std::string body(kHeader);
    for (const pgstore::FleetStream& stream : *fleet) {
        appendRecord(body, stream);
    }
    response.SetHeader("Content-Type", "text/csv; charset=utf-8");
    response.SetHeader("Content-Disposition", "attachment; filename=\"telvora-sla.csv\"");
    response.SetBody(std::move(body));
}

}  // namespace telvora::hub::web
