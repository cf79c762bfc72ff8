// The notifier's state: alert rows written with a batch or by a flush, the start-up read, the
// outbox claims and marks.
#include "internal/hub/pgstore/alert_state.h"

#include <set>
#include <string>
#include <vector>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/json.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Result;
using platform::Status;

// The last argument, true, makes the setting last only to the end of the transaction, so it must
// be the first statement of the batch that needs it, and a pooled connection does not carry it
// into later work.
constexpr std::string_view kSetAdmin = R"sql(SELECT set_config('app.admin', 'on', true))sql";

// Whoever writes an agent's alert rows holds its alert lock (an advisory lock; 29813 marks them):
// a batch with alert rows takes its agent's one just before writing them, a flush takes those of
// every agent it writes for, in the order of their keys, before writing any. So the two never
// wait on each other's alert rows in opposite orders, and a batch without alert rows never waits
// for a flush.
constexpr std::string_view kLockAgentAlerts = R"sql(
SELECT pg_advisory_xact_lock(29813, hashtext($1::text)))sql";
// The key is the hash of the id's text, not the id: two agents may share one, so DISTINCT is
// applied to the hashes, and the order is theirs. A uuid cast to text prints in lower case with
// hyphens, while kLockAgentAlerts hashes the text it is given, so both reach the same key only
// when that text is spelled the same way.
constexpr std::string_view kLockAlerts = R"sql(
SELECT pg_advisory_xact_lock(29813, k)
  FROM (SELECT DISTINCT hashtext(a::text) AS k FROM unnest($1::uuid[]) a ORDER BY k) keys)sql";

// One statement for all of a batch's (or a flush's) alert rows: the alerts no longer followed
// go, the due ones are added in the order given (so that they read back in the order they fell
// due), the new and changed ones are written. A key is never both written and deleted. Rows of
// an agent deleted since its alert was decided are skipped rather than failing the whole
// transaction on the foreign key. Nullable times travel as texts, empty for NULL.
constexpr std::string_view kWriteAlerts = R"sql(
WITH gone AS (
    DELETE FROM alert_tracked t
     USING unnest($16::uuid[], $17::text[]) AS k(probe_id, source_id)
     WHERE t.probe_id = k.probe_id AND t.source_id = k.source_id
    RETURNING 1),
due AS (
    INSERT INTO alert_due (id, tenant_id, probe_id, phase, agent, probe, source_id, name, health,
                           worst, category, detail, since, approx, dur_us, streams)
    SELECT d.id, d.tenant_id, d.probe_id, d.phase, d.agent, d.probe, d.source_id, d.name,
           d.health, d.worst, d.category, d.detail, d.since, d.approx, d.dur_us, d.streams
      FROM unnest($18::uuid[], $19::uuid[], $20::uuid[], $21::smallint[], $22::boolean[],
                  $23::text[], $24::text[], $25::text[], $26::text[], $27::text[], $28::text[],
                  $29::text[], $30::timestamptz[], $31::boolean[], $32::bigint[], $33::integer[])
           WITH ORDINALITY
           AS d(id, tenant_id, probe_id, phase, agent, probe, source_id, name, health, worst,
                category, detail, since, approx, dur_us, streams, position)
     WHERE EXISTS (SELECT 1 FROM probes p WHERE p.id = d.probe_id)
     ORDER BY d.position
        ON CONFLICT (id) DO NOTHING
    RETURNING 1)
INSERT INTO alert_tracked (tenant_id, probe_id, source_id, probe, name, health, worst, category,
                           detail, since, approx, first_seen, fired_at, last_notif, stopped_at)
