// The notifier's rows against a real PostgreSQL: what a batch and a flush write is read back at
// the next start, a failed batch leaves no alert row, claims are atomic, and tenants stay apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "internal/hub/pgstore/store.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Status;
using platform::Time;
using ::testing::ElementsAre;

// The tests' times are this instant plus a fixed offset, so leases and the pruning cutoff are
// compared with times the test chose and not with the wall clock.
const Time kT0 = platform::TimeFromUnix(1790000000);
constexpr std::string_view kRow1 = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view kRow2 = "00000000-0000-4000-8000-000000000002";
constexpr std::string_view kRow3 = "00000000-0000-4000-8000-000000000003";

// Each test starts with two agents of two tenants and one enabled channel, which belongs to the
// first. The Store is what is tested; the pool goes round it with plain SQL, to seed tenants and
// agents and to read columns that a snapshot does not carry, such as an outbox row's error.
class AlertStateTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or a fatal failure in the base SetUp ends only that function, so it has to be
        // asked for here before anything uses the database.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
        acme_ = agent("acme", "enc-a");
        beta_ = agent("beta", "enc-b");
        ChannelConfig channel;
        channel.TenantID = acme_.TenantID;
        channel.Kind = "telegram";
        channel.Target = "-1001";
        channel.Secret = "123456789:AAHfakeTokenForTestsOnly_0123456789abc";
        channel.AlarmOn = "any";
        channel.Enabled = true;
        auto saved = store_->SaveChannel(ctx_, channel);
        ASSERT_TRUE(saved) << saved.error().Text();
        channel_ = saved->ID;
    }
    // The store and the pool go first, so that neither holds a connection while the base class
    // tears down. Either may still be null when SetUp returned early, which reset allows.
    void TearDown() override {
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Seeds one agent and, if needed, its tenant. The conflict branch rewrites the name with
    // itself because DO NOTHING would return no row, and the id is needed either way. The token
    // hash joins both names, so agents of the same name under two tenants still differ.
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

    // The first column of the first row as text, read with that setting.
    std::string text(std::string_view sql,
                     const std::vector<pg::Param>& params = {},
                     std::string_view setting = "app.admin",
                     std::string_view value = "on") {
        // Stays as it is when a step of the transaction fails, so a comparison with the expected
        // text fails too instead of meeting an empty string.
        std::string out = "<error>";
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // The third argument ties the setting to this transaction. Without it the setting
            // would stay on the pooled connection, and a later read meant for one tenant could
            // still run as admin.
            if (auto set = tx.Exec("SELECT set_config($1, $2, true)", {setting, value}); !set) {
                return set.error();
            }
            auto row = tx.QueryRow(sql, params);
            if (!row) {
                return row.error();
            }
            return row->Scan(out);
        });
        EXPECT_TRUE(done) << done.error().Text();
        return out;
    }

    // A problem still pending: neither FiredAt nor LastNotif is set. Tenant and agent are taken
    // from the same Probe, so a row made from beta_ is foreign to a batch of acme_.
    TrackedAlertRow tracked(const Probe& probe, std::string source) {
        TrackedAlertRow row;
        row.TenantID = probe.TenantID;
        row.ProbeID = probe.ID;
        row.Source = std::move(source);
        row.Probe = probe.Name;
        row.Name = "Canal 1";
        row.Health = "DOWN";
        row.Worst = "DOWN";
        row.Category = "pcr_timing";
        row.Detail = "PCR";
        row.Since = kT0;
        row.FirstSeen = kT0;
        return row;
    }

    event::Batch heartbeat() {
        event::Batch batch;
        event::StreamState state;
        state.source_id = "udp://a1";
        state.health = "DOWN";
        batch.heartbeat.push_back(state);
        return batch;
    }

    // The texts hold what a careless round trip would damage: accents, an emoji, angle brackets,
    // quotes, a line break and an empty value. FieldKeys and FieldValues are parallel, so losing
    // the empty second value would shift "17 s" to the wrong key.
    OutboxRow message(std::string_view id) {
        OutboxRow row;
        row.ID = std::string(id);
        row.TenantID = acme_.TenantID;
        row.ChannelID = channel_;
        row.AlertKeys = {acme_.ID + "/udp://a1"};
        row.Phase = 3;
        row.Title = "✅ RESUELTO · <Canal 1>";
        row.Body = "línea 1\nlínea 2";
        row.URL = "https://tablero.example.test";
        row.FieldKeys = {"Cliente", "Vacío", "Duró"};
        row.FieldValues = {"acme & \"cía\"", "", "17 s"};
        row.CreatedAt = kT0;
        row.NotBefore = kT0;
        return row;
    }

    platform::Context ctx_ = platform::Context::Background();
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
    Probe acme_;
    Probe beta_;
    std::string channel_;
};

