// The write side of agent reports: machine binding, batch storage and event retention.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/hub/pgstore/machine.h"
#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Error;
using platform::Result;
using platform::Status;

// For an agent whose token was resolved some other way than by ResolveProbe, and again for a
// report that found its row changed since it was read.
constexpr std::string_view kReadMachine = R"sql(
SELECT machine_id, machine_macs, bind_required FROM probes
 WHERE id = $1 AND revoked_at IS NULL)sql";

// The writes a binding decision makes, each one statement made only while the active row still
// holds the binding the decision was taken from. The update re-reads the row under its lock, so
// when it touches the row the decision stands as if the row had been locked first; when it
// touches none (changed or revoked meanwhile), the decision is taken again from the row as it is.
constexpr std::string_view kBindMachineIfUnchanged = R"sql(
UPDATE probes
   SET machine_id = $2, machine_macs = $3::text[], machine_source = $4,
       machine_bound_at = now(), bind_required = true
 WHERE id = $1 AND revoked_at IS NULL AND machine_id IS NOT DISTINCT FROM $5
   AND machine_macs = $6::text[] AND bind_required = $7)sql";

constexpr std::string_view kRecordConflictIfUnchanged = R"sql(
UPDATE probes
   SET machine_conflict_at = now(), machine_conflicts = machine_conflicts + 1
 WHERE id = $1 AND revoked_at IS NULL AND machine_id IS NOT DISTINCT FROM $2
   AND machine_macs = $3::text[] AND bind_required = $4)sql";

constexpr std::string_view kReplaceMacsIfUnchanged = R"sql(
UPDATE probes SET machine_macs = $2::text[]
 WHERE id = $1 AND revoked_at IS NULL AND machine_id IS NOT DISTINCT FROM $3
   AND machine_macs = $4::text[] AND bind_required = $5)sql";

// The first statement of a batch. Updating the agent's row takes its lock, so batches of one agent
// are stored one after another. The tenant setting (transaction-local, so it ends with the
// batch's implicit transaction) is made from the touched row alone: when the agent was revoked or
// deleted after its token was resolved, no row is touched, the setting stays unmade and
// row-level security refuses every stream and event of the batch.
constexpr std::string_view kTouchProbe = R"sql(
WITH touched AS (
    UPDATE probes
       SET last_seen_at = now(),
           agent_version = CASE WHEN $2::text = '' THEN agent_version ELSE $2::text END,
           agent_version_at = CASE WHEN $2::text = '' THEN agent_version_at ELSE now() END
     WHERE id = $1 AND revoked_at IS NULL
    RETURNING tenant_id)
SELECT set_config('app.current_tenant', tenant_id::text, true) FROM touched)sql";

constexpr std::string_view kProbeActive = R"sql(
SELECT EXISTS (SELECT 1 FROM probes WHERE id = $1 AND revoked_at IS NULL))sql";

// One statement for the whole heartbeat. An upsert cannot touch one row twice, so the caller
// sends each source once.
constexpr std::string_view kUpsertStreams = R"sql(
INSERT INTO streams (tenant_id, probe_id, source_id, name, uri, health, mbps, updated_at)
SELECT $1::uuid, $2::uuid, s.source_id, s.name, s.uri, s.health, s.mbps, now()
  FROM unnest($3::text[], $4::text[], $5::text[], $6::text[], $7::float8[])
       AS s(source_id, name, uri, health, mbps)
    ON CONFLICT (probe_id, source_id) DO UPDATE
   SET name = EXCLUDED.name, uri = EXCLUDED.uri, health = EXCLUDED.health,
       mbps = EXCLUDED.mbps, updated_at = now())sql";

// One statement for all events, inserted in batch order so ids follow it. An agent may resend a
// batch after a lost answer, so events already stored (or repeated in the batch) are skipped by
// their natural key. A counter above the bigint range fails the cast, and with it the batch.
constexpr std::string_view kInsertEvents = R"sql(
INSERT INTO events (tenant_id, probe_id, source_id, kind, from_state, to_state, detail, category,
                    at, mbps, cc_errors, lost_estimate)
