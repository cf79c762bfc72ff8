#include "internal/loginlimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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
    // The address schedule alone: no rate for unknown clients.
    Limiter limiter_{clock_, {.unknown_rate = 0}};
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

TEST_F(LimiterTest, ThirdConcurrentAttemptMustWaitAndIsNotCounted) {
    Decision first = limiter_.Begin("192.0.2.1");
    Decision second = limiter_.Begin("192.0.2.2");
    Decision third = limiter_.Begin("192.0.2.3");
    ASSERT_TRUE(first.attempt.has_value());
    ASSERT_TRUE(second.attempt.has_value());
    EXPECT_EQ(first.wait, 0s);
    // Told not to wait: neither admitted nor refused.
    EXPECT_FALSE(third.attempt.has_value());
    EXPECT_EQ(third.wait, 0s);

    first.attempt->Finish(false);
    second.attempt->Finish(false);
    EXPECT_EQ(limiter_.Tracked(), 2u);  // the third left no entry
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
    Limiter limiter(clock, {.unknown_rate = 0});
    limiter.RememberDevice("token-1", "admin");
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    // Half the workers wait in the queue, known and unknown, the others never wait.
    for (int worker = 0; worker < 8; ++worker) {
        threads.emplace_back([&, worker] {
            std::string client = "10.0.0.";
            client += std::to_string(worker);
            const Login login{client, "admin", worker % 2 == 0 ? "token-1" : ""};
            for (int round = 0; round < 2000; ++round) {
                Decision decision = limiter.Begin(login, worker < 4);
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
    EXPECT_GE(admitted.load(), 4 * 2000);  // every attempt that may wait gets its turn
    EXPECT_EQ(limiter.Waiting(), 0);
}

// Logs in once from client to account, so that the address is known for it.
void logIn(Limiter& limiter, std::string_view client, std::string_view account) {
    Decision decision = limiter.Begin(Login{client, account, {}}, false);
    ASSERT_TRUE(decision.attempt.has_value());
    decision.attempt->Finish(true);
}

// Fails one check from client against account; false when the attempt was not admitted.
bool failAgainst(Limiter& limiter, std::string_view client, std::string_view account) {
    Decision decision = limiter.Begin(Login{client, account, {}}, false);
    if (!decision.attempt) {
        return false;
    }
    decision.attempt->Finish(false);
    return true;
}

TEST(LimiterAccountTest, NoHourSeesMoreThanAHundredFailedChecksOfOneAccount) {
    FakeClock clock(platform::TimeFromUnix(1'767'225'600));
    Limiter limiter(clock, {.unknown_rate = 0});
    logIn(limiter, "192.0.2.1", "admin");
    // One guess a second, each from a new address (so no address schedule ever starts).
    std::vector<int> per_hour(3, 0);
    for (int second = 0; second < 3 * 3600; ++second) {
        const std::string client = "2001:db8::" + std::to_string(second);
        if (failAgainst(limiter, client, "admin")) {
            ++per_hour[second / 3600];
        }
        clock.Advance(1s);
    }
    // The first 50 at once, then one every 72 s.
    EXPECT_GE(per_hour[0], 99);
    for (int hour = 0; hour < 3; ++hour) {
        EXPECT_LE(per_hour[hour], 100) << hour;
    }
    EXPECT_NEAR(per_hour[1], 50, 1);
    EXPECT_NEAR(per_hour[2], 50, 1);

    // The account is spent: a new client waits for the next check, a refusal that counts
    // nothing; the address that logged in to it, another account and an account never tried
    // go on.
    Decision refused = limiter.Begin(Login{"198.51.100.2", "admin", {}}, false);
    EXPECT_FALSE(refused.attempt.has_value());
    EXPECT_GT(refused.wait, 0s);
    EXPECT_LE(refused.wait, 72s);
    EXPECT_TRUE(limiter.Begin(Login{"192.0.2.1", "admin", {}}, false).attempt.has_value());
    EXPECT_TRUE(limiter.Begin(Login{"198.51.100.2", "ana", {}}, false).attempt.has_value());
    // Known for another account is not known for this one.
    logIn(limiter, "203.0.113.9", "ana");
    EXPECT_FALSE(limiter.Begin(Login{"203.0.113.9", "admin", {}}, false).attempt.has_value());
}

TEST(LimiterKnownTest, DeviceTokensAndAddressesAreKnownForTheirAccountOnly) {
    FakeClock clock(platform::TimeFromUnix(1'767'225'600));
    // Room for one unknown check a second, and no failed checks at all for the account.
    Limiter limiter(clock, {.account_failures = 1, .unknown_rate = 1, .unknown_burst = 1});
    logIn(limiter, "192.0.2.4", "admin");
    clock.Advance(1s);
    ASSERT_TRUE(failAgainst(limiter, "192.0.2.1", "admin"));
    EXPECT_FALSE(limiter.Begin(Login{"192.0.2.2", "ana", {}}, false).attempt.has_value());
    EXPECT_EQ(limiter.Begin(Login{"192.0.2.2", "ana", {}}, false).wait, 1s);

    limiter.RememberDevice("token-1", "admin");
    EXPECT_TRUE(limiter.Begin(Login{"192.0.2.3", "admin", "token-1"}, false).attempt.has_value());
    EXPECT_FALSE(limiter.Begin(Login{"192.0.2.3", "ana", "token-1"}, false).attempt.has_value());
    EXPECT_FALSE(limiter.Begin(Login{"192.0.2.3", "admin", "token-2"}, false).attempt.has_value());

    // Known clients still keep the address schedule.
    for (int failure = 1; failure <= 5; ++failure) {
        Decision known = limiter.Begin(Login{"192.0.2.3", "admin", "token-1"}, false);
        ASSERT_TRUE(known.attempt.has_value()) << failure;
        EXPECT_FALSE(known.attempt->Finish(false)) << failure;
    }
    Decision sixth = limiter.Begin(Login{"192.0.2.3", "admin", "token-1"}, false);
    ASSERT_TRUE(sixth.attempt.has_value());
    EXPECT_TRUE(sixth.attempt->Finish(false));
    EXPECT_EQ(limiter.Begin(Login{"192.0.2.3", "admin", "token-1"}, false).wait, 2s);

    // An address is known for a day, a device for 30 days. Before each check the account is
    // spent again, so that only being known lets a client through.
    const Login address{"192.0.2.4", "admin", {}};
    clock.Advance(24h - 2s);
    ASSERT_TRUE(failAgainst(limiter, "192.0.2.9", "admin"));
    EXPECT_TRUE(limiter.Begin(address, false).attempt.has_value());
    clock.Advance(2s);
    EXPECT_FALSE(limiter.Begin(address, false).attempt.has_value());
    const Login device{"192.0.2.5", "admin", "token-1"};
    clock.Advance(29 * 24h - 20s);
    ASSERT_TRUE(failAgainst(limiter, "192.0.2.10", "admin"));
    EXPECT_TRUE(limiter.Begin(device, false).attempt.has_value());
    clock.Advance(20s);
    EXPECT_FALSE(limiter.Begin(device, false).attempt.has_value());
}

TEST(LimiterQueueTest, WaitersGetTheNextSlotKnownOnesFirst) {
    FakeClock clock(platform::TimeFromUnix(1'767'225'600));
    Limiter limiter(clock, {.unknown_rate = 0, .queue_wait = 10s});
    limiter.RememberDevice("token-1", "admin");
    Decision first = limiter.Begin(Login{"192.0.2.1", "x", {}}, false);
    Decision second = limiter.Begin(Login{"192.0.2.2", "x", {}}, false);
    ASSERT_TRUE(first.attempt && second.attempt);

    std::vector<std::string> order;
    std::mutex order_mu;
    const auto wait_for = [&](Login login, std::string name) {
        Decision decision = limiter.Begin(login, true);
        EXPECT_TRUE(decision.attempt.has_value()) << name;
        {
            std::lock_guard lock(order_mu);
            order.push_back(name);
        }
        return decision;
    };
    Decision unknown_decision;
    std::thread unknown([&] {
        unknown_decision = wait_for(Login{"192.0.2.3", "admin", {}}, "unknown");
    });
    while (limiter.Waiting() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    Decision known_decision;
    std::thread known([&] {
        known_decision = wait_for(Login{"192.0.2.4", "admin", "token-1"}, "known");
    });
    while (limiter.Waiting() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    // The unknown client came first, but the slot goes to the known one.
    first.attempt->Finish(true);
    known.join();
    EXPECT_EQ(limiter.Waiting(), 1);
    second.attempt->Finish(true);
    unknown.join();
    EXPECT_EQ(order, (std::vector<std::string>{"known", "unknown"}));
}

TEST(LimiterQueueTest, TheQueueIsBoundedAndItsWaitEnds) {
    FakeClock clock(platform::TimeFromUnix(1'767'225'600));
    Limiter limiter(
        clock, {.unknown_rate = 0, .queue_wait = std::chrono::milliseconds(200), .max_waiting = 1});
    Decision first = limiter.Begin("192.0.2.1");
    Decision second = limiter.Begin("192.0.2.2");
    std::thread waiter([&] {
        const Decision timed_out = limiter.Begin(Login{"192.0.2.3", "x", {}}, true);
        EXPECT_FALSE(timed_out.attempt.has_value());
        EXPECT_EQ(timed_out.wait, 1s);
    });
    while (limiter.Waiting() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    // One more than the queue holds is told to come back at once, whether it may wait or not.
    for (const bool may_wait : {true, false}) {
        const Decision full = limiter.Begin(Login{"192.0.2.4", "x", {}}, may_wait);
        EXPECT_FALSE(full.attempt.has_value());
        EXPECT_EQ(full.wait, 1s);
    }
    waiter.join();
    EXPECT_EQ(limiter.Tracked(), 0u);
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
