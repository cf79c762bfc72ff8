// The store as the hub's handlers see it: small interfaces, one per kind of caller, so handlers
// are tested with fakes and only the adapters at the bottom know pgstore::Store.
// Depends on pgstore's records, never on its connection pool.
#pragma once

#include <string_view>
#include <vector>

#include "internal/hub/pgstore/registry.h"
#include "internal/hub/pgstore/user.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace telvora::pgstore {
class Store;
}

namespace telvora::hub {

// What the dashboard and the sessions read.
class ReadStore {
public:
    virtual ~ReadStore() = default;

    // The user with that name and password; pgstore::ErrAuth for an unknown name or a wrong
    // password, any other error for a failed check.
    virtual platform::Result<pgstore::User> Authenticate(const platform::Context& ctx,
                                                         std::string_view username,
                                                         std::string_view password) = 0;
};

// The agent listing, for the metrics endpoint and the notifier's silent-agent check.
class ProbeLister {
public:
    virtual ~ProbeLister() = default;

    // Every agent of the tenant, or of all tenants for an empty tenant id, ordered by tenant name
    // then agent name.
    virtual platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) = 0;
};

// The real store behind the read interfaces; it forwards every call unchanged.
class PgReadStore final : public ReadStore, public ProbeLister {
public:
    explicit PgReadStore(pgstore::Store& store) : store_(store) {}

    platform::Result<pgstore::User> Authenticate(const platform::Context& ctx,
                                                 std::string_view username,
                                                 std::string_view password) override;
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context& ctx, std::string_view tenant_id) override;

private:
    pgstore::Store& store_;
};

}  // namespace telvora::hub