SELECT a.tenant_id, a.probe_id, a.source_id, a.probe, a.name, a.health, a.worst, a.category,
       a.detail, a.since, a.approx, a.first_seen, NULLIF(a.fired_at, '')::timestamptz,
       NULLIF(a.last_notif, '')::timestamptz, NULLIF(a.stopped_at, '')::timestamptz
  FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[],
              $8::text[], $9::text[], $10::timestamptz[], $11::boolean[], $12::timestamptz[],
              $13::text[], $14::text[], $15::text[])
       AS a(tenant_id, probe_id, source_id, probe, name, health, worst, category, detail, since,
            approx, first_seen, fired_at, last_notif, stopped_at)
 WHERE EXISTS (SELECT 1 FROM probes p WHERE p.id = a.probe_id)
    ON CONFLICT (probe_id, source_id) DO UPDATE
   SET probe = EXCLUDED.probe, name = EXCLUDED.name, health = EXCLUDED.health,
       worst = EXCLUDED.worst, category = EXCLUDED.category, detail = EXCLUDED.detail,
       since = EXCLUDED.since, approx = EXCLUDED.approx, first_seen = EXCLUDED.first_seen,
       fired_at = EXCLUDED.fired_at, last_notif = EXCLUDED.last_notif,
       stopped_at = EXCLUDED.stopped_at)sql";

constexpr std::string_view kDeleteDue = R"sql(
DELETE FROM alert_due WHERE id = ANY($1::uuid[]))sql";

// On conflict everything but tenant_id is overwritten. A probe_id may appear only once in the
// arrays, since Postgres refuses to update one row twice in a single ON CONFLICT statement. Agents
// whose probe is gone are left out, as in kWriteAlerts.
constexpr std::string_view kUpsertAgents = R"sql(
INSERT INTO alert_agents (probe_id, tenant_id, name, last_seen, announced, last_notif)
SELECT a.probe_id, a.tenant_id, a.name, a.last_seen, a.announced,
       NULLIF(a.last_notif, '')::timestamptz
  FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::timestamptz[], $5::boolean[], $6::text[])
       AS a(probe_id, tenant_id, name, last_seen, announced, last_notif)
 WHERE EXISTS (SELECT 1 FROM probes p WHERE p.id = a.probe_id)
    ON CONFLICT (probe_id) DO UPDATE
   SET name = EXCLUDED.name, last_seen = EXCLUDED.last_seen, announced = EXCLUDED.announced,
       last_notif = EXCLUDED.last_notif)sql";

constexpr std::string_view kDeleteAgents = R"sql(
DELETE FROM alert_agents WHERE probe_id = ANY($1::uuid[]))sql";

// Messages of a channel deleted meanwhile are skipped; their alerts were for nobody.
constexpr std::string_view kInsertOutbox = R"sql(
INSERT INTO notify_outbox (id, tenant_id, channel_id, alert_keys, phase, title, body, url,
                           field_keys, field_values, created_at, not_before, attempts, state)
SELECT o.id, o.tenant_id, o.channel_id, texts_of_json(o.alert_keys), o.phase, o.title, o.body,
       o.url, texts_of_json(o.field_keys), texts_of_json(o.field_values), o.created_at,
       o.not_before, o.attempts, o.state
  FROM unnest($1::uuid[], $2::uuid[], $3::uuid[], $4::text[], $5::smallint[], $6::text[],
              $7::text[], $8::text[], $9::text[], $10::text[], $11::timestamptz[],
              $12::timestamptz[], $13::integer[], $14::text[])
       WITH ORDINALITY
       AS o(id, tenant_id, channel_id, alert_keys, phase, title, body, url, field_keys,
            field_values, created_at, not_before, attempts, state, position)
 WHERE EXISTS (SELECT 1 FROM notify_channels c WHERE c.id = o.channel_id)
 ORDER BY o.position
    ON CONFLICT (id) DO NOTHING)sql";

// Only rows still waiting change: a row another sender already ended keeps its end.
constexpr std::string_view kChangeOutbox = R"sql(
UPDATE notify_outbox o
   SET state = c.state, attempts = c.attempts, not_before = c.not_before, error = c.error,
       sent_at = NULLIF(c.sent_at, '')::timestamptz, claimed_by = NULL, claimed_until = NULL,
       message_id = COALESCE(NULLIF(c.message_id, 0), o.message_id)
  FROM unnest($1::uuid[], $2::text[], $3::integer[], $4::timestamptz[], $5::text[], $6::text[],
              $7::bigint[])
       AS c(id, state, attempts, not_before, error, sent_at, message_id)
 WHERE o.id = c.id AND o.state IN ('pending', 'sending'))sql";

