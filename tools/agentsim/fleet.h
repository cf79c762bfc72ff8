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
};

class SimAgent {
public:
    SimAgent(std::string token, int index, AgentShape shape, std::uint64_t seed);

    const std::string& Token() const { return token_; }
    const std::string& Name() const { return name_; }

    // The next batch: every stream's current state, the events not yet accepted and new ones.
    event::Batch NextBatch(platform::Time now);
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
    };

    event::Event& emit(const Stream& stream, event::Kind kind, platform::Time now);
    void changeHealth(Stream& stream, monitor::Health to, platform::Time now);
    void happen(Stream& stream, platform::Time now);

    std::string token_;
    std::string name_;
    AgentShape shape_;
    std::mt19937_64 random_;
    event::Machine machine_;
    std::vector<Stream> streams_;
    std::vector<event::Event> pending_;
    platform::Time last_at_{};
};

}  // namespace telvora::agentsim
