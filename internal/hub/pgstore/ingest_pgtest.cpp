#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/hub/pgstore/machine.h"
#include "internal/hub/pgstore/store.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using platform::Time;
using ::testing::ElementsAre;

TEST(MachineMatchesTest, IdentityAndOneSharedAddress) {
    struct Case {
        std::string_view name;
        std::string bound_id;
        std::vector<std::string> bound_macs;
        event::Machine reported;
        bool want;
    };
    const Case cases[] = {
        {"same id, no addresses", "m1", {}, {"m1", {}, "dmi"}, true},
        {"same id, one address shared", "m1", {"a", "b"}, {"m1", {"c", "b"}, ""}, true},
        {"same id, none shared", "m1", {"a", "b"}, {"m1", {"c"}, ""}, false},
        {"same id, bound without addresses", "m1", {}, {"m1", {"c"}, ""}, true},
        {"same id, reported without addresses", "m1", {"a"}, {"m1", {}, ""}, true},
        {"other id", "m1", {"a"}, {"m2", {"a"}, ""}, false},
        {"id differs in case", "m1", {}, {"M1", {}, ""}, false},
        {"empty bound id", "", {}, {"", {}, ""}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MachineMatches(c.bound_id, c.bound_macs, c.reported), c.want) << c.name;
    }
}

// A store on a fresh database, agents inserted with plain SQL, and a pool beside it to look at
// rows in administrator mode.
class IngestTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
        probe_ = agent("acme", "encoder-1");
    }
    void TearDown() override {
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // An agent enrolled as the registry does (bind_required takes its default, true).
    Probe agent(const std::string& tenant_name, const std::string& name) {
        Probe probe;
        probe.Name = name;
        probe.TenantName = tenant_name;
        probe.TenantID = text(
            "INSERT INTO tenants (name) VALUES ($1) ON CONFLICT (name) DO UPDATE SET name = "
            "EXCLUDED.name RETURNING id",
            {tenant_name});
        probe.ID = text(
            "INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, $2, $3) RETURNING id",
            {probe.TenantID, name, tenant_name + "/" + name});
        return probe;
    }

    // The first column of the first row as text, read in administrator mode.
    std::string text(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        std::string out = "<error>";
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            auto row = tx.QueryRow(sql, params);
            if (!row) {
                return row.error();
            }
            out = row->Get<std::optional<std::string>>(0)->value_or("<null>");
            return {};
        });
        EXPECT_TRUE(done) << done.error().Text();
        return out;
    }

    std::string probeColumns(const Probe& probe) {
        return text(
            "SELECT concat_ws(' ', coalesce(machine_id, '-'), machine_macs::text, "
            "coalesce(nullif(machine_source, ''), '-'), machine_bound_at IS NOT NULL, "
            "machine_conflicts, machine_conflict_at IS NOT NULL, bind_required) FROM probes WHERE "
            "id = $1",
            {probe.ID});
    }

    // The agent as the endpoint sees it on each request: resolved from its token (agent() uses
    // "tenant/name" as the hash), with the binding read alongside.
    Probe resolve(const Probe& probe) {
        auto resolved = store_->ResolveProbe(ctx_, probe.TenantName + "/" + probe.Name);
        EXPECT_TRUE(resolved) << resolved.error().Text();
        return resolved ? *resolved : probe;
    }

    Status bind(const Probe& probe, std::optional<event::Machine> machine) {
        return store_->BindMachine(ctx_, resolve(probe), machine);
    }

    std::vector<std::string> eventRows(const Probe& probe) {
        std::vector<std::string> rows;
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            auto found = tx.Query(
                "SELECT concat_ws('|', tenant_id, source_id, kind, from_state, to_state, detail, "
                "category, to_char(at AT TIME ZONE 'UTC', 'HH24:MI:SS.US'), mbps, cc_errors, "
                "lost_estimate) FROM events WHERE probe_id = $1 ORDER BY id",
                {probe.ID});
            if (!found) {
                return found.error();
            }
            for (const pg::Row& row : *found) {
                rows.emplace_back(row.Text(0));
            }
            return {};
        });
        EXPECT_TRUE(done) << done.error().Text();
        return rows;
    }

    Context ctx_ = Context::Background().WithTimeout(60s);
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
    Probe probe_;
};