// A row is claimed by one sender at a time: the update locks it, and a second claimer waiting on
// that lock re-reads the row and finds it taken. The state beside it is the row as it was before
// this statement (null for a row that is gone), which tells a busy row from an ended one.
constexpr std::string_view kClaimOutbox = R"sql(
WITH claimed AS (
    UPDATE notify_outbox
       SET state = 'sending', claimed_by = $2, claimed_until = $4
     WHERE id = $1
       AND (state = 'pending' OR (state = 'sending' AND (claimed_by = $2 OR claimed_until < $3)))
    RETURNING id)
SELECT EXISTS (SELECT 1 FROM claimed), (SELECT state FROM notify_outbox WHERE id = $1))sql";

// Age counts from created_at, not from when the message ended: one that waited 40 days and ended
// today goes at once under a 30-day cutoff. Rows still pending or sending stay, however old.
constexpr std::string_view kPruneOutbox = R"sql(
DELETE FROM notify_outbox WHERE state NOT IN ('pending', 'sending') AND created_at < $1)sql";

// LoadAlertState reads the columns of this and the next three statements by position, so a change
// to a select list must be made in the matching Scan too.
constexpr std::string_view kLoadTracked = R"sql(
SELECT tenant_id, probe_id, source_id, probe, name, health, worst, category, detail, since,
       approx, first_seen, fired_at, last_notif, stopped_at
  FROM alert_tracked ORDER BY probe_id, source_id)sql";

constexpr std::string_view kLoadAgents = R"sql(
SELECT tenant_id, probe_id, name, last_seen, announced, last_notif FROM alert_agents)sql";

// Ordering by seq gives the alerts back in the order they were added, which kWriteAlerts takes
// from the order of the rows it was given.
constexpr std::string_view kLoadDue = R"sql(
SELECT id, tenant_id, probe_id, phase, agent, probe, source_id, name, health, worst, category,
       detail, since, approx, dur_us, streams
  FROM alert_due ORDER BY seq)sql";

// Rows in 'sending' are read as well as pending ones, so a message whose sender stopped halfway is
// not forgotten at the next start. Their state comes along, but not who claimed them or until
// when.
constexpr std::string_view kLoadOutbox = R"sql(
SELECT id, tenant_id, channel_id, alert_keys, phase, title, body, url, field_keys, field_values,
       created_at, not_before, attempts, state
  FROM notify_outbox WHERE state IN ('pending', 'sending') ORDER BY seq)sql";

// Goes through pg::Param so that a time inside an array is written just as one bound on its own.
std::string asText(platform::Time time) { return pg::Param(time).Text(); }
// An unset time becomes an empty text, which is valid only where the statement wraps the column in
// NULLIF(..., ''), as for fired_at or sent_at. In an array cast to timestamptz[] an empty element
// would fail the whole statement.
std::string asText(const std::optional<platform::Time>& time) {
    return time ? asText(*time) : std::string();
}

// A list of texts as one array element: a JSON array, which the statement opens again.
std::string joined(const std::vector<std::string>& parts) {
    // An array of arrays would not do: Postgres wants inner arrays of equal length, and unnest
    // flattens them. So {"a", "b"} travels as the single text ["a","b"] and an empty list as [],
    // and texts_of_json turns each back into its own list.
    platform::JsonWriter writer;
    writer.BeginArray();
    for (const std::string& part : parts) {
        writer.String(part);
    }
    writer.EndArray();
    return writer.Take();
}

