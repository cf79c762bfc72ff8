#include "internal/loginlimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"

namespace telvora::loginlimit {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::FakeClock;

class LimiterTest : public ::testing::Test {
protected:
    // Begins an attempt that must be admitted and reports a failure; returns Finish's answer.
    bool fail(std::string_view client) {
        Decision decision = limiter_.Begin(client);
        EXPECT_TRUE(decision.attempt.has_value())
            << client << " refused, wait " << platform::FormatDuration(decision.wait);
        return decision.attempt ? decision.attempt->Finish(false) : false;
    }

    FakeClock clock_{platform::TimeFromUnix(1'767'225'600)};  // 2026-01-01T00:00:00Z
    Limiter limiter_{clock_};
};

TEST_F(LimiterTest, DelayScheduleDoublesFromTwoSecondsUpToFifteenMinutes) {
    struct Case {
        int failure;
        Duration delay;
    };
    const Case cases[] = {
        {1, 0s},     {2, 0s},     {3, 0s},     {4, 0s},     {5, 0s},     {6, 2s},
        {7, 4s},     {8, 8s},     {9, 16s},    {10, 32s},   {11, 64s},   {12, 128s},
        {13, 256s},  {14, 512s},  {15, 15min}, {16, 15min}, {17, 15min}, {18, 15min},
        {19, 15min}, {20, 15min}, {21, 15min}, {22, 15min}, {23, 15min}, {24, 15min},
        {25, 15min}, {26, 15min}, {27, 15min}, {28, 15min}, {29, 15min}, {30, 15min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // Only the failure that starts the delays asks for the log line.
        EXPECT_EQ(fail("198.51.100.7"), c.failure == 6);
        if (c.delay == 0s) {
            continue;
        }
        Decision refused = limiter_.Begin("198.51.100.7");
        EXPECT_FALSE(refused.attempt.has_value());
        EXPECT_EQ(refused.wait, c.delay);
        clock_.Advance(c.delay - 1ns);
        refused = limiter_.Begin("198.51.100.7");
        EXPECT_FALSE(refused.attempt.has_value());
        EXPECT_EQ(refused.wait, 1ns);
        EXPECT_EQ(RetryAfterSeconds(refused.wait), 1);
        clock_.Advance(1ns);  // the delay ends exactly at its instant
    }
    // Other clients are not affected by one client's delays.
    EXPECT_FALSE(fail("198.51.100.8"));
}

TEST_F(LimiterTest, RefusalWhileDelayedIsNotCounted) {
    for (int failure = 1; failure <= 6; ++failure) {
        fail("203.0.113.1");
    }
    for (int refused = 0; refused < 10; ++refused) {
        clock_.Advance(100ms);
        EXPECT_FALSE(limiter_.Begin("203.0.113.1").attempt.has_value());
    }
    clock_.Advance(1s);
    // The 7th failure: 4 s, not a delay grown by the refusals in between.
    EXPECT_FALSE(fail("203.0.113.1"));
    EXPECT_EQ(limiter_.Begin("203.0.113.1").wait, 4s);
}

TEST_F(LimiterTest, SuccessClearsTheCount) {
    for (int failure = 1; failure <= 5; ++failure) {
        fail("203.0.113.2");
    }
    Decision decision = limiter_.Begin("203.0.113.2");
    ASSERT_TRUE(decision.attempt.has_value());
    EXPECT_FALSE(decision.attempt->Finish(true));
    EXPECT_EQ(limiter_.Tracked(), 0u);
    for (int failure = 1; failure <= 5; ++failure) {
        EXPECT_FALSE(fail("203.0.113.2"));
    }
    EXPECT_TRUE(fail("203.0.113.2"));
    EXPECT_EQ(limiter_.Begin("203.0.113.2").wait, 2s);
}

TEST_F(LimiterTest, FailuresMoreThanThirtyMinutesApartStartAfresh) {
    for (int failure = 1; failure <= 5; ++failure) {
        fail("a");
        fail("b");
    }
    clock_.Advance(30min);  // exactly 30 minutes is not yet stale
    EXPECT_TRUE(fail("a"));
    clock_.Advance(1ns);
    EXPECT_FALSE(fail("b"));  // stale: this is failure 1 again
    for (int failure = 2; failure <= 5; ++failure) {
        EXPECT_FALSE(fail("b"));
    }
    EXPECT_TRUE(fail("b"));
}

TEST_F(LimiterTest, SweepDropsStaleEntriesAtMostOnceAMinute) {
    fail("stale");  // the first failure sweeps and sets the sweep time
    clock_.Advance(29min + 30s);
    fail("recent");  // sweeps again: nothing is stale yet
    clock_.Advance(40s);
    fail("second");  // "stale" is 30m10s old, but the last sweep was 40 s ago
    EXPECT_EQ(limiter_.Tracked(), 3u);
    clock_.Advance(20s);
    fail("third");  // a minute since the last sweep: "stale" goes
    EXPECT_EQ(limiter_.Tracked(), 3u);
    EXPECT_FALSE(fail("stale"));  // and comes back as failure 1
    EXPECT_EQ(limiter_.Tracked(), 4u);
}

TEST_F(LimiterTest, FullTableLeavesNewClientsUntrackedButKeepsTrackedDelays) {
    for (std::size_t client = 0; client < Limiter::kMaxTracked; ++client) {
        // Appending, not "c" + to_string: GCC 12 misreports the latter under -Werror=restrict.
        std::string name = "c";
        name += std::to_string(client);
        fail(name);
    }
    EXPECT_EQ(limiter_.Tracked(), Limiter::kMaxTracked);
    for (int failure = 1; failure <= 8; ++failure) {
        EXPECT_FALSE(fail("newcomer"));
    }
    EXPECT_EQ(limiter_.Tracked(), Limiter::kMaxTracked);
    for (int failure = 2; failure <= 5; ++failure) {
        EXPECT_FALSE(fail("c42"));
    }
    EXPECT_TRUE(fail("c42"));
    EXPECT_EQ(limiter_.Begin("c42").wait, 2s);
}

TEST_F(LimiterTest, ThirdConcurrentAttemptIsRefusedAtOnceAndNotCounted) {
    Decision first = limiter_.Begin("192.0.2.1");
    Decision second = limiter_.Begin("192.0.2.2");
    Decision third = limiter_.Begin("192.0.2.3");
    ASSERT_TRUE(first.attempt.has_value());
    ASSERT_TRUE(second.attempt.has_value());
    EXPECT_EQ(first.wait, 0s);
    EXPECT_FALSE(third.attempt.has_value());
    EXPECT_EQ(third.wait, 1s);
    EXPECT_EQ(RetryAfterSeconds(third.wait), 1);

    first.attempt->Finish(false);
    second.attempt->Finish(false);
    EXPECT_EQ(limiter_.Tracked(), 2u);  // the refused third left no entry
    // With the slots back, the third client still has its whole burst.
    for (int failure = 1; failure <= 5; ++failure) {
        EXPECT_FALSE(fail("192.0.2.3"));
    }
    EXPECT_TRUE(fail("192.0.2.3"));
}

TEST_F(LimiterTest, FinishTwiceReleasesAndRecordsOnce) {
    for (int failure = 1; failure <= 5; ++failure) {
        fail("198.51.100.9");
    }
    Decision decision = limiter_.Begin("198.51.100.9");
    ASSERT_TRUE(decision.attempt.has_value());
    EXPECT_TRUE(decision.attempt->Finish(false));
    EXPECT_FALSE(decision.attempt->Finish(false));  // would be failure 7 (4 s) if recorded
    EXPECT_FALSE(decision.attempt->Finish(true));   // would clear the entry if recorded
    EXPECT_EQ(limiter_.Begin("198.51.100.9").wait, 2s);

    // A double release would leave three slots: only two attempts may be held.
    Decision a = limiter_.Begin("x");
    Decision b = limiter_.Begin("y");
    EXPECT_TRUE(a.attempt.has_value());
    EXPECT_TRUE(b.attempt.has_value());
    EXPECT_FALSE(limiter_.Begin("z").attempt.has_value());
}

TEST_F(LimiterTest, AbandonedAttemptGivesItsSlotBack) {
    {
        Decision first = limiter_.Begin("x");
        Decision moved = std::move(first);
        Decision second = limiter_.Begin("y");
        EXPECT_FALSE(limiter_.Begin("z").attempt.has_value());
        Attempt reassigned = std::move(*second.attempt);
        reassigned = std::move(*moved.attempt);  // drops y's slot, takes over x's
        EXPECT_TRUE(limiter_.Begin("z").attempt.has_value());
    }
    EXPECT_EQ(limiter_.Tracked(), 0u);  // nothing recorded for the abandoned attempts
    Decision a = limiter_.Begin("x");
    Decision b = limiter_.Begin("y");
    EXPECT_TRUE(a.attempt.has_value());
    EXPECT_TRUE(b.attempt.has_value());
}

TEST(LimiterConcurrencyTest, NeverMoreThanTwoChecksAtOnce) {
    FakeClock clock(platform::TimeFromUnix(1'767'225'600));
    Limiter limiter(clock);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 8; ++worker) {
        threads.emplace_back([&, worker] {
            std::string client = "10.0.0.";
            client += std::to_string(worker);
            for (int round = 0; round < 2000; ++round) {
                Decision decision = limiter.Begin(client);
                if (!decision.attempt) {
                    continue;
                }
                ++admitted;
                const int now_running = ++running;
                int seen = most.load();
                while (now_running > seen && !most.compare_exchange_weak(seen, now_running)) {
                }
                --running;
                decision.attempt->Finish(true);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most.load(), 2);
    EXPECT_GT(admitted.load(), 0);
}

TEST(RetryAfterSecondsTest, RoundsUp) {
    EXPECT_EQ(RetryAfterSeconds(0s), 0);
    EXPECT_EQ(RetryAfterSeconds(1ns), 1);
    EXPECT_EQ(RetryAfterSeconds(1s), 1);
    EXPECT_EQ(RetryAfterSeconds(1s + 1ns), 2);
    EXPECT_EQ(RetryAfterSeconds(15min), 900);
}

}  // namespace
}  // namespace telvora::loginlimit