const Time kT0 = platform::TimeFromUnix(1790000000);  // 2026-09-21T14:13:20Z

event::Event makeEvent(
    std::string source, std::string kind, std::string from, std::string to, Time at) {
    event::Event item;
    item.source_id = std::move(source);
    item.kind_name = std::move(kind);
    item.from_name = std::move(from);
    item.to_name = std::move(to);
    item.at = at;
    return item;
}

TEST_F(IngestTest, FirstFingerprintBindsAndLaterReportsAreChecked) {
    ASSERT_TRUE(bind(probe_, event::Machine{"m1", {"aa", "bb"}, "dmi"}));
    EXPECT_EQ(probeColumns(probe_), "m1 {aa,bb} dmi t 0 f t");

    // A changed set of interfaces sharing one address keeps the binding and is remembered.
    ASSERT_TRUE(bind(probe_, event::Machine{"m1", {"bb", "cc"}, "dmi"}));
    EXPECT_EQ(probeColumns(probe_), "m1 {bb,cc} dmi t 0 f t");
    // Without addresses the identity alone decides, and the stored list stays.
    ASSERT_TRUE(bind(probe_, event::Machine{"m1", {}, "dmi"}));
    EXPECT_EQ(probeColumns(probe_), "m1 {bb,cc} dmi t 0 f t");

    struct Refusal {
        std::string_view name;
        std::optional<event::Machine> machine;
        const platform::Error& want;
    };
    const Refusal refusals[] = {
        {"no shared address", event::Machine{"m1", {"dd"}, "dmi"}, ErrMachineMismatch},
        {"other identity", event::Machine{"m2", {"bb"}, "dmi"}, ErrMachineMismatch},
        {"no fingerprint", std::nullopt, ErrNoFingerprint},
        {"fingerprint without id", event::Machine{"", {"bb"}, "x"}, ErrNoFingerprint},
    };
    int conflicts = 0;
    for (const Refusal& refusal : refusals) {
        Status refused = bind(probe_, refusal.machine);
        ASSERT_FALSE(refused) << refusal.name;
        EXPECT_TRUE(platform::Is(refused.error(), refusal.want))
            << refusal.name << ": " << refused.error().Text();
        // The conflict is committed although the report is refused.
        EXPECT_EQ(probeColumns(probe_), "m1 {bb,cc} dmi t " + std::to_string(++conflicts) + " t t")
            << refusal.name;
    }
}

