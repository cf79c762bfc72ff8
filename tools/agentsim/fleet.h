// A simulated monitoring agent: it watches a few streams whose health wanders, and builds the
// batches a real agent would send (heartbeat, events since the last accepted batch, fingerprint).
// No I/O here.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/event/wire.h"
#include "internal/platform/times.h"

namespace telvora::agentsim {

// The size of every agent's reports.
struct AgentShape {
    int streams = 5;
    // New events in every batch; pending ones from failed sends come on top.
    int events_per_batch = 2;
    // A fleet as a demo should look: streams change with the passing time instead of with every
    // batch, mostly healthy, with incidents of realistic length, one flapping stream (the first
    // of agent 0) and one agent (agent 1) that goes silent for a while every half hour.
    bool demo = false;
    // Load: this many of each agent's first streams are down from the first report on and never
    // change (an outage that lasts the whole run).
    int down = 0;
};

class SimAgent {
public:
    SimAgent(std::string token, int index, AgentShape shape, std::uint64_t seed);

    const std::string& Token() const { return token_; }
    // The token's SHA-256 in lower-case hex, as the server stores it.
    const std::string& TokenHash() const { return token_hash_; }
    const std::string& Name() const { return name_; }

    // The next batch: every stream's current state, the events not yet accepted and new ones.
    event::Batch NextBatch(platform::Time now);
    // Demo: whether the agent stays quiet at this time (no batch is built or sent).
    bool Silent(platform::Time now) const;
    // The batch was accepted: its events are not sent again. Until then they stay pending and
    // go again with the next batch, as a real agent resends after a failure.
    void Acknowledge() { pending_.clear(); }

private:
    struct Stream {
        std::string source;
        std::string name;
        std::string uri;
        monitor::Health health = monitor::Health::kConnecting;
        double mbps = 0;
        bool running = false;
        bool silent = false;
        // Demo: when the stream's state changes next, and when its next marker comes.
        platform::Time next_change{};
        platform::Time next_marker{};
    };

    event::Event& emit(const Stream& stream, event::Kind kind, platform::Time now);
    void changeHealth(Stream& stream, monitor::Health to, platform::Time now);
    void happen(Stream& stream, platform::Time now);
    // Demo: the stream's state and markers brought up to now.
    void live(std::size_t stream_idx, platform::Time now);
    platform::Duration randomSpan(platform::Duration low, platform::Duration high);
    platform::Duration exponential(platform::Duration mean);

    int index_ = 0;
    std::string token_;
    std::string token_hash_;
    std::string name_;
    AgentShape shape_;
    std::mt19937_64 random_;
    event::Machine machine_;
    std::vector<Stream> streams_;
    std::vector<event::Event> pending_;
    platform::Time last_at_{};
};

}  // namespace telvora::agentsim