SELECT $1::uuid, $2::uuid, e.source_id, e.kind, e.from_state, e.to_state, e.detail, e.category,
       e.at, e.mbps, e.cc_errors, e.lost_estimate
  FROM unnest($3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[],
              $9::timestamptz[], $10::float8[], $11::bigint[], $12::bigint[])
       WITH ORDINALITY
       AS e(source_id, kind, from_state, to_state, detail, category, at, mbps, cc_errors,
            lost_estimate, position)
 ORDER BY e.position
    ON CONFLICT (probe_id, source_id, at, kind) DO NOTHING)sql";

// Two events of every agent and source stay however old: the newest-inserted one, and the state
// in force at the cut-off (the last event before it that carries a health, taken as the reads
// take it). So the last known state of a silent stream can still be derived, also when markers
// followed its last transition, and a window that starts after the cut-off reads as before.
// An event ages from the earlier of its own time and its arrival: one stamped by a clock that ran
// centuries ahead would otherwise never be old enough to go.
constexpr std::string_view kPruneEvents = R"sql(
WITH kept AS (
    SELECT max(id) AS id FROM events GROUP BY probe_id, source_id
    UNION ALL
    (SELECT DISTINCT ON (probe_id, source_id) id
       FROM events
      WHERE at < $1 AND kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
      ORDER BY probe_id, source_id, at DESC, id DESC)
)
DELETE FROM events AS e
 WHERE (e.at < $1 OR e.received_at < $1)
   AND NOT EXISTS (SELECT 1 FROM kept WHERE kept.id = e.id))sql";

constexpr std::string_view kStreams = R"sql(
SELECT source_id, name, uri, health, mbps, updated_at FROM streams ORDER BY source_id)sql";

constexpr std::string_view kEventCount = R"sql(SELECT count(*) FROM events)sql";

// The elements of a typed array parameter, each in the text form the server reads.
std::string asText(double number) { return pg::Param(number).Text(); }
std::string asText(platform::WideTime time) { return pg::Param(time).Text(); }

// The last entry of each source, kept where the source first appeared: the same rows as one
// upsert per entry in order.
std::vector<const event::StreamState*> lastEntryPerSource(
    const std::vector<event::StreamState>& heartbeat) {
    std::vector<const event::StreamState*> entries;
    std::unordered_map<std::string_view, std::size_t> position;
    entries.reserve(heartbeat.size());
    for (const event::StreamState& state : heartbeat) {
        auto [found, fresh] = position.try_emplace(state.source_id, entries.size());
        if (fresh) {
            entries.push_back(&state);
        } else {
            entries[found->second] = &state;
        }
    }
    return entries;
}

std::vector<pg::Param> heartbeatParams(const Probe& probe,
                                       const std::vector<event::StreamState>& heartbeat) {
    const auto entries = lastEntryPerSource(heartbeat);
    std::vector<std::string> sources, names, uris, healths, mbps;
    for (auto* column : {&sources, &names, &uris, &healths, &mbps}) {
        column->reserve(entries.size());
    }
    for (const event::StreamState* state : entries) {
        sources.push_back(state->source_id);
        names.push_back(state->name);
        uris.push_back(state->uri);
        healths.push_back(state->health);
        mbps.push_back(asText(state->mbps));
    }
    return {probe.TenantID, probe.ID, sources, names, uris, healths, mbps};
}

std::vector<pg::Param> eventParams(const Probe& probe, const std::vector<event::Event>& events) {
    std::vector<std::string> sources, kinds, froms, tos, details, categories, ats, mbps, cc_errors,
        lost;
    for (auto* column :
         {&sources, &kinds, &froms, &tos, &details, &categories, &ats, &mbps, &cc_errors, &lost}) {
        column->reserve(events.size());
    }
    for (const event::Event& item : events) {
        sources.push_back(item.source_id);
        kinds.push_back(item.kind_name);
        froms.push_back(item.from_name);
        tos.push_back(item.to_name);
        details.push_back(item.detail);
        categories.push_back(item.category);
        ats.push_back(asText(item.at));
        mbps.push_back(asText(item.metrics.mbps));
        cc_errors.push_back(std::to_string(item.metrics.cc_errors));
        lost.push_back(std::to_string(item.metrics.lost_estimate));
    }
    return {probe.TenantID, probe.ID,   sources, kinds, froms,     tos,
            details,        categories, ats,     mbps,  cc_errors, lost};
}