// Follows rows through their whole life: written with a batch, changed by a flush, loaded as at a
// start, then ended and pruned. Each stage builds on the rows the one before it left.
TEST_F(AlertStateTest, WhatABatchAndAFlushWroteIsWhatTheNextStartReads) {
    AlertWrites opened;
    opened.Tracked.push_back(tracked(acme_, "udp://a1"));
    opened.Tracked.push_back(tracked(acme_, "udp://a2"));
    DueAlertRow due;
    due.ID = std::string(kRow1);
    due.TenantID = acme_.TenantID;
    due.ProbeID = acme_.ID;
    due.Phase = 3;
    due.Probe = "enc-a";
    due.Source = "udp://a3";
    due.Health = "DEGRADED";
    due.Worst = "DOWN";
    due.Since = kT0;
    due.Dur = 17s;
    opened.Due.push_back(due);
    ASSERT_TRUE(store_->Ingest(ctx_, acme_, heartbeat(), &opened));

    // The flush fires a1, forgets a2, takes the due alert, holds an agent silent and queues a
    // message.
    FlushWrites flush;
    // The same agent and source as the row the batch wrote, so this has to replace that row: the
    // snapshot below must hold a1 once, with its firing times.
    TrackedAlertRow fired = tracked(acme_, "udp://a1");
    fired.FiredAt = kT0 + 30s;
    fired.LastNotif = kT0 + 30s;
    flush.Alerts.Tracked.push_back(fired);
    flush.Alerts.Untracked.push_back({acme_.ID, "udp://a2"});
    flush.DueDone.push_back(std::string(kRow1));
    flush.Agents.push_back({beta_.TenantID, beta_.ID, "enc-b", kT0, true, kT0 + 30s});
    flush.Queued.push_back(message(kRow2));
    // Both messages have the same CreatedAt, so age alone cannot order them; they must still come
    // back as kRow2, then kRow3.
    flush.Queued.push_back(message(kRow3));
    ASSERT_TRUE(store_->SaveFlush(ctx_, flush));

    auto snapshot = store_->LoadAlertState(ctx_);
    ASSERT_TRUE(snapshot) << snapshot.error().Text();
    ASSERT_EQ(snapshot->Tracked.size(), 1u);
    const TrackedAlertRow& a1 = snapshot->Tracked[0];
    EXPECT_EQ(a1.Source, "udp://a1");
    EXPECT_EQ(a1.TenantID, acme_.TenantID);
    EXPECT_EQ(a1.FirstSeen, kT0);
    EXPECT_EQ(a1.FiredAt, kT0 + 30s);
    EXPECT_EQ(a1.LastNotif, kT0 + 30s);
    EXPECT_FALSE(a1.StoppedAt);
    EXPECT_EQ(a1.Category, "pcr_timing");
    EXPECT_TRUE(snapshot->Due.empty());
    ASSERT_EQ(snapshot->Agents.size(), 1u);
    EXPECT_TRUE(snapshot->Agents[0].Announced);
    EXPECT_EQ(snapshot->Agents[0].LastNotif, kT0 + 30s);
    ASSERT_EQ(snapshot->Outbox.size(), 2u);
    const OutboxRow& first = snapshot->Outbox[0];
    EXPECT_EQ(first.ID, kRow2);
    EXPECT_EQ(snapshot->Outbox[1].ID, kRow3);
    EXPECT_EQ(first.Title, "✅ RESUELTO · <Canal 1>");
    EXPECT_EQ(first.Body, "línea 1\nlínea 2");
    EXPECT_THAT(first.FieldKeys, ElementsAre("Cliente", "Vacío", "Duró"));
    EXPECT_THAT(first.FieldValues, ElementsAre("acme & \"cía\"", "", "17 s"));
    EXPECT_EQ(first.State, kOutboxPending);

    // Sent and ended rows are no longer waiting; the agent back is no longer held.
    ASSERT_TRUE(store_->ChangeOutbox(
        ctx_, {{std::string(kRow2), std::string(kOutboxSent), 1, kT0, "", kT0 + 31s, 4711},
               {std::string(kRow3), std::string(kOutboxFailed), 1, kT0, "HTTP 403", {}}}));
    FlushWrites back;
    back.AgentsGone.push_back(beta_.ID);
    ASSERT_TRUE(store_->SaveFlush(ctx_, back));
    snapshot = store_->LoadAlertState(ctx_);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->Outbox.empty());
    EXPECT_TRUE(snapshot->Agents.empty());
    EXPECT_EQ(text("SELECT error FROM notify_outbox WHERE id = $1", {kRow3}), "HTTP 403");
    // A sent row keeps Telegram's id of the message, for later edits and replies.
    EXPECT_EQ(text("SELECT message_id::text FROM notify_outbox WHERE id = $1", {kRow2}), "4711");
    // An ended row keeps its end, and is pruned only once old enough.
    ASSERT_TRUE(store_->ChangeOutbox(
        ctx_, {{std::string(kRow3), std::string(kOutboxPending), 2, kT0, "", {}}}));
    // The change to pending is accepted without an error and yet leaves the row as it was: an
    // ended row cannot be queued again by a late writer.
    EXPECT_EQ(text("SELECT state FROM notify_outbox WHERE id = $1", {kRow3}), "failed");
    // Both rows carry kT0 as CreatedAt and NotBefore. A cutoff of kT0 takes neither, as a row
    // exactly at the cutoff stays; one second more takes both, although kRow2 was sent at kT0 +
    // 31s.
    auto pruned = store_->PruneOutbox(ctx_, kT0);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 0);
    pruned = store_->PruneOutbox(ctx_, kT0 + 1s);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 2);
}