// Turns the rows into columns, $1 to $15 of kWriteAlerts, where element i of every array belongs
// to row i. With no rows it still adds fifteen empty arrays, because the parameters after them are
// found by number. A (ProbeID, Source) pair may occur only once, or the upsert fails.
void addTracked(std::vector<pg::Param>& params, const std::vector<TrackedAlertRow>& rows) {
    std::vector<std::string> tenants, probes, sources, names_probe, names, healths, worsts,
        categories, details, sinces, approxes, firsts, fired, notified, stopped;
    for (const TrackedAlertRow& row : rows) {
        tenants.push_back(row.TenantID);
        probes.push_back(row.ProbeID);
        sources.push_back(row.Source);
        names_probe.push_back(row.Probe);
        names.push_back(row.Name);
        healths.push_back(row.Health);
        worsts.push_back(row.Worst);
        categories.push_back(row.Category);
        details.push_back(row.Detail);
        sinces.push_back(asText(row.Since));
        // Flags and numbers travel as texts in these arrays; the cast in the statement, here
        // $11::boolean[], gives them their type.
        approxes.push_back(row.Approx ? "true" : "false");
        firsts.push_back(asText(row.FirstSeen));
        fired.push_back(asText(row.FiredAt));
        notified.push_back(asText(row.LastNotif));
        stopped.push_back(asText(row.StoppedAt));
    }
    // This order is the parameter order. Most columns are texts, so two swapped ones would raise
    // no error and simply be stored in each other's place. Pointers keep the list from copying
    // every column.
    for (const auto* column :
         {&tenants, &probes, &sources, &names_probe, &names, &healths, &worsts, &categories,
          &details, &sinces, &approxes, &firsts, &fired, &notified, &stopped}) {
        params.emplace_back(*column);
    }
}

// Adds $16 and $17, which unnest pairs up by position, so a row is deleted only when both its
// probe and its source match the same key.
void addUntracked(std::vector<pg::Param>& params, const std::vector<AlertKey>& keys) {
    std::vector<std::string> probes, sources;
    for (const AlertKey& key : keys) {
        probes.push_back(key.ProbeID);
        sources.push_back(key.Source);
    }
    params.emplace_back(probes);
    params.emplace_back(sources);
}

// Adds $18 to $33. The order of rows matters here: WITH ORDINALITY numbers them and the insert
// follows that number. An ID already in alert_due is skipped, so writing the same due alert again
// neither fails nor changes it.
void addDue(std::vector<pg::Param>& params, const std::vector<DueAlertRow>& rows) {
    std::vector<std::string> ids, tenants, probes, phases, agents, names_probe, sources, names,
        healths, worsts, categories, details, sinces, approxes, durs, streams;
    for (const DueAlertRow& row : rows) {
        ids.push_back(row.ID);
        tenants.push_back(row.TenantID);
        probes.push_back(row.ProbeID);
        phases.push_back(std::to_string(row.Phase));
        agents.push_back(row.Agent ? "true" : "false");
        names_probe.push_back(row.Probe);
        sources.push_back(row.Source);
        names.push_back(row.Name);
        healths.push_back(row.Health);
        worsts.push_back(row.Worst);
        categories.push_back(row.Category);
        details.push_back(row.Detail);
        sinces.push_back(asText(row.Since));
        approxes.push_back(row.Approx ? "true" : "false");
        // The column holds whole microseconds: 1.5 ms is stored as 1500, and anything finer is cut
        // off. LoadAlertState turns the count back into a duration.
        durs.push_back(
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(row.Dur).count()));
        streams.push_back(std::to_string(row.Streams));
    }
    for (const auto* column :
         {&ids, &tenants, &probes, &phases, &agents, &names_probe, &sources, &names, &healths,
          &worsts, &categories, &details, &sinces, &approxes, &durs, &streams}) {
        params.emplace_back(*column);
    }
}

// Shared by SaveFlush and ChangeOutbox. Each change replaces the state, attempts, times and error
// together and clears the claim, so a change must carry all of these values, not only the new
// ones. An id should come once per call: given twice, Postgres applies just one of the two and
// does not say which.
void addChanges(pg::Batch& batch, const std::vector<OutboxChange>& changes) {
    if (changes.empty()) {
        return;
    }
    std::vector<std::string> ids, states, attempts, not_befores, errors, sent, message_ids;
    for (const OutboxChange& change : changes) {
        ids.push_back(change.ID);
        states.push_back(change.State);
        attempts.push_back(std::to_string(change.Attempts));
        not_befores.push_back(asText(change.NotBefore));
        errors.push_back(change.Error);
        sent.push_back(asText(change.SentAt));
        // 0 means no message id to record: NULLIF makes it NULL and COALESCE then keeps the id the
        // row already has. Any other value replaces it.
        message_ids.push_back(std::to_string(change.MessageID));
    }
    batch.Add(std::string(kChangeOutbox),
              {ids, states, attempts, not_befores, errors, sent, message_ids});
}

