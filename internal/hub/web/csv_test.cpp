/*
 * Requests /api/report.csv as a given user and compares the exact bytes of the answer, with rows
 * planted in the fixture's store. That store also records the arguments of its last query, which
 * shows whose fleet was read and over which window. A planted store error covers the failure path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/hub/web/fixture_for_test.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::kAdmin;
using testing::kViewer;

// A separate copy of the served header line, so changing the column names or their order in the
// handler alone makes these tests fail.
constexpr std::string_view kHeader =
    "cliente,agente,stream,nombre,salud,disponibilidad_%,degradado_%,cortes_abiertos,"
    "calidad_abiertos\n";

// Leaves the uptime flag, the ratios and the counters at their defaults. The expected records rely
// on that: no uptime prints as s/d and untouched counters as 0.
pgstore::FleetStream stream(std::string tenant,
                            std::string probe,
                            std::string source,
                            std::string name,
                            std::string health) {
    pgstore::FleetStream row;
    row.Tenant = std::move(tenant);
    row.Probe = std::move(probe);
    row.SourceID = std::move(source);
    row.Name = std::move(name);
    row.Health = std::move(health);
    return row;
}

class CsvExport : public ApiTest {};

TEST_F(CsvExport, WritesGuardedQuotedRecords) {
    auto plain = stream("acme", "enc-1", "udp-1", "Canal 7", "RECEIVING");
    plain.HasUptime = true;
    plain.UptimeRatio = 0.995;
    // As a percentage this is 0.004, which two decimals round to 0.00.
    plain.DegradedRatio = 0.00004;
    // The guard quote goes in before the CSV quoting, so the name becomes '-1,5 "HD" and is then
    // wrapped, with its inner quotes doubled. The tab earns a guard but no wrapping.
    auto formulas = stream("=SUM(A1)", "+enc", "@src", "-1,5 \"HD\"", "\tDOWN");
    formulas.HasUptime = true;
    formulas.UptimeRatio = 1;
    formulas.OpenIncidents = 2;
    formulas.OpenQuality = 1;
    // A leading space is wrapped but not guarded, a leading carriage return is both, and an empty
    // name stays an empty field.
    auto unmonitored = stream(" beta", "enc\r\n2", "\rx", "", "NO DATA");
    unmonitored.OpenIncidents = 1;
    unmonitored.OpenQuality = 3;
    store_.fleet = {plain, formulas, unmonitored};

    const auto answer = call(kViewer, "GET", "/api/report.csv");
    ASSERT_EQ(answer.Status(), 200) << answer.Body();
    EXPECT_EQ(answer.Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(answer.Header("Content-Disposition"), "attachment; filename=\"telvora-sla.csv\"");
    EXPECT_EQ(answer.Body(), std::string(kHeader) +
                                 "acme,enc-1,udp-1,Canal 7,RECEIVING,99.50,0.00,0,0\n"
                                 "'=SUM(A1),'+enc,'@src,\"'-1,5 \"\"HD\"\"\",'\tDOWN,100.00,"
                                 "0.00,2,1\n"
                                 "\" beta\",\"enc\r\n2\",\"'\rx\",,NO DATA,s/d,s/d,1,3\n");
}

TEST_F(CsvExport, NoStreamsGiveTheHeaderAlone) {
    // The route has no method filter, so a POST gets the same export as a GET.
    const auto answer = call(kAdmin, "POST", "/api/report.csv");
    ASSERT_EQ(answer.Status(), 200);
    EXPECT_EQ(answer.Body(), kHeader);
}

TEST_F(CsvExport, ReadsTheFleetOfTheUserOverTheWindow) {
    struct Case {
        std::string_view query;
        platform::Duration window;
    };
    // A missing or unreadable span falls back to 24 hours, and 3000 hours is cut to the 2160 hour
    // limit.
    const Case cases[] = {
        {"", 24h}, {"?since=168h", 168h}, {"?since=abc", 24h}, {"?since=3000h", 2160h}};
    for (const Case& c : cases) {
        ASSERT_EQ(call(kViewer, "GET", "/api/report.csv" + std::string(c.query)).Status(), 200);
        EXPECT_EQ(store_.last.op, "Fleet");
        EXPECT_EQ(store_.last.user.TenantID, kViewer.TenantID);
        EXPECT_EQ(store_.last.since, clock_.Now() - c.window) << c.query;
        EXPECT_EQ(store_.last.timeout, kProbeTimeout);
    }
}

TEST_F(CsvExport, StoreFailureIsPlainText500WithoutCsv) {
    store_.store_error = platform::Error::New("pgstore: consulta: fallo");
    const auto answer = call(kViewer, "GET", "/api/report.csv");
    EXPECT_EQ(answer.Status(), 500);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    // The handler returns on the store error before it sets any download header, so a browser does
    // not save the error text as a spreadsheet.
    EXPECT_EQ(answer.Header("Content-Disposition"), "");
    EXPECT_EQ(answer.Body(), "pgstore: consulta: fallo\n");
}

}  // namespace
}  // namespace telvora::hub::web
