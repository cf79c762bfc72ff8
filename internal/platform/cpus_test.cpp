/*
 * Checks the quota and cgroup path parsers against literal text, and UsableCpus against the
 * machine running the test.
 */
#include "internal/platform/cpus.h"

#include <gtest/gtest.h>

#include <thread>

namespace telvora::platform {
namespace {

TEST(CpusTest, QuotasReadAsWholeCpus) {
    struct Case {
        std::string_view name;
        std::string_view cpu_max;
        std::optional<int> want;
    };
    // Inputs with and without the trailing newline are mixed, since both must parse alike. "max",
    // garbage, an empty text and a zero period all end in the same nullopt.
    const Case cases[] = {
        {"two cpus", "200000 100000\n", 2},
        {"a part of one rounds up", "50000 100000", 1},
        {"one and a half rounds up", "150000 100000", 2},
        {"no limit", "max 100000\n", std::nullopt},
        {"garbage", "lots", std::nullopt},
        {"empty", "", std::nullopt},
        {"zero period", "100000 0", std::nullopt},
    };
    for (const Case& c : cases) {
        // The name is printed on failure to tell which row broke; EXPECT_EQ lets the remaining
        // rows run.
        EXPECT_EQ(CpusOfQuota(c.cpu_max), c.want) << c.name;
    }
    EXPECT_EQ(CpusOfQuota("300000\n", "100000\n"), 3);
    EXPECT_EQ(CpusOfQuota("-1\n", "100000\n"), std::nullopt);
}

TEST(CpusTest, FindsTheUnifiedCgroup) {
    EXPECT_EQ(UnifiedCgroupPath("0::/system.slice/telvora.service\n"),
              "/system.slice/telvora.service");
    EXPECT_EQ(UnifiedCgroupPath("0::/\n"), "");
    // A hybrid system lists v1 controllers first.
    EXPECT_EQ(UnifiedCgroupPath("12:cpu,cpuacct:/x\n0::/user.slice\n"), "/user.slice");
    EXPECT_EQ(UnifiedCgroupPath("12:cpu,cpuacct:/x\n4:memory:/x\n"), std::nullopt);
}

// The real count varies by machine, so only its bounds are asserted.
TEST(CpusTest, UsableIsWithinTheHost) {
    EXPECT_GE(UsableCpus(), 1);
    EXPECT_LE(UsableCpus(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace telvora::platform
