// The agent registry: tenants, agents and their tokens. tenants and probes have no row-level
// security, so tenant confinement here is an explicit condition on tenant_id.
#include "internal/hub/pgstore/registry.h"

#include "internal/hub/pgstore/store.h"
#include "internal/platform/crypto.h"
#include "internal/platform/text.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Error;
using platform::Result;
using platform::Status;

constexpr std::size_t kTokenBytes = 32;

// Statements scoped by a tenant id treat "" as every tenant; NULLIF keeps the uuid cast away from
// the empty text.

Error unknownTenant(std::string_view name_or_id) {
    return Error::WithText("tenant " + platform::Quote(name_or_id) + " no existe",
                           ErrUnknownTenant);
}

// 32 random bytes as 64 lower-case hex characters; the random source's failure is returned.
Result<std::string> drawToken() {
    auto bytes = platform::RandomBytes(kTokenBytes);
    if (!bytes) {
        return bytes.error();
    }
    return platform::Hex(*bytes);
}

}  // namespace

std::string HashToken(std::string_view token) { return platform::Sha256Hex(token); }

// A conflict clause that did nothing would return no row, so the existing row is "updated" to
// itself and its id comes back either way.
constexpr std::string_view kCreateTenant = R"sql(
INSERT INTO tenants (name) VALUES ($1)
ON CONFLICT (name) DO UPDATE SET name = tenants.name
RETURNING id::text
)sql";

Result<std::string> Store::CreateTenant(const platform::Context& ctx, std::string_view name) {
    auto row = pool_->QueryRow(ctx, kCreateTenant, {name});
    if (!row) {
        return row.error();
    }
    return row->Get<std::string>(0);
}

constexpr std::string_view kTenantIDByName =
    R"sql(SELECT id::text FROM tenants WHERE name = $1)sql";

Result<std::string> Store::TenantIDByName(const platform::Context& ctx, std::string_view name) {
    auto row = pool_->QueryRow(ctx, kTenantIDByName, {name});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return unknownTenant(name);
        }
        return row.error();
    }
    return row->Get<std::string>(0);
}

Result<std::string> Store::CreateProbe(const platform::Context& ctx,
                                       std::string_view tenant_name,
                                       std::string_view name) {
    auto tenant_id = TenantIDByName(ctx, tenant_name);
    if (!tenant_id) {
        return tenant_id.error();
    }
    return MintProbe(ctx, *tenant_id, name);
}

// The lock on the tenant row makes concurrent mints for one tenant run one after another.
constexpr std::string_view kLockTenant =
    R"sql(SELECT id FROM tenants WHERE id = $1::uuid FOR UPDATE)sql";

constexpr std::string_view kInsertProbe = R"sql(
INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1::uuid, $2, $3)
)sql";

Result<std::string> Store::MintProbe(const platform::Context& ctx,
                                     std::string_view tenant_id,
                                     std::string_view name) {
    std::string token;
    Status minted = pool_->Transaction(ctx, [&](pg::Tx& tx) -> Status {
        if (auto tenant = tx.QueryRow(kLockTenant, {tenant_id}); !tenant) {
            if (platform::Is(tenant.error(), pg::ErrNoRows)) {
                return unknownTenant(tenant_id);
            }
            return tenant.error();
        }
        auto drawn = drawToken();
        if (!drawn) {
            return drawn.error();
        }
        if (auto inserted = tx.Exec(kInsertProbe, {tenant_id, name, HashToken(*drawn)});
            !inserted) {
            return inserted.error();
        }
        token = std::move(*drawn);
        return {};
    });
    // The token is handed out only once its hash is committed.
    if (!minted) {
        return minted.error();
    }
    return token;
}

// machine_also_in is filled only in the all-tenant listing, where the reader may see every tenant.
constexpr std::string_view kListProbes = R"sql(
SELECT p.id::text, p.name, t.name, t.id::text, p.created_at, p.last_seen_at,
       p.revoked_at IS NOT NULL, COALESCE(p.machine_source, ''), p.machine_bound_at,
       p.machine_conflicts, p.machine_conflict_at, COALESCE(p.agent_version, ''),
       p.agent_version_at,
       CASE WHEN $1::text = '' AND p.machine_id IS NOT NULL THEN
           ARRAY(SELECT t2.name || '/' || p2.name
                   FROM probes p2 JOIN tenants t2 ON t2.id = p2.tenant_id
                  WHERE p2.machine_id = p.machine_id AND p2.id <> p.id
                  ORDER BY t2.name, p2.name)
       END
  FROM probes p JOIN tenants t ON t.id = p.tenant_id
 WHERE ($1::text = '' OR p.tenant_id = NULLIF($1::text, '')::uuid)
 ORDER BY t.name, p.name, p.created_at, p.id
)sql";

