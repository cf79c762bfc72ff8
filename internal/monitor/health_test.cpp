/*
 * Checks the translation between Health values and their display names in both directions, and
 * which states count as available. Each test walks a table under a scoped trace, so a failed row
 * identifies itself and the later rows still run.
 */
#include "internal/monitor/health.h"

#include <gtest/gtest.h>

#include <string_view>

namespace telvora::monitor {
namespace {

TEST(HealthTest, NamesAndAvailability) {
    struct Case {
        Health health;
        std::string_view name;
        bool available;
    };
    // The last three rows are numbers outside the named states: each must still give a name,
    // UNKNOWN, and count as unavailable.
    const Case cases[] = {
        {Health::kConnecting, "CONNECTING", false},  {Health::kNoData, "NO DATA", false},
        {Health::kReceiving, "RECEIVING", true},     {Health::kStalled, "STALLED", false},
        {Health::kDegraded, "DEGRADED", true},       {Health::kDown, "DOWN", false},
        {static_cast<Health>(6), "UNKNOWN", false},  {static_cast<Health>(7), "UNKNOWN", false},
        {static_cast<Health>(-1), "UNKNOWN", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.health));
        EXPECT_EQ(Name(c.health), c.name);
        EXPECT_EQ(Available(c.health), c.available);
    }
}

// The way back is no full inverse: UNKNOWN is a name that value 6 yields, yet it returns as
// kConnecting, so just the six named states survive a round trip.
TEST(HealthTest, FromName) {
    struct Case {
        std::string_view name;
        Health want;
    };
    const Case cases[] = {
        {"CONNECTING", Health::kConnecting},
        {"NO DATA", Health::kNoData},
        {"RECEIVING", Health::kReceiving},
        {"STALLED", Health::kStalled},
        {"DEGRADED", Health::kDegraded},
        {"DOWN", Health::kDown},
        // Matching is exact: other spellings and the fallback name all map to 0.
        {"UNKNOWN", Health::kConnecting},
        {"", Health::kConnecting},
        {"receiving", Health::kConnecting},
        {"NO_DATA", Health::kConnecting},
        {"NODATA", Health::kConnecting},
        {"DOWN ", Health::kConnecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HealthFromName(c.name), c.want);
    }
}

}  // namespace
}  // namespace telvora::monitor