TEST_F(AlertStateTest, ABatchThatFailsLeavesNoAlertRow) {
    AlertWrites opened;
    opened.Tracked.push_back(tracked(acme_, "udp://a1"));
    // A counter beyond the bigint range fails the batch, and its alert row with it.
    event::Batch broken = heartbeat();
    event::Event e;
    e.source_id = "udp://a1";
    e.kind_name = "transition";
    e.to_name = "DOWN";
    e.at = platform::WideTime(kT0);
    // The largest unsigned 64-bit value is about twice what a signed bigint can hold, so it cannot
    // be stored as one.
    e.metrics.cc_errors = std::numeric_limits<std::uint64_t>::max();
    broken.events.push_back(e);
    EXPECT_FALSE(store_->Ingest(ctx_, acme_, broken, &opened));
    auto snapshot = store_->LoadAlertState(ctx_);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->Tracked.empty());
}

// A claim names the sender, the present time and the time the claim runs out. The test covers two
// claims at once, one after the first has run out, and one on a row already sent.
TEST_F(AlertStateTest, OneSenderAtATimeHoldsARow) {
    FlushWrites flush;
    flush.Queued.push_back(message(kRow1));
    ASSERT_TRUE(store_->SaveFlush(ctx_, flush));

    auto other = Store::Open(ctx_, Dsn());
    ASSERT_TRUE(other);
    // Two senders at once: exactly one gets the row.
    platform::Result<Claim> mine = Claim::kGone;
    // Both start as kGone, an answer the counts below do not accept, so a claim that never stored
    // its result cannot pass for a busy one.
    platform::Result<Claim> theirs = Claim::kGone;
    {
        // The jthreads join at the end of this block, which is why both results can be read after
        // it without a lock. Each sender has a Store of its own, as two processes would.
        std::jthread a([&] { mine = store_->ClaimOutbox(ctx_, kRow1, "a", kT0, kT0 + 60s); });
        std::jthread b([&] { theirs = (*other)->ClaimOutbox(ctx_, kRow1, "b", kT0, kT0 + 60s); });
    }
    ASSERT_TRUE(mine);
    ASSERT_TRUE(theirs);
    EXPECT_EQ((*mine == Claim::kClaimed) + (*theirs == Claim::kClaimed), 1);
    EXPECT_EQ((*mine == Claim::kBusy) + (*theirs == Claim::kBusy), 1);
    const std::string holder = *mine == Claim::kClaimed ? "a" : "b";
    const std::string loser = holder == "a" ? "b" : "a";

    // A claim that ran out (its sender died) is taken over; a sent row is gone for everyone.
    auto later = store_->ClaimOutbox(ctx_, kRow1, loser, kT0 + 61s, kT0 + 121s);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, Claim::kClaimed);
    ASSERT_TRUE(store_->ChangeOutbox(
        ctx_, {{std::string(kRow1), std::string(kOutboxSent), 1, kT0, "", kT0 + 62s}}));
    // The second claim ended at kT0 + 121s, so at kT0 + 200s no lease stands in the way: the
    // answer comes from the row's state.
    auto again = store_->ClaimOutbox(ctx_, kRow1, holder, kT0 + 200s, kT0 + 260s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, Claim::kGone);
}

TEST_F(AlertStateTest, TenantsSeeOnlyTheirOwnAlertRows) {
    AlertWrites acme_rows;
    acme_rows.Tracked.push_back(tracked(acme_, "udp://a1"));
    ASSERT_TRUE(store_->Ingest(ctx_, acme_, heartbeat(), &acme_rows));
    AlertWrites beta_rows;
    beta_rows.Tracked.push_back(tracked(beta_, "udp://b1"));
    ASSERT_TRUE(store_->Ingest(ctx_, beta_, heartbeat(), &beta_rows));
    // A batch cannot write another tenant's alert.
    AlertWrites crossed;
    crossed.Tracked.push_back(tracked(beta_, "udp://x"));
    EXPECT_FALSE(store_->Ingest(ctx_, acme_, heartbeat(), &crossed));

    EXPECT_EQ(text("SELECT string_agg(source_id, ',') FROM alert_tracked", {}, "app.current_tenant",
                   beta_.TenantID),
              "udp://b1");
    // This setting is neither the admin one nor the tenant one, so the read has no scope at all
    // and must find nothing rather than everything.
    EXPECT_EQ(text("SELECT count(*)::text FROM alert_tracked", {}, "app.none", ""), "0");
    EXPECT_EQ(text("SELECT count(*)::text FROM alert_tracked"), "2");
}

}  // namespace
}  // namespace telvora::pgstore