TEST_F(IngestTest, UnboundAgentsWithoutFingerprint) {
    // An agent enrolled now must send a fingerprint from its first report; nothing is counted.
    Status refused = bind(probe_, event::Machine{"", {}, "x"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(platform::Is(refused.error(), ErrNoFingerprint));
    EXPECT_EQ(probeColumns(probe_), "- {} - f 0 f t");

    // An agent from before fingerprints existed reports freely until it sends one.
    const Probe legacy = agent("acme", "legacy");
    ASSERT_TRUE(
        pool_->Exec(ctx_, "UPDATE probes SET bind_required = false WHERE id = $1", {legacy.ID}));
    ASSERT_TRUE(bind(legacy, std::nullopt));
    EXPECT_EQ(probeColumns(legacy), "- {} - f 0 f f");
    ASSERT_TRUE(bind(legacy, event::Machine{"m9", {}, ""}));
    EXPECT_EQ(probeColumns(legacy), "m9 {} - t 0 f t");
    // Bound without addresses: the first report with addresses stores them.
    ASSERT_TRUE(bind(legacy, event::Machine{"m9", {"ee"}, "dmi"}));
    EXPECT_EQ(probeColumns(legacy), "m9 {ee} - t 0 f t");
    refused = bind(legacy, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(platform::Is(refused.error(), ErrNoFingerprint));
    EXPECT_EQ(probeColumns(legacy), "m9 {ee} - t 1 t t");
}

// The binding read with the token may be out of date by the time the batch is checked: it may
// only ever spare a read, never decide a write or let a report through that the row refuses.
TEST_F(IngestTest, BindingReadWithTheTokenIsCheckedAgainBeforeAnyWrite) {
    const Probe unbound = resolve(probe_);
    ASSERT_TRUE(unbound.Binding);
    EXPECT_FALSE(unbound.Binding->ID);
    EXPECT_TRUE(unbound.Binding->Required);

    ASSERT_TRUE(store_->BindMachine(ctx_, unbound, event::Machine{"m1", {"aa"}, "dmi"}));
    // Still unbound as far as this copy knows: another machine is refused and counted, not bound.
    Status refused = store_->BindMachine(ctx_, unbound, event::Machine{"m2", {"bb"}, "dmi"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(platform::Is(refused.error(), ErrMachineMismatch)) << refused.error().Text();
    EXPECT_EQ(probeColumns(probe_), "m1 {aa} dmi t 1 t t");

    // The usual report from the bound machine is decided without asking the database at all.
    const Probe bound = resolve(probe_);
    ASSERT_TRUE(bound.Binding);
    EXPECT_EQ(bound.Binding->ID, "m1");
    EXPECT_THAT(bound.Binding->MACs, ElementsAre("aa"));
    platform::CancelSource offline;
    offline.Cancel();
    EXPECT_TRUE(store_->BindMachine(offline.context(), bound, event::Machine{"m1", {"aa"}, ""}));

    // Released from the dashboard after the token was resolved: the row decides, and binds.
    ASSERT_TRUE(*store_->RebindProbe(ctx_, probe_.ID));
    ASSERT_TRUE(store_->BindMachine(ctx_, bound, event::Machine{"m2", {"bb"}, "dmi"}));
    EXPECT_EQ(probeColumns(probe_), "m2 {bb} dmi t 0 f t");

    // A Probe made without the binding reads it.
    Probe plain = probe_;
    plain.Binding.reset();
    ASSERT_TRUE(store_->BindMachine(ctx_, plain, event::Machine{"m2", {"bb"}, ""}));
    refused = store_->BindMachine(ctx_, plain, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(platform::Is(refused.error(), ErrNoFingerprint)) << refused.error().Text();
    EXPECT_EQ(probeColumns(probe_), "m2 {bb} dmi t 1 t t");

    // Addresses replaced after the token was resolved: the report is decided by the row's list,
    // in which it shares an address, so it is accepted and not counted.
    const Probe before_new_addresses = resolve(probe_);
    ASSERT_TRUE(bind(probe_, event::Machine{"m2", {"bb", "cc"}, "dmi"}));
    ASSERT_TRUE(store_->BindMachine(ctx_, before_new_addresses, event::Machine{"m2", {"cc"}, ""}));
    EXPECT_EQ(probeColumns(probe_), "m2 {cc} dmi t 1 t t");
}

// Revoked or deleted while its batch was on the way: the agent is treated as its token would be
// now, and nothing of the batch is stored.
TEST_F(IngestTest, AnAgentRevokedAfterItsTokenWasResolvedStoresNothing) {
    ASSERT_TRUE(bind(probe_, event::Machine{"m1", {"aa"}, "dmi"}));
    const Probe resolved = resolve(probe_);
    const Probe doomed = resolve(agent("acme", "encoder-2"));
    ASSERT_TRUE(*store_->RevokeProbe(ctx_, "", probe_.ID, false));
    ASSERT_TRUE(*store_->RevokeProbe(ctx_, "", doomed.ID, true));

    event::Batch batch;
    batch.version = "3.0";
    batch.heartbeat = {{"udp-1", "Canal", "", "RECEIVING", 1, kT0}};
    batch.events = {makeEvent("udp-1", "start", "", "CONNECTING", kT0)};
    event::Batch empty;
    empty.version = "3.0";
    for (const Probe& gone : {resolved, doomed}) {
        for (const event::Batch& sent : {batch, empty}) {
            Status stored = store_->Ingest(ctx_, gone, sent);
            ASSERT_FALSE(stored) << gone.Name;
            EXPECT_TRUE(platform::Is(stored.error(), ErrUnknownAgent))
                << gone.Name << ": " << stored.error().Text();
        }
        // A report that would have to write to the row is refused the same way.
        Status bound = store_->BindMachine(ctx_, gone, event::Machine{"m9", {"zz"}, "dmi"});
        ASSERT_FALSE(bound) << gone.Name;
        EXPECT_TRUE(platform::Is(bound.error(), ErrUnknownAgent)) << bound.error().Text();
    }
    EXPECT_EQ(probeColumns(probe_), "m1 {aa} dmi t 0 f t");
    EXPECT_EQ(text("SELECT concat_ws(' ', coalesce(last_seen_at::text, '-'), "
                   "coalesce(agent_version, '-'), (SELECT count(*) FROM streams), "
                   "(SELECT count(*) FROM events)) FROM probes WHERE id = $1",
                   {probe_.ID}),
              "- - 0 0");
}

// The tenant a batch is written under is the agent row's own: an identity that pairs an agent
// with another tenant (never made by ResolveProbe; a fault elsewhere must still not write across
// tenants) is refused by row-level security, and nothing of the batch is stored.
TEST_F(IngestTest, ABatchIsWrittenOnlyUnderItsAgentsOwnTenant) {
    const Probe other = agent("globex", "encoder-7");
    event::Batch batch;
    batch.version = "3.0";
    batch.heartbeat = {{"udp-1", "Canal", "", "RECEIVING", 1, kT0}};
    batch.events = {makeEvent("udp-1", "start", "", "CONNECTING", kT0)};
    event::Batch heartbeat_only = batch;
    heartbeat_only.events.clear();

    Probe into_other = probe_;
    into_other.TenantID = other.TenantID;
    Probe from_other = other;
    from_other.TenantID = probe_.TenantID;
    for (const Probe& crossed : {into_other, from_other}) {
        for (const event::Batch& sent : {batch, heartbeat_only}) {
            EXPECT_FALSE(store_->Ingest(ctx_, crossed, sent)) << crossed.Name;
        }
    }
    EXPECT_EQ(text("SELECT concat_ws(' ', (SELECT count(*) FROM probes WHERE last_seen_at IS NOT "
                   "NULL), (SELECT count(*) FROM streams), (SELECT count(*) FROM events))"),
              "0 0 0");

    ASSERT_TRUE(store_->Ingest(ctx_, other, batch));
    EXPECT_EQ(text("SELECT string_agg(DISTINCT tenant_id::text, ' ') FROM streams"),
              other.TenantID);
}

TEST_F(IngestTest, StoresABatchAndSkipsEventsSeenBefore) {
    event::Batch batch;
    batch.version = "2.4.1";
    batch.heartbeat = {
        {"udp-1", "Canal 7", "udp://239.0.0.1:1234", "RECEIVING", 7.5, kT0},
        {"hls-2", "Noticias", "https://cdn/x.m3u8", "DEGRADED", 2.25, kT0},
        // The later entry of a source listed twice wins.
        {"udp-1", "Canal 7 HD", "udp://239.0.0.1:1234", "STALLED", 0.5, kT0},
    };
    event::Event transition = makeEvent("udp-1", "transition", "RECEIVING", "STALLED", kT0);
    transition.detail = "PCR fuera de rango";
    transition.category = "pcr_timing";
    transition.metrics = {3.5, std::uint64_t(std::numeric_limits<std::int64_t>::max()), 17};
    batch.events = {
        makeEvent("udp-1", "start", "", "CONNECTING", kT0),
        // Same source and instant, another kind: both are kept.
        transition,
        // Repeated within the batch, and within the same microsecond: skipped.
        transition,
        makeEvent("udp-1", "transition", "", "", kT0 + 400ns),
        makeEvent("hls-2", "scte35", "", "", kT0 + 1500ns),
    };
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, batch));

    auto streams = store_->Streams(ctx_, probe_.TenantID);
    ASSERT_TRUE(streams) << streams.error().Text();
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_EQ((*streams)[0].SourceID, "hls-2");
    EXPECT_EQ((*streams)[0].Mbps, 2.25);
    EXPECT_EQ((*streams)[1].Name, "Canal 7 HD");
    EXPECT_EQ((*streams)[1].Health, "STALLED");
    EXPECT_EQ((*streams)[1].URI, "udp://239.0.0.1:1234");
    const std::string tenant = probe_.TenantID;
    EXPECT_THAT(eventRows(probe_),
                ElementsAre(tenant + "|udp-1|start||CONNECTING|||14:13:20.000000|0|0|0",
                            tenant + "|udp-1|transition|RECEIVING|STALLED|PCR fuera de rango|"
                                     "pcr_timing|14:13:20.000000|3.5|9223372036854775807|17",
                            tenant + "|hls-2|scte35|||||14:13:20.000001|0|0|0"));
    EXPECT_EQ(text("SELECT concat_ws(' ', last_seen_at IS NOT NULL, agent_version, "
                   "agent_version_at IS NOT NULL) FROM probes WHERE id = $1",
                   {probe_.ID}),
              "t 2.4.1 t");
    const std::string first_seen =
        text("SELECT last_seen_at::text FROM probes WHERE id = $1", {probe_.ID});

    // The same batch again, as after a lost answer, with a version-less agent and a nameless
    // heartbeat entry.
    batch.version.clear();
    batch.heartbeat = {{"hls-2", "", "", "DOWN", 0, kT0}};
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, batch));
    EXPECT_EQ(eventRows(probe_).size(), 3u);
    auto count = store_->EventCount(ctx_, probe_.TenantID);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3);
    streams = store_->Streams(ctx_, probe_.TenantID);
    ASSERT_TRUE(streams);
    EXPECT_EQ((*streams)[0].Name, "");
    EXPECT_EQ((*streams)[0].Health, "DOWN");
    EXPECT_EQ((*streams)[1].Name, "Canal 7 HD");
    EXPECT_EQ(text("SELECT concat_ws(' ', last_seen_at > $2::timestamptz, agent_version) FROM "
                   "probes WHERE id = $1",
                   {probe_.ID, first_seen}),
              "t 2.4.1");

    // Another tenant's reads see none of it.
    const Probe other = agent("globex", "encoder-1");
    streams = store_->Streams(ctx_, other.TenantID);
    ASSERT_TRUE(streams);
    EXPECT_TRUE(streams->empty());
    count = store_->EventCount(ctx_, other.TenantID);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
}

TEST_F(IngestTest, AFaultyEntryFailsTheWholeBatch) {
    const auto base = [] {
        event::Batch batch;
        batch.version = "1.0";
        batch.heartbeat = {{"udp-1", "Canal", "", "RECEIVING", 1, kT0}};
        batch.events = {makeEvent("udp-1", "start", "", "CONNECTING", kT0)};
        return batch;
    };
    struct Case {
        std::string_view name;
        void (*spoil)(event::Batch&);
    };
    const Case cases[] = {
        {"cc_errors above int64",
         [](event::Batch& b) { b.events.back().metrics.cc_errors = std::uint64_t(1) << 63; }},
        {"lost_estimate at uint64 max",
         [](event::Batch& b) {
             b.events.back().metrics.lost_estimate = std::numeric_limits<std::uint64_t>::max();
         }},
        {"NUL in an event detail",
         [](event::Batch& b) { b.events.back().detail = std::string("a\0b", 3); }},
        {"NUL in a heartbeat name",
         [](event::Batch& b) { b.heartbeat.back().name = std::string("\0", 1); }},
        {"NUL in the version", [](event::Batch& b) { b.version = std::string("1\0", 2); }},
    };
    for (const Case& c : cases) {
        event::Batch batch = base();
        c.spoil(batch);
        EXPECT_FALSE(store_->Ingest(ctx_, probe_, batch)) << c.name;
    }
    EXPECT_EQ(text("SELECT concat_ws(' ', coalesce(last_seen_at::text, '-'), "
                   "coalesce(agent_version, '-'), (SELECT count(*) FROM streams), "
                   "(SELECT count(*) FROM events)) FROM probes WHERE id = $1",
                   {probe_.ID}),
              "- - 0 0");

    platform::CancelSource cancelled;
    cancelled.Cancel();
    EXPECT_FALSE(store_->Ingest(cancelled.context(), probe_, base()));
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, base()));
    EXPECT_EQ(eventRows(probe_).size(), 1u);
}

