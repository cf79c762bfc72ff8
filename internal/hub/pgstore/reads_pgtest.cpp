/*
 * Tests the store's read side and its maintenance windows against a real database. The fixtures
 * insert tenants, agents, streams, events and windows with SQL on a separate pool, then call the
 * store and compare its ratios, incidents, day buckets and orderings with figures worked out by
 * hand. A fake clock shared with the store fixes the end of the running periods, so expected
 * values are written as offsets from one instant. Streams take their state from the event rows and
 * not from the health column, which is why each test lays out a small timeline of transitions. The
 * derived fixtures add a fixed time zone for calendar reports and a clock set to real time for
 * maintenance.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/event/uptime.h"
#include "internal/hub/pgstore/store.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Context;
using platform::Duration;
using platform::FakeClock;
using platform::Status;
using platform::Time;

// Seconds, kept as doubles so that the expected ratios divide in floating point and compare
// directly with the report fields.
constexpr double kHour = 3600;
constexpr double kDay = 24 * kHour;

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
public:
    // The zone belongs to the whole process, so code that converts local dates while this object
    // lives sees the new zone. Dates must be built after the object exists, or they are worked out
    // in the previous zone.
    explicit ScopedTZ(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // The text is copied because the pointer from getenv may stop being valid once setenv
            // replaces the variable.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; changing the environment alone need not affect later
        // conversions.
        tzset();
    }
    ~ScopedTZ() {
        // An unset TZ and an empty one mean different things to the C library, so an absent value
        // is restored by removing the variable, not by setting it to an empty string.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction, which the destructor must tell apart from a set
    // value.
    std::optional<std::string> old_;
};

// Builds tenants, agents, streams, events and windows with plain SQL (through each tenant's own
// setting, since row-level security is forced), then reads them through the store.
class ReadsTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be checked here before a database is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto store = Store::Open(ctx_, Dsn());
        ASSERT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        // From here on the store reads the test's clock. Moving clock_ with Set or Advance moves
        // the store's idea of now, while SQL now() in the database keeps running on real time.
        store_->SetClock(clock_);
        // A second set of connections, apart from the store's, so that the fixture's inserts do
        // not pass through the code under test.
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
    }
    void TearDown() override {
        // Store and pool are released before the base teardown runs, so neither outlives what the
        // base class manages. Both may still be null here if SetUp stopped early, and resetting a
        // null pointer does nothing.
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Returns the first column of the first row as text. It uses EXPECT because ASSERT cannot be
    // used in a function that returns a value; a failed query marks the test as failed and gives
    // an empty string, and the test runs on.
    std::string query(std::string_view sql, const std::vector<pg::Param>& params) {
        auto row = pool_->QueryRow(ctx_, sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? std::string(row->Text(0)) : "";
    }

    // Runs one statement under a tenant's setting. The ASSERT at the end leaves only this helper,
    // so the calling test continues after a failed insert and later expectations may fail as a
    // consequence.
    void asTenant(const std::string& tenant,
                  std::string_view sql,
                  const std::vector<pg::Param>& params) {
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // The third argument makes the setting local to the transaction, so both statements
            // must share it. At commit the setting is gone, and the pooled connection does not
            // carry one tenant into the next use.
            if (auto set = tx.Exec("SELECT set_config('app.current_tenant', $1, true)", {tenant});
                !set) {
                return set.error();
            }
            auto run = tx.Exec(sql, params);
            return run ? Status() : run.error();
        });
        ASSERT_TRUE(done) << done.error().Text();
    }

    std::string tenant(const std::string& name) {
        return query("INSERT INTO tenants (name) VALUES ($1) RETURNING id", {name});
    }
    // Tenants and agents are inserted without the tenant setting, unlike streams, events and
    // windows. The token hash is a fresh random value, so agents made by different calls do not
    // share one.
    std::string probe(const std::string& tenant_id, const std::string& name) {
        return query(
            "INSERT INTO probes (tenant_id, name, token_hash) VALUES ($1, $2, "
            "gen_random_uuid()::text) RETURNING id",
            {tenant_id, name});
    }
    // updated_at decides how far a stream is analysed when a read is given a timeout: a row older
    // than the timeout is clipped at that time. The health argument is just the stored column;
    // tests leave it at RECEIVING for streams whose events say DOWN, and still expect an outage.
    void stream(const std::string& tenant_id,
                const std::string& probe_id,
                const std::string& source,
                Time updated_at,
                const std::string& health = "RECEIVING") {
        asTenant(tenant_id,
                 "INSERT INTO streams (tenant_id, probe_id, source_id, name, health, updated_at) "
                 "VALUES ($1, $2, $3, 'Canal ' || $3, $4, $5)",
                 {tenant_id, probe_id, source, health, updated_at});
    }
    // A transition carries a state in `to`. A marker passes an empty state and its own kind, and
    // must not change the state in force.
    void event(const std::string& tenant_id,
               const std::string& probe_id,
               const std::string& source,
               const std::string& to,
               Time at,
               const std::string& category = "",
               const std::string& kind = "transition") {
        asTenant(tenant_id,
                 "INSERT INTO events (tenant_id, probe_id, source_id, kind, to_state, category, "
                 "at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                 {tenant_id, probe_id, source, kind, to, category, at});
    }
    // A window over one agent, or the whole tenant when probe_id is empty.
    std::string window(const std::string& tenant_id,
                       const std::string& probe_id,
                       Time starts,
                       Time ends) {
        // This does not go through asTenant because the new id has to be read back. It also
        // bypasses CreateMaintenance, so tests can make windows that started long ago, which the
        // store would refuse.
        std::string id;
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            if (auto set =
                    tx.Exec("SELECT set_config('app.current_tenant', $1, true)", {tenant_id});
                !set) {
                return set.error();
            }
            // NULLIF turns an empty agent id into NULL, the form of a tenant-wide window, before
            // the cast to uuid could fail on an empty string.
            auto row = tx.QueryRow(
                "INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at) VALUES ($1, "
                "NULLIF($2, '')::uuid, $3, $4) RETURNING id::text",
                {tenant_id, probe_id, starts, ends});
            return row ? row->Scan(id) : row.error();
        });
        EXPECT_TRUE(done) << done.error().Text();
        return id;
    }

    // A global user: it has no tenant, and the reads below expect it to see the rows of all
    // tenants.
    static User admin() {
        return User{.ID = "", .Username = "root", .TenantID = "", .Tenant = "", .Role = "admin"};
    }
    // A user bound to one tenant. The fixed username comes back as CreatedBy on the windows it
    // creates.
    static User viewer(const std::string& tenant_id, const std::string& name) {
        return User{
            .ID = "", .Username = "ana", .TenantID = tenant_id, .Tenant = name, .Role = "viewer"};
    }

    // A failed read yields an empty list after recording the failure, so tests check the size
    // before they index. A zero timeout turns clipping off.
    std::vector<FleetStream> fleet(const User& user, Time since, Duration timeout = 0s) {
        auto got = store_->Fleet(ctx_, user, since, timeout);
        EXPECT_TRUE(got) << got.error().Text();
        return got ? *got : std::vector<FleetStream>{};
    }

    // 2024-05-10T12:00:00Z
    const Time now_ = platform::TimeFromUnix(1715342400);
    // One deadline for the whole test, counted from the construction of the fixture and not from
    // each call.
    Context ctx_ = Context::Background().WithTimeout(60s);
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(now_);
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
};

TEST_F(ReadsTest, FleetScopeAndOrder) {
    // Created in reverse name order, so ordering by creation would show.
    const std::string beta = tenant("beta");
    const std::string alfa = tenant("alfa");
    const std::string beta_z = probe(beta, "z-agent");
    const std::string beta_a = probe(beta, "a-agent");
    const std::string alfa_a = probe(alfa, "a-agent");
    // All the streams here are inserted out of order as well: cam2 of a-agent goes in before cam1,
    // so the sort by source is tested too.
    stream(beta, beta_z, "cam1", now_);
    stream(beta, beta_a, "cam2", now_);
    stream(beta, beta_a, "cam1", now_);
    stream(alfa, alfa_a, "cam9", now_);
    event(alfa, alfa_a, "cam9", "DOWN", now_ - 2h);
    event(beta, beta_a, "cam1", "RECEIVING", now_ - 2h);
    // A tenant-wide window now in alfa and one over beta's z-agent.
    window(alfa, "", now_ - 1h, now_ + 1h);
    window(beta, beta_z, now_ - 1h, now_ + 1h);

    const auto all = fleet(admin(), now_ - 24h);
    ASSERT_EQ(all.size(), 4u);
    std::vector<std::string> order;
    for (const FleetStream& s : all) {
        order.push_back(s.Tenant + "/" + s.Probe + "/" + s.SourceID);
    }
    // The order is tenant name, then agent name, then source. The index checks below rely on it,
    // so it is verified first.
    EXPECT_EQ(order, (std::vector<std::string>{"alfa/a-agent/cam9", "beta/a-agent/cam1",
                                               "beta/a-agent/cam2", "beta/z-agent/cam1"}));
    EXPECT_EQ(all[0].TenantID, alfa);
    EXPECT_EQ(all[0].ProbeID, alfa_a);
    EXPECT_EQ(all[0].Name, "Canal cam9");
    // The DOWN event two hours ago has no later transition, so its incident is still open.
    EXPECT_EQ(all[0].OpenIncidents, 1);
    EXPECT_TRUE(all[0].Maintenance);
    EXPECT_FALSE(all[1].Maintenance);
    EXPECT_FALSE(all[2].Maintenance);
    // Beta's window names z-agent alone, so row 3 is in maintenance while rows 1 and 2 of the same
    // tenant are not. Row 0 is covered by alfa's window that names no agent.
    EXPECT_TRUE(all[3].Maintenance);
    // The only event is RECEIVING two hours ago. The 22 hours before it have no known state and do
    // not count as downtime, so the ratio is 2 of 2 hours.
    EXPECT_DOUBLE_EQ(all[1].UptimeRatio, 1);

    const auto only_beta = fleet(viewer(beta, "beta"), now_ - 24h);
    ASSERT_EQ(only_beta.size(), 3u);
    for (const FleetStream& s : only_beta) {
        EXPECT_EQ(s.Tenant, "beta");
    }
    const auto only_alfa = fleet(viewer(alfa, "alfa"), now_ - 24h);
    ASSERT_EQ(only_alfa.size(), 1u);
    EXPECT_EQ(only_alfa[0].OpenIncidents, 1);
    EXPECT_TRUE(only_alfa[0].Maintenance);

    // A user of a tenant that has nothing sees nothing, not everyone's rows.
    const std::string empty = tenant("gamma");
    EXPECT_TRUE(fleet(viewer(empty, "gamma"), now_ - 24h).empty());
}

TEST_F(ReadsTest, FleetStateBeforeTheWindow) {
    const std::string t = tenant("t");
    const std::string p = probe(t, "agent");
    const Time since = now_ - 24h;
    // DOWN before the window and nothing since: one open outage, zero uptime, full coverage.
    stream(t, p, "down", now_);
    event(t, p, "down", "RECEIVING", since - 5h);
    event(t, p, "down", "DOWN", since - 2h);
    // DEGRADED then DOWN, both before: seen from the last event only, still one open outage.
    stream(t, p, "worse", now_);
    event(t, p, "worse", "DEGRADED", since - 3h);
    event(t, p, "worse", "DOWN", since - 1h);
    // DEGRADED before and still so: one open quality incident, all time available.
    stream(t, p, "soft", now_);
    event(t, p, "soft", "DEGRADED", since - 1h);
    // No events at all.
    stream(t, p, "silent", now_);
    // Stale: updated 6 hours ago, analysed up to then, its open outage still counted.
    stream(t, p, "stale", now_ - 6h);
    event(t, p, "stale", "RECEIVING", since - 1h);
    event(t, p, "stale", "DOWN", now_ - 12h);

    // The rows come back by source: down, silent, soft, stale, worse. With 90 seconds allowed, the
    // four streams updated at now_ are analysed to the end, and only the one updated six hours ago
    // is clipped.
    const auto got = fleet(admin(), since, 90s);
    ASSERT_EQ(got.size(), 5u);
    const FleetStream& down = got[0];
    EXPECT_EQ(down.SourceID, "down");
    EXPECT_DOUBLE_EQ(down.UptimeRatio, 0);
    EXPECT_TRUE(down.HasUptime);
    EXPECT_DOUBLE_EQ(down.Coverage, 1);
    EXPECT_EQ(down.OpenIncidents, 1);
    EXPECT_EQ(down.OpenQuality, 0);

    const FleetStream& silent = got[1];
    // Without events there is no known state, so HasUptime is false and the ratio has no meaning;
    // coverage is zero rather than downtime.
    EXPECT_FALSE(silent.HasUptime);
    EXPECT_DOUBLE_EQ(silent.Coverage, 0);
    EXPECT_EQ(silent.OpenIncidents + silent.OpenQuality, 0);

    const FleetStream& soft = got[2];
    EXPECT_DOUBLE_EQ(soft.UptimeRatio, 1);
    // DEGRADED counts as available time and as degraded time at once, so both ratios are 1. The
    // incident goes to the quality count and not to the outage count.
    EXPECT_DOUBLE_EQ(soft.DegradedRatio, 1);
    EXPECT_EQ(soft.OpenIncidents, 0);
    EXPECT_EQ(soft.OpenQuality, 1);

    const FleetStream& stale = got[3];
    EXPECT_EQ(stale.SourceID, "stale");
    // Analysis stops six hours ago, leaving 18 of the 24 hours. Of those, the stream was receiving
    // from 24 to 12 hours ago, so uptime is 12 of 18.
    EXPECT_DOUBLE_EQ(stale.Coverage, 18.0 / 24);
    EXPECT_DOUBLE_EQ(stale.UptimeRatio, 12.0 / 18);
    EXPECT_EQ(stale.OpenIncidents, 1);
    // The flag stays false although the row is six hours old against a 90 second timeout; in this
    // read the clipping shows through coverage.
    EXPECT_FALSE(stale.Stale);

    const FleetStream& worse = got[4];
    // DOWN replaced DEGRADED before the window, so the quality incident must not be left open
    // beside the outage.
    EXPECT_EQ(worse.OpenIncidents, 1);
    EXPECT_EQ(worse.OpenQuality, 0);

    // Without a time-out no stream is clipped.
    const auto unclipped = fleet(admin(), since, 0s);
    // Now the last state runs on to the present: all 24 hours are covered, 12 of them receiving
    // and 12 down.
    EXPECT_DOUBLE_EQ(unclipped[3].Coverage, 1);
    EXPECT_DOUBLE_EQ(unclipped[3].UptimeRatio, 12.0 / 24);
}

// Markers carry no health: the state in force at the start of a window is the last event before
// it that does, however many markers followed it.
TEST_F(ReadsTest, MarkersBeforeTheWindowDoNotHideTheState) {
    const std::string t = tenant("t");
    const std::string p = probe(t, "agent");
    const Time since = now_ - 24h;
    // An outage open since before the window, with markers after it, still before the window.
    stream(t, p, "down", now_);
    event(t, p, "down", "RECEIVING", since - 6h);
    // The event expected to be in force when the window opens. The three markers that follow are
    // later but carry no state, so taking simply the latest row before the window would lose the
    // outage.
    event(t, p, "down", "DOWN", since - 5h, "signal_loss");
    event(t, p, "down", "", since - 3h, "", "scte35");
    event(t, p, "down", "", since - 2h, "", "audio_silence");
    event(t, p, "down", "", since - 1h, "", "audio_silence_end");
    // Healthy, with a marker after the last transition and one inside the window.
    stream(t, p, "fine", now_);
    event(t, p, "fine", "RECEIVING", since - 3h);
    event(t, p, "fine", "", since - 1h, "", "scte35");
    event(t, p, "fine", "", now_ - 1h, "", "scte35");

    const auto got = fleet(admin(), since);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].SourceID, "down");
    EXPECT_EQ(got[0].OpenIncidents, 1);
    EXPECT_TRUE(got[0].HasUptime);
    EXPECT_DOUBLE_EQ(got[0].Coverage, 1);
    // The outage spans the whole window. If a marker had hidden it, the stream would show no known
    // state or no downtime instead of a covered window with zero uptime.
    EXPECT_DOUBLE_EQ(got[0].UptimeRatio, 0);
    EXPECT_EQ(got[1].SourceID, "fine");
    EXPECT_DOUBLE_EQ(got[1].Coverage, 1);
    EXPECT_DOUBLE_EQ(got[1].UptimeRatio, 1);

    auto incidents = store_->Incidents(ctx_, admin(), since);
    ASSERT_TRUE(incidents) << incidents.error().Text();
    ASSERT_EQ(incidents->size(), 1u);
    EXPECT_EQ((*incidents)[0].SourceID, "down");
    // An incident keeps its real opening time even when that lies before the window, and the
    // category comes from the DOWN event, not from a marker.
    EXPECT_EQ((*incidents)[0].OpenedAt, since - 5h);
    EXPECT_EQ((*incidents)[0].Category, "signal_loss");
    EXPECT_FALSE((*incidents)[0].ClosedAt.has_value());

    auto trend = store_->FleetTrend(ctx_, admin(), 1, 0s, "");
    ASSERT_TRUE(trend) << trend.error().Text();
    // Two streams over one day give 48 monitored hours. One is down throughout and the other is
    // up, so 24 of 48 hours are available.
    EXPECT_DOUBLE_EQ(trend->Fleet[0].Monitored, 2 * kDay);
    EXPECT_DOUBLE_EQ(trend->Fleet[0].Ratio, 0.5);
}

TEST_F(ReadsTest, FleetMaintenanceRemovesItsTime) {
    const std::string t = tenant("t");
    const std::string p = probe(t, "agent");
    stream(t, p, "cam", now_);
    event(t, p, "cam", "RECEIVING", now_ - 30h);
    event(t, p, "cam", "DOWN", now_ - 10h);
    event(t, p, "cam", "RECEIVING", now_ - 8h);
    // The window matches the outage exactly. Its two hours leave both sides of the ratio: 22 hours
    // remain monitored, all receiving, so uptime is 1 and coverage is 22 of 24.
    window(t, p, now_ - 10h, now_ - 8h);

    const auto got = fleet(admin(), now_ - 24h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].UptimeRatio, 1);
    EXPECT_DOUBLE_EQ(got[0].Coverage, 22.0 / 24);
    // The flag tells whether a window is running now; this one ended eight hours ago and affects
    // just the figures.
    EXPECT_FALSE(got[0].Maintenance);
}

// One stream's page agrees with the fleet's row of it, keeps its history bounded to the newest
// changes while its figures count every event, and shows nothing of another tenant.
TEST_F(ReadsTest, StreamHistoryOfOneStream) {
    const std::string t = tenant("t");
    const std::string other = tenant("other");
    const std::string p = probe(t, "agent");
    const std::string q = probe(other, "agent");
    const Time since = now_ - 48h;
    stream(t, p, "cam", now_, "DOWN");
    stream(t, p, "quiet", now_);
    stream(other, q, "cam", now_);
    event(t, p, "cam", "RECEIVING", since - 5h);  // in force at the window's start
    event(t, p, "cam", "DEGRADED", now_ - 30h, "pcr_timing");
    event(t, p, "cam", "RECEIVING", now_ - 29h);
    event(t, p, "cam", "", now_ - 20h, "", "audio_silence");  // a marker draws no band
    event(t, p, "cam", "DOWN", now_ - 3h, "source_cut");
    window(t, "", now_ - 10h, now_ - 9h);

    // The argument 2 is the limit on returned changes, chosen below the number of changes so that
    // truncation is exercised.
    auto got = store_->StreamHistoryOf(ctx_, viewer(t, "t"), p, "cam", since, 2, 0s);
    ASSERT_TRUE(got) << got.error().Text();
    const auto rows = fleet(viewer(t, "t"), since);
    ASSERT_EQ(rows[0].SourceID, "cam");
    EXPECT_DOUBLE_EQ(got->Stream.UptimeRatio, rows[0].UptimeRatio);
    // The period is 48 hours less one of maintenance, so 47 are monitored. Three hours of DOWN
    // leave 44; the degraded hour counts as available.
    EXPECT_DOUBLE_EQ(got->Stream.UptimeRatio, 44.0 / 47);
    EXPECT_DOUBLE_EQ(got->Stream.Coverage, rows[0].Coverage);
    EXPECT_EQ(got->Stream.OpenIncidents, 1);
    EXPECT_EQ(got->Stream.Health, "DOWN");
    // The total is not cut by the limit, so a caller can tell that older changes were left out.
    EXPECT_EQ(got->TotalChanges, 4);
    ASSERT_EQ(got->Changes.size(), 2u);
    // The two newest changes are kept, but listed oldest first: RECEIVING from 29 hours ago, then
    // DOWN. The marker between them does not appear.
    EXPECT_EQ(got->Changes[0].State, "RECEIVING");
    EXPECT_EQ(got->Changes[1].State, "DOWN");
    EXPECT_EQ(got->Changes[1].Category, "source_cut");
    ASSERT_TRUE(got->StateSince);
    EXPECT_EQ(got->StateSince->ToTime(), now_ - 3h);
    ASSERT_EQ(got->Maintenance.size(), 1u);
    EXPECT_EQ(got->Maintenance[0].From, now_ - 10h);
    ASSERT_EQ(got->Incidents.size(), 2u);
    // Incidents run the other way from changes, with the newest opening first.
    EXPECT_EQ(got->Incidents[0].Cause, "DOWN");
    EXPECT_FALSE(got->Incidents[0].ClosedAt);
    EXPECT_EQ(got->Incidents[1].Category, "pcr_timing");
    // Two days: yesterday lost an hour to the degradation only in quality, today three hours
    // down out of 23 monitored (the maintenance hour cut out).
    ASSERT_EQ(got->Days.size(), 2u);
    EXPECT_DOUBLE_EQ(got->Days[0].Ratio, 1);
    EXPECT_DOUBLE_EQ(got->Days[1].Monitored, 23 * kHour);
    EXPECT_DOUBLE_EQ(got->Days[1].Ratio, 20.0 / 23);

    // A stream without events has a page all the same.
    auto quiet = store_->StreamHistoryOf(ctx_, admin(), p, "quiet", since, 10, 0s);
    ASSERT_TRUE(quiet) << quiet.error().Text();
    EXPECT_TRUE(quiet->Changes.empty());
    EXPECT_FALSE(quiet->StateSince);
    EXPECT_FALSE(quiet->Stream.HasUptime);

    // Another tenant's stream, an unknown one and an id that is no uuid are all not found.
    for (const auto& [probe_id, source] : std::vector<std::pair<std::string, std::string>>{
             {q, "cam"}, {p, "nope"}, {"not-a-uuid", "cam"}}) {
        // These must give the same error. In particular, a malformed id has to end as ErrNotFound
        // and not surface as a failed uuid conversion from the database.
        auto missing =
            store_->StreamHistoryOf(ctx_, viewer(t, "t"), probe_id, source, since, 10, 0s);
        ASSERT_FALSE(missing) << probe_id << " " << source;
        EXPECT_TRUE(platform::Is(missing.error(), ErrNotFound)) << missing.error().Text();
    }
}

TEST_F(ReadsTest, FleetTrendDays) {
    const std::string t = tenant("t");
    const std::string a = probe(t, "a");
    const std::string b = probe(t, "b");
    stream(t, a, "cam1", now_);
    stream(t, a, "cam2", now_);
    stream(t, b, "cam1", now_);
    // Trend days are 24-hour periods counted back from the clock, not calendar days, so day 0 here
    // runs from start to start + 24h.
    const Time start = now_ - 72h;
    // An event before the period gives each of agent a's streams a known state from its first
    // second, which makes day 0 fully monitored.
    event(t, a, "cam1", "RECEIVING", start - 1h);
    event(t, a, "cam2", "RECEIVING", start - 1h);
    // Agent a's cam1 is down for 6 hours of the middle day.
    event(t, a, "cam1", "DOWN", start + 30h);
    event(t, a, "cam1", "RECEIVING", start + 36h);
    // Agent b's stream starts being watched only on the last day.
    event(t, b, "cam1", "RECEIVING", start + 60h);

    auto got = store_->FleetTrend(ctx_, admin(), 3, 0s, "");
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->Fleet.size(), 3u);
    EXPECT_DOUBLE_EQ(got->Fleet[0].Monitored, 2 * kDay);
    EXPECT_DOUBLE_EQ(got->Fleet[0].Ratio, 1);
    EXPECT_DOUBLE_EQ(got->Fleet[1].Monitored, 2 * kDay);
    // The outage falls at hours 30 to 36, inside day 1 (hours 24 to 48). Two streams give 48
    // hours, less 6 down, so the ratio is 42/48 = 0.875.
    EXPECT_DOUBLE_EQ(got->Fleet[1].Ratio, (2 * kDay - 6 * kHour) / (2 * kDay));
    // Agent b's stream is first seen at hour 60 of 72 and adds 12 hours to the 48 of the other
    // two, 60 in all. The time before its first event is unmonitored, not down.
    EXPECT_DOUBLE_EQ(got->Fleet[2].Monitored, 2 * kDay + 12 * kHour);
    EXPECT_DOUBLE_EQ(got->Fleet[2].Ratio, 1);

    ASSERT_EQ(got->Agents.size(), 2u);
    EXPECT_EQ(got->Agents[0].Probe, "a");
    EXPECT_EQ(got->Agents[0].ProbeID, a);
    EXPECT_EQ(got->Agents[1].Probe, "b");
    ASSERT_EQ(got->Agents[1].Days.size(), 3u);
    EXPECT_DOUBLE_EQ(got->Agents[1].Days[0].Monitored, 0);
    // With nothing monitored the ratio is 0, so a reader has to look at Monitored to tell an empty
    // day from a day of total outage.
    EXPECT_DOUBLE_EQ(got->Agents[1].Days[0].Ratio, 0);
    EXPECT_DOUBLE_EQ(got->Agents[1].Days[2].Monitored, 12 * kHour);
    EXPECT_DOUBLE_EQ(got->Agents[0].Days[1].Ratio, (2 * kDay - 6 * kHour) / (2 * kDay));

    auto one = store_->FleetTrend(ctx_, admin(), 3, 0s, b);
    ASSERT_TRUE(one) << one.error().Text();
    ASSERT_EQ(one->Agents.size(), 1u);
    // Naming an agent narrows the fleet totals as well as the agent list: b's 12 hours remain out
    // of the 60 above.
    EXPECT_DOUBLE_EQ(one->Fleet[2].Monitored, 12 * kHour);

    // An agent id that matches nothing is not an error: the result still has one zeroed entry for
    // each requested day, and no agents.
    auto unknown = store_->FleetTrend(ctx_, admin(), 7, 0s, "00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(unknown) << unknown.error().Text();
    ASSERT_EQ(unknown->Fleet.size(), 7u);
    for (const TrendDay& day : unknown->Fleet) {
        EXPECT_EQ(day.Ratio, 0);
        EXPECT_EQ(day.Monitored, 0);
    }
    EXPECT_TRUE(unknown->Agents.empty());
}

TEST_F(ReadsTest, IncidentsOfTheWindow) {
    const std::string t = tenant("t");
    const std::string other = tenant("other");
    const std::string p = probe(t, "agent");
    const std::string q = probe(other, "agent");
    stream(t, p, "long", now_);
    event(t, p, "long", "DOWN", now_ - 72h, "signal_loss");
    stream(t, p, "earlier", now_);
    event(t, p, "earlier", "DOWN", now_ - 30h);
    // This outage closes inside the 24-hour window but opened before it, and it is left out below.
    // A closed incident is picked by its opening time, while one still open, such as "long", is
    // listed however old it is.
    event(t, p, "earlier", "RECEIVING", now_ - 20h);
    stream(t, p, "recent", now_);
    event(t, p, "recent", "DEGRADED", now_ - 5h, "pcr_timing");
    event(t, p, "recent", "RECEIVING", now_ - 4h);
    stream(other, q, "theirs", now_);
    event(other, q, "theirs", "DOWN", now_ - 1h);

    auto got = store_->Incidents(ctx_, viewer(t, "t"), now_ - 24h);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    // The newest opening comes first: "recent" opened five hours ago, "long" 72 hours ago.
    const IncidentRow& recent = (*got)[0];
    EXPECT_EQ(recent.SourceID, "recent");
    EXPECT_EQ(recent.Cause, "DEGRADED");
    EXPECT_FALSE(recent.Outage);
    EXPECT_EQ(recent.Category, "pcr_timing");
    EXPECT_EQ(recent.ClosedAt, now_ - 4h);
    EXPECT_EQ(recent.Tenant, "t");
    EXPECT_EQ(recent.ProbeID, p);
    EXPECT_EQ(recent.Name, "Canal recent");
    const IncidentRow& open = (*got)[1];
    EXPECT_EQ(open.SourceID, "long");
    EXPECT_TRUE(open.Outage);
    EXPECT_EQ(open.OpenedAt, now_ - 72h);
    EXPECT_FALSE(open.ClosedAt.has_value());

    auto everyone = store_->Incidents(ctx_, admin(), now_ - 24h);
    ASSERT_TRUE(everyone) << everyone.error().Text();
    ASSERT_EQ(everyone->size(), 3u);
    // The global user also gets the other tenant's incident, which opened an hour ago and so leads
    // the list.
    EXPECT_EQ((*everyone)[0].SourceID, "theirs");
}

// May 2024 in UTC, asked on June 5th.
class SLAReportTest : public ReadsTest {
protected:
    // Must stay declared before the dates below, since LocalDate depends on the zone in force and
    // members are initialised in declaration order.
    ScopedTZ tz_{"UTC"};
    const Time from_ = platform::LocalDate(2024, 5, 1);
    // The exclusive end of the report: midnight at the start of June, so the last day reported is
    // May 31st.
    const Time to_ = platform::LocalDate(2024, 6, 1);
};

TEST_F(SLAReportTest, Month) {
    // The clock is past the end of the month, so the report is limited by to_. Streams last
    // updated at to_ are clipped exactly there and lose nothing.
    clock_->Set(platform::LocalDate(2024, 6, 5));
    const std::string t = tenant("acme");
    const std::string other = tenant("zeta");
    const std::string a = probe(t, "a");
    const std::string b = probe(t, "b");
    const std::string z = probe(other, "z");
    // a/cross: down from April 30th to May 2nd, then fine.
    stream(t, a, "cross", to_);
    event(t, a, "cross", "RECEIVING", from_ - 10 * 24h);
    event(t, a, "cross", "DOWN", from_ - 24h, "signal_loss");
    event(t, a, "cross", "RECEIVING", from_ + 24h);
    // a/window: a six-hour outage on the 20th with a two-hour window on agent a inside it (the
    // window covers a/cross as well, which is receiving meanwhile).
    stream(t, a, "window", to_);
    event(t, a, "window", "RECEIVING", from_ - 24h);
    const Time outage = platform::LocalDate(2024, 5, 20);
    event(t, a, "window", "DOWN", outage);
    event(t, a, "window", "RECEIVING", outage + 6h);
    window(t, a, outage + 2h, outage + 4h);
    // b/silent: the agent went silent on the 10th while down since the 9th at noon.
    const Time silent_at = platform::LocalDate(2024, 5, 10);
    stream(t, b, "silent", silent_at);
    event(t, b, "silent", "RECEIVING", from_ - 24h);
    event(t, b, "silent", "DOWN", silent_at - 12h);
    // Another tenant's stream never shows.
    stream(other, z, "elsewhere", to_);
    event(other, z, "elsewhere", "DOWN", from_);

    auto got = store_->SLAReport(ctx_, admin(), "acme", from_, to_, 90s);
    ASSERT_TRUE(got) << got.error().Text();
    const SLAReport& report = *got;
    EXPECT_EQ(report.Tenant, "acme");
    ASSERT_EQ(report.Days.size(), 31u);
    EXPECT_EQ(report.Days[0].Day, from_);
    EXPECT_EQ(report.Days[30].Day, platform::LocalDate(2024, 5, 31));

    // 744 hours. Monitored time is 2 × (744 − 2) + 216 = 1700 hours: the window takes two hours
    // from each stream of agent a, and the silent one counts for nine days.
    const double month = 31 * kDay;
    // Monitored: a's streams the month less the window; silent up to the 10th.
    EXPECT_DOUBLE_EQ(report.Monitored, 2 * (month - 2 * kHour) + 9 * kDay);
    // By stream: cross has 744 − 24 − 2 = 718 hours, window 744 − 6 = 738 (two hours removed as
    // maintenance, four as real downtime), and silent 204. That is 1660 available hours out of
    // 1700.
    EXPECT_DOUBLE_EQ(report.Available,
                     (month - kDay - 2 * kHour) + (month - 6 * kHour) + 8.5 * kDay);
    EXPECT_DOUBLE_EQ(report.Availability, report.Available / report.Monitored);
    // Outage seconds are not reduced by the window, and an open outage counts up to the end.
    const double silent_outage = event::Seconds(to_ - (silent_at - 12h));
    // 24 + 6 + 540 = 570 hours. The outage of a/cross adds just its day inside May, and that of
    // a/window its full six hours.
    EXPECT_DOUBLE_EQ(report.OutageSeconds, kDay + 6 * kHour + silent_outage);

    EXPECT_DOUBLE_EQ(report.Days[0].Monitored, 3 * kDay);
    // All three streams are monitored on the 1st, and a/cross is down for the whole day.
    EXPECT_DOUBLE_EQ(report.Days[0].Ratio, 2.0 / 3);
    // The window takes two hours from both of agent a's streams, so four hours go from the day's
    // 48.
    EXPECT_DOUBLE_EQ(report.Days[19].Monitored, 2 * kDay - 4 * kHour);  // the 20th
    EXPECT_DOUBLE_EQ(report.Days[10].Monitored, 2 * kDay);              // the 11th: b is silent

    ASSERT_EQ(report.Streams.size(), 3u);
    // Streams are ranked from the lowest availability up: silent 8.5/9 ≈ 0.944, cross 718/742 ≈
    // 0.968, window 738/742 ≈ 0.995.
    EXPECT_EQ(report.Streams[0].Source, "silent");
    EXPECT_DOUBLE_EQ(report.Streams[0].Availability, 8.5 / 9);
    EXPECT_EQ(report.Streams[0].Outages, 1);
    EXPECT_EQ(report.Streams[1].Source, "cross");
    EXPECT_DOUBLE_EQ(report.Streams[1].OutageSeconds, kDay);
    EXPECT_EQ(report.Streams[2].Source, "window");
    EXPECT_DOUBLE_EQ(report.Streams[2].Availability, (month - 6 * kHour) / (month - 2 * kHour));

    ASSERT_EQ(report.Agents.size(), 2u);
    // Agents are not ranked that way: b, at 8.5/9, is worse than a, at 1456/1484, and still comes
    // second.
    EXPECT_EQ(report.Agents[0].Probe, "a");
    EXPECT_EQ(report.Agents[0].Streams, 2);
    EXPECT_EQ(report.Agents[0].Outages, 2);
    EXPECT_DOUBLE_EQ(report.Agents[0].OutageSeconds, kDay + 6 * kHour);
    EXPECT_EQ(report.Agents[1].ProbeID, b);

    // Longest first, by the real opening time: silent (22.5 days), cross (2 days), window.
    ASSERT_EQ(report.Incidents.size(), 3u);
    EXPECT_EQ(report.Incidents[0].SourceID, "silent");
    EXPECT_EQ(report.Incidents[1].SourceID, "cross");
    // The list keeps the opening time in April, although the outage seconds above count from May
    // 1st.
    EXPECT_EQ(report.Incidents[1].OpenedAt, from_ - 24h);
    EXPECT_EQ(report.Incidents[2].SourceID, "window");

    // Uncategorised incidents count as "degraded", outages included.
    ASSERT_EQ(report.Causes.size(), 2u);
    EXPECT_EQ(report.Causes[0].Category, "degraded");
    EXPECT_EQ(report.Causes[0].Count, 2);
    // The outages of silent and window have no category and share one row: 540 + 6 = 546 hours.
    EXPECT_DOUBLE_EQ(report.Causes[0].Seconds, silent_outage + 6 * kHour);
    EXPECT_EQ(report.Causes[1].Category, "signal_loss");

    // A tenant user always gets its own tenant, whatever name it asks for.
    auto own = store_->SLAReport(ctx_, viewer(other, "zeta"), "acme", from_, to_, 90s);
    ASSERT_TRUE(own) << own.error().Text();
    // The viewer's tenant replaces the requested "acme", so a name in the request cannot reach
    // another tenant's report.
    EXPECT_EQ(own->Tenant, "zeta");
    ASSERT_EQ(own->Streams.size(), 1u);
    EXPECT_EQ(own->Streams[0].Source, "elsewhere");

    // A global user naming no tenant gets an empty report with every day.
    auto none = store_->SLAReport(ctx_, admin(), "nadie", from_, to_, 90s);
    ASSERT_TRUE(none) << none.error().Text();
    // The requested name is echoed even though no tenant has it, and the days are still filled in
    // with zero values.
    EXPECT_EQ(none->Tenant, "nadie");
    EXPECT_EQ(none->Days.size(), 31u);
    EXPECT_EQ(none->Monitored, 0);
    EXPECT_TRUE(none->Streams.empty() && none->Agents.empty() && none->Causes.empty() &&
                none->Incidents.empty());
}

// A month without a transition, whose last event before the 1st is a marker: the state in force
// is the transition before the marker.
TEST_F(SLAReportTest, MarkerBeforeTheMonthKeepsTheStateInForce) {
    clock_->Set(platform::LocalDate(2024, 6, 5));
    const std::string t = tenant("acme");
    const std::string a = probe(t, "a");
    stream(t, a, "down", to_);
    event(t, a, "down", "DOWN", from_ - 48h, "signal_loss");
    event(t, a, "down", "", from_ - 24h, "", "scte35");
    stream(t, a, "fine", to_);
    event(t, a, "fine", "RECEIVING", from_ - 48h);
    event(t, a, "fine", "", from_ - 24h, "", "audio_silence");

    auto got = store_->SLAReport(ctx_, admin(), "acme", from_, to_, 90s);
    ASSERT_TRUE(got) << got.error().Text();
    const double month = 31 * kDay;
    EXPECT_DOUBLE_EQ(got->Monitored, 2 * month);
    // The outage began two days before the month, but the seconds count only the 744 hours inside
    // it. The incident below still shows the real opening time.
    EXPECT_DOUBLE_EQ(got->OutageSeconds, month);
    ASSERT_EQ(got->Streams.size(), 2u);
    EXPECT_EQ(got->Streams[0].Source, "down");
    EXPECT_DOUBLE_EQ(got->Streams[0].Availability, 0);
    EXPECT_EQ(got->Streams[0].Outages, 1);
    EXPECT_EQ(got->Streams[1].Source, "fine");
    EXPECT_DOUBLE_EQ(got->Streams[1].Availability, 1);
    ASSERT_EQ(got->Incidents.size(), 1u);
    EXPECT_EQ(got->Incidents[0].OpenedAt, from_ - 48h);
}

TEST_F(SLAReportTest, RunningMonthKeepsStreamOrderOnTies) {
    // The report ends at noon on the 15th, so its last day is half a day long.
    const Time now = platform::LocalDate(2024, 5, 15, 12);
    clock_->Set(now);
    const std::string t = tenant("acme");
    const std::string a = probe(t, "a");
    for (const char* source : {"c1", "c2", "c3"}) {
        stream(t, a, source, now);
        event(t, a, source, "RECEIVING", from_ - 24h);
    }
    stream(t, a, "c4", now);  // never reported an event

    auto got = store_->SLAReport(ctx_, viewer(t, "acme"), "", from_, now, 90s);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->Days.size(), 15u);
    // Three streams times 12 hours. The fourth has no events, hence no monitored time, and adds
    // nothing here or on the day before.
    EXPECT_DOUBLE_EQ(got->Days[14].Monitored, 3 * 12 * kHour);
    EXPECT_DOUBLE_EQ(got->Days[13].Monitored, 3 * kDay);
    std::vector<std::string> order;
    for (const ReportStream& s : got->Streams) {
        order.push_back(s.Source);
    }
    // c4 has no monitored time and sorts ahead of the others. c1 to c3 tie at full availability
    // and must keep their source order.
    EXPECT_EQ(order, (std::vector<std::string>{"c4", "c1", "c2", "c3"}));
}

// Report days are calendar days of the local zone: 23 or 25 hours across a DST change.
TEST_F(ReadsTest, SLADaysFollowDaylightSaving) {
    struct Case {
        const char* zone;
        int year;
        int month;
        int day;  // of the month
        // The real length of that local day, including the hour skipped or repeated by the clock
        // change.
        double hours;
    };
    for (const Case& c : {
             Case{"Europe/Madrid", 2024, 3, 31, 23},
             Case{"Europe/Madrid", 2024, 10, 27, 25},
             Case{"America/Santiago", 2024, 4, 6, 25},
             Case{"America/Santiago", 2024, 9, 8, 23},
         }) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.month));
        // Lives for one pass of the loop, and must come before the LocalDate calls so that the
        // month's limits fall on local midnights of this zone.
        ScopedTZ tz(c.zone);
        const Time from = platform::LocalDate(c.year, c.month, 1);
        const Time to = platform::LocalDate(c.year, c.month + 1, 1);
        clock_->Set(to + 24h);
        // The cases share one database, so each gets a tenant name of its own; otherwise a report
        // could pick up the streams of an earlier case.
        const std::string name = std::string(c.zone) + std::to_string(c.month);
        const std::string t = tenant(name);
        const std::string p = probe(t, "a");
        stream(t, p, "cam", to);
        event(t, p, "cam", "RECEIVING", from - 24h);

        auto got = store_->SLAReport(ctx_, admin(), name, from, to, 90s);
        ASSERT_TRUE(got) << got.error().Text();
        // The end is exclusive, so one second before it still falls on the last day of the month.
        const int days_in_month = platform::SplitLocal(to - 1s).day;
        ASSERT_EQ(got->Days.size(), static_cast<std::size_t>(days_in_month));
        // The whole local day is monitored, so its seconds give its length: 82800 for 23 hours,
        // 90000 for 25. The day before, checked next, must be an ordinary one of 86400.
        EXPECT_DOUBLE_EQ(got->Days[c.day - 1].Monitored, c.hours * kHour);
        EXPECT_DOUBLE_EQ(got->Days[c.day - 2].Monitored, kDay);
        EXPECT_DOUBLE_EQ(got->Monitored, event::Seconds(to - from));
        // Every day starts on its own date, none drifts to the evening before.
        for (std::size_t day = 0; day < got->Days.size(); ++day) {
            // Stepping in fixed 24-hour units would fail here: 24 hours after midnight on a
            // 25-hour day is 23:00 on that same date, so the following days would carry the wrong
            // date.
            EXPECT_EQ(platform::SplitLocal(got->Days[day].Day).day, static_cast<int>(day) + 1);
        }
    }
}

// Maintenance runs against the database clock (recent windows), so the test clock starts at the
// real time.
class MaintenanceTest : public ReadsTest {
protected:
    void SetUp() override {
        ReadsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Cut to whole seconds because the tests compare times for equality after a round trip
        // through the database, which stores microseconds and would drop anything finer.
        now_real_ = std::chrono::floor<std::chrono::seconds>(platform::SystemClock().Now());
        clock_->Set(now_real_);
        tenant_ = tenant("acme");
        probe_ = probe(tenant_, "a");
        other_tenant_ = tenant("zeta");
        other_probe_ = probe(other_tenant_, "z");
    }

    // Returns the result unchecked, unlike list, because several tests expect the creation to be
    // refused.
    platform::Result<Maintenance> create(const User& user,
                                         const std::string& probe_id,
                                         Time starts,
                                         Time ends) {
        return store_->CreateMaintenance(ctx_, user, probe_id, starts, ends, "cambio de encoder");
    }
    std::vector<Maintenance> list(const User& user, const std::string& probe_id = "") {
        // Looks back 168 hours, seven days: windows that ended earlier than that are left out, and
        // an empty agent id lists the windows of all agents the user may see.
        auto got = store_->ListMaintenance(ctx_, user, probe_id, 168h);
        EXPECT_TRUE(got) << got.error().Text();
        return got ? *got : std::vector<Maintenance>{};
    }

    Time now_real_{};
    std::string tenant_;
    std::string probe_;
    std::string other_tenant_;
    std::string other_probe_;
};

TEST_F(MaintenanceTest, CreateLimits) {
    const Time now = now_real_;
    struct Case {
        const char* name;
        Duration start;  // from now
        Duration length;
        // Empty when the window must be accepted.
        std::optional<platform::Error> want;
    };
    for (const Case& c : {
             // The start limit is bracketed from both sides: a start a few minutes in the past is
             // tolerated, and six minutes is too late. The span cases test 31 days, which is
             // accepted, and one second more, which is not.
             Case{"starts 4 minutes ago", -4min, 1h, std::nullopt},
             Case{"starts 6 minutes ago", -6min, 1h, ErrWindowPast},
             Case{"exactly 31 days", 1h, 31 * 24h, std::nullopt},
             Case{"31 days and a second", 1h, 31 * 24h + 1s, ErrWindowSpan},
             Case{"ends as it starts", 1h, 0s, ErrWindowSpan},
             Case{"ends before it starts", 1h, -1s, ErrWindowSpan},
         }) {
        SCOPED_TRACE(c.name);
        auto got = create(viewer(tenant_, "acme"), probe_, now + c.start, now + c.start + c.length);
        if (c.want) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(platform::Is(got.error(), *c.want)) << got.error().Text();
        } else {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(got->Tenant, "acme");
            EXPECT_EQ(got->Probe, "a");
            EXPECT_EQ(got->ProbeID, probe_);
            // Exact equality holds because the base time was cut to whole seconds and the offsets
            // are whole seconds too.
            EXPECT_EQ(got->StartsAt, now + c.start);
            EXPECT_EQ(got->CreatedBy, "ana");
            EXPECT_EQ(got->Note, "cambio de encoder");
            EXPECT_FALSE(got->ID.empty());
        }
    }

    // Agents the user may not know about: another tenant's, a revoked one, an unknown id.
    const std::string revoked = probe(tenant_, "old");
    ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE probes SET revoked_at = now() WHERE id = $1", {revoked}));
    for (const std::string& id :
         {other_probe_, revoked, std::string("00000000-0000-0000-0000-000000000000")}) {
        auto got = create(viewer(tenant_, "acme"), id, now + 1h, now + 2h);
        ASSERT_FALSE(got) << id;
        EXPECT_TRUE(platform::Is(got.error(), ErrNotFound)) << got.error().Text();
    }
    // A global user may schedule for any tenant's agent; the window goes to that tenant.
    auto global = create(admin(), other_probe_, now + 1h, now + 2h);
    ASSERT_TRUE(global) << global.error().Text();
    EXPECT_EQ(global->Tenant, "zeta");
    EXPECT_EQ(list(viewer(other_tenant_, "zeta")).size(), 1u);
}

TEST_F(MaintenanceTest, EndAndList) {
    const Time now = now_real_;
    const User user = viewer(tenant_, "acme");
    auto tomorrow = create(user, probe_, now + 24h, now + 26h);
    ASSERT_TRUE(tomorrow) << tomorrow.error().Text();
    // Starts two minutes in the past, within the tolerance of CreateMaintenance, so it is already
    // running when it is created.
    auto running = create(user, probe_, now - 2min, now + 1h);
    ASSERT_TRUE(running) << running.error().Text();
    // Inserted directly because the store refuses a window that starts three hours ago.
    const std::string ended = window(tenant_, probe_, now - 3h, now - 1h);
    window(tenant_, probe_, now - 30 * 24h, now - 29 * 24h);
    const std::string tenant_wide = window(tenant_, "", now + 2h, now + 3h);
    const std::string second_probe = probe(tenant_, "b");
    window(tenant_, second_probe, now + 2h, now + 3h);
    window(other_tenant_, "", now - 1h, now + 1h);

    // The agent's own windows and its tenant's tenant-wide one, oldest start first; the one that
    // ended a month ago is past `recent`.
    std::vector<std::string> ids;
    for (const Maintenance& m : list(user, probe_)) {
        ids.push_back(m.ID);
    }
    // Sorted by start: −3 hours, −2 minutes, +2 hours, +24 hours. The tenant-wide window is
    // included, and that of the second agent is not.
    EXPECT_EQ(ids, (std::vector<std::string>{ended, running->ID, tenant_wide, tomorrow->ID}));
    // The four above and the second agent's window. The admin's count adds the one of the other
    // tenant, and both leave out the window that ended 29 days ago.
    EXPECT_EQ(list(user).size(), 5u);
    EXPECT_EQ(list(admin()).size(), 6u);

    // Another tenant's user cannot end them, nor learn they exist.
    const User stranger = viewer(other_tenant_, "zeta");
    for (const std::string& id : {tomorrow->ID, std::string("no-such-id"),
                                  std::string("00000000-0000-0000-0000-000000000000")}) {
        // An existing window of another tenant, a malformed id and an unknown one have to give the
        // same error, or the answer would reveal which windows exist.
        Status status = store_->EndMaintenance(ctx_, stranger, id);
        ASSERT_FALSE(status) << id;
        EXPECT_TRUE(platform::Is(status.error(), ErrNotFound)) << status.error().Text();
    }
    Status past = store_->EndMaintenance(ctx_, user, ended);
    ASSERT_FALSE(past);
    EXPECT_TRUE(platform::Is(past.error(), ErrWindowPast)) << past.error().Text();

    // Moves the store's clock off the creation time, so the cut end can be told from both the
    // start and the planned end.
    clock_->Advance(10s);
    // Ending has two outcomes. This window has not started, so it is removed; the next one is
    // running, so its end is moved to the present and its start is kept.
    ASSERT_TRUE(store_->EndMaintenance(ctx_, user, tomorrow->ID));
    ASSERT_TRUE(store_->EndMaintenance(ctx_, admin(), running->ID));
    bool saw_running = false;
    for (const Maintenance& m : list(user, probe_)) {
        EXPECT_NE(m.ID, tomorrow->ID) << "a scheduled window is deleted";
        if (m.ID == running->ID) {
            saw_running = true;
            EXPECT_EQ(m.EndsAt, now + 10s);
            EXPECT_EQ(m.StartsAt, now - 2min);
        }
    }
    // Without this flag the loop would also pass if the running window had been deleted or the
    // list had come back empty.
    EXPECT_TRUE(saw_running);
    // Once cut, it has ended and never changes again.
    clock_->Advance(1s);
    Status again = store_->EndMaintenance(ctx_, user, running->ID);
    ASSERT_FALSE(again);
    EXPECT_TRUE(platform::Is(again.error(), ErrWindowPast));
}

TEST_F(MaintenanceTest, ActiveExpandsTenantWideWindows) {
    const Time now = now_real_;
    const std::string second = probe(tenant_, "b");
    // Takes no user: it returns the ids of agents in maintenance across all tenants, and an empty
    // set, not an error, when there are none.
    auto none = store_->ActiveMaintenance(ctx_);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());

    window(tenant_, "", now - 1h, now + 1h);
    window(other_tenant_, other_probe_, now + 1h, now + 2h);  // not yet
    auto active = store_->ActiveMaintenance(ctx_);
    ASSERT_TRUE(active) << active.error().Text();
    // The window that names no agent is expanded to both agents of its tenant, since callers get
    // agent ids and not windows. The other tenant's window starts in an hour and is not active
    // yet.
    EXPECT_EQ(*active, (std::set<std::string>{probe_, second}));

    // At +90 minutes the tenant-wide window, which ended at +1 hour, is over, and the other, from
    // +1 to +2 hours, is running. The change comes from the store's clock alone, as no row was
    // touched.
    clock_->Advance(90min);
    active = store_->ActiveMaintenance(ctx_);
    ASSERT_TRUE(active) << active.error().Text();
    EXPECT_EQ(*active, (std::set<std::string>{other_probe_}));
}

}  // namespace
}  // namespace telvora::pgstore
