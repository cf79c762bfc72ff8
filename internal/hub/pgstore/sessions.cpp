// Dashboard sessions, Telegram link codes and the bot's update offsets. None of these tables has
// row-level security (they are read before any tenant is known), so every statement runs directly
// on the pool, outside any tenant scope. Tokens and codes arrive here already hashed.
#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Result;
using platform::Status;

}  // namespace

// Logins are serialised on this lock, on every server of the database, so that two logins at once
// cannot both leave a full count behind. (29813 marks it among the advisory locks.)
constexpr std::string_view kLockSessions = R"sql(SELECT pg_advisory_xact_lock(29813, 0))sql";

constexpr std::string_view kSweepSessions = R"sql(DELETE FROM sessions WHERE expires_at < $1)sql";

// Sessions all last the same time, so the oldest are those that expire first; everything past
// the newest $2 goes.
constexpr std::string_view kTrimUserSessions = R"sql(
DELETE FROM sessions WHERE token_hash IN (
    SELECT token_hash FROM sessions WHERE user_id = $1::uuid
     ORDER BY expires_at DESC, created_at DESC OFFSET $2)
)sql";

constexpr std::string_view kTrimSessions = R"sql(
DELETE FROM sessions WHERE token_hash IN (
    SELECT token_hash FROM sessions ORDER BY expires_at DESC, created_at DESC OFFSET $1)
)sql";

constexpr std::string_view kInsertSession = R"sql(
INSERT INTO sessions (token_hash, user_id, expires_at, last_used_at) VALUES ($1, $2::uuid, $3, $4)
)sql";

Status Store::CreateSession(const platform::Context& ctx,
                            std::string_view token_hash,
                            std::string_view user_id,
                            platform::Time now,
                            platform::Time expires,
                            const SessionBounds& bounds) {
    // Room is made for the new session: the bounds count it.
    const auto keep_of_user =
        static_cast<std::int64_t>(bounds.per_user > 0 ? bounds.per_user - 1 : 0);
    const auto keep_all = static_cast<std::int64_t>(bounds.total > 0 ? bounds.total - 1 : 0);
    return pool_->Transaction(ctx, [&](pg::Tx& tx) -> Status {
        for (const auto& [sql, params] :
             std::initializer_list<std::pair<std::string_view, std::vector<pg::Param>>>{
                 {kLockSessions, {}},
                 {kSweepSessions, {now}},
                 {kTrimUserSessions, {user_id, keep_of_user}},
                 {kTrimSessions, {keep_all}},
                 {kInsertSession, {token_hash, user_id, expires, now}},
             }) {
            if (auto done = tx.Exec(sql, params); !done) {
                return done.error();
            }
        }
        return {};
    });
}

// The user is read from its row at every request (one lookup by three primary keys), so a changed
// role reaches the dashboard at once and a deleted user, whose sessions the foreign key removed,
// is refused. The last column tells whether the last use is worth writing again.
constexpr std::string_view kSessionUser = R"sql(
SELECT u.id::text, u.username, u.tenant_id::text, t.name, u.role,
       s.last_used_at < $2::timestamptz - interval '1 minute'
  FROM sessions s
  JOIN users u ON u.id = s.user_id
  LEFT JOIN tenants t ON t.id = u.tenant_id
 WHERE s.token_hash = $1 AND s.expires_at >= $2
)sql";

// The last use is a hint for operators, not worth a disk flush on the request's path: this
// statement's commit does not wait for it.
constexpr std::string_view kTouchSession = R"sql(
UPDATE sessions SET last_used_at = $2
  FROM (SELECT set_config('synchronous_commit', 'off', true)) relaxed
 WHERE token_hash = $1
)sql";

