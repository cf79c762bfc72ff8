#include "internal/hub/pgstore/store.h"

#include "internal/platform/embed.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Error;
using platform::Status;

constexpr std::string_view kSchemaPath = "pgstore/schema.sql";

constexpr std::string_view kSetConfig = R"sql(SELECT set_config($1, $2, true))sql";

}  // namespace

Store::Store(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

Store::~Store() { Close(); }

platform::Result<std::unique_ptr<Store>> Store::Open(const platform::Context& ctx,
                                                     std::string_view dsn) {
    auto pool = pg::Pool::Open(dsn);
    if (!pool) {
        return platform::Wrap("pgstore: conexión", pool.error());
    }
    std::unique_ptr<Store> store(new Store(std::move(*pool)));

    // The script goes as one request, so the server applies all of it or none.
    const std::optional<std::string_view> schema = platform::EmbeddedFile(kSchemaPath);
    Status migrated = schema ? store->pool_->ExecScript(ctx, *schema)
                             : Status(Error::New("el esquema no está en el programa"));
    if (!migrated) {
        store->Close();
        return platform::Wrap("pgstore: migrar", migrated.error());
    }
    return store;
}

void Store::Close() { pool_->Close(); }

Status Store::withSetting(const platform::Context& ctx,
                          std::string_view name,
                          std::string_view value,
                          const TxFn& fn) {
    return pool_->Transaction(ctx, [&](pg::Tx& tx) -> Status {
        if (auto set = tx.Exec(kSetConfig, {name, value}); !set) {
            return set.error();
        }
        return fn(tx);
    });
}

Status Store::withScope(const platform::Context& ctx, const User& user, const TxFn& fn) {
    if (user.IsAdmin()) {
        return withSetting(ctx, "app.admin", "on", fn);
    }
    return withSetting(ctx, "app.current_tenant", user.TenantID, fn);
}

}  // namespace telvora::pgstore
