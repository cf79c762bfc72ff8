// The summary-first reads over the fake store: per tenant and agent counts, the worst stream,
// problem agents first, the filter, and the pages of streams of an agent or of the matches.
#include "internal/hub/web/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hub/web/fixture_for_test.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using ::testing::HasSubstr;
using testing::kAdmin;
using ::testing::Not;

// The fixture's fleet is six streams over four agents and two tenants, and the counts, orders and
// pages asserted below all follow from it. A row added or changed in SetUp shifts most of the
// expected numbers.
class FleetViewsTest : public ApiTest {
protected:
    pgstore::FleetStream stream(std::string tenant,
                                std::string probe,
                                std::string source,
                                std::string health,
                                double uptime,
                                platform::Duration age = 0s) {
        pgstore::FleetStream s;
        // Each id is built before its name is moved from; after the move the name's contents are
        // unspecified.
        s.TenantID = "t-" + tenant;
        s.Tenant = std::move(tenant);
        s.ProbeID = "p-" + probe;
        s.Probe = std::move(probe);
        s.SourceID = std::move(source);
        s.Health = std::move(health);
        // Age is subtracted from the fixture's clock, so a stream's silence does not depend on how
        // long the test runs.
        s.UpdatedAt = clock_.Now() - age;
        // A negative uptime stands for a stream never measured, while 0 counts as measured and
        // would pull the mean down.
        s.HasUptime = uptime >= 0;
        s.UptimeRatio = uptime >= 0 ? uptime : 0;
        return s;
    }

    void SetUp() override {
        // In the store's order: tenant, agent, source.
        store_.fleet = {
            stream("acme", "alfa", "a1", "RECEIVING", 1),
            stream("acme", "alfa", "a2", "RECEIVING", 0.5),
            stream("acme", "beta", "b1", "DEGRADED", 0.9),
            stream("acme", "beta", "b2", "DOWN", -1),
            stream("zeta", "Córdoba", "c1", "RECEIVING", 1, 10min),  // silent: stale
            stream("zeta", "delta", "d1", "BOGUS", 1),
        };
        // The indices follow the order of the rows above: 3 is b2 and 2 is b1. A row inserted
        // before them moves the incidents to another stream.
        store_.fleet[3].OpenIncidents = 1;
        store_.fleet[2].OpenQuality = 2;
        store_.fleet[3].Name = "Canal 9";
    }
};

TEST_F(FleetViewsTest, SummaryCountsPerTenantAndAgentWithProblemAgentsFirst) {
    const auto response = call(kAdmin, "GET", "/api/summary");
    ASSERT_EQ(response.Status(), 200);
    const std::string body(response.Body());
    // beta (a DOWN stream), Córdoba (stale), delta (an unknown health shows as CONNECTING) come
    // before alfa, all of whose streams receive.
    const auto at = [&](std::string_view probe) {
        // The quote that closes the key keeps "probe_id" from matching.
        return body.find("\"probe\":\"" + std::string(probe));
    };
    // Agents with a problem keep the store's order among themselves; alfa, first in the store,
    // drops to the end.
    EXPECT_LT(at("beta"), at("Córdoba"));
    EXPECT_LT(at("Córdoba"), at("delta"));
    EXPECT_LT(at("delta"), at("alfa"));
    // The keys come out sorted, so a whole record can be matched as one run of text. Uptime is 0.9
    // and not 0.45 because b2 has no measurement and stays out of the mean; DOWN outranks
    // DEGRADED, so b2 is the worst.
    EXPECT_THAT(
        body,
        HasSubstr(R"({"maintenance":0,"matches":2,"open_incidents":1,"open_quality":2,)"
                  R"("probe":"beta","probe_id":"p-beta","states":{"DEGRADED":1,"DOWN":1},)"
                  R"("streams":2,"tenant":"acme","tenant_id":"t-acme","uptime":0.9,)"
                  R"("with_uptime":1,"worst":{"name":"Canal 9","source":"b2","state":"DOWN"}})"));
    // c1 reports RECEIVING, but states are counted as shown, and ten minutes of silence shows as
    // STALE.
    EXPECT_THAT(body, HasSubstr(R"("states":{"STALE":1},"streams":1)"));
    EXPECT_THAT(body, HasSubstr(R"("states":{"CONNECTING":1},"streams":1)"));
    // The mean is (1 + 0.5) / 2 = 0.75. The brace right after with_uptime checks that an agent
    // whose streams all receive carries no "worst".
    EXPECT_THAT(body, HasSubstr(R"("probe":"alfa","probe_id":"p-alfa","states":{"RECEIVING":2},)"
                                R"("streams":2,"tenant":"acme","tenant_id":"t-acme","uptime":0.75,)"
                                R"("with_uptime":2})"));
    EXPECT_THAT(body, HasSubstr(R"("agents_total":4)"));
    EXPECT_THAT(body,
                HasSubstr(R"({"agents":2,"maintenance":0,"matches":4,"open_incidents":1,)"
                          R"("open_quality":2,"states":{"DEGRADED":1,"DOWN":1,"RECEIVING":2},)"
                          R"("streams":4,"tenant":"acme")"));
    EXPECT_THAT(body, HasSubstr(R"("totals":{"agents":4,"maintenance":0,"matches":6,)"));

    // A page of agents, and the filter: only agents with matching streams, counted whole.
    const std::string paged(call(kAdmin, "GET", "/api/summary?limit=1&offset=1").Body());
    // The offset applies after the problem-first sort: of beta, Córdoba, delta, alfa it skips beta
    // and keeps one, while agents_total still counts all four.
    EXPECT_THAT(paged, HasSubstr("Córdoba"));
    EXPECT_THAT(paged, Not(HasSubstr("\"probe\":\"beta\"")));
    EXPECT_THAT(paged, HasSubstr(R"("agents_total":4)"));
    // The query decodes to CÓRD with a space on each side, so a match needs the spaces trimmed and
    // the accented capital folded, not just ASCII letters.
    const std::string filtered(call(kAdmin, "GET", "/api/summary?q=%20C%C3%93RD%20").Body());
    EXPECT_THAT(filtered, HasSubstr(R"("agents_total":1)"));
    EXPECT_THAT(filtered,
                HasSubstr(R"("matches":1,"open_incidents":0,"open_quality":0,"probe":"Córdoba")"));
    const std::string problems(call(kAdmin, "GET", "/api/summary?problems=1").Body());
    EXPECT_THAT(problems, HasSubstr(R"("agents_total":3)"));
    EXPECT_THAT(problems, HasSubstr(R"("matches":2,"open_incidents":1)"));
}