TEST_F(IngestTest, PruningKeepsTheNewestEventAndTheStateInForceOfEveryStream) {
    const Probe other = agent("globex", "encoder-9");
    event::Batch first;
    first.events = {
        makeEvent("a", "start", "", "CONNECTING", kT0),
        makeEvent("a", "transition", "CONNECTING", "RECEIVING", kT0 + 1s),
        makeEvent("b", "start", "", "CONNECTING", kT0),
    };
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, first));
    ASSERT_TRUE(store_->Ingest(ctx_, other, first));
    // Inserted last but observed earlier: the newest insertion stays, and so does the transition,
    // which is still the state in force at the cut-off.
    event::Batch late;
    late.events = {makeEvent("a", "stop", "RECEIVING", "", kT0 + 500ms)};
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, late));

    auto pruned = store_->PruneEvents(ctx_, kT0);
    ASSERT_TRUE(pruned) << pruned.error().Text();
    EXPECT_EQ(*pruned, 0);

    pruned = store_->PruneEvents(ctx_, kT0 + 1h);
    ASSERT_TRUE(pruned) << pruned.error().Text();
    EXPECT_EQ(*pruned, 2);
    const std::string tenant = probe_.TenantID;
    EXPECT_THAT(eventRows(probe_),
                ElementsAre(tenant + "|a|transition|CONNECTING|RECEIVING|||14:13:21.000000|0|0|0",
                            tenant + "|b|start||CONNECTING|||14:13:20.000000|0|0|0",
                            tenant + "|a|stop|RECEIVING||||14:13:20.500000|0|0|0"));
    EXPECT_THAT(
        eventRows(other),
        ElementsAre(other.TenantID + "|a|transition|CONNECTING|RECEIVING|||14:13:21.000000|0|0|0",
                    other.TenantID + "|b|start||CONNECTING|||14:13:20.000000|0|0|0"));

    pruned = store_->PruneEvents(ctx_, kT0 + 1h);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 0);
}

