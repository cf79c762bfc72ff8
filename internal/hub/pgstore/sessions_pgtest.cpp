/*
 * Checks the session, link-code and update-offset methods of Store by running their SQL on a real
 * database. The fixture opens two ways in: the Store under test, and a separate pool through which
 * tests read and change rows directly, so stored state is checked apart from what Store reports.
 * Session and link-code methods take the current time as an argument, so tests move through hours
 * by adding to one fixed instant. Update offsets age by the database's own clock instead, so there
 * a test moves the row's timestamp back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/crypto.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Context;
using platform::Time;

// A store on a fresh database with tenant acme and two users, and a plain pool to look at rows.
class SessionStoreTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be looked for here before anything uses the database.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
        ASSERT_TRUE(store_->CreateTenant(ctx_, "acme"));
        ASSERT_TRUE(store_->CreateUser(ctx_, "acme", "ana", "clave", "viewer"));
        // An empty tenant name makes a user without a tenant. Sessions of root are found because
        // the lookup joins tenants with LEFT JOIN.
        ASSERT_TRUE(store_->CreateUser(ctx_, "", "root", "clave", "admin"));
        ana_ = text("SELECT id::text FROM users WHERE username = 'ana'");
        root_ = text("SELECT id::text FROM users WHERE username = 'root'");
    }
    void TearDown() override {
        // Both are released before the base class tears down, so neither still holds connections
        // by then.
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // First column of the first row as text. SQL NULL reads as "<null>", as string_agg gives over
    // no rows; a failed query, or one without rows, also fails the test.
    std::string text(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto row = pool_->QueryRow(ctx_, sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? row->Get<std::optional<std::string>>(0)->value_or("<null>") : "<error>";
    }
    // A failed ASSERT_TRUE leaves this helper, not the test that called it, so the test runs on
    // after the failure is recorded.
    void exec(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto done = pool_->Exec(ctx_, sql, params);
        ASSERT_TRUE(done) << done.error().Text();
    }

    // Logs the user in at `at` with token "<name>" and the given bounds.
    void login(const std::string& token,
               const std::string& user_id,
               Time at,
               SessionBounds bounds = {}) {
        // Expiry is always twelve hours after login, so a later login also expires later, which is
        // the order CreateSession trims by.
        platform::Status made =
            store_->CreateSession(ctx_, platform::Sha256Hex(token), user_id, at, at + 12h, bounds);
        ASSERT_TRUE(made) << made.error().Text();
    }
    // The user name of the token's session at `at`, or "-" when there is none.
    std::string who(const std::string& token, Time at) {
        // Not a pure read: SessionUser also writes the last use when the recorded one is more than
        // a minute before `at`.
        auto user = store_->SessionUser(ctx_, platform::Sha256Hex(token), at);
        EXPECT_TRUE(user) << user.error().Text();
        return user && *user ? (*user)->Username : "-";
    }

    Context ctx_ = Context::Background();
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
    std::string ana_;
    std::string root_;
    const Time t0_ = platform::TimeFromUnix(1'800'000'000, 123'456'789);
};

TEST_F(SessionStoreTest, SessionLastsTwelveHoursAndReadsTheUserAsItIsNow) {
    login("tok-ana", ana_, t0_);
    auto user = store_->SessionUser(ctx_, platform::Sha256Hex("tok-ana"), t0_ + 1h);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->ID, ana_);
    EXPECT_EQ((*user)->Tenant, "acme");
    EXPECT_EQ((*user)->Role, "viewer");
    EXPECT_FALSE((*user)->IsAdmin());

    // A role changed after the login counts at the next request.
    exec("UPDATE users SET role = 'admin' WHERE username = 'ana'");
    user = store_->SessionUser(ctx_, platform::Sha256Hex("tok-ana"), t0_ + 2h);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->Role, "admin");

    EXPECT_EQ(who("tok-ana", t0_ + 12h), "ana");  // exactly at the end: still valid
    // PostgreSQL timestamps step by one microsecond, so this is the first instant at which
    // expires_at >= now fails.
    EXPECT_EQ(who("tok-ana", t0_ + 12h + 1us), "-");
    EXPECT_EQ(who("other", t0_), "-");
    // Only the hash is kept.
    EXPECT_EQ(text("SELECT string_agg(token_hash, ',') FROM sessions"),
              platform::Sha256Hex("tok-ana"));
}

TEST_F(SessionStoreTest, LogoutAndDeletingTheUserEndSessions) {
    login("a1", ana_, t0_);
    login("a2", ana_, t0_);
    login("r1", root_, t0_);
    ASSERT_TRUE(store_->EndSession(ctx_, platform::Sha256Hex("a1")));
    EXPECT_EQ(who("a1", t0_), "-");
    EXPECT_EQ(who("a2", t0_), "ana");
    // Ending an unknown session is no error.
    EXPECT_TRUE(store_->EndSession(ctx_, platform::Sha256Hex("a1")));

    exec("DELETE FROM users WHERE username = 'ana'");
    EXPECT_EQ(who("a2", t0_), "-");
    EXPECT_EQ(who("r1", t0_), "root");
    // The count shows that a2's row is gone, not merely hidden by the join to the missing user.
    EXPECT_EQ(text("SELECT count(*)::text FROM sessions"), "1");
}

TEST_F(SessionStoreTest, LoginSweepsExpiredAndEndsTheOldestBeyondTheBounds) {
    const SessionBounds bounds{.per_user = 3, .total = 5};
    // Before inserting, CreateSession keeps the user's newest per_user - 1 = 2 sessions. At a3 it
    // finds a0, a1 and a2, drops a0, and the new one makes three again.
    for (int i = 0; i < 4; ++i) {
        login(fmt::format("a{}", i), ana_, t0_ + i * 1s, bounds);
    }
    // The user's fourth session ended the first.
    EXPECT_EQ(who("a0", t0_ + 5s), "-");
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(who(fmt::format("a{}", i), t0_ + 5s), "ana") << i;
    }
    // The sixth session in all ends the oldest of anyone's; the user's own stay within theirs.
    login("r0", root_, t0_ + 10s, bounds);
    login("r1", root_, t0_ + 11s, bounds);
    // Five sessions stand before this login: a1, a2, a3, r0 and r1. Root's two fit within per_user
    // - 1, but only the newest total - 1 = 4 of all stay, so a1 goes.
    login("r2", root_, t0_ + 12s, bounds);
    EXPECT_EQ(who("a1", t0_ + 20s), "-");
    EXPECT_EQ(who("a2", t0_ + 20s), "ana");
    EXPECT_EQ(text("SELECT count(*)::text FROM sessions"), "5");

    // A login once the others have expired sweeps them all.
    login("late", root_, t0_ + 13h, bounds);
    // The last of the earlier sessions, r2, expired at t0 + 12h 12s, so the sweep takes all five
    // before the new row goes in.
    EXPECT_EQ(text("SELECT count(*)::text FROM sessions"), "1");
}

TEST_F(SessionStoreTest, LastUseIsWrittenAtMostOnceAMinute) {
    login("tok", ana_, t0_);
    // Needs no WHERE, as this test has a single session row.
    auto last_use = [&] {
        return text("SELECT to_char(last_used_at AT TIME ZONE 'UTC', 'HH24:MI:SS') FROM sessions");
    };
    const std::string at_login = last_use();
    EXPECT_EQ(who("tok", t0_ + 30s), "ana");
    // At 30 s the login time is not older than now minus one minute, so nothing is written; a
    // write would have shown here as a later second.
    EXPECT_EQ(last_use(), at_login);
    EXPECT_EQ(who("tok", t0_ + 90s), "ana");
    // At 90 s the recorded use is 30 s past the one-minute limit. The update commits without
    // waiting for the disk flush, yet other connections see it at once.
    EXPECT_NE(last_use(), at_login);
}

TEST_F(SessionStoreTest, LinkCodeIsUsedOnceAndLastsUntilItsExpiry) {
    const std::string code = platform::Sha256Hex("CODE1");
    ASSERT_TRUE(store_->PutLinkCode(ctx_, code, ana_, t0_, t0_ + 10min));
    EXPECT_EQ(text("SELECT code_hash FROM link_codes"), code);

    // Taken exactly at its expiry, the code still counts, since the statement compares with
    // expires_at >= now.
    auto taken = store_->TakeLinkCode(ctx_, code, t0_ + 10min);
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_EQ(taken->value_or("-"), ana_);
    // The first take deleted the row, so this one finds none, which TakeLinkCode reports as an
    // empty result and not as an error.
    taken = store_->TakeLinkCode(ctx_, code, t0_ + 10min);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->has_value());

    // An expired code is refused, and spent.
    ASSERT_TRUE(store_->PutLinkCode(ctx_, code, ana_, t0_, t0_ + 10min));
    // The DELETE matches on the hash alone and returns whether the code was still valid, so a late
    // take removes the row too.
    taken = store_->TakeLinkCode(ctx_, code, t0_ + 10min + 1us);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->has_value());
    EXPECT_EQ(text("SELECT count(*)::text FROM link_codes"), "0");
}

TEST_F(SessionStoreTest, NewLinkCodeReplacesTheUsersEarlierOneAndSweepsExpired) {
    const std::string first = platform::Sha256Hex("FIRST");
    const std::string second = platform::Sha256Hex("SECOND");
    ASSERT_TRUE(store_->PutLinkCode(ctx_, first, ana_, t0_, t0_ + 10min));
    ASSERT_TRUE(store_->PutLinkCode(ctx_, platform::Sha256Hex("ROOT"), root_, t0_, t0_ + 10min));
    // A user has one row in link_codes: this put overwrites ana's hash and expiry, after which the
    // first hash matches nothing.
    ASSERT_TRUE(store_->PutLinkCode(ctx_, second, ana_, t0_ + 1min, t0_ + 11min));
    EXPECT_FALSE(store_->TakeLinkCode(ctx_, first, t0_ + 2min)->has_value());
    EXPECT_EQ(store_->TakeLinkCode(ctx_, second, t0_ + 2min)->value_or("-"), ana_);

    // Root's code expired at t0 + 10min and was never taken; the sweep in this put removes it,
    // leaving ana's new code alone.
    ASSERT_TRUE(store_->PutLinkCode(ctx_, first, ana_, t0_ + 20min, t0_ + 30min));
    EXPECT_EQ(text("SELECT string_agg(code_hash, ',') FROM link_codes"), first);

    exec("DELETE FROM users WHERE username = 'ana'");
    EXPECT_EQ(text("SELECT count(*)::text FROM link_codes"), "0");
}

TEST_F(SessionStoreTest, AnUpdateIsTakenOnceAndTheOffsetOnlyMovesForward) {
    const std::string bot = platform::Sha256Hex("123:token");
    const std::string other = platform::Sha256Hex("456:token");
    auto offset = [&](const std::string& token) {
        auto read = store_->BotOffset(ctx_, token);
        EXPECT_TRUE(read) << read.error().Text();
        // No stored offset is negative here, so -1 cannot pass for an expected value after a
        // failed read.
        return read ? *read : -1;
    };
    EXPECT_EQ(offset(bot), 0);

    struct Step {
        std::string_view token;
        std::int64_t update;
        bool taken;
    };
    // Taking 5 stores 6 as the next update, so 5 and 3 are refused; 9 is past it and stores 10,
    // skipping 6 to 8 for good. The other bot has its own row and starts at 2.
    for (const Step& step : {Step{"bot", 5, true}, Step{"bot", 5, false}, Step{"bot", 3, false},
                             Step{"bot", 9, true}, Step{"other", 2, true}}) {
        auto taken = store_->TakeUpdate(ctx_, step.token == "bot" ? bot : other, step.update);
        ASSERT_TRUE(taken) << taken.error().Text();
        EXPECT_EQ(*taken, step.taken) << step.token << " " << step.update;
    }
    EXPECT_EQ(offset(bot), 10);
    EXPECT_EQ(offset(other), 3);

    // After a week without updates Telegram starts the numbering again anywhere.
    exec("UPDATE bot_offsets SET updated_at = now() - interval '8 days' WHERE token_hash = $1",
         {bot});
    // The row still holds 10, but the read ignores offsets a week old.
    EXPECT_EQ(offset(bot), 0);
    auto take = [&](std::int64_t update) {
        auto taken = store_->TakeUpdate(ctx_, bot, update);
        EXPECT_TRUE(taken) << taken.error().Text();
        return taken && *taken;
    };
    // 4 is below the stored 10 and is taken only because the row is stale. Taking it stores 5 and
    // renews updated_at, so the second try meets the ordinary rule again.
    EXPECT_TRUE(take(4));
    EXPECT_FALSE(take(4));
    EXPECT_EQ(offset(bot), 5);
    EXPECT_EQ(text("SELECT count(*)::text FROM bot_offsets WHERE token_hash LIKE '%token%'"), "0");
}

TEST_F(SessionStoreTest, TwoTakersAtOnceNeverTakeTheSameUpdate) {
    const std::string bot = platform::Sha256Hex("123:token");
    constexpr int kUpdates = 60;
    // The threads only count; the checks run after both have joined.
    std::atomic<int> taken{0};
    std::atomic<int> failed{0};
    auto taker = [&] {
        for (int update = 1; update <= kUpdates; ++update) {
            auto took = store_->TakeUpdate(ctx_, bot, update);
            if (!took) {
                ++failed;
            } else if (*took) {
                ++taken;
            }
        }
    };
    std::thread a(taker);
    std::thread b(taker);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    // Both threads go upwards, so whoever first tries an update finds no higher one taken and gets
    // it. The other waits on the row lock, rechecks the condition and is refused, so the takes add
    // up to exactly 60.
    EXPECT_EQ(taken.load(), kUpdates);
}

}  // namespace
}  // namespace telvora::pgstore
