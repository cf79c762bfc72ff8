/*
 * Drives the limit with a fake clock and collects the printed lines in a vector, so the minute is
 * checked without real waiting.
 */
#include "internal/hub/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvora::hub {
namespace {

using namespace std::chrono_literals;

TEST(WarningsTest, OneLinePerKindAMinute) {
    platform::FakeClock clock(platform::TimeFromUnix(1'767'225'600));
    std::vector<std::string> lines;
    Warnings warnings(clock, [&](std::string_view line) { lines.emplace_back(line); });

    warnings.Warn("ingest store", "ingest: caído");
    warnings.Warn("ingest store", "ingest: caído otra vez");
    warnings.Warn("dashboard /api/fleet", "dashboard: GET /api/fleet: caído");
    clock.Advance(59s);
    warnings.Warn("ingest store", "ingest: todavía");
    clock.Advance(1s);
    // The line dropped at 59 s did not restart the minute: at 60 s the elapsed time equals kEvery,
    // which is no longer less than it, so this one prints.
    warnings.Warn("ingest store", "ingest: un minuto después");

    EXPECT_EQ(lines, (std::vector<std::string>{"aviso: ingest: caído",
                                               "aviso: dashboard: GET /api/fleet: caído",
                                               "aviso: ingest: un minuto después"}));
}

}  // namespace
}  // namespace telvora::hub
