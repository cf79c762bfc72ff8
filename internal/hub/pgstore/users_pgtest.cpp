/*
 * These tests drive user creation, login and Telegram linking through the store against a live
 * Postgres database, then check the outcome with plain SQL on a separate pool. The fixture opens
 * both connections and creates tenant acme before each test. Tests seed accounts through the
 * user() helper, whose passwords follow from the names, and compare either what the store returns
 * or the rows rendered as text.
 */
#include <gtest/gtest.h>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/crypto.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Context;

// A store on a fresh database with tenant acme, and a plain pool beside it to look at rows.
class UsersTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it must be
        // checked here; otherwise the store would be opened with no usable database.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        // Checks read through their own connections, so they see only what the store has
        // committed.
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
        auto acme = store_->CreateTenant(ctx_, "acme");
        ASSERT_TRUE(acme) << acme.error().Text();
        acme_ = *acme;
    }
    // GoogleTest also calls this after a skipped or failed SetUp, when either pointer may still be
    // null; resetting a null pointer does nothing. Both go before the base teardown, so the
    // fixture holds no connection by then.
    void TearDown() override {
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Returns the first column as text, which is why callers cast with ::text. NULL becomes
    // "<null>", distinct from an empty string. A failed query, or one with no row, records a
    // non-fatal failure and yields "<error>", so the test carries on.
    std::string text(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto row = pool_->QueryRow(ctx_, sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? row->Get<std::optional<std::string>>(0)->value_or("<null>") : "<error>";
    }

    // The assertion returns from this helper only; the calling test continues after a failure.
    void exec(std::string_view sql, const std::vector<pg::Param>& params) {
        auto done = pool_->Exec(ctx_, sql, params);
        ASSERT_TRUE(done) << done.error().Text();
    }

    // Creates a user and returns its id.
    std::string user(std::string_view tenant, std::string_view name, std::string_view role) {
        // The password is "clave-" plus the name, so "ana" logs in with "clave-ana". An empty
        // tenant creates a global administrator.
        platform::Status created =
            store_->CreateUser(ctx_, tenant, name, "clave-" + std::string(name), role);
        EXPECT_TRUE(created) << created.error().Text();
        return text("SELECT id::text FROM users WHERE username = $1", {name});
    }

    // Every link as "tg_user_id>username", in order.
    std::string links() {
        // string_agg over no rows gives NULL, which text() would show as "<null>"; COALESCE makes
        // "no links" an empty string. The order is textual, by account id.
        return text(
            "SELECT COALESCE(string_agg(l.tg_user_id || '>' || u.username, ',' "
            "ORDER BY l.tg_user_id), '') FROM telegram_links l JOIN users u ON u.id = l.user_id");
    }

    Context ctx_ = Context::Background();
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
    std::string acme_;
};

TEST_F(UsersTest, AdminIsDecidedByTheTenantAloneNotTheRole) {
    // Roles are crossed on purpose: root has no tenant but is a viewer, ana has a tenant but is an
    // admin. IsAdmin() must follow the tenant in both.
    user("", "root", "viewer");
    user("acme", "ana", "admin");

    auto root = store_->Authenticate(ctx_, "root", "clave-root");
    ASSERT_TRUE(root) << root.error().Text();
    EXPECT_TRUE(root->IsAdmin());
    EXPECT_EQ(root->TenantID, "");
    EXPECT_EQ(root->Tenant, "");
    EXPECT_EQ(root->Role, "viewer");
    EXPECT_EQ(root->Username, "root");
    EXPECT_EQ(root->ID, text("SELECT id::text FROM users WHERE username = 'root'"));

    auto ana = store_->Authenticate(ctx_, "ana", "clave-ana");
    ASSERT_TRUE(ana) << ana.error().Text();
    EXPECT_FALSE(ana->IsAdmin());
    EXPECT_EQ(ana->TenantID, acme_);
    EXPECT_EQ(ana->Tenant, "acme");
    EXPECT_EQ(ana->Role, "admin");

    // The first seven characters of a bcrypt hash carry its variant and cost, here 2b and 10.
    EXPECT_EQ(text("SELECT substr(pass_hash, 1, 7) FROM users WHERE username = 'ana'"), "$2b$10$");
}

TEST_F(UsersTest, FailedLoginsAllGiveTheSameError) {
    user("acme", "ana", "viewer");
    struct Case {
        std::string_view name;
        std::string_view username;
        std::string_view password;
    };
    // "Ana" comes with ana's correct password, so only the case of the name can cause that
    // refusal. It and "nadie" find no row; the other two cases find ana's row and fail on the hash
    // comparison.
    for (const Case& c :
         {Case{"unknown name", "nadie", "clave-ana"}, Case{"wrong password", "ana", "clave-otra"},
          Case{"name differs in case", "Ana", "clave-ana"}, Case{"empty password", "ana", ""}}) {
        auto result = store_->Authenticate(ctx_, c.username, c.password);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(platform::Is(result.error(), ErrAuth)) << c.name;
        EXPECT_EQ(result.error().Text(), "credenciales inválidas") << c.name;
    }
}

TEST_F(UsersTest, CreateUserRefusalsWriteNothing) {
    // The insert selects from tenants, so an unknown name inserts zero rows, and that count
    // becomes the error.
    auto unknown = store_->CreateUser(ctx_, "ghost", "ana", "clave", "viewer");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(), "tenant \"ghost\" no existe");
    EXPECT_TRUE(platform::Is(unknown.error(), ErrUnknownTenant));

    // One byte over bcrypt's 72-byte limit. Hashing fails before any statement is sent, so the
    // count below stays 0.
    auto too_long = store_->CreateUser(ctx_, "", "ana", std::string(73, 'x'), "admin");
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(platform::Is(too_long.error(), platform::ErrPasswordTooLong))
        << too_long.error().Text();
    EXPECT_EQ(text("SELECT count(*)::text FROM users"), "0");

    EXPECT_TRUE(store_->CreateUser(ctx_, "", "ana", std::string(72, 'x'), "admin"));
    // User names are unique across tenants, not within one: the existing ana is a global
    // administrator and this one would belong to acme. Login relies on this, as it looks up by
    // name alone.
    auto duplicate = store_->CreateUser(ctx_, "acme", "ana", "otra", "viewer");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(pg::SqlState(duplicate.error()), pg::kUniqueViolation) << duplicate.error().Text();
    EXPECT_EQ(text("SELECT count(*)::text FROM users"), "1");
    // The first password still works, so the refused duplicate did not overwrite the row.
    EXPECT_TRUE(store_->Authenticate(ctx_, "ana", std::string(72, 'x')));
}