// Like the due alerts, messages are inserted in the order of rows, and one whose ID is already in
// the outbox is left as it is, whatever its state has become.
void addQueued(pg::Batch& batch, const std::vector<OutboxRow>& rows) {
    if (rows.empty()) {
        return;
    }
    std::vector<std::string> ids, tenants, channels, keys, phases, titles, bodies, urls, fkeys,
        fvalues, created, not_befores, attempts, states;
    for (const OutboxRow& row : rows) {
        ids.push_back(row.ID);
        tenants.push_back(row.TenantID);
        channels.push_back(row.ChannelID);
        // Each row has a list of its own, of any length, hence joined; the same goes for the field
        // keys and values below.
        keys.push_back(joined(row.AlertKeys));
        phases.push_back(std::to_string(row.Phase));
        titles.push_back(row.Title);
        bodies.push_back(row.Body);
        urls.push_back(row.URL);
        fkeys.push_back(joined(row.FieldKeys));
        fvalues.push_back(joined(row.FieldValues));
        created.push_back(asText(row.CreatedAt));
        not_befores.push_back(asText(row.NotBefore));
        attempts.push_back(std::to_string(row.Attempts));
        states.push_back(row.State);
    }
    batch.Add(std::string(kInsertOutbox),
              {ids, tenants, channels, keys, phases, titles, bodies, urls, fkeys, fvalues, created,
               not_befores, attempts, states});
}

}  // namespace

// Adds the one kWriteAlerts statement, or nothing when there is nothing to write. It takes no lock
// itself: the caller must have put the agents' alert locks earlier in the same batch, as
// addAgentAlertWrites and SaveFlush do.
void Store::addAlertWrites(platform::pg::Batch& batch, const AlertWrites& writes) {
    if (writes.Empty()) {
        return;
    }
    std::vector<pg::Param> params;
    // 15 tracked columns, 2 of untracked keys and 16 of due alerts make the 33 parameters. The
    // three calls below must keep this order, since each appends where the last one ended.
    params.reserve(33);
    addTracked(params, writes.Tracked);
    addUntracked(params, writes.Untracked);
    addDue(params, writes.Due);
    batch.Add(std::string(kWriteAlerts), std::move(params));
}

// The lock is held until the batch's transaction ends, so the rows written after it stay covered
// up to the commit. It is taken even when writes is empty, so this is for batches that do have
// alert rows, all of them of the agent probe_id. The app.admin setting is left to whoever builds
// the batch.
void Store::addAgentAlertWrites(platform::pg::Batch& batch,
                                std::string_view probe_id,
                                const AlertWrites& writes) {
    batch.Add(std::string(kLockAgentAlerts), {probe_id});
    addAlertWrites(batch, writes);
}

// Reads the four tables one after another inside a single withSetting call. The first query or row
// that fails ends it, and the caller gets that error rather than a partly filled snapshot.
Result<AlertSnapshot> Store::LoadAlertState(const platform::Context& ctx) {
    AlertSnapshot snapshot;
    Status done = withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        auto tracked = tx.Query(kLoadTracked);
        if (!tracked) {
            return tracked.error();
        }
        for (const pg::Row& row : *tracked) {
            TrackedAlertRow t;
            if (Status scanned = row.Scan(
                    t.TenantID, t.ProbeID, t.Source, t.Probe, t.Name, t.Health, t.Worst, t.Category,
                    t.Detail, t.Since, t.Approx, t.FirstSeen, t.FiredAt, t.LastNotif, t.StoppedAt);
                !scanned) {
                return scanned;
            }
            snapshot.Tracked.push_back(std::move(t));
        }
        auto agents = tx.Query(kLoadAgents);
        if (!agents) {
            return agents.error();
        }
        for (const pg::Row& row : *agents) {
            SilentAgentRow a;
            if (Status scanned =
                    row.Scan(a.TenantID, a.ProbeID, a.Name, a.LastSeen, a.Announced, a.LastNotif);
                !scanned) {
                return scanned;
            }
            snapshot.Agents.push_back(std::move(a));
        }
        auto due = tx.Query(kLoadDue);
        if (!due) {
            return due.error();
        }
        for (const pg::Row& row : *due) {
            DueAlertRow d;
            // The column is a count of microseconds, so it is read into an integer first and made
            // a duration below.
            std::int64_t dur_us = 0;
            if (Status scanned = row.Scan(d.ID, d.TenantID, d.ProbeID, d.Phase, d.Agent, d.Probe,
                                          d.Source, d.Name, d.Health, d.Worst, d.Category, d.Detail,
                                          d.Since, d.Approx, dur_us, d.Streams);
                !scanned) {
                return scanned;
            }
            d.Dur = std::chrono::microseconds(dur_us);
            snapshot.Due.push_back(std::move(d));
        }
        auto outbox = tx.Query(kLoadOutbox);
        if (!outbox) {
            return outbox.error();
        }
        // AlertKeys, FieldKeys and FieldValues are read straight into lists: the JSON form exists
        // only on the way in, and the table holds real arrays.
        for (const pg::Row& row : *outbox) {
            OutboxRow o;
            if (Status scanned = row.Scan(o.ID, o.TenantID, o.ChannelID, o.AlertKeys, o.Phase,
                                          o.Title, o.Body, o.URL, o.FieldKeys, o.FieldValues,
                                          o.CreatedAt, o.NotBefore, o.Attempts, o.State);
                !scanned) {
                return scanned;
            }
            snapshot.Outbox.push_back(std::move(o));
        }
        return {};
    });
    if (!done) {
        return done.error();
    }
    return snapshot;
}