Result<MachineBinding> readBinding(Result<pg::Row> row) {
    if (!row) {
        // Revoked or deleted since its token was resolved.
        if (platform::Is(row.error(), pg::ErrNoRows)) {
            return ErrUnknownAgent;
        }
        return row.error();
    }
    MachineBinding binding;
    if (Status scanned = row->Scan(binding.ID, binding.MACs, binding.Required); !scanned) {
        return scanned.error();
    }
    return binding;
}

enum class BindAction {
    kAccept,                 // the report may proceed, nothing to write
    kRefuseUnbound,          // no fingerprint where one is required; nothing recorded
    kConflictNoFingerprint,  // bound, but the report has no fingerprint: counted
    kConflictMismatch,       // bound to another machine: counted
    kBind,                   // first fingerprint: bind the token
    kReplaceMacs,            // same machine with a changed address list
};

BindAction decideBinding(const MachineBinding& bound,
                         const std::optional<event::Machine>& machine) {
    const bool fingerprinted = machine && !machine->id.empty();
    if (!fingerprinted) {
        // A copied token used by software that sends no fingerprint counts like any other
        // foreign report.
        if (bound.ID) {
            return BindAction::kConflictNoFingerprint;
        }
        return bound.Required ? BindAction::kRefuseUnbound : BindAction::kAccept;
    }
    if (!bound.ID) {
        return BindAction::kBind;
    }
    if (!MachineMatches(*bound.ID, bound.MACs, *machine)) {
        return BindAction::kConflictMismatch;
    }
    if (!machine->macs.empty() && machine->macs != bound.MACs) {
        return BindAction::kReplaceMacs;
    }
    return BindAction::kAccept;
}

// The refusal a decision answers with once its write is made (none when the report proceeds).
Status refusalOf(BindAction action) {
    switch (action) {
        case BindAction::kConflictNoFingerprint:
        case BindAction::kRefuseUnbound:
            return ErrNoFingerprint;
        case BindAction::kConflictMismatch:
            return ErrMachineMismatch;
        case BindAction::kAccept:
        case BindAction::kBind:
        case BindAction::kReplaceMacs:
            break;
    }
    return {};
}

// Makes the write of a decision taken from `seen` in one statement, provided the active row
// still holds that binding. True when it was made; false when the row changed (or the agent is
// gone) and the decision must be taken again.
Result<bool> writeIfUnchanged(const platform::Context& ctx,
                              pg::Pool& pool,
                              const std::string& probe_id,
                              const MachineBinding& seen,
                              BindAction action,
                              const std::optional<event::Machine>& machine) {
    const auto write = [&]() -> Result<std::int64_t> {
        switch (action) {
            case BindAction::kConflictNoFingerprint:
            case BindAction::kConflictMismatch:
                return pool.Exec(ctx, kRecordConflictIfUnchanged,
                                 {probe_id, seen.ID, seen.MACs, seen.Required});
            case BindAction::kBind:
                return pool.Exec(ctx, kBindMachineIfUnchanged,
                                 {probe_id, machine->id, machine->macs, machine->source, seen.ID,
                                  seen.MACs, seen.Required});
            case BindAction::kReplaceMacs:
                return pool.Exec(ctx, kReplaceMacsIfUnchanged,
                                 {probe_id, machine->macs, seen.ID, seen.MACs, seen.Required});
            case BindAction::kAccept:
            case BindAction::kRefuseUnbound:
                break;
        }
        return std::int64_t{1};
    };
    const Result<std::int64_t> written = write();
    if (!written) {
        return written.error();
    }
    return *written > 0;
}

}  // namespace