Result<std::optional<User>> Store::SessionUser(const platform::Context& ctx,
                                               std::string_view token_hash,
                                               platform::Time now) {
    // As a batch of one, so the statement is prepared once per connection: planning the join
    // would cost more than running it.
    pg::Batch lookup;
    lookup.Add(std::string(kSessionUser), {token_hash, now});
    auto answers = pool_->Pipeline(ctx, lookup);
    if (!answers) {
        return answers.error();
    }
    if (answers->empty() || answers->front().Empty()) {
        return std::optional<User>();
    }
    const pg::Row row = answers->front()[0];
    User user;
    std::optional<std::string> tenant_id;
    std::optional<std::string> tenant;
    bool stale = false;
    if (Status scanned = row.Scan(user.ID, user.Username, tenant_id, tenant, user.Role, stale);
        !scanned) {
        return scanned.error();
    }
    user.TenantID = tenant_id.value_or("");
    user.Tenant = tenant.value_or("");
    if (stale) {
        // The session is valid whether or not its last use could be written.
        (void)pool_->Exec(ctx, kTouchSession, {token_hash, now});
    }
    return std::optional<User>(std::move(user));
}

constexpr std::string_view kEndSession = R"sql(DELETE FROM sessions WHERE token_hash = $1)sql";

Status Store::EndSession(const platform::Context& ctx, std::string_view token_hash) {
    if (auto deleted = pool_->Exec(ctx, kEndSession, {token_hash}); !deleted) {
        return deleted.error();
    }
    return {};
}

constexpr std::string_view kSweepCodes = R"sql(DELETE FROM link_codes WHERE expires_at < $1)sql";

constexpr std::string_view kPutCode = R"sql(
INSERT INTO link_codes (code_hash, user_id, expires_at) VALUES ($1, $2::uuid, $3)
ON CONFLICT (user_id) DO UPDATE
   SET code_hash = EXCLUDED.code_hash, expires_at = EXCLUDED.expires_at, created_at = now()
)sql";

Status Store::PutLinkCode(const platform::Context& ctx,
                          std::string_view code_hash,
                          std::string_view user_id,
                          platform::Time now,
                          platform::Time expires) {
    return pool_->Transaction(ctx, [&](pg::Tx& tx) -> Status {
        if (auto swept = tx.Exec(kSweepCodes, {now}); !swept) {
            return swept.error();
        }
        if (auto put = tx.Exec(kPutCode, {code_hash, user_id, expires}); !put) {
            return put.error();
        }
        return {};
    });
}

// Taken and gone in one statement: two servers handed the same code cannot both link with it.
constexpr std::string_view kTakeCode = R"sql(
DELETE FROM link_codes WHERE code_hash = $1 RETURNING user_id::text, expires_at >= $2
)sql";

Result<std::optional<std::string>> Store::TakeLinkCode(const platform::Context& ctx,
                                                       std::string_view code_hash,
                                                       platform::Time now) {
    auto row = pool_->QueryRow(ctx, kTakeCode, {code_hash, now});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return std::optional<std::string>();
        }
        return row.error();
    }
    std::string user_id;
    bool valid = false;
    if (Status scanned = row->Scan(user_id, valid); !scanned) {
        return scanned.error();
    }
    if (!valid) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(user_id));
}

// Telegram numbers a bot's updates anew, from a random start, after a week without any: an offset
// not moved for that long says nothing about the updates to come, and is not held against them.
constexpr std::string_view kBotOffset = R"sql(
SELECT next_update FROM bot_offsets
 WHERE token_hash = $1 AND updated_at > now() - interval '7 days'
)sql";

Result<std::int64_t> Store::BotOffset(const platform::Context& ctx, std::string_view token_hash) {
    auto row = pool_->QueryRow(ctx, kBotOffset, {token_hash});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return std::int64_t{0};
        }
        return row.error();
    }
    return row->Get<std::int64_t>(0);
}

// The offset only moves forward, and only past an update not taken yet (or past a week-old
// offset, as above): the row count says whether this caller took it.
constexpr std::string_view kTakeUpdate = R"sql(
INSERT INTO bot_offsets AS o (token_hash, next_update) VALUES ($1, $2::bigint + 1)
ON CONFLICT (token_hash) DO UPDATE SET next_update = EXCLUDED.next_update, updated_at = now()
 WHERE o.next_update <= $2::bigint OR o.updated_at <= now() - interval '7 days'
)sql";

Result<bool> Store::TakeUpdate(const platform::Context& ctx,
                               std::string_view token_hash,
                               std::int64_t update_id) {
    auto taken = pool_->Exec(ctx, kTakeUpdate, {token_hash, update_id});
    if (!taken) {
        return taken.error();
    }
    return *taken > 0;
}

}  // namespace telvora::pgstore
