/*
 * Runs Store against a real PostgreSQL database to check how it opens, applies its schema,
 * upgrades an older one and keeps tenants apart. StoreTest gives the tests a pool of their own,
 * separate from the store's, for preparing and inspecting the database while no store is open.
 * UpgradeTest fills an older schema before the store opens, and ScopeTest fills two tenants after
 * it has opened. Rows under row-level security are written in transactions that carry a tenant
 * setting, mostly through StoreTestPeer, while tenants and probes go in directly. Tables exist
 * once openStore() or an older script has run, so the order of steps in each SetUp matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/hub/pgstore/store.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {

// Sits outside the anonymous namespace so that it is a type a friend declaration elsewhere can
// name; the fixtures and tests below have internal linkage and reach the store's scoped
// transactions through it.
struct StoreTestPeer {
    static platform::Status withSetting(Store& store,
                                        const platform::Context& ctx,
                                        std::string_view name,
                                        std::string_view value,
                                        const Store::TxFn& fn) {
        return store.withSetting(ctx, name, value, fn);
    }
    static platform::Status withScope(Store& store,
                                      const platform::Context& ctx,
                                      const User& user,
                                      const Store::TxFn& fn) {
        return store.withScope(ctx, user, fn);
    }
    // The store keeps its pool; the reference must not be used once the store has been reset.
    static platform::pg::Pool& pool(Store& store) { return *store.pool_; }
};

namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::Status;

// A plain TEST with no fixture, because both cases have to fail without a database. The error
// prefix tells which step of Open gave up.
TEST(StoreOpenTest, ReportsWhichStepFailed) {
    // The keyword dbname lacks its "=", so the string cannot be parsed as connection settings and
    // the error carries the connection prefix.
    auto bad = Store::Open(Context::Background(), "host=h dbname");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("pgstore: conexión: ")) << bad.error().Text();

    // This string is well formed, so the connection step passes and the refused connection first
    // shows in the migration step. connect_timeout limits the wait to two seconds should the port
    // not answer at all.
    auto unreachable = Store::Open(Context::Background(),
                                   "postgres://hub_app@127.0.0.1:1/telvora?connect_timeout=2");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().Text().starts_with("pgstore: migrar: "))
        << unreachable.error().Text();
}

// Every table, column, constraint, index and policy of the public schema, as one text.
constexpr std::string_view kCatalogue = R"sql(
SELECT concat_ws(E'\n',
  (SELECT string_agg(format('%s.%s #%s %s null=%s default=%s', table_name, column_name,
                            ordinal_position, data_type, is_nullable, column_default),
                     E'\n' ORDER BY table_name, ordinal_position)
     FROM information_schema.columns WHERE table_schema = 'public'),
  (SELECT string_agg(format('%s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid)),
                     E'\n' ORDER BY conrelid::regclass::text, conname)
     FROM pg_constraint WHERE connamespace = 'public'::regnamespace),
  (SELECT string_agg(indexdef, E'\n' ORDER BY indexname)
     FROM pg_indexes WHERE schemaname = 'public'),
  (SELECT string_agg(format('%s %s %s %s %s', tablename, policyname, cmd, qual, with_check),
                     E'\n' ORDER BY tablename, policyname)
     FROM pg_policies WHERE schemaname = 'public'),
  (SELECT string_agg(format('%s rls=%s forced=%s', relname, relrowsecurity, relforcerowsecurity),
                     E'\n' ORDER BY relname)
     FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relkind = 'r'))
)sql";

// Leaves store_ null after SetUp, so that a derived fixture or a test can shape the database first
// and call openStore() when it is ready.
class StoreTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or a failed ASSERT in the base SetUp merely returns from that function, so the
        // derived one has to stop by itself before it uses Dsn().
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Two connections are needed: a LongReader occupies one for as long as it lives, and
        // ChangedSchemaWaitsForLocksOnlyBriefly calls queryText() meanwhile. With one, that query
        // would have no connection to run on.
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
    }
    // Members are destroyed after TearDown has returned, so without these resets both pools would
    // still be connected while the base class tears down.
    void TearDown() override {
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Opening also brings the schema up to date, so this is the migration step of the tests as
    // well. A failed ASSERT leaves this helper but not its caller, and store_ then keeps what it
    // held.
    void openStore() {
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
    }

    // Runs on the tests' pool with no tenant setting, which suits schema scripts and tables
    // without row-level security.
    void exec(std::string_view script) {
        Status status = pool_->ExecScript(ctx_, script);
        ASSERT_TRUE(status) << status.error().Text();
    }

    // Gives the first column of the first row as text. SQL NULL becomes "<null>", and a failed
    // query records a failure and becomes "<error>"; ASSERT is not possible here, as it needs a
    // function returning void.
    std::string queryText(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto row = pool_->QueryRow(ctx_, sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? row->Get<std::optional<std::string>>(0)->value_or("<null>") : "<error>";
    }

    // Each aggregate in kCatalogue has its own ORDER BY, so equal schemas give equal text and two
    // results can be compared as strings.
    std::string catalogue() { return queryText(kCatalogue); }

    // A tenant with one agent; returns {tenant id, agent id}.
    std::pair<std::string, std::string> addTenant(const std::string& name) {
        // The name must differ between calls within a test: kOlderSchema makes both tenants.name
        // and probes.token_hash unique, and the hash is built from the name ("a" gives "a-hash").
        const std::string tenant =
            queryText("INSERT INTO tenants (name) VALUES ($1) RETURNING id", {name});
        const std::string probe = queryText(
            "INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, $2, $3) RETURNING id",
            {tenant, name + "-agent", name + "-hash"});
        return {tenant, probe};
    }

    // One deadline for the whole test: the 60 seconds start when the fixture is built and cover
    // SetUp and the body together, not each call.
    Context ctx_ = Context::Background().WithTimeout(60s);
    std::unique_ptr<pg::Pool> pool_;
    std::unique_ptr<Store> store_;
};

// A transaction reading events, held open until release() (a long dashboard read or report).
class LongReader {
public:
    // Returns after the SELECT has run, so the caller can count on the lock being held from its
    // next line on. The pool must outlive this object, since the thread uses it by reference.
    explicit LongReader(pg::Pool& pool) {
        thread_ = std::thread([this, &pool] {
            Status done = pool.Transaction(Context::Background(), [&](pg::Tx& tx) -> Status {
                // The count itself is of no interest. Reading takes an ACCESS SHARE lock on
                // events, which PostgreSQL keeps until the transaction ends and which blocks the
                // ACCESS EXCLUSIVE lock many ALTER TABLE forms need.
                auto read = tx.Exec("SELECT count(*) FROM events", {});
                // Signalled before the result is looked at, so a failed SELECT still lets the
                // constructor go on; its error comes out through the transaction's status.
                reading_.set_value();
                release_.get_future().wait();
                return read ? Status() : read.error();
            });
            EXPECT_TRUE(done) << done.error().Text();
        });
        reading_.get_future().wait();
    }
    // The release has to come first: the thread waits for it inside the transaction, and joining
    // before it would wait forever. Destroying a thread that was not joined would end the program.
    ~LongReader() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> reading_;
    std::promise<void> release_;
    std::thread thread_;
};

// A start with the schema already in place takes no table lock, so it never queues behind a
// reader while holding locks that every ingest would then wait for.
TEST_F(StoreTest, CurrentSchemaIsNotAppliedAgain) {
    openStore();
    store_.reset();
    LongReader reader(*pool_);
    // The reader stays until the end of the test, so a start that needed an exclusive lock on
    // events would have to wait for it. The 15-second deadline turns such a wait into a failed
    // Open instead of a hang.
    auto again = Store::Open(Context::Background().WithTimeout(15s), Dsn());
    ASSERT_TRUE(again) << again.error().Text();
}

TEST_F(StoreTest, ChangedSchemaWaitsForLocksOnlyBriefly) {
    openStore();
    store_.reset();
    // Any text other than the current fingerprint makes the next start treat the schema as changed
    // and apply it again.
    exec("UPDATE schema_version SET fingerprint = 'an older schema'");
    {
        // The enclosing braces end the reader, and with it the lock, before openStore() below;
        // otherwise that start would be blocked as well.
        LongReader reader(*pool_);
        auto blocked = Store::Open(Context::Background().WithTimeout(30s), Dsn());
        ASSERT_FALSE(blocked);
        EXPECT_NE(blocked.error().Text().find("pgstore: migrar: otra sesión retiene una tabla"),
                  std::string::npos)
            << blocked.error().Text();
        // A refused start must not record the new fingerprint, or the next one would take the
        // schema as current and skip applying it.
        EXPECT_EQ(queryText("SELECT fingerprint FROM schema_version"), "an older schema");
    }
    openStore();
    EXPECT_NE(queryText("SELECT fingerprint FROM schema_version"), "an older schema");
}

TEST_F(StoreTest, SchemaTwiceEqualsOnce) {
    openStore();
    const std::string once = catalogue();
    store_.reset();
    openStore();
    EXPECT_EQ(catalogue(), once);

    // Each fragment has to match the format strings of kCatalogue. For example
    // "probes.bind_required #14 boolean null=NO default=true" holds the column's ordinal position,
    // so putting a column before it changes the text. "forced=t" matters because without FORCE the
    // owner of a table bypasses its policies.
    for (std::string_view part : {
             "uq_events_dedup ON public.events USING btree (probe_id, source_id, at, kind)",
             "notify_channels_kind_telegram CHECK ((kind = 'telegram'::text))",
             "CHECK ((ends_at > starts_at))",
             "probes_machine_id ON public.probes USING btree (machine_id) WHERE (machine_id IS "
             "NOT NULL)",
             "probes.bind_required #14 boolean null=NO default=true",
             "streams rls=t forced=t",
             "events rls=t forced=t",
             "notify_channels rls=t forced=t",
             "maintenance rls=t forced=t",
             "probes rls=f forced=f",
             "telegram_links rls=f forced=f",
             "maintenance tenant_isolation ALL",
         }) {
        EXPECT_NE(once.find(part), std::string::npos) << part << "\n" << once;
    }
}

// The shape a database had before the kind joined the event key, channels were Telegram-only and
// agents carried a machine binding.
constexpr std::string_view kOlderSchema = R"sql(
CREATE TABLE tenants (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE probes (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name text NOT NULL,
    token_hash text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz,
    revoked_at timestamptz);
CREATE TABLE events (
    id bigserial PRIMARY KEY,
    tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    probe_id uuid NOT NULL REFERENCES probes(id) ON DELETE CASCADE,
    source_id text NOT NULL,
    kind text NOT NULL DEFAULT '',
    from_state text NOT NULL DEFAULT '',
    to_state text NOT NULL DEFAULT '',
    detail text NOT NULL DEFAULT '',
    at timestamptz NOT NULL,
    mbps double precision NOT NULL DEFAULT 0,
    cc_errors bigint NOT NULL DEFAULT 0,
    lost_estimate bigint NOT NULL DEFAULT 0,
    received_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT events_probe_id_source_id_at_key UNIQUE (probe_id, source_id, at));
CREATE TABLE notify_channels (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    kind text NOT NULL,
    target text NOT NULL,
    secret text NOT NULL DEFAULT '',
    alarm_on text NOT NULL DEFAULT 'any',
    enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now());
ALTER TABLE notify_channels ENABLE ROW LEVEL SECURITY;
ALTER TABLE notify_channels FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON notify_channels
    USING (tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid);
)sql";

// The older tables and their rows go in first and openStore() comes last, so what SetUp stores has
// been through the upgrade by the time a test body runs.
class UpgradeTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        exec(kOlderSchema);
        std::tie(tenant_, old_probe_) = addTenant("old");
        // There is one probe at this point, so the SELECT adds exactly one event. In kOlderSchema
        // events has no row-level security, hence no tenant setting is needed.
        exec(
            "INSERT INTO events (tenant_id, probe_id, source_id, kind, at) SELECT tenant_id, id, "
            "'cam1', 'transition', '2024-01-01 00:00:00+00' FROM probes");
        // Earlier channel kinds; written through the tenant's own setting, as security is on.
        auto written = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // The last argument, true, limits the setting to this transaction, so the pooled
            // connection does not carry it on. Without it the policy compares tenant_id with NULL
            // and both inserts would be refused.
            if (auto set = tx.Exec("SELECT set_config('app.current_tenant', $1, true)", {tenant_});
                !set) {
                return set.error();
            }
            // One row of a kind the upgrade removes and one of the kind it keeps.
            auto inserted = tx.Exec(
                "INSERT INTO notify_channels (tenant_id, kind, target) VALUES ($1, 'webhook', "
                "'http://10.0.0.1/'), ($1, 'telegram', '-100')",
                {tenant_});
            return inserted ? Status() : inserted.error();
        });
        ASSERT_TRUE(written) << written.error().Text();
        openStore();
    }

    // Runs sql in the tenant's scope, with $1 = the tenant and $2 = its agent when given.
    Status asTenant(std::string_view sql, bool with_probe = true) {
        // PostgreSQL rejects a statement given more parameters than it refers to, so SQL without
        // $2 has to be run with with_probe = false.
        std::vector<pg::Param> params = {tenant_};
        if (with_probe) {
            params.push_back(old_probe_);
        }
        return StoreTestPeer::withSetting(*store_, ctx_, "app.current_tenant", tenant_,
                                          [&](pg::Tx& tx) -> Status {
                                              auto done = tx.Exec(sql, params);
                                              return done ? Status() : done.error();
                                          });
    }

    std::string tenant_;
    std::string old_probe_;
};

// The seeded event is (old agent, cam1, 2024-01-01, transition). The old key (probe_id, source_id,
// at) would refuse a stop at that same instant; with kind in the key it goes in.
TEST_F(UpgradeTest, EventsDifferingOnlyInKindAreBothKept) {
    Status status = asTenant(
        "INSERT INTO events (tenant_id, probe_id, source_id, kind, at) VALUES ($1, $2, 'cam1', "
        "'stop', '2024-01-01 00:00:00+00')");
    ASSERT_TRUE(status) << status.error().Text();
    // The same instant and kind again is still a duplicate.
    status = asTenant(
        "INSERT INTO events (tenant_id, probe_id, source_id, kind, at) VALUES ($1, $2, 'cam1', "
        "'stop', '2024-01-01 00:00:00+00')");
    // Each asTenant() call is a transaction of its own, so this violation does not undo the first
    // stop.
    ASSERT_FALSE(status);
    EXPECT_EQ(pg::SqlState(status.error()), pg::kUniqueViolation);
    // The event that predates the category column reads it as empty.
    status = asTenant(
        "UPDATE events SET detail = 'seen' WHERE tenant_id = $1 AND probe_id = $2 AND category = "
        "''");
    EXPECT_TRUE(status) << status.error().Text();
}

TEST_F(UpgradeTest, ChannelsOfOtherKindsAreRemovedAndRefused) {
    std::string kinds;
    Status status =
        StoreTestPeer::withSetting(*store_, ctx_, "app.admin", "on", [&](pg::Tx& tx) -> Status {
            auto row = tx.QueryRow("SELECT string_agg(kind, ',') FROM notify_channels");
            if (!row) {
                return row.error();
            }
            kinds = *row->Get<std::string>(0);
            return {};
        });
    ASSERT_TRUE(status) << status.error().Text();
    // A surviving webhook row would add a second kind to the list, and a lost telegram row would
    // empty it, so equality checks both the removal and the keeping.
    EXPECT_EQ(kinds, "telegram");

    status = asTenant(
        "INSERT INTO notify_channels (tenant_id, kind, target) VALUES ($1, 'webhook', 'http://x/')",
        false);
    ASSERT_FALSE(status);
    // The row names the tenant's own id and so passes the policy; the code checked here shows that
    // the constraint on kind is what refuses it.
    EXPECT_EQ(pg::SqlState(status.error()), pg::kCheckViolation) << status.error().Text();
    status = asTenant(
        "INSERT INTO notify_channels (tenant_id, kind, target) VALUES ($1, 'telegram', '-200')",
        false);
    EXPECT_TRUE(status) << status.error().Text();
}

TEST_F(UpgradeTest, OnlyAgentsEnrolledLaterMustSendAFingerprint) {
    // Enrolled after the upgrade by an INSERT that does not mention bind_required, so the column
    // default, true, applies. The agent from SetUp was there before the column and must read
    // false.
    const std::string new_probe = addTenant("new").second;
    EXPECT_EQ(queryText("SELECT bind_required::text FROM probes WHERE id = $1", {old_probe_}),
              "false");
    EXPECT_EQ(queryText("SELECT bind_required::text FROM probes WHERE id = $1", {new_probe}),
              "true");
    EXPECT_EQ(queryText("SELECT machine_macs::text FROM probes WHERE id = $1", {old_probe_}), "{}");
}

// Rows for one tenant in each table under row-level security; $1 = tenant, $2 = agent.
struct IsolatedTable {
    // Joined into the SQL text, as a table name cannot be a bound parameter; keep it a constant.
    std::string_view table;
    // Must use both $1 and $2, since insert() passes two values; that is why notify_channels takes
    // the agent id as its target. It must also be repeatable for one owner: streams draws a random
    // source_id, and events relies on now() differing between transactions.
    std::string_view insert;
};
// The order counts: SettingEndsWithItsTransaction takes entry 1 as the events table.
constexpr IsolatedTable kIsolatedTables[] = {
    {"streams",
     "INSERT INTO streams (tenant_id, probe_id, source_id) VALUES ($1, $2, gen_random_uuid())"},
    {"events",
     "INSERT INTO events (tenant_id, probe_id, source_id, at) VALUES ($1, $2, 'cam', now())"},
    {"notify_channels",
     "INSERT INTO notify_channels (tenant_id, kind, target) VALUES ($1, 'telegram', $2)"},
    {"maintenance",
     "INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at) "
     "VALUES ($1, $2, now(), now() + interval '1 hour')"},
};

// The row counts differ on purpose, so that each scope gives its own answer per table: 2 for
// tenant a, 1 for tenant b, 3 for an admin and 0 with no setting.
class ScopeTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        openStore();
        a_ = addTenant("a");
        b_ = addTenant("b");
        // Two rows of a, one of b, in every table.
        for (const auto& [tenant, rows] : {std::pair{a_, 2}, std::pair{b_, 1}}) {
            for (int row = 0; row < rows; ++row) {
                for (const IsolatedTable& table : kIsolatedTables) {
                    EXPECT_TRUE(insert(as(tenant.first), table, tenant)) << table.table;
                }
            }
        }
    }

    // The role is viewer, yet SetUp inserts rows as this user: the scope confines by tenant and
    // does not stop a viewer from writing.
    User as(const std::string& tenant) const { return User{"u", "user", tenant, "name", "viewer"}; }
    static User admin() { return User{"root", "root", "", "", "admin"}; }

    // The user sets the scope and the owner supplies the ids in the row. Keeping them apart lets a
    // test try to write b's row as a.
    Status insert(const User& user,
                  const IsolatedTable& table,
                  const std::pair<std::string, std::string>& owner) {
        return StoreTestPeer::withScope(*store_, ctx_, user, [&](pg::Tx& tx) -> Status {
            auto inserted = tx.Exec(table.insert, {owner.first, owner.second});
            return inserted ? Status() : inserted.error();
        });
    }

    // A failed query gives -1, which no count can equal, so it cannot pass for an empty table.
    std::int64_t countIn(pg::Tx& tx, std::string_view table) {
        auto row = tx.QueryRow("SELECT count(*) FROM " + std::string(table));
        EXPECT_TRUE(row) << row.error().Text();
        return row ? *row->Get<std::int64_t>(0) : -1;
    }

    std::int64_t visible(const User& user, std::string_view table) {
        std::int64_t seen = -1;
        Status status = StoreTestPeer::withScope(*store_, ctx_, user, [&](pg::Tx& tx) -> Status {
            seen = countIn(tx, table);
            return {};
        });
        EXPECT_TRUE(status) << status.error().Text();
        return seen;
    }

    std::pair<std::string, std::string> a_;
    std::pair<std::string, std::string> b_;
};

TEST_F(ScopeTest, WithoutSettingNothingIsSeenOrWritten) {
    for (const IsolatedTable& table : kIsolatedTables) {
        SCOPED_TRACE(table.table);
        // The store's own pool: a setting left behind by an earlier transaction would show here.
        pg::Pool& pool = StoreTestPeer::pool(*store_);
        // Reading without a setting is not an error: the policy hides the rows and the count is 0.
        // Writing without one does raise an error, which is why the insert below expects a failure
        // instead.
        Status status = pool.Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            EXPECT_EQ(countIn(tx, table.table), 0);
            return {};
        });
        EXPECT_TRUE(status);
        auto inserted = pool.Exec(ctx_, table.insert, {a_.first, a_.second});
        ASSERT_FALSE(inserted);
        EXPECT_EQ(pg::SqlState(inserted.error()), pg::kInsufficientPrivilege)
            << inserted.error().Text();
    }
}

TEST_F(ScopeTest, AdminSeesAndDeletesEverythingButInsertsNothing) {
    for (const IsolatedTable& table : kIsolatedTables) {
        SCOPED_TRACE(table.table);
        // Each table must still hold its 3 rows when its turn comes, although the tables before it
        // have been emptied, so deletes must not cascade among these four.
        EXPECT_EQ(visible(admin(), table.table), 3);
        Status refused = insert(admin(), table, a_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(pg::SqlState(refused.error()), pg::kInsufficientPrivilege);

        std::int64_t deleted = -1;
        Status status = StoreTestPeer::withScope(*store_, ctx_, admin(), [&](pg::Tx& tx) -> Status {
            // There is no WHERE clause, so the policy alone decides the reach: the rows of both
            // tenants, 2 + 1 = 3.
            auto done = tx.Exec("DELETE FROM " + std::string(table.table));
            if (!done) {
                return done.error();
            }
            deleted = *done;
            return {};
        });
        ASSERT_TRUE(status) << status.error().Text();
        EXPECT_EQ(deleted, 3);
        EXPECT_EQ(visible(admin(), table.table), 0);
    }
}

TEST_F(ScopeTest, TenantSeesAndWritesOnlyItsOwn) {
    for (const IsolatedTable& table : kIsolatedTables) {
        SCOPED_TRACE(table.table);
        EXPECT_EQ(visible(as(a_.first), table.table), 2);
        EXPECT_EQ(visible(as(b_.first), table.table), 1);

        Status foreign = insert(as(a_.first), table, b_);
        ASSERT_FALSE(foreign);
        EXPECT_EQ(pg::SqlState(foreign.error()), pg::kInsufficientPrivilege);

        // Neither updating into another tenant nor deleting another tenant's rows gets through.
        std::int64_t moved = -1;
        std::int64_t deleted = -1;
        Status status =
            StoreTestPeer::withScope(*store_, ctx_, as(a_.first), [&](pg::Tx& tx) -> Status {
                // Touches the two rows a can see and tries to hand them to b; the policy refuses
                // the new tenant_id.
                auto update = tx.Exec("UPDATE " + std::string(table.table) + " SET tenant_id = $1",
                                      {b_.first});
                if (update || pg::SqlState(update.error()) != pg::kInsufficientPrivilege) {
                    return Error::New("update into another tenant was not refused");
                }
                // Marks that the refusal came from the policy. Without it, a transaction that
                // failed for some other reason would look the same to the check on status below.
                moved = 0;
                return {};
            });
        // The callback answered success, but after a failed statement PostgreSQL can only roll the
        // transaction back, so withScope has to report a failure regardless.
        EXPECT_FALSE(status) << "the refused update must roll the transaction back";
        EXPECT_EQ(moved, 0);
        status = StoreTestPeer::withScope(*store_, ctx_, as(a_.first), [&](pg::Tx& tx) -> Status {
            auto done = tx.Exec("DELETE FROM " + std::string(table.table) + " WHERE tenant_id = $1",
                                {b_.first});
            if (!done) {
                return done.error();
            }
            deleted = *done;
            return {};
        });
        ASSERT_TRUE(status) << status.error().Text();
        // b's rows are hidden from a, so the DELETE succeeds and matches nothing instead of
        // raising an error. The admin count below confirms that all 3 rows remain.
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(visible(admin(), table.table), 3);
    }
}

TEST_F(ScopeTest, SettingEndsWithItsTransaction) {
    const Error failure = Error::New("fn failed");
    Status status =
        StoreTestPeer::withScope(*store_, ctx_, as(a_.first), [&](pg::Tx& tx) -> Status {
            auto done = tx.Exec(kIsolatedTables[1].insert, {a_.first, a_.second});
            // The insert works and the callback then fails on purpose: the row must be rolled
            // back, leaving a's 2 events, and this very error must still be recognisable in the
            // status.
            return done ? failure : done.error();
        });
    ASSERT_FALSE(status);
    EXPECT_TRUE(platform::Is(status.error(), failure));
    EXPECT_EQ(visible(as(a_.first), "events"), 2);

    pg::Pool& pool = StoreTestPeer::pool(*store_);
    // With true as second argument an unknown setting reads as NULL instead of raising an error,
    // and one whose transaction has ended may read as an empty string. The check below accepts
    // both as unset.
    auto setting = pool.QueryRow(ctx_, "SELECT current_setting('app.current_tenant', true)");
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->Get<std::optional<std::string>>(0)->value_or(""), "");
}

}  // namespace
}  // namespace telvora::pgstore