// Everything in writes is stored or none of it. That matters most where due alerts are removed and
// the messages made from them are queued: a failure between the two cannot lose an alert. The
// statements run in the order they are added, and several of the steps below rely on it.
Status Store::SaveFlush(const platform::Context& ctx, const FlushWrites& writes) {
    if (writes.Empty()) {
        return {};
    }
    // One round trip and one implicit transaction for the whole flush, whatever its size: each
    // kind of row is one statement over arrays.
    pg::Batch batch;
    batch.Add(std::string(kSetAdmin));
    // The set only removes duplicates. Its order is that of the id texts and plays no part in
    // locking, which kLockAlerts orders by hash.
    std::set<std::string> agents;
    for (const TrackedAlertRow& row : writes.Alerts.Tracked) {
        agents.insert(row.ProbeID);
    }
    for (const AlertKey& key : writes.Alerts.Untracked) {
        agents.insert(key.ProbeID);
    }
    // The locks have to come before addAlertWrites. Taken after it, they would no longer keep a
    // batch and a flush from locking the same alert rows in opposite orders.
    if (!agents.empty()) {
        batch.Add(std::string(kLockAlerts),
                  {std::vector<std::string>(agents.begin(), agents.end())});
    }
    addAlertWrites(batch, writes.Alerts);
    // Deletes go before the upsert, so an agent named in both lists ends up with its new row; the
    // other way round that row would be removed again.
    if (!writes.AgentsGone.empty()) {
        batch.Add(std::string(kDeleteAgents), {writes.AgentsGone});
    }
    if (!writes.Agents.empty()) {
        std::vector<std::string> probes, tenants, names, last_seen, announced, notified;
        for (const SilentAgentRow& row : writes.Agents) {
            probes.push_back(row.ProbeID);
            tenants.push_back(row.TenantID);
            names.push_back(row.Name);
            last_seen.push_back(asText(row.LastSeen));
            announced.push_back(row.Announced ? "true" : "false");
            notified.push_back(asText(row.LastNotif));
        }
        batch.Add(std::string(kUpsertAgents),
                  {probes, tenants, names, last_seen, announced, notified});
    }
    // Comes after the due alerts are inserted: an alert that fell due and was dealt with within
    // one flush is added and removed here. Deleted first, it would stay in alert_due and be read
    // again at the next start.
    if (!writes.DueDone.empty()) {
        batch.Add(std::string(kDeleteDue), {writes.DueDone});
    }
    // Messages are queued before changes are applied, because a change is an UPDATE that finds
    // only rows already there. A message both queued and finished within one flush therefore ends
    // in its final state instead of staying pending.
    addQueued(batch, writes.Queued);
    addChanges(batch, writes.Changes);
    auto sent = pool_->Pipeline(ctx, batch);
    if (!sent) {
        return sent.error();
    }
    return {};
}

