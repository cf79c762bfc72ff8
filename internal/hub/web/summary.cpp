/*
 * Condenses the fleet's stream rows into one JSON body with paged agents, tenants and overall
 * totals. Each row passes once through FleetSummary::Add, which evaluates the filter and adds the
 * row to the totals, its tenant and its agent; Write then turns the finished counts into JSON. The
 * filter does not leave rows out of the counts: it only raises the number of matches and decides
 * which agents are listed. Rows must arrive grouped by tenant and agent, because Add compares each
 * one with the last group only. The state shown for a stream comes from ShownState throughout, so
 * counts, filter and ranking agree.
 */
#include "internal/hub/web/summary.h"

#include <algorithm>

namespace telvora::hub::web {
namespace {

constexpr std::string_view kStale = "STALE";
constexpr std::string_view kReceiving = "RECEIVING";
constexpr std::string_view kConnecting = "CONNECTING";
// The health values taken over as they are. STALE is not among them, since it comes from the
// stream's own flag.
constexpr std::array<std::string_view, 6> kHealths = {"RECEIVING", "CONNECTING", "NO DATA",
                                                      "DEGRADED",  "STALLED",    "DOWN"};
// The worst state last, as the page ranks a group's worst stream.
constexpr std::array<std::string_view, 7> kBetterFirst = {
    "RECEIVING", "CONNECTING", "NO DATA", "DEGRADED", "STALE", "STALLED", "DOWN"};

// The position in the list, 0 for RECEIVING up to 6 for DOWN. A state not in the list gives 7 and
// would outrank DOWN, so a value added to kHealths has to be added to kBetterFirst too.
int rankOf(std::string_view state) {
    const auto found = std::find(kBetterFirst.begin(), kBetterFirst.end(), state);
    return static_cast<int>(found - kBetterFirst.begin());
}

// ASCII letters and the accented capitals of Latin-1 (two bytes in UTF-8), which is what the
// names of Spanish and Portuguese sites hold.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (std::size_t index = 0; index < out.size(); ++index) {
        const auto byte = static_cast<unsigned char>(out[index]);
        if (byte >= 'A' && byte <= 'Z') {
            out[index] = static_cast<char>(byte - 'A' + 'a');
        } else if (byte == 0xC3 && index + 1 < out.size()) {
            // Á is C3 81 and á is C3 A1, so adding 0x20 to the second byte lowers the letter. 0x97
            // is the multiplication sign, which would turn into the division sign, and 0x9F is ß,
            // already a small letter.
            const auto next = static_cast<unsigned char>(out[index + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                out[index + 1] = static_cast<char>(next + 0x20);
            }
            // Steps over the second byte, which belongs to the letter just handled. The length
            // never changes.
            ++index;
        }
    }
    return out;
}

// The needle must already be lowered, as StreamFilter::Of does; only the text is lowered here.
// Accents still count: "malaga" does not find "Málaga".
bool contains(std::string_view text, std::string_view lower_needle) {
    return lowered(text).find(lower_needle) != std::string::npos;
}

}  // namespace

// Stale wins over any health, and an unknown health is shown as CONNECTING. The returned view
// points at a constant of this file and not into the stream, so it stays valid after the row is
// gone.
std::string_view ShownState(const pgstore::FleetStream& stream) {
    if (stream.Stale) {
        return kStale;
    }
    const auto found = std::find(kHealths.begin(), kHealths.end(), stream.Health);
    return found != kHealths.end() ? *found : kConnecting;
}

// Only spaces at the ends are removed, so "  Ñandú " becomes "ñandú". A query of nothing but
// spaces ends up empty and filters by no text.
StreamFilter StreamFilter::Of(std::string_view query, bool problems) {
    while (!query.empty() && query.front() == ' ') {
        query.remove_prefix(1);
    }
    while (!query.empty() && query.back() == ' ') {
        query.remove_suffix(1);
    }
    return StreamFilter{lowered(query), problems};
}

bool StreamFilter::Matches(const pgstore::FleetStream& stream) const {
    // Tests the shown state, not the raw health, so a stale stream whose health says RECEIVING
    // still counts as a problem.
    if (problems && ShownState(stream) == kReceiving) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    return contains(stream.Name, text) || contains(stream.SourceID, text) ||
           contains(stream.Probe, text) || contains(stream.Tenant, text);
}

// Only matches depends on the filter; the other counts take in the row either way.
void StreamCounts::Add(const pgstore::FleetStream& stream, bool matched) {
    ++streams;
    if (matched) {
        ++matches;
    }
    ++states[std::string(ShownState(stream))];
    // Streams without an uptime are left out of the sum and of its divisor. Ratios of 1.0 and 0.5
    // beside a stream without one average 0.75, not 0.5.
    if (stream.HasUptime) {
        ++with_uptime;
        uptime_sum += stream.UptimeRatio;
    }
    open_incidents += stream.OpenIncidents;
    open_quality += stream.OpenQuality;
    if (stream.Maintenance) {
        ++maintenance;
    }
}

// True when at least one stream is in a state other than RECEIVING: 3 streams with 2 receiving is
// a problem, no streams at all is not. It uses find because a const method cannot use the map's
// operator[], which inserts.
bool StreamCounts::Problem() const {
    const auto receiving = states.find(std::string(kReceiving));
    return streams > (receiving == states.end() ? 0 : receiving->second);
}