TEST_F(UsersTest, LinkingReplacesBothSides) {
    const std::string a = user("acme", "a", "viewer");
    const std::string b = user("", "b", "admin");

    ASSERT_TRUE(store_->LinkTelegram(ctx_, "100", "100", "tg_a", a));
    // Account 100 already belongs to a; the delete matches it by account id, so a loses its link.
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "100", "100", "tg_b", b));
    EXPECT_EQ(links(), "100>b");
    // Now the delete matches by user: b gives up account 100 to take 200.
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "200", "200", "", b));
    EXPECT_EQ(links(), "200>b");

    // A failed insert (no such user) leaves the earlier links in place.
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "300", "300", "", a));
    // The id is a well-formed uuid, so the delete runs first and removes b's link to account 200.
    // The insert then fails, and the rollback brings that link back.
    auto failed =
        store_->LinkTelegram(ctx_, "200", "200", "", "00000000-0000-0000-0000-000000000009");
    ASSERT_FALSE(failed);
    EXPECT_EQ(links(), "200>b,300>a");

    auto link = store_->TelegramLinkOf(ctx_, a);
    ASSERT_TRUE(link) << link.error().Text();
    ASSERT_TRUE(link->has_value());
    EXPECT_EQ((*link)->TgUsername, "");
    EXPECT_GT((*link)->LinkedAt.time_since_epoch().count(), 0);
    // Having no link is a successful result with an empty optional, not an error.
    auto none = store_->TelegramLinkOf(ctx_, "00000000-0000-0000-0000-000000000009");
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value());
}

TEST_F(UsersTest, ResolveStampsUseAndReadsTheUserAfresh) {
    const std::string ana = user("acme", "ana", "viewer");
    // The chat id differs from the account id, so resolving "100" below shows that the lookup goes
    // by account.
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "100", "555", "anatg", ana));
    EXPECT_EQ(text("SELECT last_used_at::text FROM telegram_links"), "<null>");

    auto unknown = store_->ResolveTelegram(ctx_, "999");
    ASSERT_TRUE(unknown) << unknown.error().Text();
    EXPECT_FALSE(unknown->has_value());
    // Resolving an unknown account must not stamp someone else's link.
    EXPECT_EQ(text("SELECT last_used_at::text FROM telegram_links"), "<null>");

    // A role change reaches the bot at once: nothing of the user is copied into the link.
    exec("UPDATE users SET role = 'admin' WHERE id = $1", {ana});
    auto resolved = store_->ResolveTelegram(ctx_, "100");
    ASSERT_TRUE(resolved) << resolved.error().Text();
    ASSERT_TRUE(resolved->has_value());
    // Two dereferences: one for the result, one for the optional inside it. From here the local
    // name hides the fixture's user() helper.
    const User& user = **resolved;
    EXPECT_EQ(user.ID, ana);
    EXPECT_EQ(user.Username, "ana");
    EXPECT_EQ(user.TenantID, acme_);
    EXPECT_EQ(user.Tenant, "acme");
    EXPECT_EQ(user.Role, "admin");
    EXPECT_EQ(text("SELECT (last_used_at IS NOT NULL)::text FROM telegram_links"), "true");
}

TEST_F(UsersTest, UnlinkMatchesOnlyNonEmptyArgumentsAndUserDeletionCascades) {
    const std::string a = user("acme", "a", "viewer");
    const std::string b = user("", "b", "admin");
    const std::string c = user("acme", "c", "viewer");
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "1", "1", "", a));
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "2", "2", "", b));
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "3", "3", "", c));

    // Both arguments are empty, so neither half of the condition can match and all three links
    // stay.
    auto nothing = store_->UnlinkTelegram(ctx_, "", "");
    ASSERT_TRUE(nothing) << nothing.error().Text();
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(links(), "1>a,2>b,3>c");

    auto by_user = store_->UnlinkTelegram(ctx_, a, "");
    ASSERT_TRUE(by_user) << by_user.error().Text();
    EXPECT_TRUE(*by_user);
    auto by_account = store_->UnlinkTelegram(ctx_, "", "2");
    ASSERT_TRUE(by_account) << by_account.error().Text();
    EXPECT_TRUE(*by_account);
    // Both links are already gone, so zero rows are deleted: the call succeeds and returns false,
    // which makes repeating an unlink harmless.
    auto again = store_->UnlinkTelegram(ctx_, a, "2");
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(links(), "3>c");

    exec("DELETE FROM users WHERE id = $1", {c});
    EXPECT_EQ(links(), "");
}

}  // namespace
}  // namespace telvora::pgstore
