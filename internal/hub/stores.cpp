#include "internal/hub/stores.h"

#include "internal/hub/pgstore/store.h"

namespace telvora::hub {

platform::Result<pgstore::User> PgReadStore::Authenticate(const platform::Context& ctx,
                                                          std::string_view username,
                                                          std::string_view password) {
    return store_.Authenticate(ctx, username, password);
}

platform::Result<bool> PgReadStore::UserExists(const platform::Context& ctx,
                                               std::string_view user_id) {
    return store_.UserExists(ctx, user_id);
}

platform::Result<std::vector<pgstore::ProbeInfo>> PgReadStore::ListProbes(
    const platform::Context& ctx, std::string_view tenant_id) {
    return store_.ListProbes(ctx, tenant_id);
}

platform::Result<std::vector<pgstore::FleetStream>> PgReadStore::Fleet(
    const platform::Context& ctx,
    const pgstore::User& user,
    platform::Time since,
    platform::Duration probe_timeout) {
    return store_.Fleet(ctx, user, since, probe_timeout);
}

platform::Result<pgstore::Trend> PgReadStore::FleetTrend(const platform::Context& ctx,
                                                         const pgstore::User& user,
                                                         int days,
                                                         platform::Duration probe_timeout,
                                                         std::string_view probe) {
    return store_.FleetTrend(ctx, user, days, probe_timeout, probe);
}

platform::Result<std::vector<pgstore::IncidentRow>> PgReadStore::Incidents(
    const platform::Context& ctx, const pgstore::User& user, platform::Time since) {
    return store_.Incidents(ctx, user, since);
}

platform::Result<std::vector<pgstore::Tenant>> PgReadStore::Tenants(const platform::Context& ctx) {
    return store_.Tenants(ctx);
}

platform::Result<pgstore::SLAReport> PgReadStore::SLAReport(const platform::Context& ctx,
                                                            const pgstore::User& user,
                                                            std::string_view tenant,
                                                            platform::Time from,
                                                            platform::Time to,
                                                            platform::Duration probe_timeout) {
    return store_.SLAReport(ctx, user, tenant, from, to, probe_timeout);
}

platform::Result<std::string> PgReadStore::MintProbe(const platform::Context& ctx,
                                                     std::string_view tenant_id,
                                                     std::string_view name) {
    return store_.MintProbe(ctx, tenant_id, name);
}

platform::Result<bool> PgReadStore::RevokeProbe(const platform::Context& ctx,
                                                std::string_view tenant_id,
                                                std::string_view id,
                                                bool hard) {
    return store_.RevokeProbe(ctx, tenant_id, id, hard);
}

platform::Result<pgstore::Rotation> PgReadStore::RotateProbe(const platform::Context& ctx,
                                                             std::string_view tenant_id,
                                                             std::string_view id) {
    return store_.RotateProbe(ctx, tenant_id, id);
}

platform::Result<bool> PgReadStore::RebindProbe(const platform::Context& ctx, std::string_view id) {
    return store_.RebindProbe(ctx, id);
}

platform::Result<std::vector<pgstore::Maintenance>> PgReadStore::ListMaintenance(
    const platform::Context& ctx,
    const pgstore::User& user,
    std::string_view probe,
    platform::Duration recent) {
    return store_.ListMaintenance(ctx, user, probe, recent);
}

platform::Result<pgstore::Maintenance> PgReadStore::CreateMaintenance(const platform::Context& ctx,
                                                                      const pgstore::User& user,
                                                                      std::string_view probe_id,
                                                                      platform::Time starts_at,
                                                                      platform::Time ends_at,
                                                                      std::string_view note) {
    return store_.CreateMaintenance(ctx, user, probe_id, starts_at, ends_at, note);
}

platform::Status PgReadStore::EndMaintenance(const platform::Context& ctx,
                                             const pgstore::User& user,
                                             std::string_view id) {
    return store_.EndMaintenance(ctx, user, id);
}

}  // namespace telvora::hub