// Agents' clocks may give any year: such times are stored as sent, and an event stamped far in
// the future still goes once it arrived longer ago than the cut-off.
TEST_F(IngestTest, TimesOfAnyYearAreStoredAndAgeByArrival) {
    const auto at = [](std::string_view text) { return *platform::ParseRFC3339Wide(text); };
    event::Batch batch;
    batch.events = {
        makeEvent("a", "transition", "RECEIVING", "DOWN", kT0),
        makeEvent("a", "transition", "DOWN", "RECEIVING", kT0 + 1s),
    };
    batch.events[0].at = at("0001-01-01T00:00:00Z");
    batch.events[1].at = at("9999-12-31T23:59:59.999999999Z");
    batch.events.push_back(makeEvent("a", "transition", "RECEIVING", "DOWN", kT0));
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, batch));
    EXPECT_EQ(text("SELECT string_agg(to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
                   "',' ORDER BY id) FROM events"),
              "0001-01-01 00:00:00.000000,9999-12-31 23:59:59.999999,2026-09-21 14:13:20.000000");

    // Arrived before the cut-off: the future event goes, the year-1 one by its own time; the
    // newest insertion stays.
    Status backdated = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
        if (auto set =
                tx.Exec("SELECT set_config('app.current_tenant', $1, true)", {probe_.TenantID});
            !set) {
            return set.error();
        }
        auto updated = tx.Exec("UPDATE events SET received_at = $1", {kT0 - 24h});
        return updated ? Status() : updated.error();
    });
    ASSERT_TRUE(backdated) << backdated.error().Text();
    auto pruned = store_->PruneEvents(ctx_, kT0 + 1h);
    ASSERT_TRUE(pruned) << pruned.error().Text();
    EXPECT_EQ(*pruned, 2);
    EXPECT_EQ(text("SELECT string_agg(to_char(at AT TIME ZONE 'UTC', 'YYYY'), ',') FROM events"),
              "2026");
}

// Markers carry no health: an outage followed only by markers must survive retention, or the
// stream would read as unmonitored.
TEST_F(IngestTest, PruningKeepsTheTransitionBehindMarkers) {
    event::Batch batch;
    batch.events = {
        makeEvent("a", "transition", "RECEIVING", "DOWN", kT0),
        makeEvent("a", "scte35", "", "", kT0 + 1s),
        makeEvent("a", "audio_silence", "", "", kT0 + 2s),
        makeEvent("a", "audio_silence_end", "", "", kT0 + 3s),
    };
    ASSERT_TRUE(store_->Ingest(ctx_, probe_, batch));

    auto pruned = store_->PruneEvents(ctx_, kT0 + 1h);
    ASSERT_TRUE(pruned) << pruned.error().Text();
    EXPECT_EQ(*pruned, 2);
    const std::string tenant = probe_.TenantID;
    EXPECT_THAT(eventRows(probe_),
                ElementsAre(tenant + "|a|transition|RECEIVING|DOWN|||14:13:20.000000|0|0|0",
                            tenant + "|a|audio_silence_end|||||14:13:23.000000|0|0|0"));
}

}  // namespace
}  // namespace telvora::pgstore