// Tries to make holder the sender of one message until the given time. A pending row can be
// claimed, as can one that holder has already, which extends its claim, or one whose claim ended
// before now. With now at 12:00:00, another's claim until 11:59:59 is taken over, but one until
// 12:00:00 is not. Both times are the caller's, not the database's, so holders need clocks that
// roughly agree. not_before is not looked at: whether a message is ready to go is for the caller
// to know.
Result<Claim> Store::ClaimOutbox(const platform::Context& ctx,
                                 std::string_view id,
                                 std::string_view holder,
                                 platform::Time now,
                                 platform::Time until) {
    // One round trip: the administrator setting and the claim.
    pg::Batch batch;
    batch.Add(std::string(kSetAdmin));
    batch.Add(std::string(kClaimOutbox), {id, holder, now, until});
    auto sent = pool_->Pipeline(ctx, batch);
    if (!sent) {
        return sent.error();
    }
    bool claimed = false;
    std::optional<std::string> state;
    // Result 0 belongs to the setting and 1 to the claim. The claim's outer SELECT has no FROM, so
    // it gives exactly one row even when the message does not exist, and [0] is there to read.
    if (Status scanned = (*sent)[1][0].Scan(claimed, state); !scanned) {
        return scanned.error();
    }
    // Must be tested before state, which shows the row as it was before the claim: a pending row
    // just claimed still reads 'pending' and would be taken for busy.
    if (claimed) {
        return Claim::kClaimed;
    }
    // Pending without a claim is possible too: another sender took the row after this statement's
    // snapshot but before its update got the lock. So both states mean that someone else has it
    // for now.
    if (state && (*state == kOutboxPending || *state == kOutboxSending)) {
        return Claim::kBusy;
    }
    // Either the row does not exist, where state is null, or it has ended; in both cases there is
    // nothing left to send.
    return Claim::kGone;
}

// The same update as in SaveFlush, for outbox changes alone. Success means the statement ran, not
// that every row changed: ids that are gone or already ended are passed over without an error.
Status Store::ChangeOutbox(const platform::Context& ctx, const std::vector<OutboxChange>& changes) {
    if (changes.empty()) {
        return {};
    }
    pg::Batch batch;
    batch.Add(std::string(kSetAdmin));
    addChanges(batch, changes);
    auto sent = pool_->Pipeline(ctx, batch);
    if (!sent) {
        return sent.error();
    }
    return {};
}

// An aggregate without GROUP BY returns one row even for an empty outbox, so QueryRow has a row to
// read; min is then NULL and coalesce makes the age 0. The age is in seconds by the database's
// clock and runs from created_at, so time spent waiting for not_before counts.
constexpr std::string_view kWaitingOutbox = R"sql(
SELECT count(*) FILTER (WHERE state = 'pending'), count(*) FILTER (WHERE state = 'sending'),
       coalesce(extract(epoch FROM now() - min(created_at)), 0)::float8
  FROM notify_outbox WHERE state IN ('pending', 'sending'))sql";

Result<OutboxWaiting> Store::WaitingOutbox(const platform::Context& ctx) {
    OutboxWaiting waiting;
    Status done = withSetting(ctx, "app.admin", "on", [&](pg::Tx& tx) -> Status {
        auto row = tx.QueryRow(kWaitingOutbox);
        if (!row) {
            return row.error();
        }
        double oldest = 0;
        if (Status scanned = row->Scan(waiting.Pending, waiting.Sending, oldest); !scanned) {
            return scanned;
        }
        // The fraction of a second survives as far as platform::Duration can hold it: 90.5 becomes
        // a minute and a half and 500 ms, not 90 s.
        waiting.OldestAge =
            std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(oldest));
        return {};
    });
    if (!done) {
        return done.error();
    }
    return waiting;
}

// cutoff itself is kept: only messages created strictly before it are deleted.
Result<std::int64_t> Store::PruneOutbox(const platform::Context& ctx, platform::Time cutoff) {
    return execAsAdmin(ctx, kPruneOutbox, {cutoff});
}

}  // namespace telvora::pgstore