// Adds its keys to the caller's map, so agents, tenants and totals share them and each adds its
// own.
void StreamCounts::Put(platform::JsonMap& map) const {
    map.SetInt("maintenance", maintenance);
    map.SetInt("matches", matches);
    map.SetInt("open_incidents", open_incidents);
    map.SetInt("open_quality", open_quality);
    map.SetWith("states", [&](platform::JsonWriter& writer) {
        writer.BeginObject();
        for (const auto& [state, count] : states) {
            writer.Key(state).Int(count);
        }
        writer.EndObject();
    });
    map.SetInt("streams", streams);
    // With no uptime known the key is left out, which avoids a division by zero and keeps
    // "unknown" apart from 0.
    if (with_uptime > 0) {
        map.SetDouble("uptime", uptime_sum / static_cast<double>(with_uptime));
    }
    map.SetInt("with_uptime", with_uptime);
}

void FleetSummary::Add(const pgstore::FleetStream& stream) {
    const bool matched = filter_.Matches(stream);
    totals_.Add(stream, matched);
    // Rows come grouped by tenant and agent, so the group of a row is the last one or a new one.
    if (tenants_.empty() || tenants_.back().tenant_id != stream.TenantID) {
        tenants_.push_back({stream.TenantID, stream.Tenant, 0, {}});
    }
    Tenant& tenant = tenants_.back();
    tenant.counts.Add(stream, matched);
    if (agents_.empty() || agents_.back().probe_id != stream.ProbeID) {
        agents_.push_back({stream.TenantID, stream.Tenant, stream.ProbeID, stream.Probe, {}, {}});
        // Counted here, when the agent's first row opens its group, so a tenant's agents are
        // counted once each however many streams they have.
        ++tenant.agents;
    }
    Agent& agent = agents_.back();
    agent.counts.Add(stream, matched);
    const std::string_view state = ShownState(stream);
    // The strict comparison keeps the first stream among equally bad ones: after a STALE (4),
    // another STALE changes nothing but a STALLED (5) replaces it. RECEIVING is excluded because
    // its rank 0 would pass the rank >= 0 test by which Write knows a worst stream was found. The
    // filter plays no part.
    if (const int rank = rankOf(state); state != kReceiving && rank > agent.worst.rank) {
        agent.worst = {stream.SourceID, stream.Name, std::string(state), rank};
    }
}

void FleetSummary::Write(platform::JsonWriter& writer,
                         std::size_t offset,
                         std::size_t limit) const {
    // Pointers into agents_ allow reordering without copying the agents or disturbing their stored
    // order.
    std::vector<const Agent*> listed;
    for (const Agent& agent : agents_) {
        if (!filter_.Any() || agent.counts.matches > 0) {
            listed.push_back(&agent);
        }
    }
    // Agents with a problem move to the front and both halves keep their arrival order: with B and
    // D in trouble, A B C D becomes B D A C. This precedes the paging, so problems fill the first
    // pages.
    std::stable_partition(listed.begin(), listed.end(),
                          [](const Agent* agent) { return agent->counts.Problem(); });
    platform::JsonMap body;
    body.SetWith("agents", [&](platform::JsonWriter& out) {
        out.BeginArray();
        // Written as index - offset < limit because offset + limit could overflow for a very large
        // limit. An offset past the end gives an empty array.
        for (std::size_t index = offset; index < listed.size() && index - offset < limit; ++index) {
            const Agent& agent = *listed[index];
            platform::JsonMap row;
            agent.counts.Put(row);
            row.SetString("probe", agent.probe);
            row.SetString("probe_id", agent.probe_id);
            row.SetString("tenant", agent.tenant);
            row.SetString("tenant_id", agent.tenant_id);
            if (agent.worst.rank >= 0) {
                platform::JsonMap worst;
                if (!agent.worst.name.empty()) {
                    worst.SetString("name", agent.worst.name);
                }
                worst.SetString("source", agent.worst.source);
                worst.SetString("state", agent.worst.state);
                row.SetWith("worst", [&](platform::JsonWriter& inner) { inner.Map(worst); });
            }
            out.Map(row);
        }
        out.EndArray();
    });
    // The number of agents left by the filter, before paging, while the totals below count all of
    // them. With 5 agents, 3 of them matching, offset 2 and limit 2, one row is written,
    // agents_total is 3 and the totals say 5.
    body.SetInt("agents_total", static_cast<std::int64_t>(listed.size()));
    body.SetWith("tenants", [&](platform::JsonWriter& out) {
        out.BeginArray();
        // Tenants are neither filtered nor paged; a tenant without a match still appears, with
        // matches at 0.
        for (const Tenant& tenant : tenants_) {
            platform::JsonMap row;
            tenant.counts.Put(row);
            row.SetInt("agents", tenant.agents);
            row.SetString("tenant", tenant.tenant);
            row.SetString("tenant_id", tenant.tenant_id);
            out.Map(row);
        }
        out.EndArray();
    });
    platform::JsonMap totals;
    totals_.Put(totals);
    totals.SetInt("agents", static_cast<std::int64_t>(agents_.size()));
    body.SetWith("totals", [&](platform::JsonWriter& out) { out.Map(totals); });
    writer.Map(body);
}

}  // namespace telvora::hub::web