Status Store::BindMachine(const platform::Context& ctx,
                          const Probe& probe,
                          const std::optional<event::Machine>& machine) {
    // Nearly every report comes from the bound machine and changes nothing: decide that from the
    // binding read with the token (or from one plain read). A decision that writes (binding,
    // a conflict, new addresses) is one statement that holds only while the row is unchanged.
    Result<MachineBinding> binding =
        probe.Binding ? Result<MachineBinding>(*probe.Binding)
                      : readBinding(pool_->QueryRow(ctx, kReadMachine, {probe.ID}));
    // A report that finds the row changed since it was read (another report bound it, an operator
    // reset it) reads it again and decides anew; each retry follows a write that did land.
    for (;;) {
        if (!binding) {
            return binding.error();
        }
        const BindAction action = decideBinding(*binding, machine);
        if (action == BindAction::kAccept) {
            return {};
        }
        if (action == BindAction::kRefuseUnbound) {
            return ErrNoFingerprint;
        }
        Result<bool> written = writeIfUnchanged(ctx, *pool_, probe.ID, *binding, action, machine);
        if (!written) {
            return written.error();
        }
        if (*written) {
            return refusalOf(action);
        }
        binding = readBinding(pool_->QueryRow(ctx, kReadMachine, {probe.ID}));
    }
}

Status Store::Ingest(const platform::Context& ctx,
                     const Probe& probe,
                     const event::Batch& batch,
                     const AlertWrites* alerts) {
    // The whole batch is one round trip: the agent's row with the tenant setting, then one
    // statement per table with the entries as arrays, run by the server as one implicit
    // transaction (all or nothing).
    pg::Batch statements;
    statements.Add(std::string(kTouchProbe), {probe.ID, batch.version});
    if (!batch.heartbeat.empty()) {
        statements.Add(std::string(kUpsertStreams), heartbeatParams(probe, batch.heartbeat));
    }
    if (!batch.events.empty()) {
        statements.Add(std::string(kInsertEvents), eventParams(probe, batch.events));
    }
    // An alert the batch opened or ended commits with it, so an acknowledged batch never leaves
    // its alert unrecorded.
    if (alerts != nullptr && !alerts->Empty()) {
        addAgentAlertWrites(statements, probe.ID, *alerts);
    }
    auto sent = pool_->Pipeline(ctx, statements);
    if (!sent) {
        // Row-level security refuses the entries of an agent that is no longer active (see
        // kTouchProbe); any other refusal is an error of its own.
        if (pg::SqlState(sent.error()) == pg::kInsufficientPrivilege) {
            bool active = true;
            if (auto row = pool_->QueryRow(ctx, kProbeActive, {probe.ID});
                row && row->Scan(active) && !active) {
                return ErrUnknownAgent;
            }
        }
        return sent.error();
    }
    if (sent->front().Empty()) {
        return ErrUnknownAgent;
    }
    return {};
}

Result<std::int64_t> Store::PruneEvents(const platform::Context& ctx, platform::Time cutoff) {
    return execAsAdmin(ctx, kPruneEvents, {cutoff});
}

Result<std::vector<StreamRow>> Store::Streams(const platform::Context& ctx,
                                              std::string_view tenant_id) {
    std::vector<StreamRow> streams;
    Status done = withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
        auto rows = tx.Query(kStreams);
        if (!rows) {
            return rows.error();
        }
        for (const pg::Row& row : *rows) {
            StreamRow stream;
            if (Status scanned = row.Scan(stream.SourceID, stream.Name, stream.URI, stream.Health,
                                          stream.Mbps, stream.UpdatedAt);
                !scanned) {
                return scanned;
            }
            streams.push_back(std::move(stream));
        }
        return {};
    });
    if (!done) {
        return done.error();
    }
    return streams;
}

Result<std::int64_t> Store::EventCount(const platform::Context& ctx, std::string_view tenant_id) {
    std::int64_t count = 0;
    Status done = withSetting(ctx, "app.current_tenant", tenant_id, [&](pg::Tx& tx) -> Status {
        auto row = tx.QueryRow(kEventCount);
        if (!row) {
            return row.error();
        }
        return row->Scan(count);
    });
    if (!done) {
        return done.error();
    }
    return count;
}

}  // namespace telvora::pgstore
