/*
 * Opens the PostgreSQL store, brings its schema up to date and gives the other Store methods their
 * scoped transactions. Open builds the pool, then runs migrate, which compares the embedded
 * schema's hash with the stored one and sends a script when they differ; a Store reaches the
 * caller only after that succeeds. Later calls share pool_ and pass through withScope, withSetting
 * or execAsAdmin, which set the access mode inside the transaction before any other statement.
 */
#include "internal/hub/pgstore/store.h"

#include <fmt/format.h>

#include "internal/platform/crypto.h"
#include "internal/platform/embed.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Error;
using platform::Status;

constexpr std::string_view kSchemaPath = "pgstore/schema.sql";

// The final true limits the setting to the current transaction. A function call takes the name and
// value as parameters, which a plain SET statement would not.
constexpr std::string_view kSetConfig = R"sql(SELECT set_config($1, $2, true))sql";

// The fingerprint of the schema the database was last brought to. A start whose schema matches
// it takes no table lock at all, so admin commands and restarts never queue behind a long reader
// while holding locks that every ingest then waits for.
constexpr std::string_view kSchemaVersion = R"sql(
SELECT fingerprint FROM schema_version WHERE id = 1
)sql";

// Applying the schema: bounded waits for table locks, and one start at a time (the advisory lock
// lasts until the script's implicit transaction ends).
constexpr std::string_view kMigrateBegin = R"sql(
SELECT set_config('lock_timeout', '{lock_timeout}', true);
SELECT pg_advisory_xact_lock(7308604897068083553);
)sql";

// Runs after the schema in the same transaction, so the fingerprint is stored only if the schema
// was applied. The check on id keeps the table to one row, which later migrations overwrite.
constexpr std::string_view kMigrateEnd = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    id          int PRIMARY KEY CHECK (id = 1),
    fingerprint text NOT NULL,
    applied_at  timestamptz NOT NULL DEFAULT now()
);
INSERT INTO schema_version (id, fingerprint) VALUES (1, '{fingerprint}')
ON CONFLICT (id) DO UPDATE SET fingerprint = EXCLUDED.fingerprint, applied_at = now();
)sql";

constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kLockNotAvailable = "55P03";

// Whether the database's schema already has this fingerprint. A database never migrated has no
// version table, which only means "not current".
platform::Result<bool> schemaCurrent(pg::Pool& pool,
                                     const platform::Context& ctx,
                                     std::string_view fingerprint) {
    auto row = pool.QueryRow(ctx, kSchemaVersion, {});
    if (!row) {
        // No row and no table both mean the schema must be applied. Other errors go up to the
        // caller, so a failed read never sets off a migration.
        if (platform::Is(row.error(), pg::ErrNoRows) ||
            pg::SqlState(row.error()) == kUndefinedTable) {
            return false;
        }
        return row.error();
    }
    auto stored = row->Get<std::string>(0);
    if (!stored) {
        return stored.error();
    }
    return *stored == fingerprint;
}

}  // namespace

Store::Store(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

// After a failed migration Open has already closed the pool, so this closes it a second time.
Store::~Store() { Close(); }

platform::Result<std::unique_ptr<Store>> Store::Open(const platform::Context& ctx,
                                                     std::string_view dsn) {
    auto pool = pg::Pool::Open(dsn);
    if (!pool) {
        return platform::Wrap("pgstore: conexión", pool.error());
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Store> store(new Store(std::move(*pool)));

    Status migrated = store->migrate(ctx);
    if (!migrated) {
        store->Close();
        return platform::Wrap("pgstore: migrar", migrated.error());
    }
    return store;
}

Status Store::migrate(const platform::Context& ctx) {
    const std::optional<std::string_view> schema = platform::EmbeddedFile(kSchemaPath);
    if (!schema) {
        return Error::New("el esquema no está en el programa");
    }
    // The hash covers the exact text: even an edited comment in the schema makes the next start
    // apply it again, so its statements must be able to run over an existing database.
    const std::string fingerprint = platform::Sha256Hex(*schema);
    auto current = schemaCurrent(*pool_, ctx, fingerprint);
    if (!current) {
        return current.error();
    }
    if (*current) {
        return {};
    }
    // The script goes as one request, so the server applies all of it or none.
    const std::string script =
        fmt::format(fmt::runtime(kMigrateBegin), fmt::arg("lock_timeout", kSchemaLockTimeout)) +
        std::string(*schema) +
        fmt::format(fmt::runtime(kMigrateEnd), fmt::arg("fingerprint", fingerprint));
    // The fingerprint was read before the advisory lock was taken. Two starts can both find it
    // outdated, and the second then runs the same script once the first ends. A COMMIT within the
    // schema would release that lock early and split the script. Only the begin and end parts go
    // through fmt, so braces in the schema stay as they are.
    Status applied = pool_->ExecScript(ctx, script);
    // The lock timeout also covers the wait for the advisory lock, so another start that is still
    // migrating can lead here too.
    if (!applied && pg::SqlState(applied.error()) == kLockNotAvailable) {
        return Error::WithText(
            fmt::format("otra sesión retiene una tabla (más de {}): reintentá cuando termine: {}",
                        kSchemaLockTimeout, applied.error().Text()),
            applied.error());
    }
    return applied;
}

void Store::Close() { pool_->Close(); }

void Store::ReportOutages(std::function<void(std::string_view line)> sink) {
    // Each callback holds its own copy of sink, since they are called after this method has
    // returned. Whatever sink refers to must live as long as the reports can come.
    pool_->SetOutageReport({
        .lost =
            [sink](const Error& failure) {
                sink(fmt::format("aviso: pgstore: se perdió la base de datos, reconectando: {}",
                                 failure.Text()));
            },
        .back =
            [sink](std::chrono::milliseconds away) {
                // The division is done in double to keep the fraction: 2500 ms is shown as 2.5 s.
                sink(fmt::format("pgstore: la base de datos responde de nuevo (tras {:.1f} s)",
                                 static_cast<double>(away.count()) / 1000));
            },
    });
}

int Store::PoolSize() const { return pool_->MaxConns(); }

platform::Result<std::int64_t> Store::execAsAdmin(const platform::Context& ctx,
                                                  std::string_view sql,
                                                  const std::vector<pg::Param>& params) {
    std::int64_t affected = 0;
    Status done = withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        auto rows = tx.Exec(sql, params);
        if (!rows) {
            return rows.error();
        }
        // Carries the count out of the callback; it is returned only when the whole transaction
        // succeeded.
        affected = *rows;
        return {};
    });
    if (!done) {
        return done.error();
    }
    return affected;
}

Status Store::withSetting(const platform::Context& ctx,
                          std::string_view name,
                          std::string_view value,
                          const TxFn& fn) {
    return pool_->Transaction(ctx, [&](pg::Tx& tx) -> Status {
        // Must come before fn: if the setting fails, fn never runs, so none of its statements
        // execute without their scope.
        if (auto set = tx.Exec(kSetConfig, {name, value}); !set) {
            return set.error();
        }
        return fn(tx);
    });
}

// Exactly one of the two settings is made per transaction, so a tenant user's statements never get
// administrator mode from here.
Status Store::withScope(const platform::Context& ctx, const User& user, const TxFn& fn) {
    if (user.IsAdmin()) {
        return withSetting(ctx, "app.admin", "on", fn);
    }
    return withSetting(ctx, "app.current_tenant", user.TenantID, fn);
}

}  // namespace telvora::pgstore
