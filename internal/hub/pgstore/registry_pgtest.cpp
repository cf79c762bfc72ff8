/*
 * Exercises the agent registry of the store against a real PostgreSQL database: tenants, minting
 * and resolving tokens, revoking, rotating, rebinding and listing agents. Each test acts through
 * the store and then checks the outcome twice over, by what the store answers and by what the rows
 * hold when read through a separate pool. That pool also arranges states the tests need at once,
 * such as a machine binding or an old revocation date. Agents are made by minting a token and
 * resolving its hash, so nearly every test rests on those two calls working.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/crypto.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// A store on a fresh database, and a plain pool beside it to look at and arrange rows directly.
class RegistryTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A fatal assertion ends only the function it stands in, so a failure or skip in the base
        // set-up has to be looked for here; otherwise the store would be opened without a database
        // prepared for it.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
    }
    // Store and pool let go of their connections before the base class finishes with the database.
    // Both may still be null when SetUp returned early, and resetting a null pointer does nothing.
    void TearDown() override {
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Uses EXPECT because ASSERT cannot stand in a function that returns a value. On failure the
    // test goes on with an empty id, which some store calls take as "all tenants".
    std::string tenant(std::string_view name) {
        auto id = store_->CreateTenant(ctx_, name);
        EXPECT_TRUE(id) << id.error().Text();
        return id ? *id : "";
    }

    // Enrols an agent and returns its id and token.
    std::pair<std::string, std::string> agent(const std::string& tenant_id, std::string_view name) {
        auto token = store_->MintProbe(ctx_, tenant_id, name);
        EXPECT_TRUE(token) << token.error().Text();
        if (!token) {
            return {};
        }
        // Minting hands back the token alone, so the id is found as a reporting agent would be: by
        // the hash of its token.
        auto probe = store_->ResolveProbe(ctx_, HashToken(*token));
        EXPECT_TRUE(probe) << probe.error().Text();
        return {probe ? probe->ID : "", *token};
    }

    // Reads the first column as text, so a query must yield text itself; that is why counts are
    // cast with ::text. SQL NULL comes back as "<null>" and a failed query as "<error>", neither
    // of which a test expects.
    std::string text(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto row = pool_->QueryRow(ctx_, sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? row->Get<std::optional<std::string>>(0)->value_or("<null>") : "<error>";
    }

    // A failed statement ends this helper, not the test that called it; the test runs on but is
    // marked as failed.
    void exec(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto done = pool_->Exec(ctx_, sql, params);
        ASSERT_TRUE(done) << done.error().Text();
    }

    // Binds an agent to a machine as an accepted fingerprinted report would.
    void bind(const std::string& id, std::string_view machine) {
        // Every machine column gets a value other than its cleared one, the conflict count being 3
        // rather than 0, so that a later reset can be seen in each of them.
        exec(
            "UPDATE probes SET machine_id = $2, machine_source = 'dmi', machine_bound_at = now(), "
            "machine_macs = '{aa:bb}', machine_conflicts = 3, machine_conflict_at = now() "
            "WHERE id = $1",
            {id, machine});
    }

    // Soft revocation with an empty tenant, which confines the call to no tenant, so the agent's
    // id is enough.
    void revoke(const std::string& id) {
        auto done = store_->RevokeProbe(ctx_, "", id, false);
        ASSERT_TRUE(done) << done.error().Text();
        EXPECT_TRUE(*done);
    }

    ProbeInfo listed(const std::string& tenant_id, const std::string& id) {
        auto probes = store_->ListProbes(ctx_, tenant_id);
        EXPECT_TRUE(probes) << probes.error().Text();
        for (const ProbeInfo& info : probes ? *probes : std::vector<ProbeInfo>{}) {
            if (info.ID == id) {
                return info;
            }
        }
        // An agent that is absent fails the test here; the empty record returned only lets the
        // caller finish.
        ADD_FAILURE() << "agent " << id << " not listed";
        return {};
    }

    Context ctx_ = Context::Background();
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
};

// The expected text is the well-known SHA-256 test value for "abc". Tokens are found by comparing
// this text with the stored one, so a change of digest or letter case would leave every issued
// token unresolvable.
TEST(HashTokenTest, IsTheStandardDigestInLowerCaseHex) {
    EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(RegistryTest, TenantsByName) {
    const std::string acme = tenant("acme");
    EXPECT_THAT(acme, MatchesRegex("[0-9a-f-]{36}"));
    // Creating a tenant whose name exists returns the existing id, which is also why the listing
    // below holds two tenants after three calls.
    EXPECT_EQ(tenant("acme"), acme);
    const std::string beta = tenant("beta");
    EXPECT_NE(beta, acme);

    auto found = store_->TenantIDByName(ctx_, "acme");
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, acme);

    // The quotes in the name show that the message escapes it, while the error can still be
    // matched by its sentinel.
    auto missing = store_->TenantIDByName(ctx_, "no \"such\"");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), R"(tenant "no \"such\"" no existe)");
    EXPECT_TRUE(platform::Is(missing.error(), ErrUnknownTenant));

    auto tenants = store_->Tenants(ctx_);
    ASSERT_TRUE(tenants) << tenants.error().Text();
    ASSERT_EQ(tenants->size(), 2u);
    EXPECT_EQ((*tenants)[0].ID, acme);
    EXPECT_EQ((*tenants)[0].Name, "acme");
    EXPECT_EQ((*tenants)[1].Name, "beta");
}

TEST_F(RegistryTest, MintStoresOnlyTheHashOfAFreshToken) {
    const std::string acme = tenant("acme");
    const auto [first_id, first_token] = agent(acme, "cam");
    // Two agents of one tenant may share a name; only id and token tell them apart.
    const auto [second_id, second_token] = agent(acme, "cam");
    EXPECT_THAT(first_token, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(first_token, second_token);
    EXPECT_NE(first_id, second_id);

    EXPECT_EQ(text("SELECT token_hash FROM probes WHERE id = $1", {first_id}),
              HashToken(first_token));
    // Searching for the plain token itself must find nothing: the column holds its hash.
    EXPECT_EQ(text("SELECT count(*)::text FROM probes WHERE token_hash = $1", {first_token}), "0");
    // PostgreSQL's format prints booleans as t or f, so "t t t" means that a new agent must be
    // bound, is not revoked and has no machine yet.
    EXPECT_EQ(
        text("SELECT format('%s %s %s', bind_required, revoked_at IS NULL, machine_id IS NULL) "
             "FROM probes WHERE id = $1",
             {first_id}),
        "t t t");

    auto probe = store_->ResolveProbe(ctx_, HashToken(second_token));
    ASSERT_TRUE(probe) << probe.error().Text();
    EXPECT_EQ(probe->ID, second_id);
    EXPECT_EQ(probe->TenantID, acme);
    EXPECT_EQ(probe->Name, "cam");
    EXPECT_EQ(probe->TenantName, "acme");

    // CreateProbe takes the tenant's name where MintProbe takes its id.
    auto by_name = store_->CreateProbe(ctx_, "acme", "enc");
    ASSERT_TRUE(by_name) << by_name.error().Text();
    auto enc = store_->ResolveProbe(ctx_, HashToken(*by_name));
    ASSERT_TRUE(enc) << enc.error().Text();
    EXPECT_EQ(enc->Name, "enc");
}

TEST_F(RegistryTest, MintRefusesUnknownTenantsAndWritesNothing) {
    auto by_name = store_->CreateProbe(ctx_, "ghost", "cam");
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().Text(), "tenant \"ghost\" no existe");

    // A well-formed UUID that no tenant has, so the refusal comes from the missing tenant and not
    // from the syntax of the id.
    const std::string absent = "00000000-0000-0000-0000-000000000001";
    auto by_id = store_->MintProbe(ctx_, absent, "cam");
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().Text(), "tenant \"" + absent + "\" no existe");
    EXPECT_TRUE(platform::Is(by_id.error(), ErrUnknownTenant));

    auto invalid = store_->MintProbe(ctx_, "not-a-uuid", "cam");
    ASSERT_FALSE(invalid);
    // 22P02 is PostgreSQL's state for text that is not valid for its type. A malformed id
    // therefore surfaces as the database's own error, not as an unknown tenant.
    EXPECT_EQ(pg::SqlState(invalid.error()), "22P02") << invalid.error().Text();

    EXPECT_EQ(text("SELECT count(*)::text FROM probes"), "0");
}

TEST_F(RegistryTest, UnknownAndRevokedTokensDoNotResolve) {
    const auto [id, token] = agent(tenant("acme"), "cam");
    auto unknown = store_->ResolveProbe(ctx_, HashToken("never issued"));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(platform::Is(unknown.error(), ErrUnknownAgent));

    auto revoked = store_->RevokeProbe(ctx_, "", id, false);
    ASSERT_TRUE(revoked) << revoked.error().Text();
    EXPECT_TRUE(*revoked);
    auto resolved = store_->ResolveProbe(ctx_, HashToken(token));
    ASSERT_FALSE(resolved);
    // A revoked token gives the same error as one never issued, so the caller cannot tell the two
    // apart.
    EXPECT_TRUE(platform::Is(resolved.error(), ErrUnknownAgent));
    EXPECT_EQ(resolved.error().Text(), "hub: agente no reconocido");
}

TEST_F(RegistryTest, RevokeIsConfinedToTheTenantAndKeepsTheFirstTime) {
    const std::string acme = tenant("acme");
    const std::string other = tenant("other");
    const std::string id = agent(acme, "cam").first;

    // Another tenant's agent is reported as not found, by false rather than by an error, for both
    // kinds of revocation.
    for (bool hard : {false, true}) {
        auto done = store_->RevokeProbe(ctx_, other, id, hard);
        ASSERT_TRUE(done) << done.error().Text();
        EXPECT_FALSE(*done) << "hard=" << hard;
    }
    // One count rules out both effects: a soft revocation would have set revoked_at, a hard one
    // would have removed the row.
    EXPECT_EQ(text("SELECT count(*)::text FROM probes WHERE revoked_at IS NULL"), "1");

    auto first = store_->RevokeProbe(ctx_, acme, id, false);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(*first);
    // Moves the first revocation to 2020, since two calls within one test would lie too close
    // together to compare. If the second call wrote the time again, the year read below would be
    // the current one.
    exec("UPDATE probes SET revoked_at = '2020-01-01T00:00:00Z' WHERE id = $1", {id});
    auto again = store_->RevokeProbe(ctx_, acme, id, false);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(*again);
    EXPECT_EQ(text("SELECT extract(year FROM revoked_at)::text FROM probes WHERE id = $1", {id}),
              "2020");

    EXPECT_TRUE(listed(acme, id).Revoked);
}

TEST_F(RegistryTest, HardRevokeDeletesTheHistoryWithTheAgent) {
    const std::string acme = tenant("acme");
    const std::string gone = agent(acme, "cam").first;
    const std::string kept = agent(acme, "enc").first;
    revoke(gone);  // a revoked agent is deleted too
    // Both agents get the same history, so that the counts afterwards show one agent's rows gone
    // and the other's untouched.
    for (const std::string& probe : {gone, kept}) {
        // With true as its last argument, set_config holds only until the transaction ends, so the
        // tenant setting and the inserts must share one.
        Status written = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // All four statements run with the same two parameters; the first has no use for the
            // agent and merely selects it.
            for (std::string_view sql : {
                     "SELECT set_config('app.current_tenant', $1, true), $2::text",
                     "INSERT INTO streams (tenant_id, probe_id, source_id) VALUES ($1, $2, 's')",
                     "INSERT INTO events (tenant_id, probe_id, source_id, at) "
                     "VALUES ($1, $2, 's', now())",
                     "INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at) "
                     "VALUES ($1, $2, now(), now() + interval '1 hour')",
                 }) {
                if (auto done = tx.Exec(sql, {acme, probe}); !done) {
                    return done.error();
                }
            }
            return {};
        });
        ASSERT_TRUE(written) << written.error().Text();
    }

    auto done = store_->RevokeProbe(ctx_, acme, gone, true);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_TRUE(*done);

    std::string counts;
    Status read = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
        // The counts span the whole tables, and this setting too lasts only for the transaction,
        // so it comes first in the same one.
        if (auto admin = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !admin) {
            return admin.error();
        }
        auto row = tx.QueryRow(
            "SELECT format('%s %s %s %s', (SELECT count(*) FROM probes), "
            "(SELECT count(*) FROM streams), (SELECT count(*) FROM events), "
            "(SELECT count(*) FROM maintenance))");
        if (!row) {
            return row.error();
        }
        counts = *row->Get<std::string>(0);
        return {};
    });
    ASSERT_TRUE(read) << read.error().Text();
    // Each table held two rows, one per agent, and keeps one.
    EXPECT_EQ(counts, "1 1 1 1");

    auto twice = store_->RevokeProbe(ctx_, acme, gone, true);
    ASSERT_TRUE(twice) << twice.error().Text();
    // A repeated hard revocation finds no row and answers false, unlike a repeated soft one, which
    // answers true.
    EXPECT_FALSE(*twice);
}

TEST_F(RegistryTest, RotateReplacesTheTokenOfActiveAgentsOnly) {
    const std::string acme = tenant("acme");
    const std::string other = tenant("other");
    const auto [id, token] = agent(acme, "cam");
    // Bound beforehand to show that rotation changes the token and leaves the machine as it was.
    bind(id, "m-1");

    auto foreign = store_->RotateProbe(ctx_, other, id);
    ASSERT_TRUE(foreign) << foreign.error().Text();
    EXPECT_FALSE(foreign->Done);
    EXPECT_EQ(foreign->Token, "");

    auto rotated = store_->RotateProbe(ctx_, acme, id);
    ASSERT_TRUE(rotated) << rotated.error().Text();
    ASSERT_TRUE(rotated->Done);
    EXPECT_EQ(rotated->Name, "cam");
    EXPECT_THAT(rotated->Token, MatchesRegex("[0-9a-f]{64}"));
    // The old token stops resolving at once; there is no period in which both work.
    EXPECT_FALSE(store_->ResolveProbe(ctx_, HashToken(token)));
    auto resolved = store_->ResolveProbe(ctx_, HashToken(rotated->Token));
    ASSERT_TRUE(resolved) << resolved.error().Text();
    EXPECT_EQ(resolved->ID, id);
    EXPECT_EQ(text("SELECT machine_id FROM probes WHERE id = $1", {id}), "m-1");

    revoke(id);
    auto revoked = store_->RotateProbe(ctx_, "", id);
    ASSERT_TRUE(revoked) << revoked.error().Text();
    EXPECT_FALSE(revoked->Done);
    // The refused rotation must not have touched the row: the hash is still that of the last token
    // handed out.
    EXPECT_EQ(text("SELECT token_hash FROM probes WHERE id = $1", {id}), HashToken(rotated->Token));
}

TEST_F(RegistryTest, RebindClearsTheMachineOfActiveAgents) {
    const std::string acme = tenant("acme");
    const std::string id = agent(acme, "cam").first;
    bind(id, "m-1");
    // New agents start with bind_required true, so it is set to false here; a rebind that put back
    // the initial value would show as t in the check below.
    exec("UPDATE probes SET bind_required = false WHERE id = $1", {id});
    const ProbeInfo bound = listed(acme, id);
    EXPECT_EQ(bound.MachineSource, "dmi");
    EXPECT_TRUE(bound.MachineBoundAt);
    EXPECT_EQ(bound.MachineConflicts, 3);
    EXPECT_TRUE(bound.MachineConflict);

    auto done = store_->RebindProbe(ctx_, id);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_TRUE(*done);
    const ProbeInfo released = listed(acme, id);
    EXPECT_EQ(released.MachineSource, "");
    EXPECT_FALSE(released.MachineBoundAt);
    EXPECT_EQ(released.MachineConflicts, 0);
    EXPECT_FALSE(released.MachineConflict);
    // Expected "t {} f": no machine, an empty address array rather than NULL, and the requirement
    // unchanged.
    EXPECT_EQ(text("SELECT format('%s %s %s', machine_id IS NULL, machine_macs, bind_required) "
                   "FROM probes WHERE id = $1",
                   {id}),
              "t {} f");

    // Bound anew so that there is something to lose: a rebind of a revoked agent answers false and
    // leaves m-2 in place.
    bind(id, "m-2");
    revoke(id);
    auto revoked = store_->RebindProbe(ctx_, id);
    ASSERT_TRUE(revoked) << revoked.error().Text();
    EXPECT_FALSE(*revoked);
    EXPECT_EQ(text("SELECT machine_id FROM probes WHERE id = $1", {id}), "m-2");
}

TEST_F(RegistryTest, ListingOrderFieldsAndScope) {
    const std::string zeta = tenant("zeta");
    const std::string acme = tenant("acme");
    // Created in the order zeta/cam, acme/enc, acme/cam, so neither creation order nor agent name
    // alone gives the expected listing, which goes by tenant and then by agent.
    const std::string z_cam = agent(zeta, "cam").first;
    const std::string a_enc = agent(acme, "enc").first;
    const std::string a_cam = agent(acme, "cam").first;
    exec(
        "UPDATE probes SET last_seen_at = now(), agent_version = '1.4.2', "
        "agent_version_at = now() WHERE id = $1",
        {a_cam});
    revoke(a_enc);

    auto all = store_->ListProbes(ctx_, "");
    ASSERT_TRUE(all) << all.error().Text();
    std::vector<std::string> order;
    for (const ProbeInfo& info : *all) {
        order.push_back(info.Tenant + "/" + info.Name);
    }
    EXPECT_THAT(order, ElementsAre("acme/cam", "acme/enc", "zeta/cam"));

    const ProbeInfo& cam = (*all)[0];
    EXPECT_EQ(cam.ID, a_cam);
    EXPECT_EQ(cam.TenantID, acme);
    EXPECT_TRUE(cam.LastSeen);
    EXPECT_FALSE(cam.Revoked);
    EXPECT_FALSE(cam.Offline);
    EXPECT_EQ(cam.Version, "1.4.2");
    EXPECT_TRUE(cam.VersionAt);
    EXPECT_GT(cam.CreatedAt.time_since_epoch().count(), 0);
    const ProbeInfo& enc = (*all)[1];
    EXPECT_TRUE(enc.Revoked);
    // Columns never written come back as an absent time and, for the version, as an empty text.
    EXPECT_FALSE(enc.LastSeen);
    EXPECT_EQ(enc.Version, "");
    EXPECT_FALSE(enc.VersionAt);

    auto one = store_->ListProbes(ctx_, zeta);
    ASSERT_TRUE(one) << one.error().Text();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].ID, z_cam);
}

TEST_F(RegistryTest, MachineSharedWithOtherAgentsOnlyInTheAllTenantListing) {
    const std::string acme = tenant("acme");
    const std::string beta = tenant("beta");
    const std::string a = agent(acme, "cam").first;
    const std::string b = agent(beta, "old").first;
    const std::string c = agent(beta, "new").first;
    const std::string alone = agent(acme, "solo").first;
    const std::string unbound = agent(acme, "unbound").first;
    for (const std::string& id : {a, b, c}) {
        bind(id, "shared");
    }
    bind(alone, "own");
    // Revoked after being bound: the agent keeps its machine and still counts as sharing it.
    revoke(b);

    // The agent itself is left out, and the others are sorted by name: beta/new comes first
    // although beta/old was created earlier.
    EXPECT_THAT(listed("", a).MachineAlsoIn, ElementsAre("beta/new", "beta/old"));
    EXPECT_THAT(listed("", b).MachineAlsoIn, ElementsAre("acme/cam", "beta/new"));
    EXPECT_THAT(listed("", alone).MachineAlsoIn, IsEmpty());
    EXPECT_THAT(listed("", unbound).MachineAlsoIn, IsEmpty());
    EXPECT_THAT(listed(acme, a).MachineAlsoIn, IsEmpty());
    // Empty even though b, in the same tenant, has the same machine: a listing of one tenant
    // leaves the field unfilled altogether.
    EXPECT_THAT(listed(beta, c).MachineAlsoIn, IsEmpty());
}

}  // namespace
}  // namespace telvora::pgstore
