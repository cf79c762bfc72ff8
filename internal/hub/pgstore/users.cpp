// Dashboard users and their Telegram links. Neither table has row-level security, so every
// statement runs directly on the pool, outside any tenant scope.
#include "internal/hub/pgstore/store.h"
#include "internal/platform/crypto.h"
#include "internal/platform/text.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Error;
using platform::Result;
using platform::Status;

// Reads id, username, tenant id, tenant name and role; NULL tenant columns become empty texts.
Status scanUser(const pg::Row& row, User& user) {
    std::optional<std::string> tenant_id;
    std::optional<std::string> tenant;
    if (Status scanned = row.Scan(user.ID, user.Username, tenant_id, tenant, user.Role); !scanned) {
        return scanned;
    }
    user.TenantID = tenant_id.value_or("");
    user.Tenant = tenant.value_or("");
    return {};
}

}  // namespace

// An insert from a select: the tenant lookup and the insert are one statement, and no row
// inserted means no such tenant.
constexpr std::string_view kInsertTenantUser = R"sql(
INSERT INTO users (tenant_id, username, pass_hash, role)
SELECT id, $2, $3, $4 FROM tenants WHERE name = $1
)sql";

constexpr std::string_view kInsertAdminUser = R"sql(
INSERT INTO users (tenant_id, username, pass_hash, role) VALUES (NULL, $1, $2, $3)
)sql";

Status Store::CreateUser(const platform::Context& ctx,
                         std::string_view tenant_name,
                         std::string_view username,
                         std::string_view password,
                         std::string_view role) {
    // Hashed first: a password bcrypt refuses (over 72 bytes) writes nothing.
    auto hash = platform::BcryptHash(password);
    if (!hash) {
        return hash.error();
    }
    if (tenant_name.empty()) {
        auto inserted = pool_->Exec(ctx, kInsertAdminUser, {username, *hash, role});
        if (!inserted) {
            return inserted.error();
        }
        return {};
    }
    auto inserted = pool_->Exec(ctx, kInsertTenantUser, {tenant_name, username, *hash, role});
    if (!inserted) {
        return inserted.error();
    }
    if (*inserted == 0) {
        return Error::WithText("tenant " + platform::Quote(tenant_name) + " no existe",
                               ErrUnknownTenant);
    }
    return {};
}

constexpr std::string_view kAuthenticate = R"sql(
SELECT u.id::text, u.username, u.tenant_id::text, t.name, u.role, u.pass_hash
  FROM users u LEFT JOIN tenants t ON t.id = u.tenant_id
 WHERE u.username = $1
)sql";

// A hash of a password nobody knows, checked for unknown names so that a refusal takes as long
// whether or not the name exists (otherwise timing tells which names are users).
namespace {

const std::string& unknownUserHash() {
    static const std::string hash = [] {
        auto random = platform::RandomBytes(18);
        auto hashed = platform::BcryptHash(random ? platform::Hex(*random) : "telvora",
                                           platform::kBcryptDefaultCost);
        return hashed ? *hashed : std::string();
    }();
    return hash;
}

}  // namespace

Result<User> Store::Authenticate(const platform::Context& ctx,
                                 std::string_view username,
                                 std::string_view password) {
    auto row = pool_->QueryRow(ctx, kAuthenticate, {username});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            platform::BcryptVerifyIdle(password, unknownUserHash());
            return ErrAuth;
        }
        return row.error();
    }
    User user;
    if (Status scanned = scanUser(*row, user); !scanned) {
        return scanned.error();
    }
    auto hash = row->Get<std::string>(5);
    if (!hash) {
        return hash.error();
    }
    if (!platform::BcryptVerifyIdle(password, *hash)) {
        return ErrAuth;
    }
    return user;
}

// The same account linked again to the same user keeps its row, and with it the private alerts
// that hang on the link; any other link of either goes.
constexpr std::string_view kDeleteLinksOf = R"sql(
DELETE FROM telegram_links
 WHERE (user_id = $1::uuid OR tg_user_id = $2) AND NOT (user_id = $1::uuid AND tg_user_id = $2)
)sql";

constexpr std::string_view kInsertLink = R"sql(
INSERT INTO telegram_links (tg_user_id, chat_id, user_id, tg_username)
VALUES ($1, $2, $3::uuid, $4)
ON CONFLICT (tg_user_id) DO UPDATE
   SET chat_id = EXCLUDED.chat_id, tg_username = EXCLUDED.tg_username, created_at = now(),
       last_used_at = NULL
)sql";

Status Store::LinkTelegram(const platform::Context& ctx,
                           std::string_view tg_user_id,
                           std::string_view chat_id,
                           std::string_view tg_username,
                           std::string_view user_id) {
    // Replace, all or nothing: the account leaves any previous user and the user any previous
    // account, and a failed insert leaves both earlier links in place.
    return pool_->Transaction(ctx, [&](pg::Tx& tx) -> Status {
        if (auto deleted = tx.Exec(kDeleteLinksOf, {user_id, tg_user_id}); !deleted) {
            return deleted.error();
        }
        if (auto inserted = tx.Exec(kInsertLink, {tg_user_id, chat_id, user_id, tg_username});
            !inserted) {
            return inserted.error();
        }
        return {};
    });
}

// Tenant and role are read from the user at every resolution, so a change to the user (or its
// deletion) reaches the bot at once.
constexpr std::string_view kResolveTelegram = R"sql(
UPDATE telegram_links l SET last_used_at = now()
  FROM users u LEFT JOIN tenants t ON t.id = u.tenant_id
 WHERE l.tg_user_id = $1 AND u.id = l.user_id
RETURNING u.id::text, u.username, u.tenant_id::text, t.name, u.role
)sql";

Result<std::optional<User>> Store::ResolveTelegram(const platform::Context& ctx,
                                                   std::string_view tg_user_id) {
    auto row = pool_->QueryRow(ctx, kResolveTelegram, {tg_user_id});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return std::optional<User>();
        }
        return row.error();
    }
    User user;
    if (Status scanned = scanUser(*row, user); !scanned) {
        return scanned.error();
    }
    return std::optional<User>(std::move(user));
}

// An empty argument matches nothing, so two empty arguments delete nothing.
constexpr std::string_view kUnlinkTelegram = R"sql(
DELETE FROM telegram_links
 WHERE ($1::text <> '' AND user_id::text = $1::text)
    OR ($2::text <> '' AND tg_user_id = $2::text)
)sql";

Result<bool> Store::UnlinkTelegram(const platform::Context& ctx,
                                   std::string_view user_id,
                                   std::string_view tg_user_id) {
    auto deleted = pool_->Exec(ctx, kUnlinkTelegram, {user_id, tg_user_id});
    if (!deleted) {
        return deleted.error();
    }
    return *deleted > 0;
}

constexpr std::string_view kTelegramLinkOf = R"sql(
SELECT tg_username, created_at FROM telegram_links WHERE user_id::text = $1
)sql";

Result<std::optional<TelegramLink>> Store::TelegramLinkOf(const platform::Context& ctx,
                                                          std::string_view user_id) {
    auto row = pool_->QueryRow(ctx, kTelegramLinkOf, {user_id});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return std::optional<TelegramLink>();
        }
        return row.error();
    }
    TelegramLink link;
    if (Status scanned = row->Scan(link.TgUsername, link.LinkedAt); !scanned) {
        return scanned.error();
    }
    return std::optional<TelegramLink>(std::move(link));
}

}  // namespace telvora::pgstore
