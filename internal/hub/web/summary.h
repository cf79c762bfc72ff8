// The fleet summed up for a dashboard whose poll does not grow with the fleet: per tenant and per
// agent the streams in each state, the mean availability, the worst stream and the open
// incidents, and the matching of streams against the page's filter. Pure: rows in, figures out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hub/pgstore/reads.h"
#include "internal/platform/json.h"

namespace telvora::hub::web {

// The state a stream is shown in: "STALE" for a silent agent's, its health when it is a known
// one, else "CONNECTING" (as the page draws an unknown health).
std::string_view ShownState(const pgstore::FleetStream& stream);

// What the page's filter asks: a text found (case-insensitively) in the stream's name, source,
// agent or tenant, and only streams with a problem.
struct StreamFilter {
    std::string text;  // lower-cased; empty matches every stream
    bool problems = false;

    static StreamFilter Of(std::string_view query, bool problems);
    bool Any() const { return !text.empty() || problems; }
    bool Matches(const pgstore::FleetStream& stream) const;
};

// Figures over a set of streams.
struct StreamCounts {
    std::int64_t streams = 0;
    std::int64_t matches = 0;                    // streams the filter matches
    std::map<std::string, std::int64_t> states;  // shown state -> streams
    std::int64_t with_uptime = 0;                // streams with measured time
    double uptime_sum = 0;                       // of their uptime ratios
    std::int64_t open_incidents = 0;             // open outages
    std::int64_t open_quality = 0;               // open quality incidents
    std::int64_t maintenance = 0;                // streams under maintenance now

    void Add(const pgstore::FleetStream& stream, bool matches);
    bool Problem() const;  // some stream is not receiving
    // The keys above, "uptime" (the mean) only when some stream was measured.
    void Put(platform::JsonMap& map) const;
};

// Sums up the rows of a fleet read, in the store's order (tenant, agent, source).
class FleetSummary {
public:
    explicit FleetSummary(StreamFilter filter) : filter_(std::move(filter)) {}
    void Add(const pgstore::FleetStream& stream);

    // {"agents": the page of agents (those with a problem first, then in the store's order; only
    // agents with matching streams when a filter is on), "agents_total", "tenants", "totals"}.
    // Totals and tenants count every stream, whatever the filter.
    void Write(platform::JsonWriter& writer, std::size_t offset, std::size_t limit) const;

private:
    struct Worst {
        std::string source;
        std::string name;
        std::string state;
        int rank = -1;  // higher is worse
    };
    struct Agent {
        std::string tenant_id;
        std::string tenant;
        std::string probe_id;
        std::string probe;
        StreamCounts counts;
        Worst worst;
    };
    struct Tenant {
        std::string tenant_id;
        std::string tenant;
        std::int64_t agents = 0;
        StreamCounts counts;
    };

    StreamFilter filter_;
    StreamCounts totals_;
    std::vector<Agent> agents_;  // in order of first stream
    std::vector<Tenant> tenants_;
};

}  // namespace telvora::hub::web