TEST_F(FleetViewsTest, StreamsOfAnAgentOrOfTheMatchesAPageAtATime) {
    // Reduces an answer to its source ids in order plus the tail from the last "total", so one
    // string checks rows, order and count. The 10 is the length of the searched key with its
    // quotes and colon, and the 2 requires two-character ids.
    const auto names = [&](std::string target) {
        const std::string body(call(kAdmin, "GET", target).Body());
        std::string sources;
        for (std::size_t at = body.find("\"source\":\""); at != std::string::npos;
             at = body.find("\"source\":\"", at + 1)) {
            sources += body.substr(at + 10, 2) + " ";
        }
        return sources + body.substr(body.rfind("\"total\":"));
    };
    EXPECT_EQ(names("/api/streams?probe=p-beta"), "b1 b2 \"total\":2}\n");
    EXPECT_EQ(names("/api/streams?problems=1"), "b1 b2 c1 d1 \"total\":4}\n");
    // The total counts the matches before paging: 4, though the page holds two rows.
    EXPECT_EQ(names("/api/streams?problems=1&offset=1&limit=2"), "b2 c1 \"total\":4}\n");
    EXPECT_EQ(names("/api/streams?q=canal"), "b2 \"total\":1}\n");
    // The agent and the filter must both hold, and alfa has no stream with a problem.
    EXPECT_EQ(names("/api/streams?probe=p-alfa&problems=true"), "\"total\":0}\n");
    EXPECT_EQ(names("/api/streams?probe=nobody"), "\"total\":0}\n");
    // The rows are the fleet's records, marked stale by the handler.
    const std::string stale(call(kAdmin, "GET", "/api/streams?q=c1").Body());
    EXPECT_THAT(stale, HasSubstr(R"("stale":true})"));
    EXPECT_EQ(call(kAdmin, "GET", "/api/streams?since=168h").Status(), 200);
    // The relative span reaches the store as an absolute time, counted back from the dashboard's
    // clock.
    EXPECT_EQ(store_.last.since, clock_.Now() - 168h);
}

TEST(StreamFilterTest, MatchesTheFieldsTheFilterShows) {
    pgstore::FleetStream s;
    s.Name = "Señal ÁFRICA";
    s.SourceID = "udp-7";
    s.Probe = "enc";
    s.Tenant = "acme";
    s.Health = "RECEIVING";
    EXPECT_TRUE(StreamFilter::Of("áfrica", false).Matches(s));
    EXPECT_TRUE(StreamFilter::Of("UDP-7", false).Matches(s));
    EXPECT_TRUE(StreamFilter::Of("acm", false).Matches(s));
    EXPECT_FALSE(StreamFilter::Of("nada", false).Matches(s));
    // With no text the problem flag alone decides, and a receiving stream that is not stale has no
    // problem.
    EXPECT_FALSE(StreamFilter::Of("", true).Matches(s));
    s.Stale = true;
    // Staleness makes a problem of a stream whose Health still says RECEIVING; the text must match
    // as well, here through the agent's name.
    EXPECT_TRUE(StreamFilter::Of("enc", true).Matches(s));
    EXPECT_EQ(ShownState(s), "STALE");
}

}  // namespace
}  // namespace telvora::hub::web
