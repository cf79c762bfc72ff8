// The store: the only code that talks to PostgreSQL. Every SQL statement of the hub lives in this
// folder, one .cpp per area, as members of Store. Depends on platform/pg, never on internal/hub.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/event/wire.h"
#include "internal/hub/pgstore/registry.h"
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

    // Agent registry (registry.cpp). A tenant id of "" means any tenant (global administrator).
    platform::Result<std::string> CreateTenant(const platform::Context& ctx, std::string_view name);
    platform::Result<std::string> TenantIDByName(const platform::Context& ctx, std::string_view name);
    platform::Result<std::string> CreateProbe(const platform::Context& ctx,
                                              std::string_view tenant_name,
                                              std::string_view name);
    platform::Result<std::string> MintProbe(const platform::Context& ctx,
                                            std::string_view tenant_id,
                                            std::string_view name);
    platform::Result<std::vector<ProbeInfo>> ListProbes(const platform::Context& ctx,
                                                        std::string_view tenant_id);
    platform::Result<bool> RevokeProbe(const platform::Context& ctx,
                                       std::string_view tenant_id,
                                       std::string_view id,
                                       bool hard);
    platform::Result<Rotation> RotateProbe(const platform::Context& ctx,
                                           std::string_view tenant_id,
                                           std::string_view id);
    platform::Result<bool> RebindProbe(const platform::Context& ctx, std::string_view id);
    platform::Result<Probe> ResolveProbe(const platform::Context& ctx, std::string_view token_hash);
    platform::Result<std::vector<Tenant>> Tenants(const platform::Context& ctx);

    // Users and Telegram links (users.cpp).
    platform::Status CreateUser(const platform::Context& ctx,
                                std::string_view tenant_name,
                                std::string_view username,
                                std::string_view password,
                                std::string_view role);
    platform::Result<User> Authenticate(const platform::Context& ctx,
                                        std::string_view username,
                                        std::string_view password);
    platform::Status LinkTelegram(const platform::Context& ctx,
                                  std::string_view tg_user_id,
                                  std::string_view chat_id,
                                  std::string_view tg_username,
                                  std::string_view user_id);
    // The linked user, or nullopt when the account is not linked.
    platform::Result<std::optional<User>> ResolveTelegram(const platform::Context& ctx,
                                                          std::string_view tg_user_id);
    platform::Result<bool> UnlinkTelegram(const platform::Context& ctx,
                                          std::string_view user_id,
                                          std::string_view tg_user_id);
    platform::Result<std::optional<TelegramLink>> TelegramLinkOf(const platform::Context& ctx,
                                                                 std::string_view user_id);

    // Agent reports (ingest.cpp).
    platform::Status BindMachine(const platform::Context& ctx,
                                 const Probe& probe,
                                 const std::optional<event::Machine>& machine);
    platform::Status Ingest(const platform::Context& ctx,
                            const Probe& probe,
                            const event::Batch& batch);
    platform::Result<std::int64_t> PruneEvents(const platform::Context& ctx, platform::Time cutoff);
    platform::Result<std::vector<StreamRow>> Streams(const platform::Context& ctx,
                                                     std::string_view tenant_id);
    platform::Result<std::int64_t> EventCount(const platform::Context& ctx,
                                              std::string_view tenant_id);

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
