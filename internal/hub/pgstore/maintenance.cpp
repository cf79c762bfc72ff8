// Maintenance windows. A window removes time from the SLA, so it can only be scheduled forward
// and afterwards only ended early: a window created after the fact would erase outages that
// already happened, and an ended window never changes.
#include <chrono>

#include "internal/event/uptime.h"
#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Result;
using platform::Status;
using platform::Time;

constexpr platform::Duration kMaxWindow = 31 * 24h;
// A window may start a little in the past: the form takes a while to fill in.
constexpr platform::Duration kStartSlack = 5min;

constexpr std::string_view kListMaintenance = R"sql(
SELECT m.id::text, t.name, COALESCE(m.probe_id::text, ''), COALESCE(p.name, ''), m.starts_at,
       m.ends_at, m.note, m.created_by, m.created_at
FROM maintenance m
JOIN tenants t ON t.id = m.tenant_id
LEFT JOIN probes p ON p.id = m.probe_id
WHERE m.ends_at > now() - make_interval(secs => $1))sql";

// The agent's own windows and its tenant's tenant-wide ones.
constexpr std::string_view kForProbe = R"sql(
  AND (m.probe_id = $2::uuid
       OR (m.probe_id IS NULL AND m.tenant_id = (SELECT tenant_id FROM probes WHERE id = $2::uuid))))sql";

constexpr std::string_view kByStart = " {tenant:m}\nORDER BY m.starts_at, m.id";

constexpr std::string_view kActiveProbe = R"sql(
SELECT p.tenant_id::text, t.name, p.name
FROM probes p JOIN tenants t ON t.id = p.tenant_id
WHERE p.id = $1 AND p.revoked_at IS NULL)sql";

constexpr std::string_view kInsertMaintenance = R"sql(
INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at, note, created_by)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id::text, starts_at, ends_at, created_at)sql";

// Compared as text, so an id that is not a uuid matches nothing instead of failing.
constexpr std::string_view kWindowByID = R"sql(
SELECT tenant_id::text, starts_at, ends_at FROM maintenance WHERE id::text = $1)sql";

constexpr std::string_view kDeleteWindow = R"sql(DELETE FROM maintenance WHERE id = $1::uuid)sql";

constexpr std::string_view kCutWindow =
    R"sql(UPDATE maintenance SET ends_at = $2 WHERE id = $1::uuid)sql";

// The database keeps microseconds: comparing at that resolution keeps a cut window's end
// after its start.
Time toMicroseconds(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

}  // namespace

Result<std::vector<Maintenance>> Store::ListMaintenance(const platform::Context& ctx,
                                                        const User& user,
                                                        std::string_view probe,
                                                        platform::Duration recent) {
    // The span goes as seconds: the server's interval syntax does not read every duration text.
    std::vector<pg::Param> params = {event::Seconds(recent)};
    std::string sql(kListMaintenance);
    if (!probe.empty()) {
        params.emplace_back(probe);
        sql.append(kForProbe);
    }
    sql.append(kByStart);
    sql = withTenant(sql, filterFor(user), params);

    std::vector<Maintenance> windows;
    Status done = withScope(ctx, user, [&](pg::Tx& tx) -> Status {
        auto rows = tx.Query(sql, params);
        if (!rows) {
            return rows.error();
        }
        windows.reserve(rows->Size());
        for (const pg::Row& row : *rows) {
            Maintenance window;
            if (Status status = row.Scan(window.ID, window.Tenant, window.ProbeID, window.Probe,
                                         window.StartsAt, window.EndsAt, window.Note,
                                         window.CreatedBy, window.CreatedAt);
                !status) {
                return status;
            }
            windows.push_back(std::move(window));
        }
        return {};
    });
    if (!done) {
        return done.error();
    }
    return windows;
}

Result<Maintenance> Store::CreateMaintenance(const platform::Context& ctx,
                                             const User& user,
                                             std::string_view probe_id,
                                             Time starts_at,
                                             Time ends_at,
                                             std::string_view note) {
    if (ends_at <= starts_at || ends_at - starts_at > kMaxWindow) {
        return ErrWindowSpan;
    }
    if (starts_at < clock_->Now() - kStartSlack) {
        return ErrWindowPast;
    }

    // Agents have no row-level security: the tenant check below is what confines a tenant user,
    // and it answers as if the foreign agent did not exist.
    auto probe = pool_->QueryRow(ctx, kActiveProbe, {probe_id});
    if (!probe) {
        return platform::Is(probe.error(), pg::ErrNoRows) ? ErrNotFound : probe.error();
    }
    Maintenance window;
    window.ProbeID = std::string(probe_id);
    window.Note = std::string(note);
    window.CreatedBy = user.Username;
    std::string tenant_id;
    if (Status status = probe->Scan(tenant_id, window.Tenant, window.Probe); !status) {
        return status.error();
    }
    if (!user.IsAdmin() && user.TenantID != tenant_id) {
        return ErrNotFound;
    }

    Status inserted = withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
        auto row = tx.QueryRow(kInsertMaintenance,
                               {tenant_id, probe_id, starts_at, ends_at, note, user.Username});
        if (!row) {
            return row.error();
        }
        return row->Scan(window.ID, window.StartsAt, window.EndsAt, window.CreatedAt);
    });
    if (!inserted) {
        return inserted.error();
    }
    return window;
}

Status Store::EndMaintenance(const platform::Context& ctx, const User& user, std::string_view id) {
    std::string tenant_id;
    Time starts_at{};
    Time ends_at{};
    Status found = withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        auto row = tx.QueryRow(kWindowByID, {id});
        if (!row) {
            return row.error();
        }
        return row->Scan(tenant_id, starts_at, ends_at);
    });
    if (!found) {
        return platform::Is(found.error(), pg::ErrNoRows) ? ErrNotFound : found.error();
    }
    if (!user.IsAdmin() && user.TenantID != tenant_id) {
        return ErrNotFound;
    }
    const Time now = toMicroseconds(clock_->Now());
    if (ends_at <= now) {
        return ErrWindowPast;
    }
    // A scheduled window goes away; a running one keeps its elapsed part out of the SLA and
    // gives back only the rest. One starting this very instant has nothing elapsed to keep.
    return withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
        auto done =
            starts_at >= now ? tx.Exec(kDeleteWindow, {id}) : tx.Exec(kCutWindow, {id, now});
        return done ? Status() : done.error();
    });
}

Result<std::set<std::string>> Store::ActiveMaintenance(const platform::Context& ctx) {
    const Time now = clock_->Now();
    std::set<std::string> active;
    Status done = withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        auto windows = scopedWindows(tx, TenantFilter{}, now, now + 1s);
        if (!windows) {
            return windows.error();
        }
        for (const auto& [probe_id, covering] : *windows) {
            active.insert(probe_id);
        }
        return {};
    });
    if (!done) {
        return done.error();
    }
    return active;
}

}  // namespace telvora::pgstore
