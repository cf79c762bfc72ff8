// The store: the only code that talks to PostgreSQL. Every SQL statement of the hub lives in this
// folder, one .cpp per area, as members of Store. Depends on platform/pg, never on internal/hub.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/hub/pgstore/user.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/pg/pg.h"

namespace telvora::pgstore {

class Store {
public:
    // Creates the pool and brings the schema up to date. "pgstore: conexión: ..." for an unusable
    // connection string; "pgstore: migrar: ..." when the schema cannot be applied (an unreachable
    // server shows here, since creating the pool does not connect).
    static platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx,
                                                         std::string_view dsn);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Closes the pool, waiting for borrowed connections to come back.
    void Close();

private:
    // Tests reach the scope wrappers through this.
    friend struct StoreTestPeer;

    using TxFn = std::function<platform::Status(platform::pg::Tx&)>;

    explicit Store(std::unique_ptr<platform::pg::Pool> pool);

    // Runs fn in a transaction in which the setting name has value; the setting is local to the
    // transaction, so a pooled connection never carries it to the next user. Any failure rolls
    // the whole transaction back.
    platform::Status withSetting(const platform::Context& ctx,
                                 std::string_view name,
                                 std::string_view value,
                                 const TxFn& fn);
    // withSetting with the user's tenant (app.current_tenant), or the admin mode (app.admin =
    // "on") for a user without a tenant.
    platform::Status withScope(const platform::Context& ctx, const User& user, const TxFn& fn);

    std::unique_ptr<platform::pg::Pool> pool_;
};

}  // namespace telvora::pgstore
