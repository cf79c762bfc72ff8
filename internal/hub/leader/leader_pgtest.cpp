#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/hub/leader/leader.h"
#include "tests/support/pgtest.h"

namespace telvora::hub::leader {
namespace {

using namespace std::chrono_literals;

// Short leases, so that a takeover takes a second or two; the same proportions as the server's.
constexpr LeaderSettings kShort{.lease = 1500ms, .renew = 250ms, .trust = 1000ms};

class LeaderTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto opened = pgstore::Store::Open(ctx_, Dsn());
        ASSERT_TRUE(opened) << opened.error().Text();
        store_ = std::move(*opened);
        leases_ = std::make_unique<PgLeaseStore>(*store_);
    }
    void TearDown() override {
        candidates_.clear();
        if (store_) {
            store_->Close();
        }
        DatabaseTest::TearDown();
    }

    Leadership& candidate(const std::string& name) {
        candidates_.push_back(
            std::make_unique<Leadership>(*leases_, name, kShort, [](std::string_view) {}));
        return *candidates_.back();
    }

    // Steps every candidate but those paused, as their Run loops would, for a while.
    void stepAll(std::chrono::milliseconds length, const std::vector<Leadership*>& paused = {}) {
        const auto end = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& c : candidates_) {
                if (std::find(paused.begin(), paused.end(), c.get()) == paused.end()) {
                    c->Step(ctx_);
                }
            }
            expectAtMostOneLeader();
            std::this_thread::sleep_for(kShort.renew / 5);
        }
    }

    Leadership* leader() {
        for (auto& c : candidates_) {
            if (c->Leading()) {
                return c.get();
            }
        }
        return nullptr;
    }

    void expectAtMostOneLeader() {
        int leading = 0;
        for (auto& c : candidates_) {
            leading += c->Leading() ? 1 : 0;
        }
        EXPECT_LE(leading, 1);
    }

    const platform::Context ctx_ = platform::Context::Background();
    std::unique_ptr<pgstore::Store> store_;
    std::unique_ptr<PgLeaseStore> leases_;
    std::vector<std::unique_ptr<Leadership>> candidates_;
};

TEST_F(LeaderTest, OneOfThreeLeadsAndTermsOnlyGrow) {
    candidate("a");
    candidate("b");
    candidate("c");
    stepAll(500ms);
    Leadership* first = leader();
    ASSERT_NE(first, nullptr);
    const std::int64_t first_term = first->Term();
    auto lease = store_->CurrentLease(ctx_);
    ASSERT_TRUE(lease) << lease.error().Text();
    EXPECT_EQ(lease->holder, first->Holder());
    EXPECT_EQ(lease->term, first_term);

    // Renewals keep it where it is.
    stepAll(2s);
    EXPECT_EQ(leader(), first);
    EXPECT_EQ(first->Term(), first_term);

    // Given up on the way out: another takes over at its next step, in a later term.
    first->Release(ctx_);
    stepAll(500ms, {first});
    Leadership* second = leader();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_GT(second->Term(), first_term);
}

// A leader that stops renewing (frozen, cut off, killed) stops trusting its lease before anyone
// else can take it, and after it resumes it acts again only once it holds the lease anew.
TEST_F(LeaderTest, APausedLeaderStopsBeforeTheLeaseRunsOutAndMustTakeItAgain) {
    Leadership& a = candidate("a");
    Leadership& b = candidate("b");
    stepAll(300ms);
    ASSERT_TRUE(a.Leading());
    const std::int64_t first_term = a.Term();

    // a is paused: its trust ends before b can take over.
    std::int64_t b_term = 0;
    bool a_stopped_first = false;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end && b_term == 0) {
        b.Step(ctx_);
        b_term = b.Term();
        if (!a.Leading() && b_term == 0) {
            a_stopped_first = true;
        }
        expectAtMostOneLeader();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(a_stopped_first);
    ASSERT_GT(b_term, first_term);

    // a resumes: its renewal is refused and it stays a follower.
    a.Step(ctx_);
    EXPECT_FALSE(a.Leading());
    stepAll(1s);
    EXPECT_EQ(leader(), &b);
}

TEST_F(LeaderTest, WhileLeadingRunsTheJobOnlyWhileLeading) {
    Leadership& a = candidate("a");
    std::atomic<int> running{0};
    std::atomic<int> starts{0};
    platform::CancelSource process;
    {
        WhileLeading job(a, process.context(),
                         [&](const platform::Context& ctx, std::stop_token stop) {
                             ++starts;
                             ++running;
                             while (!stop.stop_requested() && !ctx.Done()) {
                                 std::this_thread::sleep_for(10ms);
                             }
                             --running;
                         });
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(running.load(), 0);
        a.Step(ctx_);
        ASSERT_TRUE(a.Leading());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(running.load(), 1);
        // No renewal: the trust runs out and the job is stopped.
        std::this_thread::sleep_for(kShort.trust + 300ms);
        EXPECT_EQ(running.load(), 0);
        // Leading again (a new term): it starts again.
        std::this_thread::sleep_for(kShort.lease);
        a.Step(ctx_);
        a.Step(ctx_);
        ASSERT_TRUE(a.Leading());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(running.load(), 1);
        EXPECT_EQ(starts.load(), 2);
    }
    EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace telvora::hub::leader