Result<std::vector<ProbeInfo>> Store::ListProbes(const platform::Context& ctx,
                                                 std::string_view tenant_id) {
    auto rows = pool_->Query(ctx, kListProbes, {tenant_id});
    if (!rows) {
        return rows.error();
    }
    std::vector<ProbeInfo> probes;
    probes.reserve(rows->Size());
    for (const pg::Row& row : *rows) {
        ProbeInfo info;
        std::optional<std::vector<std::string>> also_in;
        Status scanned =
            row.Scan(info.ID, info.Name, info.Tenant, info.TenantID, info.CreatedAt, info.LastSeen,
                     info.Revoked, info.MachineSource, info.MachineBoundAt, info.MachineConflicts,
                     info.MachineConflict, info.Version, info.VersionAt, also_in);
        if (!scanned) {
            return scanned.error();
        }
        info.MachineAlsoIn = std::move(also_in).value_or(std::vector<std::string>{});
        probes.push_back(std::move(info));
    }
    return probes;
}

// An already revoked agent keeps its first revocation time and still counts as done.
constexpr std::string_view kRevokeProbe = R"sql(
UPDATE probes p SET revoked_at = COALESCE(p.revoked_at, now())
 WHERE p.id = $1::uuid AND ($2::text = '' OR p.tenant_id = NULLIF($2::text, '')::uuid)
)sql";

// Streams, events and maintenance windows of the agent go with it (ON DELETE CASCADE).
constexpr std::string_view kDeleteProbe = R"sql(
DELETE FROM probes p
 WHERE p.id = $1::uuid AND ($2::text = '' OR p.tenant_id = NULLIF($2::text, '')::uuid)
)sql";

Result<bool> Store::RevokeProbe(const platform::Context& ctx,
                                std::string_view tenant_id,
                                std::string_view id,
                                bool hard) {
    auto affected = pool_->Exec(ctx, hard ? kDeleteProbe : kRevokeProbe, {id, tenant_id});
    if (!affected) {
        return affected.error();
    }
    return *affected > 0;
}

// The machine binding stays: a rotated token still reports from the same machine.
constexpr std::string_view kRotateProbe = R"sql(
UPDATE probes p SET token_hash = $1
 WHERE p.id = $2::uuid AND p.revoked_at IS NULL
   AND ($3::text = '' OR p.tenant_id = NULLIF($3::text, '')::uuid)
RETURNING p.name
)sql";

Result<Rotation> Store::RotateProbe(const platform::Context& ctx,
                                    std::string_view tenant_id,
                                    std::string_view id) {
    auto token = drawToken();
    if (!token) {
        return token.error();
    }
    auto row = pool_->QueryRow(ctx, kRotateProbe, {HashToken(*token), id, tenant_id});
    if (!row) {
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return Rotation{};
        }
        return row.error();
    }
    auto name = row->Get<std::string>(0);
    if (!name) {
        return name.error();
    }
    return Rotation{.Token = std::move(*token), .Name = std::move(*name), .Done = true};
}

// bind_required is left as it is, so the next report must carry a fingerprint and binds again.
constexpr std::string_view kRebindProbe = R"sql(
UPDATE probes
   SET machine_id = NULL, machine_source = NULL, machine_bound_at = NULL,
       machine_conflict_at = NULL, machine_macs = '{}', machine_conflicts = 0
 WHERE id = $1::uuid AND revoked_at IS NULL
)sql";

Result<bool> Store::RebindProbe(const platform::Context& ctx, std::string_view id) {
    auto affected = pool_->Exec(ctx, kRebindProbe, {id});
    if (!affected) {
        return affected.error();
    }
    return *affected > 0;
}

// The machine binding comes along: the ingest endpoint checks it next, and nearly every report
// is decided by it without reading the row again.
constexpr std::string_view kResolveProbe = R"sql(
SELECT p.id::text, t.id::text, p.name, t.name, p.machine_id, p.machine_macs, p.bind_required
  FROM probes p JOIN tenants t ON t.id = p.tenant_id
 WHERE p.token_hash = $1 AND p.revoked_at IS NULL
)sql";

Result<Probe> Store::ResolveProbe(const platform::Context& ctx, std::string_view token_hash) {
    auto row = pool_->QueryRow(ctx, kResolveProbe, {token_hash});
    if (!row) {
        // A revoked agent's token is as unknown as one never issued.
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return ErrUnknownAgent;
        }
        return row.error();
    }
    Probe probe;
    MachineBinding& binding = probe.Binding.emplace();
    if (Status scanned = row->Scan(probe.ID, probe.TenantID, probe.Name, probe.TenantName,
                                   binding.ID, binding.MACs, binding.Required);
        !scanned) {
        return scanned.error();
    }
    return probe;
}

constexpr std::string_view kTenants = R"sql(SELECT id::text, name FROM tenants ORDER BY name)sql";

Result<std::vector<Tenant>> Store::Tenants(const platform::Context& ctx) {
    auto rows = pool_->Query(ctx, kTenants);
    if (!rows) {
        return rows.error();
    }
    std::vector<Tenant> tenants;
    tenants.reserve(rows->Size());
    for (const pg::Row& row : *rows) {
        Tenant tenant;
        if (Status scanned = row.Scan(tenant.ID, tenant.Name); !scanned) {
            return scanned.error();
        }
        tenants.push_back(std::move(tenant));
    }
    return tenants;
}

}  // namespace telvora::pgstore
