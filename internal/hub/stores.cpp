#include "internal/hub/stores.h"

#include "internal/hub/pgstore/store.h"

namespace telvora::hub {

platform::Result<pgstore::User> PgReadStore::Authenticate(const platform::Context& ctx,
                                                          std::string_view username,
                                                          std::string_view password) {
    return store_.Authenticate(ctx, username, password);
}

platform::Result<std::vector<pgstore::ProbeInfo>> PgReadStore::ListProbes(
    const platform::Context& ctx, std::string_view tenant_id) {
    return store_.ListProbes(ctx, tenant_id);
}

}  // namespace telvora::hub
